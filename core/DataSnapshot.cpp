#include "core/DataSnapshot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>

#include <sys/mman.h>

#include "core/Data.h"
#include "core/DataSaver.h"

namespace {
// Zeroed memory for a large table read at random, in 2 MiB pages where the
// system has them: with 4 KiB pages nearly every lookup in a table of a
// hundred megabytes also misses the address cache, which made most of the
// time of a large save.
class HugeZeroedBuffer {
public:
    explicit HugeZeroedBuffer(std::size_t bytes)
    {
        constexpr std::size_t kHuge = std::size_t(2) << 20;
        m_size = (bytes + kHuge - 1) / kHuge * kHuge + kHuge;
        void* p = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_map = static_cast<char*>(p);
        m_data = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(m_map) + kHuge - 1) & ~(kHuge - 1));
        ::madvise(m_data, m_size - kHuge, MADV_HUGEPAGE);
    }
    ~HugeZeroedBuffer() { ::munmap(m_map, m_size); }
    HugeZeroedBuffer(const HugeZeroedBuffer&) = delete;
    HugeZeroedBuffer& operator=(const HugeZeroedBuffer&) = delete;
    void* Data() const { return m_data; }

private:
    char* m_map;
    char* m_data;
    std::size_t m_size;
};

// Item serial -> id in the file: open addressing, since serials are sparse
// after a long run.
class IdTable {
public:
    explicit IdTable(std::size_t count)
    {
        std::size_t size = 16;
        int bits = 4;
        for (; size < count * 2; size *= 2)
            ++bits;
        m_mask = size - 1;
        m_shift = 64 - bits;
        m_memory = std::make_unique<HugeZeroedBuffer>(size * sizeof(Slot));
        m_slots = static_cast<Slot*>(m_memory->Data());  // all empty: zeroed
    }
    void Insert(std::uint64_t serial, std::int32_t id)
    {
        std::size_t n = Hash(serial);
        while (m_slots[n].serial != 0)
            n = (n + 1) & m_mask;
        m_slots[n] = Slot{serial, id};
    }
    // 0 when the item is not written.
    std::int32_t Find(std::uint64_t serial) const
    {
        for (std::size_t n = Hash(serial);; n = (n + 1) & m_mask) {
            if (m_slots[n].serial == serial || m_slots[n].serial == 0)
                return m_slots[n].id;
        }
    }

private:
    struct Slot {
        std::uint64_t serial;  // 0: empty (serials start at 1)
        std::int32_t id;
    };
    // Fibonacci hashing: the top bits of the product.
    std::size_t Hash(std::uint64_t serial) const { return std::size_t((serial * 0x9E3779B97F4A7C15ull) >> m_shift); }
    std::unique_ptr<HugeZeroedBuffer> m_memory;
    Slot* m_slots;
    std::size_t m_mask;
    int m_shift;
};

// Writes the file's fields into bytes sized beforehand.
class ByteWriter {
public:
    explicit ByteWriter(char* at) : m_at(at) {}
    qint64 write(const char* data, qint64 size)
    {
        if (size > 0)
            std::memcpy(m_at, data, std::size_t(size));
        m_at += size;
        return size;
    }
    const char* At() const { return m_at; }

private:
    char* m_at;
};

// How many items are left to copy again when the copy may end in one go.
constexpr std::size_t kLastStep = 2000;
}  // namespace

DataSnapshot::DataSnapshot(DataSaver& saver) : m_saver(saver)
{
    // The written types in name order, as the file has them.
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    const auto& saved = saver.SavedTypes();
    const auto& byConnection = saver.SavedByConnectionTypes();
    for (const auto& [name, type] : types) {
        const bool isSaved = saved.count(type) != 0;
        const auto rule = byConnection.find(type);
        if (!isSaved && rule == byConnection.end())
            continue;
        TypeInfo info{type, name, type->IsNullType(), isSaved, {}, {}};
        if (!isSaved)
            info.owners.assign(rule->second.begin(), rule->second.end());
        if (m_infoByTypeIndex.size() <= type->Index())
            m_infoByTypeIndex.resize(type->Index() + 1, -1);
        m_infoByTypeIndex[type->Index()] = int(m_types.size());
        m_types.push_back(std::move(info));
    }
    // Each connection is recorded by a side that has at most one partner of
    // the other type (a file records its bitrate, the bitrate item does not
    // record its files), or by both when either side may have many: no item
    // has to go through a long partner list for links another records.
    for (TypeInfo& info : m_types) {
        std::map<Type*, RelationInfo, TypeLess> related;
        info.type->GetRelatedTypes(related);
        for (const auto& [other, relation] : related) {
            if (InfoOf(other) < 0)
                continue;
            if (relation.otherEnd == One || relation.thisEnd == Many || other == info.type)
                info.partnerTypes.push_back(other);
        }
    }
    saver.AddSnapshot(this);
}

DataSnapshot::~DataSnapshot()
{
    if (!m_complete)
        m_saver.RemoveSnapshot(this);
}

int DataSnapshot::InfoOf(const Type* type) const
{
    return type->Index() < m_infoByTypeIndex.size() ? m_infoByTypeIndex[type->Index()] : -1;
}

void DataSnapshot::Changed(Item* item)
{
    // An item being removed loses its connections after Removing: it is
    // not copied again.
    if (!m_complete && !item->IsBeingRemoved() && InfoOf(item->GetType()) >= 0)
        m_again.insert(item);
}

void DataSnapshot::Removing(Item* item)
{
    const int info = InfoOf(item->GetType());
    if (m_complete || info < 0)
        return;
    m_again.erase(item);
    m_records.push_back(Record{item->Identity(), std::uint32_t(info), false, nullptr, 0, 0, 0});
}

void DataSnapshot::CopyItem(Item* item)
{
    const int index = InfoOf(item->GetType());
    const TypeInfo& info = m_types[std::size_t(index)];
    Record record{item->Identity(), std::uint32_t(index), info.saved, nullptr, 0, m_partners.size(), 0};
    for (std::size_t n = 0; !record.written && n < info.owners.size(); ++n)
        record.written = item->IsConnected(info.owners[n]);
    if (record.written) {
        if (!info.nullType) {
            const std::string& value = item->GetValue().bytes();
            record.value = m_values.Store(value);
            record.valueLength = std::uint32_t(value.size());
        }
        for (Type* type : info.partnerTypes)
            item->ForEachPartner(type, [&](Item* partner) { m_partners.push_back(partner->Identity()); });
        record.partnerCount = std::uint32_t(m_partners.size() - record.firstPartner);
    }
    m_records.push_back(record);
}

const char* DataSnapshot::ByteBlocks::Store(const std::string& bytes)
{
    constexpr std::size_t kBlock = 1 << 20;
    if (bytes.size() > m_free) {
        // A value larger than a block gets one of its own.
        const std::size_t size = std::max(kBlock, bytes.size());
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_next = m_blocks.back().get();
        m_free = size;
    }
    char* at = m_next;
    if (!bytes.empty())
        std::memcpy(at, bytes.data(), bytes.size());
    m_next += bytes.size();
    m_free -= bytes.size();
    return at;
}

void DataSnapshot::Release()
{
    m_records.clear();
    m_values.clear();
    m_partners.clear();
}

bool DataSnapshot::Copy(std::int64_t budgetNs)
{
    if (m_complete)
        return true;
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] { return std::chrono::steady_clock::now() - start >= std::chrono::nanoseconds(budgetNs); };
    std::size_t count = 0;
    while (m_nextType < m_types.size()) {
        const TypeInfo& info = m_types[m_nextType];
        const bool done = info.type->ForEachItemAfter(m_typeStarted, m_lastValue, m_lastSerial, [&](Item* item) {
            // The clock is read every few items; at least one goes per call.
            if (++count > 1 && (budgetNs <= 0 || (count % 64 == 0 && spent())))
                return false;
            if (!m_again.count(item))
                CopyItem(item);
            m_typeStarted = true;
            if (info.nullType)
                m_lastSerial = item->Identity();
            else
                m_lastValue = item->GetValue().bytes();
            return true;
        });
        if (!done)
            return false;
        ++m_nextType;
        m_typeStarted = false;
        m_lastValue.clear();
    }
    // What changed meanwhile is copied again: some per call while much is
    // left, the rest in one go, so that the copy matches one moment.
    while (m_again.size() > kLastStep) {
        if (++count > 1 && spent())
            return false;
        Item* item = *m_again.begin();
        m_again.erase(m_again.begin());
        CopyItem(item);
    }
    for (Item* item : m_again)
        CopyItem(item);
    m_again.clear();
    m_complete = true;
    m_changeCount = m_saver.ChangeCount();
    // Complete: no longer follows the graph, and may go to another thread.
    m_saver.RemoveSnapshot(this);
    return true;
}

QByteArray DataSnapshot::Encode() const
{
    // The last record of each item stands.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(m_records.size());
    for (std::size_t n = 0; n < m_records.size(); ++n)
        order.emplace_back(m_records[n].serial, n);
    std::sort(order.begin(), order.end());
    std::vector<std::vector<const Record*>> byType(m_types.size());
    std::size_t total = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        if (n + 1 < order.size() && order[n + 1].first == order[n].first)
            continue;
        const Record& record = m_records[order[n].second];
        if (record.written) {
            byType[record.type].push_back(&record);  // in serial (identity) order
            ++total;
        }
    }
    if (total > std::size_t(INT32_MAX))
        throw DataSaveFailure();

    IdTable ids(total);
    std::int32_t nextId = 1;
    qint64 size = 4;
    for (std::size_t t = 0; t < m_types.size(); ++t) {
        size += 4 + qint64(m_types[t].name.size()) + 1 + 4;
        for (const Record* record : byType[t]) {
            ids.Insert(record->serial, nextId++);
            size += 4 + (m_types[t].nullType ? 0 : 4 + qint64(record->valueLength));
        }
    }

    // Each connection between two written items once, as (smaller id, larger
    // id), ascending: the larger ids are gathered by smaller id and only each
    // id's own few are sorted (one sort of all of them took seconds).
    std::size_t recorded = 0;
    for (const auto& records : byType)
        for (const Record* record : records)
            recorded += record->partnerCount;
    std::vector<std::uint64_t> found;
    found.reserve(recorded);
    std::vector<std::int64_t> start(total + 2, 0);
    for (std::size_t t = 0; t < m_types.size(); ++t) {
        for (const Record* record : byType[t]) {
            const std::uint64_t self = std::uint64_t(ids.Find(record->serial));
            for (std::uint32_t n = 0; n < record->partnerCount; ++n) {
                const std::int32_t partner = ids.Find(m_partners[record->firstPartner + n]);
                if (partner == 0)
                    continue;
                const std::uint64_t other = std::uint64_t(partner);
                const std::uint64_t lower = std::min(self, other);
                found.push_back(lower << 32 | std::max(self, other));
                ++start[lower + 1];
            }
        }
    }
    for (std::size_t n = 1; n < start.size(); ++n)
        start[n] += start[n - 1];
    std::vector<std::int32_t> larger(found.size());
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (const std::uint64_t p : found)
            larger[std::size_t(fill[p >> 32]++)] = std::int32_t(p & 0xffffffffu);
    }
    found = std::vector<std::uint64_t>();
    // Sorted and made unique in place; start[id] becomes where id's kept
    // ones begin.
    std::size_t pairCount = 0;
    for (std::size_t id = 1; id <= total; ++id) {
        const auto begin = larger.begin() + start[id], end = larger.begin() + start[id + 1];
        if (!std::is_sorted(begin, end))
            std::sort(begin, end);
        start[id] = std::int64_t(pairCount);
        for (auto p = begin; p != end; ++p)
            if (p == begin || *p != p[-1])
                larger[pairCount++] = *p;
    }
    start[total + 1] = std::int64_t(pairCount);
    if (pairCount > std::size_t(INT32_MAX))
        throw DataSaveFailure();
    size += 4 + qint64(pairCount) * 8;

    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    ByteWriter out(bytes.data());
    nextId = 1;
    WriteType<int>(out, int(m_types.size()));
    for (std::size_t t = 0; t < m_types.size(); ++t) {
        WriteString(out, m_types[t].name);
        WriteType<bool>(out, m_types[t].nullType);
        WriteType<int>(out, int(byType[t].size()));
        for (const Record* record : byType[t]) {
            WriteType<int>(out, nextId++);
            if (!m_types[t].nullType) {
                WriteType<int>(out, int(record->valueLength));
                out.write(record->value, record->valueLength);
            }
        }
    }
    WriteType<int>(out, int(pairCount));
    for (std::size_t id = 1; id <= total; ++id) {
        for (auto p = start[id]; p < start[id + 1]; ++p) {
            WriteType<int>(out, int(id));
            WriteType<int>(out, larger[std::size_t(p)]);
        }
    }
    Q_ASSERT(out.At() == bytes.constData() + bytes.size());
    return bytes;
}
