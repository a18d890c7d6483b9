/*
 * Sends one chat's lines to its pane, its log file and any open log viewer. AddChat turns "/me"
 * text into a status line; any other line first lets the activity tracker announce a new stretch
 * of conversation, then is formatted with the colour settings and appended. Both kinds are written
 * to the log only while the chat's setting is on. CheckChatInactivity, called from outside, posts
 * the tracker's end-of-activity line.
 */
#include "ui/ChatTranscript.h"

#include <QCoreApplication>

#include "core/Log.h"
#include "core/Settings.h"
#include "presentation/ChatFormat.h"
#include "ui/ChatLogForm.h"
#include "ui/ChatPane.h"

ChatTranscript::ChatTranscript(ChatPane* pane, ChatLog::Kind kind, const QString& name, ItemPtr item,
                               const char* logSetting)
    : m_pane(pane), m_kind(kind), m_name(name), m_item(item), m_logSetting(logSetting)
{
}

bool ChatTranscript::AddChat(const QString& user, const QString& text)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The trimmed text is what is shown, logged and tested for an action.
    const QString trimmed = text.trimmed();
    if (const std::optional<QString> action = ChatFormat::ActionText(user, trimmed)) {
        AddStatusMessage(*action);
        if (GetSettingBool(m_logSetting))
            WriteLog(ChatFormat::ActionLogLine(now, *action));
        // Action lines never call OnLine, so they cannot start a stretch of activity.
        return false;
    }
    const ChatFormat::TimestampMode mode = ChatFormat::TimestampModeFromSetting(GetSetting("chat_timestamps"));
    // OnLine returns text only when this line begins a new stretch; otherwise it is empty and
    // nothing extra is shown.
    const QString started = m_activity.OnLine(now, mode);
    if (!started.isEmpty())
        AddStatusMessage(started);
    const ChatFormat::Colors colors{GetSetting("color_chat_username"), GetSetting("color_chat_timestamp"),
                                    GetSetting("color_chat_status")};
    m_pane->AppendHtml(ChatFormat::ChatLineHtml(mode, now, user, trimmed, colors));
    if (GetSettingBool(m_logSetting))
        WriteLog(ChatFormat::LogLine(now, user, trimmed));
    return true;
}

void ChatTranscript::AddStatusMessage(const QString& text)
{
    m_pane->AppendHtml(ChatFormat::StatusLineHtml(text, GetSetting("color_chat_status")));
}

void ChatTranscript::CheckChatInactivity(const QDateTime& now)
{
    const QString ended = m_activity.Check(now, ChatFormat::TimestampModeFromSetting(GetSetting("chat_timestamps")));
    if (!ended.isEmpty())
        AddStatusMessage(ended);
}

void ChatTranscript::WriteLog(const QString& line)
{
    if (!ChatLog::Append(m_kind, m_name, line)) {
        // The flag is never reset, so only the first failure is reported, even if later writes
        // succeed and then fail again.
        if (!m_logFailed)
            ::Log(QStringLiteral("Chat"), 1,
                  QCoreApplication::translate("ChatTranscript", "Could not write the chat log %1.")
                      .arg(ChatLog::FilePath(m_kind, m_name)),
                  m_item);
        m_logFailed = true;
    }
    // The line reaches an open viewer even when writing the file failed.
    if (ChatLogForm* open = ChatLogForm::Of(m_item))
        open->AppendLine(line);
}
