/*
 * Keeps a bounded list of lines for a list view, plus a queue of line numbers that finds the
 * longest line without a scan. Append updates both the list and the queue, and LongestRow reads
 * the front of the queue.
 */
#include "presentation/LogLinesModel.h"

LogLinesModel::LogLinesModel(int maxLines, QObject* parent) : QAbstractListModel(parent), m_maxLines(maxLines) {}

int LogLinesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant LogLinesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return QVariant();
    return Line(index.row());
}

void LogLinesModel::Append(const QString& line)
{
    if (m_maxLines <= 0)
        return;
    if (int(m_lines.size()) >= m_maxLines) {
        beginRemoveRows(QModelIndex(), 0, 0);
        m_lines.pop_front();
        // The front of the queue is the oldest candidate. If it is the line just dropped, it
        // leaves the queue as well.
        if (!m_longest.empty() && m_longest.front() == m_dropped)
            m_longest.pop_front();
        ++m_dropped;
        endRemoveRows();
    }
    const int row = int(m_lines.size());
    beginInsertRows(QModelIndex(), row, row);
    m_lines.push_back(line);
    // An earlier line that is shorter or equal can never be the longest again. With lengths 5, 3,
    // then 4, the queue goes from 0,1 to 0,2.
    while (!m_longest.empty() && Line(int(m_longest.back() - m_dropped)).size() <= line.size())
        m_longest.pop_back();
    m_longest.push_back(m_dropped + std::uint64_t(row));
    endInsertRows();
}

QString LogLinesModel::Text() const
{
    QString text;
    for (std::size_t n = 0; n < m_lines.size(); ++n) {
        if (n > 0)
            text += QLatin1Char('\n');
        text += m_lines[n];
    }
    return text;
}

int LogLinesModel::LongestRow() const
{
    return m_longest.empty() ? -1 : int(m_longest.front() - m_dropped);
}
