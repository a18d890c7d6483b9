#include "transfers/UploadThread.h"

#include <QFile>
#include <QMutexLocker>
#include <QTcpSocket>

#include "transfers/UploadThrottle.h"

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

// Not written yet: the transfer negotiation fills it in.
bool UploadThread::PerformUpload()
{
    return false;
}

void UploadThread::run()
{
    const bool ok = PerformUpload();
    emit ok ? UploadComplete() : UploadError();
}
