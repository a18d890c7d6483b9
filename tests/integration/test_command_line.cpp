/*
 * Each row runs one program with --help or --version in a fresh temporary home and runtime folder.
 * The display variables are removed first. The row then checks for a normal exit with code 0, an
 * empty standard error and the expected standard output. Snapshot takes a digest of both folders
 * before and after the run, so any file created, changed or removed fails the row. Rows with
 * filesExist first write a client data file and a server database, through the DataSaver and
 * settings schema that initTestCase prepares.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Globals.h"
#include "core/Settings.h"

// --help and --version of both programs are answered on a machine without a
// display, and leave the home and runtime folders exactly as they were: no
// window, no data file, no database, no single-instance lock.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void answersWithoutTouchingAnything_data();
    void answersWithoutTouchingAnything();

private:
    std::unique_ptr<DataSaver> m_saver;
};

namespace {

// Every file and folder under root, with a digest of each file's bytes.
QMap<QString, QByteArray> Snapshot(const QString& root)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A folder gets the fixed marker "folder" instead of a hash, so a folder that is added or
        // removed still changes the map.
        QByteArray digest = "folder";
        if (!it.fileInfo().isDir()) {
            QFile file(path);
            // A file that cannot be opened gets the marker "unreadable", and that marker is still
            // compared.
            digest = file.open(QIODevice::ReadOnly)
                ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                : QByteArray("unreadable");
        }
        // Keys are paths relative to root, and QMap keeps them sorted, so QCOMPARE matches entries
        // name by name.
        entries.insert(QDir(root).relativeFilePath(path), digest);
    }
    return entries;
}

}  // namespace

void TestCommandLine::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // The saver and schema live for the whole test case and are reused by every row that writes a
    // data file.
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
}

void TestCommandLine::answersWithoutTouchingAnything_data()
{
    const QString client = QStringLiteral(FERNWAVE_EXECUTABLE);
    const QString server = QStringLiteral(FERNWAVE_SERVER_EXECUTABLE);
    // Rows that compare the whole output match byte for byte, so the trailing newline is part of
    // the expected text.
    const QByteArray clientVersion =
        "fernwave " FERNWAVE_VERSION " (build " + QByteArray::number(g_currentVersion) + ")\n";
    const QByteArray serverVersion = "fernwave-server " FERNWAVE_VERSION "\n";

    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("filesExist");
    QTest::addColumn<QByteArray>("expected");  // the whole output, or its first line for help
    QTest::addColumn<bool>("wholeOutput");

    QTest::newRow("client --version, no data file")
        << client << QStringList{"--version"} << false << clientVersion << true;
    QTest::newRow("client -v, data file") << client << QStringList{"-v"} << true << clientVersion << true;
    QTest::newRow("client --help, data file")
        << client << QStringList{"--help"} << true << QByteArray("Usage: fernwave [options]") << false;
    // Checks that -h is still recognised after options meant for the toolkit.
    QTest::newRow("client -h after a toolkit option, no data file")
        << client << QStringList{"-style", "fusion", "-h"} << false << QByteArray("Usage: fernwave [options]") << false;
    QTest::newRow("server --version, database") << server << QStringList{"--version"} << true << serverVersion << true;
    QTest::newRow("server --help, no database")
        << server << QStringList{"--help"} << false << QByteArray("Usage: ") << false;
}

void TestCommandLine::answersWithoutTouchingAnything()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, filesExist);
    QFETCH(QByteArray, expected);
    QFETCH(bool, wholeOutput);

    QTemporaryDir home;
    QTemporaryDir runtime;
    QVERIFY(home.isValid() && runtime.isValid());
    if (filesExist) {
        // Clears any items left by an earlier row, so the saved file holds only the three settings
        // below.
        d.RemoveAllItems();
        SetSetting("username", Value("alice"));
        SetSetting("server_host", Value("127.0.0.1"));
        SetSetting("use_upnp", Value("no"));
        QVERIFY(m_saver->Save(home.filePath(QStringLiteral(".Fernwave"))));
        // Where the server keeps its accounts when no --db is given.
        const QString serverData = home.filePath(QStringLiteral(".local/share/fernwave-server"));
        QVERIFY(QDir().mkpath(serverData));
        QFile db(serverData + QStringLiteral("/accounts.sqlite"));
        QVERIFY(db.open(QIODevice::WriteOnly));
        // These bytes are not a real database, and any rewrite or removal by the server would
        // change their digest.
        db.write("not touched");
    }
    const auto homeBefore = Snapshot(home.path());
    const auto runtimeBefore = Snapshot(runtime.path());

    // Nowhere to show a window: a program that tried would fail.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM is removed as well, so no platform plugin can be chosen from the
    // environment.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, err.constData());
    QVERIFY2(err.isEmpty(), err.constData());
    if (wholeOutput)
        QCOMPARE(out, expected);
    else {
        // Help rows check only the start of the text and that --version is listed.
        QVERIFY2(out.startsWith(expected), out.constData());
        QVERIFY2(out.contains("--version"), out.constData());
    }

    // Both folders must match their earlier snapshots entry for entry, digests included.
    QCOMPARE(Snapshot(home.path()), homeBefore);
    QCOMPARE(Snapshot(runtime.path()), runtimeBefore);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
