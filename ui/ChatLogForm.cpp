#include "ui/ChatLogForm.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QThread>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "core/Data.h"
#include "core/Settings.h"
#include "presentation/ChatLog.h"
#include "ui/ActionSetToolBar.h"

namespace {
// Lower case one code unit at a time, so positions in the folded text are
// positions in the shown text.
QString Fold(const QString& text)
{
    QString out = text.toLower();
    if (out.size() == text.size())
        return out;
    // A few letters lower to two code units: keep one each.
    QChar* o = out.data();
    out.resize(text.size());
    for (QChar c : text)
        *o++ = c.toLower();
    return out;
}

QColor SettingColor(const char* name, const QColor& fallback)
{
    const QColor c = QColor::fromString(GetSetting(name));
    return c.isValid() ? c : fallback;
}
}  // namespace

ChatLogForm::ChatLogForm(const QString& path, ItemPtr owner, QWidget* parent) : QWidget(parent), m_path(path)
{
    setObjectName(QStringLiteral("chatLogForm"));
    m_pane = new QPlainTextEdit;
    m_pane->setObjectName(QStringLiteral("chatLogPane"));
    m_pane->setReadOnly(true);
    m_pane->setUndoRedoEnabled(false);
    m_pane->setAccessibleName(tr("Chat log"));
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
    layout->addWidget(m_pane, 1);
    layout->addLayout(findBar);

    connect(m_find, &QLineEdit::textChanged, this, &ChatLogForm::OnFindTextChanged);
    connect(m_find, &QLineEdit::returnPressed, this, &ChatLogForm::FindNext);
    connect(m_forward, &QToolButton::clicked, this, &ChatLogForm::FindNext);
    connect(m_back, &QToolButton::clicked, this, &ChatLogForm::FindPrevious);
    connect(m_pane->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatLogForm::Highlight);

    if (actionBar) {
        actionBar->RegisterWidget(this, QStringLiteral("chat_log"));
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &ChatLogForm::OnActionTriggered);
    }
    if (owner) {
        m_item = d.GetType("chat_log_form")->GetItem(Value(QString::number(quintptr(this))));
        m_item += owner;
    }
    Load();
    UpdateButtons();
}

ChatLogForm::~ChatLogForm()
{
    if (m_item)
        m_item.Remove();
}

ChatLogForm* ChatLogForm::Of(ItemPtr owner)
{
    const ItemPtr item = owner ? owner["chat_log_form"] : ItemPtr();
    return item ? item.AsPointer<ChatLogForm>() : nullptr;
}

void ChatLogForm::Load()
{
    const QString text = ChatLog::ReadForDisplay(m_path);
    m_pane->setUpdatesEnabled(false);
    m_pane->setPlainText(text);
    m_pane->setUpdatesEnabled(true);
    m_pane->moveCursor(QTextCursor::End);
}

void ChatLogForm::AppendLine(const QString& line)
{
    const QString trimmed = line.trimmed();
    m_pane->appendPlainText(trimmed);
    if (!m_foldedValid)
        return;
    const qsizetype start = m_folded.isEmpty() && m_pane->document()->blockCount() <= 1 ? 0 : m_folded.size() + 1;
    if (start > 0)
        m_folded += QLatin1Char('\n');
    m_folded += Fold(trimmed);
    if (!m_needle.isEmpty()) {
        for (qsizetype at = m_folded.indexOf(m_needle, start); at >= 0; at = m_folded.indexOf(m_needle, at + 1))
            m_matches.push_back(at);
        UpdateButtons();
        Highlight();
    }
}

int ChatLogForm::CurrentMatch() const
{
    return m_current >= 0 ? int(m_matches[std::size_t(m_current)]) : -1;
}

void ChatLogForm::OnFindTextChanged(const QString& text)
{
    m_needle = Fold(text);
    ScanMatches();
    // Like a find as you type: the first match from where the cursor is.
    const qsizetype from = m_pane->textCursor().selectionStart();
    const auto it = std::lower_bound(m_matches.begin(), m_matches.end(), from);
    if (it != m_matches.end())
        SelectMatch(std::size_t(it - m_matches.begin()));
    else if (!m_matches.empty())
        SelectMatch(m_matches.size() - 1);
    else
        m_current = -1;
    UpdateButtons();
    Highlight();
}

void ChatLogForm::ScanMatches()
{
    m_matches.clear();
    m_current = -1;
    if (m_needle.isEmpty())
        return;
    // Folded on the first find: opening a big log stays quick.
    if (!m_foldedValid) {
        m_folded = Fold(m_pane->toPlainText());
        m_foldedValid = true;
    }
    for (qsizetype at = m_folded.indexOf(m_needle); at >= 0; at = m_folded.indexOf(m_needle, at + 1))
        m_matches.push_back(at);
}

void ChatLogForm::FindNext()
{
    if (m_matches.empty())
        return;
    const qsizetype from = m_current >= 0 ? m_matches[std::size_t(m_current)] + 1 : m_pane->textCursor().position();
    const auto it = std::lower_bound(m_matches.begin(), m_matches.end(), from);
    if (it != m_matches.end())
        SelectMatch(std::size_t(it - m_matches.begin()));
    UpdateButtons();
}

void ChatLogForm::FindPrevious()
{
    if (m_matches.empty())
        return;
    const qsizetype before =
        m_current >= 0 ? m_matches[std::size_t(m_current)] : m_pane->textCursor().selectionStart();
    const auto it = std::lower_bound(m_matches.begin(), m_matches.end(), before);
    if (it != m_matches.begin())
        SelectMatch(std::size_t(it - m_matches.begin()) - 1);
    UpdateButtons();
}

void ChatLogForm::SelectMatch(std::size_t index)
{
    m_current = qsizetype(index);
    QTextCursor cursor(m_pane->document());
    cursor.setPosition(int(m_matches[index]));
    cursor.setPosition(int(m_matches[index] + m_needle.size()), QTextCursor::KeepAnchor);
    m_pane->setTextCursor(cursor);
    m_pane->ensureCursorVisible();
}

void ChatLogForm::UpdateButtons()
{
    bool back = false;
    bool forward = false;
    if (!m_matches.empty()) {
        if (m_current >= 0) {
            back = m_current > 0;
            forward = std::size_t(m_current) + 1 < m_matches.size();
        } else {
            const qsizetype at = m_pane->textCursor().position();
            back = m_matches.front() < at;
            forward = m_matches.back() >= at;
        }
    }
    m_back->setEnabled(back);
    m_forward->setEnabled(forward);
}

void ChatLogForm::Highlight()
{
    // Only the matches on screen are painted: a big log may hold thousands.
    QList<QTextEdit::ExtraSelection> selections;
    if (!m_matches.empty()) {
        const int first = m_pane->cursorForPosition(QPoint(0, 0)).position();
        const QPoint corner(m_pane->viewport()->width() - 1, m_pane->viewport()->height() - 1);
        const int last = m_pane->cursorForPosition(corner).position();
        QTextCharFormat format;
        format.setBackground(SettingColor("color_input_background", palette().color(QPalette::Base)));
        format.setForeground(SettingColor("color_input_text", palette().color(QPalette::Text)));
        auto it = std::lower_bound(m_matches.begin(), m_matches.end(), qsizetype(first) - m_needle.size());
        for (; it != m_matches.end() && *it <= last; ++it) {
            QTextEdit::ExtraSelection s;
            s.cursor = QTextCursor(m_pane->document());
            s.cursor.setPosition(int(*it));
            s.cursor.setPosition(int(*it + m_needle.size()), QTextCursor::KeepAnchor);
            s.format = format;
            selections << s;
        }
    }
    m_pane->setExtraSelections(selections);
}

void ChatLogForm::OnActionTriggered(QWidget* widget, const QString& id)
{
    if (widget != this)
        return;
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
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->standardButton(box->clickedButton()) != QMessageBox::Yes)
            return;
        QFile::remove(m_path);
        m_pane->clear();
        m_folded.clear();
        m_foldedValid = true;
        ScanMatches();
        UpdateButtons();
        Highlight();
    });
    // Not modal: a headless run never waits on it.
    box->open();
}
