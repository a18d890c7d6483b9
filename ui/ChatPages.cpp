/*
 * Keeps the tab widget's chat pages in step with the data graph. Path handlers on a room's
 * "in_room" link create a RoomForm when the link appears and remove it when the link goes, and
 * item-removed handlers drop the pages of vanished rooms and users. Private chat forms are created
 * on demand by GetChatForm, from incoming messages or the user menu, and log viewers by
 * OpenChatLog. Each form is found again through its class's Of lookup, so the only state kept here
 * is the tab widget. Closing a joined room's tab only asks the server to leave, and the page goes
 * later through OnRoomLeft.
 */
#include "ui/ChatPages.h"

#include <QIcon>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include "core/ItemSet.h"
#include "core/PathNode.h"
#include "core/TimerManager.h"
#include "net/Server.h"
#include "presentation/ChatLog.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChatForm.h"
#include "ui/ChatLogForm.h"
#include "ui/FocusWidget.h"
#include "ui/RoomForm.h"
#include "ui/UserMenu.h"

ChatPages* chatPages = nullptr;

namespace {
const QString kOnlineDot = QStringLiteral(":/icons/online_dot_icon");
const QString kOfflineDot = QStringLiteral(":/icons/offline_dot_icon");
const QString kNoteIcon = QStringLiteral(":/icons/note_icon");
}  // namespace

ChatPages::ChatPages(QTabWidget* tabs, QObject* parent) : QObject(parent), m_tabs(tabs)
{
    // The global points at this instance until the destructor clears it, so outside code can reach
    // the pages without holding a pointer.
    chatPages = this;
    m_tabs->setTabsClosable(true);
    m_tabs->setMovable(true);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, &ChatPages::OnTabCloseRequested);
    // Two path trees on the same room type: one fires when a room gains its "in_room" partner
    // (joined), the other when it loses it (left).
    auto* entered = new PathNode(&d, "room");
    new PathNode(entered, "in_room", PathNodeRelation::GetsPartner);
    AddPathHandler(entered, &ChatPages::OnRoomEntered);
    auto* left = new PathNode(&d, "room");
    new PathNode(left, "in_room", PathNodeRelation::LosesPartner);
    AddPathHandler(left, &ChatPages::OnRoomLeft);
    // A room item that disappears outright is treated as left, so its page goes even without a
    // prior loss of the link.
    AddItemRemovedHandler("room", &ChatPages::OnRoomLeft);
    AddItemRemovedHandler("user", &ChatPages::OnUserRemoved);

    // Without a timer manager no periodic inactivity check runs.
    if (timerManager)
        connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &ChatPages::CheckChatInactivity);
    // The user menu's message action opens a private chat here; the destructor unhooks it again.
    UserMenu::SetMessageHandler([this](const QString& user) { OpenChatForm(user); });
    if (actionBar)
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &ChatPages::OnActionTriggered);
    // Rooms entered before the window was ready.
    for (const ItemPtr& room : d.GetType("in_room")->GetGlobalNullItem().GetItems("room"))
        OnRoomEntered(room);
}

ChatPages::~ChatPages()
{
    // Unregisters the graph handlers first, so no room or user change can call into a
    // half-destroyed object.
    RemoveDataHandlers();
    UserMenu::SetMessageHandler(nullptr);
    // The pages go with their tab widgets; they must not call back here.
    chatPages = nullptr;
}

ChatForm* ChatPages::GetChatForm(const QString& user)
{
    const ItemPtr u = d.GetType("user")->GetItem(Value(user));
    // An existing form is returned as it is, so a second message never adds a second tab.
    if (ChatForm* form = ChatForm::Of(u))
        return form;
    auto* form = new ChatForm(u);
    // The icon reflects the partner's state at creation; later changes arrive through
    // PartnerOnlineChanged and SetChatIcon.
    const bool online = form->IsPartnerOnline();
    m_tabs->addTab(form, QIcon(online ? kOnlineDot : kOfflineDot), user);
    connect(form, &ChatForm::PartnerOnlineChanged, this, [this, form](bool on) { SetChatIcon(form, on); });
    return form;
}

ChatForm* ChatPages::OpenChatForm(const QString& user)
{
    // An empty name gives null and opens no tab.
    if (user.isEmpty())
        return nullptr;
    ChatForm* form = GetChatForm(user);
    m_tabs->setCurrentWidget(form);
    FocusWidget(form->Input());
    return form;
}

RoomForm* ChatPages::GetRoomForm(const QString& room) const
{
    return RoomForm::Of(d.GetType("room")->HasItem(Value(room)));
}

ChatLogForm* ChatPages::OpenChatLog(ItemPtr owner)
{
    // A null owner gives null and opens no tab.
    if (!owner)
        return nullptr;
    ChatLogForm* form = ChatLogForm::Of(owner);
    // Any owner that is not a room item is treated as a user, which picks the user log.
    const bool room = owner.GetType() == d.GetType("room");
    if (!form) {
        const QString path = ChatLog::FilePath(room ? ChatLog::Kind::Room : ChatLog::Kind::User, owner.AsString());
        form = new ChatLogForm(path, owner);
        // The title is the owner's name followed by "Log", so a room named "lobby" gets the tab
        // "lobby Log".
        m_tabs->addTab(form, QIcon(kNoteIcon), tr("%1 Log").arg(owner.AsString()));
    }
    m_tabs->setCurrentWidget(form);
    FocusWidget(form->View());
    return form;
}

void ChatPages::OnPrivateChat(const QString& user, const QString& text, time_t, bool)
{
    const ItemPtr u = d.GetType("user")->HasItem(Value(user));
    // Messages from an ignored user are dropped before any form is looked up, so they never open a
    // tab.
    if (u && u.IsConnected("is_ignored"))
        return;
    // GetChatForm, unlike OpenChatForm, neither switches to the tab nor moves the focus.
    GetChatForm(user)->AddChat(user, text);
}

void ChatPages::CheckChatInactivity()
{
    // One timestamp serves every page in the pass, so all forms judge inactivity against the same
    // moment.
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < m_tabs->count(); ++i) {
        // Log viewers and other pages are skipped; only rooms and private chats track activity.
        if (auto* room = qobject_cast<RoomForm*>(m_tabs->widget(i)))
            room->CheckChatInactivity(now);
        else if (auto* chat = qobject_cast<ChatForm*>(m_tabs->widget(i)))
            chat->CheckChatInactivity(now);
    }
}

// Ids other than "room_chat_log", and widgets that are not room pages, are ignored.
void ChatPages::OnActionTriggered(QWidget* widget, const QString& id)
{
    // A room page's log; idempotent, so it may be asked twice.
    if (id == QLatin1String("room_chat_log"))
        if (auto* room = qobject_cast<RoomForm*>(widget))
            OpenChatLog(room->RoomItem());
}

void ChatPages::OnRoomEntered(ItemPtr room)
{
    // A room already shown is ignored, since the constructor's loop and the path handler can both
    // report the same room.
    if (RoomForm::Of(room))
        return;
    auto* form = new RoomForm(room);
    m_tabs->addTab(form, QIcon(QStringLiteral(":/icons/room_icon")), room.AsString());
}

void ChatPages::OnRoomLeft(ItemPtr room)
{
    if (RoomForm* form = RoomForm::Of(room)) {
        // removeTab only takes the page out of the widget; the explicit delete frees it.
        m_tabs->removeTab(m_tabs->indexOf(form));
        delete form;
    }
}

void ChatPages::OnUserRemoved(ItemPtr user)
{
    if (ChatForm* form = ChatForm::Of(user))
        Close(form);
}

void ChatPages::SetChatIcon(ChatForm* form, bool online)
{
    // The form may no longer be in the tabs; an index of -1 is then ignored.
    const int index = m_tabs->indexOf(form);
    if (index >= 0)
        m_tabs->setTabIcon(index, QIcon(online ? kOnlineDot : kOfflineDot));
}

void ChatPages::OnTabCloseRequested(int index)
{
    Close(m_tabs->widget(index));
}

void ChatPages::Close(QWidget* page)
{
    if (auto* room = qobject_cast<RoomForm*>(page)) {
        // The page goes when the server confirms that the room was left.
        if (gp_server && gp_server->IsConnected() && room->RoomItem().IsConnected("in_room")) {
            gp_server->LeaveRoom(room->Room());
            return;
        }
        // Offline: nothing to wait for.
        room->RoomItem().Disconnect("in_room");
        return;
    }
    if (auto* chat = qobject_cast<ChatForm*>(page)) {
        // Private chats and log viewers have no server step and are removed and deleted at once.
        m_tabs->removeTab(m_tabs->indexOf(chat));
        delete chat;
        return;
    }
    if (auto* log = qobject_cast<ChatLogForm*>(page)) {
        m_tabs->removeTab(m_tabs->indexOf(log));
        delete log;
    }
}
