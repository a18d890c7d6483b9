/*
 * Moves the keyboard focus in three ways. It brings a given widget forward through every tab page
 * holding it, puts the keys into a tab page when its tab is clicked, and returns them to a window
 * when a dialog closes.
 */
#include "ui/FocusWidget.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

void FocusWidget(QWidget* widget)
{
    if (!widget)
        return;
    // Pages first: a widget on a hidden page cannot take the focus.
    for (QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        auto* tabs = qobject_cast<QTabWidget*>(p);
        if (!tabs)
            continue;
        // Each enclosing tab widget, nearest first, is switched to the page that holds the widget,
        // either as that page itself or inside it.
        for (int i = 0; i < tabs->count(); ++i) {
            QWidget* page = tabs->widget(i);
            if (page == widget || page->isAncestorOf(widget)) {
                tabs->setCurrentIndex(i);
                break;
            }
        }
    }
    widget->window()->activateWindow();
    widget->setFocus(Qt::OtherFocusReason);
}

void FocusPage(QWidget* page, Qt::FocusReason reason)
{
    if (!page)
        return;
    QWidget* target = page->focusWidget();
    // The last focus is reused only while it is still inside the page and visible. Otherwise the
    // search walks the focus chain until it wraps back to the page.
    if (!target || !page->isAncestorOf(target) || !target->isVisible()) {
        target = page->focusProxy() || (page->focusPolicy() & Qt::TabFocus) ? page : nullptr;
        for (QWidget* w = page->nextInFocusChain(); !target && w && w != page; w = w->nextInFocusChain())
            if (page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled())
                target = w;
    }
    (target ? target : page)->setFocus(reason);
}

void FocusPagesOnClick(QTabWidget* tabs)
{
    // The click switches the page after it reports itself.
    QObject::connect(tabs->tabBar(), &QTabBar::tabBarClicked, tabs, [tabs](int index) {
        // A click beside the tabs reports index -1 and is ignored.
        if (index < 0)
            return;
        QTimer::singleShot(0, tabs, [tabs] { FocusPage(tabs->currentWidget(), Qt::MouseFocusReason); });
    });
}

void ReturnKeysOnClose(QDialog* dialog)
{
    QWidget* parent = dialog->parentWidget();
    if (!parent)
        return;
    QPointer<QWidget> window = parent->window();
    QObject::connect(dialog, &QDialog::finished, window, [window, dialog] {
        QWidget* active = QApplication::activeWindow();
        // The window gets the keys back only if it still exists and is shown, and no other window
        // has become active in the meantime.
        if (window && window->isVisible() && (!active || active == dialog))
            window->activateWindow();
    });
}
