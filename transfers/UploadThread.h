#pragma once

#include <QMutex>
#include <QThread>

class QElapsedTimer;
class QFile;
class QTcpSocket;
class UploadThrottle;

// Sends one file from the offset the downloader asks for, within the shared
// upload speed limit. Touches only its connection, its file, its exit flag and
// the throttle.
class UploadThread : public QThread {
    Q_OBJECT

public:
    UploadThread(QTcpSocket* socket, QFile* file, unsigned int token, UploadThrottle* throttle);

    void SignalExit();

signals:
    void UploadProgress(qint64 position, int bytesPerSecond);
    void UploadComplete();
    void UploadError();

protected:
    void run() override;

private:
    bool PerformUpload();
    bool ExitRequested();
    template <class Wait>
    bool WaitSliced(Wait wait);
    bool Throttle(int limit, QElapsedTimer& timer, qint64& unthrottled);

    QTcpSocket* m_socket;
    QFile* m_file;
    unsigned int m_token;
    UploadThrottle* m_throttle;
    QMutex m_mutex;
    bool m_exit = false;
};
