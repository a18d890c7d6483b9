#include "core/DataSaver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/Data.h"
#include "core/DataSnapshot.h"
#include "core/Log.h"

DataSaver* dataSaver = nullptr;

namespace {
const QString kCategory = QStringLiteral("Configuration Data");

// One item record of the file, found by its id.
struct ItemRecord {
    const char* value = nullptr;
    std::uint32_t length = 0;
    std::uint32_t type = kNotMet;  // index in LoadedFile::types
    static constexpr std::uint32_t kNotMet = 0xFFFFFFFFu;
};

// Everything a file holds, checked, before anything touches the graph. The
// values and the connections stay in the file's bytes: a large file holds
// millions of them, and copies would only cost memory and page faults.
struct LoadedFile {
    std::vector<Type*> types;         // in file order; null for a type the schema does not have
    std::vector<ItemRecord> records;  // id - 1 -> its record
    const char* pairs = nullptr;      // (smaller id, larger id) as 4-byte ints, ascending
    std::int32_t pairCount = 0;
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

std::int32_t IntAt(const char* p)
{
    std::uint32_t u = 0;
    std::memcpy(&u, p, 4);
    return static_cast<std::int32_t>(qFromLittleEndian(u));
}

// How many item records the type records hold; the parse checks them.
std::size_t CountItemRecords(const QByteArray& bytes)
{
    DataFileReader in(bytes.constData(), std::size_t(bytes.size()));
    std::size_t total = 0;
    const std::int32_t typeCount = ReadCount(in, 9);
    for (std::int32_t t = 0; t < typeCount; ++t) {
        ReadStringView(in);
        bool nullFlag = false;
        ReadType<bool>(in, nullFlag);
        const std::int32_t itemCount = ReadCount(in, nullFlag ? 4 : 8);
        total += std::size_t(itemCount);
        for (std::int32_t n = 0; n < itemCount; ++n) {
            in.ReadBytes(4);
            if (!nullFlag)
                ReadStringView(in);
        }
    }
    return total;
}

LoadedFile Parse(const QByteArray& bytes)
{
    LoadedFile file;
    const std::size_t total = CountItemRecords(bytes);
    // Ids number the item records from 1, each once.
    if (total > std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw DataLoadFailure();
    file.records.resize(total);
    const auto itemCount = std::int32_t(total);

    DataFileReader in(bytes.constData(), std::size_t(bytes.size()));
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
        const auto typeIndex = std::uint32_t(file.types.size());
        file.types.push_back(type);
        const std::int32_t count = ReadCount(in, nullFlag ? 4 : 8);
        for (std::int32_t n = 0; n < count; ++n) {
            int id = 0;
            ReadType<int>(in, id);
            const std::string_view value = nullFlag ? std::string_view() : ReadStringView(in);
            if (id < 1 || id > itemCount)
                throw DataLoadFailure();
            ItemRecord& record = file.records[std::size_t(id - 1)];
            if (record.type != ItemRecord::kNotMet)
                throw DataLoadFailure();
            record = ItemRecord{value.data(), std::uint32_t(value.size()), typeIndex};
        }
    }

    file.pairCount = ReadCount(in, 8);
    if (in.bytesAvailable() != qint64(file.pairCount) * 8)
        throw DataLoadFailure();
    file.pairs = in.ReadBytes(qint64(file.pairCount) * 8).data();
    std::int32_t previousFirst = 0, previousSecond = 0;
    for (std::int32_t n = 0; n < file.pairCount; ++n) {
        const std::int32_t first = IntAt(file.pairs + 8 * std::size_t(n));
        const std::int32_t second = IntAt(file.pairs + 8 * std::size_t(n) + 4);
        // Smaller id first, pairs ascending and distinct, ids in range.
        if (first < 1 || first > second || second > itemCount ||
            (n > 0 && !(std::pair(previousFirst, previousSecond) < std::pair(first, second))))
            throw DataLoadFailure();
        previousFirst = first;
        previousSecond = second;
        const Type* a = file.types[file.records[std::size_t(first - 1)].type];
        const Type* b = file.types[file.records[std::size_t(second - 1)].type];
        // Known types that are not related: the file is not ours to trust. A
        // type the schema lacks takes its connections with it.
        if (a && b && !a->IsRelated(b))
            throw DataLoadFailure();
    }
    return file;
}

// Creates the items in id order, merging with items that exist already, then
// connects the pairs in file order (each item with its larger partners, in
// id order); a One end takes the loaded partner.
void Apply(const LoadedFile& file)
{
    std::vector<Item*> items(file.records.size(), nullptr);
    for (std::size_t n = 0; n < items.size(); ++n) {
        const ItemRecord& record = file.records[n];
        Type* type = file.types[record.type];
        if (!type)
            continue;
        items[n] =
            (type->IsNullType() ? type->NewItem() : type->NewItem(Value(std::string_view(record.value, record.length))))
                .get();
    }
    for (std::int32_t n = 0; n < file.pairCount; ++n) {
        Item* a = items[std::size_t(IntAt(file.pairs + 8 * std::size_t(n)) - 1)];
        Item* b = items[std::size_t(IntAt(file.pairs + 8 * std::size_t(n) + 4) - 1)];
        if (a && b)
            ItemPtr(a) += ItemPtr(b);
    }
}

std::function<void(const QString&)>& WriteObserver()
{
    static std::function<void(const QString&)> observer;
    return observer;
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
// without copying and without a moment in which path does not exist. What
// went wrong is told through error (the save goes on without a backup).
void KeepBackup(const QString& path, QString* error)
{
    if (!QFileInfo(path).isFile())
        return;
    const QString backup = path + QLatin1String(".bak");
    QFile::remove(backup);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(backup).constData()) != 0 &&
        !QFile::copy(path, backup)) {
        if (error)
            *error = QCoreApplication::translate("DataSaver", "Could not keep the previous configuration data as %1.")
                         .arg(backup);
        return;
    }
    QFile::setPermissions(backup, QFile::ReadOwner | QFile::WriteOwner);
}
}  // namespace

DataSaver::DataSaver()
{
    dataSaver = this;
    d.SetChangeWatcher(this);
}

DataSaver::~DataSaver()
{
    if (dataSaver == this)
        dataSaver = nullptr;
    d.SetChangeWatcher(nullptr);
}

void DataSaver::AddSavedType(const std::string& typeName)
{
    Type* type = d.GetType(typeName);
    m_savedTypes.insert(type);
    type->SetWatched(true);
}

void DataSaver::AddSavedByConnectionType(const std::string& typeName, const std::string& ownerTypeName)
{
    Type* type = d.GetType(typeName);
    Type* owner = d.GetType(ownerTypeName);
    m_savedByConnection[type].insert(owner);
    // Its owners' connections decide whether it is written.
    type->SetWatched(true);
    owner->SetWatched(true);
}

void DataSaver::EmitDataLoaded()
{
    const std::set<DataLoadedEventHandler*> handlers = m_dataLoadedHandlers;
    for (DataLoadedEventHandler* h : handlers)
        h->DataLoaded();
}

QByteArray DataSaver::SaveToBytes()
{
    DataSnapshot snapshot(*this);
    snapshot.Copy(std::numeric_limits<std::int64_t>::max());
    return snapshot.Encode();
}

bool DataSaver::Save(const QString& path)
{
    QString error;
    bool saved = false;
    try {
        DataSnapshot snapshot(*this);
        snapshot.Copy(std::numeric_limits<std::int64_t>::max());
        saved = WriteFile(path, snapshot.Encode(), &error);
        if (saved)
            MarkSaved(snapshot.ChangeCount());
    } catch (const DataSaveFailure&) {
        error = QCoreApplication::translate("DataSaver", "Failure to save configuration data to %1.").arg(path);
    }
    // A failure, or a save that went on without its backup.
    if (!error.isEmpty())
        Log(kCategory, 1, error);
    return saved;
}

bool DataSaver::WriteFile(const QString& path, const QByteArray& bytes, QString* error)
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
        if (error)
            *error = QCoreApplication::translate("DataSaver", "Failure to save configuration data: cannot create %1.")
                         .arg(temporary);
        return false;
    }
    const qint64 half = bytes.size() / 2;
    bool written = file.write(bytes.constData(), half) == half;
    if (written && WriteObserver())
        WriteObserver()(temporary);
    written = written && file.write(bytes.constData() + half, bytes.size() - half) == bytes.size() - half &&
        ::fsync(file.handle()) == 0;
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    if (written) {
        KeepBackup(path, error);
        // Replaces the old file in one step; it never goes missing.
        written = ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
    }
    if (!written) {
        QFile::remove(temporary);
        if (error)
            *error = QCoreApplication::translate("DataSaver", "Failure to save configuration data to %1.").arg(path);
        return false;
    }
    SyncFolderOf(path);
    return true;
}

void DataSaver::SetWriteObserver(std::function<void(const QString& temporary)> observer)
{
    WriteObserver() = std::move(observer);
}

void DataSaver::ItemCreated(Item* item)
{
    ++m_changes;
    for (DataSnapshot* snapshot : m_snapshots)
        snapshot->Changed(item);
}

void DataSaver::ItemRemoving(Item* item)
{
    ++m_changes;
    for (DataSnapshot* snapshot : m_snapshots)
        snapshot->Removing(item);
}

void DataSaver::LinkChanged(Item* a, Item* b)
{
    ++m_changes;
    for (DataSnapshot* snapshot : m_snapshots) {
        snapshot->Changed(a);
        snapshot->Changed(b);
    }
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
    // Mapped, not read: the items copy what they keep, and a copy of a large
    // file would cost its size again in fresh pages. Our saves replace the
    // file by renaming, so the mapped one never changes under us.
    if (const qint64 size = file.size(); size > 0) {
        if (uchar* mapped = file.map(0, size)) {
            const auto unmap = qScopeGuard([&] { file.unmap(mapped); });
            LoadFromBytes(QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), qsizetype(size)));
            return;
        }
    }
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
    LoadedFile file = Parse(bytes);
    // Start-up values the file replaces (a default port, say) are left
    // connected to nothing; the next sweep would remove them, and as their
    // removal would count as a change, every exit would rewrite the file.
    // They go now, before the loaded state counts as saved.
    struct Before {
        Type* type;
        std::string value;
        Item* item;
    };
    std::vector<Before> before;
    const auto collect = [&](Type* type) {
        if (type->IsNullType() || type->GetPrimacy() == Primary)
            return;
        type->ForEachItem([&](Item* item) { before.push_back({type, item->GetValue().bytes(), item}); });
    };
    for (Type* type : m_savedTypes)
        collect(type);
    for (const auto& [type, partners] : m_savedByConnection)
        if (!m_savedTypes.contains(type))
            collect(type);
    Apply(file);
    std::vector<Item*> orphans;
    for (const Before& b : before) {
        // Looked up again: only the very item, if it is still there.
        Item* item = b.type->HasItem(Value(b.value)).get();
        if (item == b.item && !item->IsBeingRemoved() && item->IsDisconnectedFromAll())
            orphans.push_back(item);
    }
    if (!orphans.empty())
        d.RemoveItems(orphans);
    // The file holds what was loaded: only what changes from here on (the
    // DataLoaded() handlers' changes included) needs a save. Start-up values
    // the file lacks are not written for their own sake: every start sets
    // them up again before the load.
    MarkSaved(m_changes);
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
