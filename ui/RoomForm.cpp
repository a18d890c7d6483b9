/*
 * Shows one chat room: a chat pane and an input line beside a sortable member list, plus the
 * room's toolbar actions. Chat lines come from the server's RoomChat signal and go to the
 * transcript; typed lines go only to the server and appear when it echoes them. Joins and leaves
 * reach the form through data handlers, are queued by name, and are applied in slices by a
 * single-shot timer, after which the room's user_count is set to the number of rows. The form
 * links itself to the room through a room_form item, which Of() reads and the destructor removes
 * along with the handlers.
 */
#include "ui/RoomForm.h"

#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/ChatFormat.h"
#include "presentation/ChatLog.h"
#include "presentation/UserOrder.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChatPane.h"
#include "ui/SizeManager.h"
#include "ui/UserMenu.h"
#include "ui/UserNoteDialog.h"

namespace {
QIcon FlagIcon(const QString& countryCode)
{
    // Shared by every room form; a path whose file is missing caches a null icon, so each file is
    // checked only once.
    static QHash<QString, QIcon> cache;
    const QString resource = UserOrder::FlagResource(countryCode);
    if (resource.isEmpty())
        return QIcon();
    auto it = cache.find(resource);
    if (it == cache.end())
        it = cache.insert(resource, QFile::exists(resource) ? QIcon(resource) : QIcon());
    return *it;
}

bool InPartner(ItemPtr room, const char* partner, ItemPtr user)
{
    // False when the room has no item under that name, e.g. a room with no room_operators list
    // yet.
    const ItemPtr p = room[partner];
    return p && p.IsConnected(user);
}
}  // namespace

// A member row: names compare as names, the other columns as whole numbers.
class MemberItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override
    {
        // A row not in a tree compares on column 0; the names go along with the column texts to
        // UserOrder.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        return UserOrder::MemberLessThan(column, text(RoomForm::UserColumn), text(column),
                                         other.text(RoomForm::UserColumn), other.text(column));
    }
};

RoomForm::RoomForm(ItemPtr room, QWidget* parent)
    : QWidget(parent),
      m_room(room),
      m_roomName(room.AsString()),
      m_pane(new ChatPane(true)),
      m_transcript(m_pane, ChatLog::Kind::Room, m_roomName, m_room, "log_room_chat")
{
    setObjectName(QStringLiteral("roomForm"));
    m_pane->setObjectName(QStringLiteral("roomChatPane"));
    m_pane->setAccessibleName(tr("Chat in %1").arg(m_roomName));
    m_input = new QLineEdit;
    m_input->setObjectName(QStringLiteral("roomChatInput"));
    m_input->setAccessibleName(tr("Message to %1").arg(m_roomName));
    m_members = new QTreeWidget;
    m_members->setObjectName(QStringLiteral("roomMembers"));
    m_members->setAccessibleName(tr("Members of %1").arg(m_roomName));
    // The untitled second column shows only the note icon.
    m_members->setHeaderLabels({tr("User"), QString(), tr("Files"), tr("K/s")});
    m_members->setRootIsDecorated(false);
    m_members->setUniformRowHeights(true);
    m_members->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_members->setContextMenuPolicy(Qt::CustomContextMenu);
    // The name takes what the numbers leave; fixed widths cost nothing with thousands of rows.
    QHeaderView* header = m_members->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(UserColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(NoteColumn, QHeaderView::Fixed);
    header->resizeSection(NoteColumn, 22);
    header->resizeSection(FilesColumn, 70);
    header->resizeSection(SpeedColumn, 60);
    m_members->setMinimumWidth(240);
    // FlushMembers turns sorting off while adding a slice and restores it afterwards.
    m_members->setSortingEnabled(true);
    m_members->sortByColumn(UserColumn, Qt::AscendingOrder);

    auto* chat = new QWidget;
    auto* chatLayout = new QVBoxLayout(chat);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    chatLayout->addWidget(m_pane, 1);
    chatLayout->addWidget(m_input);
    auto* splitter = new QSplitter;
    splitter->addWidget(chat);
    splitter->addWidget(m_members);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({700, 300});
    // Every room form shares one record: moving one moves them all.
    if (sizeManager)
        sizeManager->RegisterSplitter(QStringLiteral("room_splitter"), splitter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);
    // Focusing the form puts the cursor in the input line.
    setFocusProxy(m_input);

    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    // Zero interval: the flush runs on the next turn of the event loop, so every change queued in
    // the current turn is applied together.
    m_flushTimer->setInterval(0);
    connect(m_flushTimer, &QTimer::timeout, this, &RoomForm::FlushMembers);
    connect(m_input, &QLineEdit::returnPressed, this, &RoomForm::OnReturnPressed);
    connect(m_members, &QTreeWidget::customContextMenuRequested, this, &RoomForm::OnMemberContextMenu);
    connect(m_members, &QTreeWidget::itemClicked, this, &RoomForm::OnMemberClicked);
    // Without a server these are never connected, so OnConnected, which calls gp_server without a
    // check, cannot run.
    if (gp_server) {
        connect(gp_server, &Server::RoomChat, this, &RoomForm::OnRoomChat);
        connect(gp_server, &Server::Connected, this, &RoomForm::OnConnected);
        connect(gp_server, &Server::Disconnected, this, &RoomForm::OnDisconnected);
    }
    if (actionBar) {
        // The page stands for its pane and input line; the member list has a set of its own.
        actionBar->RegisterWidget(this, QStringLiteral("room"));
        // The room set is keyed by the room's name and the user set by the member list's user
        // column.
        actionBar->AddWidgetKey(this, QStringLiteral("room"), m_roomName);
        actionBar->RegisterWidget(m_members, QStringLiteral("user"));
        actionBar->AddWidgetColumnKey(m_members, QStringLiteral("user"), UserColumn);
    }

    // Registrations name only item types, so each handler checks itself that the change concerns
    // this room.
    AddConnectionHandler("room", "user", &RoomForm::OnUserJoined);
    AddDisconnectionHandler("room", "user", &RoomForm::OnUserLeft);
    // Stat changes only refill an existing row; unlike notes, their removal is not watched.
    for (const char* stat : {"average_download_speed", "shared_files_count", "country_code"})
        AddConnectionHandler("user", stat, &RoomForm::OnUserStats);
    AddConnectionHandler("user", "user_note", &RoomForm::OnUserNote);
    AddDisconnectionHandler("user", "user_note", &RoomForm::OnUserNote);
    AddConnectionHandler("room_operators", "user", &RoomForm::OnOperator);
    AddDisconnectionHandler("room_operators", "user", &RoomForm::OnOperator);
    AddConnectionHandler("room_owner", "user", &RoomForm::OnOwner);
    AddDisconnectionHandler("room_owner", "user", &RoomForm::OnOwner);
    for (const char* flag : {"room_autojoin", "is_member", "is_owner"}) {
        AddConnectionHandler("room", flag, &RoomForm::OnRoomFlag);
        AddDisconnectionHandler("room", flag, &RoomForm::OnRoomFlag);
    }

    // This item holds a pointer to the form; linking it to the room is what lets Of() find the
    // form.
    m_formItem = d.GetType("room_form")->GetItem(Value(this));
    m_room += m_formItem;
    // Users already in the room are queued like joins, so a large room is filled in slices too.
    for (const ItemPtr& user : m_room.GetItems("user"))
        QueueMember(user.AsString(), true);
    UpdateActions();
}

RoomForm::~RoomForm()
{
    RemoveDataHandlers();
    // Afterwards Of() on this room finds no room_form item.
    m_formItem.Remove();
}

RoomForm* RoomForm::Of(ItemPtr room)
{
    // A null room, or a room with no form, gives null.
    const ItemPtr item = room ? room["room_form"] : ItemPtr();
    return item ? item.AsPointer<RoomForm>() : nullptr;
}

void RoomForm::OnRoomChat(const QString& room, const QString& user, const QString& text)
{
    // The signal carries every room's chat; only this room's lines are kept.
    if (room != m_roomName)
        return;
    const ItemPtr u = d.GetType("user")->HasItem(Value(user));
    // A sender unknown to the data is shown; only a known user linked to is_ignored is dropped.
    if (u && u.IsConnected("is_ignored"))
        return;
    m_transcript.AddChat(user, text);
}

void RoomForm::AddStatusMessage(const QString& text)
{
    m_transcript.AddStatusMessage(text);
}

void RoomForm::CheckChatInactivity(const QDateTime& now)
{
    m_transcript.CheckChatInactivity(now);
}

void RoomForm::OnReturnPressed()
{
    const QString text = m_input->text();
    // Cleared even when nothing is sent, e.g. a line of only spaces.
    m_input->clear();
    if (text.trimmed().isEmpty() || !gp_server)
        return;
    // Shown when the server echoes it.
    gp_server->SendRoomChat(m_roomName, text);
}

void RoomForm::OnConnected()
{
    // Only a reconnect after a disconnect this form has seen re-enters the room.
    if (!m_disconnected)
        return;
    m_disconnected = false;
    AddStatusMessage(ChatFormat::ReconnectedText(QDateTime::currentDateTime()));
    // The is_private link makes a private room be rejoined privately.
    gp_server->EnterRoom(m_roomName, m_room.IsConnected("is_private"));
}

void RoomForm::OnDisconnected()
{
    // Repeated Disconnected signals add only one status line.
    if (m_disconnected)
        return;
    m_disconnected = true;
    AddStatusMessage(ChatFormat::DisconnectedText(QDateTime::currentDateTime()));
}

// ---- Members ----

void RoomForm::OnUserJoined(ConnectionInfo& ci)
{
    if (ci.from == m_room)
        QueueMember(ci.to.AsString(), true);
}

void RoomForm::OnUserLeft(ConnectionInfo& ci)
{
    if (ci.from == m_room)
        QueueMember(ci.to.AsString(), false);
}

void RoomForm::QueueMember(const QString& user, bool joined)
{
    // A name keeps its first place in the order while the map keeps its latest state: a join then
    // a leave within one turn ends as a single leave.
    if (!m_pending.contains(user))
        m_pendingOrder << user;
    m_pending.insert(user, joined);
    // Started only when idle, so a burst of changes still ends in one flush per turn.
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void RoomForm::FlushMembers()
{
    m_flushTimer->stop();
    if (m_pendingOrder.isEmpty())
        return;
    // A crowd entering arrives as one message: its rows go in a slice per
    // turn of the event loop, so the window keeps answering meanwhile.
    const qsizetype count = std::min<qsizetype>(m_pendingOrder.size(), kMembersPerTurn);
    QList<QTreeWidgetItem*> added;
    const bool sorting = m_members->isSortingEnabled();
    // Rows are added with sorting off so the tree sorts once when it is restored, not once per
    // row.
    m_members->setSortingEnabled(false);
    for (qsizetype i = 0; i < count; ++i) {
        const QString& name = m_pendingOrder.at(i);
        // take() clears the map entry as its name leaves the order, keeping the two in step.
        const bool joined = m_pending.take(name);
        MemberItem* row = m_rows.value(name);
        if (!joined) {
            m_rows.remove(name);
            // Deleting the item also removes it from the tree; a leave for a name without a row
            // deletes a null pointer, which does nothing.
            delete row;
            continue;
        }
        const ItemPtr user = d.GetType("user")->HasItem(Value(name));
        // A join is dropped when the row exists, the user is unknown, or the user has left the
        // room by the time of the flush.
        if (row || !user || !user.IsConnected(m_room))
            continue;
        row = new MemberItem;
        FillRow(row, user);
        m_rows.insert(name, row);
        added << row;
    }
    // Only the handled slice goes; with more names than kMembersPerTurn the rest stays queued in
    // order.
    m_pendingOrder.remove(0, count);
    m_members->addTopLevelItems(added);
    m_members->setSortingEnabled(sorting);
    // Set after every slice, so the count follows the rows as they fill.
    m_room += d.GetType("user_count")->GetItem(Value(int(m_rows.size())));
    if (!m_pendingOrder.isEmpty())
        m_flushTimer->start();
}

void RoomForm::FillRow(MemberItem* row, ItemPtr user)
{
    const QString name = user.AsString();
    const ItemPtr country = user["country_code"];
    const ItemPtr files = user["shared_files_count"];
    const ItemPtr speed = user["average_download_speed"];
    row->setText(UserColumn, name);
    // A user without a country item passes an empty code, and FlagIcon gives what FlagResource
    // makes of it.
    row->setIcon(UserColumn, FlagIcon(country ? country.AsString() : QString()));
    // OnMemberClicked opens the note dialog only for rows showing this icon; the tooltip shows the
    // note itself.
    row->setIcon(NoteColumn, user["user_note"] ? QIcon(QStringLiteral(":/icons/note_icon")) : QIcon());
    row->setToolTip(NoteColumn, user["user_note"] ? user["user_note"].AsString() : QString());
    // Missing counts show as zero.
    row->setText(FilesColumn, UserOrder::FilesText(files ? files.AsInt64() : 0));
    row->setText(SpeedColumn, UserOrder::SpeedText(speed ? speed.AsInt64() : 0));
    row->setTextAlignment(FilesColumn, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(SpeedColumn, Qt::AlignRight | Qt::AlignVCenter);
    QFont font = row->font(UserColumn);
    // Operators are bold and the owner is underlined; both are worked out again on every fill, so
    // OnOperator and OnOwner only need to refill the row.
    font.setWeight(InPartner(m_room, "room_operators", user) ? QFont::Bold : QFont::Normal);
    const ItemPtr owner = m_room["room_owner"];
    font.setUnderline(owner && owner["user"] == user);
    row->setFont(UserColumn, font);
}

void RoomForm::RefreshRow(ItemPtr user)
{
    // Users without a row in this room are ignored.
    if (MemberItem* row = m_rows.value(user.AsString()))
        FillRow(row, user);
}

void RoomForm::OnUserStats(ConnectionInfo& ci)
{
    RefreshRow(ci.from);
}

void RoomForm::OnUserNote(ConnectionInfo& ci)
{
    RefreshRow(ci.from);
}

void RoomForm::OnOperator(ConnectionInfo& ci)
{
    // Operator lists are items linked to their room; only this room's list refreshes the user's
    // row.
    if (ci.from["room"] == m_room)
        RefreshRow(ci.to);
}

void RoomForm::OnOwner(ConnectionInfo& ci)
{
    if (ci.from["room"] == m_room)
        RefreshRow(ci.to);
}

QMenu* RoomForm::MemberMenu(QTreeWidgetItem* row)
{
    auto* menu = new QMenu(this);
    // Each right-click builds a fresh menu, which deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (row)
        UserMenuOptions(menu, row->text(UserColumn), this);
    return menu;
}

void RoomForm::OnMemberContextMenu(const QPoint& pos)
{
    QTreeWidgetItem* row = m_members->itemAt(pos);
    // A right-click on empty space shows no menu.
    if (!row)
        return;
    MemberMenu(row)->popup(m_members->viewport()->mapToGlobal(pos));
}

void RoomForm::OnMemberClicked(QTreeWidgetItem* row, int column)
{
    // Only a click in the note column of a row that shows the note icon opens the dialog.
    if (row && column == NoteColumn && !row->icon(NoteColumn).isNull())
        UserNoteDialog::Open(row->text(UserColumn), window());
}

// ---- Room actions ----

void RoomForm::OnRoomFlag(ConnectionInfo& ci)
{
    // Flag changes of other rooms are ignored.
    if (ci.from == m_room)
        UpdateActions();
}

void RoomForm::UpdateActions()
{
    if (!actionBar)
        return;
    const bool autojoin = m_room.IsConnected("room_autojoin");
    const bool owner = m_room.IsConnected("is_owner");
    const bool member = m_room.IsConnected("is_member");
    actionBar->SetWidgetActionText(this, QStringLiteral("toggle_room_autojoin"),
                                   autojoin ? tr("Auto-Join Room [on]") : tr("Auto-Join Room [off]"));
    // Give Up Membership is hidden for owners and non-members; Give Up Room shows only to the
    // owner.
    actionBar->SetWidgetActionHidden(this, QStringLiteral("give_up_membership"), !member || owner);
    actionBar->SetWidgetActionHidden(this, QStringLiteral("give_up_ownership"), !owner);
}
