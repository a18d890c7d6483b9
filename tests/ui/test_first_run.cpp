#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include "core/Settings.h"
#include "net/Server.h"
#include "tests/integration/ServerProcess.h"
#include "ui/ChangeUsernamePasswordDialog.h"
#include "ui/MainWindow.h"

// A new user's first start: the whole window in this process, a real
// fernwave-server on 127.0.0.1, and the keys typed where the keyboard goes.
class TestFirstRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void typedNameConnects();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    ServerProcess m_server;
    MainWindow* m_window = nullptr;
};

void TestFirstRun::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid());
    QVERIFY(m_runtime.isValid());
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    QVERIFY(m_server.Start(m_home.filePath(QStringLiteral("accounts.sqlite"))));
}

void TestFirstRun::cleanupTestCase()
{
    delete m_window;
    m_server.Stop();
}

// Keys go to the window that has the keyboard, and there to its focus widget.
void Type(const QString& text)
{
    for (QChar c : text)
        QTest::keyClick(QGuiApplication::focusWindow(), c.toLatin1());
}

void TestFirstRun::typedNameConnects()
{
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    auto* dialog = m_window->findChild<ChangeUsernamePasswordDialog*>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // The dialog has the keyboard, on its first field; the start-up rescan
    // found nothing to report and shows no box over it.
    QTRY_COMPARE(QApplication::activeWindow(), dialog);
    QCOMPARE(QGuiApplication::focusWindow(), dialog->windowHandle());
    QCOMPARE(QApplication::focusWidget(), dialog->UsernameEdit());
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY2(!(qobject_cast<QMessageBox*>(w) && w->isVisible()), qPrintable(w->objectName()));
    QVERIFY(!gp_server->IsConnected());

    // The test's server, where a person would keep the default one.
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    Type(QStringLiteral("alice"));
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dialog->PasswordEdit());
    Type(QStringLiteral("secret"));
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);

    // A new name is registered at its first login.
    QTRY_VERIFY_WITH_TIMEOUT(gp_server->IsConnected(), 60000);
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
    QCOMPARE(GetSetting("password"), QStringLiteral("secret"));
    QCOMPARE(m_window->findChild<QLabel*>(QStringLiteral("connectionStatus"))->text(),
             QStringLiteral("Connected to 127.0.0.1:%1 as alice.").arg(m_server.Port()));

    // The closed dialog hands the keyboard back to the window.
    QTRY_COMPARE(QApplication::activeWindow(), m_window);
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_7, Qt::AltModifier);
    QCOMPARE(m_window->MainTabs()->currentIndex(), int(MainWindow::Tab::Options));
}

QTEST_MAIN(TestFirstRun)
#include "test_first_run.moc"
