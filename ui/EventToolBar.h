#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QToolBar>

#include "core/Data.h"

class QAction;
class QTimer;

// Notifications as buttons (a private message arrived, a room mention):
// clicking one brings its widget to the front and removes the button. While
// the window is not active, the application icon cycles through the pending
// alert icons.
class EventToolBar : public QToolBar, public DataHandler {
    Q_OBJECT
public:
    // Creates the toolbar's graph types; the graph schema must exist.
    explicit EventToolBar(QWidget* parent = nullptr);
    ~EventToolBar() override;

    void AddEvent(const QString& icon, const QString& text, QWidget* widget, const QString& popupText);
    void RemoveEvent(QWidget* widget);

    // The button of a widget's event, or null.
    QAction* EventButton(QWidget* widget) const;
    bool IsAlerting() const;
    QStringList PendingAlertIcons() const;

signals:
    // The normal application icon is due again (online or offline).
    void ResetApplicationIconRequested();
    // A desktop notification for the tray.
    void PopupRequested(const QString& text);
    // The application icon to show for this tick of the alert cycle.
    void AlertIconChanged(const QString& icon);

private slots:
    void OnEventTriggered();
    void OnWidgetDestroyed(QObject* widget);
    void OnAlertTick();
    void OnApplicationFocusChanged(QWidget* old, QWidget* now);

private:
    void RemoveButton(ItemPtr actionItem);
    void AddPlaceholderIfEmpty();
    void StopAlert();

    QTimer* m_alertTimer;
    QStringList m_alertIcons;  // sorted, no duplicates
    int m_alertIndex = 0;
    QAction* m_placeholder = nullptr;
};

extern EventToolBar* eventToolBar;
