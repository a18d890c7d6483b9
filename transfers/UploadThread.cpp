#include "transfers/UploadThread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QTcpSocket>

#include <limits>

#include "transfers/TransferQueueManager.h"
#include "transfers/UploadThrottle.h"

namespace {
constexpr qint64 kChunkBytes = 8192;
// Unthrottled uploads hand this much at a time to the system (bytes).
constexpr qint64 kFlushBytes = 65536;
// A peer that takes nothing for this long has stalled (ms).
constexpr int kStallTimeoutMs = 30000;
// Waits and throttle sleeps are cut into slices this long so that a stop
// request is seen soon (ms).
constexpr int kWaitSliceMs = 100;
// Progress goes to the user-interface thread at most this often (ms): one
// report per chunk would flood its event queue.
constexpr qint64 kProgressIntervalMs = 5;

int Speed(qint64 bytes, qint64 ms)
{
    if (ms <= 0)
        return 0;
    return int(qMin<qint64>(bytes * 1000 / ms, std::numeric_limits<int>::max()));
}
}  // namespace

UploadThread::UploadThread(QTcpSocket* socket, QFile* file, unsigned int token, UploadThrottle* throttle)
    : m_socket(socket), m_file(file), m_token(token), m_throttle(throttle)
{
}

void UploadThread::SignalExit()
{
    QMutexLocker lock(&m_mutex);
    m_exit = true;
}

bool UploadThread::ExitRequested()
{
    QMutexLocker lock(&m_mutex);
    return m_exit;
}

// Repeats a sliced wait until it succeeds, the socket fails, a stop is asked
// for or 30 000 ms have passed.
template <class Wait>
bool UploadThread::WaitSliced(Wait wait)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kStallTimeoutMs) {
        if (wait(kWaitSliceMs))
            return true;
        if (m_socket->state() != QAbstractSocket::ConnectedState || ExitRequested())
            return false;
    }
    return false;
}

bool UploadThread::PerformUpload()
{
    char raw[8];
    for (int k = 0; k < 4; ++k)
        raw[k] = char(m_token >> (8 * k));
    if (m_socket->write(raw, 4) != 4)
        return false;
    m_socket->flush();

    // The downloader answers with the length of its partial file.
    qint64 got = 0;
    while (got < 8) {
        if (m_socket->bytesAvailable() == 0 && !WaitSliced([this](int ms) { return m_socket->waitForReadyRead(ms); }))
            return false;
        const qint64 n = m_socket->read(raw + got, 8 - got);
        if (n < 0)
            return false;
        got += n;
    }
    qint64 offset = 0;
    for (int k = 0; k < 8; ++k)
        offset |= qint64(quint8(raw[k])) << (8 * k);
    const qint64 size = m_file->size();
    if (offset < 0 || offset >= size || !m_file->seek(offset))
        return false;  // a downloader that has the whole file gets nothing

    char buffer[kChunkBytes];
    qint64 position = offset;
    QElapsedTimer start;
    start.start();
    int previousLimit = m_throttle->TotalLimit();
    QElapsedTimer timer;
    timer.start();
    qint64 measured = 0;
    qint64 unthrottled = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    for (;;) {
        if (ExitRequested())
            return false;
        const int limit = m_throttle->PerUploadLimit();
        if (limit != previousLimit) {
            if (previousLimit == 0)
                unthrottled = 0;
            start.restart();
            measured = 0;
        }
        if (limit != 0 && !Throttle(limit, timer, unthrottled))
            return false;

        const qint64 chunk = qMin(kChunkBytes, size - position);
        if (m_file->read(buffer, chunk) != chunk)
            return false;
        qint64 written = 0;
        while (written < chunk) {
            const qint64 n = m_socket->write(buffer + written, chunk - written);
            if (n < 0)
                return false;
            written += n;
        }
        position += chunk;
        // Unthrottled, a few chunks go to the system in one call; a throttled
        // or last chunk goes at once. Then wait while unsent bytes remain.
        if (limit != 0 || position == size || m_socket->bytesToWrite() >= kFlushBytes) {
            m_socket->flush();
            while (m_socket->bytesToWrite() > 0)
                if (!WaitSliced([this](int ms) { return m_socket->waitForBytesWritten(ms); }))
                    return false;
        }
        measured += chunk;
        unthrottled += chunk;
        if (position == size || sinceReport.elapsed() >= kProgressIntervalMs) {
            emit UploadProgress(position, Speed(measured, start.elapsed()));
            sinceReport.restart();
        }
        previousLimit = limit;
        if (position == size) {
            // The downloader closes once it has everything; a stop request
            // (the upload removed, the program quitting) ends the wait early.
            WaitSliced([this](int ms) { return m_socket->waitForDisconnected(ms); });
            return true;
        }
    }
}

// Spends the shared credit on what was sent since the last call and sleeps
// for what the pool did not cover; then earns the credit of the time that
// passed at the per-upload rate.
bool UploadThread::Throttle(int limit, QElapsedTimer& timer, qint64& unthrottled)
{
    const qint64 excess = m_throttle->TakeCredit(unthrottled);
    const qint64 target = timer.elapsed() + excess / limit;
    for (qint64 left = target - timer.elapsed(); left > 0; left = target - timer.elapsed()) {
        if (ExitRequested())
            return false;
        QThread::msleep(unsigned(qMin<qint64>(left, kWaitSliceMs)));
    }
    const qint64 t = timer.restart();
    unthrottled = 0;
    const qint64 credit = qint64(limit) * 1024 * t / 1000 - excess;
    if (credit > 0)
        m_throttle->AddCredit(credit);
    return true;
}

void UploadThread::run()
{
    const bool ok = PerformUpload();
    m_socket->moveToThread(transferQueueManager->thread());
    emit ok ? UploadComplete() : UploadError();
}
