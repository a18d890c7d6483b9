/*
 * Shows one item of the data graph at a time: a title with its type, label and connection count,
 * and a table of the items linked to it, built by an ItemLinksModel. Activating a row calls
 * Navigate, which appends to m_history and moves m_position, while Back and Forward only move
 * m_position within that list. All three end in Show, which swaps the model and refreshes the
 * buttons. The callback given to ItemRemovalWatch nulls removed items in the history, so landing
 * on one later shows the "no longer exists" text.
 */
#include "ui/TypeNavigatorDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "presentation/GraphModels.h"

TypeNavigatorDialog::TypeNavigatorDialog(ItemPtr item, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("typeNavigatorDialog"));
    setWindowTitle(tr("Type Navigator"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    m_back = new QToolButton;
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setIcon(QIcon(QStringLiteral(":/icons/back_icon")));
    m_back->setAccessibleName(tr("Back"));
    m_back->setToolTip(tr("Back (Alt+Left)"));
    m_back->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Left));
    connect(m_back, &QToolButton::clicked, this, &TypeNavigatorDialog::Back);
    m_forward = new QToolButton;
    m_forward->setObjectName(QStringLiteral("forwardButton"));
    m_forward->setIcon(QIcon(QStringLiteral(":/icons/forward_icon")));
    m_forward->setAccessibleName(tr("Forward"));
    m_forward->setToolTip(tr("Forward (Alt+Right)"));
    m_forward->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Right));
    connect(m_forward, &QToolButton::clicked, this, &TypeNavigatorDialog::Forward);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("itemTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(m_back);
    top->addWidget(m_forward);
    top->addWidget(m_title, 1);
    layout->addLayout(top);

    m_links = new QTableView;
    m_links->setObjectName(QStringLiteral("linkView"));
    m_links->setAccessibleName(tr("Connected items"));
    m_links->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_links->setSelectionMode(QAbstractItemView::SingleSelection);
    m_links->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_links->verticalHeader()->hide();
    m_links->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_links->verticalHeader()->setDefaultSectionSize(m_links->fontMetrics().height() + 6);
    m_links->horizontalHeader()->setStretchLastSection(true);
    m_links->setWordWrap(false);
    // A null m_model is possible after Show got a null item; the guard turns activation into a
    // no-op then.
    connect(m_links, &QTableView::activated, this, [this](const QModelIndex& index) {
        if (m_model)
            Navigate(m_model->ItemAt(index.row()));
    });
    layout->addWidget(m_links);
    layout->addWidget(new QLabel(tr("Press Enter or double-click a connected item to go to it.")));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    m_watch = std::make_unique<ItemRemovalWatch>([this](ItemPtr removed) { OnItemRemoved(removed); });
    resize(640, 480);
    // Navigate ignores a null item, so a null start leaves the history empty, m_position at -1 and
    // Current returning a null handle.
    Navigate(item);
}

TypeNavigatorDialog::~TypeNavigatorDialog() = default;

void TypeNavigatorDialog::Navigate(ItemPtr item)
{
    if (item.IsNull())
        return;
    // Going somewhere new drops the forward history.
    m_history = m_history.mid(0, m_position + 1);
    m_history << item;
    m_position = int(m_history.size()) - 1;
    Show(item);
}

void TypeNavigatorDialog::Back()
{
    // Position 0 is the first entry and -1 an empty history; in both cases there is nothing
    // earlier to show.
    if (m_position <= 0)
        return;
    --m_position;
    Show(m_history.at(m_position));
}

void TypeNavigatorDialog::Forward()
{
    // Example: a history of 3 at position 2 gives 3 >= 3, so nothing happens.
    if (m_position + 1 >= m_history.size())
        return;
    ++m_position;
    Show(m_history.at(m_position));
}

ItemPtr TypeNavigatorDialog::Current() const
{
    // -1 only before the first non-null Navigate; an entry returned here may be a null handle left
    // by OnItemRemoved.
    return m_position >= 0 ? m_history.at(m_position) : ItemPtr();
}

void TypeNavigatorDialog::Show(ItemPtr item)
{
    // Each model is parented to the dialog, so without the delete every step would keep one alive
    // until the dialog closes; it is deleted only after setModel, so the view never refers to a
    // freed model.
    ItemLinksModel* old = m_model;
    m_model = item.IsNull() ? nullptr : new ItemLinksModel(item, this);
    m_links->setModel(m_model);
    delete old;
    m_links->setColumnWidth(0, 220);
    // A null item here comes from Back or Forward reaching an entry that OnItemRemoved cleared.
    if (item.IsNull())
        m_title->setText(tr("This item no longer exists."));
    else
        m_title->setText(tr("%1: %2 (%3 connections)")
                             .arg(QString::fromStdString(item.GetType()->GetName()), ItemLabel(item))
                             .arg(qulonglong(item->LinkCount())));
    UpdateButtons();
}

void TypeNavigatorDialog::OnItemRemoved(ItemPtr item)
{
    // Forget a removed item everywhere in the history: its handle dangles.
    bool current = false;
    // An item can sit in the history more than once, as in A, B, A, so every match is cleared, and
    // current records whether the shown entry was one of them.
    for (int i = 0; i < m_history.size(); ++i) {
        if (m_history[i] == item) {
            current = current || i == m_position;
            m_history[i] = ItemPtr();
        }
    }
    // Only the title changes here; the table keeps its model until the next Show.
    if (current)
        m_title->setText(tr("This item no longer exists."));
}

void TypeNavigatorDialog::UpdateButtons()
{
    // Same conditions as the guards in Back and Forward, so a disabled button matches a step that
    // would do nothing.
    m_back->setEnabled(m_position > 0);
    m_forward->setEnabled(m_position + 1 < m_history.size());
}
