/*
 * Turns chat events into display HTML, log lines and status texts. A settings string maps to a
 * TimestampMode, which ChatLineHtml uses to choose a long, short or absent time stamp. Names and
 * text are escaped before ConvertLinks, and Font wraps pieces in a colour tag. Log lines and
 * status texts share LongDateTime and ShortTime, and the fixed words are translated under the
 * "ChatFormat" context.
 */
#include "presentation/ChatFormat.h"

#include <QCoreApplication>

#include "core/Functions.h"

namespace ChatFormat {
namespace {
QString Tr(const char* text)
{
    return QCoreApplication::translate("ChatFormat", text);
}

QString Font(const QString& color, const QString& content)
{
    return QLatin1String("<font color=\"") + color + QLatin1String("\">") + content + QLatin1String("</font>");
}

constexpr int kAnnouncementLength = 100;
}  // namespace

// Any other value, an empty one included, selects ActivityBased.
TimestampMode TimestampModeFromSetting(const QString& value)
{
    if (value == QLatin1String("no_timestamps"))
        return TimestampMode::None;
    if (value == QLatin1String("per_message_long"))
        return TimestampMode::PerMessageLong;
    if (value == QLatin1String("per_message_short"))
        return TimestampMode::PerMessageShort;
    return TimestampMode::ActivityBased;
}

QString LongDateTime(const QDateTime& when)
{
    return when.toString(QStringLiteral("MMM d h:mm:ss ap"));
}

QString ShortTime(const QDateTime& when)
{
    return when.toString(QStringLiteral("h:mm:ss"));
}

QString ChatLineHtml(TimestampMode mode, const QDateTime& when, const QString& user, const QString& text,
                     const Colors& colors)
{
    QString html;
    // Only the two per-message modes prefix a time stamp; None and ActivityBased start with the
    // bracketed name.
    if (mode == TimestampMode::PerMessageLong)
        html = QLatin1Char('[') + Font(colors.timestamp, LongDateTime(when)) + QLatin1Char(']');
    else if (mode == TimestampMode::PerMessageShort)
        html = QLatin1Char('[') + Font(colors.timestamp, ShortTime(when)) + QLatin1Char(']');
    html += QLatin1Char('[') + Font(colors.username, EscapeHTML(user)) + QLatin1String("] ");
    html += ConvertLinks(EscapeHTML(text));
    return html;
}

QString StatusLineHtml(const QString& text, const QString& statusColor)
{
    return QLatin1String("* ") + Font(statusColor, ConvertLinks(EscapeHTML(text)));
}

std::optional<QString> ActionText(const QString& user, const QString& trimmedText)
{
    // The space after /me is required: "/me" alone gives nothing, while "/me  waves" from bob
    // gives "bob waves" because the rest is trimmed.
    if (!trimmedText.startsWith(QLatin1String("/me ")))
        return std::nullopt;
    return QStringLiteral("%1 %2").arg(user, trimmedText.mid(4).trimmed());
}

QString LogLine(const QDateTime& when, const QString& user, const QString& text)
{
    return QStringLiteral("[%1][%2] %3").arg(LongDateTime(when), user, text);
}

QString ActionLogLine(const QDateTime& when, const QString& action)
{
    return QStringLiteral("[%1] * %2").arg(LongDateTime(when), action);
}

QString Announcement(const QString& user, const QString& text)
{
    QString shown = text;
    // Length counts UTF-16 code units: a 150-unit text shows its first 100 and " ...", while a
    // 100-unit text is shown whole.
    if (shown.size() > kAnnouncementLength)
        shown = shown.left(kAnnouncementLength) + QLatin1String(" ...");
    return QStringLiteral("[%1] %2").arg(user, shown);
}

QString ChatStartedText(const QDateTime& when)
{
    return Tr("Chat started ") + LongDateTime(when);
}

QString ChatEndedText(const QDateTime& lastLine)
{
    // Stamped with the last line's time, not the moment the check ran.
    return Tr("Chat ended ") + LongDateTime(lastLine);
}

QString DisconnectedText(const QDateTime& when)
{
    return Tr("Disconnected at %1.").arg(ShortTime(when));
}

QString ReconnectedText(const QDateTime& when)
{
    return Tr("Reconnected at %1.").arg(ShortTime(when));
}

QString AvailabilityText(const QString& user, bool away)
{
    return user + (away ? Tr(" is away.") : Tr(" is available."));
}

}  // namespace ChatFormat
