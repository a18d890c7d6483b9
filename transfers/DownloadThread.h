#pragma once

#include <QMutex>
#include <QThread>

class QFile;
class QTcpSocket;

// Receives one file's bytes from a file connection and appends them to the
// partial file. Touches only its connection, its file and its exit flag.
class DownloadThread : public QThread {
    Q_OBJECT

public:
    DownloadThread(QTcpSocket* socket, QFile* file, qint64 fileSize, qint64 startOffset);

    void SignalExit();

signals:
    void DownloadProgress(qint64 position, int bytesPerSecond);
    void DownloadComplete();
    void DownloadError();

protected:
    void run() override;

private:
    bool PerformDownload();
    bool ExitRequested();
    // Waits up to 30 000 ms for more data; false on a stall, a closed
    // connection or a stop request.
    bool WaitForData();

    QTcpSocket* m_socket;
    QFile* m_file;
    qint64 m_fileSize;
    qint64 m_position;
    QMutex m_mutex;
    bool m_exit = false;
};
