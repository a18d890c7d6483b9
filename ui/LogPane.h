#pragma once

#include <QString>
#include <QTreeView>

class LogLinesModel;

// A read-only log pane: one row per line, in one column as wide as the
// longest line kept (lines do not wrap; a long one is read by scrolling
// sideways). While scrolled to its end it follows the newest line. Ctrl+C
// copies the selected lines.
class LogPane : public QTreeView {
    Q_OBJECT
public:
    explicit LogPane(int maxLines, QWidget* parent = nullptr);

    LogLinesModel* Lines() const { return m_lines; }
    void Append(const QString& line);
    // The selected lines, oldest first, joined by "\n".
    QString SelectedText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FitColumn();
    void FollowEnd();

    LogLinesModel* m_lines;
    QString m_longest;  // the line the column was fitted to
    int m_longestWidth = 0;
    bool m_atEnd = true;
    bool m_followPending = false;
};
