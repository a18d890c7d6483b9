#pragma once

#include <QWidget>

#include "core/Data.h"

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

// The "Users" tab: the user list (with groups and notes), the users our
// shares are withdrawn from, and the users whose chat is ignored. Rows follow
// the graph through path handlers and are named there by "user_list_node",
// "unshared_list_node" and "ignored_list_node" items.
class UserListForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    enum Column { UserColumn = 0, GroupsColumn, NoteColumn };

    explicit UserListForm(QWidget* parent = nullptr);
    ~UserListForm() override;

    // Declares the row types, installs the handlers, fills the lists from the
    // graph and registers with the toolbar; once, after the data file is loaded.
    void Init();

    QTreeWidget* UserList() const { return m_users; }
    QTreeWidget* UnsharedList() const { return m_unshared; }
    QTreeWidget* IgnoredList() const { return m_ignored; }
    // The user menu of a row of any of the lists, filled and ready to show.
    QMenu* RowMenu(QTreeWidget* list, QTreeWidgetItem* row);

public slots:
    void OnActionTriggered(QWidget* widget, const QString& id);

private:
    void OnListed(ItemPtr user);
    void OnUnlisted(ItemPtr user);
    void OnUnshared(ItemPtr user);
    void OnReshared(ItemPtr user);
    void OnIgnored(ItemPtr user);
    void OnUnignored(ItemPtr user);
    void OnUserChanged(ItemPtr user);
    void OnUserRemoved(ItemPtr user);
    void AddRow(QTreeWidget* list, const char* nodeType, ItemPtr user);
    void RemoveRow(const char* nodeType, ItemPtr user);
    void RefreshUserRow(ItemPtr user);
    void ShowMenu(QTreeWidget* list, const QPoint& pos);

    QTreeWidget* m_users;
    QTreeWidget* m_unshared;
    QTreeWidget* m_ignored;
};
