/*
 * Runs the built program as a child process, with a temporary HOME and runtime directory, against
 * a ScriptedServer that records every frame the client sends and can send frames back. The
 * settings schema and the DataSaver are set up once for the whole run. A new server and new
 * directories are made for each test. Within a test, WriteDataFile must come before Start, because
 * it reads the server's port and writes into the HOME that Start hands to the child. Stop checks
 * that the program shuts down cleanly, and cleanup kills any process still left before the server
 * and directories are destroyed.
 */
#include <algorithm>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "tests/net/ScriptedServer.h"

// Runs the real program offscreen against a central server scripted in this
// process, with a data file written beforehand the way a script would.
class TestServerLogin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void logsInWithStoredAccount();
    void refusedLoginLeavesProgramRunning();

private:
    void WriteDataFile(const QString& user, const QString& password);
    void Start();
    void Stop();
    QByteArray Login(const QString& user, const QString& password) const;

    std::unique_ptr<DataSaver> m_saver;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<ScriptedServer> m_script;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

void TestServerLogin::initTestCase()
{
    // Test mode points QStandardPaths' writable locations in this process at test-only directories
    // instead of the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // The saver registers the settings as saved types when they are declared.
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
}

void TestServerLogin::cleanupTestCase()
{
    // The saver lives across all tests and is released only here, after the last one.
    m_saver.reset();
}

void TestServerLogin::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    // A failed check here skips the test body, so no test runs without its directories and a
    // listening server.
    QVERIFY(m_home->isValid() && m_runtime->isValid());
    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    m_output.clear();
}

void TestServerLogin::cleanup()
{
    // A test that failed before Stop leaves the program running; it is killed and awaited so it
    // stops using the directories before they are deleted.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(30000);
    }
    // Order matters: the process goes first, then the server it talks to, then the directories it
    // used.
    m_process.reset();
    m_script.reset();
    m_home.reset();
    m_runtime.reset();
}

void TestServerLogin::WriteDataFile(const QString& user, const QString& password)
{
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value(password));
    SetSetting("server_host", Value("127.0.0.1"));
    // The port comes from this test's scripted server, so init must already have run.
    SetSetting("server_port", Value(int(m_script->Port())));
    // No router search from a test outside its own network.
    SetSetting("use_upnp", Value("no"));
    // The file is written into the directory that Start passes to the child as HOME, which is how
    // the program finds it.
    m_saver->Save(m_home->filePath(QStringLiteral(".Fernwave")));
    QVERIFY(QFile::exists(m_home->filePath(QStringLiteral(".Fernwave"))));
}

void TestServerLogin::Start()
{
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
    m_process->setProcessEnvironment(env);
    // With merged channels, everything the program prints ends up in m_output; tests search it for
    // text and show it as the failure message.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_process.get(), &QProcess::readyRead, this, [this] { m_output += m_process->readAll(); });
    m_process->start(QStringLiteral(FERNWAVE_EXECUTABLE), QStringList());
    QVERIFY(m_process->waitForStarted(30000));
}

void TestServerLogin::Stop()
{
    // Sends SIGTERM directly, then requires a normal exit with code 0, so a crash or error exit on
    // shutdown fails the test.
    QCOMPARE(::kill(static_cast<pid_t>(m_process->processId()), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_process->state() == QProcess::NotRunning, 60000);
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
}

QByteArray TestServerLogin::Login(const QString& user, const QString& password) const
{
    // The digest is the hex MD5 of the user and password joined into one string, for example
    // "itester" followed by "s3cret-phrase".
    const QByteArray digest = QCryptographicHash::hash((user + password).toUtf8(), QCryptographicHash::Md5).toHex();
    return Framed(Msg(1).str(user.toUtf8()).str(password.toUtf8()).u32(157).str(digest).u32(100));
}

void TestServerLogin::logsInWithStoredAccount()
{
    WriteDataFile(QStringLiteral("itester"), QStringLiteral("s3cret-phrase"));
    Start();
    QTRY_VERIFY2_WITH_TIMEOUT(m_script->CountCode(1) == 1, m_output.constData(), 60000);
    // at(0) requires the login to be the first frame the client sends, matched byte for byte.
    QCOMPARE(m_script->Frames().at(0).whole, Login(QStringLiteral("itester"), QStringLiteral("s3cret-phrase")));

    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("x"));
    // The window asks for its own privileges once it shows the session as up.
    QTRY_VERIFY2_WITH_TIMEOUT(m_script->CountCode(92) == 1, m_output.constData(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Logged in."), 30000);
    // The shares report their counts (nothing shared yet), then ask for our statistics.
    QTRY_VERIFY_WITH_TIMEOUT(m_script->CountCode(35) == 1 && m_script->CountCode(36) == 1, 30000);
    // Matches a whole frame anywhere in the record, so the check does not depend on the order
    // frames arrive in.
    const auto received = [this](const QByteArray& frame) {
        const auto frames = m_script->Frames();
        return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.whole == frame; });
    };
    QVERIFY(received(Framed(Msg(35).u32(0).u32(0))));
    QVERIFY(received(Framed(Msg(36).str("itester"))));
    // Messages after login are handled: a private message is acknowledged.
    m_script->Send(Msg(22).u32(31).u32(1700000000).str("peer").str("hello").u8(1));
    QTRY_VERIFY_WITH_TIMEOUT(m_script->CountCode(23) == 1, 30000);
    // The acknowledgement must be the latest frame and must carry back the same 31 that was sent.
    QCOMPARE(m_script->Frames().last().whole, Framed(Msg(23).u32(31)));

    Stop();
    // Shutting down ends the session from the client's side.
    QTRY_COMPARE(m_script->ClosedByClient(), 1);
    // A single counted connection shows the client never reconnected during the session.
    QCOMPARE(m_script->Connections(), 1);
    QVERIFY2(!m_output.contains("s3cret-phrase"), "the password reached the log");
}

void TestServerLogin::refusedLoginLeavesProgramRunning()
{
    WriteDataFile(QStringLiteral("itester"), QStringLiteral("wrong"));
    Start();
    QTRY_VERIFY2_WITH_TIMEOUT(m_script->CountCode(1) == 1, m_output.constData(), 60000);
    m_script->Send(Msg(1).u8(0).str("INVALIDPASS"));
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Login refused: INVALIDPASS"), 30000);
    // The failure box does not block: the program still ends in order.
    QCOMPARE(m_process->state(), QProcess::Running);
    Stop();
    QCOMPARE(m_script->Connections(), 1);
}

QTEST_GUILESS_MAIN(TestServerLogin)
#include "test_server_login.moc"
