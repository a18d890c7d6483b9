#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/LinkSet.h"
#include "core/Value.h"

class QString;
class Type;
class ItemSet;
class ItemPtr;
struct TypeLess;

// One node of the graph. Owned by its type; never changes type or value.
// Its identity (the order of sets) is a serial number given at creation.
class Item final {  // final: the item pool hands out slots of exactly this size
public:
    Type* GetType() const { return m_type; }
    const Value& GetValue() const { return m_value; }
    std::uint64_t Identity() const { return m_serial; }

    // Connects this item to other (replacing a partner on a One end); returns other.
    Item* Connect(Item* other);
    void Disconnect(Item* other);
    void Disconnect(const char* typeName);
    void Disconnect(Type* type);
    bool IsConnected(const Item* other) const;
    bool IsConnected(const Type* type) const;
    bool IsConnected(const char* typeName) const;
    bool IsDisconnectedFromAll() const { return m_links.IsEmpty(); }
    // True from the start of Remove (its events and disconnections) on.
    bool IsBeingRemoved() const { return m_removing; }
    std::size_t LinkCount() const { return m_links.Size(); }

    // The first partner (lowest identity) of a type, or null; never creates.
    Item* HasItem(const char* typeName) const;
    Item* GetItem(const char* typeName) const { return HasItem(typeName); }
    Item* GetItem(const Type* type) const;
    // Get-or-create a value-less partner of a null type.
    Item* NewItem(const char* typeName);
    void GetItems(const char* typeName, ItemSet& out) const;
    void GetItems(const Type* type, ItemSet& out) const;
    std::size_t CountItems(const Type* type) const;
    void GetConnectedItems(std::map<Type*, ItemSet, TypeLess>& out) const;
    // Calls f(Item*) for each partner of a type in identity order; f must not
    // change this item's connections.
    template <class F>
    void ForEachPartner(const Type* type, F&& f) const;
    // Calls f(Item*) for each partner of a type in identity order until f
    // returns true; f must not change this item's connections.
    template <class F>
    void ForEachPartnerUntil(const Type* type, F&& f) const;
    template <class F>
    void ForEachPartner(F&& f) const
    {
        m_links.ForEach([&](const LinkSet::Entry& e) { f(e.item); });
    }
    // Calls f(const LinkSet::Entry&) for each partner; the entry's key holds
    // the partner's type index and identity, so f need not touch the partner.
    template <class F>
    void ForEachLink(F&& f) const
    {
        m_links.ForEach(f);
    }

    // Removes the item: events first (still connected), then one disconnection
    // per partner, then destruction. Never cascades.
    void Remove();

private:
    friend class Type;
    friend class Data;
    // Marks of the sweep: met in the current search, known to stay.
    enum class Mark : std::uint8_t { None, Visiting, Kept };
    static constexpr std::uint32_t kNotTouched = 0xFFFFFFFFu;

    // Items are many and all of one size: they come from blocks of slots.
    static void* operator new(std::size_t size);
    static void operator delete(void* p);

    Item(Type* type, Value value, std::uint64_t serial);
    ~Item() = default;
    LinkSet::Key KeyAsPartner() const;
    void RaiseConnected(Item* other);
    void TellWatcher(Item* other);
    void Link(Item* partner) { m_links.Insert({partner->KeyAsPartner(), partner}); }

    Type* m_type;
    Value m_value;
    std::uint64_t m_serial;
    LinkSet m_links;
    Mark m_mark = Mark::None;
    bool m_removing = false;
    std::uint16_t m_watchCount = 0;
    // Where the item is in the graph's list of items the sweep must look at
    // (created or disconnected since it last did), or kNotTouched.
    std::uint32_t m_touchSlot = kNotTouched;
};

// A non-owning handle; null allowed. Handles to removed items dangle.
class ItemPtr {
public:
    ItemPtr() = default;
    ItemPtr(Item* item) : m_item(item) {}

    Item* get() const { return m_item; }
    Item* operator->() const { return m_item; }
    explicit operator bool() const { return m_item != nullptr; }
    bool IsNull() const { return m_item == nullptr; }

    friend bool operator==(const ItemPtr& a, const ItemPtr& b) { return a.m_item == b.m_item; }
    // Identity order; null first.
    friend bool operator<(const ItemPtr& a, const ItemPtr& b)
    {
        const std::uint64_t x = a.m_item ? a.m_item->Identity() : 0;
        const std::uint64_t y = b.m_item ? b.m_item->Identity() : 0;
        return x < y;
    }

    ItemPtr operator+=(ItemPtr other) const;  // connect; returns other
    ItemPtr operator-=(ItemPtr other) const;  // disconnect; returns other
    ItemPtr Connect(ItemPtr other) const { return *this += other; }
    void Disconnect(ItemPtr other) const;
    void Disconnect(const char* typeName) const;
    bool IsConnected(ItemPtr other) const;
    bool IsConnected(const Type* type) const;
    bool IsConnected(const char* typeName) const;
    bool IsDisconnectedFromAll() const;

    // First partner of that type or null; null for a null handle. Never creates.
    ItemPtr operator[](const char* typeName) const;
    ItemPtr GetItem(const char* typeName) const { return (*this)[typeName]; }
    ItemPtr HasItem(const char* typeName) const { return (*this)[typeName]; }
    ItemPtr NewItem(const char* typeName) const;
    ItemSet GetItems(const char* typeName) const;
    void GetItems(const char* typeName, ItemSet& out) const;
    void Remove() const;

    Type* GetType() const;
    const Value& GetValue() const;
    std::string AsStdString() const;
    QString AsString() const;
    int AsInt() const;
    unsigned int AsUInt() const;
    long long AsInt64() const;
    unsigned long long AsUInt64() const;
    template <class T>
    T* AsPointer() const
    {
        return reinterpret_cast<T*>(static_cast<std::uintptr_t>(AsUInt64()));
    }

private:
    Item* m_item = nullptr;
};

// Argument of connection events: `from` is the side the event is raised on.
struct ConnectionInfo {
    ItemPtr from;
    ItemPtr to;
};
