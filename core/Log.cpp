/*
 * Log mirrors each message to a debug-level Qt category, silent unless rules enable it, then
 * passes it to the sink if one is set; FormatLogLine builds bracketed, timestamped, indented
 * lines.
 */
#include "core/Log.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(logMirror, "fernwave.log", QtWarningMsg)

LogSink& Sink()
{
    static LogSink sink;
    return sink;
}
}  // namespace

void SetLogSink(LogSink sink)
{
    Sink() = std::move(sink);
}

void Log(const QString& category, int level, const QString& message, ItemPtr item)
{
    qCDebug(logMirror).noquote() << category << level << message;
    if (Sink())
        Sink()(category, level, message, item);
}

QString FormatLogLine(int level, const QString& message, const QDateTime& when)
{
    QString indent;
    // Three spaces per level above 1: level 3 gives six.
    for (int n = 1; n < level; ++n)
        indent += QLatin1String("   ");
    return QLatin1Char('[') + when.toString(Qt::TextDate) + QLatin1String("] ") + indent + message;
}
