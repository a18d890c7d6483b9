/*
 * Builds the rooms tab: a filter line and a sortable two-column tree of rooms on one side, and a
 * details label with an enter button on the other. Rows are made as the data graph reports
 * changes: a room gaining a user count creates or refreshes its row, while role changes only
 * refresh rooms that already have one. Each row is tied to its room by a "room_node" item holding
 * the row pointer, and removing that item deletes the row. Entering a room is only requested by
 * signal, from activation, the button or the context menu.
 */
#include "ui/RoomListPage.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/PathNode.h"
#include "presentation/RoomOrder.h"
#include "ui/ActionSetToolBar.h"
#include "ui/SizeManager.h"

namespace {
enum Column { NameColumn = 0, UsersColumn = 1 };

// A row that sorts by the room list's rules.
class RoomRow : public QTreeWidgetItem {
public:
    // A copy of the room's values, taken by UpdateRow; sorting, the tooltip and the details panel
    // read this instead of the graph.
    RoomSortKey key;

    // Picks the comparison from the tree's current sort column, falling back to name order for a
    // row not yet in a tree. The cast holds because Row creates every row of this tree as a
    // RoomRow.
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const auto& o = static_cast<const RoomRow&>(other);
        const int column = treeWidget() ? treeWidget()->sortColumn() : NameColumn;
        return column == UsersColumn ? RoomLessByUsers(key, o.key) : RoomLessByName(key, o.key);
    }
};

// Snapshots a room item into a sort key: the name is the item's own value, each role is whether
// that role item is connected, and the count is the user_count partner read as a 64-bit integer.
RoomSortKey KeyOf(ItemPtr room)
{
    RoomSortKey key;
    key.name = room.AsString();
    key.owner = room.IsConnected("is_owner");
    key.operatorRole = room.IsConnected("is_operator");
    key.member = room.IsConnected("is_member");
    key.users = room["user_count"].AsInt64();
    return key;
}
}  // namespace

// Builds the widgets only; graph handlers and toolbar registration wait for Init, which needs the
// schema and the action toolbar.
RoomListPage::RoomListPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("roomsPage"));
    auto* layout = new QVBoxLayout(this);
    m_splitter = new QSplitter;
    m_splitter->setObjectName(QStringLiteral("roomListSplitter"));

    auto* listSide = new QWidget;
    auto* listLayout = new QVBoxLayout(listSide);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_filter = new QLineEdit;
    m_filter->setObjectName(QStringLiteral("roomFilter"));
    m_filter->setPlaceholderText(tr("Filter rooms"));
    m_filter->setAccessibleName(tr("Filter rooms"));
    m_filter->setClearButtonEnabled(true);
    connect(m_filter, &QLineEdit::textChanged, this, &RoomListPage::OnFilterChanged);
    m_tree = new QTreeWidget;
    m_tree->setObjectName(QStringLiteral("roomList"));
    m_tree->setAccessibleName(tr("Rooms"));
    // The page's keys and actions are the list's.
    setFocusProxy(m_tree);
    m_tree->setHeaderLabels({tr("Room Name"), tr("Users")});
    m_tree->setRootIsDecorated(false);
    m_tree->setUniformRowHeights(true);
    m_tree->setSortingEnabled(true);
    // Name ascending is the starting order; RoomRow::operator< reads whichever column the user
    // picks later.
    m_tree->sortByColumn(NameColumn, Qt::AscendingOrder);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->header()->resizeSection(NameColumn, 320);
    // Activation (double-click or Enter) requests the room by the row's displayed name.
    connect(m_tree, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* row) { emit EnterRoomRequested(row->text(NameColumn)); });
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &RoomListPage::OnSelectionChanged);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &RoomListPage::OnContextMenu);
    listLayout->addWidget(m_filter);
    listLayout->addWidget(m_tree);
    m_splitter->addWidget(listSide);

    auto* panel = new QWidget;
    auto* panelLayout = new QVBoxLayout(panel);
    m_details = new QLabel(tr("Select a room to see its details. Double-click a room, or press Enter, to "
                              "join it; \"Create Room\" on the toolbar makes a new one."));
    m_details->setObjectName(QStringLiteral("roomDetails"));
    m_details->setWordWrap(true);
    // Plain text, so a room name is never read as markup.
    m_details->setTextFormat(Qt::PlainText);
    m_enter = new QPushButton(tr("&Enter Room"));
    m_enter->setObjectName(QStringLiteral("enterRoomButton"));
    // Stays disabled until OnSelectionChanged sees a selected row.
    m_enter->setEnabled(false);
    connect(m_enter, &QPushButton::clicked, this, [this] {
        const QString room = SelectedRoom();
        if (!room.isEmpty())
            emit EnterRoomRequested(room);
    });
    panelLayout->addWidget(m_details);
    panelLayout->addWidget(m_enter);
    panelLayout->addStretch(1);
    m_splitter->addWidget(panel);
    // Extra width goes three parts to the list for each part to the panel.
    m_splitter->setStretchFactor(0, 3);
    m_splitter->setStretchFactor(1, 1);
    layout->addWidget(m_splitter);
}

// Registers two kinds of path: a room gaining a user_count partner, and, for each of the three
// roles, a room gaining or losing that role partner. Both role directions go to OnRoleChanged, so
// losing a role restyles the row just as gaining one does.
void RoomListPage::Init()
{
    auto* count = new PathNode(&d, "room");
    new PathNode(count, "user_count", PathNodeRelation::HasPartner);
    AddPathHandler(count, &RoomListPage::OnUserCount);
    for (const char* role : {"is_owner", "is_operator", "is_member"}) {
        auto* gained = new PathNode(&d, "room");
        new PathNode(gained, role, PathNodeRelation::HasPartner);
        AddPathHandler(gained, &RoomListPage::OnRoleChanged);
        auto* lost = new PathNode(&d, "room");
        new PathNode(lost, role, PathNodeRelation::HasNoPartner);
        AddPathHandler(lost, &RoomListPage::OnRoleChanged);
    }
    // A row must not outlive its room.
    AddItemRemovedHandler("room_node", &RoomListPage::OnRoomNodeRemoved);
    actionBar->RegisterWidget(m_tree, QStringLiteral("room_list"));
    // Lets toolbar actions on the list take the selected room from the name column's text.
    actionBar->AddWidgetColumnKey(m_tree, QStringLiteral("room"), NameColumn);
}

void RoomListPage::RegisterSizes()
{
    // Without a size manager the splitter and columns keep their built-in sizes.
    if (!sizeManager)
        return;
    sizeManager->RegisterSplitter(QStringLiteral("room_list_splitter"), m_splitter, {700, 260});
    sizeManager->RegisterTreeWidget(QStringLiteral("room_list"), m_tree);
}

QTreeWidgetItem* RoomListPage::RowOf(const QString& room) const
{
    // Looks the room up by name without creating it; the header documents a null result for a room
    // that has no row.
    ItemPtr roomItem = d.GetType("room")->HasItem(Value(room));
    return roomItem["room_node"].AsPointer<QTreeWidgetItem>();
}

void RoomListPage::OnUserCount(ItemPtr room)
{
    UpdateRow(room);
}

void RoomListPage::OnRoleChanged(ItemPtr room)
{
    // Roles only style rows that exist; a room gets its row with its count.
    if (!room["room_node"].IsNull())
        UpdateRow(room);
}

void RoomListPage::OnRoomNodeRemoved(ItemPtr node)
{
    // Runs when a room_node item leaves the graph; deleting the row it points to also takes it out
    // of the tree.
    delete node.AsPointer<QTreeWidgetItem>();
}

// Returns the room's existing row or makes one: a new row is added to the tree and its pointer
// stored in a room_node item connected to the room, the link that RowOf, OnRoleChanged and
// OnRoomNodeRemoved rely on.
QTreeWidgetItem* RoomListPage::Row(ItemPtr room)
{
    if (ItemPtr node = room["room_node"])
        return node.AsPointer<QTreeWidgetItem>();
    auto* row = new RoomRow;
    row->setTextAlignment(UsersColumn, Qt::AlignRight | Qt::AlignVCenter);
    m_tree->addTopLevelItem(row);
    room += d.GetType("room_node")->GetItem(Value(static_cast<QTreeWidgetItem*>(row)));
    return row;
}

void RoomListPage::UpdateRow(ItemPtr room)
{
    auto* row = static_cast<RoomRow*>(Row(room));
    // The key is refreshed first, since the texts, the font, the tooltip and later sorting all
    // read it.
    row->key = KeyOf(room);
    row->setText(NameColumn, row->key.name);
    row->setText(UsersColumn, QString::number(row->key.users));
    QFont font = m_tree->font();
    // Style stands for roles: italic for member, underline for owner, bold for operator, and
    // several can apply at once.
    font.setItalic(row->key.member);
    font.setUnderline(row->key.owner);
    font.setWeight(row->key.operatorRole ? QFont::Bold : QFont::Normal);
    row->setFont(NameColumn, font);
    QStringList roles;
    if (row->key.owner)
        roles << tr("owner");
    if (row->key.operatorRole)
        roles << tr("operator");
    // An owner is not also listed as member: owner plus member gives "owner", operator plus member
    // gives "operator, member".
    if (row->key.member && !row->key.owner)
        roles << tr("member");
    row->setToolTip(NameColumn, roles.isEmpty() ? QString() : tr("Private room: you are %1").arg(roles.join(", ")));
    // Reapplies the current filter with the same rule as OnFilterChanged, so a row added or
    // changed while a filter is set is hidden or shown like the rest.
    row->setHidden(!m_filter->text().isEmpty() && !row->key.name.contains(m_filter->text(), Qt::CaseInsensitive));
    ScheduleSort();
    // Keeps the details panel current when the changed room is the one it shows.
    if (row->isSelected())
        OnSelectionChanged();
}

void RoomListPage::ScheduleSort()
{
    // A room list arrives as thousands of changes at once: sort once after them.
    if (m_sortPending)
        return;
    m_sortPending = true;
    // Turning sorting off stops the tree reordering on every setText; the zero-delay single shot
    // runs once the current batch of events is handled, and turning sorting back on sorts the
    // whole tree once. The flag makes further calls in the same batch do nothing.
    m_tree->setSortingEnabled(false);
    QTimer::singleShot(0, this, [this] {
        m_sortPending = false;
        m_tree->setSortingEnabled(true);
    });
}

QString RoomListPage::SelectedRoom() const
{
    const QList<QTreeWidgetItem*> rows = m_tree->selectedItems();
    // Only the first selected row counts; with none, the empty name makes the Enter button's
    // handler do nothing.
    return rows.isEmpty() ? QString() : rows.first()->text(NameColumn);
}

void RoomListPage::OnSelectionChanged()
{
    const QList<QTreeWidgetItem*> rows = m_tree->selectedItems();
    m_enter->setEnabled(!rows.isEmpty());
    if (rows.isEmpty())
        return;
    // Reads the row's stored key, so the text matches what UpdateRow last saw.
    const RoomSortKey& key = static_cast<RoomRow*>(rows.first())->key;
    // Owner is checked before operator and operator before member; the first that holds names the
    // room's kind, and with none it is public.
    QString role = tr("Public room");
    if (key.owner)
        role = tr("Private room, owned by you");
    else if (key.operatorRole)
        role = tr("Private room, you are an operator");
    else if (key.member)
        role = tr("Private room, you are a member");
    // The user count is narrowed to int for tr's plural argument, which fills %n.
    m_details->setText(tr("%1\n%2\n%n user(s)", nullptr, int(key.users)).arg(key.name, role));
}

void RoomListPage::OnFilterChanged(const QString& text)
{
    // Case-insensitive substring match on the name; an empty filter shows every row.
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_tree->topLevelItem(i);
        row->setHidden(!text.isEmpty() && !row->text(NameColumn).contains(text, Qt::CaseInsensitive));
    }
}

void RoomListPage::OnContextMenu(const QPoint& pos)
{
    // A right-click on empty space shows no menu.
    QTreeWidgetItem* row = m_tree->itemAt(pos);
    if (!row)
        return;
    QMenu menu(this);
    QAction* enter = menu.addAction(tr("Enter Room"));
    // exec blocks until the menu closes and returns the chosen action, or null when it is
    // dismissed.
    if (menu.exec(m_tree->viewport()->mapToGlobal(pos)) == enter)
        emit EnterRoomRequested(row->text(NameColumn));
}
