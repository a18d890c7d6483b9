#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <ctime>

#include "core/Data.h"

class ChatForm;
class ChatLogForm;
class QTabWidget;
class QWidget;
class RoomForm;

// Keeps the chat pages in the Chat tab: a RoomForm per joined room, a
// ChatForm per private partner, and the chat log viewers. Rooms come and go with the server's word ("in_room");
// closing a room's page leaves the room, closing a private chat forgets it.
class ChatPages : public QObject, public DataHandler {
    Q_OBJECT
public:
    explicit ChatPages(QTabWidget* tabs, QObject* parent = nullptr);
    ~ChatPages() override;

    // The partner's form, created when there is none (which tracks the user).
    ChatForm* GetChatForm(const QString& user);
    // The same, brought to the front with the focus in its input line.
    ChatForm* OpenChatForm(const QString& user);
    RoomForm* GetRoomForm(const QString& room) const;
    // Focuses the open log viewer of a room or user item, or opens one.
    ChatLogForm* OpenChatLog(ItemPtr owner);

public slots:
    void OnPrivateChat(const QString& user, const QString& text, time_t time, bool spontaneous);
    // Every 30 s: forms whose last line is five minutes old become inactive.
    void CheckChatInactivity();
    void OnActionTriggered(QWidget* widget, const QString& id);

private slots:
    void OnTabCloseRequested(int index);

private:
    void OnRoomEntered(ItemPtr room);
    void OnRoomLeft(ItemPtr room);
    void OnUserRemoved(ItemPtr user);
    void SetChatIcon(ChatForm* form, bool online);
    void Close(QWidget* page);

    QTabWidget* m_tabs;
};

extern ChatPages* chatPages;
