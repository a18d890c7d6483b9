#pragma once

#include <QWidget>

#include "core/Data.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

// The "Rooms" tab: the server's room list, with the user's role in private
// rooms shown as a font style, and a panel for the selected room.
class RoomListPage : public QWidget, public DataHandler {
    Q_OBJECT
public:
    explicit RoomListPage(QWidget* parent = nullptr);

    // Installs the room path handlers and registers with the toolbar; the
    // schema and the action toolbar must exist.
    void Init();
    // Once the size manager exists.
    void RegisterSizes();

    QTreeWidget* Tree() const { return m_tree; }
    // The row of a room, or null.
    QTreeWidgetItem* RowOf(const QString& room) const;

signals:
    void EnterRoomRequested(const QString& room);

private slots:
    void OnSelectionChanged();
    void OnFilterChanged(const QString& text);
    void OnContextMenu(const QPoint& pos);

private:
    void OnUserCount(ItemPtr room);
    void OnRoleChanged(ItemPtr room);
    void OnRoomNodeRemoved(ItemPtr node);
    QTreeWidgetItem* Row(ItemPtr room);
    void UpdateRow(ItemPtr room);
    void ScheduleSort();
    QString SelectedRoom() const;

    QSplitter* m_splitter;
    QTreeWidget* m_tree;
    QLineEdit* m_filter;
    QLabel* m_details;
    QPushButton* m_enter;
    bool m_sortPending = false;
};
