#include "core/DataSaver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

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
        items[n] = info.type->IsNullType() ? info.type->NewItem() : info.type->NewItem(Value(info.value));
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

void DataSaver::WriteTo(DataFileWriter& out) const
{
    // The written items of one type, in identity order; an item's id is the
    // type's first id plus its place here.
    struct Written {
        Type* type;
        std::vector<Item*> items;
        std::vector<std::uint64_t> identities;
        std::int64_t firstId;
    };
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    std::vector<Written> written;
    std::vector<const Written*> byIndex;
    std::int64_t nextId = 1;
    for (const auto& [name, type] : types) {
        const bool saved = m_savedTypes.count(type) != 0;
        const auto rule = m_savedByConnection.find(type);
        if (!saved && rule == m_savedByConnection.end())
            continue;
        Written w{type, {}, {}, nextId};
        w.items.reserve(type->ItemCount());
        type->ForEachItem([&](Item* item) {
            if (saved || std::any_of(rule->second.begin(), rule->second.end(),
                                     [item](const Type* owner) { return item->IsConnected(owner); }))
                w.items.push_back(item);
        });
        if (!type->IsNullType())
            std::sort(w.items.begin(), w.items.end(),
                      [](const Item* a, const Item* b) { return a->Identity() < b->Identity(); });
        w.identities.reserve(w.items.size());
        for (const Item* item : w.items)
            w.identities.push_back(item->Identity());
        nextId += std::int64_t(w.items.size());
        written.push_back(std::move(w));
    }
    if (nextId - 1 > INT32_MAX)
        throw DataSaveFailure();
    for (const Written& w : written) {
        if (byIndex.size() <= w.type->Index())
            byIndex.resize(w.type->Index() + 1, nullptr);
        byIndex[w.type->Index()] = &w;
    }

    WriteType<int>(out, int(written.size()));
    for (const Written& w : written) {
        WriteString(out, w.type->GetName());
        WriteType<bool>(out, w.type->IsNullType());
        WriteType<int>(out, int(w.items.size()));
        std::int64_t id = w.firstId;
        for (const Item* item : w.items) {
            WriteType<int>(out, int(id++));
            if (!w.type->IsNullType())
                WriteString(out, item->GetValue().bytes());
        }
    }

    // Each connection between two written items once, as (smaller id, larger id).
    std::vector<std::uint64_t> pairs;
    for (const Written& w : written) {
        std::int64_t id = w.firstId;
        for (const Item* item : w.items) {
            item->ForEachPartner([&](const Item* partner) {
                const std::uint32_t index = partner->GetType()->Index();
                const Written* pw = index < byIndex.size() ? byIndex[index] : nullptr;
                if (!pw)
                    return;
                const auto it = std::lower_bound(pw->identities.begin(), pw->identities.end(), partner->Identity());
                if (it == pw->identities.end() || *it != partner->Identity())
                    return;
                const std::int64_t partnerId = pw->firstId + (it - pw->identities.begin());
                if (id <= partnerId)
                    pairs.push_back(std::uint64_t(id) << 32 | std::uint64_t(partnerId));
            });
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
    if (!file.open(QIODevice::ReadOnly)) {
        d.RemoveAllItems();
        throw DataLoadFailure();
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        d.RemoveAllItems();
        throw DataLoadFailure();
    }
    file.close();
    LoadFromBytes(bytes);
}

void DataSaver::LoadFromBytes(const QByteArray& bytes)
{
    try {
        Apply(Parse(bytes));
    } catch (const DataLoadFailure&) {
        d.RemoveAllItems();
        throw;
    }
    EmitDataLoaded();
}

QString DataSaver::MoveAside(const QString& path)
{
    const QString base = path + QLatin1String(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = base;
    for (int n = 2; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++n)
        target = base + QLatin1Char('-') + QString::number(n);
    // QFile::rename never replaces an existing file.
    return QFile::rename(path, target) ? target : QString();
}
