#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class QWidget;

// Lets a test drive the real program as a person would, through its widgets.
// Only with FERNWAVE_TEST_DRIVER=1 in the environment (never set otherwise):
// commands arrive one per line on standard input, and each answer is one line
// on standard error, "test-driver: <n> ok <payload>" or "test-driver: <n> error
// <why>", n counting the commands from 1. A widget is named by its object name,
// optionally followed by "@" and its accessible name. Commands:
//   focus WIDGET                focus it (switching the tabs that hold it)
//   type TEXT                   type TEXT into the focused widget
//   key NAME                    press Return, Enter, Escape or Tab
//   menu WIDGET|ROW|ENTRY       open the context menu of a tree row, choose ENTRY
//   rows WIDGET                 the rows of a tree: "text|flag" each, ";" between
//                               (flag 1 when column 0 shows an icon)
//   text WIDGET                 the plain text of a text pane or line edit
class TestDriver : public QObject {
    Q_OBJECT
public:
    // Starts the driver when the environment asks for it.
    static void StartIfAsked(QObject* parent);

private:
    explicit TestDriver(QObject* parent);
    void OnReadable();
    QString Run(const QString& line, bool& ok);
    static QWidget* Find(const QString& selector);

    QSocketNotifier* m_notifier;
    QByteArray m_buffer;
    int m_count = 0;
};
