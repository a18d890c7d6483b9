#include "ui/FocusWidget.h"

#include <QTabWidget>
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
