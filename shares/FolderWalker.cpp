#include "shares/FolderWalker.h"

#include <QDir>
#include <QFileInfo>

#include "shares/SharedFoldersManager.h"

namespace {
// A batch is handed over at this many records or after this long, whichever
// comes first: small enough for the receiver to apply without a visible
// pause, large enough to keep the queue short.
constexpr qsizetype kBatchRecords = 256;
constexpr qint64 kBatchMs = 20;
}  // namespace

FolderWalker::FolderWalker(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<WalkRecord>();
    qRegisterMetaType<QList<WalkRecord>>();
}

void FolderWalker::Walk(quint64 walkId, const QString& folder)
{
    m_walkId = walkId;
    m_visited.clear();
    m_batch.clear();
    m_sinceFlush.start();
    WalkFolder(folder);
    Flush();
    m_visited.clear();
    emit WalkDone(walkId);
}

void FolderWalker::WalkFolder(const QString& folder)
{
    if (m_cancel.load())
        return;
    // Links are followed, so the same folder can turn up under many paths
    // (a link to a parent would otherwise never end).
    QString key = QFileInfo(folder).canonicalFilePath();
    if (key.isEmpty())
        key = folder;
    if (m_visited.contains(key))
        return;
    m_visited.insert(key);

    Add({WalkRecord::Kind::EnterFolder, folder, 0, SharedFoldersManager::SearchTokens(folder.toLower())});
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (m_cancel.load())
            return;
        if (entry.isDir()) {
            WalkFolder(entry.absoluteFilePath());
        } else {
            const QString name = entry.fileName();
            Add({WalkRecord::Kind::File, name, entry.size(), SharedFoldersManager::SearchTokens(name.toLower())});
        }
    }
    Add({WalkRecord::Kind::LeaveFolder, folder, 0, {}});
}

void FolderWalker::Add(WalkRecord&& record)
{
    m_batch.append(std::move(record));
    if (m_batch.size() >= kBatchRecords || m_sinceFlush.elapsed() >= kBatchMs)
        Flush();
}

void FolderWalker::Flush()
{
    m_sinceFlush.restart();
    if (m_batch.isEmpty())
        return;
    emit RecordsFound(m_walkId, m_batch);
    m_batch.clear();
}
