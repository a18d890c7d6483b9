#pragma once

#include <QByteArray>
#include <QObject>
#include <QRunnable>

#include "net/FileInfoMap.h"

// Encodes and compresses one full share listing on a pool thread, then hands
// the finished message bytes to the receiver's slot on the receiver's thread.
// Only plain containers cross threads: the message streams are built and
// dropped here (their buffer count is not atomic).
class ShareListCompressor : public QRunnable {
public:
    // slot: a method of receiver taking (quint64 jobId, QByteArray message);
    // the message is empty when compressing failed.
    ShareListCompressor(quint64 jobId, FileInfoMap folders, QObject* receiver, const char* slot);

    void run() override;

    // The complete message (code, compressed body) of a listing.
    static QByteArray EncodeMessage(const FileInfoMap& folders);

private:
    quint64 m_jobId;
    FileInfoMap m_folders;
    QObject* m_receiver;  // outlives the run: its owner waits for the pool
    const char* m_slot;
};
