#include "shares/ShareListCompressor.h"

#include <QMetaObject>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "net/AttributeTranslationTable.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"

namespace {
constexpr quint32 kSharedFileListCode = 5;
}

ShareListCompressor::ShareListCompressor(quint64 jobId, FileInfoMap folders, QObject* receiver, const char* slot)
    : m_jobId(jobId), m_folders(std::move(folders)), m_receiver(receiver), m_slot(slot)
{
}

QByteArray ShareListCompressor::EncodeMessage(const FileInfoMap& folders)
{
    MemStream body;
    body.Write(folders);
    body.Write(AttributeTranslationTable());
    MemStream message;
    message.Write(kSharedFileListCode);
    if (!CompressLargePayload(body, message))
        return QByteArray();
    return QByteArray(message.GetBuffer(), message.GetBufferLength());
}

void ShareListCompressor::run()
{
#ifdef Q_OS_LINUX
    // Compressing takes a second of CPU: on a busy machine it must not take
    // turns away from the user-interface thread. Linux nice values are per thread.
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
#endif
    const QByteArray message = EncodeMessage(m_folders);
    m_folders = FileInfoMap();
    // Queued: the slot runs on the receiver's thread; a call still pending
    // when the receiver is destroyed is dropped with it.
    QMetaObject::invokeMethod(m_receiver, m_slot, Qt::QueuedConnection, Q_ARG(quint64, m_jobId),
                              Q_ARG(QByteArray, message));
}
