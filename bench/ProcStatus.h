#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

// A field of /proc/self/status in kB ("VmRSS", "VmHWM", ...); 0 if absent.
inline long ProcStatusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return 0;
}
