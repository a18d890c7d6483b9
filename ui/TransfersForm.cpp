/*
 * Builds the transfers page: a vertical splitter with the download tree on top and, below it, the
 * upload tree under a row of clearing and upload controls. The constructor only builds widgets and
 * wires the controls to settings and the queue manager. Init must run afterwards: it creates the
 * two TransferTreeModels, configures the trees, registers the toolbar actions and adds the data
 * handlers that keep the controls and the completion alerts in step with the graph. User and
 * folder rows are expanded from per-tree flags on reset, on insertion and when toggled. Download
 * completions are gathered as they happen, then announced and optionally cleared one event-loop
 * turn later, while EveryHalfMinute drops spent event anchors and stale uploads.
 */
#include "ui/TransfersForm.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/TransferClearing.h"
#include "presentation/TransferTreeModel.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/TransferProgressDelegate.h"
#include "ui/UserMenu.h"

namespace {
// A change to any of these settings, wherever it comes from, rereads every control; Init watches
// each one.
const char* const kBoundSettings[] = {"upload_slots", "upload_speed_limit", "upload_speed_limit_enabled",
                                      "clear_complete_downloads", "clear_complete_aborted_uploads"};

// e.g. OnOff("Expand Users", true) gives "Expand Users [on]".
QString OnOff(const QString& text, bool on)
{
    return text + (on ? QStringLiteral(" [on]") : QStringLiteral(" [off]"));
}

// Paths are held with backslashes and converted to the file system's form before they are opened.
void OpenPath(const QString& backslashPath)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(TransferPaths::ToFileSystem(backslashPath)));
}
}  // namespace

TransfersForm::TransfersForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("transfersForm"));
    m_downloadTree = new QTreeView;
    m_uploadTree = new QTreeView;
    m_clearDownloads = new QCheckBox(tr("Clear Complete Downloads"));
    m_clearDownloads->setObjectName(QStringLiteral("clearCompleteDownloads"));
    m_clearUploads = new QCheckBox(tr("Clear Complete/Aborted Uploads"));
    m_clearUploads->setObjectName(QStringLiteral("clearCompleteAbortedUploads"));
    m_uploadSlots = new QSpinBox;
    m_uploadSlots->setObjectName(QStringLiteral("uploadSlots"));
    m_uploadSlots->setRange(1, 99);
    m_limitEnabled = new QCheckBox(tr("Limit Upload Speed to"));
    m_limitEnabled->setObjectName(QStringLiteral("limitUploadSpeed"));
    m_limit = new QSpinBox;
    m_limit->setObjectName(QStringLiteral("uploadSpeedLimit"));
    m_limit->setRange(1, 1000000);
    m_limit->setAccessibleName(tr("Upload speed limit in kilobytes per second"));
    auto* slotsLabel = new QLabel(tr("Upload Slots"));
    slotsLabel->setBuddy(m_uploadSlots);
    auto* unit = new QLabel(tr("Kilobytes Per Second"));

    // Two rows, so that every text shows whole on a window of 900 pixels.
    auto* clearing = new QHBoxLayout;
    clearing->addWidget(m_clearDownloads);
    clearing->addStretch();
    clearing->addWidget(m_clearUploads);
    auto* uploadControls = new QHBoxLayout;
    uploadControls->addWidget(slotsLabel);
    uploadControls->addWidget(m_uploadSlots);
    uploadControls->addSpacing(12);
    uploadControls->addWidget(m_limitEnabled);
    uploadControls->addWidget(m_limit);
    uploadControls->addWidget(unit);
    uploadControls->addStretch();
    auto* controls = new QVBoxLayout;
    controls->addLayout(clearing);
    controls->addLayout(uploadControls);

    auto* uploads = new QWidget;
    auto* uploadLayout = new QVBoxLayout(uploads);
    uploadLayout->setContentsMargins(0, 0, 0, 0);
    // The row of upload controls never widens the window beyond what a
    // person left it at: on a narrow window it is cut, not the window grown.
    auto* controlRow = new QWidget;
    controlRow->setLayout(controls);
    // Ignored width lets the layout give the row less than its minimum width; Fixed keeps its
    // height.
    controlRow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    controls->setContentsMargins(0, 0, 0, 0);
    uploadLayout->addWidget(controlRow);
    uploadLayout->addWidget(m_uploadTree);
    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_downloadTree);
    splitter->addWidget(uploads);
    // Of the extra height, downloads get two thirds and uploads one third.
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter);

    // The clearing checkboxes only write their settings; the queue manager is not told about them.
    connect(m_clearDownloads, &QCheckBox::toggled, this,
            [](bool on) { SetSettingBool("clear_complete_downloads", on); });
    connect(m_clearUploads, &QCheckBox::toggled, this,
            [](bool on) { SetSettingBool("clear_complete_aborted_uploads", on); });
    // Slot count and the limit switch go straight to the queue manager and are dropped when there
    // is none.
    connect(m_uploadSlots, &QSpinBox::valueChanged, this, [](int count) {
        if (transferQueueManager)
            transferQueueManager->SetUploadSlots(count);
    });
    connect(m_limitEnabled, &QCheckBox::toggled, this, [](bool on) {
        if (transferQueueManager)
            transferQueueManager->EnableUploadSpeedLimit(on);
    });
    // The limit is stored in settings, and then the manager is asked to determine the upload speed
    // limit again.
    connect(m_limit, &QSpinBox::valueChanged, this, [](int kib) {
        SetSetting("upload_speed_limit", Value(kib));
        if (transferQueueManager)
            transferQueueManager->DetermineUploadSpeedLimit();
    });
}

TransfersForm::~TransfersForm()
{
    // Removes the handlers Init added, so none of them runs on a destroyed form.
    RemoveDataHandlers();
}

QTreeView* TransfersForm::MakeTree(TransferTreeModel* model, const QString& name, const QString& accessibleName)
{
    // The tree is chosen by name: any name other than "downloadTree" configures the upload tree.
    QTreeView* tree = name == u"downloadTree" ? m_downloadTree : m_uploadTree;
    tree->setObjectName(name);
    tree->setAccessibleName(accessibleName);
    tree->setModel(model);
    // The delegate is parented to the tree, so it lives as long as the tree does.
    tree->setItemDelegateForColumn(TransferTreeModel::ProgressColumn, new TransferProgressDelegate(tree));
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->header()->setStretchLastSection(false);
    // Wide enough for the bytes and the percentage of a big file on one line.
    tree->header()->resizeSection(TransferTreeModel::ProgressColumn,
                                  tree->fontMetrics().horizontalAdvance(QStringLiteral("0,000,000,000 (00.0%)")) + 16);
    // Each expand or collapse in the view is passed on to the model's SetExpanded.
    connect(tree, &QTreeView::expanded, model, [model](const QModelIndex& at) { model->SetExpanded(at, true); });
    connect(tree, &QTreeView::collapsed, model, [model](const QModelIndex& at) { model->SetExpanded(at, false); });
    return tree;
}

void TransfersForm::Init()
{
    m_downloads = new TransferTreeModel(TransferTreeModel::Kind::Downloads, this);
    m_uploads = new TransferTreeModel(TransferTreeModel::Kind::Uploads, this);
    MakeTree(m_downloads, QStringLiteral("downloadTree"), tr("Downloads"));
    MakeTree(m_uploads, QStringLiteral("uploadTree"), tr("Uploads"));
    // Connected without a null check, so Init needs transferQueueManager to exist.
    connect(transferQueueManager, &TransferQueueManager::DownloadProgressed, m_downloads,
            &TransferTreeModel::OnEntryProgressed);
    connect(transferQueueManager, &TransferQueueManager::UploadProgressed, m_uploads,
            &TransferTreeModel::OnEntryProgressed);

    for (QTreeView* tree : {m_downloadTree, m_uploadTree}) {
        const bool downloads = tree == m_downloadTree;
        // New rows take the tree's current expansion flags, and a model reset applies them to the
        // whole tree again.
        connect(tree->model(), &QAbstractItemModel::rowsInserted, this,
                [this, tree](const QModelIndex& parent, int first, int last) {
                    OnRowsInserted(tree, parent, first, last);
                });
        // The flags are read through this when the reset happens, so they are the current ones,
        // not those at connection time.
        connect(tree->model(), &QAbstractItemModel::modelReset, this, [this, tree, downloads] {
            ApplyExpansion(tree, downloads ? m_expandDownloadUsers : m_expandUploadUsers,
                           downloads ? m_expandDownloadFolders : m_expandUploadFolders);
        });
    }

    m_downloadTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_downloadTree, &QWidget::customContextMenuRequested, this, &TransfersForm::OnDownloadContextMenu);
    connect(m_downloadTree, &QTreeView::doubleClicked, this, &TransfersForm::OpenDownload);
    m_uploadTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_uploadTree, &QWidget::customContextMenuRequested, this, &TransfersForm::OnUploadContextMenu);
    // Lets eventFilter take the Delete key on the download tree.
    m_downloadTree->installEventFilter(this);

    // Two commands of the download tree that the program's sets lack.
    actionBar->AddSetAction(QStringLiteral("downloads"), QStringLiteral("remove_download"), tr("Remove"),
                            QStringLiteral(":/icons/remove_icon"), true);
    actionBar->AddSetAction(QStringLiteral("downloads"), QStringLiteral("dl_add_user"), tr("Add User"),
                            QStringLiteral(":/icons/add_user_icon"), true);
    actionBar->RegisterWidget(m_downloadTree, QStringLiteral("downloads"));
    actionBar->RegisterWidget(m_uploadTree, QStringLiteral("uploads"));
    // Runs after RegisterWidget, since the [on]/[off] texts are set per registered widget.
    UpdateExpandTexts();
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &TransfersForm::OnActionTriggered);

    // Status changes of download entries feed the completion alerts, and removals keep
    // m_completing free of entries that are gone.
    AddConnectionHandler("download_entry", "download_entry_status", &TransfersForm::OnDownloadStatus);
    AddItemRemovedHandler("download_entry", &TransfersForm::OnDownloadRemoved);
    for (const char* setting : kBoundSettings) {
        // Each path starts at the global item named by the setting and follows its global_value
        // partner, so a change of the value reaches OnSettingChanged.
        auto* path = new PathNode(d.GetType("global")->GetItem(Value(setting)));
        new PathNode(path, "global_value", PathNodeRelation::GetsPartner);
        AddPathHandler(path, &TransfersForm::OnSettingChanged);
    }
    ReadSettings();
}

void TransfersForm::OnSettingChanged(ItemPtr)
{
    ReadSettings();
}

void TransfersForm::ReadSettings()
{
    // Signals are blocked while the controls are set, so reading settings neither writes them back
    // nor calls the queue manager.
    const QSignalBlocker b1(m_clearDownloads), b2(m_clearUploads), b3(m_uploadSlots), b4(m_limitEnabled), b5(m_limit);
    m_clearDownloads->setChecked(GetSettingBool("clear_complete_downloads"));
    m_clearUploads->setChecked(GetSettingBool("clear_complete_aborted_uploads"));
    m_uploadSlots->setValue(int(GetSettingInt("upload_slots")));
    m_limitEnabled->setChecked(GetSettingBool("upload_speed_limit_enabled"));
    m_limit->setValue(int(GetSettingInt("upload_speed_limit")));
}

void TransfersForm::ApplyExpansion(QTreeView* tree, bool users, bool folders)
{
    QAbstractItemModel* model = tree->model();
    // Only two levels are touched: top-level user rows and their direct folder children; deeper
    // rows keep their state.
    for (int u = 0; u < model->rowCount(); ++u) {
        const QModelIndex user = model->index(u, 0);
        tree->setExpanded(user, users);
        for (int f = 0; f < model->rowCount(user); ++f)
            tree->setExpanded(model->index(f, 0, user), folders);
    }
}

void TransfersForm::OnRowsInserted(QTreeView* tree, const QModelIndex& parent, int first, int last)
{
    const bool downloads = tree == m_downloadTree;
    const bool users = downloads ? m_expandDownloadUsers : m_expandUploadUsers;
    const bool folders = downloads ? m_expandDownloadFolders : m_expandUploadFolders;
    QAbstractItemModel* model = tree->model();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // A new user row takes the user flag, and the folder rows it already holds take the folder
        // flag, since they arrive with it.
        if (!parent.isValid()) {
            tree->setExpanded(index, users);
            for (int f = 0; f < model->rowCount(index); ++f)
                tree->setExpanded(model->index(f, 0, index), folders);
        } else if (!parent.parent().isValid()) {
            tree->setExpanded(index, folders);
        }
    }
}

void TransfersForm::UpdateExpandTexts()
{
    actionBar->SetWidgetActionText(m_downloadTree, QStringLiteral("expand_download_users"),
                                   OnOff(tr("Expand Users"), m_expandDownloadUsers));
    actionBar->SetWidgetActionText(m_downloadTree, QStringLiteral("expand_download_folders"),
                                   OnOff(tr("Expand Folders"), m_expandDownloadFolders));
    actionBar->SetWidgetActionText(m_uploadTree, QStringLiteral("expand_upload_users"),
                                   OnOff(tr("Expand Users"), m_expandUploadUsers));
    actionBar->SetWidgetActionText(m_uploadTree, QStringLiteral("expand_upload_folders"),
                                   OnOff(tr("Expand Folders"), m_expandUploadFolders));
}

void TransfersForm::OnActionTriggered(QWidget* widget, QString id)
{
    if (widget == m_downloadTree) {
        if (id == u"expand_download_users")
            m_expandDownloadUsers = !m_expandDownloadUsers;
        else if (id == u"expand_download_folders")
            m_expandDownloadFolders = !m_expandDownloadFolders;
        else if (id == u"clear_complete_downloads")
            for (const ItemPtr& entry : TransferClearing::CompleteDownloads())
                transferQueueManager->RemoveDownload(entry);
        else if (id == u"remove_download")
            RemoveSelectedDownloads();
        else if (id == u"dl_add_user") {
            // As the main window's "add_user": the user list follows the item.
            const QString user = m_downloads->UserAt(m_downloadTree->currentIndex());
            // An empty user name gives a null item, so nothing is added.
            ItemPtr userItem = user.isEmpty() ? ItemPtr() : d.GetType("user")->GetItem(Value(user));
            // Adds the item only when it is not already in the list, so using the action twice
            // still adds one entry.
            if (!userItem.IsNull() && !userItem.IsConnected("in_user_list"))
                userItem.NewItem("in_user_list");
        }
        // Only the expand actions apply expansion again and relabel; e.g. turning users off
        // collapses every user row.
        if (id.startsWith(u"expand_download_")) {
            ApplyExpansion(m_downloadTree, m_expandDownloadUsers, m_expandDownloadFolders);
            UpdateExpandTexts();
        }
    } else if (widget == m_uploadTree) {
        if (id == u"expand_upload_users")
            m_expandUploadUsers = !m_expandUploadUsers;
        else if (id == u"expand_upload_folders")
            m_expandUploadFolders = !m_expandUploadFolders;
        else if (id == u"clear_complete_and_aborted_uploads")
            for (const ItemPtr& entry : TransferClearing::FinishedUploads())
                transferQueueManager->RemoveUpload(entry);
        if (id.startsWith(u"expand_upload_")) {
            ApplyExpansion(m_uploadTree, m_expandUploadUsers, m_expandUploadFolders);
            UpdateExpandTexts();
        }
    }
}

bool TransfersForm::eventFilter(QObject* watched, QEvent* event)
{
    // Delete on the download tree is consumed by returning true, so the tree does not act on it as
    // well; every other event goes on.
    if (watched == m_downloadTree && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        RemoveSelectedDownloads();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

ItemSet TransfersForm::SelectedDownloads() const
{
    ItemSet entries;
    // Each selected row adds every entry the model reports under it, so selecting a user row picks
    // all of that user's entries.
    for (const QModelIndex& row : m_downloadTree->selectionModel()->selectedRows())
        entries.Add(m_downloads->EntriesUnder(row));
    return entries;
}

void TransfersForm::RemoveSelectedDownloads()
{
    for (const ItemPtr& entry : SelectedDownloads())
        transferQueueManager->RemoveDownload(entry);
}

void TransfersForm::OpenDownload(const QModelIndex& index)
{
    // Only rows the model maps to an entry open anything; the completion flag lets the manager
    // pick the path for the entry's state.
    if (const ItemPtr entry = m_downloads->EntryAt(index)) {
        const bool complete = entry["download_entry_status"].AsStdString() == "complete";
        OpenPath(transferQueueManager->GetDownloadTargetPath(entry, complete));
    }
}

void TransfersForm::OnDownloadContextMenu(const QPoint& at)
{
    const ItemSet entries = SelectedDownloads();
    // No menu when nothing is selected.
    if (entries.empty())
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("downloadMenu"));
    // popup returns at once, so the menu frees itself when it is closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    DownloadMenuOptions(menu, entries, this);
    // The user options follow the row under the cursor, not the selection.
    const QString user = m_downloads->UserAt(m_downloadTree->indexAt(at));
    if (!user.isEmpty())
        UserMenuOptions(menu, user, this);
    // popup, never exec: nothing may wait on a menu.
    menu->popup(m_downloadTree->viewport()->mapToGlobal(at));
}

void TransfersForm::OnUploadContextMenu(const QPoint& at)
{
    // The upload menu holds only user options, so it needs a user row under the cursor.
    const QString user = m_uploads->UserAt(m_uploadTree->indexAt(at));
    if (user.isEmpty())
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("uploadMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    UserMenuOptions(menu, user, this);
    menu->popup(m_uploadTree->viewport()->mapToGlobal(at));
}

void TransfersForm::DownloadMenuOptions(QMenu* menu, ItemSet entries, QObject* receiver)
{
    // Without a receiver the actions live as long as the menu.
    if (!receiver)
        receiver = menu;
    const bool many = entries.size() > 1;
    // first stands for the whole selection in Open Folder, Open File and Re-run Search.
    const ItemPtr first = entries;
    const bool firstComplete = first["download_entry_status"].AsStdString() == "complete";
    menu->addAction(tr("Open Folder"), receiver, [first, firstComplete] {
        OpenPath(transferQueueManager->GetDownloadTargetFolder(first, firstComplete));
    });
    // Open File is offered only for a single complete entry.
    if (!many && firstComplete)
        menu->addAction(tr("Open File"), receiver,
                        [first] { OpenPath(transferQueueManager->GetDownloadTargetPath(first, true)); });
    menu->addAction(QIcon(QStringLiteral(":/icons/transfer_icon")), many ? tr("Retry downloads") : tr("Retry download"),
                    receiver, [entries] {
                        for (const ItemPtr& entry : entries)
                            transferQueueManager->RequeueDownload(entry);
                    });
    menu->addSeparator();
    menu->addAction(many ? tr("Remove downloads") : tr("Remove download"), receiver, [entries] {
        for (const ItemPtr& entry : entries)
            transferQueueManager->RemoveDownload(entry);
    });
    using DownloadAlerts::Kind;
    const std::pair<Kind, QString> alerts[] = {{Kind::File, tr("File download completes")},
                                               {Kind::Folder, tr("Folder download completes")},
                                               {Kind::User, tr("All downloads from user complete")}};
    QMenu* notify = nullptr;
    // The Notify submenu is created for the first alert kind that applies, so no empty submenu
    // appears.
    for (const auto& [kind, text] : alerts) {
        if (!DownloadAlerts::CanAdd(kind, entries))
            continue;
        if (!notify)
            notify = menu->addMenu(QIcon(QStringLiteral(":/icons/alert_icon")), tr("Notify me when..."));
        // kind = kind copies the structured binding, which a lambda cannot capture directly before
        // C++20.
        notify->addAction(text, receiver, [kind = kind, entries] { DownloadAlerts::Add(kind, entries); });
    }
    // Offered only where the schema relates download entries to search text and the first entry
    // has one.
    if (d.GetType("download_entry")->IsRelated(d.GetType("search_request_text")))
        if (const ItemPtr search = first["search_request_text"]) {
            const QString query = search.AsString();
            menu->addAction(tr("Re-run Search: ") + query, receiver, [query] {
                // Does nothing when there is no server.
                if (gp_server)
                    gp_server->FileSearch(query, false);
            });
        }
}

void TransfersForm::OnDownloadStatus(ConnectionInfo& info)
{
    // Only changes to "complete" count.
    if (info.to.AsStdString() != "complete")
        return;
    // What the alerts announce is decided at the completion itself: taken a
    // turn later, two entries of one folder completing in the same turn would
    // each see the folder complete and announce it before the file.
    if (m_completing.empty() && m_completionEvents.isEmpty())
        QTimer::singleShot(0, this, &TransfersForm::FlushCompletions);
    m_completionEvents << DownloadAlerts::TakeCompletionEvents(info.from);
    m_completing.insert(info.from);
}

void TransfersForm::FlushCompletions()
{
    // The manager is still finishing the entries (moving the file, recording
    // it) when they turn complete: announced and cleared on the next turn,
    // unless an entry is gone or requeued by then.
    for (const QString& text : std::exchange(m_completionEvents, {}))
        AddCompletionEvent(text);
    // Both queues are emptied before anything else runs, so a completion raised during the flush
    // schedules a new one.
    const ItemSet completing = std::exchange(m_completing, {});
    if (!GetSettingBool("clear_complete_downloads"))
        return;
    // An entry requeued by now is no longer complete and is kept.
    for (const ItemPtr& entry : completing)
        if (entry["download_entry_status"].AsStdString() == "complete")
            transferQueueManager->RemoveDownload(entry);
}

void TransfersForm::OnDownloadRemoved(ItemPtr entry)
{
    // A removed entry leaves the batch, so the flush never touches it.
    m_completing.erase(entry);
}

void TransfersForm::AddCompletionEvent(const QString& text)
{
    if (!eventToolBar)
        return;
    // The toolbar keeps one button per widget: each event gets an invisible
    // widget of its own that hands the focus to the download tree.
    auto* anchor = new QWidget(this);
    anchor->setObjectName(QStringLiteral("completionEvent"));
    // Zero size and the tree as focus proxy: the anchor is never seen, and focusing it focuses the
    // download tree.
    anchor->setFixedSize(0, 0);
    anchor->setFocusPolicy(Qt::StrongFocus);
    anchor->setFocusProxy(m_downloadTree);
    // Held as QPointers so EveryHalfMinute can delete the anchors whose event is gone.
    m_eventAnchors.emplace_back(anchor);
    eventToolBar->AddEvent(QStringLiteral(":/icons/download_icon"), text, anchor, text);
}

void TransfersForm::EveryHalfMinute()
{
    // Events that were clicked away leave their anchors behind.
    std::erase_if(m_eventAnchors, [](const QPointer<QWidget>& anchor) {
        // An anchor stays while the toolbar still has a button for it; otherwise it is deleted
        // (deleting a null pointer does nothing) and dropped from the list.
        if (anchor && eventToolBar && eventToolBar->EventButton(anchor))
            return false;
        delete anchor.data();
        return true;
    });
    if (!GetSettingBool("clear_complete_aborted_uploads"))
        return;
    // When the setting is on, uploads counted as stale at the current time are removed.
    for (const ItemPtr& entry : TransferClearing::StaleUploads(QDateTime::currentDateTime()))
        transferQueueManager->RemoveUpload(entry);
}
