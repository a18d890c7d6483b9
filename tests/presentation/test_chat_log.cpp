/*
 * Exercises ChatLog's mapping of user and room names to log files in a per-kind folder under HOME,
 * the modes it gives those files and folders, and ChatLogModel's loading, trimming and find. init
 * gives every test a fresh temporary HOME, so folder listings see only what that test wrote.
 * Ordinary names must map to the name plus ".log". Each of HostileNames must yield a distinct
 * single file inside its kind's folder, and nothing elsewhere. Model loads and searches run
 * asynchronously, so tests wait on IsLoaded or IsSearching before checking results.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "presentation/ChatLog.h"
#include "presentation/ChatLogModel.h"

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
    void findMatchesLines_data();
    void findMatchesLines();
    void appendedLinesAreFound();

private:
    static QStringList HostileNames();
    std::unique_ptr<QTemporaryDir> m_home;
};

namespace {
// Only the permission bits are kept, so comparisons ignore the file-type bits. A failed stat gives
// 0, which never equals an expected mode.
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
    // A marker instead of empty bytes, so a missing file cannot pass as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
}  // namespace

void TestChatLog::init()
{
    // Replacing the pointer deletes the previous QTemporaryDir and, with it, the last test's
    // files.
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
    // This row expects a backslash to pass through unchanged, unlike the slash among the hostile
    // names.
    QTest::newRow("backslash is a plain character here") << "a\\b";
    QTest::newRow("unicode") << QString::fromUtf8("Zoë 東京");
    QTest::newRow("tilde and percent inside") << "x~50%";
}

void TestChatLog::ordinaryNamesKeepTheirFile()
{
    QFETCH(QString, name);
    QCOMPARE(ChatLog::SafeFileName(name), name + QLatin1String(".log"));
    QVERIFY(ChatLog::Append(Kind::User, name, QStringLiteral("hi")));
    // The file must sit in the Users folder of the log root under HOME, named exactly as
    // SafeFileName says.
    QVERIFY(QFileInfo::exists(m_home->filePath(QStringLiteral("Fernwave Chat Logs/Users/")) + name +
                              QLatin1String(".log")));
}

QStringList TestChatLog::HostileNames()
{
    // Covers empty and dot names, path traversal, both separators, NUL and control characters,
    // percent forms that look like escapes, names over the 255-byte limit checked below, lone
    // surrogates and a tilde.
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
        // Each name gives two rows, one user and one room, sharing the index n.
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
    // The mapped name must be a single path component, neither "." nor "..", and at most 255 UTF-8
    // bytes.
    QVERIFY(!file.contains(QLatin1Char('/')));
    QVERIFY(file != QLatin1String(".") && file != QLatin1String(".."));
    QVERIFY2(file.toUtf8().size() <= 255, qPrintable(file));
    QVERIFY(ChatLog::Append(k, name, QStringLiteral("line")));
    // The one file written is inside the log folder, nothing anywhere else.
    const QDir folder(ChatLog::Folder(k));
    QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{file});
    // The file holds "line\n", so Append adds the newline itself.
    QCOMPARE(Contents(folder.filePath(file)), QByteArray("line\n"));
    QDir home(m_home->path());
    // HOME must contain only the log root, and the root only this kind's folder, so no name
    // reached anywhere else.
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
    // Lines are written as UTF-8 with a trailing "\n"; "ü" becomes the two bytes C3 BC.
    QCOMPARE(Contents(ChatLog::FilePath(Kind::User, QStringLiteral("bob"))), QByteArray("one\nzwei \xc3\xbc\n"));
}

void TestChatLog::logsArePrivate()
{
    QVERIFY(ChatLog::Append(Kind::Room, QStringLiteral("lobby"), QStringLiteral("hi")));
    // Logs are private: both folders are owner-only 0700 and the file is 0600.
    QCOMPARE(ModeOf(ChatLog::RootFolder()), mode_t(0700));
    QCOMPARE(ModeOf(ChatLog::Folder(Kind::Room)), mode_t(0700));
    QCOMPARE(ModeOf(ChatLog::FilePath(Kind::Room, QStringLiteral("lobby"))), mode_t(0600));
}

void TestChatLog::widerFoldersAreNarrowed()
{
    // Logs written by an earlier version with the usual modes.
    QVERIFY(QDir().mkpath(ChatLog::Folder(Kind::User)));
    // A log and root folder left with wider modes before ChatLog touches them.
    QFile old(ChatLog::FilePath(Kind::User, QStringLiteral("bob")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old\n");
    old.close();
    ::chmod(QFile::encodeName(old.fileName()).constData(), 0644);
    ::chmod(QFile::encodeName(ChatLog::RootFolder()).constData(), 0755);
    // Append keeps the old content and narrows the root folder to 0700 and the file to 0600.
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QStringLiteral("new")));
    QCOMPARE(Contents(old.fileName()), QByteArray("old\nnew\n"));
    QCOMPARE(ModeOf(ChatLog::RootFolder()), mode_t(0700));
    QCOMPARE(ModeOf(old.fileName()), mode_t(0600));
}

void TestChatLog::folderInTheWayFailsCleanly()
{
    // A file where the Rooms folder should be.
    QVERIFY(QDir().mkpath(ChatLog::RootFolder()));
    // A plain file at the Rooms folder path makes room appends return false, while user logs in
    // their own folder still work.
    QFile blocker(ChatLog::Folder(Kind::Room));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!ChatLog::Append(Kind::Room, QStringLiteral("lobby"), QStringLiteral("hi")));
    QVERIFY(ChatLog::Append(Kind::User, QStringLiteral("bob"), QStringLiteral("hi")));
}

namespace {
// A model over a file of `bytes`, loaded.
bool LoadModel(ChatLogModel& model, const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A short write counts as failure. Load is asynchronous, so this waits up to 30 seconds for
    // IsLoaded.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    model.Load(path);
    return QTest::qWaitFor([&] { return model.IsLoaded(); }, 30000);
}

using Positions = QList<QPair<int, qsizetype>>;
}  // namespace

void TestChatLog::displayTrimsEachLine()
{
    ChatLogModel model;
    // Each line loses leading and trailing blanks, tabs and "\r". The empty line stays a row, and
    // the trailing "  " after the last newline gives no row, which leaves four rows.
    QVERIFY(LoadModel(model, m_home->filePath(QStringLiteral("x.log")), "  one  \r\n\ttwo\n\nthree \xc3\xbc\n  "));
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.PlainText(), QString::fromUtf8("one\ntwo\n\nthree ü"));

    ChatLogModel missing;
    // A missing file loads as an empty model rather than failing.
    missing.Load(m_home->filePath(QStringLiteral("missing.log")));
    QTRY_VERIFY(missing.IsLoaded());
    QCOMPARE(missing.rowCount(), 0);
}

void TestChatLog::findMatchesLines_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("needle");
    QTest::addColumn<int>("lines");
    QTest::addColumn<Positions>("matches");  // in order, from the start
    // Matching ignores case. MatchingLines counts lines (2) while positions list each occurrence
    // (3), with columns in the trimmed line.
    QTest::newRow("case folded") << QByteArray("[a] alpha\n[b] beta\n[c] ALPHA alpha\n") << "Alpha" << 2
                                 << Positions{{0, 4}, {2, 4}, {2, 10}};
    QTest::newRow("columns as shown, after trimming")
        << QByteArray("   \tx alpha  \n") << "alpha" << 1 << Positions{{0, 2}};
    // Matches may overlap: after the match at column 0, the next one is found at column 1.
    QTest::newRow("overlapping") << QByteArray("aaa\n") << "aa" << 1 << Positions{{0, 0}, {0, 1}};
    // Folding reaches beyond ASCII: "ÜBER" matches "über" at column 6, counted in characters of
    // "große ", not bytes, while the plain "uber" does not match.
    QTest::newRow("beyond ASCII") << QByteArray("gr\xc3\xbc\xc3\x9f"
                                                "e \xc3\x9c"
                                                "BER\nuber\n")
                                  << QString::fromUtf8("über") << 1 << Positions{{0, 6}};
    QTest::newRow("never across lines") << QByteArray("ab\ncd\n") << "bc" << 0 << Positions{};
    QTest::newRow("no match") << QByteArray("one\ntwo\n") << "three" << 0 << Positions{};
}

void TestChatLog::findMatchesLines()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, needle);
    QFETCH(int, lines);
    QFETCH(Positions, matches);
    ChatLogModel model;
    QVERIFY(LoadModel(model, m_home->filePath(QStringLiteral("f.log")), file));
    model.SetFindText(needle);
    QTRY_VERIFY(!model.IsSearching());
    QCOMPARE(model.MatchingLines(), lines);

    Positions forward;
    // The first call passes true so a match at the start position itself counts; later calls pass
    // false to step past the current match.
    for (auto at = model.NextMatch({0, 0}, true); at; at = model.NextMatch(*at, false))
        forward << qMakePair(at->line, at->column);
    QCOMPARE(forward, matches);
    Positions backward;
    // The backward walk starts one past the last row and prepends, so it must rebuild the same
    // list in the same order.
    for (auto at = model.PreviousMatch({model.rowCount(), 0}); at; at = model.PreviousMatch(*at))
        backward.prepend(qMakePair(at->line, at->column));
    QCOMPARE(backward, matches);
}

void TestChatLog::appendedLinesAreFound()
{
    ChatLogModel model;
    QVERIFY(LoadModel(model, m_home->filePath(QStringLiteral("a.log")), "old news\nother\n"));
    model.SetFindText(QStringLiteral("news"));
    QTRY_VERIFY(!model.IsSearching());
    QCOMPARE(model.MatchingLines(), 1);
    // Appended lines are trimmed too and are checked against the current find without a new
    // search; the row count updates asynchronously.
    model.AppendLine(QStringLiteral("  good NEWS  "));
    model.AppendLine(QStringLiteral("nothing"));
    QTRY_COMPARE(model.rowCount(), 4);
    QCOMPARE(model.Line(2), QStringLiteral("good NEWS"));
    QCOMPARE(model.MatchingLines(), 2);
    QVERIFY(model.LineMatches(2) && !model.LineMatches(3));
    // A new find covers them too.
    model.SetFindText(QStringLiteral("nothing"));
    QTRY_VERIFY(!model.IsSearching());
    QCOMPARE(model.MatchingLines(), 1);
    QVERIFY(model.LineMatches(3));
    // Clear drops rows and matches alike.
    model.Clear();
    QCOMPARE(model.rowCount(), 0);
    QTRY_VERIFY(!model.IsSearching());
    QCOMPARE(model.MatchingLines(), 0);
}

QTEST_GUILESS_MAIN(TestChatLog)
#include "test_chat_log.moc"
