#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

// One step of a walk, in the order the index must apply them: a folder is
// entered, its files (and, nested, its sub-folders) follow in listing order,
// then it is left. Texts are spans of the batch's UTF-8 text.
struct WalkRecord {
    enum class Kind : quint8 { EnterFolder, File, LeaveFolder };
    Kind kind = Kind::File;
    qint64 size = 0;   // File: byte size
    quint32 text = 0;  // EnterFolder: absolute folder path; File: file name
    quint32 textLength = 0;
    quint32 firstToken = 0;  // search tokens of the lower-cased text, in the batch's token list
    quint32 tokenCount = 0;
};

// A run of records with every text they refer to in one buffer, so that a
// batch costs a few allocations however many files it holds.
struct WalkBatch {
    struct Span {
        quint32 offset;
        quint32 length;
    };
    QByteArray text;
    std::vector<WalkRecord> records;
    std::vector<Span> tokens;

    std::string_view Text(quint32 offset, quint32 length) const
    {
        return std::string_view(text.constData() + offset, length);
    }
    std::string_view TextOf(const WalkRecord& record) const { return Text(record.text, record.textLength); }
};
using WalkBatchPtr = std::shared_ptr<const WalkBatch>;
Q_DECLARE_METATYPE(WalkBatchPtr)

// Walks shared folders on a worker thread and hands the results back as
// plain records, in batches, so that the graph is only touched on the
// user-interface thread and the window keeps answering during long walks.
class FolderWalker : public QObject {
    Q_OBJECT
public:
    explicit FolderWalker(QObject* parent = nullptr);

    // Makes a running walk stop early and wakes it if it waits (any thread).
    // Final: later walks end at once.
    void Cancel();

    // At most this many batches are handed over and not yet taken back with
    // BatchApplied; the walk waits at the bound. Set before the first walk.
    void SetMaxPendingBatches(int count);
    // The receiver is done with one batch (any thread).
    void BatchApplied() { m_free.release(); }
    // True while the walk waits for the receiver (for tests).
    bool IsWaiting() const { return m_waiting.load(); }
    // Records per batch (for tests; set before the first walk).
    void SetBatchRecords(std::size_t records) { m_batchRecords = records; }

    // Appends the search tokens of an already lower-cased UTF-8 text that
    // starts at base in the buffer: runs of token characters, then runs of
    // anything but space, "/" and "\", each distinct token once.
    static void AddTokens(std::string_view lowerText, quint32 base, std::vector<WalkBatch::Span>& out);

public slots:
    // Walks folder recursively: hidden entries are skipped, links are
    // followed, and a folder reached a second time (through a link) is
    // walked only once.
    void Walk(quint64 walkId, const QString& folder);

signals:
    void RecordsFound(quint64 walkId, const WalkBatchPtr& batch);
    void WalkDone(quint64 walkId);

private:
    void WalkFolder(const QString& folder);
    void Add(WalkRecord::Kind kind, const QString& text, qint64 size);
    void Flush();
    void NewBatch();

    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_waiting{false};
    // One unit per batch the receiver may still take.
    QSemaphore m_free;
    int m_maxPending = 0;
    std::size_t m_batchRecords;
    quint64 m_walkId = 0;
    std::set<std::pair<quint64, quint64>> m_visited;  // (device, inode) of the folders walked so far
    std::shared_ptr<WalkBatch> m_batch;
    QElapsedTimer m_sinceFlush;
};
