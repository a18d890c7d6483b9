/*
 * Shows a chat log file in a one-column table and searches it. ChatLogModel holds the lines, loads
 * the file and runs finds, signalling Loaded, MatchesReady and LinesAppended. The form keeps a
 * cursor position and an optional current match, and the delegate paints every match in each row,
 * marking the current one as a selection. Typing in the find field sets m_findPending, so the next
 * MatchesReady picks a match; the Previous and Next buttons do nothing while the model is still
 * searching. The column stays at least as wide as the longest line and the viewport, and widens
 * further when the delegate reports a line that did not fit.
 */
#include "ui/ChatLogForm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/Data.h"
#include "core/Settings.h"
#include "ui/ActionSetToolBar.h"

namespace {
// The colour named by a setting, or the fallback when the setting does not parse as a colour.
QColor SettingColor(const char* name, const QColor& fallback)
{
    const QColor c = QColor::fromString(GetSetting(name));
    return c.isValid() ? c : fallback;
}
}  // namespace

// Draws a log line with its matches marked: the current one as a selection,
// the others in the input colours reversed (in the input colours themselves
// they would not stand out from the pane). Lines do not wrap: the column is
// as wide as the longest line, and a line drawn wider than the column widens
// it, so that every line can be read in full by scrolling sideways.
class ChatLogLineDelegate : public QStyledItemDelegate {
public:
    ChatLogLineDelegate(ChatLogModel* model, QObject* parent) : QStyledItemDelegate(parent), m_model(model) {}

    // The match drawn as the selection; the form sets and resets it in step with its own
    // m_current.
    std::optional<ChatLogModel::Position> current;
    std::function<void(int)> tooNarrow;  // called with the width a line needs

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const QString text = opt.text;
        // The style draws the row background with the text removed, and the text is then drawn
        // with a QTextLayout, because only the layout can mark ranges inside the line.
        opt.text.clear();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        QList<QTextLayout::FormatRange> formats;
        // All matches have the find length, so there is one range per starting column. For
        // example, finding "hi" in "hi, hi" gives two-character ranges at columns 0 and 4.
        const qsizetype length = m_model->FindLength();
        for (qsizetype column : m_model->MatchesIn(index.row())) {
            QTextLayout::FormatRange range;
            range.start = int(column);
            range.length = int(length);
            const bool isCurrent = current && current->line == index.row() && current->column == column;
            range.format.setBackground(isCurrent ? opt.palette.color(QPalette::Highlight)
                                                 : SettingColor("color_input_text", opt.palette.color(QPalette::Text)));
            range.format.setForeground(isCurrent
                                           ? opt.palette.color(QPalette::HighlightedText)
                                           : SettingColor("color_input_background", opt.palette.color(QPalette::Base)));
            formats << range;
        }
        QTextLayout layout(text, opt.font);
        QTextOption textOption;
        textOption.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(textOption);
        layout.setFormats(formats);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid())
            line.setLineWidth(1e7);
        layout.endLayout();

        painter->save();
        painter->setClipRect(opt.rect);
        const bool selected = opt.state & QStyle::State_Selected;
        const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        // Centred vertically in the text rectangle; an invalid line counts as zero height.
        const qreal top = textRect.top() + (textRect.height() - (line.isValid() ? line.height() : 0)) / 2;
        layout.draw(painter, QPointF(textRect.left() + margin, top));
        painter->restore();
        // The needed width is the text plus a margin on each side. When it exceeds the text
        // rectangle, the callback gets the cell width grown by the shortfall: a 300-pixel cell
        // with a 290-pixel text area and 500 needed asks for 510.
        const int needed = line.isValid() ? int(std::ceil(line.naturalTextWidth())) + 2 * margin : 0;
        if (tooNarrow && needed > textRect.width())
            tooNarrow(opt.rect.width() + needed - textRect.width());
    }

private:
    ChatLogModel* m_model;
};

ChatLogForm::ChatLogForm(const QString& path, ItemPtr owner, QWidget* parent) : QWidget(parent), m_path(path)
{
    setObjectName(QStringLiteral("chatLogForm"));
    m_model = new ChatLogModel(this);
    m_view = new QTableView;
    m_view->setObjectName(QStringLiteral("chatLogView"));
    m_view->setAccessibleName(tr("Chat log"));
    m_view->setModel(m_model);
    m_view->horizontalHeader()->hide();
    m_view->verticalHeader()->hide();
    // Every row as high as the others: laying out half a million lines is then arithmetic.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A fixed row height of the font height plus four pixels, the same for every line.
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 4);
    m_view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->setShowGrid(false);
    m_view->setWordWrap(false);
    m_view->setTextElideMode(Qt::ElideNone);
    // Sideways scrolling goes by pixels, because the single column can be far wider than the view.
    m_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setTabKeyNavigation(false);
    // The filter sees the view's resizes, so the column can follow the viewport width.
    m_view->installEventFilter(this);
    m_delegate = new ChatLogLineDelegate(m_model, m_view);
    // The delegate reports widths while painting, so the column change is queued to run after
    // painting ends instead of inside paint().
    m_delegate->tooNarrow = [this](int width) {
        QMetaObject::invokeMethod(
            this, [this, width] { FitColumn(width); }, Qt::QueuedConnection);
    };
    m_view->setItemDelegate(m_delegate);
    auto* copy = new QAction(tr("Copy"), m_view);
    copy->setShortcut(QKeySequence::Copy);
    // Widget context: the copy shortcut copies lines only while the view has the focus.
    copy->setShortcutContext(Qt::WidgetShortcut);
    m_view->addAction(copy);
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(copy, &QAction::triggered, this, &ChatLogForm::CopySelectedLines);

    m_find = new QLineEdit;
    m_find->setObjectName(QStringLiteral("chatLogFind"));
    m_find->setPlaceholderText(tr("Find"));
    m_find->setAccessibleName(tr("Find in log"));
    m_back = new QToolButton;
    m_back->setObjectName(QStringLiteral("chatLogBack"));
    m_back->setIcon(QIcon(QStringLiteral(":/icons/back_icon")));
    m_back->setAccessibleName(tr("Previous match"));
    m_back->setToolTip(m_back->accessibleName());
    m_forward = new QToolButton;
    m_forward->setObjectName(QStringLiteral("chatLogForward"));
    m_forward->setIcon(QIcon(QStringLiteral(":/icons/forward_icon")));
    m_forward->setAccessibleName(tr("Next match"));
    m_forward->setToolTip(m_forward->accessibleName());

    auto* findBar = new QHBoxLayout;
    auto* findLabel = new QLabel(tr("Find:"));
    findLabel->setBuddy(m_find);
    findBar->addWidget(findLabel);
    findBar->addWidget(m_find, 1);
    findBar->addWidget(m_back);
    findBar->addWidget(m_forward);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view, 1);
    layout->addLayout(findBar);

    connect(m_find, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Any edit to the find text drops the choice of match; OnMatchesReady picks a new one once
        // the model finishes searching.
        m_findPending = true;
        m_model->SetFindText(text);
        UpdateButtons();
        m_view->viewport()->update();
    });
    connect(m_find, &QLineEdit::returnPressed, this, &ChatLogForm::FindNext);
    connect(m_forward, &QToolButton::clicked, this, &ChatLogForm::FindNext);
    connect(m_back, &QToolButton::clicked, this, &ChatLogForm::FindPrevious);
    connect(m_model, &ChatLogModel::Loaded, this, &ChatLogForm::OnLoaded);
    connect(m_model, &ChatLogModel::MatchesReady, this, &ChatLogForm::OnMatchesReady);
    // Whether the view was at the bottom is recorded before rows arrive, since afterwards the
    // maximum has grown; OnLinesAppended follows new lines only in that case.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = m_view->verticalScrollBar();
        m_atEnd = bar->value() >= bar->maximum();
    });
    connect(m_model, &ChatLogModel::LinesAppended, this, &ChatLogForm::OnLinesAppended);
    connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this, &ChatLogForm::OnCurrentRowChanged);

    if (actionBar) {
        actionBar->RegisterWidget(this, QStringLiteral("chat_log"));
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &ChatLogForm::OnActionTriggered);
    }
    if (owner) {
        // The item's value is this form's address as a decimal string, linked to the owner so
        // Of(owner) finds the form; without an owner the form is not in the graph.
        m_item = d.GetType("chat_log_form")->GetItem(Value(QString::number(quintptr(this))));
        m_item += owner;
    }
    // The cursor, selection and scroll position are set in OnLoaded, once the model signals
    // Loaded.
    m_model->Load(m_path);
    UpdateButtons();
}

ChatLogForm::~ChatLogForm()
{
    // Removing the item keeps Of(owner) from returning a form that has been destroyed.
    if (m_item)
        m_item.Remove();
}

ChatLogForm* ChatLogForm::Of(ItemPtr owner)
{
    const ItemPtr item = owner ? owner["chat_log_form"] : ItemPtr();
    return item ? item.AsPointer<ChatLogForm>() : nullptr;
}

void ChatLogForm::AppendLine(const QString& line)
{
    m_model->AppendLine(line);
}

bool ChatLogForm::eventFilter(QObject* watched, QEvent* event)
{
    // A resize can widen the viewport beyond the column, so the column is fitted again.
    if (watched == m_view && event->type() == QEvent::Resize)
        FitColumn();
    return QWidget::eventFilter(watched, event);
}

void ChatLogForm::FitColumn(int needed)
{
    // As wide as the longest line, or the view when that is wider.
    m_neededWidth = std::max(m_neededWidth, needed);
    const int longest = m_model->LongestRow();
    // The same margin as the delegate uses: the focus-frame margin plus one on each side, and four
    // pixels more.
    const int margin = 2 * (m_view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_view) + 1) + 4;
    const int text = longest >= 0 ? m_view->fontMetrics().horizontalAdvance(m_model->Line(longest)) + margin : 0;
    const int width = std::max({m_neededWidth, text, m_view->viewport()->width()});
    // Set only on a change, so resizes that leave the width unchanged cause no relayout.
    if (width != m_view->columnWidth(0))
        m_view->setColumnWidth(0, width);
}

QString ChatLogForm::SelectedText() const
{
    // The text of the current match, or empty when no match is current.
    return m_current ? m_model->Line(m_current->line).mid(m_current->column, m_model->FindLength()) : QString();
}

void ChatLogForm::OnLoaded()
{
    // Like a text pane after reading the file: the cursor at the very end.
    const int rows = m_model->rowCount();
    // For a last line "bye" in row 9 the cursor is {9, 3}. A find from there sees nothing ahead
    // and falls back to the last match in the log.
    m_cursor = rows > 0 ? Position{rows - 1, m_model->Line(rows - 1).size()} : Position{0, 0};
    m_current.reset();
    m_delegate->current.reset();
    m_findPending = true;
    m_neededWidth = 0;
    if (rows > 0) {
        // m_selecting marks moves made by code, so OnCurrentRowChanged does not treat them as the
        // user's pick and reset the cursor to the line start.
        m_selecting = true;
        m_view->selectionModel()->setCurrentIndex(m_model->index(rows - 1), QItemSelectionModel::Clear);
        m_selecting = false;
    }
    FitColumn();
    m_view->scrollToBottom();
    UpdateButtons();
}

void ChatLogForm::OnLinesAppended()
{
    FitColumn();
    if (m_atEnd)
        m_view->scrollToBottom();
}

void ChatLogForm::OnCurrentRowChanged()
{
    if (m_selecting)
        return;
    // The user picked a line: finds go on from its start.
    m_cursor = Position{std::max(0, m_view->currentIndex().row()), 0};
    m_current.reset();
    m_delegate->current.reset();
    m_view->viewport()->update();
    UpdateButtons();
}

void ChatLogForm::OnMatchesReady()
{
    // Results are used only once the whole search has finished.
    if (m_model->IsSearching())
        return;
    if (m_findPending) {
        m_findPending = false;
        // Like a find as you type: the first match from where the cursor is,
        // else the last one before it.
        const Position from = m_current.value_or(m_cursor);
        // Searches from the current match if there is one, else from the cursor. When nothing lies
        // ahead, it falls back to the last match before the position one past the final row.
        std::optional<Position> match = m_model->NextMatch(from, true);
        if (!match)
            match = m_model->PreviousMatch(Position{m_model->rowCount(), 0});
        if (match) {
            SelectMatch(*match);
        } else {
            // The row a gone match marked does not stay marked.
            if (m_current) {
                m_selecting = true;
                m_view->selectionModel()->clearCurrentIndex();
                m_selecting = false;
            }
            m_current.reset();
            m_delegate->current.reset();
        }
    }
    UpdateButtons();
    m_view->viewport()->update();
}

void ChatLogForm::FindNext()
{
    if (m_model->IsSearching())
        return;
    // The second argument is false after a current match and true from the bare cursor, the same
    // choice UpdateButtons makes when enabling Next.
    const std::optional<Position> match =
        m_current ? m_model->NextMatch(*m_current, false) : m_model->NextMatch(m_cursor, true);
    if (match)
        SelectMatch(*match);
    UpdateButtons();
}

void ChatLogForm::FindPrevious()
{
    if (m_model->IsSearching())
        return;
    // Searches back from the current match, or from the cursor when there is none; with no match
    // before it, nothing changes.
    if (const std::optional<Position> match = m_model->PreviousMatch(m_current.value_or(m_cursor)))
        SelectMatch(*match);
    UpdateButtons();
}

void ChatLogForm::SelectMatch(Position match)
{
    m_current = match;
    // The cursor moves with the match, so a later click-free find continues from here even after
    // the match is reset.
    m_cursor = match;
    m_delegate->current = match;
    const QModelIndex index = m_model->index(match.line);
    m_selecting = true;
    // Clear makes the match's row current and drops any other selected rows.
    m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::Clear);
    m_selecting = false;
    m_view->scrollTo(index);
    // Sideways too, for a match far along a long line.
    const QString line = m_model->Line(match.line);
    const QFontMetrics metrics(m_view->font());
    // Scrolls only when the match is not fully visible, then centres it: a match at x 900 and 40
    // wide, in a 400-pixel view, sets the bar to 720.
    const int x = metrics.horizontalAdvance(line.left(match.column));
    const int width = metrics.horizontalAdvance(line.mid(match.column, m_model->FindLength()));
    QScrollBar* bar = m_view->horizontalScrollBar();
    const int visible = m_view->viewport()->width();
    if (x < bar->value() || x + width > bar->value() + visible)
        bar->setValue(std::max(0, x + width / 2 - visible / 2));
    m_view->viewport()->update();
}

void ChatLogForm::UpdateButtons()
{
    bool back = false;
    bool forward = false;
    // Both buttons stay disabled while searching or when the find text is empty.
    if (!m_model->IsSearching() && m_model->FindLength() > 0) {
        const Position at = m_current.value_or(m_cursor);
        back = m_model->PreviousMatch(at).has_value();
        forward = m_model->NextMatch(at, !m_current).has_value();
    }
    m_back->setEnabled(back);
    m_forward->setEnabled(forward);
}

void ChatLogForm::CopySelectedLines()
{
    QModelIndexList rows = m_view->selectionModel()->selectedRows();
    // With no row selected, the current row alone is copied.
    if (rows.isEmpty() && m_view->currentIndex().isValid())
        rows << m_view->currentIndex();
    // Sorted by row, so the lines are copied in log order whatever order they were selected in.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : std::as_const(rows))
        lines << m_model->Line(row.row());
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void ChatLogForm::OnActionTriggered(QWidget* widget, const QString& id)
{
    if (widget != this)
        return;
    // Only the two log actions are handled; signals meant for other widgets are ignored above.
    if (id == QLatin1String("clear_chat_log"))
        AskToClear();
    else if (id == QLatin1String("open_log_folder"))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_path).absolutePath()));
}

void ChatLogForm::AskToClear()
{
    auto* box = new QMessageBox(QMessageBox::Question, tr("Clear log?"),
                                tr("Are you sure you want to erase the contents of this log?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("clearLogBox"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // finished fires however the box closes; only an explicit Yes clears anything.
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->standardButton(box->clickedButton()) != QMessageBox::Yes)
            return;
        // The file is deleted, then the find state is reset and the model emptied, leaving the
        // form as it would be after loading an empty log.
        QFile::remove(m_path);
        m_current.reset();
        m_delegate->current.reset();
        m_cursor = Position{0, 0};
        m_findPending = true;
        m_neededWidth = 0;
        m_model->Clear();
        FitColumn();
        UpdateButtons();
    });
    // Not modal: a headless run never waits on it.
    box->open();
}
