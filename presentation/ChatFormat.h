#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// What a chat pane shows and what a chat log keeps, line by line. The forms
// only arrange panes and connect signals; every text decision is made here.
namespace ChatFormat {

// The "chat_timestamps" setting.
enum class TimestampMode { None, PerMessageLong, PerMessageShort, ActivityBased };
TimestampMode TimestampModeFromSetting(const QString& value);

struct Colors {
    QString username;   // "color_chat_username"
    QString timestamp;  // "color_chat_timestamp"
    QString status;     // "color_chat_status"
};

// "Dec 13 5:07:09 pm": the format of log lines and of the long time stamp.
QString LongDateTime(const QDateTime& when);
// "17:07:09".
QString ShortTime(const QDateTime& when);

// The HTML of one chat line: optional time stamp, the bracketed name, then the
// escaped text with its links made clickable.
QString ChatLineHtml(TimestampMode mode, const QDateTime& when, const QString& user, const QString& text,
                     const Colors& colors);
// "* " and the escaped text in the status colour.
QString StatusLineHtml(const QString& text, const QString& statusColor);

// For a "/me " line (text already trimmed), the status text "user action";
// nothing for an ordinary line.
std::optional<QString> ActionText(const QString& user, const QString& trimmedText);

// Log lines: "[when][user] text" and, for actions, "[when] * user action".
QString LogLine(const QDateTime& when, const QString& user, const QString& text);
QString ActionLogLine(const QDateTime& when, const QString& action);

// The event toolbar's announcement of a private line: "[user] text", the text
// cut to its first 100 characters and " ..." when it was longer.
QString Announcement(const QString& user, const QString& text);

// "Chat started " / "Chat ended " with the date and time.
QString ChatStartedText(const QDateTime& when);
QString ChatEndedText(const QDateTime& lastLine);
// "Disconnected at 17:07:09." / "Reconnected at ...".
QString DisconnectedText(const QDateTime& when);
QString ReconnectedText(const QDateTime& when);
// "bob is available." / "bob is away."
QString AvailabilityText(const QString& user, bool away);

// A form is inactive once this long has passed since its last line.
inline constexpr qint64 kInactivityMs = 300000;

}  // namespace ChatFormat
