#include "peer/PeerClock.h"

#include <limits>

namespace {
qint64 g_offsetMs = 0;
}  // namespace

namespace PeerClock {
QDateTime Now()
{
    return QDateTime::currentDateTime().addMSecs(g_offsetMs);
}

void Advance(qint64 ms)
{
    g_offsetMs += ms;
}

void Reset()
{
    g_offsetMs = 0;
}

QString ToText(const QDateTime& when)
{
    return when.toString(Qt::TextDate);
}

QString NowText()
{
    return ToText(Now());
}

qint64 AgeMs(const QString& stored, const QDateTime& now)
{
    const QDateTime when = QDateTime::fromString(stored, Qt::TextDate);
    if (!when.isValid())
        return std::numeric_limits<qint64>::max();
    return when.msecsTo(now);
}
}  // namespace PeerClock
