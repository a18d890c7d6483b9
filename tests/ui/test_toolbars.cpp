/*
 * Tests the action toolbar, which shows the button set of whichever registered widget holds focus,
 * and the event toolbar, which keeps one button per widget with pending events. A single main
 * window serves every test and is built once in initTestCase, because the schema is process-wide.
 * The toolbars are reached through the global pointers actionBar and eventToolBar, which exist
 * only while that window does. Each test adds a fresh host page to the main tabs and builds its
 * widgets on it; cleanup deletes the page and everything under it. Focus changes drive most
 * checks, so tests wait for focus before reading the buttons.
 */
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "tests/ui/FreshWindow.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/MainWindow.h"

// One window (the schema is process-wide); each test builds its own widgets.
class TestToolbars : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void programSetsAreRegistered_data();
    void programSetsAreRegistered();
    void focusShowsTheWidgetsSet();
    void unregisteredFocusKeepsButtons();
    void childOfRegisteredWidgetShowsItsSet();
    void selectionIsNeededWhenAsked();
    void columnKeyFollowsSelectedRow();
    void sameIdInTwoSetsStaysApart();
    void hiddenAndTextOverridesApplyAtOnce();
    void destroyedWidgetLeavesNoItems();
    void privilegesButton_data();
    void privilegesButton();
    void availabilityToggles();
    void eventButtonFocusesItsWidget();
    void eventForDestroyedWidgetGoes();
    void alertCyclesWhileInactive();

private:
    QTreeWidget* NewTree(const QString& set, const QStringList& rows);
    QStringList ButtonTexts() const;
    void Focus(QWidget* w);

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    MainWindow* m_window = nullptr;
    std::unique_ptr<QWidget> m_host;
};

// The window is built once and both toolbar pointers must be set before any test runs.
void TestToolbars::initTestCase()
{
    // The two temporary directories are members, so they exist for the whole run.
    m_window = StartFreshWindow(m_home, m_runtime);
    QVERIFY(m_window);
    QVERIFY(actionBar);
    QVERIFY(eventToolBar);
}

void TestToolbars::cleanupTestCase()
{
    // Deleting the window must also clear both global toolbar pointers.
    delete m_window;
    QVERIFY(!actionBar);
    QVERIFY(!eventToolBar);
}

void TestToolbars::init()
{
    // Widgets live on a page of the main window, as the forms' do.
    m_host = std::make_unique<QWidget>();
    // The page is made the current tab so its widgets can be shown and take focus.
    m_window->MainTabs()->addTab(m_host.get(), QStringLiteral("test"));
    m_window->MainTabs()->setCurrentWidget(m_host.get());
    // Focus() waits on QApplication::focusWidget, which follows the active window, so the window
    // must be active before a test sets focus.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
}

void TestToolbars::cleanup()
{
    // Deleting the host page deletes every widget the test built on it, which also removes them
    // from the toolbar.
    m_host.reset();
}

// Adds one row per name; the second column holds the name followed by "-second", which
// columnKeyFollowsSelectedRow reads back. The tree is shown before it is registered under the set.
QTreeWidget* TestToolbars::NewTree(const QString& set, const QStringList& rows)
{
    auto* tree = new QTreeWidget(m_host.get());
    tree->setColumnCount(2);
    for (const QString& row : rows)
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{row, row + QStringLiteral("-second")}));
    tree->show();
    actionBar->RegisterWidget(tree, set);
    return tree;
}

// Only visible actions with text count, so separators, hidden buttons and icon-only entries drop
// out, and the order is the toolbar's order.
QStringList TestToolbars::ButtonTexts() const
{
    QStringList texts;
    for (QAction* a : actionBar->actions())
        if (a->isVisible() && !a->text().isEmpty())
            texts << a->text();
    return texts;
}

// Focus arrives through events, so QTRY waits until the application reports the widget as focused.
void TestToolbars::Focus(QWidget* w)
{
    w->setFocus(Qt::OtherFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), w);
}

// Each row gives a set name and the object names of its buttons, in the order the toolbar must
// show them.
void TestToolbars::programSetsAreRegistered_data()
{
    QTest::addColumn<QString>("set");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("room_list") << "room_list"
                               << QStringList{"create_room", "refresh_room_list", "enable_private_room_add"};
    QTest::newRow("room") << "room"
                          << QStringList{"toggle_room_autojoin", "room_chat_log", "give_up_membership",
                                         "give_up_ownership"};
    QTest::newRow("shared_folders") << "shared_folders"
                                    << QStringList{"set_download_folder", "share_folder", "rescan_shares"};
    QTest::newRow("login_options") << "login_options" << QStringList{"set_user_pass", "set_listening_port"};
    QTest::newRow("user") << "user" << QStringList{"message_user", "browse_user", "add_user"};
    QTest::newRow("chat_log") << "chat_log" << QStringList{"clear_chat_log", "open_log_folder"};
    QTest::newRow("user_chat") << "user_chat" << QStringList{"user_chat_log"};
    // The transfers form adds the two commands of its download tree.
    QTest::newRow("downloads") << "downloads"
                               << QStringList{"expand_download_folders", "expand_download_users",
                                              "clear_complete_downloads", "remove_download", "dl_add_user"};
    QTest::newRow("uploads") << "uploads"
                             << QStringList{"expand_upload_folders", "expand_upload_users",
                                            "clear_complete_and_aborted_uploads"};
    QTest::newRow("share_folders") << "share_folders" << QStringList{"expand_level", "collapse_all", "expand_all"};
    QTest::newRow("upload_folders") << "upload_folders"
                                    << QStringList{"upload_share_folder", "expand_level", "collapse_all", "expand_all"};
    QTest::newRow("upload_files") << "upload_files" << QStringList{"upload_share_file"};
    QTest::newRow("search_results") << "search_results"
                                    << QStringList{"order_by_available", "order_by_fastest", "expand_folders",
                                                   "expand_users", "add_remove_wishlist"};
    QTest::newRow("wish_list") << "wish_list"
                               << QStringList{"remove_wish_list_item", "enable_all_wish_list_items",
                                              "disable_all_wish_list_items"};
    QTest::newRow("user_list") << "user_list" << QStringList{"manual_add_user", "configure_user_groups"};
}

void TestToolbars::programSetsAreRegistered()
{
    QFETCH(QString, set);
    QFETCH(QStringList, ids);
    // An empty tree is enough; only the registered set decides which buttons appear.
    QTreeWidget* tree = NewTree(set, {});
    Focus(tree);
    QCOMPARE(actionBar->CurrentSet(), set);
    QStringList shown;
    for (QAction* a : actionBar->actions()) {
        // Actions with no object name and the two fixed buttons are skipped, leaving only the
        // buttons of the set, which are then compared in order.
        if (a->objectName().isEmpty() || a == actionBar->AvailabilityButton() || a == actionBar->PrivilegesButton())
            continue;
        shown << a->objectName();
        // Every icon the sets name is embedded.
        QVERIFY2(!a->icon().isNull() && !a->icon().pixmap(16).isNull(), qPrintable(a->objectName()));
    }
    QCOMPARE(shown, ids);
}

void TestToolbars::focusShowsTheWidgetsSet()
{
    QTreeWidget* rooms = NewTree(QStringLiteral("room_list"), {QStringLiteral("lobby")});
    QTreeWidget* users = NewTree(QStringLiteral("user"), {QStringLiteral("bob")});
    Focus(rooms);
    QStringList texts = ButtonTexts();
    // The fixed buttons come first.
    QCOMPARE(texts.mid(0, 1), QStringList{QStringLiteral("Available")});
    QVERIFY(texts.contains(QStringLiteral("Create Room")));
    Focus(users);
    texts = ButtonTexts();
    QVERIFY(!texts.contains(QStringLiteral("Create Room")));
    // The last three texts are the user set's buttons, so the room list's buttons are gone after
    // the focus moved.
    QCOMPARE(texts.mid(texts.size() - 3), (QStringList{"Message User", "Browse User's Files", "Add User"}));
}

void TestToolbars::unregisteredFocusKeepsButtons()
{
    QTreeWidget* rooms = NewTree(QStringLiteral("room_list"), {});
    auto* edit = new QLineEdit(m_host.get());
    edit->show();
    Focus(rooms);
    const QStringList before = ButtonTexts();
    // The line edit has no set, so the buttons and the current set stay those of the room list.
    Focus(edit);
    QCOMPARE(ButtonTexts(), before);
    QCOMPARE(actionBar->CurrentSet(), QStringLiteral("room_list"));
}

void TestToolbars::childOfRegisteredWidgetShowsItsSet()
{
    // A chat page registers itself; the focus lands in its input line.
    auto* page = new QWidget(m_host.get());
    auto* input = new QLineEdit(page);
    page->show();
    // Only the page is registered; the set and its key are found from the focused input's
    // registered parent.
    actionBar->RegisterWidget(page, QStringLiteral("user_chat"));
    actionBar->AddWidgetKey(page, QStringLiteral("user"), QStringLiteral("carol"));
    Focus(input);
    QCOMPARE(actionBar->CurrentSet(), QStringLiteral("user_chat"));
    QCOMPARE(actionBar->GetKey(QStringLiteral("user")), QStringLiteral("carol"));
}

void TestToolbars::selectionIsNeededWhenAsked()
{
    QTreeWidget* users = NewTree(QStringLiteral("user"), {QStringLiteral("bob")});
    // A column key means a row must be selected: with no selection the trigger emits nothing, and
    // with one it emits once, with the tree and the button id.
    actionBar->AddWidgetColumnKey(users, QStringLiteral("user"), 0);
    Focus(users);
    users->clearSelection();
    QSignalSpy spy(actionBar, &ActionSetToolBar::ActionTriggered);
    actionBar->ButtonForId(QStringLiteral("message_user"))->trigger();
    QCOMPARE(spy.count(), 0);
    users->topLevelItem(0)->setSelected(true);
    actionBar->ButtonForId(QStringLiteral("message_user"))->trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<QWidget*>(), users);
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("message_user"));
}

void TestToolbars::columnKeyFollowsSelectedRow()
{
    QTreeWidget* rooms = NewTree(QStringLiteral("room_list"), {QStringLiteral("lobby"), QStringLiteral("music")});
    // Two column keys read columns 0 and 1 of the selected row when a button is triggered.
    actionBar->AddWidgetColumnKey(rooms, QStringLiteral("room"), 0);
    actionBar->AddWidgetColumnKey(rooms, QStringLiteral("second"), 1);
    Focus(rooms);
    // Keyboard only: down to the second row selects it.
    QTest::keyClick(rooms, Qt::Key_Down);
    QTest::keyClick(rooms, Qt::Key_Down);
    QSignalSpy spy(actionBar, &ActionSetToolBar::ActionTriggered);
    actionBar->ButtonForId(QStringLiteral("refresh_room_list"))->trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(actionBar->GetKey(QStringLiteral("room")), QStringLiteral("music"));
    QCOMPARE(actionBar->GetKey(QStringLiteral("second")), QStringLiteral("music-second"));
}

void TestToolbars::sameIdInTwoSetsStaysApart()
{
    QTreeWidget* share = NewTree(QStringLiteral("share_folders"), {});
    QTreeWidget* upload = NewTree(QStringLiteral("upload_folders"), {});
    // The text is overridden only for the share tree; the upload tree's button with the same id
    // keeps its default text.
    actionBar->SetWidgetActionText(share, QStringLiteral("expand_level"), QStringLiteral("Expand Level [2]"));
    QSignalSpy spy(actionBar, &ActionSetToolBar::ActionTriggered);
    // Each trigger is sent with the widget that had focus, so the two signals name the upload tree
    // and then the share tree.
    Focus(upload);
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_level"))->text(), QStringLiteral("Expand Level"));
    actionBar->ButtonForId(QStringLiteral("expand_level"))->trigger();
    Focus(share);
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_level"))->text(), QStringLiteral("Expand Level [2]"));
    actionBar->ButtonForId(QStringLiteral("expand_level"))->trigger();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).value<QWidget*>(), upload);
    QCOMPARE(spy.at(1).at(0).value<QWidget*>(), share);
}

void TestToolbars::hiddenAndTextOverridesApplyAtOnce()
{
    QTreeWidget* room = NewTree(QStringLiteral("room"), {});
    Focus(room);
    // The override changes the button already shown, without any focus change; a second call
    // replaces the first text.
    QAction* autojoin = actionBar->ButtonForId(QStringLiteral("toggle_room_autojoin"));
    actionBar->SetWidgetActionText(room, QStringLiteral("toggle_room_autojoin"), QStringLiteral("Auto-Join Room [on]"));
    QCOMPARE(autojoin->text(), QStringLiteral("Auto-Join Room [on]"));
    actionBar->SetWidgetActionText(room, QStringLiteral("toggle_room_autojoin"),
                                   QStringLiteral("Auto-Join Room [off]"));
    QCOMPARE(autojoin->text(), QStringLiteral("Auto-Join Room [off]"));
    actionBar->SetWidgetActionHidden(room, QStringLiteral("give_up_ownership"), true);
    QVERIFY(!actionBar->ButtonForId(QStringLiteral("give_up_ownership"))->isVisible());
    // And on the next rebuild.
    auto* other = NewTree(QStringLiteral("user"), {});
    Focus(other);
    Focus(room);
    QCOMPARE(actionBar->ButtonForId(QStringLiteral("toggle_room_autojoin"))->text(),
             QStringLiteral("Auto-Join Room [off]"));
    QVERIFY(!actionBar->ButtonForId(QStringLiteral("give_up_ownership"))->isVisible());
    actionBar->SetWidgetActionHidden(room, QStringLiteral("give_up_ownership"), false);
    QVERIFY(actionBar->ButtonForId(QStringLiteral("give_up_ownership"))->isVisible());
}

void TestToolbars::destroyedWidgetLeavesNoItems()
{
    // Counts are taken before the test because other tests' widgets may still have items.
    const std::size_t widgets = d.GetType("toolbar_action_widget")->ItemCount();
    const std::size_t pairs = d.GetType("action_key_value_pair")->ItemCount();
    QTreeWidget* tree = NewTree(QStringLiteral("user"), {});
    actionBar->AddWidgetKey(tree, QStringLiteral("user"), QStringLiteral("dave"));
    actionBar->SetWidgetActionText(tree, QStringLiteral("add_user"), QStringLiteral("Add Dave"));
    Focus(tree);
    // Deleting the focused tree must remove its widget items and key pairs, and its set's buttons
    // leave the toolbar.
    delete tree;
    QCOMPARE(d.GetType("toolbar_action_widget")->ItemCount(), widgets);
    QCOMPARE(d.GetType("action_key_value_pair")->ItemCount(), pairs);
    QVERIFY(!actionBar->ButtonForId(QStringLiteral("add_user")));
}

// Each row gives privileges time in seconds, the account page setting, and the expected button
// text and enabled state.
void TestToolbars::privilegesButton_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    // 43200 seconds is half a day and shows 1 day; 43199, just under, shows 0.
    QTest::newRow("half a day") << 43200 << "http://127.0.0.1/a"
                                << "1 Days Left" << true;
    QTest::newRow("just under") << 43199 << "http://127.0.0.1/a"
                                << "0 Days Left" << true;
    // With no time and an empty page, the button shows its default text and is disabled.
    QTest::newRow("none, no page") << 0 << ""
                                   << "Support Fernwave!" << false;
}

void TestToolbars::privilegesButton()
{
    QFETCH(int, seconds);
    QFETCH(QString, page);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    // Both settings are stored before the call so they agree with the seconds passed in.
    SetSetting("account_page_url", Value(page));
    SetSetting("privileges_time_left", Value(seconds));
    actionBar->OnReceivedOwnPrivilegesStatus(seconds);
    QCOMPARE(actionBar->PrivilegesButton()->text(), text);
    QCOMPARE(actionBar->PrivilegesButton()->isEnabled(), enabled);
}

void TestToolbars::availabilityToggles()
{
    // Settings persist across tests in the shared window, so the status is set to a known value
    // first.
    SetSetting("availability_status", Value("available"));
    actionBar->RefreshFixedButtons();
    QCOMPARE(actionBar->AvailabilityButton()->text(), QStringLiteral("Available"));
    // Each trigger flips the status between available and away, and the button text follows the
    // stored setting.
    actionBar->AvailabilityButton()->trigger();
    QCOMPARE(GetSetting("availability_status"), QStringLiteral("away"));
    QCOMPARE(actionBar->AvailabilityButton()->text(), QStringLiteral("Away"));
    actionBar->AvailabilityButton()->trigger();
    QCOMPARE(GetSetting("availability_status"), QStringLiteral("available"));
}

void TestToolbars::eventButtonFocusesItsWidget()
{
    auto* chat = new QLineEdit;
    m_window->ChatTabs()->addTab(chat, QStringLiteral("bob"));
    m_window->MainTabs()->setCurrentWidget(m_host.get());
    // While the event toolbar is empty it holds a placeholder action.
    QVERIFY(eventToolBar->findChild<QAction*>(QStringLiteral("eventPlaceholder")));
    // Empty, the toolbar takes no room; an event shows it.
    QVERIFY(eventToolBar->isHidden());
    // The height of the main tabs is taken while the event toolbar is hidden; showing the toolbar
    // must shrink it, and hiding it must restore it.
    const int emptyHeight = m_window->MainTabs()->height();
    eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), QStringLiteral("bob"), chat, QString());
    QVERIFY(eventToolBar->isVisible());
    QTRY_VERIFY(m_window->MainTabs()->height() < emptyHeight);
    // A second event for the same widget reuses its button instead of adding one.
    eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), QStringLiteral("bob"), chat, QString());
    QCOMPARE(eventToolBar->findChildren<QAction*>(QStringLiteral("eventButton")).size(), 1);
    QTRY_VERIFY(!eventToolBar->findChild<QAction*>(QStringLiteral("eventPlaceholder")));
    QAction* button = eventToolBar->EventButton(chat);
    QVERIFY(button);
    // Through the real button, as a click would.
    auto* toolButton = qobject_cast<QToolButton*>(eventToolBar->widgetForAction(button));
    QVERIFY(toolButton);
    // Clicking the button must focus the chat widget, switch the main tabs to the chat tabs and
    // remove the button. The toolbar then goes back to the placeholder and is hidden again.
    QTest::mouseClick(toolButton, Qt::LeftButton);
    QTRY_COMPARE(QApplication::focusWidget(), chat);
    QCOMPARE(m_window->MainTabs()->currentWidget(), m_window->ChatTabs());
    QVERIFY(!eventToolBar->EventButton(chat));
    QVERIFY(eventToolBar->findChild<QAction*>(QStringLiteral("eventPlaceholder")));
    QVERIFY(eventToolBar->isHidden());
    QTRY_COMPARE(m_window->MainTabs()->height(), emptyHeight);
    delete chat;
}

void TestToolbars::eventForDestroyedWidgetGoes()
{
    auto* chat = new QLineEdit;
    m_window->ChatTabs()->addTab(chat, QStringLiteral("eve"));
    // The widget is deleted while its event is pending; its event item and button must go, and the
    // placeholder returns.
    eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), QStringLiteral("eve"), chat, QString());
    QVERIFY(eventToolBar->EventButton(chat));
    delete chat;
    QCOMPARE(d.GetType("event_toolbar_widget")->ItemCount(), std::size_t(0));
    QVERIFY(eventToolBar->findChild<QAction*>(QStringLiteral("eventPlaceholder")));
}

void TestToolbars::alertCyclesWhileInactive()
{
    // Another window takes the activation, so the main window is inactive.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!m_window->isActiveWindow());
    auto* chat = new QLineEdit;
    m_window->ChatTabs()->addTab(chat, QStringLiteral("fred"));
    QSignalSpy icons(eventToolBar, &EventToolBar::AlertIconChanged);
    QSignalSpy popups(eventToolBar, &EventToolBar::PopupRequested);
    // Two events arrive; the pending icons list the newest first and one popup request is counted.
    eventToolBar->AddEvent(QStringLiteral(":/icons/room_icon"), QStringLiteral("room"), chat, QString());
    eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), QStringLiteral("fred"), chat, QStringLiteral("hi"));
    QVERIFY(eventToolBar->IsAlerting());
    QCOMPARE(eventToolBar->PendingAlertIcons(), (QStringList{":/icons/chat_icon", ":/icons/room_icon"}));
    QCOMPARE(popups.count(), 1);
    // The alert changes its icon on a timer; the first icon emitted is the newest event's, and up
    // to five seconds are allowed for it.
    QVERIFY(icons.wait(5000));
    QCOMPARE(icons.at(0).at(0).toString(), QStringLiteral(":/icons/chat_icon"));
    // Any focus change inside the application ends the alert.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    chat->setFocus();
    QTRY_VERIFY(!eventToolBar->IsAlerting());
    QVERIFY(eventToolBar->PendingAlertIcons().isEmpty());
    // The event is removed before the widget is deleted, so no pending event refers to it.
    eventToolBar->RemoveEvent(chat);
    delete chat;
}

QTEST_MAIN(TestToolbars)
#include "test_toolbars.moc"
