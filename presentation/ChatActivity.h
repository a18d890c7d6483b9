#pragma once

#include <QDateTime>
#include <QString>

#include "presentation/ChatFormat.h"

// A chat form's activity: it becomes active with a line and inactive five
// minutes after its last one. In the activity-based time-stamp mode the
// changes are shown as "Chat started" and "Chat ended" status lines.
class ChatActivity {
public:
    // A line arrives at `now`: the status text to show before it, if any.
    QString OnLine(const QDateTime& now, ChatFormat::TimestampMode mode);
    // The periodic check: the status text to show, if the chat just ended.
    QString Check(const QDateTime& now, ChatFormat::TimestampMode mode);

    bool IsActive() const { return m_active; }
    QDateTime LastLine() const { return m_lastLine; }

private:
    bool m_active = false;
    QDateTime m_lastLine;
};
