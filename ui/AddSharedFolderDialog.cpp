/*
 * Builds and applies the sharing choices for one folder: everyone, every user on the user list, or
 * chosen user groups. When a folder is being edited, the constructor reads the starting state from
 * that folder's links to "shared_public", "shared_userlist" and each "user_list_group". Ticking
 * "everyone" forces the user-list box on and disables both narrower controls, so the three choices
 * act as nested levels. accept() first creates the folder through the shared folders manager if
 * none was given. It then links or unlinks the marker items so they match the boxes; the widest
 * ticked level decides, and links for narrower levels are left untouched.
 */
#include "ui/AddSharedFolderDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Data.h"
#include "shares/SharedFoldersManager.h"

AddSharedFolderDialog::AddSharedFolderDialog(ItemPtr folder, QWidget* parent) : QDialog(parent), m_folder(folder)
{
    setObjectName(QStringLiteral("addSharedFolderDialog"));
    setWindowTitle(folder.IsNull() ? tr("Share Folder") : tr("Set Folder Permissions"));
    auto* layout = new QVBoxLayout(this);

    auto* pathRow = new QHBoxLayout;
    auto* pathLabel = new QLabel(tr("&Folder:"));
    // When editing, the path is the folder item's own value and is read-only, so only the
    // permissions can change.
    m_path = new QLineEdit(folder.IsNull() ? QString() : folder.AsString());
    m_path->setObjectName(QStringLiteral("pathEdit"));
    m_path->setReadOnly(!folder.IsNull());
    pathLabel->setBuddy(m_path);
    pathRow->addWidget(pathLabel);
    pathRow->addWidget(m_path, 1);
    if (folder.IsNull()) {
        m_browse = new QPushButton(tr("&Browse..."));
        m_browse->setObjectName(QStringLiteral("browseButton"));
        connect(m_browse, &QPushButton::clicked, this, &AddSharedFolderDialog::OnBrowse);
        pathRow->addWidget(m_browse);
    }
    layout->addLayout(pathRow);

    m_everyone = new QCheckBox(tr("Accessible to &everyone"));
    m_everyone->setObjectName(QStringLiteral("everyoneBox"));
    m_userList = new QCheckBox(tr("Accessible to every user on the &user list"));
    m_userList->setObjectName(QStringLiteral("userListBox"));
    auto* groupsLabel = new QLabel(tr("Accessible to the members of these &groups:"));
    m_groups = new QListWidget;
    m_groups->setObjectName(QStringLiteral("groupList"));
    groupsLabel->setBuddy(m_groups);
    // Groups are listed alphabetically. A row starts checked only when the folder being edited is
    // already linked to that group, so for a new folder every row starts unchecked.
    for (ItemPtr group : g("user_list_group").SortAlphabetic(true)) {
        auto* row = new QListWidgetItem(group.AsString(), m_groups);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        const bool chosen = !folder.IsNull() && folder.IsConnected(group);
        row->setCheckState(chosen ? Qt::Checked : Qt::Unchecked);
    }
    layout->addWidget(m_everyone);
    layout->addWidget(m_userList);
    layout->addWidget(groupsLabel);
    layout->addWidget(m_groups, 1);

    connect(m_everyone, &QCheckBox::toggled, this, &AddSharedFolderDialog::OnEveryoneToggled);
    // A new folder is visible to everyone unless the user narrows it.
    const bool everyone = folder.IsNull() || folder.IsConnected("shared_public");
    // The user-list box is set from the stored value before the everyone box. Turning everyone on
    // then forces it on; in the other order, the stored value would land after that and could
    // leave it unticked while everyone is ticked.
    m_userList->setChecked(!folder.IsNull() && folder.IsConnected("shared_userlist"));
    m_everyone->setChecked(everyone);
    // Called directly as well, because setChecked emits toggled only on a change. With everyone
    // off, the box does not change, no signal fires, and the enabled states would otherwise never
    // be set.
    OnEveryoneToggled(everyone);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(460, 360);
}

void AddSharedFolderDialog::OnEveryoneToggled(bool on)
{
    // Everyone includes every user-list member, so the user-list box shows ticked and both
    // narrower controls stay locked while everyone is on.
    if (on)
        m_userList->setChecked(true);
    m_userList->setEnabled(!on);
    m_groups->setEnabled(!on);
}

void AddSharedFolderDialog::OnBrowse()
{
    const QString path = QFileDialog::getExistingDirectory(this, tr("Select Folder to Share"), m_path->text());
    if (!path.isEmpty())
        m_path->setText(path);
}

void AddSharedFolderDialog::accept()
{
    ItemPtr folder = m_folder;
    if (folder.IsNull()) {
        const QString path = m_path->text().trimmed();
        // With an empty path or no shared folders manager, the dialog closes as accepted without
        // sharing anything; the same happens when AddSharedFolder returns a null item.
        if (path.isEmpty() || !sharedFoldersManager) {
            QDialog::accept();
            return;
        }
        folder = sharedFoldersManager->AddSharedFolder(path);
        if (folder.IsNull()) {
            QDialog::accept();
            return;
        }
    }
    if (m_everyone->isChecked()) {
        // Access levels are stored as links to the global null item of the marker types; when
        // everyone is ticked, the user-list and group links are not touched.
        folder += d.GetType("shared_public")->GetGlobalNullItem();
    } else {
        folder.Disconnect("shared_public");
        if (m_userList->isChecked()) {
            folder += d.GetType("shared_userlist")->GetGlobalNullItem();
        } else {
            folder.Disconnect("shared_userlist");
            // Group links are brought in line with the list only when neither wide level is
            // ticked. Each row is looked up by its text, a group no longer in the graph is
            // skipped, checked rows link and unchecked rows unlink.
            for (int i = 0; i < m_groups->count(); ++i) {
                QListWidgetItem* row = m_groups->item(i);
                ItemPtr group = d.GetType("user_list_group")->HasItem(Value(row->text()));
                if (group.IsNull())
                    continue;
                if (row->checkState() == Qt::Checked)
                    folder += group;
                else
                    folder.Disconnect(group);
            }
        }
    }
    QDialog::accept();
}
