/*
 * Edits two settings of each "user_list_group" item, listed by name. Selecting a row loads the
 * group's "group_download_priority" value and "accept_uploads" connection into a spin box and a
 * check box, and changing either control writes straight back to the group with no Apply step.
 * m_showing is raised while controls are loaded so the change signals this sets off are not taken
 * as edits.
 */
#include "ui/UserGroupConfigDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/Data.h"
#include "core/ItemSet.h"

UserGroupConfigDialog::UserGroupConfigDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("userGroupConfigDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Configure User Groups"));
    m_groups = new QListWidget;
    m_groups->setObjectName(QStringLiteral("groupConfigList"));
    m_groups->setAccessibleName(tr("User groups"));
    m_groups->setSortingEnabled(true);
    // Rows hold only the group's string value; SelectedGroup finds the group again from that text
    // on every call.
    for (const ItemPtr& group : d.GetType("user_list_group")->GetItems())
        m_groups->addItem(group.AsString());

    m_priority = new QSpinBox;
    m_priority->setObjectName(QStringLiteral("groupPriority"));
    // 0 is allowed and stands for no priority connection, as OnPriorityChanged applies it.
    m_priority->setRange(0, 1000000);
    m_priority->setAccessibleName(tr("Download Priority"));
    m_accept = new QCheckBox(tr("Accept uploads from users in this group"));
    m_accept->setObjectName(QStringLiteral("groupAcceptUploads"));
    auto* explanation = new QLabel(
        tr("Defines the download priority of users belonging to this group. Users who belong to more than one "
           "group will be prioritized by their highest-ranked group.\n\nA priority of 0 will not affect the order "
           "of downloads by users of this group relative to other downloads. A priority of 1 or more will order "
           "downloads by users of this group ahead of all other downloads, except for ones with a higher "
           "priority."));
    explanation->setWordWrap(true);

    auto* settings = new QVBoxLayout;
    auto* form = new QFormLayout;
    form->addRow(tr("Download Priority"), m_priority);
    settings->addLayout(form);
    settings->addWidget(explanation);
    settings->addWidget(m_accept);
    settings->addStretch(1);
    auto* columns = new QHBoxLayout;
    columns->addWidget(m_groups, 1);
    columns->addLayout(settings, 2);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(buttons);
    resize(560, 300);

    connect(m_groups, &QListWidget::currentRowChanged, this, &UserGroupConfigDialog::OnGroupSelected);
    connect(m_priority, &QSpinBox::valueChanged, this, &UserGroupConfigDialog::OnPriorityChanged);
    connect(m_accept, &QCheckBox::toggled, this, &UserGroupConfigDialog::OnAcceptToggled);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // OnGroupSelected is called directly as well because an empty list fires no row change; the
    // controls then start at 0, unchecked and disabled.
    if (m_groups->count() > 0)
        m_groups->setCurrentRow(0);
    OnGroupSelected();
}

ItemPtr UserGroupConfigDialog::SelectedGroup() const
{
    const QListWidgetItem* row = m_groups->currentItem();
    // No current row, as with an empty list, gives a null handle, which the slots below treat as
    // nothing to edit.
    return row ? d.GetType("user_list_group")->HasItem(Value(row->text())) : ItemPtr();
}

void UserGroupConfigDialog::OnGroupSelected()
{
    const ItemPtr group = SelectedGroup();
    // setValue and setChecked emit valueChanged and toggled at once, which would otherwise write
    // the loaded values back into the group.
    m_showing = true;
    const ItemPtr priority = group ? group["group_download_priority"] : ItemPtr();
    m_priority->setValue(priority ? priority.AsInt() : 0);
    m_accept->setChecked(group && group.IsConnected("accept_uploads"));
    m_showing = false;
    // Both controls stay disabled while no group is selected.
    m_priority->setEnabled(bool(group));
    m_accept->setEnabled(bool(group));
}

void UserGroupConfigDialog::OnPriorityChanged(int priority)
{
    const ItemPtr group = SelectedGroup();
    if (m_showing || !group)
        return;
    // Example: choosing 5 connects the group to the "group_download_priority" item of value 5;
    // choosing 0 removes that connection, which OnGroupSelected reads back as 0.
    if (priority > 0)
        group += d.GetType("group_download_priority")->GetItem(Value(priority));
    else
        group.Disconnect("group_download_priority");
}

void UserGroupConfigDialog::OnAcceptToggled(bool on)
{
    const ItemPtr group = SelectedGroup();
    if (m_showing || !group)
        return;
    if (on)
        group += d.GetType("accept_uploads")->GetGlobalNullItem();
    else
        group.Disconnect("accept_uploads");
}
