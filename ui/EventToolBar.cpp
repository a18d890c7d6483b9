/*
 * Turns each event into a toolbar button tied to a widget, and flashes the application icon while
 * the window is inactive. A button and its widget are kept as two linked items keyed by their
 * addresses. This lets a click, a RemoveEvent call or the widget's destruction find and remove
 * both. An empty toolbar holds a disabled placeholder and is hidden, and the first new button
 * removes it and shows the bar. The alert runs on a one-second timer until a focus change stops
 * it.
 */
#include "ui/EventToolBar.h"

#include <QAction>
#include <QApplication>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include "core/Schema.h"
#include "ui/FocusWidget.h"

EventToolBar* eventToolBar = nullptr;

namespace {
using namespace SchemaWords;

const TypeDecl kTypes[] = {
    {"event_toolbar_action", Primary, value, yes, no},
    {"event_toolbar_widget", Primary, value, yes, no},
};
const RelationDecl kRelations[] = {
    {"event_toolbar_action", "event_toolbar_widget", One, One, no},
};

// Turns a pointer into a number, so an object can be found by its address even after it has been
// destroyed.
Value Address(const void* object)
{
    return Value(static_cast<unsigned long long>(reinterpret_cast<quintptr>(object)));
}
}  // namespace

EventToolBar::EventToolBar(QWidget* parent) : QToolBar(tr("Events"), parent)
{
    // The most recently constructed toolbar becomes the global one. The destructor clears the
    // global only if it still points at this toolbar.
    eventToolBar = this;
    setObjectName(QStringLiteral("eventToolBar"));
    setAccessibleName(tr("Events"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setMovable(false);
    if (!d.HasType("event_toolbar_action")) {
        DeclareTypes(kTypes);
        DeclareRelations(kRelations);
    }
    m_alertTimer = new QTimer(this);
    m_alertTimer->setInterval(1000);
    connect(m_alertTimer, &QTimer::timeout, this, &EventToolBar::OnAlertTick);
    connect(qApp, &QApplication::focusChanged, this, &EventToolBar::OnApplicationFocusChanged);
    AddPlaceholderIfEmpty();
}

EventToolBar::~EventToolBar()
{
    // Every button item and its widget item are removed, and each widget's destroyed signal is cut
    // so none reaches this toolbar afterwards.
    for (ItemPtr action : g("event_toolbar_action")) {
        if (QObject* widget = action["event_toolbar_widget"].AsPointer<QObject>())
            disconnect(widget, &QObject::destroyed, this, nullptr);
        action["event_toolbar_widget"].Remove();
        action.Remove();
    }
    if (eventToolBar == this)
        eventToolBar = nullptr;
}

void EventToolBar::AddEvent(const QString& icon, const QString& text, QWidget* widget, const QString& popupText)
{
    QWidget* window = this->window();
    // Alerting does not depend on whether the widget already has a button. Each event while the
    // window is inactive adds its icon once and may ask for a popup.
    if (!window || !window->isActiveWindow()) {
        if (!m_alertTimer->isActive()) {
            m_alertIndex = 0;
            m_alertTimer->start();
        }
        if (!m_alertIcons.contains(icon)) {
            m_alertIcons << icon;
            m_alertIcons.sort();
        }
        if (!popupText.isEmpty())
            emit PopupRequested(popupText);
    }
    // One button per widget: a second event for the same widget changes nothing on the bar.
    if (!d.GetType("event_toolbar_widget")->HasItem(Address(widget)).IsNull())
        return;
    if (m_placeholder) {
        removeAction(m_placeholder);
        m_placeholder->deleteLater();
        m_placeholder = nullptr;
    }
    QAction* button = addAction(QIcon(icon), text);
    button->setObjectName(QStringLiteral("eventButton"));
    show();
    connect(button, &QAction::triggered, this, &EventToolBar::OnEventTriggered);
    ItemPtr actionItem = d.GetType("event_toolbar_action")->GetItem(Address(button));
    actionItem += d.GetType("event_toolbar_widget")->GetItem(Address(widget));
    connect(widget, &QObject::destroyed, this, &EventToolBar::OnWidgetDestroyed, Qt::UniqueConnection);
}

void EventToolBar::RemoveEvent(QWidget* widget)
{
    ItemPtr widgetItem = d.GetType("event_toolbar_widget")->HasItem(Address(widget));
    if (widgetItem.IsNull())
        return;
    // Disconnected first, so the widget's later destruction does not look for a button that is
    // already gone.
    disconnect(widget, &QObject::destroyed, this, nullptr);
    RemoveButton(widgetItem["event_toolbar_action"]);
}

QAction* EventToolBar::EventButton(QWidget* widget) const
{
    ItemPtr widgetItem = d.GetType("event_toolbar_widget")->HasItem(Address(widget));
    return widgetItem["event_toolbar_action"].AsPointer<QAction>();
}

bool EventToolBar::IsAlerting() const
{
    return m_alertTimer->isActive();
}

QStringList EventToolBar::PendingAlertIcons() const
{
    return m_alertIcons;
}

void EventToolBar::OnEventTriggered()
{
    auto* button = qobject_cast<QAction*>(sender());
    ItemPtr actionItem = d.GetType("event_toolbar_action")->HasItem(Address(button));
    if (actionItem.IsNull())
        return;
    QWidget* widget = actionItem["event_toolbar_widget"].AsPointer<QWidget>();
    disconnect(widget, &QObject::destroyed, this, nullptr);
    RemoveButton(actionItem);
    // FocusWidget raises the window, switches the enclosing tabs and gives the focus.
    FocusWidget(widget);
}

void EventToolBar::OnWidgetDestroyed(QObject* widget)
{
    ItemPtr widgetItem = d.GetType("event_toolbar_widget")->HasItem(Address(widget));
    if (!widgetItem.IsNull())
        RemoveButton(widgetItem["event_toolbar_action"]);
}

void EventToolBar::OnAlertTick()
{
    // The pending icons in order, then one tick of the normal icon.
    if (m_alertIndex < m_alertIcons.size()) {
        // With icons a and b pending, the ticks show a, b, the normal icon, then a again, so each
        // round lasts one second more than there are icons.
        emit AlertIconChanged(m_alertIcons.at(m_alertIndex));
        ++m_alertIndex;
    } else {
        emit ResetApplicationIconRequested();
        m_alertIndex = 0;
    }
}

void EventToolBar::OnApplicationFocusChanged(QWidget*, QWidget*)
{
    // Any focus change inside the application, such as the user returning to the window, ends the
    // alert and forgets the pending icons.
    if (m_alertTimer->isActive() || !m_alertIcons.isEmpty())
        StopAlert();
}

void EventToolBar::RemoveButton(ItemPtr actionItem)
{
    if (actionItem.IsNull())
        return;
    QAction* button = actionItem.AsPointer<QAction>();
    // The widget item goes along with the action item, so neither address can match a later
    // lookup.
    actionItem["event_toolbar_widget"].Remove();
    actionItem.Remove();
    removeAction(button);
    // Its trigger may be the one being handled.
    button->deleteLater();
    AddPlaceholderIfEmpty();
}

void EventToolBar::AddPlaceholderIfEmpty()
{
    if (m_placeholder || !g("event_toolbar_action").empty())
        return;
    m_placeholder = addAction(QString());
    m_placeholder->setObjectName(QStringLiteral("eventPlaceholder"));
    m_placeholder->setEnabled(false);
    if (QWidget* button = widgetForAction(m_placeholder))
        button->setAccessibleName(tr("No events"));
    // A row of its own that shows nothing would only cost the tabs' height:
    // the toolbar shows while it has events.
    hide();
}

void EventToolBar::StopAlert()
{
    // Clearing the icons also resets the index, so the next alert starts from its first icon.
    m_alertTimer->stop();
    m_alertIcons.clear();
    m_alertIndex = 0;
    emit ResetApplicationIconRequested();
}
