/*
 * Tests the main window and the services it starts, driving them through calls, signals and
 * timers, and reading the results back mostly from the Diagnostics log panes. initTestCase builds
 * one window with StartFreshWindow in temporary home and runtime folders, and every test shares
 * it, so results carry over: log panes grow, settings changed by one test stay changed, and the
 * tests that read the last log lines depend on what earlier tests wrote. Some tests call helpers
 * such as ConfigurationData::Load and Save, DataSaver::MoveAside, FocusWidget and SingleInstance
 * directly, but their log lines still land in the window's panes. cleanupTestCase deletes the
 * window and checks that the global managers went with it.
 */
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DelayedInvoker.h"
#include "core/Settings.h"
#include "core/TimerManager.h"
#include "net/AttributeTranslationTable.h"
#include "net/MemStream.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "presentation/LogLinesModel.h"
#include "shares/SharedFoldersManager.h"
#include "tests/ui/FreshWindow.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ConfigurationData.h"
#include "ui/FocusWidget.h"
#include "ui/LogPane.h"
#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"

// The schema lives in the process-wide graph and is built once, so one
// window serves every test here.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void titleShowsTheBuildDate();
    void mainTabsInOrder();
    void managersExistAfterInit();
    void defaultSettings_data();
    void defaultSettings();
    void startUpIsLogged();
    void connectionStateDisplay();
    void loginFailureBoxes_data();
    void loginFailureBoxes();
    void fiveMinuteTickSweepsAndSaves();
    void loadFailureMovesTheFileAside();
    void missingFileIsNoFailure();
    void moveAsideNeverOverwrites();
    void failedSaveIsLogged();
    void focusWidgetSwitchesEnclosingTabs();
    void secondLockHolderIsRefused();
    void iconsAreEmbedded_data();
    void iconsAreEmbedded();
    void closingTheWindowEndsTheLoop();
    void shareListRequestIsAnswered();
    void searchAnswersCarryUploadState();

private:
    // Finds the pane whose tab text equals the category and gives an empty list when no such tab
    // exists yet.
    QStringList LogLines(const QString& category) const;
    // Gives the full path under the temporary home, or an empty string if the file cannot be
    // opened or is only partly written; callers check for the empty string.
    QString WritePath(const QString& name, const QByteArray& content) const;

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    // Captured before the window is built, so the colour defaults are compared with the palette
    // the application had before the window could change it.
    QPalette m_startPalette;
    MainWindow* m_window = nullptr;
};

void TestMainWindow::initTestCase()
{
    m_startPalette = QApplication::palette();
    m_window = StartFreshWindow(m_home, m_runtime);
    QVERIFY(m_window);
}

void TestMainWindow::cleanupTestCase()
{
    // Deleting the window must also tear down the timer manager, data saver, delayed invoker and
    // server session, leaving each global pointer null.
    delete m_window;
    QVERIFY(!dataSaver);
    QVERIFY(!timerManager);
    QVERIFY(!delayedInvoker);
    QVERIFY(!gp_server);
}

QStringList TestMainWindow::LogLines(const QString& category) const
{
    auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("logTabs"));
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == category)
            return qobject_cast<LogPane*>(tabs->widget(i))->Lines()->Text().split(QLatin1Char('\n'));
    }
    return {};
}

QString TestMainWindow::WritePath(const QString& name, const QByteArray& content) const
{
    const QString path = m_home.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

void TestMainWindow::titleShowsTheBuildDate()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("FernwaveQt build 7/10/2012"));
}

void TestMainWindow::mainTabsInOrder()
{
    auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("mainTabs"));
    QStringList labels;
    for (int i = 0; i < tabs->count(); ++i)
        labels << tabs->tabText(i);
    // Tab labels are read in order, so adding or moving a main tab must change this list.
    QCOMPARE(labels,
             (QStringList{"Transfers", "Rooms", "Chat", "Search", "Users", "Browse", "Options", "Diagnostics"}));
    auto* options = m_window->findChild<QTabWidget*>(QStringLiteral("optionsTabs"));
    // The options tab widget is itself the page at index 6 of the main tabs.
    QCOMPARE(tabs->indexOf(options), 6);
    QCOMPARE(options->count(), 3);
    QCOMPARE(options->tabText(0), QStringLiteral("Login"));
    QCOMPARE(options->tabText(1), QStringLiteral("File Sharing"));
    QCOMPARE(options->tabText(2), QStringLiteral("General"));
}

void TestMainWindow::managersExistAfterInit()
{
    QVERIFY(timerManager);
    QVERIFY(dataSaver);
    QVERIFY(delayedInvoker);
    QVERIFY(gp_server);
    QVERIFY(!gp_server->IsConnected());
    for (const char* type : {"global", "user", "room_node", "wish_list_item", "user_chat_widget", "room_form",
                             "chat_log_form", "track_user_node", "log", "log_widget"})
        QVERIFY2(d.HasType(type), type);
    // ItemPtr must be registered with Qt's meta-type system under that name.
    QVERIFY(QMetaType::fromName("ItemPtr").isValid());
}

void TestMainWindow::defaultSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expected");
    QTest::newRow("minimize_to_tray") << "minimize_to_tray"
                                      << "yes";
    QTest::newRow("expand_new_shares") << "expand_new_shares"
                                       << "yes";
    QTest::newRow("chat_timestamps") << "chat_timestamps"
                                     << "activity_based";
    QTest::newRow("log_room_chat") << "log_room_chat"
                                   << "yes";
    QTest::newRow("log_private_chat") << "log_private_chat"
                                      << "yes";
    QTest::newRow("server_host") << "server_host"
                                 << "localhost";
    QTest::newRow("server_port") << "server_port"
                                 << "2242";
    QTest::newRow("update_check_url") << "update_check_url"
                                      << "";
    QTest::newRow("account_page_url") << "account_page_url"
                                      << "";
    QTest::newRow("port_test_url") << "port_test_url"
                                   << "";
    QTest::newRow("data_version") << "data_version"
                                  << "1";
    QTest::newRow("color_transfer_queued") << "color_transfer_queued"
                                           << "#3366ff";
    QTest::newRow("color_transfer_complete") << "color_transfer_complete"
                                             << "#006400";
    QTest::newRow("color_transfer_in_progress") << "color_transfer_in_progress"
                                                << "#0000ff";
    QTest::newRow("color_transfer_failed") << "color_transfer_failed"
                                           << "#ff0a47";
    QTest::newRow("color_transfer_other") << "color_transfer_other"
                                          << "#000000";
    QTest::newRow("color_chat_username") << "color_chat_username"
                                         << "#0033ff";
    QTest::newRow("color_chat_timestamp") << "color_chat_timestamp"
                                          << "#0066ff";
    QTest::newRow("color_chat_status") << "color_chat_status"
                                       << "#339933";
    // These six defaults come from the starting palette rather than from fixed colours.
    const QPalette& p = m_startPalette;
    QTest::newRow("color_window_background") << "color_window_background" << p.color(QPalette::Window).name();
    QTest::newRow("color_window_text") << "color_window_text" << p.color(QPalette::WindowText).name();
    QTest::newRow("color_input_background") << "color_input_background" << p.color(QPalette::Base).name();
    QTest::newRow("color_input_text") << "color_input_text" << p.color(QPalette::Text).name();
    QTest::newRow("color_button_background") << "color_button_background" << p.color(QPalette::Button).name();
    QTest::newRow("color_button_text") << "color_button_text" << p.color(QPalette::ButtonText).name();
}

void TestMainWindow::defaultSettings()
{
    QFETCH(QString, setting);
    QFETCH(QString, expected);
    // Kept in a named QByteArray so constData() stays valid through both calls that follow.
    const QByteArray name = setting.toLatin1();
    // The setting item must exist, so an empty expected value means "present and empty", not
    // "missing".
    QVERIFY(GetSettingItem(name.constData()));
    QCOMPARE(GetSetting(name.constData()), expected);
}

void TestMainWindow::startUpIsLogged()
{
    const QStringList lines = LogLines(QStringLiteral("Configuration Data"));
    QVERIFY(lines.size() >= 2);
    // Start-up logs the load from .Fernwave in the home folder first and the success line right
    // after it.
    QVERIFY2(lines[0].endsWith(QLatin1String("] Loading configuration data from ") + QDir::homePath() +
                               QLatin1String("/.Fernwave")),
             qPrintable(lines[0]));
    QVERIFY(lines[1].endsWith(QLatin1String("] Data loaded successfully.")));
    QCOMPARE(m_window->DataFilePath(), QDir::homePath() + QLatin1String("/.Fernwave"));
}

void TestMainWindow::connectionStateDisplay()
{
    auto* button = m_window->findChild<QPushButton*>(QStringLiteral("connectButton"));
    QCOMPARE(button->text(), QStringLiteral("&Connect"));
    // Set to "yes" first so the reset to "no" by OnConnected can be seen.
    SetSetting("enable_private_room_add", Value("yes"));

    m_window->OnConnecting();
    QCOMPARE(button->text(), QStringLiteral("Connecting..."));
    QVERIFY(!button->isEnabled());

    m_window->OnConnected();
    QCOMPARE(button->text(), QStringLiteral("&Disconnect"));
    QVERIFY(button->isEnabled());
    QCOMPARE(GetSetting("enable_private_room_add"), QStringLiteral("no"));
    // QIcon has no equality operator, so icons are compared by their rendered 16-pixel images.
    const auto iconImage = [](const QIcon& icon) { return icon.pixmap(16).toImage(); };
    QCOMPARE(iconImage(QApplication::windowIcon()), iconImage(QIcon(QStringLiteral(":/icons/online_icon"))));

    // Going back to disconnected straight from connecting must restore the enabled Connect button.
    m_window->OnConnecting();
    m_window->OnDisconnected();
    QCOMPARE(button->text(), QStringLiteral("&Connect"));
    QVERIFY(button->isEnabled());
    QCOMPARE(iconImage(QApplication::windowIcon()), iconImage(QIcon(QStringLiteral(":/icons/offline_icon"))));
}

void TestMainWindow::loginFailureBoxes_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password")
        << "INVALIDPASS"
        << "Login Failure: Wrong Password"
        << "Login failed. The password you supplied does not match your username. Please change your login "
           "settings in the Options tab and try reconnecting.";
    QTest::newRow("invalid user name")
        << "INVALIDUSERNAME"
        << "Login Failure: Username is Invalid"
        << "Login failed. The username you supplied is invalid. Please change your login settings in the Options "
           "tab and try reconnecting.";
    QTest::newRow("other reason") << "socket error"
                                  << "Login Failure"
                                  << "Login failed. Reported failure reason: socket error. Please change your login "
                                     "settings in the Options tab and try reconnecting.";
}

void TestMainWindow::loginFailureBoxes()
{
    QFETCH(QString, reason);
    QFETCH(QString, title);
    QFETCH(QString, text);
    auto* button = m_window->findChild<QPushButton*>(QStringLiteral("connectButton"));
    // Through the session's own signals, as the window is wired to them.
    emit gp_server->Connecting();
    QVERIFY(!button->isEnabled());
    emit gp_server->ConnectionFailed(reason);
    QCOMPARE(button->text(), QStringLiteral("&Connect"));
    QVERIFY(button->isEnabled());
    auto* box = m_window->findChild<QMessageBox*>(QStringLiteral("loginFailureBox"));
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->windowTitle(), title);
    QCOMPARE(box->text(), text);
    box->close();
    // The box must be gone after closing, so the next data row finds only its own box.
    QTRY_VERIFY(!m_window->findChild<QMessageBox*>(QStringLiteral("loginFailureBox")));
}

void TestMainWindow::fiveMinuteTickSweepsAndSaves()
{
    // An item nothing refers to goes at the sweep.
    d.GetType("global_value")->GetItem(Value("orphan value"));
    const int before = LogLines(QStringLiteral("Configuration Data")).size();
    // The timer is cut to 1 ms to fire once, then set back to 300000 ms (five minutes) so it does
    // not keep firing during later tests.
    QTimer* tick = timerManager->fiveMinuteTimer;
    QSignalSpy fired(tick, &QTimer::timeout);
    tick->setInterval(1);
    QVERIFY(fired.wait(5000));
    tick->setInterval(300000);
    // Both run a slice at a time between other events.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(QStringLiteral("Configuration Data")).size(), before + 1, 20000);
    const QStringList lines = LogLines(QStringLiteral("Configuration Data"));
    QVERIFY(lines.last().endsWith(QLatin1String("] Saving configuration data to ") + m_window->DataFilePath()));
    // The sweep must remove the global_value item that nothing links to.
    QVERIFY(!d.GetType("global_value")->HasItem(Value("orphan value")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_window->DataFilePath()), 20000);
}

void TestMainWindow::loadFailureMovesTheFileAside()
{
    const QByteArray content("not a data file");
    const QString path = WritePath(QStringLiteral("broken"), content);
    QVERIFY(!path.isEmpty());
    const ConfigurationData::LoadResult result =
        ConfigurationData::Load(path, [](const QString&) { throw DataLoadFailure(); });
    QVERIFY(!result.loaded);
    QVERIFY(!QFile::exists(path));
    // The moved name is the original path plus ".unreadable-" and a date and time stamp in eight
    // and six digits.
    QVERIFY2(QRegularExpression(QRegularExpression::escape(path) + QStringLiteral("\\.unreadable-\\d{8}-\\d{6}$"))
                 .match(result.movedTo)
                 .hasMatch(),
             qPrintable(result.movedTo));
    QFile moved(result.movedTo);
    QVERIFY(moved.open(QIODevice::ReadOnly));
    // The file is moved, not rewritten, so its bytes are unchanged.
    QCOMPARE(moved.readAll(), content);
    const QStringList lines = LogLines(QStringLiteral("Configuration Data"));
    QVERIFY(lines.last().endsWith(QLatin1String("] Failure to load configuration data.")));
    // A failed load logs two lines: the loading line, then the failure.
    QVERIFY(lines[lines.size() - 2].endsWith(QLatin1String("] Loading configuration data from ") + path));
}

void TestMainWindow::missingFileIsNoFailure()
{
    bool called = false;
    const ConfigurationData::LoadResult result =
        ConfigurationData::Load(m_home.filePath(QStringLiteral("absent")), [&](const QString&) { called = true; });
    QVERIFY(called);
    QVERIFY(result.loaded);
    QVERIFY(result.movedTo.isEmpty());
    const QStringList lines = LogLines(QStringLiteral("Configuration Data"));
    QVERIFY(lines.last().endsWith(QLatin1String("] Data loaded successfully.")));
}

void TestMainWindow::moveAsideNeverOverwrites()
{
    // A fixed time gives a fixed suffix, so the expected names can be written out in full.
    const QDateTime when(QDate(2026, 1, 2), QTime(3, 4, 5));
    const QString path = WritePath(QStringLiteral("data"), "first");
    QCOMPARE(DataSaver::MoveAside(path, when), path + QStringLiteral(".unreadable-20260102-030405"));
    QVERIFY(!WritePath(QStringLiteral("data"), "second").isEmpty());
    // The first moved name is taken, so the second move gets "-2" added and the first file keeps
    // its content.
    QCOMPARE(DataSaver::MoveAside(path, when), path + QStringLiteral(".unreadable-20260102-030405-2"));
    QFile first(path + QStringLiteral(".unreadable-20260102-030405"));
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), QByteArray("first"));
    // Moving a file that does not exist gives an empty string.
    QVERIFY(DataSaver::MoveAside(m_home.filePath(QStringLiteral("absent")), when).isEmpty());
}

void TestMainWindow::failedSaveIsLogged()
{
    // The data folder is a regular file: the save cannot even create its temporary.
    const QString blocker = WritePath(QStringLiteral("not-a-folder"), "x");
    // The folder part of this path is the regular file just written, so nothing can be created
    // under it.
    const QString path = blocker + QStringLiteral("/.Fernwave");
    QVERIFY(!ConfigurationData::Save(
        path, [](const QString& p) { return dataSaver->Save(p); }, true));
    const QStringList lines = LogLines(QStringLiteral("Configuration Data"));
    // A failing save logs the saving line first and then a line containing the failure text.
    QVERIFY(lines[lines.size() - 2].endsWith(QLatin1String("] Saving configuration data to ") + path));
    QVERIFY(lines.last().contains(QLatin1String("Failure to save configuration data")));
    // A successful save with false as the last argument adds no log line.
    QVERIFY(ConfigurationData::Save(
        path, [](const QString&) { return true; }, false));
    QCOMPARE(LogLines(QStringLiteral("Configuration Data")).size(), lines.size());
}

void TestMainWindow::focusWidgetSwitchesEnclosingTabs()
{
    QWidget window;
    auto* outer = new QTabWidget(&window);
    outer->addTab(new QWidget, QStringLiteral("one"));
    auto* inner = new QTabWidget;
    outer->addTab(inner, QStringLiteral("two"));
    inner->addTab(new QWidget, QStringLiteral("a"));
    auto* page = new QWidget;
    auto* edit = new QLineEdit(page);
    inner->addTab(page, QStringLiteral("b"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(outer->currentIndex(), 0);
    QCOMPARE(inner->currentIndex(), 0);

    // FocusWidget must select the enclosing tab at every level, outer and inner, before giving the
    // edit focus.
    FocusWidget(edit);
    QCOMPARE(outer->currentIndex(), 1);
    QCOMPARE(inner->currentIndex(), 1);
    QTRY_VERIFY(edit->hasFocus());
    FocusWidget(nullptr);
}

void TestMainWindow::secondLockHolderIsRefused()
{
    const QString id = QStringLiteral("FernwaveQtTest");
    auto first = std::make_unique<SingleInstance>(id);
    QVERIFY(first->TryAcquire());
    // A second TryAcquire by the holder that already has the lock must also succeed.
    QVERIFY(first->TryAcquire());
    // The lock file lies in the temporary runtime folder set up at start.
    QVERIFY(first->LockPath().startsWith(m_runtime.path()));
    QVERIFY(QFile::exists(first->LockPath()));
    {
        SingleInstance second(id);
        QCOMPARE(second.LockPath(), first->LockPath());
        // A second object with the same id gets the same lock path but is refused while the first
        // holds the lock.
        QVERIFY(!second.TryAcquire());
    }
    // Destroying the holder must free the lock, so a third object can take it.
    first.reset();
    SingleInstance third(id);
    QVERIFY(third.TryAcquire());
}

void TestMainWindow::iconsAreEmbedded_data()
{
    QTest::addColumn<QString>("resource");
    // Each resource path is also its data row's name.
    for (const char* name :
         {":/icons/online_icon",   ":/icons/offline_icon",     ":/icons/online_dot_icon", ":/icons/offline_dot_icon",
          ":/icons/away_icon",     ":/icons/room_icon",        ":/icons/chat_icon",       ":/icons/browse_icon",
          ":/icons/transfer_icon", ":/icons/search_icon",      ":/icons/wishlist_icon",   ":/icons/users_icon",
          ":/icons/add_user_icon", ":/icons/remove_user_icon", ":/icons/note_icon",       ":/icons/empty_note_icon",
          ":/icons/alert_icon",    ":/icons/download_icon",    ":/icons/downloads_icon",  ":/icons/upload_icon",
          ":/icons/back_icon",     ":/icons/forward_icon",     ":/icons/app_icon",        ":/resources/flags/de.png"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestMainWindow::iconsAreEmbedded()
{
    QFETCH(QString, resource);
    QVERIFY(QFile::exists(resource));
    // The resource must exist and render a non-null 16-pixel pixmap.
    QVERIFY(!QIcon(resource).pixmap(16).isNull());
}

// Last: it closes the window the other tests use.
void TestMainWindow::closingTheWindowEndsTheLoop()
{
    // Even an open dialog must not keep the program running.
    QWidget dialog;
    dialog.show();
    // The close is queued so it runs inside the event loop that exec() starts below.
    QTimer::singleShot(0, m_window, &QWidget::close);
    QTimer guard;
    guard.setSingleShot(true);
    // If closing fails to end the loop, the guard ends it after 20 seconds with code 1, so the
    // test fails instead of hanging.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(20000);
    // exec() returns 0 only if the loop ended through the window closing, while the separate
    // dialog is still open.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!m_window->isVisible());
}

void TestMainWindow::shareListRequestIsAnswered()
{
    // A peer's listing request reaches the shares, whose answer goes back
    // through the peer layer (queued here: there is no connection to that peer).
    emit peerMessenger->SharedFileListRequested(QStringLiteral("listing_peer"));
    // No connection to that peer exists, so success shows as a "queueing unsent message" line in
    // the Peer Messenger pane.
    QTRY_VERIFY(LogLines(QStringLiteral("Peer Messenger"))
                    .join(QLatin1Char('\n'))
                    .contains(QLatin1String("queueing unsent message")));
}

void TestMainWindow::searchAnswersCarryUploadState()
{
    const QString folder = m_home.filePath(QStringLiteral("searchshare"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(!WritePath(QStringLiteral("searchshare/tune.mp3"), QByteArray("x")).isEmpty());
    // Adds the folder and links the shared_public item to what AddSharedFolder returns.
    sharedFoldersManager->AddSharedFolder(folder) += d.GetType("shared_public")->GetGlobalNullItem();
    // Searches must wait until the folder walk has finished, or the file may not be indexed yet.
    QTRY_VERIFY(!sharedFoldersManager->IsWalking());

    // The free-slot flag and the queue length close the result body, before
    // the (empty) attribute table.
    MemStream emptyTable;
    emptyTable.Write(AttributeTranslationTable());
    // The nine state bytes sit just before the serialized empty attribute table, so they start
    // that table's length plus 9 bytes from the end of the body.
    const qsizetype tail = emptyTable.GetBufferLength() + 9;
    auto answer = [&] {
        QSignalSpy sent(sharedFoldersManager, &SharedFoldersManager::SendMessageRequested);
        sharedFoldersManager->ProcessSearch(QStringLiteral("searcher"), 1, QStringLiteral("tune"));
        // Any number of sent messages other than one gives an empty string, which fails the
        // comparison.
        if (sent.size() != 1)
            return QString();
        const auto message = sent.first().at(1).value<MemStream>();
        // The first four bytes of the message are skipped, and qUncompress gets its own four-byte
        // size header in front of the rest.
        const QByteArray compressed(message.GetBuffer() + 4, message.GetBufferLength() - 4);
        const QByteArray body = qUncompress(QByteArray("\x00\x10\x00\x00", 4) + compressed);
        const QByteArray state = body.mid(body.size() - tail, 9);
        // Byte 0 of the state span is read as the free-slot flag and byte 5 as the queue length.
        return QStringLiteral("free %1, queued %2").arg(int(state[0])).arg(int(state[5]));
    };
    QCOMPARE(answer(), QStringLiteral("free 1, queued 0"));

    // The requested path uses backslashes in place of slashes, as on the wire.
    const QString wire = QString(folder + QStringLiteral("/tune.mp3")).replace(QLatin1Char('/'), QLatin1Char('\\'));
    // One queued upload for the searcher raises the reported queue length to 1.
    transferQueueManager->OnQueueUploadRequested(QStringLiteral("searcher"), wire);
    const ItemPtr entry = d.GetType("user")->GetItem(Value("searcher"))["upload_entry"];
    QVERIFY(entry);
    QCOMPARE(answer(), QStringLiteral("free 1, queued 1"));
    transferQueueManager->SetUploadEntryStatus(entry, QStringLiteral("uploading"));
    // Once the upload is in progress the free-slot flag drops to 0 and the queue length goes back
    // to 0.
    QCOMPARE(answer(), QStringLiteral("free 0, queued 0"));
    // Removed so the upload entry does not stay in the window shared with the other tests.
    transferQueueManager->RemoveUpload(entry);
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
