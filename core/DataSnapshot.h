#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ItemIndex.h"

class DataSaver;
class Item;
class Type;

// The saved part of the graph, copied out a slice at a time while the
// program goes on, then turned into the data file's bytes on any thread.
//
// Items are copied type by type. Whatever changes meanwhile (an item made or
// removed, a connection made or broken) is told by the saver and copied
// again at the end; the copy completes once what is left to copy again fits
// in one slice, and then holds the graph exactly as it is at that moment.
class DataSnapshot {
public:
    explicit DataSnapshot(DataSaver& saver);
    ~DataSnapshot();
    DataSnapshot(const DataSnapshot&) = delete;
    DataSnapshot& operator=(const DataSnapshot&) = delete;

    // Copies for about budgetNs (at least one step); true once complete.
    // Graph thread only.
    bool Copy(std::int64_t budgetNs);
    bool IsComplete() const { return m_complete; }
    // The saver's change count the complete copy matches.
    std::uint64_t ChangeCount() const { return m_changeCount; }
    // The data file's bytes; any thread, once complete. Raises
    // DataSaveFailure when the file cannot hold the graph.
    QByteArray Encode() const;
    // Frees the copy (hundreds of megabytes at a million shared files):
    // called by the writing thread, so that the graph's thread does not.
    void Release();

    // From the saver, while copying: the item must be copied again, or is
    // about to be removed.
    void Changed(Item* item);
    void Removing(Item* item);

private:
    // Grows in fixed blocks: no element ever moves, so growing never copies
    // what is there (a doubling vector of millions of records would hold the
    // graph's thread for a long step).
    template <class T, std::size_t BlockSize = 65536>
    class BlockVector {
    public:
        void push_back(const T& value)
        {
            // Not zeroed: zeroing touches every page of a new block at once
            // (a long step of page faults), writing touches them one by one.
            if (m_size % BlockSize == 0)
                m_blocks.push_back(std::make_unique_for_overwrite<T[]>(BlockSize));
            m_blocks.back()[m_size % BlockSize] = value;
            ++m_size;
        }
        std::size_t size() const { return m_size; }
        const T& operator[](std::size_t n) const { return m_blocks[n / BlockSize][n % BlockSize]; }
        void clear()
        {
            m_blocks.clear();
            m_size = 0;
        }

    private:
        std::vector<std::unique_ptr<T[]>> m_blocks;
        std::size_t m_size = 0;
    };
    // Bytes in blocks; what was stored stays where it is.
    class ByteBlocks {
    public:
        const char* Store(const std::string& bytes);
        void clear()
        {
            m_blocks.clear();
            m_free = 0;
        }

    private:
        std::vector<std::unique_ptr<char[]>> m_blocks;
        char* m_next = nullptr;
        std::size_t m_free = 0;
    };

    // A type whose items may be written, and what its items record.
    struct TypeInfo {
        Type* type;
        std::string name;
        bool nullType;
        bool saved;                       // every item is written
        std::vector<Type*> owners;        // else: written when it has a partner of one of these
        std::vector<Type*> partnerTypes;  // connections this side records
    };
    // One copied item: the last record of an item wins; one that is not
    // written (or was removed) leaves a record saying so.
    struct Record {
        std::uint64_t serial;
        std::uint32_t type;  // index in m_types
        bool written;
        const char* value;  // in m_values
        std::uint32_t valueLength;
        std::size_t firstPartner;  // in m_partners
        std::uint32_t partnerCount;
    };

    void CopyItem(Item* item);
    // The m_types index of a type, or -1 when its items are never written.
    int InfoOf(const Type* type) const;

    DataSaver& m_saver;
    std::vector<TypeInfo> m_types;  // in name order
    std::vector<int> m_infoByTypeIndex;
    BlockVector<Record> m_records;
    ByteBlocks m_values;
    BlockVector<std::uint64_t> m_partners;  // serials
    // Where the copy by type stands: the type, and the key of the last item
    // copied (its value, or its serial for a type without values).
    std::size_t m_nextType = 0;
    bool m_typeStarted = false;
    std::string m_lastValue;
    std::uint64_t m_lastSerial = 0;
    std::unordered_set<Item*> m_again;  // changed since copied (or while not yet copied)
    bool m_complete = false;
    std::uint64_t m_changeCount = 0;
};
