#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <unordered_map>

#include "core/Item.h"
#include "presentation/ShareFolderTree.h"

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;
class QTreeView;
class ShareFileModel;
class ShareFolderModel;

// What a browse page and an "Upload to" page share: the folder tree on the
// left, the files of the selected folder on the right, the filter line, a
// message pane, and the "expand_all", "collapse_all" and "expand_level"
// actions. The page owns its share items and frees them when it goes.
class ShareTreePage : public QWidget {
    Q_OBJECT

public:
    // The folder tree joins the toolbar's folderSet, the file list fileSet
    // (none when empty).
    ShareTreePage(const QString& user, const QString& folderSet, const QString& fileSet, QWidget* parent = nullptr);
    ~ShareTreePage() override;

    const QString& User() const { return m_user; }
    bool Owns(QWidget* widget) const;
    virtual void OnActionTriggered(QWidget* widget, const QString& id);

    void ShowMessage(const QString& richText);
    // Shows share (owned by the page from now on) as the folder tree; its
    // folders were made while it was built (ShareFolderTree::Of otherwise).
    void ShowShare(ItemPtr share, ShareFolderTree folders);
    ItemPtr Share() const { return m_share; }

    QTreeView* FolderTree() const { return m_folderTree; }
    QTreeView* FileList() const { return m_fileList; }
    QLineEdit* FilterLine() const { return m_filter; }
    ShareFolderModel* Folders() const { return m_folders; }
    ShareFileModel* Files() const { return m_files; }
    int ExpandDepth() const { return m_expandDepth; }

protected:
    void SetFileIcon(ItemPtr file, const QString& icon);
    void SetFolderIcon(ItemPtr folder, const QString& icon);
    void ExpandAll();
    void SetExpandDepth(int depth);

private:
    void OnFolderSelected();
    void ApplyFilter();
    void OnFilterApplied();

    QString m_user;
    ItemPtr m_share;
    QStackedWidget* m_stack;
    QLabel* m_message;
    QTreeView* m_folderTree;
    QTreeView* m_fileList;
    QLineEdit* m_filter;
    QTimer* m_filterDelay;
    ShareFolderModel* m_folders;
    ShareFileModel* m_files;
    std::unordered_map<Item*, QString> m_fileIcons;
    int m_expandDepth = 0;
};
