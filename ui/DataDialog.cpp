/*
 * Shows every type in a left table and the items of the selected type in a right one, side by side
 * in a splitter. Moving the current row in the type table calls ShowType. ShowType builds a fresh
 * item model for that type and swaps it into the item view. The refresh button reloads the types
 * and asks ShowType for row -1. Activating an item opens a navigator window for it, and any number
 * of those can be open at once.
 */
#include "ui/DataDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "presentation/GraphModels.h"
#include "ui/TypeNavigatorDialog.h"

namespace {
// Builds a read-only table that selects one whole row at a time, with no row numbers and no
// wrapping, so each row stays a single line.
QTableView* NewView(const QString& name)
{
    auto* view = new QTableView;
    view->setObjectName(name);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    // Fixed row heights: the view never measures a million rows.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setWordWrap(false);
    return view;
}
}  // namespace

DataDialog::DataDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("dataDialog"));
    setWindowTitle(tr("Types and Items"));
    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter;

    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    auto* typesLabel = new QLabel(tr("&Types"));
    m_typeModel = new GraphTypesModel(this);
    m_types = NewView(QStringLiteral("typeView"));
    m_types->setAccessibleName(tr("Types"));
    m_types->setModel(m_typeModel);
    m_types->setColumnWidth(0, 200);
    typesLabel->setBuddy(m_types);
    auto* refresh = new QPushButton(tr("&Refresh"));
    // After the reload, ShowType is given row -1 so the item view is rebuilt for no selected row.
    connect(refresh, &QPushButton::clicked, this, [this] {
        m_typeModel->Refresh();
        ShowType(-1);
    });
    leftLayout->addWidget(typesLabel);
    leftLayout->addWidget(m_types);
    leftLayout->addWidget(refresh);
    splitter->addWidget(left);

    auto* right = new QWidget;
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    m_itemsLabel = new QLabel(tr("&Items"));
    m_items = NewView(QStringLiteral("itemView"));
    m_items->setAccessibleName(tr("Items"));
    m_itemsLabel->setBuddy(m_items);
    connect(m_items, &QTableView::activated, this, &DataDialog::OnItemActivated);
    rightLayout->addWidget(m_itemsLabel);
    rightLayout->addWidget(m_items);
    rightLayout->addWidget(new QLabel(tr("Press Enter or double-click an item to see what it is connected to.")));
    splitter->addWidget(right);
    splitter->setStretchFactor(1, 1);
    // Wide enough for the longest type names and their counts.
    splitter->setSizes({340, 560});
    layout->addWidget(splitter);

    // This is connected only after setModel, because the view's selection model exists only once
    // the view has a model.
    connect(m_types->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { ShowType(current.row()); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(900, 560);
}

void DataDialog::ShowType(int row)
{
    Type* type = m_typeModel->TypeAt(row);
    // The new model is set on the view before the old one is deleted, so the view never points at
    // a freed model. With no type, the view is left without a model.
    TypeItemsModel* old = m_itemModel;
    m_itemModel = type ? new TypeItemsModel(type, this) : nullptr;
    m_items->setModel(m_itemModel);
    delete old;
    if (!type) {
        m_itemsLabel->setText(tr("&Items"));
        return;
    }
    m_items->setColumnWidth(0, 420);
    m_itemsLabel->setText(tr("&Items of %1 (%2)")
                              .arg(QString::fromStdString(type->GetName()))
                              .arg(qulonglong(m_itemModel->TotalCount())));
}

void DataDialog::OnItemActivated(const QModelIndex& index)
{
    if (!m_itemModel)
        return;
    ItemPtr item = m_itemModel->ItemAt(index.row());
    if (item.IsNull())
        return;
    // The navigator is not modal and is deleted when closed, so each activation opens another one
    // beside this dialog.
    auto* navigator = new TypeNavigatorDialog(item, this);
    navigator->setAttribute(Qt::WA_DeleteOnClose);
    navigator->show();
    navigator->activateWindow();
}
