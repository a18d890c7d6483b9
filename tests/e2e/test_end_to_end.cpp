// Two people on one network, told as one story through the real program: the
// main window lives in this process with its real managers and its own data
// file; a real fernwave-server and a second real fernwave ("bob") run beside
// it on 127.0.0.1. The window is then restarted on the same data file (in a
// child process, since the graph's schema is built once per process) and
// finds what it had.

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/FreePortPair.h"
#include "tests/integration/ServerProcess.h"
#include "transfers/TransferQueueManager.h"
#include "ui/MainWindow.h"

namespace {
// Big enough to be cut in the middle at bob's upload limit.
constexpr qint64 kBigSize = 12 * 1000 * 1000;
constexpr int kSlowKiB = 300;
const char* const kWriteDataFile = "--write-data-file";

QByteArray Sha256(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray("<unreadable>");
    return hash.result().toHex();
}

qint64 SizeOf(const QString& path)
{
    return QFileInfo(path).size();
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The remote folder of a file as its owner names it on the wire.
std::string WireFolder(const QString& folder)
{
    return QString(folder).replace(u'/', u'\\').toStdString();
}

// Child mode: writes the data file of a client that logs in at start.
// --write-data-file PATH USER|"" SERVER_PORT LISTEN_PORT [SHARE_FOLDER [UPLOAD_LIMIT_KIB]]
int WriteDataFile(int argc, char** argv)
{
    if (argc < 6)
        return 2;
    QCoreApplication app(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[2]);
    const std::string user = argv[3];
    DataSaver saver;
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    // Without a user name the program starts with its first-run dialog.
    if (!user.empty()) {
        SetSetting("username", Value(user));
        SetSetting("password", Value("pw-" + user));
    }
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(std::atoi(argv[4])));
    SetSetting("listening_port", Value(std::atoi(argv[5])));
    SetSetting("obfuscated_listening_port", Value(std::atoi(argv[5]) + 1));
    SetSetting("use_upnp", Value("no"));
    if (argc > 6) {
        ItemPtr folder = d.GetType("shared_folder")->GetItem(Value(QString::fromLocal8Bit(argv[6])));
        folder += d.GetType("shared_public")->GetGlobalNullItem();
        folder += d.GetType("shared_folder_id")->GetItem(Value("[1]share"));
    }
    const int limit = argc > 7 ? std::atoi(argv[7]) : 0;
    if (limit > 0)
        SetSetting("upload_speed_limit", Value(limit));
    SetSetting("upload_speed_limit_enabled", Value(limit > 0 ? "yes" : "no"));
    return saver.Save(path) ? 0 : 1;
}

// Runs this executable in its data-file mode.
bool WriteDataFileFor(const QString& path, const QStringList& arguments)
{
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QCoreApplication::applicationFilePath(), QStringList{QLatin1String(kWriteDataFile), path} + arguments);
    return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}

// With FERNWAVE_E2E_SCREENSHOTS naming a folder (scripts/screenshots.sh), the
// window is saved there at the story's steps, as the README shows them.
void Shot(QWidget* window, const char* name)
{
    const QString folder = qEnvironmentVariable("FERNWAVE_E2E_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QCoreApplication::processEvents();
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QLatin1String(".png");
    if (!window->grab().save(path))
        qWarning("could not save %s", qPrintable(path));
}

QPushButton* ConnectButton(MainWindow* window)
{
    return window->findChild<QPushButton*>(QStringLiteral("connectButton"));
}
}  // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void logsInThroughTheWindow();
    void downloadSurvivesTheUploaderBeingKilled();
    void restartFindsEverythingAsItWas();

private:
    bool WriteBobData(bool slow);
    bool StartBob();

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    QTemporaryDir m_serverDir;
    ServerProcess m_server;
    ClientProcess m_bob;
    quint16 m_alicePort = 0;
    quint16 m_bobPort = 0;
    QString m_bobShare;
    MainWindow* m_window = nullptr;
};

void TestEndToEnd::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid() && m_runtime.isValid() && m_serverDir.isValid());
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    QVERIFY(m_server.Start(m_serverDir.filePath(QStringLiteral("accounts.sqlite"))));
    m_alicePort = FreePortPair();
    m_bobPort = FreePortPair();
    QVERIFY(m_alicePort != 0 && m_bobPort != 0 && m_alicePort != m_bobPort);

    // Bob shares a small album and one big file.
    m_bobShare = m_bob.Home() + QStringLiteral("/share");
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/01 First light.txt"), "first light\n"));
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/02 Low tide.txt"), "low tide\n"));
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/Sampler/cover.txt"), "cover\n"));
    QByteArray big(kBigSize, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
    QVERIFY(WriteFile(m_bobShare + QStringLiteral("/big.bin"), big));
    QVERIFY(WriteBobData(true));
    QVERIFY(StartBob());

    QVERIFY(WriteDataFileFor(m_home.filePath(QStringLiteral(".Fernwave")),
                             {QStringLiteral("alice"), QString::number(m_server.Port()), QString::number(m_alicePort)}));
}

void TestEndToEnd::cleanupTestCase()
{
    delete m_window;
    m_window = nullptr;
    QCOMPARE(m_bob.Stop(), 0);
    QCOMPARE(m_server.Stop(), 0);
}

bool TestEndToEnd::WriteBobData(bool slow)
{
    QStringList arguments{QStringLiteral("bob"), QString::number(m_server.Port()), QString::number(m_bobPort), m_bobShare};
    if (slow)
        arguments << QString::number(kSlowKiB);
    return WriteDataFileFor(m_bob.DataFile(), arguments);
}

bool TestEndToEnd::StartBob()
{
    if (!m_bob.Start())
        return false;
    if (!m_bob.WaitForOutput("Logged in.") || !m_bob.WaitForOutput("as part of sharing")) {
        qWarning("%s", m_bob.Output().constData());
        return false;
    }
    return true;
}

void TestEndToEnd::logsInThroughTheWindow()
{
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QTRY_COMPARE_WITH_TIMEOUT(ConnectButton(m_window)->text(), QStringLiteral("&Disconnect"), 60000);
    QVERIFY(gp_server->IsConnected());
    Shot(m_window, "logged-in");
}

void TestEndToEnd::downloadSurvivesTheUploaderBeingKilled()
{
    const QString downloads = m_home.filePath(QStringLiteral("Fernwave Downloads"));
    const QString partial = downloads + QStringLiteral("/downloading/share/big.bin");
    const QString complete = downloads + QStringLiteral("/complete/share/big.bin");
    ItemPtr entry = transferQueueManager->AddDownload(QStringLiteral("bob"), "big.bin", WireFolder(m_bobShare), kBigSize, 0);
    QVERIFY(entry);

    // Bob goes away without a word in the middle of the download.
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(partial) > 1000000; }, 120000), m_bob.Output().constData());
    QVERIFY(SizeOf(partial) < kBigSize);
    QCOMPARE(m_bob.Stop(SIGKILL), -1);
    QVERIFY(WriteBobData(false));
    QVERIFY(StartBob());

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(complete), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(entry["download_entry_status"].AsString(), QStringLiteral("complete"), 30000);
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(SizeOf(complete), kBigSize);
    QCOMPARE(Sha256(complete), Sha256(m_bobShare + QStringLiteral("/big.bin")));
}

void TestEndToEnd::restartFindsEverythingAsItWas()
{
    // Closing the program saves the data file; a new window loads it.
    delete m_window;
    m_window = nullptr;
    QProcess restarted;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FERNWAVE_E2E_RESTARTED"), QStringLiteral("1"));
    env.insert(QStringLiteral("FERNWAVE_E2E_BOB_SHARE"), m_bobShare);
    restarted.setProcessEnvironment(env);
    restarted.setProcessChannelMode(QProcess::MergedChannels);
    restarted.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(restarted.waitForFinished(300000));
    const QByteArray output = restarted.readAll();
    QVERIFY2(restarted.exitStatus() == QProcess::NormalExit && restarted.exitCode() == 0, output.constData());
}

// The same client started again on the data file the story left behind.
class TestRestartedWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void queueIsAsItWas();

private:
    MainWindow* m_window = nullptr;
};

void TestRestartedWindow::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestRestartedWindow::cleanupTestCase()
{
    delete m_window;
}

void TestRestartedWindow::queueIsAsItWas()
{
    const QString share = qEnvironmentVariable("FERNWAVE_E2E_BOB_SHARE");
    ItemPtr entry = transferQueueManager->GetDownloadEntry(QStringLiteral("bob"), "big.bin", WireFolder(share));
    QVERIFY(entry);
    QCOMPARE(entry["download_entry_status"].AsString(), QStringLiteral("complete"));
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kWriteDataFile) == 0)
        return WriteDataFile(argc, argv);
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    if (qEnvironmentVariableIsSet("FERNWAVE_E2E_RESTARTED")) {
        TestRestartedWindow restarted;
        return QTest::qExec(&restarted, argc, argv);
    }
    TestEndToEnd story;
    return QTest::qExec(&story, argc, argv);
}

#include "test_end_to_end.moc"
