#pragma once

#include <QObject>
#include <QString>

#include <string>
#include <utility>
#include <vector>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "peer/PeerMessenger.h"
#include "transfers/UploadThrottle.h"

class QFile;
class QTcpSocket;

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

    // Upload queue (TransferQueueManagerUploads.cpp)
    void OnQueueUploadRequested(QString user, QString virtualPath);
    void AddUpload(QString user, QString virtualPath);
    void OnUploadPlaceInLineRequested(QString user, QString virtualPath);
    void OnUserShare(QString user, FileInfoMap& shares, AttributeTranslationTable& attributes);
    void StartNewUploads();
    void SetUploadEntryStatus(ItemPtr entry, QString status);
    bool UploadEntrySortCompare(ItemPtr a, ItemPtr b);
    void OrderNewUpload(ItemPtr entry);
    Q_INVOKABLE void DetermineUploadsEffectiveOrder();
    bool CanAcceptUserInitiatedUploadsFrom(QString user);
    int GetUserGroupDownloadPriority(QString user);
    bool IsFreeToUpload();
    int QueuedUploadCount();
    void SetUploadSlots(int count);
    void DetermineUploadSpeedLimit();
    void EnableUploadSpeedLimit(bool on);
    int GetUploadSpeed();
    void UnshareUser(QString user);
    void ReshareUser(QString user);
    void RemoveUpload(ItemPtr entry);
    UploadThrottle& Throttle() { return m_uploadThrottle; }

    // Negotiation and file threads (TransferNegotiation.cpp)
    void OnFileTransferRequest(QString user, int direction, unsigned int token, std::string virtualPath, qint64 size);
    void OnFileTransferResponse(QString user, unsigned int token, bool allowed, bool sizePresent, qint64 size,
                                QString reason);
    void OnFileConnection(QString user, QTcpSocket* socket, unsigned int token);
    void OnFileConnectionAccepted(QString user, QTcpSocket* socket);
    void OnDownloadProgress(qint64 position, int bytesPerSecond);
    void OnDownloadComplete();
    void OnDownloadError();
    void OnUploadProgress(qint64 position, int bytesPerSecond);
    void OnUploadComplete();
    void OnUploadError();

public slots:
    void OnDownloadPlaceInLine(QString user, std::string file, int place);
    void OnUploadDeniedNotification(QString user, std::string file, QString reason);
    void OnUploadFailedNotification(QString user, std::string file);
    void OnQueueDownloadRequested(QString user, std::string file, qint64 size);

signals:
    void TransfersLoaded();
    void DownloadProgressed(ItemPtr entry);
    void UploadProgressed(ItemPtr entry);
    void CompleteDownloadAdded(ItemPtr completeDownload);

private:
    void OnUserOnline(ItemPtr user);
    ItemPtr EntryForVirtualPath(const QString& user, const std::string& path);
    static void StampQueueRequest(ItemPtr user);
    static std::string VirtualPath(ItemPtr entry);
    static int SubfolderSaveLevel(ItemPtr entry);
    void SendQueueRequest(ItemPtr entry);
    void ReleaseTransfer(ItemPtr entry);

    // Upload queue helpers and state
    void InitUploadQueue();
    void OnUploadEntryRemoved(ItemPtr entry);
    ItemPtr SharedFileFor(const QString& user, const QString& virtualPath);
    static ItemPtr GetUploadEntry(ItemPtr user, ItemPtr sharedFile);
    ItemPtr CreateUploadEntry(ItemPtr user, ItemPtr sharedFile, const QString& virtualPath);
    void RequeueExistingUpload(ItemPtr entry);
    void ReleaseUpload(ItemPtr entry);
    // Removes the entry and what it holds; true when it held a slot.
    bool RemoveUploadEntry(ItemPtr entry);
    // At exit: no worker may outlive the throttle it reads.
    void StopUploads();
    // Requests for files not (yet) indexed while the shares are being walked
    // wait for the walk instead of being refused for good.
    void ReplayHeldUploadRequests();
    std::vector<std::pair<QString, QString>> m_heldUploadRequests;

    UploadThrottle m_uploadThrottle;
    // The last entry in serving order; loaded on first use.
    ItemPtr m_lastUploadInOrder;

    // Negotiation state
    // The entry whose worker item ("download_thread" / "upload_thread") names
    // the sending thread; null when the worker was already released.
    ItemPtr EntryOfWorker(const char* workerType, const char* entryType);
    void StartDownloadThread(ItemPtr entry, QTcpSocket* socket, QFile* file, qint64 offset);
    void MoveToCompleteFolder(ItemPtr entry);
    void RecordCompleteDownload(ItemPtr entry, const QString& folder, const QString& fileName);
    void AbortStalledNegotiations();
    void StopWorkers();
    void OnQint64CellRemoved(ItemPtr item);
    void OnIntCellRemoved(ItemPtr item);
    void OnTimeCellRemoved(ItemPtr item);
};

extern TransferQueueManager* transferQueueManager;
