#pragma once

#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QWidget>

#include "core/Data.h"
#include "ui/ChatTranscript.h"

class ChatPane;
class MemberItem;
class QLineEdit;
class QMenu;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// One joined room: the chat pane, the input line and the member list. It is
// created when the server confirms the room was entered and destroyed when
// the room is left; the graph names it by a "room_form" item. The room's
// toolbar actions (auto-join, giving up) are the main window's; this page
// only keeps their texts and visibility right.
class RoomForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    enum MemberColumn { UserColumn = 0, NoteColumn, FilesColumn, SpeedColumn };

    explicit RoomForm(ItemPtr room, QWidget* parent = nullptr);
    ~RoomForm() override;

    QString Room() const { return m_roomName; }
    ItemPtr RoomItem() const { return m_room; }
    static RoomForm* Of(ItemPtr room);

    void AddStatusMessage(const QString& text);
    void CheckChatInactivity(const QDateTime& now = QDateTime::currentDateTime());
    // Shows the next slice of the joins and leaves still waiting to be shown.
    void FlushMembers();
    static constexpr qsizetype kMembersPerTurn = 200;
    // The user menu of a member row, filled and ready to show.
    QMenu* MemberMenu(QTreeWidgetItem* row);

    ChatPane* Pane() const { return m_pane; }
    QLineEdit* Input() const { return m_input; }
    QTreeWidget* Members() const { return m_members; }
    const ChatActivity& Activity() const { return m_transcript.Activity(); }

public slots:
    void OnRoomChat(const QString& room, const QString& user, const QString& text);
    void OnConnected();
    void OnDisconnected();

private slots:
    void OnReturnPressed();
    void OnMemberContextMenu(const QPoint& pos);
    void OnMemberClicked(QTreeWidgetItem* row, int column);

private:
    void OnUserJoined(ConnectionInfo& ci);
    void OnUserLeft(ConnectionInfo& ci);
    void OnUserStats(ConnectionInfo& ci);
    void OnUserNote(ConnectionInfo& ci);
    void OnOperator(ConnectionInfo& ci);
    void OnOwner(ConnectionInfo& ci);
    void OnRoomFlag(ConnectionInfo& ci);
    void QueueMember(const QString& user, bool joined);
    void FillRow(MemberItem* row, ItemPtr user);
    void RefreshRow(ItemPtr user);
    void UpdateActions();

    ItemPtr m_room;
    QString m_roomName;
    ItemPtr m_formItem;
    ChatPane* m_pane;
    QLineEdit* m_input;
    QTreeWidget* m_members;
    QHash<QString, MemberItem*> m_rows;
    // Joins (true) and leaves (false) not yet shown, in arrival order: a room
    // of thousands enters in one message and is shown in slices.
    QHash<QString, bool> m_pending;
    QStringList m_pendingOrder;
    QTimer* m_flushTimer;
    ChatTranscript m_transcript;
    bool m_disconnected = false;
};
