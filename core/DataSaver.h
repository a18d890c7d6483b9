#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Data.h"
#include "core/Type.h"

class DataSnapshot;

// Told when the data file has been loaded (or found missing).
class DataLoadedEventHandler {
public:
    virtual ~DataLoadedEventHandler() = default;
    virtual void DataLoaded() = 0;
};

class DataLoadFailure : public std::exception {
public:
    const char* what() const noexcept override { return "data load failure"; }
};

class DataSaveFailure : public std::exception {
public:
    const char* what() const noexcept override { return "data save failure"; }
};

// Reads from bytes already in memory; never reads past the end.
class DataFileReader {
public:
    DataFileReader(const char* data, std::size_t size) : m_pos(data), m_end(data + size) {}

    qint64 read(char* out, qint64 size)
    {
        const qint64 n = std::min(size, bytesAvailable());
        std::memcpy(out, m_pos, std::size_t(n));
        m_pos += n;
        return n;
    }
    qint64 bytesAvailable() const { return m_end - m_pos; }
    // The next size bytes, without copying; DataLoadFailure if fewer remain.
    std::string_view ReadBytes(qint64 size)
    {
        if (size < 0 || size > bytesAvailable())
            throw DataLoadFailure();
        std::string_view out(m_pos, std::size_t(size));
        m_pos += size;
        return out;
    }

private:
    const char* m_pos;
    const char* m_end;
};

// The file's fields: int as 4 bytes little-endian, bool as 1 byte. Out has
// write(const char*, qint64); a short write raises DataSaveFailure.
template <class T, class Out>
void WriteType(Out& out, T value)
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool>);
    if constexpr (std::is_same_v<T, bool>) {
        const char byte = value ? 1 : 0;
        if (out.write(&byte, 1) != 1)
            throw DataSaveFailure();
    } else {
        const auto u = static_cast<std::uint32_t>(value);
        const char bytes[4] = {char(u & 0xff), char((u >> 8) & 0xff), char((u >> 16) & 0xff), char(u >> 24)};
        if (out.write(bytes, 4) != 4)
            throw DataSaveFailure();
    }
}

// A byte count as int, then the bytes without a terminator.
template <class Out>
void WriteString(Out& out, const std::string& s)
{
    if (s.size() > std::size_t(INT32_MAX))
        throw DataSaveFailure();
    WriteType<int>(out, int(s.size()));
    if (out.write(s.data(), qint64(s.size())) != qint64(s.size()))
        throw DataSaveFailure();
}

// In is a QFile or a DataFileReader; a short read raises DataLoadFailure.
template <class T, class In>
void ReadType(In& in, T& value)
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool>);
    if constexpr (std::is_same_v<T, bool>) {
        char byte = 0;
        if (in.read(&byte, 1) != 1 || (byte != 0 && byte != 1))
            throw DataLoadFailure();
        value = byte == 1;
    } else {
        unsigned char b[4];
        if (in.read(reinterpret_cast<char*>(b), 4) != 4)
            throw DataLoadFailure();
        value = static_cast<int>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                 std::uint32_t(b[3]) << 24);
    }
}

// Reads a string and cuts it at the first NUL byte. The length is checked
// against the bytes left before anything is allocated.
template <class In>
void ReadString(In& in, std::string& s)
{
    int n = 0;
    ReadType<int>(in, n);
    if (n < 0 || n > in.bytesAvailable())
        throw DataLoadFailure();
    s.resize(std::size_t(n));
    if (in.read(s.data(), n) != n)
        throw DataLoadFailure();
    s.resize(std::strlen(s.c_str()));
}

// Writes the saved part of the graph to one file and reads it back. Counts
// the changes to saved items, so that a save can be skipped when nothing
// changed since the last one.
class DataSaver : public ChangeWatcher {
public:
    DataSaver();
    ~DataSaver() override;
    DataSaver(const DataSaver&) = delete;
    DataSaver& operator=(const DataSaver&) = delete;

    void AddSavedType(const std::string& typeName);
    void AddSavedByConnectionType(const std::string& typeName, const std::string& ownerTypeName);
    void AddDataLoadedHandler(DataLoadedEventHandler* handler) { m_dataLoadedHandlers.insert(handler); }
    void RemoveDataLoadedHandler(DataLoadedEventHandler* handler) { m_dataLoadedHandlers.erase(handler); }

    // Replaces the file at path atomically (the previous one is kept as
    // path + ".bak"). A failure leaves the previous file as it was and no
    // temporary file behind; it is logged and returns false.
    bool Save(const QString& path);
    // The atomic replacement with bytes already made (any thread; nothing
    // is logged): false on failure, with the reason in error. A save that
    // could not keep the backup succeeds and says so in error.
    static bool WriteFile(const QString& path, const QByteArray& bytes, QString* error);
    // A missing file leaves the graph as it is. Any other failure leaves the
    // graph as it was too (the whole file is checked before anything is
    // applied) and raises DataLoadFailure; DataLoaded() is then not sent.
    void Load(const QString& path);
    // The file's bytes for the graph as it is now.
    QByteArray SaveToBytes();
    // Load from the file's bytes.
    void LoadFromBytes(const QByteArray& bytes);
    void EmitDataLoaded();

    // Renames an unreadable data file out of the way of the next save to
    // path + ".unreadable-<yyyyMMdd-hhmmss>" (made unique); returns the new
    // name, or an empty string when it is absent or could not be kept.
    static QString MoveAside(const QString& path, const QDateTime& when = QDateTime::currentDateTime());
    // Removes what only an interrupted Save can have left beside path: regular
    // files of this user named path + "." + a number. Call it only while no
    // other instance can be saving (after the single-instance lock is taken).
    // Returns the names removed.
    static QStringList RemoveStaleTemporaries(const QString& path);

    // Changes to saved items so far (items of saved types made or removed,
    // connections between them made or broken).
    std::uint64_t ChangeCount() const { return m_changes; }
    // True unless a save has succeeded and nothing saved changed since the
    // graph it wrote.
    bool HasUnsavedChanges() const { return !m_savedOnce || m_savedAt != m_changes; }
    // A save of the graph as it was at that change count succeeded.
    void MarkSaved(std::uint64_t changeCount)
    {
        m_savedOnce = true;
        m_savedAt = changeCount;
    }
    // Snapshots being copied are told of every change.
    void AddSnapshot(DataSnapshot* snapshot) { m_snapshots.push_back(snapshot); }
    void RemoveSnapshot(DataSnapshot* snapshot) { std::erase(m_snapshots, snapshot); }
    // For tests: called by WriteFile halfway through the bytes, on the
    // writing thread, with the temporary file's path.
    static void SetWriteObserver(std::function<void(const QString& temporary)> observer);

    void ItemCreated(Item* item) override;
    void ItemRemoving(Item* item) override;
    void LinkChanged(Item* a, Item* b) override;

    const std::set<Type*, TypeLess>& SavedTypes() const { return m_savedTypes; }
    const std::map<Type*, std::set<Type*, TypeLess>, TypeLess>& SavedByConnectionTypes() const
    {
        return m_savedByConnection;
    }

private:
    std::set<Type*, TypeLess> m_savedTypes;
    std::map<Type*, std::set<Type*, TypeLess>, TypeLess> m_savedByConnection;
    std::set<DataLoadedEventHandler*> m_dataLoadedHandlers;
    std::uint64_t m_changes = 0;
    std::uint64_t m_savedAt = 0;
    bool m_savedOnce = false;
    std::vector<DataSnapshot*> m_snapshots;
};

extern DataSaver* dataSaver;
