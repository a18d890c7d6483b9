#pragma once

#include <QDialog>

#include "core/Item.h"

class QCheckBox;
class QListWidget;
class QSpinBox;

// "Configure User Groups": for the selected group, its download priority
// (0 means no "group_download_priority" connection) and whether its users
// may push uploads to us ("accept_uploads").
class UserGroupConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit UserGroupConfigDialog(QWidget* parent = nullptr);

    QListWidget* Groups() const { return m_groups; }
    QSpinBox* Priority() const { return m_priority; }
    QCheckBox* AcceptUploads() const { return m_accept; }

private slots:
    void OnGroupSelected();
    void OnPriorityChanged(int priority);
    void OnAcceptToggled(bool on);

private:
    ItemPtr SelectedGroup() const;

    QListWidget* m_groups;
    QSpinBox* m_priority;
    QCheckBox* m_accept;
    bool m_showing = false;
};
