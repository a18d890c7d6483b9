#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// "Now" for every expiry of the peer layer. Tests advance it instead of
// waiting; the program never does, so it is the local time.
namespace PeerClock {
// Milliseconds since the epoch, and the same as a UTC date and time.
qint64 NowMs();
QDateTime Now();
// Moves "now" forward by ms milliseconds (tests only).
void Advance(qint64 ms);
void Reset();
// Times kept in the graph: the text date form of local time, second resolution.
QString ToText(const QDateTime& when);
QString NowText();
// Milliseconds from a stored time to now; a time that does not parse counts
// as infinitely old, so a damaged entry is expired rather than kept forever.
qint64 AgeMs(const QString& stored, const QDateTime& now);
}  // namespace PeerClock
