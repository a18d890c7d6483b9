/*
 * Builds the File Sharing options page: a read-only download folder, a sorted list of shared
 * folders with who may see them, and upload settings. Its buttons do no work themselves; they emit
 * ActionRequested with m_folders and an action id, or EditPermissionsRequested with a folder item,
 * and the actual work is left to whatever connects to those signals. Rows are keyed by the folder
 * path text in column 0, and each lookup turns that text back into a "shared_folder" item through
 * HasItem. Init follows folder additions, removals and visibility links so rows stay current, and
 * ShowSettings reloads the settings and reconciles the rows.
 */
#include "ui/SharingOptionsPage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/PathNode.h"
#include "core/Settings.h"
#include "presentation/SharedFolderTexts.h"
#include "ui/ActionSetToolBar.h"
#include "ui/SettingBindings.h"

SharingOptionsPage::SharingOptionsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sharingOptionsPage"));
    auto* layout = new QVBoxLayout(this);

    auto* downloadRow = new QHBoxLayout;
    auto* downloadLabel = new QLabel(tr("Download Folder"));
    m_downloadFolder = new QLineEdit;
    m_downloadFolder->setObjectName(QStringLiteral("downloadFolderDisplay"));
    m_downloadFolder->setReadOnly(true);
    downloadLabel->setBuddy(m_downloadFolder);
    auto* setDownload = new QPushButton(tr("Set &Download Folder..."));
    setDownload->setObjectName(QStringLiteral("setDownloadFolderButton"));
    // The lambda reads m_folders when the button is clicked, by which time the list below has been
    // created.
    connect(setDownload, &QPushButton::clicked, this,
            [this] { emit ActionRequested(m_folders, QStringLiteral("set_download_folder")); });
    downloadRow->addWidget(downloadLabel);
    downloadRow->addWidget(m_downloadFolder, 1);
    downloadRow->addWidget(setDownload);
    layout->addLayout(downloadRow);

    auto* foldersLabel = new QLabel(tr("Shared &Folders"));
    m_folders = new QTreeWidget;
    m_folders->setObjectName(QStringLiteral("sharedFolderList"));
    // Coming to the page puts the keyboard on the folders and shows their actions.
    setFocusProxy(m_folders);
    m_folders->setHeaderLabels({tr("Shared folder"), tr("Accessible to")});
    m_folders->setRootIsDecorated(false);
    m_folders->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Rows sort by path, so a row added later also lands in its sorted place.
    m_folders->setSortingEnabled(true);
    m_folders->sortByColumn(0, Qt::AscendingOrder);
    m_folders->header()->resizeSection(0, 420);
    m_folders->setContextMenuPolicy(Qt::CustomContextMenu);
    foldersLabel->setBuddy(m_folders);
    connect(m_folders, &QWidget::customContextMenuRequested, this, &SharingOptionsPage::OnContextMenu);
    // Activating a row (double-click or Enter) asks to edit that folder's permissions; a row whose
    // text no longer names a shared folder does nothing.
    connect(m_folders, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* row) {
        ItemPtr folder = d.GetType("shared_folder")->HasItem(Value(row->text(0)));
        if (!folder.IsNull())
            emit EditPermissionsRequested(folder);
    });
    layout->addWidget(foldersLabel);
    layout->addWidget(m_folders, 1);

    auto* folderButtons = new QHBoxLayout;
    const struct {
        const char* id;
        QString text;
    } buttons[] = {{"share_folder", tr("&Share Folder...")},
                   {"unshare_folder", tr("U&nshare Folder")},
                   {"rescan_shares", tr("&Rescan Shares")}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.text);
        // Object names follow the id, for example "share_folder" becomes "share_folderButton".
        button->setObjectName(QString::fromLatin1(b.id) + QStringLiteral("Button"));
        // The id is captured by value, so each button's lambda keeps its own id.
        const QString id = QString::fromLatin1(b.id);
        connect(button, &QPushButton::clicked, this, [this, id] { emit ActionRequested(m_folders, id); });
        folderButtons->addWidget(button);
    }
    auto* permissions = new QPushButton(tr("Set Folder &Permissions..."));
    permissions->setObjectName(QStringLiteral("permissionsButton"));
    // Permissions are edited for the first selected folder only, and an empty selection does
    // nothing.
    connect(permissions, &QPushButton::clicked, this, [this] {
        const QList<ItemPtr> folders = SelectedFolders();
        if (!folders.isEmpty())
            emit EditPermissionsRequested(folders.first());
    });
    folderButtons->addWidget(permissions);
    folderButtons->addStretch(1);
    layout->addLayout(folderButtons);

    auto* form = new QFormLayout;
    m_acceptUserList = new QCheckBox(tr("Accept uploads from all user list users"));
    m_acceptUserList->setObjectName(QStringLiteral("acceptUserListBox"));
    SettingBindings::Bind(m_acceptUserList, "accept_userlist_uploads");
    form->addRow(m_acceptUserList);
    m_checkEmpty = new QCheckBox(tr("Send warning message to downloading users with empty shares"));
    m_checkEmpty->setObjectName(QStringLiteral("checkEmptySharesBox"));
    SettingBindings::Bind(m_checkEmpty, "check_for_empty_shares");
    form->addRow(m_checkEmpty);
    m_emptyMessage = new QPlainTextEdit;
    m_emptyMessage->setObjectName(QStringLiteral("emptyShareMessage"));
    m_emptyMessage->setAccessibleName(tr("Warning message"));
    // Tab leaves the message box instead of typing a tab, so the keyboard can move on to Save.
    m_emptyMessage->setMaximumHeight(70);
    m_emptyMessage->setTabChangesFocus(true);
    auto* save = new QPushButton(tr("Sa&ve"));
    save->setObjectName(QStringLiteral("saveEmptyMessageButton"));
    save->setAccessibleName(tr("Save warning message"));
    // The message is stored only when Save is pressed, not while it is being edited.
    connect(save, &QPushButton::clicked, this,
            [this] { SetSetting("empty_share_message", Value(m_emptyMessage->toPlainText())); });
    auto* messageRow = new QHBoxLayout;
    messageRow->addWidget(m_emptyMessage, 1);
    messageRow->addWidget(save, 0, Qt::AlignTop);
    form->addRow(messageRow);
    m_maxQueued = new QSpinBox;
    m_maxQueued->setObjectName(QStringLiteral("maxQueuedSpin"));
    m_maxQueued->setRange(0, 100000);
    // Each change is written at once; ShowSettings blocks this signal while it loads the stored
    // value.
    connect(m_maxQueued, &QSpinBox::valueChanged, this,
            [](int n) { SetSetting("max_queued_uploads_per_user", Value(n)); });
    form->addRow(tr("&Maximum number of queued uploads per user"), m_maxQueued);
    layout->addLayout(form);
}

void SharingOptionsPage::Init()
{
    // Additions add or update a row, and removals delete it.
    AddItemAddedHandler("shared_folder", &SharingOptionsPage::OnFolderAdded);
    AddItemRemovedHandler("shared_folder", &SharingOptionsPage::OnFolderRemoved);
    // Linking or unlinking any of these three relations changes the "Accessible to" text, so both
    // refresh the row.
    for (const char* visibility : {"shared_public", "shared_userlist", "user_list_group"}) {
        AddConnectionHandler("shared_folder", visibility, &SharingOptionsPage::OnVisibilityChanged);
        AddDisconnectionHandler("shared_folder", visibility, &SharingOptionsPage::OnVisibilityChanged);
    }
    // A path from the global "download_folder" item through its "global_value" link; when the path
    // changes, the display is updated.
    auto* download = new PathNode(d.GetType("global")->GetItem(Value("download_folder")));
    new PathNode(download, "global_value", PathNodeRelation::HasPartner);
    AddPathHandler(download, &SharingOptionsPage::OnDownloadFolderChanged);
    actionBar->RegisterWidget(m_folders, QStringLiteral("shared_folders"));
    // Rows are made for the folders that exist before the handlers were added.
    for (ItemPtr folder : g("shared_folder"))
        RefreshRow(folder);
}

// The stale-row loop walks backward so that deleting row i leaves rows 0 to i-1 at their indexes.
void SharingOptionsPage::ShowSettings()
{
    m_downloadFolder->setText(GetSetting("download_folder"));
    SettingBindings::Show(m_acceptUserList, "accept_userlist_uploads");
    SettingBindings::Show(m_checkEmpty, "check_for_empty_shares");
    m_emptyMessage->setPlainText(GetSetting("empty_share_message"));
    // Without the blocker, setValue would emit valueChanged and write the value straight back as a
    // setting.
    const QSignalBlocker quiet(m_maxQueued);
    m_maxQueued->setValue(int(GetSettingInt("max_queued_uploads_per_user")));
    // Rows of folders that are gone go too.
    for (int i = m_folders->topLevelItemCount() - 1; i >= 0; --i)
        if (d.GetType("shared_folder")->HasItem(Value(m_folders->topLevelItem(i)->text(0))).IsNull())
            delete m_folders->topLevelItem(i);
    // Runs after stale rows are gone, so RefreshRow only updates or adds rows for current folders.
    for (ItemPtr folder : g("shared_folder"))
        RefreshRow(folder);
}

QList<ItemPtr> SharingOptionsPage::SelectedFolders() const
{
    QList<ItemPtr> out;
    for (QTreeWidgetItem* row : m_folders->selectedItems()) {
        // Rows whose text names no current folder are skipped.
        ItemPtr folder = d.GetType("shared_folder")->HasItem(Value(row->text(0)));
        if (!folder.IsNull())
            out << folder;
    }
    return out;
}

QTreeWidgetItem* SharingOptionsPage::RowOf(ItemPtr folder) const
{
    // A linear scan comparing column 0 text with the folder's path; it gives nullptr when no row
    // matches.
    const QString path = folder.AsString();
    for (int i = 0; i < m_folders->topLevelItemCount(); ++i)
        if (m_folders->topLevelItem(i)->text(0) == path)
            return m_folders->topLevelItem(i);
    return nullptr;
}

void SharingOptionsPage::OnFolderAdded(ItemPtr folder)
{
    RefreshRow(folder);
}

void SharingOptionsPage::OnFolderRemoved(ItemPtr folder)
{
    // Deleting a null pointer does nothing, so removing a folder that has no row is harmless.
    delete RowOf(folder);
}

void SharingOptionsPage::OnVisibilityChanged(ConnectionInfo& ci)
{
    // A folder being removed loses its visibility after its row went.
    if (!ci.from->IsBeingRemoved())
        RefreshRow(ci.from);
}

void SharingOptionsPage::OnDownloadFolderChanged(ItemPtr)
{
    // The setting is read again; the item passed in is not used.
    m_downloadFolder->setText(GetSetting("download_folder"));
}

void SharingOptionsPage::RefreshRow(ItemPtr folder)
{
    QTreeWidgetItem* row = RowOf(folder);
    // A missing row is created with the path as its tooltip, so a path cut off by the column width
    // can still be read.
    if (!row) {
        row = new QTreeWidgetItem(m_folders, QStringList{folder.AsString()});
        row->setToolTip(0, folder.AsString());
    }
    // Column 1 is rewritten every time, so the same call serves both new folders and visibility
    // changes.
    row->setText(1, AccessibleToText(folder));
}

void SharingOptionsPage::OnContextMenu(const QPoint& pos)
{
    // Right-clicking empty space shows no menu.
    if (!m_folders->itemAt(pos))
        return;
    // The menu lives on the stack and is destroyed when exec returns and the function ends.
    QMenu menu(this);
    QAction* permissions = menu.addAction(tr("Set Folder Permissions"));
    QAction* unshare = menu.addAction(tr("Unshare Folder"));
    QAction* chosen = menu.exec(m_folders->viewport()->mapToGlobal(pos));
    // The selection is read after the menu closes; "Unshare Folder" goes through the same
    // "unshare_folder" action as the button.
    const QList<ItemPtr> folders = SelectedFolders();
    if (chosen == permissions && !folders.isEmpty())
        emit EditPermissionsRequested(folders.first());
    else if (chosen == unshare)
        emit ActionRequested(m_folders, QStringLiteral("unshare_folder"));
}
