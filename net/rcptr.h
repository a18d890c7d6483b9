#pragma once

#include <QtGlobal>

#include <utility>

// Shared owning pointer with a plain (non-atomic) count: the object and every
// copy of the pointer belong to one thread. The last copy deletes the object.
template <typename T>
class rcptr {
public:
    explicit rcptr(T* object = nullptr) : mp_object(object), mp_count(object ? new qint32(1) : nullptr) {}
    rcptr(const rcptr& other) : mp_object(other.mp_object), mp_count(other.mp_count)
    {
        if (mp_count)
            ++*mp_count;
    }
    rcptr& operator=(const rcptr& other)
    {
        if (this != &other) {
            rcptr copy(other);
            swap(copy);
        }
        return *this;
    }
    ~rcptr() { release(); }

    T* get() const { return mp_object; }
    T* operator->() const { return mp_object; }
    T& operator*() const { return *mp_object; }
    explicit operator bool() const { return mp_object != nullptr; }
    // Number of pointers sharing the object (0 for a null pointer).
    qint32 useCount() const { return mp_count ? *mp_count : 0; }

    void swap(rcptr& other) noexcept
    {
        std::swap(mp_object, other.mp_object);
        std::swap(mp_count, other.mp_count);
    }

private:
    void release()
    {
        if (mp_count && --*mp_count == 0) {
            delete mp_object;
            delete mp_count;
        }
        mp_object = nullptr;
        mp_count = nullptr;
    }

    T* mp_object;
    qint32* mp_count;
};
