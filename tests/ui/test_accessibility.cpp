/*
 * Audits the program's windows, dialogs and forms for screen-reader use. Each form named in the
 * data table is built by Make, and every widget under it is filtered by IsActionable. Unnamed then
 * reports each control whose NameOf is empty or whose accessible interface has no usable role. A
 * reported entry is the control's class and object name, prefixed by its named ancestors, so a
 * failure points at the widget. One main window, started in fresh folders, serves as parent of the
 * dialogs for the whole run. The last test runs the audit on a bare field, to show that it catches
 * an unnamed control and accepts a label's buddy.
 */
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "tests/ui/FreshWindow.h"
#include "ui/AddSharedFolderDialog.h"
#include "ui/AddUserDialog.h"
#include "ui/ChangeListeningPortDialog.h"
#include "ui/ChangeUsernamePasswordDialog.h"
#include "ui/ChatForm.h"
#include "ui/ChatLogForm.h"
#include "ui/ColorSelectionDialog.h"
#include "ui/CreateRoomDialog.h"
#include "ui/DataDialog.h"
#include "ui/EventToolBar.h"
#include "ui/MainWindow.h"
#include "ui/NewVersionDialog.h"
#include "ui/RoomForm.h"
#include "ui/SearchForm.h"
#include "ui/SearchResultsForm.h"
#include "ui/TypeNavigatorDialog.h"
#include "ui/UserGroupConfigDialog.h"
#include "ui/UserGroupsDialog.h"
#include "ui/UserNoteDialog.h"

namespace {
// Removes every '&' mnemonic marker and trims, so "&Name:" gives "Name:", and a text of only '&'
// and spaces counts as empty.
QString Plain(QString text)
{
    return text.remove(QLatin1Char('&')).trimmed();
}

// A control a person acts on, as opposed to the parts Qt builds into one
// (a spin box's line edit, a view's header, a tab bar's scroll buttons).
bool IsActionable(QWidget* w)
{
    // Qt's own "qt_" children are parts of a widget, except tab bars, which are checked even under
    // such a name.
    if (w->objectName().startsWith(QLatin1String("qt_")) && !qobject_cast<QTabBar*>(w))
        return false;
    // A field's clear button, a table's corner button.
    if (qobject_cast<QLineEdit*>(w->parentWidget()) || qobject_cast<QAbstractItemView*>(w->parentWidget()))
        return false;
    // Anything inside a combo box, spin box or tab bar belongs to that control and is judged along
    // with it.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<QComboBox*>(p) || qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QTabBar*>(p))
            return false;
    if (qobject_cast<QHeaderView*>(w))
        return false;
    // For this audit a read-only text area only shows text and needs no name; an editable one
    // does.
    if (auto* text = qobject_cast<QPlainTextEdit*>(w))
        return !text->isReadOnly();
    if (auto* text = qobject_cast<QTextEdit*>(w))
        return !text->isReadOnly();
    // Only these kinds count; labels, frames and plain containers fall through to false.
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractItemView*>(w) || qobject_cast<QTabBar*>(w);
}

// What a screen reader announces as the control's name: its own accessible
// name, the text of the label that names it (a buddy), or a button's text.
// A combo box's current entry or a field's content is not a name.
QString NameOf(QWidget* w)
{
    // The first non-empty source wins, in this order: the accessible name, Labelled relations, a
    // buddy label in the same window, a button's text, and for a tab bar its tab widget.
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    if (iface) {
        // The relation's text is returned as it is, without going through Plain.
        for (const auto& [label, relation] : iface->relations(QAccessible::Labelled))
            if (!Plain(label->text(QAccessible::Name)).isEmpty())
                return label->text(QAccessible::Name);
    }
    // The buddy is searched among all labels of the control's window, not only among its siblings.
    for (QLabel* label : w->window()->findChildren<QLabel*>())
        if (label->buddy() == w && !Plain(label->text()).isEmpty())
            return Plain(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return Plain(button->text());
    if (auto* bar = qobject_cast<QTabBar*>(w)) {
        // Each tab is named by its text; the bar by its tab widget.
        for (int i = 0; i < bar->count(); ++i)
            if (Plain(bar->tabText(i)).isEmpty())
                return {};
        // A bar whose every tab has a title still takes its tab widget's accessible name. A bar
        // whose parent is not a QTabWidget gets no name.
        if (auto* tabs = qobject_cast<QTabWidget*>(bar->parentWidget()))
            return tabs->accessibleName();
    }
    return {};
}

// Every actionable control under the widget that has no name or no role.
QStringList Unnamed(QWidget* top)
{
    QStringList missing;
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    // The top widget is checked too, because findChildren lists only descendants.
    widgets.prepend(top);
    for (QWidget* w : widgets) {
        if (!IsActionable(w))
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        // NoRole and Client both count as having no role, and so does a widget without an
        // accessible interface.
        const bool hasRole = iface && iface->role() != QAccessible::NoRole && iface->role() != QAccessible::Client;
        if (!NameOf(w).isEmpty() && hasRole)
            continue;
        // The control and the named widgets around it.
        QString where =
            QStringLiteral("%1(%2)").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
        // Named ancestors are prepended up to and including the top widget, skipping "qt_" names.
        // In the test below the form has no name, which gives "QLineEdit(lonely)".
        for (QWidget* p = w->parentWidget(); p && p != top->parentWidget(); p = p->parentWidget())
            if (!p->objectName().isEmpty() && !p->objectName().startsWith(QLatin1String("qt_")))
                where.prepend(p->objectName() + QLatin1Char('/'));
        missing << where + (hasRole ? QString() : QStringLiteral(" [no role]"));
    }
    return missing;
}
}  // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyControlHasAName_data();
    void everyControlHasAName();
    void auditFindsAnUnnamedControl();

private:
    QWidget* Make(const QString& form);

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<MainWindow> m_window;
};

void TestAccessibility::initTestCase()
{
    // Shared by every row; the dialogs made by Make take it as their parent.
    m_window.reset(StartFreshWindow(m_home, m_runtime));
    QVERIFY(m_window);
    // A waiting event shows its button on the event toolbar.
    auto* page = new QWidget;
    m_window->ChatTabs()->addTab(page, QStringLiteral("bob"));
    eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), QStringLiteral("bob"), page, QStringLiteral("hi"));
}

void TestAccessibility::cleanupTestCase()
{
    m_window.reset();
}

// Maps a row name to a fresh widget. The main window is returned as itself, and an unknown name
// gives null, which the caller's QVERIFY rejects. The chat, room and chat log forms have no
// parent.
QWidget* TestAccessibility::Make(const QString& form)
{
    QWidget* parent = m_window.get();
    // The user "bob", used by the chat form and the chat log form.
    ItemPtr user = d.GetType("user")->GetItem(Value("bob"));
    if (form == QLatin1String("main window"))
        return m_window.get();
    if (form == QLatin1String("first-run dialog"))
        return new ChangeUsernamePasswordDialog(true, parent);
    if (form == QLatin1String("port dialog"))
        return new ChangeListeningPortDialog(parent);
    if (form == QLatin1String("shared folder dialog"))
        return new AddSharedFolderDialog(ItemPtr(), parent);
    if (form == QLatin1String("create room dialog"))
        return new CreateRoomDialog(parent);
    if (form == QLatin1String("colour dialog"))
        return new ColorSelectionDialog(QApplication::palette(), parent);
    if (form == QLatin1String("data dialog"))
        return new DataDialog(parent);
    if (form == QLatin1String("type navigator"))
        return new TypeNavigatorDialog(d.GetType("global")->GetItem(Value("username")), parent);
    if (form == QLatin1String("add user dialog"))
        return new AddUserDialog(parent);
    if (form == QLatin1String("user groups dialog"))
        return new UserGroupsDialog(QStringLiteral("bob"), parent);
    if (form == QLatin1String("group config dialog"))
        return new UserGroupConfigDialog(parent);
    if (form == QLatin1String("user note dialog"))
        return UserNoteDialog::Open(QStringLiteral("bob"), parent);
    if (form == QLatin1String("new version dialog"))
        return new NewVersionDialog(20001, QStringLiteral("https://example.org/get"), {QStringLiteral("news")}, parent);
    if (form == QLatin1String("chat form"))
        return new ChatForm(user);
    if (form == QLatin1String("room form"))
        return new RoomForm(d.GetType("room")->GetItem(Value("lobby")));
    if (form == QLatin1String("chat log form"))
        return new ChatLogForm(m_home.filePath(QStringLiteral("bob.log")), user);
    if (form == QLatin1String("search results"))
        return m_window->Search()->CreateSearchForm(7, QStringLiteral("jazz"), false);
    return nullptr;
}

void TestAccessibility::everyControlHasAName_data()
{
    QTest::addColumn<QString>("form");
    for (const char* form : {"main window", "first-run dialog", "port dialog", "shared folder dialog",
                             "create room dialog", "colour dialog", "data dialog", "type navigator", "add user dialog",
                             "user groups dialog", "group config dialog", "user note dialog", "new version dialog",
                             "chat form", "room form", "chat log form", "search results"})
        QTest::newRow(form) << QString::fromLatin1(form);
}

void TestAccessibility::everyControlHasAName()
{
    QFETCH(QString, form);
    QWidget* widget = Make(form);
    QVERIFY(widget);
    const QStringList missing = Unnamed(widget);
    // Widgets made here are deleted before the verdict, so they go whether or not the row fails.
    // The window, and anything that ended up inside it, stay with the window.
    if (widget != m_window.get() && !m_window->isAncestorOf(widget))
        delete widget;
    // Each missing control is printed on a line of its own.
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("\n") + missing.join(QLatin1Char('\n'))));
}

// The audit itself sees a field nobody named, and a label makes it named.
void TestAccessibility::auditFindsAnUnnamedControl()
{
    QWidget form;
    auto* field = new QLineEdit(&form);
    field->setObjectName(QStringLiteral("lonely"));
    // A lone field with an object name and no label is reported by its class and name.
    QCOMPARE(Unnamed(&form), QStringList{QStringLiteral("QLineEdit(lonely)")});
    auto* label = new QLabel(QStringLiteral("&Name:"), &form);
    // With the label as its buddy the field has a name, so the audit comes back empty.
    label->setBuddy(field);
    QVERIFY(Unnamed(&form).isEmpty());
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
