#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <deque>

// The lines of one log pane, oldest first, at most a fixed number: the oldest
// go as new ones come. Adding a line and dropping the oldest cost the same
// however many are kept; a text document holding them had to copy all its
// text now and then, tens of milliseconds at once while a walk logged a line
// per folder.
class LogLinesModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogLinesModel(int maxLines, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void Append(const QString& line);
    int MaxLines() const { return m_maxLines; }
    const QString& Line(int row) const { return m_lines[std::size_t(row)]; }
    // Every line, each but the last followed by "\n".
    QString Text() const;
    // The row of a line with the most characters, or -1 when there is none.
    int LongestRow() const;

private:
    std::deque<QString> m_lines;
    int m_maxLines;
    // Numbers of the lines that may still become the longest (each longer
    // than every later one), oldest first; a line's number is its row plus
    // the number of lines dropped so far.
    std::deque<std::uint64_t> m_longest;
    std::uint64_t m_dropped = 0;
};
