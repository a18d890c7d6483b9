/*
 * Shows one user's share in a ShareTreePage tab and lets the person download from it. A
 * "user_share_tab" item named by the form is attached to the user's item; SetShare runs a
 * UserShareBuilder over the folder map, and OnShareBuilt shows its result, attaches the share to
 * the user and goes to any folder BrowseToFolder asked for meanwhile. Success and connection
 * failure both announce the tab on the event toolbar.
 */
#include "ui/ShareForm.h"

#include <QMenu>
#include <QTreeView>

#include "core/Functions.h"
#include "core/Settings.h"
#include "presentation/ShareDownloads.h"
#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareBuilder.h"
#include "ui/EventToolBar.h"

ShareForm::ShareForm(const QString& user, QWidget* parent)
    : ShareTreePage(user, QStringLiteral("share_folders"), QString(), parent)
{
    m_tab = d.GetType("user_share_tab")->GetItem(Value(this));
    d.GetType("user")->GetItem(Value(user)) += m_tab;

    // A double-click downloads the whole selection, not just the clicked row.
    connect(FileList(), &QTreeView::doubleClicked, this, [this] { DownloadSelectedFiles(); });
    FileList()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FileList(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!FileList()->indexAt(at).isValid())
            return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->setObjectName(QStringLiteral("fileMenu"));
        menu->addAction(QIcon(QStringLiteral(":/icons/download_icon")), tr("Download File(s)"), this,
                        &ShareForm::DownloadSelectedFiles);
        menu->popup(FileList()->viewport()->mapToGlobal(at));
    });
    FolderTree()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FolderTree(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The folder menu opens only when a folder lies under the pointer; the folder is captured
        // for a recursive download.
        const ItemPtr folder = Folders()->FolderAt(FolderTree()->indexAt(at));
        if (!folder)
            return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->setObjectName(QStringLiteral("folderMenu"));
        menu->addAction(QIcon(QStringLiteral(":/icons/download_icon")), tr("Download Folder"), this,
                        [this, folder] { DownloadFolder(folder, true); });
        menu->popup(FolderTree()->viewport()->mapToGlobal(at));
    });
}

ShareForm::~ShareForm()
{
    // The builder goes first, taking its connection to this form with it.
    m_builder.reset();
    if (m_tab)
        m_tab.Remove();
}

void ShareForm::SetShare(FileInfoMap folders)
{
    // Replacing m_builder destroys any earlier builder.
    m_builder = std::make_unique<UserShareBuilder>(std::move(folders));
    connect(m_builder.get(), &UserShareBuilder::Finished, this, &ShareForm::OnShareBuilt);
    m_builder->Start();
}

void ShareForm::OnShareBuilt()
{
    // Moving it out leaves m_builder empty; the builder is freed when this method returns.
    const std::unique_ptr<UserShareBuilder> builder = std::move(m_builder);
    const ItemPtr share = builder->TakeShare();
    ShowShare(share, builder->TakeFolders());
    d.GetType("user")->GetItem(Value(User())) += share;
    if (Folders()->FolderCount() == 0)
        ShowMessage(tr("No files returned. The user is either not sharing any files, or is sharing all of their "
                       "files privately."));
    else if (GetSettingBool("expand_new_shares"))
        ExpandAll();
    Announce();
    // std::exchange clears the request before browsing, so a pending folder is visited only once.
    if (!m_browseTo.isEmpty())
        BrowseToFolder(std::exchange(m_browseTo, QString()));
}

void ShareForm::Announce()
{
    if (eventToolBar)
        eventToolBar->AddEvent(QStringLiteral(":/icons/browse_icon"), User(), this, QString());
}

void ShareForm::ShowConnectionFailed()
{
    QString text = EscapeHTML(tr("A connection could not be successfully formed to the user. If this is happening "
                                 "to you a lot, "));
    const QString page = GetSetting("port_test_url");
    if (!page.isEmpty()) {
        const QString url = page + QStringLiteral("?port=") + GetSetting("listening_port");
        // The URL is escaped and its quotes turned into &quot; so it fits inside the href
        // attribute; a page P and port 2234 give "P?port=2234".
        text += QStringLiteral("<a href=\"%1\">%2</a>")
                    .arg(EscapeHTML(url).replace(u'"', QStringLiteral("&quot;")), EscapeHTML(tr("Check here")));
        text += EscapeHTML(tr(" to make sure that your port is open."));
    }
    ShowMessage(text);
    m_failed = true;
    Announce();
}

void ShareForm::BrowseToFolder(const QString& folder)
{
    // While building or before any share, the folder is kept for OnShareBuilt; a later request
    // replaces an earlier one.
    if (IsBuilding() || !Share()) {
        m_browseTo = folder;
        return;
    }
    const QModelIndex at = Folders()->IndexOfPath(folder);
    // A path not in the share is ignored.
    if (!at.isValid())
        return;
    FolderTree()->scrollTo(at);
    FolderTree()->setCurrentIndex(at);
}

void ShareForm::DownloadSelectedFiles()
{
    for (const QModelIndex& row : FileList()->selectionModel()->selectedRows()) {
        const ItemPtr file = Files()->FileAt(row);
        // The icon changes only when DownloadFile reports success.
        if (file && ShareDownloads::DownloadFile(User(), file))
            SetFileIcon(file, QStringLiteral(":/icons/download_icon"));
    }
}

void ShareForm::DownloadFolder(ItemPtr folder, bool recursive)
{
    ShareDownloads::DownloadFolder(User(), *Folders(), folder, recursive);
    // A recursive download marks the folder and all its descendants, and each one's
    // "user_share_file" items, whatever DownloadFolder did.
    for (const ItemPtr& each : recursive ? Folders()->FolderAndDescendants(folder) : std::vector<ItemPtr>{folder}) {
        SetFolderIcon(each, QStringLiteral(":/icons/download_icon"));
        for (const ItemPtr& file : each.GetItems("user_share_file"))
            SetFileIcon(file, QStringLiteral(":/icons/download_icon"));
    }
}
