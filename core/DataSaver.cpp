#include "core/DataSaver.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/Data.h"
#include "core/Log.h"

DataSaver* dataSaver = nullptr;

namespace {
const QString kCategory = QStringLiteral("Configuration Data");

// One item record read from the file.
struct ItemInfo {
    Type* type;  // null for a type the schema does not have
    std::string_view value;
    std::int32_t id;
};

// Everything a file holds, checked, before anything touches the graph.
struct LoadedFile {
    std::vector<ItemInfo> records;        // file order
    std::vector<std::int32_t> recordOf;   // id - 1 -> index in records
    std::vector<std::int32_t> firstLink;  // id - 1 -> start in links; one past the end at the back
    std::vector<std::int32_t> links;      // partner ids, in the order of the pairs
};

std::string_view CutAtNul(std::string_view s)
{
    const std::size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

std::string_view ReadStringView(DataFileReader& in)
{
    int n = 0;
    ReadType<int>(in, n);
    return CutAtNul(in.ReadBytes(n));
}

// Every count is checked against the smallest size its records can take in
// the bytes left, so a damaged count never makes us allocate beyond the file.
std::int32_t ReadCount(DataFileReader& in, qint64 minRecordSize)
{
    int n = 0;
    ReadType<int>(in, n);
    if (n < 0 || n > in.bytesAvailable() / minRecordSize)
        throw DataLoadFailure();
    return n;
}

LoadedFile Parse(const QByteArray& bytes)
{
    DataFileReader in(bytes.constData(), std::size_t(bytes.size()));
    LoadedFile file;

    // Type records: name (4 + n), null flag (1), item count (4).
    const std::int32_t typeCount = ReadCount(in, 9);
    std::string_view previousName;
    for (std::int32_t t = 0; t < typeCount; ++t) {
        const std::string_view name = ReadStringView(in);
        // Names come in byte order, each once.
        if (t > 0 && !(previousName < name))
            throw DataLoadFailure();
        previousName = name;
        bool nullFlag = false;
        ReadType<bool>(in, nullFlag);
        Type* type = d.HasType(name);
        if (type && type->IsNullType() != nullFlag)
            throw DataLoadFailure();
        const std::int32_t itemCount = ReadCount(in, nullFlag ? 4 : 8);
        file.records.reserve(file.records.size() + std::size_t(itemCount));
        for (std::int32_t n = 0; n < itemCount; ++n) {
            int id = 0;
            ReadType<int>(in, id);
            const std::string_view value = nullFlag ? std::string_view() : ReadStringView(in);
            file.records.push_back(ItemInfo{type, value, id});
        }
    }

    // Ids number the item records from 1, each once.
    const auto itemCount = std::int32_t(file.records.size());
    file.recordOf.assign(std::size_t(itemCount), -1);
    for (std::int32_t r = 0; r < itemCount; ++r) {
        const std::int32_t id = file.records[std::size_t(r)].id;
        if (id < 1 || id > itemCount || file.recordOf[std::size_t(id - 1)] != -1)
            throw DataLoadFailure();
        file.recordOf[std::size_t(id - 1)] = r;
    }

    const std::int32_t pairCount = ReadCount(in, 8);
    if (in.bytesAvailable() != qint64(pairCount) * 8)
        throw DataLoadFailure();
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    pairs.reserve(std::size_t(pairCount));
    std::pair<std::int32_t, std::int32_t> previous{0, 0};
    for (std::int32_t n = 0; n < pairCount; ++n) {
        std::pair<std::int32_t, std::int32_t> p;
        ReadType<int>(in, p.first);
        ReadType<int>(in, p.second);
        // Smaller id first, pairs ascending and distinct, ids in range.
        if (p.first < 1 || p.first > p.second || p.second > itemCount || (n > 0 && !(previous < p)))
            throw DataLoadFailure();
        previous = p;
        const ItemInfo& a = file.records[std::size_t(file.recordOf[std::size_t(p.first - 1)])];
        const ItemInfo& b = file.records[std::size_t(file.recordOf[std::size_t(p.second - 1)])];
        // A type the schema lacks takes its connections with it.
        if (!a.type || !b.type)
            continue;
        // Known types that are not related: the file is not ours to trust.
        if (!a.type->IsRelated(b.type))
            throw DataLoadFailure();
        pairs.push_back(p);
    }

    // Partner lists of every id, each in the order of the pairs.
    file.firstLink.assign(std::size_t(itemCount) + 1, 0);
    for (const auto& [a, b] : pairs) {
        ++file.firstLink[std::size_t(a)];
        ++file.firstLink[std::size_t(b)];
    }
    for (std::size_t n = 1; n < file.firstLink.size(); ++n)
        file.firstLink[n] += file.firstLink[n - 1];
    file.links.resize(pairs.size() * 2);
    std::vector<std::int32_t> fill(file.firstLink.begin(), file.firstLink.end() - 1);
    for (const auto& [a, b] : pairs) {
        file.links[std::size_t(fill[std::size_t(a - 1)]++)] = b;
        file.links[std::size_t(fill[std::size_t(b - 1)]++)] = a;
    }
    return file;
}

// Creates the items in id order, merging with items that exist already, then
// connects each item to each of its partners; a One end takes the loaded partner.
void Apply(const LoadedFile& file)
{
    std::vector<Item*> items(file.recordOf.size(), nullptr);
    for (std::size_t n = 0; n < items.size(); ++n) {
        const ItemInfo& info = file.records[std::size_t(file.recordOf[n])];
        if (!info.type)
            continue;
        items[n] = (info.type->IsNullType() ? info.type->NewItem() : info.type->NewItem(Value(info.value))).get();
    }
    for (std::size_t n = 0; n < items.size(); ++n) {
        for (std::int32_t k = file.firstLink[n]; k < file.firstLink[n + 1]; ++k)
            ItemPtr(items[n]) += ItemPtr(items[std::size_t(file.links[std::size_t(k)] - 1)]);
    }
}

void SyncFolderOf(const QString& path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Keeps the file about to be replaced as path + ".bak". A hard link keeps it
// without copying and without a moment in which path does not exist.
void KeepBackup(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return;
    const QString backup = path + QLatin1String(".bak");
    QFile::remove(backup);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(backup).constData()) != 0 &&
        !QFile::copy(path, backup)) {
        Log(kCategory, 1,
            QCoreApplication::translate("DataSaver", "Could not keep the previous configuration data as %1.")
                .arg(backup));
        return;
    }
    QFile::setPermissions(backup, QFile::ReadOwner | QFile::WriteOwner);
}
}  // namespace

void DataFileWriter::Flush()
{
    if (m_buffer.empty())
        return;
    if (m_file.write(m_buffer.data(), qint64(m_buffer.size())) != qint64(m_buffer.size()))
        throw DataSaveFailure();
    m_buffer.clear();
}

DataSaver::DataSaver()
{
    dataSaver = this;
}

DataSaver::~DataSaver()
{
    if (dataSaver == this)
        dataSaver = nullptr;
}

void DataSaver::AddSavedType(const std::string& typeName)
{
    m_savedTypes.insert(d.GetType(typeName));
}

void DataSaver::AddSavedByConnectionType(const std::string& typeName, const std::string& ownerTypeName)
{
    m_savedByConnection[d.GetType(typeName)].insert(d.GetType(ownerTypeName));
}

void DataSaver::EmitDataLoaded()
{
    const std::set<DataLoadedEventHandler*> handlers = m_dataLoadedHandlers;
    for (DataLoadedEventHandler* h : handlers)
        h->DataLoaded();
}

namespace {
// Item identity -> (id, many partners) of the written items: open
// addressing, since identities are sparse after a long run.
class IdTable {
public:
    struct Entry {
        std::uint64_t identity;  // 0: empty (identities start at 1)
        std::int32_t id;         // 0: not written
        bool big;
    };

    explicit IdTable(std::size_t count)
    {
        std::size_t size = 16;
        int bits = 4;
        for (; size < count * 2; size *= 2)
            ++bits;
        m_mask = size - 1;
        m_shift = 64 - bits;
        m_slots.assign(size, Entry{0, 0, false});
    }
    void Insert(const Entry& e)
    {
        std::size_t n = Hash(e.identity);
        while (m_slots[n].identity != 0)
            n = (n + 1) & m_mask;
        m_slots[n] = e;
    }
    Entry Find(std::uint64_t identity) const
    {
        for (std::size_t n = Hash(identity);; n = (n + 1) & m_mask) {
            if (m_slots[n].identity == identity || m_slots[n].identity == 0)
                return m_slots[n];
        }
    }

private:
    // Fibonacci hashing: the top bits of the product.
    std::size_t Hash(std::uint64_t identity) const
    {
        return std::size_t((identity * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    std::vector<Entry> m_slots;
    std::size_t m_mask;
    int m_shift;
};

// Items with more partners than this (shared flags and attribute values)
// keep them in a tree that is slow to walk; their connections are taken
// from the other end instead.
constexpr std::size_t kManyPartners = 256;
constexpr std::uint64_t kIdentityBits = (std::uint64_t(1) << 48) - 1;
}  // namespace

void DataSaver::WriteTo(DataFileWriter& out) const
{
    // The written items of one type, in identity order.
    struct Written {
        Type* type;
        std::vector<std::pair<std::uint64_t, Item*>> items;
    };
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    std::vector<Written> written;
    std::vector<char> isWritten;
    std::size_t total = 0;
    for (const auto& [name, type] : types) {
        const bool saved = m_savedTypes.count(type) != 0;
        const auto rule = m_savedByConnection.find(type);
        if (!saved && rule == m_savedByConnection.end())
            continue;
        Written w{type, {}};
        w.items.reserve(type->ItemCount());
        type->ForEachItem([&](Item* item) {
            if (saved || std::any_of(rule->second.begin(), rule->second.end(), [item](const Type* owner) {
                    return item->IsConnected(owner);
                }))
                w.items.emplace_back(item->Identity(), item);
        });
        if (!type->IsNullType())
            std::sort(w.items.begin(), w.items.end());
        total += w.items.size();
        if (isWritten.size() <= type->Index())
            isWritten.resize(type->Index() + 1, 0);
        isWritten[type->Index()] = 1;
        written.push_back(std::move(w));
    }
    if (total > std::size_t(INT32_MAX))
        throw DataSaveFailure();

    IdTable ids(total);
    std::vector<Type*> typesWithBigItems;
    std::int32_t nextId = 1;
    WriteType<int>(out, int(written.size()));
    for (const Written& w : written) {
        WriteString(out, w.type->GetName());
        WriteType<bool>(out, w.type->IsNullType());
        WriteType<int>(out, int(w.items.size()));
        bool anyBig = false;
        for (const auto& [identity, item] : w.items) {
            const bool big = item->LinkCount() > kManyPartners;
            anyBig = anyBig || big;
            ids.Insert({identity, nextId, big});
            WriteType<int>(out, nextId++);
            if (!w.type->IsNullType())
                WriteString(out, item->GetValue().bytes());
        }
        if (anyBig)
            typesWithBigItems.push_back(w.type);
    }

    // Each connection between two written items once, as (smaller id, larger
    // id). A small item records all of its written connections to big items
    // and those to small items with a larger id; a big item only those to big
    // items with a larger id, found by partner type without a full walk.
    std::vector<std::uint64_t> pairs;
    const auto record = [&pairs](std::int64_t a, std::int64_t b) {
        pairs.push_back(a <= b ? std::uint64_t(a) << 32 | std::uint64_t(b) : std::uint64_t(b) << 32 | std::uint64_t(a));
    };
    std::int32_t id = 1;
    for (const Written& w : written) {
        for (const auto& [identity, item] : w.items) {
            if (item->LinkCount() <= kManyPartners) {
                item->ForEachLink([&](const LinkSet::Entry& link) {
                    const std::uint32_t index = LinkSet::TypeOf(link.key);
                    if (index >= isWritten.size() || !isWritten[index])
                        return;
                    const IdTable::Entry partner = ids.Find(link.key & kIdentityBits);
                    if (partner.id != 0 && (partner.big || id <= partner.id))
                        record(id, partner.id);
                });
            } else {
                for (Type* type : typesWithBigItems) {
                    item->ForEachPartner(type, [&](const Item* p) {
                        const IdTable::Entry partner = ids.Find(p->Identity());
                        if (partner.id != 0 && partner.big && id <= partner.id)
                            record(id, partner.id);
                    });
                }
            }
            ++id;
        }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (pairs.size() > std::size_t(INT32_MAX))
        throw DataSaveFailure();
    WriteType<int>(out, int(pairs.size()));
    for (const std::uint64_t p : pairs) {
        WriteType<int>(out, int(p >> 32));
        WriteType<int>(out, int(p & 0xffffffffu));
    }
}

QByteArray DataSaver::SaveToBytes() const
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    DataFileWriter out(buffer);
    WriteTo(out);
    out.Flush();
    return buffer.data();
}

bool DataSaver::Save(const QString& path)
{
    // The first free "<path>.<n>" from 1; a dangling link counts as taken.
    QString temporary;
    for (int n = 1;; ++n) {
        temporary = QStringLiteral("%1.%2").arg(path).arg(n);
        const QFileInfo info(temporary);
        if (!info.exists() && !info.isSymLink())
            break;
    }

    QFile file(temporary);
    // Owner-only from the first byte: the file holds the password.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                   QFile::ReadOwner | QFile::WriteOwner)) {
        Log(kCategory, 1,
            QCoreApplication::translate("DataSaver", "Failure to save configuration data: cannot create %1.")
                .arg(temporary));
        return false;
    }
    try {
        DataFileWriter out(file);
        WriteTo(out);
        out.Flush();
        if (::fsync(file.handle()) != 0)
            throw DataSaveFailure();
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw DataSaveFailure();
        KeepBackup(path);
        // Replaces the old file in one step; it never goes missing.
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
            throw DataSaveFailure();
        SyncFolderOf(path);
    } catch (const DataSaveFailure&) {
        file.close();
        QFile::remove(temporary);
        Log(kCategory, 1,
            QCoreApplication::translate("DataSaver", "Failure to save configuration data to %1.").arg(path));
        return false;
    } catch (...) {
        file.close();
        QFile::remove(temporary);
        throw;
    }
    return true;
}

void DataSaver::Load(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        EmitDataLoaded();
        return;
    }
    // A file that exists but cannot be read is not a missing file: treating it
    // as one would let the next save replace it.
    if (!file.open(QIODevice::ReadOnly))
        throw DataLoadFailure();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw DataLoadFailure();
    file.close();
    LoadFromBytes(bytes);
}

void DataSaver::LoadFromBytes(const QByteArray& bytes)
{
    // The whole file is checked before anything is applied, so a failure leaves
    // the graph as the managers set it up: the state of a first run. Emptying it
    // would also drop their start-up values (slots, active statuses).
    Apply(Parse(bytes));
    EmitDataLoaded();
}

QString DataSaver::MoveAside(const QString& path, const QDateTime& when)
{
    if (!QFileInfo(path).exists())
        return QString();
    const QString base = path + QLatin1String(".unreadable-") + when.toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = base;
    for (int n = 2; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++n)
        target = base + QLatin1Char('-') + QString::number(n);
    // QFile::rename never replaces an existing file.
    if (QFile::rename(path, target))
        return target;
    // A copy is enough: the next save replaces the original safely.
    return QFile::copy(path, target) ? target : QString();
}

QStringList DataSaver::RemoveStaleTemporaries(const QString& path)
{
    // The names Save gives its temporaries: "<name>.1", "<name>.2", ...
    const QFileInfo data(path);
    const QRegularExpression temporaryName(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(data.fileName()) + QLatin1String("\\.[1-9][0-9]*")));
    QStringList removed;
    const QDir folder = data.absoluteDir();
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        if (!temporaryName.match(name).hasMatch())
            continue;
        const QString candidate = folder.filePath(name);
        const QFileInfo info(candidate);
        if (!info.isFile() || info.isSymLink() || info.ownerId() != ::getuid())
            continue;
        if (QFile::remove(candidate))
            removed << candidate;
    }
    return removed;
}
