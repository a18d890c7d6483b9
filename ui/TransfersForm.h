#pragma once

#include <QString>
#include <QWidget>

#include "core/Data.h"

class QCheckBox;
class QMenu;
class QSpinBox;
class QTreeView;
class TransferTreeModel;

// The "Transfers" tab: the download and upload queues as trees grouped by
// user and folder, the upload slots and speed limit, and the commands on
// downloads. What is shown comes from TransferTreeModel; what is cleared
// and announced from TransferClearing and DownloadAlerts.
class TransfersForm : public QWidget, public DataHandler {
    Q_OBJECT

public:
    explicit TransfersForm(QWidget* parent = nullptr);
    ~TransfersForm() override;

    // After the managers and the toolbar exist, before the data file is loaded.
    void Init();

    QTreeView* DownloadTree() const { return m_downloadTree; }
    QTreeView* UploadTree() const { return m_uploadTree; }
    TransferTreeModel* Downloads() const { return m_downloads; }
    TransferTreeModel* Uploads() const { return m_uploads; }

    // The download context menu for these entries; actions act on them.
    void DownloadMenuOptions(QMenu* menu, ItemSet entries, QObject* receiver);
    // The selected download entries; a user or folder row stands for all below it.
    ItemSet SelectedDownloads() const;
    // Announces and clears what the completed entry's alerts asked for.
    void OnDownloadComplete(ItemPtr entry);

public slots:
    void EveryHalfMinute();
    void OnActionTriggered(QWidget* widget, QString id);

private:
    void OnDownloadStatus(ConnectionInfo& info);
    void OnSettingChanged(ItemPtr global);
    void ReadSettings();
    void ApplyExpansion(QTreeView* tree, bool users, bool folders);
    void UpdateExpandTexts();
    void OpenDownload(const QModelIndex& index);
    void RemoveSelectedDownloads();
    QTreeView* MakeTree(TransferTreeModel* model, const QString& name, const QString& accessibleName);

    TransferTreeModel* m_downloads = nullptr;
    TransferTreeModel* m_uploads = nullptr;
    QTreeView* m_downloadTree = nullptr;
    QTreeView* m_uploadTree = nullptr;
    QCheckBox* m_clearDownloads = nullptr;
    QCheckBox* m_clearUploads = nullptr;
    QSpinBox* m_uploadSlots = nullptr;
    QCheckBox* m_limitEnabled = nullptr;
    QSpinBox* m_limit = nullptr;
    bool m_expandDownloadUsers = true;
    bool m_expandDownloadFolders = false;
    bool m_expandUploadUsers = true;
    bool m_expandUploadFolders = false;
};
