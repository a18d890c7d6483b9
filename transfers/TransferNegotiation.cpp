#include "transfers/TransferQueueManager.h"

// Transfer negotiation on both sides and the file threads' reports.
// Placeholders until the negotiation is written.

void TransferQueueManager::OnFileTransferRequest(QString, int, unsigned int, std::string, qint64) {}
void TransferQueueManager::OnFileTransferResponse(QString, unsigned int, bool, bool, qint64, QString) {}
void TransferQueueManager::OnFileConnection(QString, QTcpSocket*, unsigned int) {}
void TransferQueueManager::OnFileConnectionAccepted(QString, QTcpSocket*) {}
void TransferQueueManager::OnDownloadProgress(qint64, int) {}
void TransferQueueManager::OnDownloadComplete() {}
void TransferQueueManager::OnDownloadError() {}
void TransferQueueManager::OnUploadProgress(qint64, int) {}
void TransferQueueManager::OnUploadComplete() {}
void TransferQueueManager::OnUploadError() {}
