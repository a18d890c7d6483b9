/*
 * Tracks one chat's activity. OnLine records each line but opens activity only in the
 * activity-based mode. Check closes activity after kInactivityMs of silence in any mode, and
 * returns text only in that mode.
 */
#include "presentation/ChatActivity.h"

using ChatFormat::TimestampMode;

QString ChatActivity::OnLine(const QDateTime& now, TimestampMode mode)
{
    m_lastLine = now;
    QString status;
    if (mode == TimestampMode::ActivityBased && !m_active) {
        status = ChatFormat::ChatStartedText(now);
        m_active = true;
    }
    return status;
}

QString ChatActivity::Check(const QDateTime& now, TimestampMode mode)
{
    if (!m_active || !m_lastLine.isValid() || m_lastLine.msecsTo(now) < ChatFormat::kInactivityMs)
        return QString();
    m_active = false;
    return mode == TimestampMode::ActivityBased ? ChatFormat::ChatEndedText(m_lastLine) : QString();
}
