// The filter typed over result and share trees: words, attributes and the
// two-level match of a folder's name and then its files.

#include <QtTest>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "transfers/FilterParser.h"

namespace {
// A "search_result" item with the attributes written as "bitrate=320 mode=vbr size=10";
// "-" stands for no file at all.
ItemPtr File(const QString& attributes)
{
    // A dash alone yields a null item, so the parser is given no file at all, unlike an empty
    // string, which gives a result with no attributes.
    if (attributes == QLatin1String("-"))
        return {};
    ItemPtr file = d.GetType("search_result")->NewItem();
    // Keys other than bitrate, mode and size are skipped without error, and a bitrate that is not
    // a number becomes 0 through toInt.
    for (const QString& pair : attributes.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        // Section 1 onward keeps everything after the first '=', so a value that itself holds '='
        // is kept whole.
        const QString value = pair.section(QLatin1Char('='), 1);
        if (key == QLatin1String("bitrate"))
            file += d.GetType("bitrate")->GetItem(Value(value.toInt()));
        else if (key == QLatin1String("mode"))
            file += d.GetType("bitrate_mode")->GetItem(Value(value));
        else if (key == QLatin1String("size"))
            file += d.GetType("file_size")->GetItem(Value(value.toLongLong()));
    }
    return file;
}
}  // namespace

class TestFilterParser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CreateSettingsSchema();
        Server::CreateData();
        PeerSchema::Create();
    }
    // Qt Test calls init before each test function and each data row, so items one row builds
    // through File do not carry into the next.
    void init() { d.RemoveAllItems(); }

    void matching_data();
    void matching();
    void parsedFields_data();
    void parsedFields();
    void folderThenFiles();
};

void TestFilterParser::matching_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("withRemaining");
    // Codes the rows expect: 0 for a full match, 1 when an include word is missing, 2 when an
    // exclude word or a file attribute refuses it.
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("remainingInclude");
    QTest::addColumn<QStringList>("remainingExclude");
    const QStringList none;

    QTest::newRow("exclude word absent") << "lackluster -container"
                                         << "lackluster live"
                                         << "-" << false << 0 << none << none;
    // Exclude words are compared without regard to case: "-container" refuses "Container".
    QTest::newRow("exclude word in other case") << "lackluster -container"
                                                << "Lackluster Container"
                                                << "-" << false << 2 << none << none;
    QTest::newRow("include word in other case") << "LACKLUSTER"
                                                << "lackluster live"
                                                << "-" << false << 0 << none << none;
    QTest::newRow("include word missing") << "lackluster container"
                                          << "lackluster live"
                                          << "-" << false << 1 << none << none;
    // Include words match inside longer words: "luster" is found in "lackluster".
    QTest::newRow("include word is a substring") << "luster"
                                                 << "lackluster"
                                                 << "-" << false << 0 << none << none;
    QTest::newRow("mbr: and no bitrate") << "mbr:320"
                                         << "song"
                                         << "" << false << 2 << none << none;
    QTest::newRow("mbr: met exactly") << "mbr:320"
                                      << "song"
                                      << "bitrate=320" << false << 0 << none << none;
    QTest::newRow("minbitrate: below") << "minbitrate:128"
                                       << "song"
                                       << "bitrate=96" << false << 2 << none << none;
    // A minimum bitrate that is no number sets no limit, so a file without a bitrate still
    // matches.
    QTest::newRow("mbr: that is no number") << "mbr:abc"
                                            << "song"
                                            << "" << false << 0 << none << none;
    // With 192 kbps, 320 would refuse and 128 admits; the expected 0 shows the last mbr: replaces
    // the first.
    QTest::newRow("later mbr: wins") << "mbr:320 mbr:128"
                                     << "song"
                                     << "bitrate=192" << false << 0 << none << none;
    // The mfs: figure counts millions of bytes: 10 means 10,000,000, so 9,999,999 falls one byte
    // short.
    QTest::newRow("mfs: below ten million bytes") << "mfs:10"
                                                  << "song"
                                                  << "size=9999999" << false << 2 << none << none;
    QTest::newRow("mfs: at ten million bytes") << "mfs:10"
                                               << "song"
                                               << "size=10000000" << false << 0 << none << none;
    QTest::newRow("minfilesize: and no size") << "minfilesize:1"
                                              << "song"
                                              << "" << false << 2 << none << none;
    // 99,999,999,999,999 million bytes is about 1e20, past the 64-bit range; the limit must still
    // refuse a file of 1e12 bytes rather than wrap to a small value.
    QTest::newRow("mfs: beyond 64 bits") << "mfs:99999999999999"
                                         << "song"
                                         << "size=1000000000000" << false << 2 << none << none;
    // With a null file the attribute terms are not checked at all, so only the words decide.
    QTest::newRow("attributes untested without a file") << "mbr:320 mfs:10 isvbr"
                                                        << "song"
                                                        << "-" << false << 0 << none << none;
    QTest::newRow("isvbr and a vbr file") << "isvbr"
                                          << "song"
                                          << "mode=vbr" << false << 0 << none << none;
    QTest::newRow("isvbr and no mode") << "isvbr"
                                       << "song"
                                       << "" << false << 2 << none << none;
    QTest::newRow("iscbr and a vbr file") << "iscbr"
                                          << "song"
                                          << "mode=vbr" << false << 2 << none << none;
    // Asking for both modes at once admits no file, whichever mode it has.
    QTest::newRow("isvbr with iscbr, vbr file") << "isvbr iscbr"
                                                << "song"
                                                << "mode=vbr" << false << 2 << none << none;
    QTest::newRow("isvbr with iscbr, cbr file") << "isvbr iscbr"
                                                << "song"
                                                << "mode=cbr" << false << 2 << none << none;
    // The attribute keywords are recognised only in lower case; "ISVBR" is an ordinary include
    // word that "song" lacks.
    QTest::newRow("ISVBR is a word") << "ISVBR"
                                     << "song"
                                     << "mode=vbr" << false << 1 << none << none;
    // A dash with no word after it adds no exclude word, so everything matches.
    QTest::newRow("a lone dash") << "-"
                                 << "anything"
                                 << "-" << false << 0 << none << none;
    QTest::newRow("empty filter") << ""
                                  << ""
                                  << "" << false << 0 << none << none;
    QTest::newRow("blanks only") << "   "
                                 << "x"
                                 << "-" << false << 0 << none << none;
    // The folder name lacks "container", so it is handed on for the files to supply.
    QTest::newRow("folder leaves the missing word") << "lackluster container"
                                                    << "lackluster"
                                                    << "-" << true << 1 << QStringList{"container"} << none;
    QTest::newRow("folder with every word") << "lackluster live"
                                            << "Lackluster Live 1999"
                                            << "-" << true << 0 << none << none;
    // Exclude words go on to the files even when the folder passes, because a file name may still
    // contain them.
    QTest::newRow("folder carries the exclude words") << "a -b"
                                                      << "a"
                                                      << "-" << true << 0 << none << QStringList{"b"};
    QTest::newRow("excluded folder") << "a -b"
                                     << "a b"
                                     << "-" << true << 2 << none << none;
}

void TestFilterParser::matching()
{
    QFETCH(QString, filter);
    QFETCH(QString, text);
    QFETCH(QString, file);
    QFETCH(bool, withRemaining);
    QFETCH(int, expected);
    QFETCH(QStringList, remainingInclude);
    QFETCH(QStringList, remainingExclude);

    FilterParser parser;
    parser.Parse(filter);
    FilterParser remaining;
    // Left-overs of an earlier match must not survive into the next one.
    remaining.Parse(QStringLiteral("stale -stale"));
    QCOMPARE(parser.IsMatching(text, withRemaining ? &remaining : nullptr, File(file)), expected);
    // A refused entry leaves nothing meaningful in remaining, so its lists are only compared when
    // the folder was not refused.
    if (withRemaining && expected != FilterParser::Rejected) {
        QCOMPARE(remaining.IncludeWords(), remainingInclude);
        QCOMPARE(remaining.ExcludeWords(), remainingExclude);
    }
}

void TestFilterParser::parsedFields_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("hasAttributes");
    QTest::addColumn<int>("minFilesInFolder");
    QTest::addColumn<QStringList>("include");
    QTest::addColumn<QStringList>("exclude");

    // The double blank yields no empty word, and "-b" becomes an exclude word without its dash.
    QTest::newRow("words") << "a  -b c" << false << 0 << QStringList{"a", "c"} << QStringList{"b"};
    // mfif: counts the files of a folder, not an attribute of one file, so HasAttributes stays
    // false while the minimum is 3.
    QTest::newRow("mfif: alone has no attributes") << "mfif:3" << false << 3 << QStringList() << QStringList();
    QTest::newRow("minfilesinfolder:") << "minfilesinfolder:5 x" << false << 5 << QStringList{"x"} << QStringList();
    QTest::newRow("mbr: has attributes") << "mbr:1" << true << 0 << QStringList() << QStringList();
    QTest::newRow("iscbr has attributes") << "iscbr" << true << 0 << QStringList() << QStringList();
    // Only the lower-case prefixes are parsed; these tokens are kept whole as include words.
    QTest::newRow("prefixes are case-sensitive")
        << "MBR:320 Mfif:2" << false << 0 << QStringList{"MBR:320", "Mfif:2"} << QStringList();
}

void TestFilterParser::parsedFields()
{
    QFETCH(QString, filter);
    FilterParser parser;
    parser.Parse(filter);
    QTEST(parser.HasAttributes(), "hasAttributes");
    QTEST(parser.MinFilesInFolder(), "minFilesInFolder");
    QTEST(parser.IncludeWords(), "include");
    QTEST(parser.ExcludeWords(), "exclude");
}

// The folder's name satisfies part of the words; each file is then tested
// with what is left, attributes included.
void TestFilterParser::folderThenFiles()
{
    FilterParser parser;
    // "lackluster" is in the folder name, "container" is not and "demo" is absent, so the folder
    // gets 1 and the last three terms all pass to remaining.
    parser.Parse(QStringLiteral("lackluster container -demo mbr:192 mfif:2"));
    FilterParser remaining;
    QCOMPARE(parser.IsMatching(QStringLiteral("Music\\Lackluster"), &remaining, ItemPtr()), 1);
    // mfif: and mbr: cannot be judged on a folder name with no file, so both are carried over to
    // be tested per file.
    QCOMPARE(remaining.MinFilesInFolder(), 2);
    QVERIFY(remaining.HasAttributes());

    FilterParser scratch;
    // The name supplies "container" and 192 meets mbr:192, so the file matches fully.
    QCOMPARE(remaining.IsMatching(QStringLiteral("Container.mp3"), nullptr, File("bitrate=192")), 0);
    // Same name, but 128 is below the carried minimum of 192.
    QCOMPARE(remaining.IsMatching(QStringLiteral("Container.mp3"), nullptr, File("bitrate=128")), 2);
    // 320 meets the bitrate, yet "container" is still missing, giving 1 rather than 2.
    QCOMPARE(remaining.IsMatching(QStringLiteral("Live.mp3"), nullptr, File("bitrate=320")), 1);
    // The carried exclude word "demo" refuses the file despite its name and bitrate.
    QCOMPARE(remaining.IsMatching(QStringLiteral("Container (demo).mp3"), nullptr, File("bitrate=320")), 2);
    // A name that holds every remaining word matches even with a parser given for leftovers;
    // scratch is only there to receive them.
    QCOMPARE(remaining.IsMatching(QStringLiteral("container"), &scratch, File("bitrate=320")), 0);
}

// Runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestFilterParser)
#include "tst_filterparser.moc"
