#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "tests/net/RefusingPort.h"

// Runs the real program offscreen, each test with its own home and runtime
// folder, and ends it the ways a desktop session or a terminal would.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signalEndsOrderly_data();
    void signalEndsOrderly();
    void secondInstanceExitsAtOnce();
    void staleTemporariesRemovedUnderTheLock();
    void staleLockIsTakenOver();
    void unreadableDataFileIsKept();
    void preWrittenSettingsSurvive();
    void unchangedRunsKeepTheFile();

private:
    std::unique_ptr<QProcess> Start();
    bool WaitFor(QProcess& process, QByteArray& output, const QByteArray& marker);
    bool WaitUntilUp(QProcess& process, QByteArray& output)
    {
        return WaitFor(process, output, "Data loaded successfully.");
    }
    void Stop(QProcess& process, int signalNumber);
    QString DataFile() const { return m_home->path() + QLatin1String("/.Fernwave"); }

    std::unique_ptr<DataSaver> m_saver;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_runtime;
};

void TestStartup::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // Enough of the schema to write and read settings files like the program's.
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    // As at start-up, so that a shared folder can be written.
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
}

void TestStartup::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid() && m_runtime->isValid());
}

void TestStartup::cleanup()
{
    m_home.reset();
    m_runtime.reset();
}

std::unique_ptr<QProcess> TestStartup::Start()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The log mirror on standard error tells when start-up has finished.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(FERNWAVE_EXECUTABLE), QStringList());
    return process;
}

bool TestStartup::WaitFor(QProcess& process, QByteArray& output, const QByteArray& marker)
{
    QDeadlineTimer deadline(60000);
    while (!output.contains(marker) && !deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(500);
        output += process.readAll();
    }
    return output.contains(marker);
}

void TestStartup::Stop(QProcess& process, int signalNumber)
{
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signalNumber), 0);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray rest = process.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, rest.constData());
    QVERIFY2(process.exitCode() == 0, rest.constData());
}

void TestStartup::signalEndsOrderly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestStartup::signalEndsOrderly()
{
    QFETCH(int, signalNumber);
    auto process = Start();
    QByteArray output;
    QVERIFY2(WaitUntilUp(*process, output), output.constData());
    const QByteArray loading = "Loading configuration data from " + QFile::encodeName(DataFile());
    QVERIFY(output.contains(loading));
    Stop(*process, signalNumber);
    QVERIFY(QFile::exists(DataFile()));
    QCOMPARE(QFile::permissions(DataFile()) & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

void TestStartup::secondInstanceExitsAtOnce()
{
    auto first = Start();
    QByteArray output;
    QVERIFY2(WaitUntilUp(*first, output), output.constData());

    auto second = Start();
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(!second->readAll().contains("Loading configuration data"));

    QCOMPARE(first->state(), QProcess::Running);
    Stop(*first, SIGTERM);
}

void TestStartup::staleTemporariesRemovedUnderTheLock()
{
    // Left by a save that crashed: removed at start and logged.
    const QString left = DataFile() + QLatin1String(".3");
    {
        QFile file(left);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    auto first = Start();
    QByteArray output;
    QVERIFY2(WaitUntilUp(*first, output), output.constData());
    QVERIFY(!QFile::exists(left));
    QVERIFY2(output.contains(QByteArray("Removed " + QFile::encodeName(left) + ", left by an interrupted save.")),
             output.constData());

    // While an instance runs, such a file may be its save in progress: a
    // second instance leaves it alone.
    const QString running = DataFile() + QLatin1String(".5");
    {
        QFile file(running);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    auto second = Start();
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(QFile::exists(running));
    Stop(*first, SIGTERM);
}

void TestStartup::staleLockIsTakenOver()
{
    auto crashed = Start();
    QByteArray output;
    QVERIFY2(WaitUntilUp(*crashed, output), output.constData());
    crashed->kill();
    QVERIFY(crashed->waitForFinished(30000));
    QVERIFY(!QDir(m_runtime->path()).entryList({QStringLiteral("FernwaveQt*")}, QDir::Files | QDir::Hidden).isEmpty());

    auto next = Start();
    output.clear();
    QVERIFY2(WaitUntilUp(*next, output), output.constData());
    Stop(*next, SIGTERM);
}

void TestStartup::unreadableDataFileIsKept()
{
    const QByteArray garbage("this is not a data file");
    QFile file(DataFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(garbage);
    file.close();

    auto process = Start();
    QByteArray output;
    QVERIFY2(WaitFor(*process, output, "Failure to load configuration data."), output.constData());
    const auto kept = [this] {
        return QDir(m_home->path()).entryList({QStringLiteral(".Fernwave.unreadable-*")}, QDir::Files | QDir::Hidden);
    };
    QTRY_COMPARE(kept().size(), 1);
    QVERIFY(!output.contains("Data loaded successfully."));
    // It goes on as on a first run: the peer layer opens its port.
    QVERIFY2(WaitFor(*process, output, " on port "), output.constData());
    QFile moved(m_home->filePath(kept().first()));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), garbage);
    Stop(*process, SIGTERM);
    QVERIFY(QFile::exists(DataFile()));
}

void TestStartup::preWrittenSettingsSurvive()
{
    // A pre-written file is how scripts and tests drive the client: its
    // settings must hold at start and be written back at exit.
    // A server address that refuses at once, held for the whole test.
    RefusingPort closedPort;
    const quint16 port = closedPort.Port();
    QVERIFY(port != 0);
    d.RemoveAllItems();
    SetSetting("username", Value("alice"));
    SetSetting("password", Value("secret words"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(port)));
    SetSetting("minimize_to_tray", Value("no"));
    // No router search from a test outside its own network.
    SetSetting("use_upnp", Value("no"));
    QVERIFY(m_saver->Save(DataFile()));

    auto process = Start();
    QByteArray output;
    QVERIFY2(WaitUntilUp(*process, output), output.constData());
    QVERIFY(!output.contains("secret words"));
    Stop(*process, SIGTERM);

    d.RemoveAllItems();
    m_saver->Load(DataFile());
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
    QCOMPARE(GetSetting("password"), QStringLiteral("secret words"));
    QCOMPARE(GetSetting("server_host"), QStringLiteral("127.0.0.1"));
    QCOMPARE(GetSettingInt("server_port"), qint64(port));
    QCOMPARE(GetSetting("minimize_to_tray"), QStringLiteral("no"));  // a loaded value beats the default
    QCOMPARE(GetSetting("data_version"), QStringLiteral("1"));
    QCOMPARE(QFile::permissions(DataFile()) &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFileDevice::Permissions());
}

void TestStartup::unchangedRunsKeepTheFile()
{
    // A run that changes nothing saved must not rewrite the data file: at a
    // million shared files that is a long exit and a long write for nothing.
    RefusingPort closedPort;
    QVERIFY(closedPort.Port() != 0);
    QTemporaryDir share;
    QVERIFY(share.isValid());
    QVERIFY(QDir().mkpath(share.filePath(QStringLiteral("album"))));
    for (const QString& name : {QStringLiteral("album/one.mp3"), QStringLiteral("two.ogg")}) {
        QFile file(share.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    d.RemoveAllItems();
    SetSetting("username", Value("alice"));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(closedPort.Port())));
    SetSetting("use_upnp", Value("no"));
    const ItemPtr folder = d.GetType("shared_folder")->GetItem(Value(share.path()));
    folder += d.GetType("shared_public")->GetGlobalNullItem();
    folder += d.GetType("shared_folder_id")->GetItem(Value("[0]share"));
    SetSetting("shared_folder_counter", Value(1));
    QVERIFY(m_saver->Save(DataFile()));

    const auto inode = [this] {
        struct stat st {};
        return ::stat(QFile::encodeName(DataFile()).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const QString backup = DataFile() + QLatin1String(".bak");
    ino_t written = 0;
    // The first run may complete the file (defaults, the walk's files); the
    // next ones find everything as they left it.
    for (int run = 0; run < 3; ++run) {
        auto process = Start();
        QByteArray output;
        QVERIFY2(WaitFor(*process, output, "Rescanned shared folders:"), output.constData());
        Stop(*process, SIGTERM);
        if (run == 0) {
            QVERIFY(QFile::remove(backup));
            written = inode();
            QVERIFY(written != 0);
        } else {
            QCOMPARE(inode(), written);
            QVERIFY(!QFile::exists(backup));
        }
    }
    d.RemoveAllItems();
    m_saver->Load(DataFile());
    QCOMPARE(GetSetting("username"), QStringLiteral("alice"));
    QVERIFY(d.GetType("shared_folder")->HasItem(Value(share.path())));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
