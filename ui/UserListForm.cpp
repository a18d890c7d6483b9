/*
 * Shows three lists of users that stay in step with the data graph: listed users with their
 * groups, notes and online state, users our shares are withdrawn from, and ignored users. Each row
 * is a tree item whose address is the value of a node item joined to its user, so RowOf can go
 * from a user to its row. Init must run after the constructor has built the lists. It installs
 * path handlers that add, drop or refresh rows as the user's partners change, and it fills the
 * lists from the graph once. Toolbar actions and context menus change the graph, and the handlers
 * then update the rows.
 */
#include "ui/UserListForm.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/ItemSet.h"
#include "core/PathNode.h"
#include "core/Schema.h"
#include "presentation/UserOrder.h"
#include "ui/ActionSetToolBar.h"
#include "ui/AddUserDialog.h"
#include "ui/UserGroupConfigDialog.h"
#include "ui/UserGroupsDialog.h"
#include "ui/UserMenu.h"
#include "ui/UserNoteDialog.h"

namespace {
using namespace SchemaWords;
// Each list has its own node type, so one user can have a row in several lists at once, with one
// node per list.
const TypeDecl kTypes[] = {
    {"user_list_node", Primary, value, yes, no},
    {"unshared_list_node", Primary, value, yes, no},
    {"ignored_list_node", Primary, value, yes, no},
};
// Each node is tied to one user, and RowOf reads it back as user[nodeType].
const RelationDecl kRelations[] = {
    {"user_list_node", "user", One, One, no},
    {"unshared_list_node", "user", One, One, no},
    {"ignored_list_node", "user", One, One, no},
};
// Item data role that holds the row's online flag; RefreshUserRow writes it and UserListItem sorts
// on it.
constexpr int kOnlineRole = Qt::UserRole + 1;

// Builds one of the three lists, sorted by the user column, with several rows selectable and with
// right-clicks emitting customContextMenuRequested instead of showing a default menu.
QTreeWidget* NewList(const char* name, const QString& accessible, const QStringList& headers)
{
    auto* list = new QTreeWidget;
    list->setObjectName(QLatin1String(name));
    list->setAccessibleName(accessible);
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setSortingEnabled(true);
    list->sortByColumn(0, Qt::AscendingOrder);
    return list;
}

QWidget* Titled(const QString& title, QWidget* content)
{
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(content);
    return box;
}

// Returns the user's row in the list named by nodeType, or null when the user is null or has no
// such node; the node's value is the row's address.
QTreeWidgetItem* RowOf(ItemPtr user, const char* nodeType)
{
    const ItemPtr node = user ? user[nodeType] : ItemPtr();
    return node ? node.AsPointer<QTreeWidgetItem>() : nullptr;
}
}  // namespace

// A user list row: online users first, then names without regard to case.
class UserListItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // QTreeWidget calls this while sorting; a row with no value under kOnlineRole reads as
    // offline, because an empty QVariant converts to false.
    bool operator<(const QTreeWidgetItem& other) const override
    {
        return UserOrder::UserListLessThan(data(0, kOnlineRole).toBool(), text(0), other.data(0, kOnlineRole).toBool(),
                                           other.text(0));
    }
};

// Builds the widgets only; nothing is read from the graph until Init.
UserListForm::UserListForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("userListForm"));
    m_users = NewList("userList", tr("User List"), {tr("User"), tr("Groups"), tr("Note")});
    m_users->setColumnWidth(UserColumn, 180);
    m_users->setColumnWidth(GroupsColumn, 220);
    m_unshared = NewList("unsharedList", tr("Unshared"), {tr("User")});
    m_ignored = NewList("ignoredList", tr("Ignored"), {tr("User")});

    auto* lower = new QSplitter(Qt::Horizontal);
    lower->addWidget(Titled(tr("Unshared"), m_unshared));
    lower->addWidget(Titled(tr("Ignored"), m_ignored));
    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(Titled(tr("User List"), m_users));
    splitter->addWidget(lower);
    // Spare height is split three parts to the user list and one part to the two lower lists.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // Each lambda captures its own list, so the menu opens for the list that was right-clicked.
    for (QTreeWidget* list : {m_users, m_unshared, m_ignored})
        connect(list, &QTreeWidget::customContextMenuRequested, this,
                [this, list](const QPoint& pos) { ShowMenu(list, pos); });
    // A click in the Note column opens the note dialog of that row's user; clicks in other columns
    // only select.
    connect(m_users, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row, int column) {
        if (row && column == NoteColumn)
            UserNoteDialog::Open(row->text(UserColumn), window());
    });
}

// Handlers are removed first so that none runs on this form while it is being destroyed. Then the
// node items are removed, since their values are addresses of rows that are deleted along with the
// lists.
UserListForm::~UserListForm()
{
    RemoveDataHandlers();
    for (const char* type : {"user_list_node", "unshared_list_node", "ignored_list_node"}) {
        // HasType covers a form destroyed before Init declared the types.
        if (Type* t = d.HasType(type))
            t->GetItems().Remove();
    }
}

void UserListForm::Init()
{
    DeclareTypes(kTypes);
    DeclareRelations(kRelations);

    // watch builds the path from user to type and calls f with the user when that user gains or
    // loses, depending on relation, a partner of that type.
    const auto watch = [this](const char* type, PathNodeRelation relation, void (UserListForm::*f)(ItemPtr)) {
        auto* root = new PathNode(&d, "user");
        new PathNode(root, type, relation);
        AddPathHandler(root, f);
    };
    watch("in_user_list", PathNodeRelation::GetsPartner, &UserListForm::OnListed);
    watch("in_user_list", PathNodeRelation::LosesPartner, &UserListForm::OnUnlisted);
    watch("unshared", PathNodeRelation::GetsPartner, &UserListForm::OnUnshared);
    watch("unshared", PathNodeRelation::LosesPartner, &UserListForm::OnReshared);
    watch("is_ignored", PathNodeRelation::GetsPartner, &UserListForm::OnIgnored);
    watch("is_ignored", PathNodeRelation::LosesPartner, &UserListForm::OnUnignored);
    watch("user_note", PathNodeRelation::GetsPartner, &UserListForm::OnUserChanged);
    watch("user_note", PathNodeRelation::LosesPartner, &UserListForm::OnUserChanged);
    // Online and group changes matter only for listed users, so both paths require an in_user_list
    // partner; groups hang off the user's in_user_list item, not off the user.
    for (const PathNodeRelation relation : {PathNodeRelation::GetsPartner, PathNodeRelation::LosesPartner}) {
        auto* online = new PathNode(&d, "user");
        new PathNode(online, "is_online", relation);
        new PathNode(online, "in_user_list", PathNodeRelation::HasPartnerCondition);
        AddPathHandler(online, &UserListForm::OnUserChanged);
        auto* group = new PathNode(&d, "user");
        auto* entry = new PathNode(group, "in_user_list", PathNodeRelation::HasPartnerCondition);
        new PathNode(entry, "user_list_group", relation);
        AddPathHandler(group, &UserListForm::OnUserChanged);
    }
    // A user removed from the graph takes all of its rows with it.
    AddItemRemovedHandler("user", &UserListForm::OnUserRemoved);

    // The handlers are already installed here, and AddRow skips users who already have a row, so
    // this fill cannot double a row. Entries with no user partner are skipped.
    for (const ItemPtr& entry : d.GetType("in_user_list")->GetItems())
        if (const ItemPtr user = entry["user"])
            OnListed(user);
    // Looked up, not made: a saved item made at every start would make
    // every exit rewrite the data file.
    for (const ItemPtr& flag : d.GetType("unshared")->GetItems())
        for (const ItemPtr& user : flag.GetItems("user"))
            OnUnshared(user);
    // One flag item can carry many users, hence the inner loop.
    for (const ItemPtr& flag : d.GetType("is_ignored")->GetItems())
        for (const ItemPtr& user : flag.GetItems("user"))
            OnIgnored(user);

    // actionBar may be null, and the lists then work without toolbar actions. The user list
    // registers as "user_list" for its own actions, while the lower lists take the generic "user"
    // actions; in each list the "user" key is bound to the user column.
    if (actionBar) {
        actionBar->RegisterWidget(m_users, QStringLiteral("user_list"));
        actionBar->AddWidgetColumnKey(m_users, QStringLiteral("user"), UserColumn);
        for (QTreeWidget* list : {m_unshared, m_ignored}) {
            actionBar->RegisterWidget(list, QStringLiteral("user"));
            actionBar->AddWidgetColumnKey(list, QStringLiteral("user"), UserColumn);
        }
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &UserListForm::OnActionTriggered);
    }
}

// Does nothing when the user already has a row in this list. The node must be joined to the user
// before RefreshUserRow runs, because that method finds the row only through the node.
void UserListForm::AddRow(QTreeWidget* list, const char* nodeType, ItemPtr user)
{
    if (RowOf(user, nodeType))
        return;
    // Only the user list puts online users first; the lower lists keep QTreeWidgetItem's plain
    // text order.
    QTreeWidgetItem* row = list == m_users ? new UserListItem : new QTreeWidgetItem;
    row->setText(UserColumn, user.AsString());
    // Keying the node by the row's address makes it unique to this row.
    const ItemPtr node = d.GetType(nodeType)->GetItem(Value(row));
    node += user;
    list->addTopLevelItem(row);
    if (list == m_users)
        RefreshUserRow(user);
}

// Deleting the tree item takes it out of its list. Removing the node afterwards means the user has
// no node of this type, so a later AddRow makes a fresh row.
void UserListForm::RemoveRow(const char* nodeType, ItemPtr user)
{
    const ItemPtr node = user ? user[nodeType] : ItemPtr();
    if (!node)
        return;
    delete node.AsPointer<QTreeWidgetItem>();
    node.Remove();
}

// Rewrites the groups, note and online columns of the user's row from the graph, and returns at
// once for users not in the user list, so the note handler can fire for any user. Groups are
// sorted without regard to case and joined; for example, "beta" and "Alpha" show as "Alpha, beta".
void UserListForm::RefreshUserRow(ItemPtr user)
{
    QTreeWidgetItem* row = RowOf(user, "user_list_node");
    if (!row)
        return;
    const bool online = user.IsConnected("is_online");
    row->setIcon(
        UserColumn,
        QIcon(online ? QStringLiteral(":/icons/online_dot_icon") : QStringLiteral(":/icons/offline_dot_icon")));
    QStringList groups;
    if (const ItemPtr entry = user["in_user_list"])
        for (const ItemPtr& group : entry.GetItems("user_list_group"))
            groups << group.AsString();
    std::sort(groups.begin(), groups.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    row->setText(GroupsColumn, groups.join(QLatin1String(", ")));
    const ItemPtr note = user["user_note"];
    row->setIcon(NoteColumn, note ? QIcon(QStringLiteral(":/icons/note_icon")) : QIcon());
    row->setToolTip(NoteColumn, note ? note.AsString() : QString());
    // Setting the sort key last re-sorts the row once.
    row->setData(UserColumn, kOnlineRole, online);
}

void UserListForm::OnListed(ItemPtr user)
{
    AddRow(m_users, "user_list_node", user);
}

void UserListForm::OnUnlisted(ItemPtr user)
{
    RemoveRow("user_list_node", user);
}

void UserListForm::OnUnshared(ItemPtr user)
{
    AddRow(m_unshared, "unshared_list_node", user);
}

void UserListForm::OnReshared(ItemPtr user)
{
    RemoveRow("unshared_list_node", user);
}

void UserListForm::OnIgnored(ItemPtr user)
{
    AddRow(m_ignored, "ignored_list_node", user);
}

void UserListForm::OnUnignored(ItemPtr user)
{
    RemoveRow("ignored_list_node", user);
}

void UserListForm::OnUserChanged(ItemPtr user)
{
    RefreshUserRow(user);
}

// Runs for every removed user, listed or not; RemoveRow skips node types the user does not have.
void UserListForm::OnUserRemoved(ItemPtr user)
{
    for (const char* type : {"user_list_node", "unshared_list_node", "ignored_list_node"})
        RemoveRow(type, user);
}

// The menu is a child of list and deletes itself once closed, so callers need not free it; a null
// row gives an empty menu.
QMenu* UserListForm::RowMenu(QTreeWidget* list, QTreeWidgetItem* row)
{
    auto* menu = new QMenu(list);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (row)
        UserMenuOptions(menu, row->text(UserColumn), this);
    return menu;
}

// Qt gives pos in viewport coordinates for item views, hence the mapping from the viewport; a
// right-click on empty space shows no menu.
void UserListForm::ShowMenu(QTreeWidget* list, const QPoint& pos)
{
    if (QTreeWidgetItem* row = list->itemAt(pos))
        RowMenu(list, row)->popup(list->viewport()->mapToGlobal(pos));
}

// Only the user list's own actions are handled here; ids from any other widget are ignored.
void UserListForm::OnActionTriggered(QWidget* widget, const QString& id)
{
    if (widget != m_users)
        return;
    if (id == QLatin1String("manual_add_user")) {
        (new AddUserDialog(window()))->show();
    } else if (id == QLatin1String("configure_user_groups")) {
        (new UserGroupConfigDialog(window()))->show();
    } else if (id == QLatin1String("remove_user")) {
        // Names are gathered first because each disconnect deletes that user's row through
        // OnUnlisted, which would leave the selection pointing at deleted rows. HasItem looks
        // users up without making them, and names no longer in the graph are skipped.
        QStringList names;
        for (const QTreeWidgetItem* row : m_users->selectedItems())
            names << row->text(UserColumn);
        for (const QString& name : names)
            if (const ItemPtr user = d.GetType("user")->HasItem(Value(name)))
                user.Disconnect("in_user_list");
    } else if (id == QLatin1String("user_groups") && actionBar) {
        // When the toolbar returns an empty key, no dialog opens.
        const QString user = actionBar->GetKey(QStringLiteral("user"));
        if (!user.isEmpty())
            (new UserGroupsDialog(user, window()))->show();
    }
}
