#include "peer/PeerClock.h"

#include <limits>

namespace {
qint64 g_offsetMs = 0;
}  // namespace

namespace PeerClock {
qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch() + g_offsetMs;
}

QDateTime Now()
{
    // In UTC: converting to local time consults the time zone on every call,
    // which is too slow for once per message.
    return QDateTime::fromMSecsSinceEpoch(NowMs(), Qt::UTC);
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
    return when.toLocalTime().toString(Qt::TextDate);
}

QString NowText()
{
    // The text has second resolution: convert once per second.
    static qint64 cachedSecond = std::numeric_limits<qint64>::min();
    static QString cachedText;
    const qint64 second = NowMs() / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedText = ToText(QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::UTC));
    }
    return cachedText;
}

qint64 AgeMs(const QString& stored, const QDateTime& now)
{
    const QDateTime when = QDateTime::fromString(stored, Qt::TextDate);
    if (!when.isValid())
        return std::numeric_limits<qint64>::max();
    return when.msecsTo(now);
}
}  // namespace PeerClock
