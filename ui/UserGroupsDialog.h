#pragma once

#include <QDialog>

#include "core/Item.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;

// The groups of one listed user: checking a group joins it to the user's
// "in_user_list" item, unchecking leaves it; "Create New Group" adds a group.
class UserGroupsDialog : public QDialog {
    Q_OBJECT
public:
    explicit UserGroupsDialog(const QString& user, QWidget* parent = nullptr);

    QListWidget* Groups() const { return m_groups; }
    QLineEdit* NewGroupInput() const { return m_newGroup; }

public slots:
    void CreateGroup();

private slots:
    void OnItemChanged(QListWidgetItem* row);

private:
    void AddRow(ItemPtr group);

    ItemPtr m_user;
    QListWidget* m_groups;
    QLineEdit* m_newGroup;
};
