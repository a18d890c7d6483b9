/*
 * Shows chat lines as HTML paragraphs in a read-only browser; for a limited pane, the buffer
 * decides how many of the oldest paragraphs go, and they are cut from the front of the document.
 */
#include "ui/ChatPane.h"

#include <QTextBlock>
#include <QTextCursor>

ChatPane::ChatPane(bool limited, QWidget* parent) : QTextBrowser(parent), m_limited(limited)
{
    setReadOnly(true);
    setOpenExternalLinks(true);
    setUndoRedoEnabled(false);
}

void ChatPane::AppendHtml(const QString& html)
{
    const int dropped = m_limited ? m_buffer.Append(html) : 0;
    if (dropped > 0) {
        // Updates are suspended so that the removal and the append repaint only once.
        setUpdatesEnabled(false);
        // When the drop count reaches the block count, the whole document is cleared rather than
        // selecting past its end.
        if (dropped >= document()->blockCount()) {
            clear();
        } else {
            QTextCursor cursor(document());
            cursor.movePosition(QTextCursor::Start);
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, dropped);
            cursor.removeSelectedText();
        }
        setUpdatesEnabled(true);
    }
    append(html);
}

int ChatPane::LineCount() const
{
    // An empty document still has one block, so it counts as zero lines.
    return document()->isEmpty() ? 0 : document()->blockCount();
}
