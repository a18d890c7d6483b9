#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "core/Data.h"
#include "core/DataSaver.h"

// The download queue: every file asked of another user, from the request to
// its removal from the transfer list. The state lives in the item graph, one
// "download_entry" per (user, remote folder, file name). User-interface thread.
class TransferQueueManager : public QObject, public DataHandler, public DataLoadedEventHandler {
    Q_OBJECT

public:
    TransferQueueManager();
    ~TransferQueueManager() override;

    ItemPtr AddDownload(QString user, std::string fileName, std::string remoteFolder, qint64 fileSize,
                        int subfolderSaveLevel);
    ItemPtr GetDownloadEntry(QString user, std::string fileName, std::string remoteFolder);
    void SetDownloadEntryStatus(ItemPtr entry, QString status);
    void RequeueDownload(ItemPtr entry);
    void RequeueUserDownloads(ItemPtr user);
    void QueueDownloadIfUserOnline(ItemPtr entry);
    void RequestDownloadPlaceInLine(ItemPtr entry);
    void RemoveDownload(ItemPtr entry);

    QString GetDownloadTargetFolder(ItemPtr entry, bool complete);
    QString GetDownloadTargetPath(ItemPtr entry, bool complete);
    QString GetDownloadRelativeDownloadFolder(ItemPtr entry);
    bool DoesDownloadItemCompleteFilenameExist(ItemPtr entry);
    void RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr entry);
    bool IsActivelyDownloadingFromUser(QString user);

    void DataLoaded() override;
    void EveryHalfMinute();
    void PeriodicCheck() {}

public slots:
    void OnDownloadPlaceInLine(QString user, std::string file, int place);
    void OnUploadDeniedNotification(QString user, std::string file, QString reason);
    void OnUploadFailedNotification(QString user, std::string file);

signals:
    void TransfersLoaded();

private:
    void OnUserOnline(ItemPtr user);
    ItemPtr EntryForVirtualPath(const QString& user, const std::string& path);
    static void StampQueueRequest(ItemPtr user);
    static std::string VirtualPath(ItemPtr entry);
    static int SubfolderSaveLevel(ItemPtr entry);
    void SendQueueRequest(ItemPtr entry);
    void ReleaseTransfer(ItemPtr entry);
};

extern TransferQueueManager* transferQueueManager;
