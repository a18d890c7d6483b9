/*
 * Tests how SearchParser splits a query into whole, part and excluded words and how it matches
 * them as substrings. It then tests SharedFoldersManager's search over real files on disk. Every
 * slot uses one process-wide manager from CreateShareFixture, built in initTestCase and deleted in
 * cleanupTestCase. init empties the item store and picks a fresh share directory named after the
 * test function. Share writes the files, adds the folder and waits until the manager's walks are
 * applied, so searches only run after that.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "ShareFixture.h"
#include "shares/SearchParser.h"

namespace {
// Sorted list of a set, so comparisons do not depend on QSet's iteration order.
QStringList Sorted(const QSet<QString>& s)
{
    QStringList l(s.begin(), s.end());
    l.sort();
    return l;
}

// Keeps the text after the last backslash of each result name, since results carry
// backslash-separated paths. The order is kept, so the tests also check the order of the results.
QStringList Names(const QList<SearchResultFile>& results)
{
    QStringList names;
    for (const SearchResultFile& r : results)
        names << r.name.mid(r.name.lastIndexOf(QLatin1Char('\\')) + 1);
    return names;
}
}  // namespace

class TestSearchParser : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    SharedFoldersManager* m = nullptr;
    QString m_root;

    // Each file's content is its own relative path, so its size follows from its name. With
    // isPublic false the folder gets no visibility flag, leaving visibility to set one.
    void Share(const QStringList& files, bool isPublic = true)
    {
        for (const QString& f : files)
            QVERIFY(MakeFile(m_root + QLatin1Char('/') + f, f.toUtf8()));
        ItemPtr folder = m->AddSharedFolder(m_root);
        if (isPublic)
            folder += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        m = CreateShareFixture(m_home.path());
    }
    void cleanupTestCase() { delete m; }
    void init()
    {
        d.RemoveAllItems();
        // A separate directory for each function keeps files from earlier slots out of this slot's
        // folder walk.
        m_root = m_home.filePath(QStringLiteral("share%1").arg(QTest::currentTestFunction()));
        QDir(m_root).removeRecursively();
    }

    void tokenize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("included");
        QTest::addColumn<QStringList>("part");
        QTest::addColumn<QStringList>("excluded");
        const QStringList none;
        QTest::newRow("two words, lower-cased")
            << "Beatles  HELP" << true << QStringList{"beatles", "help"} << none << none;
        QTest::newRow("tab separates") << "a\tb" << true << QStringList{"a", "b"} << none << none;
        QTest::newRow("excluded word") << "beatles -Live" << true << QStringList{"beatles"} << none
                                       << QStringList{"live"};
        QTest::newRow("part word only") << "*eatle" << true << none << QStringList{"eatle"} << none;
        // The quotes keep the inner spaces, so the phrase becomes one included token.
        QTest::newRow("quoted phrase is one token")
            << "\"let it be\" x" << true << QStringList{"let it be", "x"} << none << none;
        QTest::newRow("unclosed quote runs to the end") << "\"let it" << true << QStringList{"let it"} << none << none;
        // Only the first marker counts, so "-*x" excludes the literal "*x" rather than a part
        // word.
        QTest::newRow("one marker only") << "-*x y" << true << QStringList{"y"} << none << QStringList{"*x"};
        QTest::newRow("quoted excluded phrase")
            << "a -\"b c\"" << true << QStringList{"a"} << none << QStringList{"b c"};
        // A query made only of excluded words is refused, although the excluded set is still
        // filled.
        QTest::newRow("only excluded words") << "-live" << false << none << none << QStringList{"live"};
        QTest::newRow("blank") << " \t " << false << none << none << none;
        // When parsing fails, the following rows show what each set keeps. Tokens before a
        // trailing marker or empty quotes survive, while a marker before a blank or a quote inside
        // a word leaves every set empty.
        QTest::newRow("minus at the end") << "abc -" << false << QStringList{"abc"} << none << none;
        QTest::newRow("asterisk at the end") << "abc *" << false << QStringList{"abc"} << none << none;
        QTest::newRow("marker before a blank") << "- abc" << false << none << none << none;
        QTest::newRow("empty quotes") << "abc \"\"" << false << QStringList{"abc"} << none << none;
        QTest::newRow("quote inside a word") << "ab\"c d" << false << none << none << none;
    }

    void tokenize()
    {
        QFETCH(QString, text);
        SearchParser parser;
        QTEST(parser.SetSearchText(text), "ok");
        QTEST(Sorted(parser.GetIncludedTokenSet()), "included");
        QTEST(Sorted(parser.GetIncludedPartTokenSet()), "part");
        QTEST(Sorted(parser.GetExcludedTokenSet()), "excluded");
    }

    void isMatch_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("match");
        QTest::newRow("all words, any case") << "beatles help"
                                             << "Music\\The BEATLES\\Help!.mp3" << true;
        QTest::newRow("a word missing") << "beatles help"
                                        << "Music\\Beatles\\Yesterday.mp3" << false;
        // Words match as case-folded substrings anywhere in the text, folder names included.
        QTest::newRow("words are substrings") << "eat"
                                              << "Beatles.mp3" << true;
        QTest::newRow("excluded in any case") << "beatles -live"
                                              << "Beatles\\LIVE at the BBC.mp3" << false;
        QTest::newRow("part word") << "beatles *elp"
                                   << "beatles\\help.mp3" << true;
        QTest::newRow("phrase") << "\"let it\""
                                << "Let It Be.mp3" << true;
    }

    void isMatch()
    {
        QFETCH(QString, query);
        QFETCH(QString, text);
        SearchParser parser;
        QVERIFY(parser.SetSearchText(query));
        QTEST(parser.IsMatch(text), "match");
    }

    void processSearch_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        const QStringList none;
        // A word that only a folder name holds still counts.
        QTest::newRow("folder and file words")
            << "beatles help" << QStringList{"help Live.txt", "help live.txt", "help.txt"};
        // The name test is case-sensitive against the stored name: "Live" survives.
        QTest::newRow("excluded word, name only") << "beatles help -live" << QStringList{"help Live.txt", "help.txt"};
        // Excluded words are tested only against the file name, so both help.txt files come back,
        // the one under beatles included.
        QTest::newRow("excluded word in a folder name does not drop")
            << "help -beatles" << QStringList{"help Live.txt", "help live.txt", "help.txt", "help.txt"};
        // A query of part words only gets no results.
        QTest::newRow("part word alone is never answered") << "*eatle" << none;
        QTest::newRow("part word with a word")
            << "beatles *elp" << QStringList{"help Live.txt", "help live.txt", "help.txt"};
        // Part words are compared with the stored name as it is, so "*live" misses "help
        // Live.txt".
        QTest::newRow("part word hidden by a capital") << "beatles *live" << QStringList{"help live.txt"};
        // A phrase holding a space matches nothing, while one without a space is matched like a
        // word against the name, here "let it be.txt".
        QTest::newRow("phrase with a space matches no token") << "\"let it be\"" << none;
        QTest::newRow("phrase without a space is a whole-name token") << "\"be.txt\"" << QStringList{"let it be.txt"};
        QTest::newRow("unknown word") << "beatles yesterday" << none;
        // SetSearchText rejects the trailing minus, so no search runs.
        QTest::newRow("unusable query") << "beatles -" << none;
        // Capitals in the query are lowered; other/help.txt drops out because its path lacks
        // "beatles".
        QTest::newRow("query in capitals") << "BEATLES HELP.TXT" << QStringList{"help.txt"};
    }

    void processSearch()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        Share({"beatles/help.txt", "beatles/help live.txt", "beatles/bbc/help Live.txt", "beatles/let it be.txt",
               "other/help.txt"});
        QCOMPARE(Names(m->ProcessSearch(QStringLiteral("peer"), 7, query)), names);
    }

    void resultRecords()
    {
        Share({"a/b/Song.mp3", "a/b/notes.txt", "a/b/plain.mp3"});
        // Feeds a scan result straight to the manager, as the scanner's signal would, so that
        // Song.mp3 is marked VBR at 187 kbit/s.
        m->OnMP3Scanned(m_root + QStringLiteral("/a/b/Song.mp3"), 1, QStringLiteral("joint stereo"), 0, true, 187);
        // "b" matches the folder named b, so all three files come back.
        const QList<SearchResultFile> results = m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("b"));
        QCOMPARE(results.size(), 3);
        // Byte order: capitals first.
        const QString folder = QString(m_root + QStringLiteral("/a/b\\")).replace(QLatin1Char('/'), QLatin1Char('\\'));
        QCOMPARE(results[0].name, folder + QStringLiteral("Song.mp3"));
        // The size equals the path string that Share wrote as content, 12 bytes.
        QCOMPARE(results[0].size, quint64(qstrlen("a/b/Song.mp3")));
        QCOMPARE(results[0].extension, QStringLiteral("mp3"));
        QVERIFY(results[0].hasBitrate && results[0].hasBitrateMode && results[0].vbr);
        QCOMPARE(results[0].bitrate, 187u);
        QCOMPARE(results[1].name, folder + QStringLiteral("notes.txt"));
        // Only MP3 results carry an extension here; notes.txt gets an empty one.
        QCOMPARE(results[1].extension, QString());
        QVERIFY(!results[1].hasBitrate && !results[1].hasBitrateMode);
        // An unscanned MP3 has the extension but no attributes.
        QCOMPARE(results[2].extension, QStringLiteral("mp3"));
        QVERIFY(!results[2].hasBitrate && !results[2].hasBitrateMode);
    }

    void visibility_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("answered");
        QTest::newRow("public folder, stranger") << "public" << true;
        QTest::newRow("public folder, unshared user") << "public unshared" << false;
        QTest::newRow("user-list folder, stranger") << "userlist" << false;
        QTest::newRow("user-list folder, listed user") << "userlist listed" << true;
        QTest::newRow("group folder, member") << "group listed member" << true;
        QTest::newRow("group folder, listed non-member") << "group listed" << false;
        QTest::newRow("private folder") << "" << false;
    }

    void visibility()
    {
        QFETCH(QString, setup);
        const QStringList words = setup.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Share({"x/track.txt"}, false);
        ItemPtr folder = i("shared_folder", Value(m_root));
        ItemPtr user = d.GetType("user")->GetItem(Value("peer"));
        if (words.contains(QLatin1String("public")))
            folder += Flag("shared_public");
        if (words.contains(QLatin1String("userlist")))
            folder += Flag("shared_userlist");
        if (words.contains(QLatin1String("unshared")))
            user += Flag("unshared");
        // The group always exists, but only "group" attaches it to the folder and only "member"
        // attaches it to the user's list entry. "group listed" therefore gives a listed user who
        // is not in the group.
        ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
        if (words.contains(QLatin1String("group")))
            folder += group;
        if (words.contains(QLatin1String("listed"))) {
            // A list entry is a new in_user_list item attached to the user; the group attached to
            // that entry is what the group rows vary.
            ItemPtr entry = user += d.GetType("in_user_list")->NewItem();
            if (words.contains(QLatin1String("member")))
                entry += group;
        }
        QFETCH(bool, answered);
        // Only one file matches "track", so peer gets 1 result when allowed to see the folder and
        // 0 otherwise.
        QCOMPARE(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("track")).size(), answered ? 1 : 0);
    }

    void resultLimit_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("sent");
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("exactly 200") << 200 << 200;
        // Beyond 200 matches ProcessSearch sends nothing at all, while FindSearchResults, checked
        // below, still returns every match.
        QTest::newRow("201 get no answer at all") << 201 << 0;
    }

    void resultLimit()
    {
        QFETCH(int, files);
        QStringList names;
        for (int n = 0; n < files; ++n)
            names << QStringLiteral("many/file %1.txt").arg(n, 3, 10, QLatin1Char('0'));
        Share(names);
        QTEST(int(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("file")).size()), "sent");
        QCOMPARE(m->FindSearchResults(QStringLiteral("peer"), QStringLiteral("file")).size(), files);
    }
};

QTEST_GUILESS_MAIN(TestSearchParser)
#include "tst_searchparser.moc"
