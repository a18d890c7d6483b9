#pragma once

#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QToolBar>

#include "core/Data.h"

class QAction;
class QWidgetAction;

// The toolbar of actions for whichever registered widget last took the
// keyboard focus. Sets, actions, widgets and keys live in the graph, so any
// form can add its actions; the buttons are rebuilt from the graph on every
// focus change. Widgets and live buttons are named in the graph by their
// address as a decimal string.
class ActionSetToolBar : public QToolBar, public DataHandler {
    Q_OBJECT
public:
    // Creates the toolbar's graph types; the graph schema must exist.
    explicit ActionSetToolBar(QWidget* parent = nullptr);
    ~ActionSetToolBar() override;

    // Adds the program's action sets and starts following the focus.
    void Init();

    void AddSetAction(const QString& set, const QString& id, const QString& text, const QString& icon,
                      bool needsListSelection);
    void RegisterWidget(QWidget* widget, const QString& set);
    // A key that becomes active whenever the widget has the focus.
    void AddWidgetKey(QWidget* widget, const QString& key, const QString& value);
    // A key taken from a column of the widget's selected row when an action fires.
    void AddWidgetColumnKey(QWidget* widget, const QString& key, int column);
    void SetWidgetActionText(QWidget* widget, const QString& id, const QString& text);
    void SetWidgetActionHidden(QWidget* widget, const QString& id, bool hidden);
    // The current value of an active key; empty when none.
    QString GetKey(const QString& key) const;
    // Shows the set's buttons for the widget (after the fixed buttons).
    void ChangeSet(QWidget* widget, const QString& set);
    // Removes every button, the fixed ones too.
    void Clear();

    QString CurrentSet() const { return m_currentSet; }
    QWidget* CurrentWidget() const { return m_currentWidget; }
    // The live button of an action id in the shown set, or null.
    QAction* ButtonForId(const QString& id) const;
    QAction* AvailabilityButton() const { return m_availability; }
    QAction* PrivilegesButton() const { return m_privileges; }

signals:
    void ActionTriggered(QWidget* widget, QString id);

public slots:
    void OnApplicationFocusChanged(QWidget* old, QWidget* now);
    void OnReceivedOwnPrivilegesStatus(int seconds);
    // Refreshes the availability and privileges buttons from the settings.
    void RefreshFixedButtons();

private slots:
    void OnActionTriggered();
    void OnWidgetDestroyed(QObject* widget);
    void OnAvailabilityTriggered();
    void OnPrivilegesTriggered();

private:
    void AddFixedButtons();
    void ChainButtonsAfter(QWidget* widget);
    void RemoveSetButtons();
    ItemPtr WidgetItem(QWidget* widget) const;
    ItemPtr ActionIdItem(const QString& id) const;
    // The action item of a live button, or null.
    ItemPtr ActionOfButton(QAction* button) const;
    QString ActionId(ItemPtr action) const;
    // The registered widget for a newly focused one: a tab widget stands for
    // its current page, and a child for its nearest registered ancestor.
    QWidget* ResolveFocusWidget(QWidget* now) const;
    void ActivateWidgetKeys(ItemPtr widgetItem);
    void SetActiveKey(const QString& key, const QString& value);
    // The icon of that file, read once: reading one (most are SVG) on every
    // focus change made switching tabs take tens of milliseconds.
    QIcon IconOf(const QString& path);

    QHash<QString, QIcon> m_icons;
    QString m_currentSet;
    QPointer<QWidget> m_currentWidget;
    // Address of the shown widget, kept for widgets destroyed meanwhile.
    quintptr m_currentWidgetAddress = 0;
    long long m_order = 0;
    QAction* m_availability;
    QWidgetAction* m_spacer;
    QAction* m_privileges;
};

extern ActionSetToolBar* actionBar;
