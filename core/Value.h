#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

class QString;

// The bytes an item is identified by. Numbers are stored as decimal text and
// live objects as the decimal text of their address, so 7 and "7" are equal.
class Value {
public:
    Value() = default;
    Value(const char* s) : m_bytes(s ? s : "") {}
    Value(char* s) : m_bytes(s ? s : "") {}
    Value(const std::string& s) : m_bytes(s) {}
    Value(std::string&& s) : m_bytes(std::move(s)) {}
    Value(std::string_view s) : m_bytes(s) {}
    Value(const QString& s);
    Value(int n) : m_bytes(std::to_string(n)) {}
    Value(unsigned int n) : m_bytes(std::to_string(n)) {}
    Value(long n) : m_bytes(std::to_string(n)) {}
    Value(unsigned long n) : m_bytes(std::to_string(n)) {}
    Value(long long n) : m_bytes(std::to_string(n)) {}
    Value(unsigned long long n) : m_bytes(std::to_string(n)) {}
    template <class T>
    Value(T* object) : m_bytes(std::to_string(reinterpret_cast<std::uintptr_t>(object)))
    {
    }

    const std::string& bytes() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }

    // Byte order: unsigned bytes, a proper prefix first.
    friend bool operator==(const Value& a, const Value& b) = default;
    friend std::strong_ordering operator<=>(const Value& a, const Value& b)
    {
        return a.m_bytes.compare(b.m_bytes) <=> 0;
    }

private:
    std::string m_bytes;
};
