#include "transfers/DownloadThread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QTcpSocket>

#include <climits>

#include "transfers/TransferQueueManager.h"

namespace {
constexpr int kChunkBytes = 8192;
// A peer that sends nothing for this long has stalled (ms).
constexpr int kStallTimeoutMs = 30000;
// Waits are cut into slices this long so that a stop request is seen soon (ms).
constexpr int kWaitSliceMs = 100;
// Progress goes to the user-interface thread at most this often while data
// streams in (ms): one report per chunk would flood its event queue.
constexpr qint64 kProgressIntervalMs = 5;
}  // namespace

DownloadThread::DownloadThread(QTcpSocket* socket, QFile* file, qint64 fileSize, qint64 startOffset)
    : m_socket(socket), m_file(file), m_fileSize(fileSize), m_position(startOffset)
{
}

void DownloadThread::SignalExit()
{
    QMutexLocker lock(&m_mutex);
    m_exit = true;
}

bool DownloadThread::ExitRequested()
{
    QMutexLocker lock(&m_mutex);
    return m_exit;
}

bool DownloadThread::WaitForData()
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kStallTimeoutMs) {
        if (m_socket->waitForReadyRead(kWaitSliceMs))
            return true;
        if (m_socket->state() != QAbstractSocket::ConnectedState || ExitRequested())
            return false;
    }
    return false;
}

bool DownloadThread::PerformDownload()
{
    char buffer[kChunkBytes];
    QElapsedTimer started;
    started.start();
    qint64 received = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    for (;;) {
        if (ExitRequested())
            return false;
        const qint64 chunk = qMin<qint64>(m_fileSize - m_position, kChunkBytes);
        if (chunk < 0)
            return false;  // the partial file is longer than the whole file
        qint64 filled = 0;
        while (filled < chunk) {
            const qint64 got = m_socket->read(buffer + filled, chunk - filled);
            if (got < 0)
                return false;
            filled += got;
            if (filled < chunk && m_socket->bytesAvailable() == 0 && !WaitForData())
                return false;
        }
        m_position += chunk;
        received += chunk;
        if (m_file->write(buffer, chunk) != chunk)
            return false;
        // Also reported whenever the next chunk must wait for the network, so
        // a pause never hides progress (a partly buffered chunk waits too).
        const bool last = m_position == m_fileSize;
        const qint64 nextChunk = qMin<qint64>(m_fileSize - m_position, kChunkBytes);
        if (last || sinceReport.elapsed() >= kProgressIntervalMs || m_socket->bytesAvailable() < nextChunk) {
            const qint64 ms = started.elapsed();
            emit DownloadProgress(m_position, ms > 0 ? int(qMin<qint64>(received * 1000 / ms, INT_MAX)) : 0);
            sinceReport.restart();
        }
        if (last) {
            m_socket->close();
            return true;
        }
    }
}

void DownloadThread::run()
{
    const bool ok = PerformDownload();
    m_socket->moveToThread(transferQueueManager->thread());
    m_file->close();
    emit ok ? DownloadComplete() : DownloadError();
}
