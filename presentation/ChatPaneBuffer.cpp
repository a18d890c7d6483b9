#include "presentation/ChatPaneBuffer.h"

int ChatPaneBuffer::Append(const QString& html)
{
    int dropped = 0;
    if (m_length > kLimit) {
        // Drop every line whose "\n" lies within the first kDrop characters,
        // then the line that the cut falls in, with its "\n".
        qsizetype end = 0;  // position of the current line's "\n"
        while (!m_lines.empty()) {
            end += m_lines.front();
            const bool last = end >= kDrop;
            m_length -= m_lines.front() + (m_lines.size() > 1 ? 1 : 0);
            m_lines.pop_front();
            ++dropped;
            if (last)
                break;
            ++end;
        }
    }
    if (!m_lines.empty())
        ++m_length;
    m_lines.push_back(html.size());
    m_length += html.size();
    return dropped;
}

void ChatPaneBuffer::Clear()
{
    m_lines.clear();
    m_length = 0;
}
