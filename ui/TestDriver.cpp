/*
 * Reads test commands from standard input on the event loop, splits them into lines, runs each
 * through Run and writes one numbered result line per command to standard error. Find locates a
 * widget in any top-level window by object name and optional accessible name. Run turns each
 * command into a focus change, synthesized key events, a context-menu choice, or a read of tree
 * rows or text.
 */
#include "ui/TestDriver.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTreeWidget>

#include <cstdio>
#include <unistd.h>

#include "ui/FocusWidget.h"

// Any value other than exactly "1" leaves the driver off, and nothing reads standard input.
void TestDriver::StartIfAsked(QObject* parent)
{
    if (qEnvironmentVariable("FERNWAVE_TEST_DRIVER") == QLatin1String("1"))
        new TestDriver(parent);
}

TestDriver::TestDriver(QObject* parent) : QObject(parent)
{
    // The notifier fires on the event loop whenever standard input has data, so commands run
    // between other events on the GUI thread.
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TestDriver::OnReadable);
}

void TestDriver::OnReadable()
{
    char chunk[4096];
    // At end of input or on a read error the notifier is disabled so it stops firing; a partial
    // line still in the buffer is never run.
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        m_notifier->setEnabled(false);
        return;
    }
    // Bytes are buffered until a newline, so a command split across reads runs only once whole;
    // e.g. reads "foc" then "us x\n" give the single command "focus x".
    m_buffer.append(chunk, qsizetype(n));
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_buffer.left(end));
        m_buffer.remove(0, end + 1);
        bool ok = true;
        const QString answer = Run(line, ok);
        std::fprintf(stderr, "test-driver: %d %s %s\n", ++m_count, ok ? "ok" : "error", answer.toUtf8().constData());
        std::fflush(stderr);
    }
}

QWidget* TestDriver::Find(const QString& selector)
{
    // e.g. "tree@Downloads" gives name "tree" and accessible name "Downloads"; without "@" the
    // accessible part is empty and the first widget of that name is taken.
    const QString name = selector.section(QLatin1Char('@'), 0, 0);
    const QString accessible = selector.section(QLatin1Char('@'), 1);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> candidates = top->findChildren<QWidget*>(name);
        // findChildren covers only descendants, so the top-level window itself is put first among
        // the candidates.
        if (top->objectName() == name)
            candidates.prepend(top);
        for (QWidget* w : candidates) {
            if (accessible.isEmpty() || w->accessibleName() == accessible)
                return w;
        }
    }
    return nullptr;
}

QString TestDriver::Run(const QString& line, bool& ok)
{
    // The command is the first word; everything after the first space, spaces included, is the
    // argument, so "type a b" types "a b".
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString argument = line.section(QLatin1Char(' '), 1);
    ok = false;
    if (command == QLatin1String("focus")) {
        QWidget* w = Find(argument);
        if (!w)
            return QStringLiteral("no widget ") + argument;
        FocusWidget(w);
        ok = true;
        return QString();
    }
    if (command == QLatin1String("type") || command == QLatin1String("key")) {
        QWidget* target = QApplication::focusWidget();
        if (!target)
            return QStringLiteral("nothing has the focus");
        // For a failing test's log: whether the keys reached the widget it meant.
        std::fprintf(stderr, "test-driver: keys to %s %s@%s in the %s window\n", target->metaObject()->className(),
                     qPrintable(target->objectName()), qPrintable(target->accessibleName()),
                     target->window() == QApplication::activeWindow() ? "active" : "inactive");
        // (key, text) pairs, each pressed and released.
        QList<std::pair<int, QString>> strokes;
        // Each character goes out with key code 0 and the character as its text, so the widget
        // acts on the text alone.
        if (command == QLatin1String("type")) {
            for (QChar c : argument)
                strokes.append({0, QString(c)});
        } else {
            static const QHash<QString, int> keys{{QStringLiteral("Return"), Qt::Key_Return},
                                                  {QStringLiteral("Enter"), Qt::Key_Enter},
                                                  {QStringLiteral("Escape"), Qt::Key_Escape},
                                                  {QStringLiteral("Tab"), Qt::Key_Tab}};
            if (!keys.contains(argument))
                return QStringLiteral("unknown key ") + argument;
            strokes.append({keys.value(argument), QString()});
        }
        for (const auto& [key, text] : strokes) {
            // sendEvent delivers synchronously, so the keys have taken effect before the answer is
            // printed.
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &release);
        }
        ok = true;
        return QString();
    }
    if (command == QLatin1String("menu")) {
        // e.g. "downloadTree|row|Remove download" splits into the tree, the row text and the menu
        // entry.
        const QStringList parts = argument.split(QLatin1Char('|'));
        auto* tree = qobject_cast<QTreeWidget*>(Find(parts.value(0)));
        // Anything other than exactly three parts is also answered as "no tree".
        if (!tree || parts.size() != 3)
            return QStringLiteral("no tree ") + parts.value(0);
        // Rows are matched on the exact text of column 0; without a recursive match flag only
        // top-level rows are searched.
        const QList<QTreeWidgetItem*> rows = tree->findItems(parts[1], Qt::MatchExactly, 0);
        if (rows.isEmpty())
            return QStringLiteral("no row ") + parts[1];
        // The selection is reduced to that one row, so the menu acts on it alone.
        tree->clearSelection();
        tree->setCurrentItem(rows.first());
        const QPoint at = tree->visualItemRect(rows.first()).center();
        // Emitting the signal directly runs the tree's context-menu handler as a right click at
        // the row's centre would.
        emit tree->customContextMenuRequested(at);
        // The menu must already be showing when the handler returns and must be a child of the
        // tree's window; only visible menus are searched.
        for (QMenu* menu : tree->window()->findChildren<QMenu*>()) {
            if (!menu->isVisible())
                continue;
            for (QAction* action : menu->actions()) {
                if (action->text() == parts[2]) {
                    action->trigger();
                    menu->close();
                    ok = true;
                    return QString();
                }
            }
        }
        return QStringLiteral("no entry ") + parts[2];
    }
    if (command == QLatin1String("rows")) {
        auto* tree = qobject_cast<QTreeWidget*>(Find(argument));
        if (!tree)
            return QStringLiteral("no tree ") + argument;
        QStringList rows;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = tree->topLevelItem(i);
            // e.g. a row "file" with an icon in column 0 gives "file|1".
            rows << row->text(0) + (row->icon(0).isNull() ? QLatin1String("|0") : QLatin1String("|1"));
        }
        ok = true;
        return rows.join(QLatin1Char(';'));
    }
    if (command == QLatin1String("text")) {
        QWidget* w = Find(argument);
        QString text;
        if (auto* edit = qobject_cast<QTextEdit*>(w))
            text = edit->toPlainText();
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            text = plain->toPlainText();
        else if (auto* line = qobject_cast<QLineEdit*>(w))
            text = line->text();
        else
            return QStringLiteral("no text widget ") + argument;
        ok = true;
        // Newlines become spaces so the answer stays on one line.
        return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    }
    return QStringLiteral("unknown command ") + command;
}
