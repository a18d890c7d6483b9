#pragma once

#include <QDialog>

#include "core/Item.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

// Shares a new folder, or sets who may see an existing one: everyone, every
// user on the user list, or the members of chosen user groups.
class AddSharedFolderDialog : public QDialog {
    Q_OBJECT
public:
    // folder: null to add a new folder, else the "shared_folder" to edit.
    explicit AddSharedFolderDialog(ItemPtr folder, QWidget* parent = nullptr);

    QLineEdit* PathEdit() const { return m_path; }
    QCheckBox* EveryoneBox() const { return m_everyone; }
    QCheckBox* UserListBox() const { return m_userList; }
    QListWidget* GroupList() const { return m_groups; }

public slots:
    void accept() override;

private slots:
    void OnEveryoneToggled(bool on);
    void OnBrowse();

private:
    ItemPtr m_folder;
    QLineEdit* m_path;
    QPushButton* m_browse = nullptr;
    QCheckBox* m_everyone;
    QCheckBox* m_userList;
    QListWidget* m_groups;
};
