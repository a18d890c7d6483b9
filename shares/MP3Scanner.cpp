/*
 * Runs MP3 scans on the scanner's thread, while other threads only append paths to a queue guarded
 * by a mutex. Enqueue posts at most one pending ScanQueued call at a time, which m_scanPosted
 * tracks. ScanQueued then drains the queue one path at a time through OnMP3ScanRequired into
 * ScanMP3. ScanMP3 feeds the file into MP3FrameTally and signals only a successful result. Quit
 * empties the queue, and ScanMP3 polls it between chunks.
 */
#include "shares/MP3Scanner.h"

#include <QFile>
#include <QMutexLocker>

#include <vector>

#include "shares/MP3FrameTally.h"

MP3Scanner::MP3Scanner(QObject* parent) : QObject(parent) {}

void MP3Scanner::Quit()
{
    QMutexLocker lock(&m_mutex);
    m_quit = true;
    m_queue.clear();
}

void MP3Scanner::Enqueue(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    if (m_quit)
        return;
    m_queue.push_back(path);
    if (m_scanPosted)
        return;
    m_scanPosted = true;
    // m_scanPosted was set under the lock, so a concurrent Enqueue returns early instead of
    // posting a second call.
    lock.unlock();
    QMetaObject::invokeMethod(this, &MP3Scanner::ScanQueued, Qt::QueuedConnection);
}

void MP3Scanner::ScanQueued()
{
    for (;;) {
        QMutexLocker lock(&m_mutex);
        if (m_quit || m_queue.empty()) {
            // The flag is cleared under the same lock as the empty check, so a path added right
            // after this is followed by a fresh post rather than left waiting.
            m_scanPosted = false;
            return;
        }
        const QString path = std::move(m_queue.front());
        m_queue.pop_front();
        // The lock is released for the scan so that Enqueue and Quit on other threads do not wait
        // for a whole file to be read.
        lock.unlock();
        OnMP3ScanRequired(path);
    }
}

bool MP3Scanner::IsQuitting()
{
    QMutexLocker lock(&m_mutex);
    return m_quit;
}

bool MP3Scanner::ScanMP3(const QString& path, int& mpegVersion, QString& channelMode, int& frequencyIndex, bool& vbr,
                         int& bitrate)
{
    if (IsQuitting())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return false;

    MP3FrameTally tally;
    std::vector<unsigned char> chunk(MP3FrameTally::kChunkSize);
    for (;;) {
        const qint64 n = file.read(reinterpret_cast<char*>(chunk.data()), qint64(chunk.size()));
        // A read error discards everything tallied so far.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        tally.AddChunk(chunk.data(), std::size_t(n));
        // A long file must not hold up the shutdown.
        if (IsQuitting())
            return false;
    }

    const std::optional<MP3FrameTally::Result> result = tally.Decide();
    if (!result)
        return false;
    mpegVersion = result->mpegVersion;
    channelMode = QString::fromLatin1(MP3FrameTally::ChannelModeText(result->channelMode));
    frequencyIndex = result->frequencyIndex;
    vbr = result->vbr;
    bitrate = result->bitrate;
    return true;
}

void MP3Scanner::OnMP3ScanRequired(const QString& path)
{
    int version = 0, frequencyIndex = 0, bitrate = 0;
    QString channelMode;
    bool vbr = false;
    if (ScanMP3(path, version, channelMode, frequencyIndex, vbr, bitrate))
        emit MP3Scanned(path, version, channelMode, frequencyIndex, vbr, bitrate);
}
