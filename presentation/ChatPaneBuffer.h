#pragma once

#include <QString>

#include <deque>

// The HTML a room pane holds, as the lines appended to it joined by "\n".
// Before each new line, a pane longer than kLimit characters drops its first
// kDrop characters and the rest of the line they end in, so a busy room keeps
// a bounded pane. The buffer counts lengths only; the pane removes as many of
// its oldest lines as Append says.
class ChatPaneBuffer {
public:
    static constexpr qsizetype kLimit = 250000;
    static constexpr qsizetype kDrop = 50000;

    // Records a new line; returns how many of the oldest lines the pane must
    // remove before appending it.
    int Append(const QString& html);
    void Clear();

    qsizetype Length() const { return m_length; }
    int LineCount() const { return int(m_lines.size()); }

private:
    std::deque<qsizetype> m_lines;  // length of each line, oldest first
    qsizetype m_length = 0;         // lines plus the "\n" between them
};
