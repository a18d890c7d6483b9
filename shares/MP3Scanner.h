#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <deque>

// Reads the audio properties of MP3 files. Lives on its own long-lived
// thread: requests arrive and results leave through queued signals, and it
// never touches the graph.
class MP3Scanner : public QObject {
    Q_OBJECT
public:
    explicit MP3Scanner(QObject* parent = nullptr);

    // Reads the whole file in 64 KiB chunks. False when the scanner is
    // quitting, the file cannot be read or its frames give no usable answer;
    // the outputs are then left alone.
    bool ScanMP3(const QString& path, int& mpegVersion, QString& channelMode, int& frequencyIndex, bool& vbr,
                 int& bitrate);
    // Makes the running and every later scan give up (any thread).
    void Quit();
    // Queues a scan (any thread). Paths wait in one list that the scanner's
    // thread works through: a walk of a million files posts a few events
    // instead of one each, whose list on the thread grew by copying itself,
    // tens of milliseconds at once on the window's thread.
    void Enqueue(const QString& path);

public slots:
    void OnMP3ScanRequired(const QString& path);

signals:
    // Only for successful scans: path, MPEG version (1 or 2), channel mode
    // text, sampling-rate index, VBR flag, bitrate in kbit/s.
    void MP3Scanned(const QString& path, int mpegVersion, const QString& channelMode, int frequencyIndex, bool vbr,
                    int bitrate);

private slots:
    void ScanQueued();

private:
    bool IsQuitting();

    QMutex m_mutex;  // guards the three below
    bool m_quit = false;
    std::deque<QString> m_queue;
    bool m_scanPosted = false;  // ScanQueued is on its way or running
};
