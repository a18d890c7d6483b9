/*
 * Routes every log message into a pane on its own tab, one tab per category, and keeps a table of
 * tracked users with their online status. Both views are tied to items in a data graph. A log item
 * per category links to its pane, and a user links to a node item that holds its table row. The
 * constructor declares the log types and takes over the log sink. Init must come later, once users
 * are declared, to add the tracked-user types and handlers. The destructor undoes the sink, the
 * handlers and the form's own items.
 */
#include "ui/DiagnosticsForm.h"

#include <QDateTime>
#include <QHeaderView>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/Log.h"
#include "core/Schema.h"
#include "ui/LogPane.h"

namespace {
constexpr bool yes = true;
constexpr bool no = false;
constexpr bool value = false;

// name, primacy, kind, lookup creates, saved
const TypeDecl kLogTypes[] = {
    {"log", Primary, value, yes, no},
    {"log_widget", Primary, value, yes, no},
};
// A, B, A end, B end, A owns B
const RelationDecl kLogRelations[] = {
    {"log", "log_widget", One, One, no},
};

const TypeDecl kTrackedUserTypes[] = {
    {"track_user_node", Primary, value, yes, no},
};
const RelationDecl kTrackedUserRelations[] = {
    {"track_user_node", "user", One, One, no},
};

// The graph outlives a form; a second form (in tests) reuses the types.
void DeclareOnce(std::span<const TypeDecl> types, std::span<const RelationDecl> relations)
{
    // Only the first type is checked, so a span's types and relations are declared together or not
    // at all. The span must not be empty.
    if (d.HasType(types.front().name))
        return;
    DeclareTypes(types);
    DeclareRelations(relations);
}

QString TabLabel(const QString& category)
{
    // Doubles each ampersand so that a category such as "A&B" shows as written instead of making B
    // a mnemonic.
    QString label = category;
    return label.replace(QLatin1Char('&'), QLatin1String("&&"));
}
}  // namespace

DiagnosticsForm::DiagnosticsForm(QWidget* parent) : QWidget(parent)
{
    DeclareOnce(kLogTypes, kLogRelations);

    auto* tabs = new QTabWidget(this);
    tabs->setAccessibleName(tr("Diagnostics"));
    m_trackedUsers = new QTreeWidget;
    m_trackedUsers->setObjectName(QStringLiteral("trackedUsers"));
    m_trackedUsers->setAccessibleName(tr("Tracked users"));
    m_trackedUsers->setColumnCount(2);
    m_trackedUsers->setHeaderLabels({tr("User"), QString()});
    m_trackedUsers->setColumnWidth(0, 300);
    m_trackedUsers->setColumnWidth(1, 100);
    m_trackedUsers->setRootIsDecorated(false);
    tabs->addTab(m_trackedUsers, tr("Tracked Users"));

    m_logTabs = new QTabWidget;
    m_logTabs->setObjectName(QStringLiteral("logTabs"));
    m_logTabs->setAccessibleName(tr("Logs"));
    tabs->addTab(m_logTabs, tr("Logs"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);

    SetLogSink([this](const QString& category, int level, const QString& message, ItemPtr item) {
        Log(category, level, message, item);
    });
}

DiagnosticsForm::~DiagnosticsForm()
{
    // The sink is cleared first, so a message logged while the form is being torn down never
    // reaches it.
    SetLogSink(nullptr);
    RemoveDataHandlers();
    RemoveOwnItems();
}

void DiagnosticsForm::Init()
{
    DeclareOnce(kTrackedUserTypes, kTrackedUserRelations);

    // Four paths, one per change: a user gaining or losing its is_tracked partner, and a user
    // gaining or losing is_online.
    auto* tracked = new PathNode(&d, "user");
    new PathNode(tracked, "is_tracked", PathNodeRelation::GetsPartner);
    AddPathHandler(tracked, &DiagnosticsForm::OnUserTracked);
    auto* untracked = new PathNode(&d, "user");
    new PathNode(untracked, "is_tracked", PathNodeRelation::LosesPartner);
    AddPathHandler(untracked, &DiagnosticsForm::OnUserUntracked);
    auto* online = new PathNode(&d, "user");
    new PathNode(online, "is_online", PathNodeRelation::GetsPartner);
    AddPathHandler(online, &DiagnosticsForm::OnUserOnline);
    auto* offline = new PathNode(&d, "user");
    new PathNode(offline, "is_online", PathNodeRelation::LosesPartner);
    AddPathHandler(offline, &DiagnosticsForm::OnUserOffline);

    // A row must not outlive its user or its node, whatever removes them.
    AddItemRemovedHandler("user", &DiagnosticsForm::OnUserRemoved);
    AddItemRemovedHandler("track_user_node", &DiagnosticsForm::OnTrackUserNodeRemoved);
}

void DiagnosticsForm::Log(const QString& category, int level, const QString& message, ItemPtr)
{
    PaneFor(category)->Append(FormatLogLine(level, message, QDateTime::currentDateTime()));
}

void DiagnosticsForm::RegisterLoggableItemType(QString) {}

LogPane* DiagnosticsForm::PaneFor(const QString& category)
{
    // Looking up the category creates its log item when absent. Once linked, that item hands back
    // its pane directly.
    ItemPtr log = d.GetType("log")->GetItem(Value(category));
    if (ItemPtr widget = log["log_widget"])
        return widget.AsPointer<LogPane>();

    // Emptying the graph (a failed load) loses the links but not the panes:
    // find the category's pane again rather than open a second tab.
    LogPane* pane = nullptr;
    const QString label = TabLabel(category);
    for (int i = 0; i < m_logTabs->count() && !pane; ++i) {
        if (m_logTabs->tabText(i) == label)
            pane = qobject_cast<LogPane*>(m_logTabs->widget(i));
    }
    // The first message of a category, say "net", opens a new tab labelled after it.
    if (!pane) {
        pane = new LogPane(kMaxLinesPerPane);
        pane->setAccessibleName(tr("%1 log").arg(category));
        m_logTabs->addTab(pane, label);
    }
    // The log_widget item is keyed by the pane itself, which is how a later call turns the link
    // back into a LogPane.
    log += d.GetType("log_widget")->GetItem(Value(pane));
    return pane;
}

void DiagnosticsForm::SetRowStatus(ItemPtr user)
{
    ItemPtr node = user["track_user_node"];
    if (!node)
        return;
    // Column 1 shows Online while the user is connected through is_online, and Offline otherwise.
    node.AsPointer<QTreeWidgetItem>()->setText(1, user.IsConnected("is_online") ? tr("Online") : tr("Offline"));
}

void DiagnosticsForm::OnUserTracked(ItemPtr user)
{
    // A repeated tracking event keeps the existing row and only refreshes its status.
    if (!user["track_user_node"]) {
        auto* row = new QTreeWidgetItem(m_trackedUsers, QStringList{user.AsString()});
        user += d.GetType("track_user_node")->GetItem(Value(row));
    }
    SetRowStatus(user);
}

void DiagnosticsForm::OnUserUntracked(ItemPtr user)
{
    // Only the node item is removed here. Deleting its row falls to OnTrackUserNodeRemoved, which
    // Init registers for removals of this type.
    if (ItemPtr node = user["track_user_node"])
        node.Remove();
}

void DiagnosticsForm::OnUserOnline(ItemPtr user)
{
    SetRowStatus(user);
}

void DiagnosticsForm::OnUserOffline(ItemPtr user)
{
    SetRowStatus(user);
}

void DiagnosticsForm::OnUserRemoved(ItemPtr user)
{
    OnUserUntracked(user);
}

void DiagnosticsForm::OnTrackUserNodeRemoved(ItemPtr node)
{
    delete node.AsPointer<QTreeWidgetItem>();
}

void DiagnosticsForm::RemoveOwnItems()
{
    // The items name widgets that are about to go away.
    std::vector<Item*> items;
    // Items are only gathered during the walk and are removed in one call after it ends.
    for (const char* typeName : {"log_widget", "track_user_node"}) {
        if (Type* type = d.HasType(typeName))
            type->ForEachItem([&](Item* item) { items.push_back(item); });
    }
    d.RemoveItems(items);
}
