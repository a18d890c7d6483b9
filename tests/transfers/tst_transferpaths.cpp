// Where downloads land: hostile remote names stay below the download folder,
// the subfolder save level, free names for completed files, and the schema.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransfersSchema.h"

using namespace TransferPaths;

// Checks the path helpers on their own. Apart from the schema test, each case calls TransferPaths
// with literal names and folders.
class TestTransferPaths : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void targetFolder_data();
    void targetFolder();
    void hostileNamesStayInside_data();
    void hostileNamesStayInside();
    void freeFileName_data();
    void freeFileName();
    void schemaDeclaresEveryRelatedType();

private:
    QTemporaryDir m_home;
};

void TestTransferPaths::initTestCase()
{
    QVERIFY(m_home.isValid());
    QStandardPaths::setTestModeEnabled(true);
    // HOME is set before the schemas are created in the last test, so any file they write lands in
    // the temporary folder.
    qputenv("HOME", QFile::encodeName(m_home.path()));
}

void TestTransferPaths::targetFolder_data()
{
    QTest::addColumn<QString>("remoteFolder");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("relative");

    // TargetFolder returns backslash-separated paths even from a slash-separated root;
    // ToFileSystem turns them back for file use.
    const QString root = QStringLiteral("\\home\\u\\Fernwave Downloads");
    // Level n keeps the last n+1 components of the remote folder: level 1 of "music\\rock\\album"
    // keeps "rock\\album".
    QTest::newRow("level 1 complete") << "music\\rock\\album" << 1 << true << root + "\\complete\\rock\\album"
                                      << "rock\\album";
    QTest::newRow("level 0 keeps the last component")
        << "music\\rock\\album" << 0 << false << root + "\\downloading\\album"
        << "album";
    QTest::newRow("level 2 keeps three") << "a\\b\\c\\d" << 2 << false << root + "\\downloading\\b\\c\\d"
                                         << "b\\c\\d";
    // A level beyond the depth keeps every component and adds nothing.
    QTest::newRow("level above the depth") << "a\\b" << 5 << true << root + "\\complete\\a\\b"
                                           << "a\\b";
    // An empty remote folder leaves just the phase folder, with an empty relative part.
    QTest::newRow("empty remote folder") << "" << 3 << true << root + "\\complete"
                                         << "";
    QTest::newRow("forward slashes split too") << "music/rock/album" << 1 << true << root + "\\complete\\rock\\album"
                                               << "rock\\album";
    // A trailing separator adds no empty component, so level 0 still keeps "album".
    QTest::newRow("trailing separator") << "music\\album\\" << 0 << true << root + "\\complete\\album"
                                        << "album";
}

void TestTransferPaths::targetFolder()
{
    QFETCH(QString, remoteFolder);
    QFETCH(int, level);
    QFETCH(bool, complete);
    QFETCH(QString, folder);
    QFETCH(QString, relative);

    QCOMPARE(TargetFolder(QStringLiteral("/home/u/Fernwave Downloads"), remoteFolder, level, complete), folder);
    QCOMPARE(RelativeFolder(remoteFolder, level), relative);
    // TargetPath is the target folder, a backslash and the file name.
    QCOMPARE(TargetPath(QStringLiteral("/home/u/Fernwave Downloads"), remoteFolder, QStringLiteral("a.mp3"), level,
                        complete),
             folder + "\\a.mp3");
}

void TestTransferPaths::hostileNamesStayInside_data()
{
    QTest::addColumn<QString>("remoteFolder");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("level");

    QTest::newRow("dot-dot file name") << "music"
                                       << ".." << 0;
    QTest::newRow("dot file name") << "music"
                                   << "." << 0;
    QTest::newRow("empty file name") << "music"
                                     << "" << 0;
    QTest::newRow("backslash climb in file name") << "music"
                                                  << "..\\..\\..\\x" << 0;
    QTest::newRow("slash climb in file name") << "music"
                                              << "../../../x" << 0;
    QTest::newRow("absolute file name") << "music"
                                        << "/etc/passwd" << 0;
    QTest::newRow("drive-like file name") << ""
                                          << "C:\\Windows\\x.dll" << 0;
    QTest::newRow("dot-dot folders") << "..\\..\\.."
                                     << "x" << 5;
    QTest::newRow("slash dot-dot folders") << "../../.."
                                           << "x" << 5;
    QTest::newRow("mixed climb") << "a\\..\\../b/../../c"
                                 << "y" << 9;
    QTest::newRow("absolute folder") << "/etc"
                                     << "passwd" << 3;
    QTest::newRow("root folder only") << "/"
                                      << "x" << 2;
    QTest::newRow("empty components") << "\\\\\\a\\\\\\b\\\\"
                                      << "z" << 9;
    QTest::newRow("dot components") << ".\\.\\."
                                    << "." << 9;
    // Control characters, a NUL and a negative level are all expected to yield plain names below
    // the base.
    QTest::newRow("control characters") << QStringLiteral("a\nb") << QStringLiteral("c\td\x01") << 1;
    QTest::newRow("nul in name") << "a" << QString(QStringLiteral("x") + QChar(0) + QStringLiteral("y")) << 0;
    QTest::newRow("negative level") << "..\\..\\x"
                                    << ".." << -4;
}

// Builds the real folders and file below a fresh download folder and checks
// that everything the names produced is inside it.
void TestTransferPaths::hostileNamesStayInside()
{
    QFETCH(QString, remoteFolder);
    QFETCH(QString, fileName);
    QFETCH(int, level);

    QTemporaryDir outer;
    QVERIFY(outer.isValid());
    const QString root = outer.path() + "/downloads";
    QVERIFY(QDir().mkpath(root));
    // The canonical root resolves any symlink in the temporary path, so the later canonical
    // comparison matches.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();

    // Both phases are checked: downloading/ while the file is written, complete/ after it is
    // moved.
    for (bool complete : {false, true}) {
        const QString base = root + (complete ? "/complete" : "/downloading");
        const QString folder = ToFileSystem(TargetFolder(root, remoteFolder, level, complete));
        const QString path = ToFileSystem(TargetPath(root, remoteFolder, fileName, level, complete));
        QVERIFY2(folder == base || folder.startsWith(base + u'/'), qPrintable(folder));
        QVERIFY2(path.startsWith(folder + u'/'), qPrintable(path));

        // No component below the base may be special or empty.
        const QStringList below = path.mid(base.size() + 1).split(u'/');
        for (const QString& c : below) {
            QVERIFY2(!c.isEmpty() && c != u"." && c != u"..", qPrintable(path));
            for (QChar ch : c)
                QVERIFY2(ch.unicode() >= 0x20, qPrintable(path));
        }
        // cleanPath leaving the path unchanged shows there are no doubled separators and no "." or
        // ".." parts.
        QCOMPARE(QDir::cleanPath(path), path);

        // Folders and file are really created, so the file system itself confirms where they land.
        QVERIFY2(QDir().mkpath(folder), qPrintable(folder));
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
        f.close();
        QVERIFY(QFileInfo(path).canonicalFilePath().startsWith(canonicalRoot + u'/'));
    }
    // Nothing appeared beside the download folder.
    QCOMPARE(QDir(outer.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("downloads")});
}

void TestTransferPaths::freeFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("result");

    QTest::newRow("free already") << "a.mp3" << QStringList{"b.mp3"} << "a.mp3";
    QTest::newRow("first number") << "a.mp3" << QStringList{"a.mp3"} << "a (1).mp3";
    QTest::newRow("skips taken numbers") << "a.mp3" << QStringList{"a.mp3", "a (1).mp3", "a (2).mp3"} << "a (3).mp3";
    QTest::newRow("no extension") << "readme" << QStringList{"readme"} << "readme (1)";
    // A leading dot is not taken as an extension, so the number goes after the whole name.
    QTest::newRow("hidden file") << ".profile" << QStringList{".profile"} << ".profile (1)";
    // Only the last dot splits off the extension: "x.tar" (1) ".gz".
    QTest::newRow("last dot only") << "x.tar.gz" << QStringList{"x.tar.gz"} << "x.tar (1).gz";
    // An empty extension keeps its dot after the number.
    QTest::newRow("trailing dot") << "x." << QStringList{"x."} << "x (1).";
}

void TestTransferPaths::freeFileName()
{
    QFETCH(QString, name);
    QFETCH(QStringList, taken);
    QFETCH(QString, result);

    const QSet<QString> set(taken.begin(), taken.end());
    // The callback tells FreeFileName which names exist; numbering stops at the first free one.
    QCOMPARE(FreeFileName(name, [&](const QString& n) { return set.contains(n); }), result);
}

// The transfer types relate to types of the other components: declaring them
// after those must not throw, and every related and saved type must exist.
void TestTransferPaths::schemaDeclaresEveryRelatedType()
{
    // The other components' schemas are declared first, because the transfer types relate to their
    // types.
    CreateSettingsSchema();
    ServerSchema::Create();
    PeerSchema::Create();
    SharesSchema::Create();
    TransfersSchema::Create();
    // Each declared type must exist after creation.
    for (const TypeDecl& t : TransfersSchema::types)
        QVERIFY2(d.HasType(t.name), t.name);
    // Each declared relation must be present in the data between its two types.
    for (const RelationDecl& r : TransfersSchema::relations)
        QVERIFY2(d.GetType(r.a)->IsRelated(d.GetType(r.b)), r.a);
}

QTEST_GUILESS_MAIN(TestTransferPaths)
#include "tst_transferpaths.moc"
