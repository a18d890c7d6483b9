#include "core/DataSaver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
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
    // Each pair once, from its smaller id: the larger one's turn would only
    // find it connected.
    for (std::size_t n = 0; n < items.size(); ++n) {
        for (std::int32_t k = file.firstLink[n]; k < file.firstLink[n + 1]; ++k) {
            const auto partner = std::size_t(file.links[std::size_t(k)] - 1);
            if (partner >= n)
                ItemPtr(items[n]) += ItemPtr(items[partner]);
        }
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
