#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class Item;

// The "search_token" items met during a walk, by their text: an open
// hash table of (hash, item), so that a lookup reads one slot and, on a
// matching hash, the item's own bytes. Only a cache: Clear() whenever a
// token item goes.
class TokenItemCache {
public:
    Item* Find(std::string_view token) const;
    // token must be the item's own value.
    void Insert(std::string_view token, Item* item);
    void Clear();
    bool IsEmpty() const { return m_count == 0; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        Item* item = nullptr;
    };
    static std::uint64_t Hash(std::string_view token);
    void Grow();

    std::vector<Slot> m_slots;  // a power of two in size, at most half full
    std::size_t m_count = 0;
};
