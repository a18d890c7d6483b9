#pragma once

#include <QString>

#include <functional>

#include "core/Item.h"

class QDateTime;

// Receives every log line; the diagnostics form installs itself here.
using LogSink = std::function<void(const QString& category, int level, const QString& message, ItemPtr item)>;
void SetLogSink(LogSink sink);

// The one entry point of the diagnostics log (user-interface thread only).
// Level 1 is an event, 2 and 3 the detail of decisions taken inside it.
// Lines are also written to the "fernwave.log" logging category (off by
// default; QT_LOGGING_RULES="fernwave.log=true" shows them on standard error).
void Log(const QString& category, int level, const QString& message, ItemPtr item = ItemPtr());

// "[<local date and time>] " followed by three blanks per level above 1 and the message.
QString FormatLogLine(int level, const QString& message, const QDateTime& when);
