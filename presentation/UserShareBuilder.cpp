#include "presentation/UserShareBuilder.h"

#include <QElapsedTimer>

#include "core/Data.h"
#include "core/Functions.h"
#include "net/InputStream.h"
#include "presentation/UserShareData.h"

UserShareBuilder::UserShareBuilder(FileInfoMap folders, QObject* parent)
    : QObject(parent), m_listing(std::move(folders))
{
    m_next = m_listing.folders.begin();
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &UserShareBuilder::BuildSlice);
}

UserShareBuilder::~UserShareBuilder()
{
    if (m_share)
        UserShareData::RemoveUserShare(m_share);
}

void UserShareBuilder::Start(qint64 sliceNs)
{
    m_sliceNs = sliceNs;
    m_timer.start();
}

ItemPtr UserShareBuilder::BuildNow()
{
    m_timer.stop();
    while (BuildNextFolder()) {}
    m_finished = true;
    return m_share;
}

ItemPtr UserShareBuilder::TakeShare()
{
    return m_finished ? std::exchange(m_share, ItemPtr()) : ItemPtr();
}

void UserShareBuilder::BuildSlice()
{
    QElapsedTimer slice;
    slice.start();
    do {
        if (!BuildNextFolder()) {
            m_timer.stop();
            m_finished = true;
            emit Finished(m_share);
            return;
        }
    } while (slice.nsecsElapsed() < m_sliceNs);
}

bool UserShareBuilder::BuildNextFolder()
{
    if (!m_share)
        m_share = d.GetType("user_share")->NewItem();
    if (m_next == m_listing.folders.end())
        return false;
    Type* folderNameType = d.GetType("user_share_folder_name");
    Type* fileNameType = d.GetType("user_share_file_name");
    Type* sizeType = d.GetType("file_size");
    Type* bitrateType = d.GetType("bitrate");
    Type* lengthType = d.GetType("length_seconds");
    Type* modeType = d.GetType("bitrate_mode");
    const auto& [path, files] = *m_next++;
    // Map order is byte order of the path: a parent comes before its children.
    const ItemPtr folder = m_share.NewItem("user_share_folder");
    folder += folderNameType->GetItem(Value(ToQString(path)));
    const std::string parentPath = GetParentFolder(path);
    if (parentPath != path) {
        if (const auto parent = m_byPath.find(parentPath); parent != m_byPath.end()) {
            const ItemPtr up = folder.NewItem("user_share_folder_parent");
            const ItemPtr down = ItemPtr(parent->second).NewItem("user_share_folder_child");
            up += down;
        }
    }
    m_byPath.emplace(path, folder.get());
    for (const FileInfo& info : files) {
        const ItemPtr file = folder.NewItem("user_share_file");
        file += fileNameType->GetItem(Value(ToQString(info.name)));
        file += sizeType->GetItem(Value(static_cast<unsigned long long>(info.size)));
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
