#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <functional>
#include <unordered_map>
#include <vector>

#include "core/Item.h"

// The files of one listed folder ("user_share_folder") that pass a test,
// with the columns "File", "Size" and "Attributes".
class ShareFileModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { FileColumn, SizeColumn, AttributesColumn };
    enum Role { IconNameRole = Qt::UserRole + 1 };

    explicit ShareFileModel(QObject* parent = nullptr);

    // Shows the files of folder (null: none) for which passes is true (every
    // file without a test).
    void SetFolder(ItemPtr folder, const std::function<bool(ItemPtr)>& passes = {});
    ItemPtr Folder() const { return m_folder; }
    ItemPtr FileAt(const QModelIndex& index) const;
    QModelIndex IndexOfFile(ItemPtr file) const;
    // Row icons by file (":/icons/download_icon", ...), kept by the page across folders.
    void SetIcons(const std::unordered_map<Item*, QString>* icons);
    // Tells the rows of these files to show their icons again.
    void IconsChanged();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    ItemPtr m_folder;
    std::vector<Item*> m_files;
    const std::unordered_map<Item*, QString>* m_icons = nullptr;
};
