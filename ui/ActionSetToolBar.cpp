/*
 * Builds a toolbar whose buttons follow the focused widget. Action sets and per-widget state are
 * kept as items and relations in the shared data store, which are declared here the first time.
 * Widgets and buttons are keyed by their address. Callers register widgets and give them keys,
 * texts and hidden flags. A focus change picks the set, and ChangeSet builds a QAction for each
 * action, linked through a toolbar_action_object item. A trigger publishes the widget's keys as
 * active values, then emits ActionTriggered. The availability and privileges buttons are fixed.
 */
#include "ui/ActionSetToolBar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QWidgetAction>

#include "core/Schema.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/AccountTexts.h"
#include "ui/ProgramActionSets.h"

ActionSetToolBar* actionBar = nullptr;

namespace {
using namespace SchemaWords;

const TypeDecl kTypes[] = {
    {"toolbar_action_set", Primary, value, yes, no},
    {"toolbar_action", Primary, null, yes, no},
    {"toolbar_action_id", Primary, value, yes, no},
    {"toolbar_action_order", Tertiary, value, yes, no},
    {"toolbar_action_widget", Primary, value, yes, no},
    {"action_key_value_pair", Primary, null, yes, no},
    {"action_key", Secondary, value, yes, no},
    {"action_value", Tertiary, value, yes, no},
    {"action_key_column_pair", Primary, null, yes, no},
    {"action_column", Tertiary, value, yes, no},
    {"active_action_key", Primary, value, yes, no},
    {"active_action_value", Tertiary, value, yes, no},
    {"widget_action_text", Tertiary, value, yes, no},
    {"widget_action_hidden", Tertiary, null, yes, no},
    {"toolbar_action_object", Secondary, value, yes, no},
    {"toolbar_action_icon", Tertiary, value, yes, no},
    {"toolbar_action_text", Tertiary, value, yes, no},
    {"needs_list_selection", Tertiary, null, yes, no},
};

// An action is linked to its set, id, order, icon, text and selection flag. Per-widget key pairs,
// text overrides and hidden flags point at the widget item and, where needed, the action id.
// toolbar_action_object ties each action to its live button.
const RelationDecl kRelations[] = {
    {"toolbar_action_set", "toolbar_action", One, Many, no},
    {"toolbar_action", "toolbar_action_id", Many, One, no},
    {"toolbar_action", "toolbar_action_order", Many, One, no},
    {"toolbar_action", "toolbar_action_icon", Many, One, no},
    {"toolbar_action", "toolbar_action_text", Many, One, no},
    {"toolbar_action", "needs_list_selection", Many, One, no},
    {"toolbar_action_set", "toolbar_action_widget", One, Many, no},
    {"action_key_value_pair", "toolbar_action_widget", Many, One, no},
    {"action_key_value_pair", "action_key", Many, One, no},
    {"action_key_value_pair", "action_value", Many, One, no},
    {"action_key_column_pair", "toolbar_action_widget", Many, One, no},
    {"action_key_column_pair", "action_key", Many, One, no},
    {"action_key_column_pair", "action_column", Many, One, no},
    {"active_action_key", "active_action_value", Many, One, no},
    {"widget_action_text", "toolbar_action_widget", Many, Many, no},
    {"widget_action_text", "toolbar_action_id", Many, Many, no},
    {"widget_action_hidden", "toolbar_action_widget", Many, One, no},
    {"widget_action_hidden", "toolbar_action_id", Many, One, no},
    {"toolbar_action", "toolbar_action_object", One, One, no},
};

// Turns a pointer into a number so that a widget or button can be found as an item. A new object
// at a reused address maps to the same item, which is why OnWidgetDestroyed clears everything tied
// to a dead widget.
Value Address(const void* object)
{
    return Value(static_cast<unsigned long long>(reinterpret_cast<quintptr>(object)));
}

// Removes an item once nothing refers to it any more.
void RemoveIfUnused(ItemPtr item)
{
    // A null item is skipped, so the result of an empty lookup can be passed straight in.
    if (!item.IsNull() && item.IsDisconnectedFromAll())
        item.Remove();
}
}  // namespace

ActionSetToolBar::ActionSetToolBar(QWidget* parent) : QToolBar(tr("Actions"), parent)
{
    // actionBar points at the toolbar built most recently, and the destructor clears it only if it
    // still points here.
    actionBar = this;
    setObjectName(QStringLiteral("actionBar"));
    setAccessibleName(tr("Actions"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setMovable(false);
    // The types are declared only when the store lacks them, so a second toolbar does not declare
    // them again.
    if (!d.HasType("toolbar_action_set")) {
        DeclareTypes(kTypes);
        DeclareRelations(kRelations);
    }

    m_availability = new QAction(this);
    m_availability->setObjectName(QStringLiteral("availabilityButton"));
    connect(m_availability, &QAction::triggered, this, &ActionSetToolBar::OnAvailabilityTriggered);
    auto* spacerLabel = new QLabel(QStringLiteral(" "));
    m_spacer = new QWidgetAction(this);
    m_spacer->setDefaultWidget(spacerLabel);
    m_privileges = new QAction(this);
    m_privileges->setObjectName(QStringLiteral("privilegesButton"));
    connect(m_privileges, &QAction::triggered, this, &ActionSetToolBar::OnPrivilegesTriggered);
    // The icon, text and enabled state are filled in before the buttons are first added.
    RefreshFixedButtons();
    AddFixedButtons();
}

ActionSetToolBar::~ActionSetToolBar()
{
    // Widgets still registered outlive the toolbar: stop watching them.
    for (ItemPtr widget : g("toolbar_action_widget"))
        if (QObject* object = widget.AsPointer<QObject>())
            disconnect(object, &QObject::destroyed, this, nullptr);
    // Deletes the set buttons and their object items, so no item keeps the address of a button
    // that is gone.
    RemoveSetButtons();
    if (actionBar == this)
        actionBar = nullptr;
}

void ActionSetToolBar::Init()
{
    // Kept out of the constructor: the program's action sets are added first, and only then do
    // focus changes and privilege updates start to rebuild the bar.
    AddProgramActionSets(this);
    connect(qApp, &QApplication::focusChanged, this, &ActionSetToolBar::OnApplicationFocusChanged);
    if (gp_server)
        connect(gp_server, &Server::ReceivedOwnPrivilegesStatus, this,
                &ActionSetToolBar::OnReceivedOwnPrivilegesStatus);
}

// Each call makes a new action item, even for an id already in the set. m_order numbers actions
// across all sets in call order, and ChangeSet sorts by that number.
void ActionSetToolBar::AddSetAction(const QString& set, const QString& id, const QString& text, const QString& icon,
                                    bool needsListSelection)
{
    ItemPtr setItem = d.GetType("toolbar_action_set")->GetItem(Value(set));
    ItemPtr action = d.GetType("toolbar_action")->NewItem();
    setItem += action;
    action += ActionIdItem(id);
    action += d.GetType("toolbar_action_order")->GetItem(Value(m_order++));
    action += d.GetType("toolbar_action_text")->GetItem(Value(text));
    action += d.GetType("toolbar_action_icon")->GetItem(Value(icon));
    if (needsListSelection)
        action += d.GetType("needs_list_selection")->GetGlobalNullItem();
}

void ActionSetToolBar::RegisterWidget(QWidget* widget, const QString& set)
{
    // Registration is what ResolveFocusWidget looks for: focus on a widget that was never
    // registered does not change the bar.
    ItemPtr widgetItem = WidgetItem(widget);
    d.GetType("toolbar_action_set")->GetItem(Value(set)) += widgetItem;
    // One watch per widget, however often it is registered.
    connect(widget, &QObject::destroyed, this, &ActionSetToolBar::OnWidgetDestroyed, Qt::UniqueConnection);
}

void ActionSetToolBar::AddWidgetKey(QWidget* widget, const QString& key, const QString& value)
{
    ItemPtr widgetItem = WidgetItem(widget);
    ItemPtr keyItem = d.GetType("action_key")->GetItem(Value(key));
    // A key has one fixed value per widget: a new one replaces the old.
    for (ItemPtr pair : widgetItem.GetItems("action_key_value_pair").Connected(keyItem)) {
        ItemPtr oldValue = pair["action_value"];
        pair.Remove();
        // The old value item is removed only when no other pair or active key still uses it.
        RemoveIfUnused(oldValue);
    }
    ItemPtr pair = d.GetType("action_key_value_pair")->NewItem();
    pair += widgetItem;
    pair += keyItem;
    pair += d.GetType("action_value")->GetItem(Value(value));
    // For the current widget the key becomes active at once, instead of at its next focus change.
    if (widget == m_currentWidget)
        SetActiveKey(key, value);
}

// Column keys are read from the selected row when an action is triggered. Only the old pair is
// removed, because column items are shared by value.
void ActionSetToolBar::AddWidgetColumnKey(QWidget* widget, const QString& key, int column)
{
    ItemPtr widgetItem = WidgetItem(widget);
    ItemPtr keyItem = d.GetType("action_key")->GetItem(Value(key));
    for (ItemPtr pair : widgetItem.GetItems("action_key_column_pair").Connected(keyItem))
        pair.Remove();
    ItemPtr pair = d.GetType("action_key_column_pair")->NewItem();
    pair += widgetItem;
    pair += keyItem;
    pair += d.GetType("action_column")->GetItem(Value(column));
}

void ActionSetToolBar::SetWidgetActionText(QWidget* widget, const QString& id, const QString& text)
{
    ItemPtr widgetItem = WidgetItem(widget);
    ItemPtr idItem = ActionIdItem(id);
    for (ItemPtr old : widgetItem.GetItems("widget_action_text").Connected(idItem)) {
        old.Disconnect(widgetItem);
        // Another widget may share this text for the same id.
        if (old.GetItems("toolbar_action_widget").Connected(idItem).empty())
            old.Disconnect(idItem);
        RemoveIfUnused(old);
    }
    ItemPtr textItem = d.GetType("widget_action_text")->GetItem(Value(text));
    textItem += widgetItem;
    textItem += idItem;
    // Only the current widget's button changes now; other widgets show the text when ChangeSet
    // next builds their buttons.
    if (widget == m_currentWidget)
        if (QAction* button = ButtonForId(id))
            button->setText(text);
}

void ActionSetToolBar::SetWidgetActionHidden(QWidget* widget, const QString& id, bool hidden)
{
    ItemPtr widgetItem = WidgetItem(widget);
    ItemPtr idItem = ActionIdItem(id);
    ItemSet existing = widgetItem.GetItems("widget_action_hidden").Connected(idItem);
    // At most one flag exists per widget and id: hiding again adds nothing, and showing removes
    // every flag found.
    if (hidden && existing.empty()) {
        ItemPtr flag = d.GetType("widget_action_hidden")->NewItem();
        flag += widgetItem;
        flag += idItem;
    } else if (!hidden) {
        existing.Remove();
    }
    if (widget == m_currentWidget)
        if (QAction* button = ButtonForId(id))
            button->setVisible(!hidden);
}

// Returns the value made active most recently for this key, by AddWidgetKey, ActivateWidgetKeys or
// the selected row of a triggered action.
QString ActionSetToolBar::GetKey(const QString& key) const
{
    ItemPtr keyItem = d.GetType("active_action_key")->HasItem(Value(key));
    return keyItem["active_action_value"].AsString();
}

void ActionSetToolBar::ChangeSet(QWidget* widget, const QString& set)
{
    // Old buttons go first, and the current set and widget are updated before the lookup. An
    // unknown set therefore leaves only the fixed buttons.
    RemoveSetButtons();
    m_currentSet = set;
    m_currentWidget = widget;
    // The address is kept apart from the pointer so that OnWidgetDestroyed can compare it after
    // the widget is gone.
    m_currentWidgetAddress = reinterpret_cast<quintptr>(widget);
    ItemPtr setItem = d.GetType("toolbar_action_set")->HasItem(Value(set));
    if (setItem.IsNull())
        return;
    ItemPtr widgetItem = d.GetType("toolbar_action_widget")->HasItem(Address(widget));
    // Buttons come in the order AddSetAction added the actions, and are appended after the fixed
    // buttons already on the bar.
    for (ItemPtr action : setItem.GetItems("toolbar_action").SortNumericBy("toolbar_action_order", true)) {
        ItemPtr idItem = action["toolbar_action_id"];
        QString text = action["toolbar_action_text"].AsString();
        bool hidden = false;
        // A widget that was never registered shows every action, with its default text and
        // visible.
        if (!widgetItem.IsNull()) {
            ItemPtr custom = widgetItem.GetItems("widget_action_text").Connected(idItem);
            if (!custom.IsNull())
                text = custom.AsString();
            hidden = !widgetItem.GetItems("widget_action_hidden").Connected(idItem).empty();
        }
        QAction* button = addAction(IconOf(action["toolbar_action_icon"].AsString()), text);
        button->setObjectName(idItem.AsString());
        button->setVisible(!hidden);
        connect(button, &QAction::triggered, this, &ActionSetToolBar::OnActionTriggered);
        // Records the button so that ButtonForId, ActionOfButton and RemoveSetButtons can find it.
        action += d.GetType("toolbar_action_object")->GetItem(Address(button));
    }
    ChainButtonsAfter(widget);
}

void ActionSetToolBar::ChainButtonsAfter(QWidget* widget)
{
    // Tab from the list goes on to its actions, then to the fixed buttons,
    // so every action is reached without a mouse.
    if (!widget || widget->window() != window())
        return;
    QList<QAction*> order;
    for (QAction* action : actions())
        if (action != m_availability && action != m_privileges)
            order << action;
    // The fixed buttons are put at the end of the chain, although ChangeSet places them first on
    // the bar.
    order << m_availability << m_privileges;
    QWidget* previous = widget;
    for (QAction* action : order) {
        QWidget* button = widgetForAction(action);
        // Hidden actions and actions without a tool button, such as the spacer label, are skipped,
        // so the chain has no gaps.
        if (!qobject_cast<QToolButton*>(button) || !action->isVisible())
            continue;
        button->setFocusPolicy(Qt::TabFocus);
        QWidget::setTabOrder(previous, button);
        previous = button;
    }
}

void ActionSetToolBar::Clear()
{
    // The set buttons are removed first so that their object items go and the buttons are deleted.
    // QToolBar::clear then drops every action, the fixed ones too, so callers add those back.
    RemoveSetButtons();
    QToolBar::clear();
}

QAction* ActionSetToolBar::ButtonForId(const QString& id) const
{
    // Only live buttons are scanned. An id outside the current set gives nullptr, and the setters
    // then change nothing on screen.
    for (ItemPtr object : g("toolbar_action_object"))
        if (ActionId(object["toolbar_action"]) == id)
            return object.AsPointer<QAction>();
    return nullptr;
}

void ActionSetToolBar::OnApplicationFocusChanged(QWidget*, QWidget* now)
{
    QWidget* widget = ResolveFocusWidget(now);
    // The bar is rebuilt only when focus lands in or under a registered widget; focus anywhere
    // else leaves the last set showing.
    if (!widget)
        return;
    ItemPtr widgetItem = WidgetItem(widget);
    Clear();
    AddFixedButtons();
    ChangeSet(widget, widgetItem["toolbar_action_set"].AsString());
    // The widget's fixed key values are made active after its buttons are built.
    ActivateWidgetKeys(widgetItem);
}

void ActionSetToolBar::OnReceivedOwnPrivilegesStatus(int)
{
    RefreshFixedButtons();
}

void ActionSetToolBar::RefreshFixedButtons()
{
    // Any status other than "away", an empty one included, counts as available.
    const bool available = GetSetting("availability_status") != QLatin1String("away");
    m_availability->setIcon(
        IconOf(available ? QStringLiteral(":/icons/online_icon") : QStringLiteral(":/icons/away_icon")));
    m_availability->setText(available ? tr("Available") : tr("Away"));
    m_availability->setToolTip(available ? tr("Available: click to be away") : tr("Away: click to be available"));
    m_privileges->setText(PrivilegesButtonText(GetSettingInt("privileges_time_left")));
    // Without an account page address the privileges button cannot be clicked.
    m_privileges->setEnabled(!GetSetting("account_page_url").trimmed().isEmpty());
}

QIcon ActionSetToolBar::IconOf(const QString& path)
{
    // Each path is loaded once and then served from m_icons, since buttons are rebuilt on every
    // focus change.
    auto it = m_icons.find(path);
    if (it == m_icons.end())
        it = m_icons.insert(path, QIcon(path));
    return *it;
}

void ActionSetToolBar::OnActionTriggered()
{
    auto* button = qobject_cast<QAction*>(sender());
    ItemPtr action = ActionOfButton(button);
    QWidget* widget = m_currentWidget;
    if (action.IsNull() || !widget)
        return;
    bool hasSelection = false;
    if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->selectionModel()) {
        const QModelIndexList rows = view->selectionModel()->selectedRows();
        if (!rows.isEmpty()) {
            hasSelection = true;
            // The current row when it is selected, else the first one selected.
            QModelIndex row = view->currentIndex();
            if (!row.isValid() || !view->selectionModel()->isRowSelected(row.row(), row.parent()))
                row = rows.first();
            // Example: a pair of key filename and column 2, with row 5 selected, makes the text in
            // row 5, column 2 the active value of filename.
            for (ItemPtr pair : WidgetItem(widget).GetItems("action_key_column_pair")) {
                const QModelIndex cell = row.sibling(row.row(), pair["action_column"].AsInt());
                SetActiveKey(pair["action_key"].AsString(), cell.data(Qt::DisplayRole).toString());
            }
        }
    }
    // An action flagged as needing a selection does nothing when the widget is not an item view or
    // has no selected rows.
    if (action.IsConnected("needs_list_selection") && !hasSelection)
        return;
    emit ActionTriggered(widget, ActionId(action));
}

void ActionSetToolBar::OnWidgetDestroyed(QObject* widget)
{
    // Only the address is used, since the object is being destroyed.
    ItemPtr widgetItem = d.GetType("toolbar_action_widget")->HasItem(Address(widget));
    if (reinterpret_cast<quintptr>(widget) == m_currentWidgetAddress) {
        RemoveSetButtons();
        m_currentSet.clear();
        m_currentWidgetAddress = 0;
    }
    if (widgetItem.IsNull())
        return;
    // Everything tied to the widget goes before its item, so a new widget later created at the
    // same address starts with no leftover keys, texts or hidden flags.
    widgetItem.GetItems("action_key_value_pair").Remove();
    widgetItem.GetItems("action_key_column_pair").Remove();
    widgetItem.GetItems("widget_action_hidden").Remove();
    for (ItemPtr text : widgetItem.GetItems("widget_action_text")) {
        text.Disconnect(widgetItem);
        // A text no longer used by any widget loses its id link too, so RemoveIfUnused can delete
        // it.
        if (text.GetItems("toolbar_action_widget").empty())
            text.Disconnect("toolbar_action_id");
        RemoveIfUnused(text);
    }
    widgetItem.Remove();
}

void ActionSetToolBar::OnAvailabilityTriggered()
{
    const bool available = GetSetting("availability_status") != QLatin1String("away");
    // With a server, only the server is told; without one, the setting flips here.
    if (gp_server)
        gp_server->SetAvailabilityStatus(!available);
    else
        SetSetting("availability_status", Value(available ? "away" : "available"));
    RefreshFixedButtons();
}

void ActionSetToolBar::OnPrivilegesTriggered()
{
    const QString address = AccountPageAddress(GetSetting("account_page_url"), GetSetting("username"));
    // Nothing opens when AccountPageAddress returns an empty address.
    if (!address.isEmpty())
        QDesktopServices::openUrl(QUrl(address));
}

void ActionSetToolBar::AddFixedButtons()
{
    // The fixed buttons are appended to whatever the bar holds; after Clear they come first, and
    // ChangeSet appends the set buttons after them.
    addAction(m_availability);
    addAction(m_spacer);
    addAction(m_privileges);
}

void ActionSetToolBar::RemoveSetButtons()
{
    // Only buttons made by ChangeSet have object items, so the fixed buttons stay on the bar.
    for (ItemPtr object : g("toolbar_action_object")) {
        QAction* button = object.AsPointer<QAction>();
        removeAction(button);
        // The button may be the one whose trigger is being handled.
        button->deleteLater();
        object.Remove();
    }
}

ItemPtr ActionSetToolBar::WidgetItem(QWidget* widget) const
{
    return d.GetType("toolbar_action_widget")->GetItem(Address(widget));
}

ItemPtr ActionSetToolBar::ActionIdItem(const QString& id) const
{
    return d.GetType("toolbar_action_id")->GetItem(Value(id));
}

ItemPtr ActionSetToolBar::ActionOfButton(QAction* button) const
{
    // A button that ChangeSet did not make has no object item, and OnActionTriggered then gets a
    // null action, which it checks.
    ItemPtr object = d.GetType("toolbar_action_object")->HasItem(Address(button));
    return object["toolbar_action"];
}

QString ActionSetToolBar::ActionId(ItemPtr action) const
{
    return action["toolbar_action_id"].AsString();
}

QWidget* ActionSetToolBar::ResolveFocusWidget(QWidget* now) const
{
    Type* widgets = d.GetType("toolbar_action_widget");
    // Walks up from the focused widget to its window. At a tab widget, or at a tab bar inside one,
    // the current page is tried instead, so focus on the tabs selects the page's set.
    for (QWidget* w = now; w; w = w->parentWidget()) {
        QWidget* candidate = w;
        if (auto* tabs = qobject_cast<QTabWidget*>(w))
            candidate = tabs->currentWidget();
        else if (auto* bar = qobject_cast<QTabBar*>(w); bar && qobject_cast<QTabWidget*>(bar->parentWidget()))
            candidate = static_cast<QTabWidget*>(bar->parentWidget())->currentWidget();
        if (candidate && !widgets->HasItem(Address(candidate)).IsNull())
            return candidate;
        // The window itself is still checked, but the walk stops there, so a registered widget in
        // a parent window is never picked.
        if (w->isWindow())
            break;
    }
    return nullptr;
}

void ActionSetToolBar::ActivateWidgetKeys(ItemPtr widgetItem)
{
    for (ItemPtr pair : widgetItem.GetItems("action_key_value_pair"))
        SetActiveKey(pair["action_key"].AsString(), pair["action_value"].AsString());
}

void ActionSetToolBar::SetActiveKey(const QString& key, const QString& value)
{
    ItemPtr keyItem = d.GetType("active_action_key")->GetItem(Value(key));
    ItemPtr old = keyItem["active_action_value"];
    keyItem += d.GetType("active_action_value")->GetItem(Value(value));
    // Comparing first keeps a value set again from being removed; a value that changed goes only
    // when nothing else uses it.
    if (old != keyItem["active_action_value"])
        RemoveIfUnused(old);
}
