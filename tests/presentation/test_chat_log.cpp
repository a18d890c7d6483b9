#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "presentation/ChatLog.h"

using ChatLog::Kind;

class TestChatLog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void ordinaryNamesKeepTheirFile_data();
    void ordinaryNamesKeepTheirFile();
    void hostileNamesStayInside_data();
    void hostileNamesStayInside();
    void hostileNamesNeverShareAFile();
    void linesAreAppendedInUtf8();
    void logsArePrivate();
    void widerFoldersAreNarrowed();
    void folderInTheWayFailsCleanly();
    void displayTrimsEachLine();

private:
    static QStringList HostileNames();
    std::unique_ptr<QTemporaryDir> m_home;
};

namespace {
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

QByteArray Contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
}  // namespace

void TestChatLog::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", m_home->path().toLocal8Bit());
}

void TestChatLog::ordinaryNamesKeepTheirFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "bob";
    QTest::newRow("blanks and dots") << "Mr. Bob Smith";
    QTest::newRow("leading dot") << ".bob";
    QTest::newRow("backslash is a plain character here") << "a\\b";
    QTest::newRow("unicode") << QString::fromUtf8("Zoë 東京");
    QTest::newRow("tilde and percent inside") << "x~50%";
}

void TestChatLog::ordinaryNamesKeepTheirFile()
{
    QFETCH(QString, name);
    QCOMPARE(ChatLog::SafeFileName(name), name + QLatin1String(".log"));
    QVERIFY(ChatLog::Append(Kind::User, name, QStringLiteral("hi")));
    QVERIFY(QFileInfo::exists(m_home->filePath(QStringLiteral("Fernwave Chat Logs/Users/")) + name +
                              QLatin1String(".log")));
}

QStringList TestChatLog::HostileNames()
{
    return {QString(),
            QStringLiteral("."),
            QStringLiteral(".."),
            QStringLiteral("../x"),
            QStringLiteral("../../.Fernwave"),
            QStringLiteral("a/b"),
            QStringLiteral("/etc/x"),
            QStringLiteral("x/"),
            QStringLiteral("/"),
            QStringLiteral("..\\..\\x"),
            QString(QChar(0)),
            QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
            QStringLiteral("a\nb"),
            QStringLiteral("a\rb"),
            QStringLiteral("tab\t"),
            QStringLiteral("esc\x1b[31m"),
            QStringLiteral("%2E%2E"),
            QStringLiteral("%"),
            QString(300, QLatin1Char('a')),
            QString(300, QLatin1Char('a')) + QLatin1Char('b'),
            QString(260, QLatin1Char('/')),
            QString(QChar(0xD800)),
            QString(QChar(0xDC00)),
            QStringLiteral("~")};
}

void TestChatLog::hostileNamesStayInside_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    int n = 0;
    for (const QString& name : HostileNames()) {
        QTest::addRow("user %d", n) << name << int(Kind::User);
        QTest::addRow("room %d", n++) << name << int(Kind::Room);
    }
}

void TestChatLog::hostileNamesStayInside()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    const Kind k = Kind(kind);
    const QString file = ChatLog::SafeFileName(name);
    QVERIFY(!file.contains(QLatin1Char('/')));
    QVERIFY(file != QLatin1String(".") && file != QLatin1String(".."));
    QVERIFY2(file.toUtf8().size() <= 255, qPrintable(file));
    QVERIFY(ChatLog::Append(k, name, QStringLiteral("line")));
    // The one file written is inside the log folder, nothing anywhere else.
    const QDir folder(ChatLog::Folder(k));
    QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{file});
    QCOMPARE(Contents(folder.filePath(file)), QByteArray("line\n"));
    QDir home(m_home->path());
    QCOMPARE(home.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Fernwave Chat Logs")});
    QCOMPARE(QDir(ChatLog::RootFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{k == Kind::User ? QStringLiteral("Users") : QStringLiteral("Rooms")});
}

void TestChatLog::hostileNamesNeverShareAFile()
{
    QStringList names = HostileNames();
    // Ordinary names that look like escaped ones.
    names << QStringLiteral("2E2E") << QStringLiteral("%2E") << QStringLiteral(".log");
    QSet<QString> files;
    for (const QString& name : names) {
        QVERIFY(ChatLog::Append(Kind::Room, name, name.toHtmlEscaped()));
        files.insert(ChatLog::SafeFileName(name));
    }
    QCOMPARE(files.size(), names.size());
    QCOMPARE(QDir(ChatLog::Folder(Kind::Room)).entryList(QDir::Files | QDir::Hidden).size(), names.size());
}

void TestChatLog::linesAreAppendedInUtf8()
{
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QStringLiteral("one")));
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QString::fromUtf8("zwei ü")));
    QCOMPARE(Contents(ChatLog::FilePath(Kind::User, QStringLiteral("bob"))), QByteArray("one\nzwei \xc3\xbc\n"));
}

void TestChatLog::logsArePrivate()
{
    QVERIFY(ChatLog::Append(Kind::Room, QStringLiteral("lobby"), QStringLiteral("hi")));
    QCOMPARE(ModeOf(ChatLog::RootFolder()), mode_t(0700));
    QCOMPARE(ModeOf(ChatLog::Folder(Kind::Room)), mode_t(0700));
    QCOMPARE(ModeOf(ChatLog::FilePath(Kind::Room, QStringLiteral("lobby"))), mode_t(0600));
}

void TestChatLog::widerFoldersAreNarrowed()
{
    // Logs written by an earlier version with the usual modes.
    QVERIFY(QDir().mkpath(ChatLog::Folder(Kind::User)));
    QFile old(ChatLog::FilePath(Kind::User, QStringLiteral("bob")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old\n");
    old.close();
    ::chmod(QFile::encodeName(old.fileName()).constData(), 0644);
    ::chmod(QFile::encodeName(ChatLog::RootFolder()).constData(), 0755);
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QStringLiteral("new")));
    QCOMPARE(Contents(old.fileName()), QByteArray("old\nnew\n"));
    QCOMPARE(ModeOf(ChatLog::RootFolder()), mode_t(0700));
    QCOMPARE(ModeOf(old.fileName()), mode_t(0600));
}

void TestChatLog::folderInTheWayFailsCleanly()
{
    // A file where the Rooms folder should be.
    QVERIFY(QDir().mkpath(ChatLog::RootFolder()));
    QFile blocker(ChatLog::Folder(Kind::Room));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!ChatLog::Append(Kind::Room, QStringLiteral("lobby"), QStringLiteral("hi")));
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QStringLiteral("hi")));
}

void TestChatLog::displayTrimsEachLine()
{
    const QString path = m_home->filePath(QStringLiteral("x.log"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("  one  \r\n\ttwo\n\nthree \xc3\xbc\n");
    f.close();
    QCOMPARE(ChatLog::ReadForDisplay(path), QString::fromUtf8("one\ntwo\n\nthree ü"));
    QCOMPARE(ChatLog::ReadForDisplay(m_home->filePath(QStringLiteral("missing.log"))), QString());
}

QTEST_GUILESS_MAIN(TestChatLog)
#include "test_chat_log.moc"
