#include "transfers/DownloadThread.h"

#include <QFile>
#include <QMutexLocker>
#include <QTcpSocket>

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

// Not written yet: the transfer negotiation fills it in.
bool DownloadThread::PerformDownload()
{
    return false;
}

void DownloadThread::run()
{
    const bool ok = PerformDownload();
    emit ok ? DownloadComplete() : DownloadError();
}
