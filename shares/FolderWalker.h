#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>

// One step of a walk, in the order the index must apply them: a folder is
// entered, its files (and, nested, its sub-folders) follow in listing order,
// then it is left.
struct WalkRecord {
    enum class Kind : quint8 { EnterFolder, File, LeaveFolder };
    Kind kind = Kind::File;
    QString path;         // EnterFolder: absolute folder path; File: file name
    qint64 size = 0;      // File: byte size
    QStringList tokens;   // search tokens of the lower-cased folder path or file name
};
Q_DECLARE_METATYPE(WalkRecord)

// Walks shared folders on a worker thread and hands the results back as
// plain records, in batches, so that the graph is only touched on the
// user-interface thread and the window keeps answering during long walks.
class FolderWalker : public QObject {
    Q_OBJECT
public:
    explicit FolderWalker(QObject* parent = nullptr);

    // Makes a running walk stop early (any thread).
    void Cancel() { m_cancel.store(true); }

public slots:
    // Walks folder recursively: hidden entries are skipped, links are
    // followed, and a folder reached a second time (through a link) is
    // walked only once.
    void Walk(quint64 walkId, const QString& folder);

signals:
    void RecordsFound(quint64 walkId, const QList<WalkRecord>& records);
    void WalkDone(quint64 walkId);

private:
    void WalkFolder(const QString& folder);
    void Add(WalkRecord&& record);
    void Flush();

    std::atomic<bool> m_cancel{false};
    quint64 m_walkId = 0;
    QSet<QString> m_visited;  // canonical paths of the folders walked so far
    QList<WalkRecord> m_batch;
    QElapsedTimer m_sinceFlush;
};
