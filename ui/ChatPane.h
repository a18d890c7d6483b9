#pragma once

#include <QTextBrowser>

#include "presentation/ChatPaneBuffer.h"

// The read-only HTML pane of a chat form: one paragraph per line, links open
// in the desktop's browser. A limited pane (rooms) drops its oldest lines as
// ChatPaneBuffer says, removing them in place rather than refilling itself,
// so a busy room never stalls the window.
class ChatPane : public QTextBrowser {
    Q_OBJECT
public:
    explicit ChatPane(bool limited, QWidget* parent = nullptr);

    void AppendHtml(const QString& html);
    int LineCount() const;

private:
    bool m_limited;
    ChatPaneBuffer m_buffer;
};
