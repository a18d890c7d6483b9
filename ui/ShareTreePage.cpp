/*
 * Builds a two-pane share browser in which a stacked widget switches between a rich-text message
 * label and a splitter holding the folder tree beside the filter line and file list. Choosing a
 * folder hands it to the file model together with the folder model's Passes predicate, so the file
 * list shows only files that pass the current filter. Filter text is debounced, parsed, and handed
 * to the folder model, whose FilterApplied signal expands the tree and refreshes the file list.
 * m_share is the shown share: it is released in slices when replaced and on destruction, after
 * both models have let go of it. m_expandDepth records how far "expand_level" has opened the tree
 * and drives that action's label.
 */
#include "ui/ShareTreePage.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <memory>

#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareData.h"
#include "transfers/FilterParser.h"
#include "ui/ActionSetToolBar.h"

// The child widgets start without parents and get them when they are placed in layouts, the stack
// or the splitter; the timer and both models are parented to the page directly.
ShareTreePage::ShareTreePage(const QString& user, const QString& folderSet, const QString& fileSet, QWidget* parent)
    : QWidget(parent),
      m_user(user),
      m_stack(new QStackedWidget),
      m_message(new QLabel),
      m_folderTree(new QTreeView),
      m_fileList(new QTreeView),
      m_filter(new QLineEdit),
      m_filterDelay(new QTimer(this)),
      m_folders(new ShareFolderModel(this)),
      m_files(new ShareFileModel(this))
{
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setTextFormat(Qt::RichText);
    m_message->setOpenExternalLinks(true);
    m_filter->setPlaceholderText(tr("Filter"));
    m_filter->setAccessibleName(tr("Filter"));
    m_folderTree->setModel(m_folders);
    m_folderTree->setHeaderHidden(true);
    m_folderTree->setUniformRowHeights(true);
    m_folderTree->setAccessibleName(tr("Folders"));
    m_fileList->setModel(m_files);
    m_fileList->setRootIsDecorated(false);
    m_fileList->setUniformRowHeights(true);
    m_fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_fileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_fileList->setAccessibleName(tr("Files"));
    // Names matter most: the name column takes the room, the others fit.
    m_fileList->header()->setStretchLastSection(false);
    m_fileList->header()->setSectionResizeMode(ShareFileModel::FileColumn, QHeaderView::Stretch);
    m_fileList->header()->setSectionResizeMode(ShareFileModel::SizeColumn, QHeaderView::ResizeToContents);
    m_fileList->header()->setSectionResizeMode(ShareFileModel::AttributesColumn, QHeaderView::ResizeToContents);
    // The file model reads the page's own icon map through this pointer, so SetFileIcon only has
    // to change the map and call IconsChanged.
    m_files->SetIcons(&m_fileIcons);

    auto* files = new QWidget;
    auto* fileLayout = new QVBoxLayout(files);
    fileLayout->setContentsMargins(0, 0, 0, 0);
    fileLayout->addWidget(m_filter);
    fileLayout->addWidget(m_fileList);
    auto* splitter = new QSplitter;
    splitter->addWidget(m_folderTree);
    splitter->addWidget(files);
    // The file pane gets stretch 2 while the folder tree keeps 0, so extra width on resize goes to
    // the files.
    splitter->setStretchFactor(1, 2);
    // The message pane is index 0 and the splitter index 1; ShowShare depends on that order when
    // it calls setCurrentIndex(1).
    m_stack->addWidget(m_message);
    m_stack->addWidget(splitter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    setFocusProxy(m_folderTree);

    connect(m_folderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ShareTreePage::OnFolderSelected);
    // Qt::UniqueConnection makes this a no-op while the existing connection to the same selection
    // model still stands, so resets never add duplicate calls to OnFolderSelected.
    connect(m_folders, &QAbstractItemModel::modelReset, this, [this] {
        connect(m_folderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
                &ShareTreePage::OnFolderSelected, Qt::UniqueConnection);
    });
    // Each keystroke restarts the single-shot timer, so typing "mp3" quickly fires ApplyFilter
    // once, 250 ms after the last key.
    m_filterDelay->setSingleShot(true);
    m_filterDelay->setInterval(250);
    connect(m_filterDelay, &QTimer::timeout, this, &ShareTreePage::ApplyFilter);
    connect(m_filter, &QLineEdit::textChanged, m_filterDelay, qOverload<>(&QTimer::start));
    connect(m_folders, &ShareFolderModel::FilterApplied, this, &ShareTreePage::OnFilterApplied);

    // The file list joins a toolbar set only when fileSet is non-empty.
    actionBar->RegisterWidget(m_folderTree, folderSet);
    if (!fileSet.isEmpty())
        actionBar->RegisterWidget(m_fileList, fileSet);
}

// Both models drop the share before its items are removed, so neither keeps pointers into items
// being freed.
ShareTreePage::~ShareTreePage()
{
    m_files->SetFolder(ItemPtr());
    m_folders->SetShare(ItemPtr());
    UserShareData::RemoveUserShareInSlices(m_share);
}

bool ShareTreePage::Owns(QWidget* widget) const
{
    return widget == m_folderTree || widget == m_fileList;
}

void ShareTreePage::ShowMessage(const QString& richText)
{
    m_message->setText(richText);
    m_stack->setCurrentWidget(m_message);
}

void ShareTreePage::ShowShare(ItemPtr share, ShareFolderTree folders)
{
    // Shown before the model takes the share: showing lays out the tree at
    // once, the model's reset only on a later turn (100,000 rows take a while).
    m_stack->setCurrentIndex(1);
    // The file list is emptied first so it never shows a folder of the old share while the folder
    // model switches.
    m_files->SetFolder(ItemPtr());
    m_folders->SetShare(share, std::move(folders));
    // std::exchange stores the new share and passes the old one on to be released in slices.
    UserShareData::RemoveUserShareInSlices(std::exchange(m_share, share));
    // Icons are keyed by raw item pointers of the old share, so they are dropped along with it.
    m_fileIcons.clear();
    SetExpandDepth(0);
    // A filter typed before the listing arrived is applied to the new share too.
    if (!m_filter->text().isEmpty())
        ApplyFilter();
}

void ShareTreePage::ExpandAll()
{
    // A flat tree has nothing to open: expanding would only lay out every
    // row at once (100,000 in a large listing) before the view does anyway.
    if (m_folders->Depth() > 1)
        m_folderTree->expandAll();
    // Setting the depth to the full Depth() makes a later "expand_level" press return at once.
    SetExpandDepth(m_folders->Depth());
}

void ShareTreePage::SetExpandDepth(int depth)
{
    m_expandDepth = depth;
    // For example, depth 2 gives "Expand Level [2]", and depth 0 gives the plain label.
    actionBar->SetWidgetActionText(m_folderTree, QStringLiteral("expand_level"),
                                   depth == 0 ? tr("Expand Level") : tr("Expand Level [%1]").arg(depth));
}

void ShareTreePage::OnFolderSelected()
{
    const ItemPtr folder = m_folders->FolderAt(m_folderTree->currentIndex());
    // The predicate asks the folder model, so the file list follows whatever filter the folder
    // model currently holds.
    m_files->SetFolder(folder, [this](ItemPtr file) { return m_folders->Passes(file); });
}

void ShareTreePage::ApplyFilter()
{
    const QString text = m_filter->text().trimmed();
    // Empty or whitespace-only text clears the filter with an empty predicate and a minimum of 0.
    if (text.isEmpty()) {
        m_folders->StartFileFilter({}, 0);
        return;
    }
    // The parser is shared so the predicate's copy keeps it alive for as long as the folder model
    // holds that predicate.
    auto parser = std::make_shared<FilterParser>();
    parser->Parse(text);
    m_folders->StartFileFilter(
        [parser](ItemPtr file) {
            // Only the file's "user_share_file_name" is matched, and only an Accepted result lets
            // the file through.
            return parser->IsMatching(file["user_share_file_name"].AsString(), nullptr, file) == FilterParser::Accepted;
        },
        parser->MinFilesInFolder());
}

void ShareTreePage::OnFilterApplied()
{
    // When a filter is active the whole tree is opened so that matching folders are visible.
    if (m_folders->IsFiltered())
        m_folderTree->expandAll();
    // Re-selecting the current folder rebuilds the file list under the new predicate.
    OnFolderSelected();
}

void ShareTreePage::SetFileIcon(ItemPtr file, const QString& icon)
{
    m_fileIcons[file.get()] = icon;
    m_files->IconsChanged();
}

void ShareTreePage::SetFolderIcon(ItemPtr folder, const QString& icon)
{
    m_folders->SetFolderIcon(folder, icon);
}

// Only actions for the folder tree are handled here; anything else is ignored.
void ShareTreePage::OnActionTriggered(QWidget* widget, const QString& id)
{
    if (widget != m_folderTree)
        return;
    if (id == u"expand_all") {
        ExpandAll();
    } else if (id == u"collapse_all") {
        m_folderTree->collapseAll();
        SetExpandDepth(0);
    } else if (id == u"expand_level") {
        // expandToDepth counts from 0 for the top-level rows.
        // Past the deepest folder there is nothing more to open.
        if (m_expandDepth >= m_folders->Depth())
            return;
        // With Depth() 3, successive presses expand to depths 0, 1 and 2 and label the action [1],
        // [2], [3]; a fourth press returns early.
        m_folderTree->expandToDepth(m_expandDepth);
        SetExpandDepth(m_expandDepth + 1);
    }
}
