#include "transfers/TransferQueueManager.h"

// The upload queue: requests from other users, their serving order, slots and
// the speed limit. Placeholders until the queue is written.

void TransferQueueManager::OnQueueUploadRequested(QString, QString) {}
void TransferQueueManager::AddUpload(QString, QString) {}
void TransferQueueManager::OnUploadPlaceInLineRequested(QString, QString) {}
void TransferQueueManager::OnUserShare(QString, FileInfoMap&, AttributeTranslationTable&) {}
void TransferQueueManager::StartNewUploads() {}
void TransferQueueManager::SetUploadEntryStatus(ItemPtr, QString) {}
bool TransferQueueManager::UploadEntrySortCompare(ItemPtr, ItemPtr) { return false; }
void TransferQueueManager::OrderNewUpload(ItemPtr) {}
void TransferQueueManager::DetermineUploadsEffectiveOrder() {}
bool TransferQueueManager::CanAcceptUserInitiatedUploadsFrom(QString) { return false; }
int TransferQueueManager::GetUserGroupDownloadPriority(QString) { return 0; }
bool TransferQueueManager::IsFreeToUpload() { return false; }
int TransferQueueManager::QueuedUploadCount() { return 0; }
void TransferQueueManager::SetUploadSlots(int) {}
void TransferQueueManager::DetermineUploadSpeedLimit() {}
void TransferQueueManager::EnableUploadSpeedLimit(bool) {}
int TransferQueueManager::GetUploadSpeed() { return m_uploadThrottle.TotalLimit(); }
void TransferQueueManager::UnshareUser(QString) {}
void TransferQueueManager::ReshareUser(QString) {}
void TransferQueueManager::RemoveUpload(ItemPtr) {}
