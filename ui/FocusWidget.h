#pragma once

class QWidget;

// Brings a widget in front of the user: switches every enclosing tab widget
// to the page holding it, activates its window and gives it the focus.
void FocusWidget(QWidget* widget);
