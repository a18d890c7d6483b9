#include "ui/LogPane.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

#include "presentation/LogLinesModel.h"

LogPane::LogPane(int maxLines, QWidget* parent) : QTreeView(parent), m_lines(new LogLinesModel(maxLines, this))
{
    setModel(m_lines);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setIndentation(0);
    // Every row as high as the first: laying out the lines is then arithmetic.
    setUniformRowHeights(true);
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::Fixed);

    auto* copy = new QAction(tr("Copy"), this);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    addAction(copy);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(copy, &QAction::triggered, this, [this] { QApplication::clipboard()->setText(SelectedText()); });

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { m_atEnd = value >= verticalScrollBar()->maximum(); });
}

void LogPane::Append(const QString& line)
{
    m_lines->Append(line);
    // Measured only when the longest line changes: most lines are shorter.
    const int longest = m_lines->LongestRow();
    if (longest >= 0 && m_lines->Line(longest) != m_longest) {
        m_longest = m_lines->Line(longest);
        m_longestWidth = fontMetrics().horizontalAdvance(m_longest);
        FitColumn();
    }
    if (m_atEnd && !m_followPending) {
        // Once for all the lines of this turn of the event loop.
        m_followPending = true;
        QTimer::singleShot(0, this, &LogPane::FollowEnd);
    }
}

QString LogPane::SelectedText() const
{
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (int row : rows)
        lines.append(m_lines->Line(row));
    return lines.join(QLatin1Char('\n'));
}

void LogPane::showEvent(QShowEvent* event)
{
    QTreeView::showEvent(event);
    FitColumn();
    if (m_atEnd)
        scrollToBottom();
}

void LogPane::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    FitColumn();
}

void LogPane::FitColumn()
{
    // As wide as the longest line, or the pane when that is wider.
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 4;
    const int width = std::max(m_longestWidth + margin, viewport()->width());
    if (width != columnWidth(0))
        setColumnWidth(0, width);
}

void LogPane::FollowEnd()
{
    m_followPending = false;
    // A hidden pane goes to its end when shown.
    if (m_atEnd && isVisible())
        scrollToBottom();
}
