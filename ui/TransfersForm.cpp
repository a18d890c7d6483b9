#include "ui/TransfersForm.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/TransferClearing.h"
#include "presentation/TransferTreeModel.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/TransferProgressDelegate.h"

namespace {
const char* const kBoundSettings[] = {"upload_slots", "upload_speed_limit", "upload_speed_limit_enabled",
                                      "clear_complete_downloads", "clear_complete_aborted_uploads"};

QString OnOff(const QString& text, bool on)
{
    return text + (on ? QStringLiteral(" [on]") : QStringLiteral(" [off]"));
}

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
    m_clearUploads = new QCheckBox(tr("Clear Complete/Aborted Uploads"));
    m_uploadSlots = new QSpinBox;
    m_uploadSlots->setRange(1, 99);
    m_limitEnabled = new QCheckBox(tr("Limit Upload Speed to"));
    m_limit = new QSpinBox;
    m_limit->setRange(0, 1000000);
    m_limit->setAccessibleName(tr("Upload speed limit in kilobytes per second"));
    auto* slotsLabel = new QLabel(tr("Upload Slots"));
    slotsLabel->setBuddy(m_uploadSlots);
    auto* unit = new QLabel(tr("Kilobytes Per Second"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(m_clearDownloads);
    controls->addStretch();
    controls->addWidget(slotsLabel);
    controls->addWidget(m_uploadSlots);
    controls->addWidget(m_limitEnabled);
    controls->addWidget(m_limit);
    controls->addWidget(unit);
    controls->addWidget(m_clearUploads);

    auto* uploads = new QWidget;
    auto* uploadLayout = new QVBoxLayout(uploads);
    uploadLayout->setContentsMargins(0, 0, 0, 0);
    uploadLayout->addLayout(controls);
    uploadLayout->addWidget(m_uploadTree);
    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_downloadTree);
    splitter->addWidget(uploads);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter);

    connect(m_clearDownloads, &QCheckBox::toggled, this,
            [](bool on) { SetSettingBool("clear_complete_downloads", on); });
    connect(m_clearUploads, &QCheckBox::toggled, this,
            [](bool on) { SetSettingBool("clear_complete_aborted_uploads", on); });
    connect(m_uploadSlots, &QSpinBox::valueChanged, this, [](int slots) {
        if (transferQueueManager)
            transferQueueManager->SetUploadSlots(slots);
    });
    connect(m_limitEnabled, &QCheckBox::toggled, this, [](bool on) {
        if (transferQueueManager)
            transferQueueManager->EnableUploadSpeedLimit(on);
    });
    connect(m_limit, &QSpinBox::valueChanged, this, [](int kib) {
        SetSetting("upload_speed_limit", Value(kib));
        if (transferQueueManager)
            transferQueueManager->DetermineUploadSpeedLimit();
    });
}

TransfersForm::~TransfersForm()
{
    RemoveDataHandlers();
}

QTreeView* TransfersForm::MakeTree(TransferTreeModel* model, const QString& name, const QString& accessibleName)
{
    QTreeView* tree = name == u"downloadTree" ? m_downloadTree : m_uploadTree;
    tree->setObjectName(name);
    tree->setAccessibleName(accessibleName);
    tree->setModel(model);
    tree->setItemDelegateForColumn(TransferTreeModel::ProgressColumn, new TransferProgressDelegate(tree));
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->header()->setStretchLastSection(false);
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
    connect(transferQueueManager, &TransferQueueManager::DownloadProgressed, m_downloads,
            &TransferTreeModel::OnEntryProgressed);
    connect(transferQueueManager, &TransferQueueManager::UploadProgressed, m_uploads,
            &TransferTreeModel::OnEntryProgressed);

    // New group rows open as the expansion modes say.
    for (QTreeView* tree : {m_downloadTree, m_uploadTree}) {
        const bool downloads = tree == m_downloadTree;
        const auto apply = [this, tree, downloads] {
            ApplyExpansion(tree, downloads ? m_expandDownloadUsers : m_expandUploadUsers,
                           downloads ? m_expandDownloadFolders : m_expandUploadFolders);
        };
        connect(tree->model(), &QAbstractItemModel::rowsInserted, this, apply);
        connect(tree->model(), &QAbstractItemModel::modelReset, this, apply);
    }

    m_downloadTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_downloadTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const ItemSet entries = SelectedDownloads();
        if (entries.empty())
            return;
        QMenu menu;
        DownloadMenuOptions(&menu, entries, this);
        menu.exec(m_downloadTree->viewport()->mapToGlobal(at));
    });
    connect(m_downloadTree, &QTreeView::doubleClicked, this, &TransfersForm::OpenDownload);
    auto* remove = new QShortcut(QKeySequence::Delete, m_downloadTree, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, &TransfersForm::RemoveSelectedDownloads);

    actionBar->RegisterWidget(m_downloadTree, QStringLiteral("downloads"));
    actionBar->RegisterWidget(m_uploadTree, QStringLiteral("uploads"));
    UpdateExpandTexts();
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &TransfersForm::OnActionTriggered);

    AddConnectionHandler("download_entry", "download_entry_status", &TransfersForm::OnDownloadStatus);
    for (const char* setting : kBoundSettings) {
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
    const QSignalBlocker b1(m_clearDownloads), b2(m_clearUploads), b3(m_uploadSlots), b4(m_limitEnabled),
        b5(m_limit);
    m_clearDownloads->setChecked(GetSettingBool("clear_complete_downloads"));
    m_clearUploads->setChecked(GetSettingBool("clear_complete_aborted_uploads"));
    m_uploadSlots->setValue(int(GetSettingInt("upload_slots")));
    m_limitEnabled->setChecked(GetSettingBool("upload_speed_limit_enabled"));
    m_limit->setValue(int(GetSettingInt("upload_speed_limit")));
}

void TransfersForm::ApplyExpansion(QTreeView* tree, bool users, bool folders)
{
    QAbstractItemModel* model = tree->model();
    for (int u = 0; u < model->rowCount(); ++u) {
        const QModelIndex user = model->index(u, 0);
        tree->setExpanded(user, users);
        for (int f = 0; f < model->rowCount(user); ++f)
            tree->setExpanded(model->index(f, 0, user), folders);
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
            const QString user = m_downloads->UserAt(m_downloadTree->currentIndex());
            if (!user.isEmpty() && gp_server)
                gp_server->AddUser(user);
        }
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

ItemSet TransfersForm::SelectedDownloads() const
{
    ItemSet entries;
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
    if (const ItemPtr entry = m_downloads->EntryAt(index)) {
        const bool complete = entry["download_entry_status"].AsStdString() == "complete";
        OpenPath(transferQueueManager->GetDownloadTargetPath(entry, complete));
    }
}

void TransfersForm::DownloadMenuOptions(QMenu* menu, ItemSet entries, QObject* receiver)
{
    const bool many = entries.size() > 1;
    const ItemPtr first = entries;
    const bool firstComplete = first["download_entry_status"].AsStdString() == "complete";
    menu->addAction(tr("Open Folder"), receiver, [first, firstComplete] {
        OpenPath(transferQueueManager->GetDownloadTargetFolder(first, firstComplete));
    });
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
    for (const auto& [kind, text] : alerts) {
        if (!DownloadAlerts::CanAdd(kind, entries))
            continue;
        if (!notify)
            notify = menu->addMenu(QIcon(QStringLiteral(":/icons/alert_icon")), tr("Notify me when..."));
        notify->addAction(text, receiver, [kind = kind, entries] { DownloadAlerts::Add(kind, entries); });
    }
    if (Type* text = d.HasType("search_request_text"); text && d.GetType("download_entry")->IsRelated(text))
        if (const ItemPtr search = first["search_request_text"]) {
            const QString query = search.AsString();
            menu->addAction(tr("Re-run Search: ") + query, receiver, [query] {
                if (gp_server)
                    gp_server->FileSearch(query, false);
            });
        }
}

void TransfersForm::OnDownloadStatus(ConnectionInfo& info)
{
    if (info.to.AsStdString() != "complete")
        return;
    // The manager is still finishing the entry: announce on the next turn.
    const ItemPtr entry = info.from;
    const std::uint64_t identity = entry->Identity();
    QTimer::singleShot(0, this, [this, entry, identity] {
        if (m_downloads->IndexOfEntry(entry).isValid() && entry->Identity() == identity)
            OnDownloadComplete(entry);
    });
}

void TransfersForm::OnDownloadComplete(ItemPtr entry)
{
    for (const QString& text : DownloadAlerts::TakeCompletionEvents(entry))
        if (eventToolBar)
            eventToolBar->AddEvent(QStringLiteral(":/icons/download_icon"), text, m_downloadTree, text);
    if (GetSettingBool("clear_complete_downloads"))
        transferQueueManager->RemoveDownload(entry);
}

void TransfersForm::EveryHalfMinute()
{
    if (!GetSettingBool("clear_complete_aborted_uploads"))
        return;
    for (const ItemPtr& entry : TransferClearing::StaleUploads(QDateTime::currentDateTime()))
        transferQueueManager->RemoveUpload(entry);
}
