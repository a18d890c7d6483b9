/*
 * Shows the files of one listed folder as a flat table. SetFolder resets the model and keeps raw
 * pointers to the files that pass, in partner order. The data methods read the name, size and
 * attributes straight from each file item. Icons come from a map owned by the caller and are
 * looked up per cell of the File column. IconsChanged repaints only that column.
 */
#include "presentation/ShareFileModel.h"

#include <QGuiApplication>
#include <QIcon>

#include "core/Data.h"
#include "core/Functions.h"
#include "shares/SharedFoldersManager.h"

ShareFileModel::ShareFileModel(QObject* parent) : QAbstractTableModel(parent) {}

void ShareFileModel::SetFolder(ItemPtr folder, const std::function<bool(ItemPtr)>& passes)
{
    beginResetModel();
    m_folder = folder;
    m_files.clear();
    if (folder) {
        Type* fileType = d.GetType("user_share_file");
        // Reserves room for every file, even when the test lets only some through.
        m_files.reserve(folder->CountItems(fileType));
        folder->ForEachPartner(fileType, [&](Item* file) {
            if (!passes || passes(file))
                m_files.push_back(file);
        });
    }
    endResetModel();
}

ItemPtr ShareFileModel::FileAt(const QModelIndex& index) const
{
    // A row past the end, such as one from an index made before a reset, gives a null item.
    if (!index.isValid() || index.row() >= int(m_files.size()))
        return {};
    return m_files[std::size_t(index.row())];
}

QModelIndex ShareFileModel::IndexOfFile(ItemPtr file) const
{
    // A linear search: the File-column index of the first row holding that file.
    for (std::size_t n = 0; n < m_files.size(); ++n)
        if (m_files[n] == file.get())
            return index(int(n), 0);
    return {};
}

void ShareFileModel::SetIcons(const std::unordered_map<Item*, QString>* icons)
{
    // The map is not copied, so the caller keeps it alive while it is set. Null removes every
    // icon.
    m_icons = icons;
    IconsChanged();
}

void ShareFileModel::IconsChanged()
{
    if (!m_files.empty())
        emit dataChanged(index(0, FileColumn), index(int(m_files.size()) - 1, FileColumn),
                         {Qt::DecorationRole, IconNameRole});
}

int ShareFileModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_files.size());
}

int ShareFileModel::columnCount(const QModelIndex& parent) const
{
    // Three columns at the top level. A valid parent gets none, as a table has no children.
    return parent.isValid() ? 0 : AttributesColumn + 1;
}

QVariant ShareFileModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case FileColumn:
        return tr("File");
    case SizeColumn:
        return tr("Size");
    case AttributesColumn:
        return tr("Attributes");
    default:
        return {};
    }
}

QVariant ShareFileModel::data(const QModelIndex& index, int role) const
{
    const ItemPtr file = FileAt(index);
    if (!file)
        return {};
    QString icon;
    // Only the File column looks up an icon. Other columns get an empty name and so no decoration.
    if (m_icons && index.column() == FileColumn)
        if (const auto found = m_icons->find(file.get()); found != m_icons->end())
            icon = found->second;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case FileColumn:
            return file["user_share_file_name"].AsString();
        case SizeColumn: {
            const long long size = file["file_size"].AsInt64();
            // A size of zero or less shows as "0". Larger sizes go through CommafyNumber.
            return size > 0 ? CommafyNumber(size) : QStringLiteral("0");
        }
        case AttributesColumn:
            return SharedFoldersManager::GetFileItemDisplayString(file);
        default:
            return {};
        }
    case Qt::TextAlignmentRole:
        if (index.column() == SizeColumn)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case IconNameRole:
        return icon;
    case Qt::DecorationRole:
        // Without a GUI application no QIcon is made. The icon's name is still given under
        // IconNameRole.
        if (icon.isEmpty() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return {};
        return QIcon(icon);
    default:
        return {};
    }
}
