/*
 * Builds one "Upload to" page for a user: it registers an "upload_share_tab" item connected to
 * that user, gathers the shared folders as that user may see them and hands them to a
 * UserShareBuilder. While the builder runs a message is shown and IsBuilding is true; its Finished
 * signal shows the result. Uploading a file joins its folder and file names into a path, queues it
 * for the user and marks the file's icon.
 */
#include "ui/UploadForm.h"

#include <QItemSelectionModel>
#include <QTreeView>

#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareBuilder.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"

UploadForm::UploadForm(const QString& user, QWidget* parent)
    : ShareTreePage(user, QStringLiteral("upload_folders"), QStringLiteral("upload_files"), parent)
{
    // The tab item is keyed by this page's pointer, so each page has its own, removed again by the
    // destructor.
    m_tab = d.GetType("upload_share_tab")->GetItem(Value(this));
    d.GetType("user")->GetItem(Value(user)) += m_tab;
    FileInfoMap folders;
    AttributeTranslationTable table;
    // Without a shared folders manager the builder starts from an empty map.
    if (sharedFoldersManager)
        sharedFoldersManager->GetSharedFilesAsUserShare(user, folders, table);
    // The page keeps this share itself: it never takes the place of the
    // user's browse listing.
    m_builder = std::make_unique<UserShareBuilder>(std::move(folders));
    connect(m_builder.get(), &UserShareBuilder::Finished, this, [this] {
        // Moving the builder out makes IsBuilding false before ShowShare runs, and the local
        // pointer deletes the builder when the lambda returns.
        const std::unique_ptr<UserShareBuilder> builder = std::move(m_builder);
        const ItemPtr share = builder->TakeShare();
        ShowShare(share, builder->TakeFolders());
    });
    ShowMessage(tr("Reading the shared folders..."));
    m_builder->Start();
    connect(FileList(), &QTreeView::doubleClicked, this, [this] { UploadSelectedFiles(); });
}

UploadForm::~UploadForm()
{
    // Deleting a builder that is still running first drops its connections, so the Finished lambda
    // cannot run on a page being destroyed.
    m_builder.reset();
    if (m_tab)
        m_tab.Remove();
}

void UploadForm::OnActionTriggered(QWidget* widget, const QString& id)
{
    // An action id counts only when raised by its own view; every other pair goes to
    // ShareTreePage.
    if (widget == FileList() && id == u"upload_share_file")
        UploadSelectedFiles();
    else if (widget == FolderTree() && id == u"upload_share_folder")
        UploadSelectedFolders();
    else
        ShareTreePage::OnActionTriggered(widget, id);
}

void UploadForm::Upload(ItemPtr file)
{
    // Example: folder "Music" and file "a.mp3" give the path "Music\a.mp3".
    const QString path = file["user_share_folder"]["user_share_folder_name"].AsString() + u'\\' +
        file["user_share_file_name"].AsString();
    if (transferQueueManager)
        transferQueueManager->AddUpload(User(), path);
    // The icon is set even when there is no transfer queue manager to take the upload.
    SetFileIcon(file, QStringLiteral(":/icons/upload_icon"));
}

void UploadForm::UploadSelectedFiles()
{
    for (const QModelIndex& row : FileList()->selectionModel()->selectedRows())
        if (const ItemPtr file = Files()->FileAt(row))
            Upload(file);
}

void UploadForm::UploadSelectedFolders()
{
    for (const QModelIndex& row : FolderTree()->selectionModel()->selectedRows())
        for (const ItemPtr& folder : Folders()->FolderAndDescendants(Folders()->FolderAt(row))) {
            SetFolderIcon(folder, QStringLiteral(":/icons/upload_icon"));
            for (const ItemPtr& file : folder.GetItems("user_share_file"))
                Upload(file);
        }
}
