#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

#include "core/Data.h"

class QCheckBox;
class QMenu;
class QModelIndex;
class QPoint;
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

    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void EveryHalfMinute();
    void OnActionTriggered(QWidget* widget, QString id);

private:
    void OnDownloadStatus(ConnectionInfo& info);
    void OnDownloadRemoved(ItemPtr entry);
    void FlushCompletions();
    void AddCompletionEvent(const QString& text);
    void OnDownloadContextMenu(const QPoint& at);
    void OnUploadContextMenu(const QPoint& at);
    // New group rows open as the tree's expansion modes say.
    void OnRowsInserted(QTreeView* tree, const QModelIndex& parent, int first, int last);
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
    // One per completion event, so that each has its own toolbar button;
    // clicking it focuses the download tree.
    std::vector<QPointer<QWidget>> m_eventAnchors;
    // Entries that became complete this turn and the events their alerts
    // set off, shown (and the entries cleared) on the next turn.
    ItemSet m_completing;
    QStringList m_completionEvents;
    bool m_expandDownloadUsers = true;
    bool m_expandDownloadFolders = false;
    bool m_expandUploadUsers = true;
    bool m_expandUploadFolders = false;
};
