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
    void RequestDownloadPlaceInLine(ItemPtr entry);
    void RemoveDownload(ItemPtr entry);

    QString GetDownloadTargetFolder(ItemPtr entry, bool complete);
    QString GetDownloadTargetPath(ItemPtr entry, bool complete);
    QString GetDownloadRelativeDownloadFolder(ItemPtr entry);
    bool DoesDownloadItemCompleteFilenameExist(ItemPtr entry);
    void RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr entry);
    bool IsActivelyDownloadingFromUser(QString user);

    void DataLoaded() override;

signals:
    void TransfersLoaded();

private:
    static std::string VirtualPath(ItemPtr entry);
    static int SubfolderSaveLevel(ItemPtr entry);
    void SendQueueRequest(ItemPtr entry);
    void ReleaseTransfer(ItemPtr entry);
};

extern TransferQueueManager* transferQueueManager;
