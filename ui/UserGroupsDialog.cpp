/*
 * Puts one user into or out of user groups: each "user_list_group" becomes a checkable row,
 * checked when the user's "in_user_list" entry is connected to it. Ticking or unticking a row
 * connects or disconnects entry and group at once, and the line edit creates new groups by name.
 */
#include "ui/UserGroupsDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Data.h"
#include "core/ItemSet.h"

UserGroupsDialog::UserGroupsDialog(const QString& user, QWidget* parent)
    : QDialog(parent), m_user(d.GetType("user")->GetItem(Value(user)))
{
    setObjectName(QStringLiteral("userGroupsDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("User Groups for [%1]").arg(user));
    m_groups = new QListWidget;
    m_groups->setObjectName(QStringLiteral("userGroupsList"));
    m_groups->setAccessibleName(tr("Groups"));
    m_groups->setSortingEnabled(true);
    m_newGroup = new QLineEdit;
    m_newGroup->setObjectName(QStringLiteral("newGroupInput"));
    m_newGroup->setAccessibleName(tr("New group name"));
    auto* create = new QPushButton(tr("Create New Group"));
    create->setObjectName(QStringLiteral("createGroupButton"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);

    auto* createRow = new QHBoxLayout;
    createRow->addWidget(m_newGroup, 1);
    createRow->addWidget(create);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_groups, 1);
    layout->addLayout(createRow);
    layout->addWidget(buttons);

    for (const ItemPtr& group : d.GetType("user_list_group")->GetItems())
        AddRow(group);
    // Only a listed user has an entry for groups to join.
    m_groups->setEnabled(bool(m_user["in_user_list"]));
    // Connected only after the rows are built, so the initial check states from AddRow are not
    // taken as edits.
    connect(m_groups, &QListWidget::itemChanged, this, &UserGroupsDialog::OnItemChanged);
    connect(create, &QPushButton::clicked, this, &UserGroupsDialog::CreateGroup);
    connect(m_newGroup, &QLineEdit::returnPressed, this, &UserGroupsDialog::CreateGroup);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void UserGroupsDialog::AddRow(ItemPtr group)
{
    auto* row = new QListWidgetItem(group.AsString());
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    const ItemPtr entry = m_user["in_user_list"];
    // A group created later gets an unchecked row, since the entry is not yet connected to it.
    row->setCheckState(entry && entry.IsConnected(group) ? Qt::Checked : Qt::Unchecked);
    m_groups->addItem(row);
}

void UserGroupsDialog::OnItemChanged(QListWidgetItem* row)
{
    const ItemPtr entry = m_user["in_user_list"];
    const ItemPtr group = d.GetType("user_list_group")->HasItem(Value(row->text()));
    // With no list entry, or no group left under the row's text, the change is ignored.
    if (!entry || !group)
        return;
    if (row->checkState() == Qt::Checked)
        entry += group;
    else
        entry.Disconnect(group);
}

void UserGroupsDialog::CreateGroup()
{
    const QString name = m_newGroup->text().trimmed();
    // A name that trims to nothing is ignored and the input kept; "  Friends " is stored as
    // "Friends".
    if (name.isEmpty())
        return;
    // The input is cleared before the duplicate check, so an existing name is dropped without
    // adding a second row.
    m_newGroup->clear();
    if (d.GetType("user_list_group")->HasItem(Value(name)))
        return;
    // GetItem creates the group; joining it still takes a tick on the new row.
    AddRow(d.GetType("user_list_group")->GetItem(Value(name)));
}
