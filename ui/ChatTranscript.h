#pragma once

#include <QDateTime>
#include <QString>

#include "core/Data.h"
#include "presentation/ChatActivity.h"
#include "presentation/ChatLog.h"

class ChatPane;

// What a room and a private chat do alike with their lines: show them in
// their pane (with "/me" lines and the activity's status lines), keep the
// chat log when its setting says so, and feed an open log viewer.
class ChatTranscript {
public:
    // `item` is the room or the user, `logSetting` the setting that turns
    // logging on ("log_room_chat", "log_private_chat").
    ChatTranscript(ChatPane* pane, ChatLog::Kind kind, const QString& name, ItemPtr item, const char* logSetting);

    // Shows and logs a line from `user`. False for a "/me" line, which is
    // shown as a status line.
    bool AddChat(const QString& user, const QString& text);
    void AddStatusMessage(const QString& text);
    void CheckChatInactivity(const QDateTime& now);

    const ChatActivity& Activity() const { return m_activity; }

private:
    void WriteLog(const QString& line);

    ChatPane* m_pane;
    ChatLog::Kind m_kind;
    QString m_name;
    ItemPtr m_item;
    const char* m_logSetting;
    ChatActivity m_activity;
    // A log that cannot be written is reported once, not at every line.
    bool m_logFailed = false;
};
