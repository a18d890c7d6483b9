/*
 * Converts a received listing into graph items one folder at a time. The folders are built either
 * in slices on a zero-interval timer (Start, BuildSlice) or all at once (BuildNow). m_byPath maps
 * each built path to its node number in m_folders, so that a later child can be linked to its
 * parent. The map is freed once building ends. m_finished gates TakeShare and TakeFolders, and the
 * destructor removes any share that was not taken.
 */
#include "presentation/UserShareBuilder.h"

#include <QElapsedTimer>
#include <QThreadPool>

#include "core/Data.h"
#include "core/Functions.h"
#include "net/InputStream.h"
#include "presentation/UserShareData.h"

UserShareBuilder::UserShareBuilder(FileInfoMap folders, QObject* parent)
    : QObject(parent), m_listing(std::move(folders))
{
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &UserShareBuilder::BuildSlice);
}

UserShareBuilder::~UserShareBuilder()
{
    // TakeShare leaves m_share null, so a handed-over share survives; an unfinished or untaken one
    // is removed from the graph.
    if (m_share)
        UserShareData::RemoveUserShare(m_share);
    ReleaseIndex();
}

void UserShareBuilder::ReleaseIndex()
{
    // A million paths take a while to free: a worker does it.
    if (m_byPath.size() > 10'000)
        QThreadPool::globalInstance()->start([paths = std::move(m_byPath)] {});
    // A moved-from map is valid but unspecified, so it is cleared to leave it surely empty.
    m_byPath.clear();
}

void UserShareBuilder::Start(qint64 sliceNs)
{
    m_sliceNs = sliceNs;
    m_timer.start();
}

ItemPtr UserShareBuilder::BuildNow()
{
    m_timer.stop();
    // Unlike BuildSlice, this path emits no Finished.
    while (BuildNextFolder()) {}
    m_finished = true;
    ReleaseIndex();
    return m_share;
}

ItemPtr UserShareBuilder::TakeShare()
{
    // Before finishing, this returns null and keeps the share, so the destructor still removes it.
    return m_finished ? std::exchange(m_share, ItemPtr()) : ItemPtr();
}

ShareFolderTree UserShareBuilder::TakeFolders()
{
    return m_finished ? std::exchange(m_folders, ShareFolderTree()) : ShareFolderTree();
}

void UserShareBuilder::BuildSlice()
{
    QElapsedTimer slice;
    slice.start();
    // The do-while builds at least one folder per turn, even when m_sliceNs is zero or negative.
    do {
        if (!BuildNextFolder()) {
            m_timer.stop();
            m_finished = true;
            ReleaseIndex();
            emit Finished(m_share);
            return;
        }
    } while (slice.nsecsElapsed() < m_sliceNs);
}

bool UserShareBuilder::BuildNextFolder()
{
    // The share is made on the first call, so an empty listing still yields an empty "user_share"
    // item.
    if (!m_share)
        m_share = d.GetType("user_share")->NewItem();
    if (m_listing.folders.empty())
        return false;
    Type* folderNameType = d.GetType("user_share_folder_name");
    Type* fileNameType = d.GetType("user_share_file_name");
    Type* sizeType = d.GetType("file_size");
    Type* bitrateType = d.GetType("bitrate");
    Type* lengthType = d.GetType("length_seconds");
    Type* modeType = d.GetType("bitrate_mode");
    // Extracting the node frees that part of the listing as it is built, and lets the key be moved
    // into m_byPath without a copy.
    auto built = m_listing.folders.extract(m_listing.folders.begin());
    std::string& path = built.key();
    const std::set<FileInfo>& files = built.mapped();
    // Map order is byte order of the path: a parent comes before its children.
    const ItemPtr folder = m_share.NewItem("user_share_folder");
    folder += folderNameType->GetItem(Value(ToQString(path)));
    int parentNode = -1;
    const std::string parentPath = GetParentFolder(path);
    // A path that is its own parent, or whose parent was not built, gets parentNode -1 and becomes
    // a root of m_folders.
    if (parentPath != path) {
        if (const auto parent = m_byPath.find(parentPath); parent != m_byPath.end()) {
            parentNode = parent->second;
            // The link is a pair of items, one under each folder, joined to each other.
            const ItemPtr up = folder.NewItem("user_share_folder_parent");
            const ItemPtr down =
                ItemPtr(m_folders.nodes[std::size_t(parentNode)].folder).NewItem("user_share_folder_child");
            up += down;
        }
    }
    m_byPath.emplace(std::move(path), m_folders.Add(folder.get(), parentNode));
    for (const FileInfo& info : files) {
        const ItemPtr file = folder.NewItem("user_share_file");
        file += fileNameType->GetItem(Value(ToQString(info.name)));
        file += sizeType->GetItem(Value(static_cast<unsigned long long>(info.size)));
        // Only attribute codes 0, 1 and 2 are kept; any other code is dropped. A mode value of 0
        // becomes "cbr" and any other value becomes "vbr".
        for (const auto& [code, value] : info.attributes.attributes) {
            if (code == 0)
                file += bitrateType->GetItem(Value(value));
            else if (code == 1)
                file += lengthType->GetItem(Value(value));
            else if (code == 2)
                file += modeType->GetItem(Value(value == 0 ? "cbr" : "vbr"));
        }
    }
    ++m_foldersBuilt;
    return true;
}
