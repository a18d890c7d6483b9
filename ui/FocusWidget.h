#pragma once

#include <Qt>

class QDialog;
class QTabWidget;
class QWidget;

// Brings a widget in front of the user: switches every enclosing tab widget
// to the page holding it, activates its window and gives it the focus.
void FocusWidget(QWidget* widget);

// Puts the keyboard into a page: where it was last, else the page's focus
// proxy, else its first control that takes the focus by Tab.
void FocusPage(QWidget* page, Qt::FocusReason reason);

// A click on a tab puts the keyboard into its page, as Alt+number does, so
// that the page's keys and toolbar actions apply at once.
void FocusPagesOnClick(QTabWidget* tabs);

// When the dialog closes and nothing has the keyboard, its parent's window
// gets it back: without a window manager nobody else hands it on.
void ReturnKeysOnClose(QDialog* dialog);
