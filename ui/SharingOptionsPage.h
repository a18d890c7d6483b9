#pragma once

#include <QWidget>

#include "core/Data.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

// Options > File Sharing: the download folder, the shared folders with who
// may see them, and the upload rules.
class SharingOptionsPage : public QWidget, public DataHandler {
    Q_OBJECT
public:
    explicit SharingOptionsPage(QWidget* parent = nullptr);

    // Follows the shared folders; the schema and the action toolbar must exist.
    void Init();
    void ShowSettings();

    QTreeWidget* FolderList() const { return m_folders; }
    // The "shared_folder" items of the selected rows.
    QList<ItemPtr> SelectedFolders() const;
    QTreeWidgetItem* RowOf(ItemPtr folder) const;

signals:
    void ActionRequested(QWidget* widget, QString id);
    void EditPermissionsRequested(ItemPtr folder);

private:
    void OnFolderAdded(ItemPtr folder);
    void OnFolderRemoved(ItemPtr folder);
    void OnVisibilityChanged(ConnectionInfo& ci);
    void OnDownloadFolderChanged(ItemPtr);
    void RefreshRow(ItemPtr folder);
    void OnContextMenu(const QPoint& pos);

    QLineEdit* m_downloadFolder;
    QTreeWidget* m_folders;
    QCheckBox* m_acceptUserList;
    QCheckBox* m_checkEmpty;
    QPlainTextEdit* m_emptyMessage;
    QSpinBox* m_maxQueued;
};
