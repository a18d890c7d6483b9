/*
 * Qt Test suite that drives one SharedFoldersManager, built by CreateShareFixture under a
 * temporary home, through walking, tokenizing, rescanning, unsharing, MP3 scan requests, lookups
 * and per-user visibility. Each test gets a fresh folder named after it and an emptied item store.
 * It adds folders, waits until the manager is idle, and then checks the stored items through g()
 * and d, the signals through QSignalSpy, and the log lines that the sink in initTestCase collects
 * into m_log. The manager is shared by all tests, so tests that change walk or slice bounds set
 * them back before they return. quitDuringWalk deletes the manager, so it must stay the last slot.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/types.h>

#include "ShareFixture.h"
#include "core/DataSaver.h"
#include "core/Log.h"
#include "core/PeriodicSave.h"

namespace {
// Collects the string of every search_token item connected to the file and sorts it, so
// comparisons do not depend on link order.
QStringList TokensOf(ItemPtr file)
{
    QStringList tokens;
    for (const ItemPtr& t : file.GetItems("search_token"))
        tokens << t.AsString();
    tokens.sort();
    return tokens;
}

// Lists the name of each shared_file item in the store, sorted. A name held by two indexed files
// appears twice.
QStringList FileNames()
{
    QStringList names;
    for (const ItemPtr& f : g("shared_file"))
        names << f["shared_file_name"].AsString();
    names.sort();
    return names;
}

// Builds count back-to-back 44-byte frames, each a 4-byte header followed by zero bytes;
// Mp3Frames(30) gives 1320 bytes.
QByteArray Mp3Frames(int count)
{
    QByteArray out;
    for (int n = 0; n < count; ++n) {
        QByteArray frame(44, '\0');
        frame[0] = char(0xFF);
        frame[1] = char(0xFB);  // MPEG 1, Layer III, no CRC
        frame[2] = char(0x90);  // 128 kbit/s, 44.1 kHz
        frame[3] = char(0x40);  // joint stereo
        out += frame;
    }
    return out;
}
}  // namespace

class TestSharedFolders : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Saves and loads the whole item store to a file. It is created once and reused across tests.
    std::unique_ptr<DataSaver> m_saver;
    // The manager under test, owned through a raw pointer. cleanupTestCase deletes it, unless
    // quitDuringWalk already did and set it to null, in which case that delete does nothing.
    SharedFoldersManager* m = nullptr;
    QString m_root;
    // One entry per log call, as "category: message". It is cleared before each test.
    QStringList m_log;

    // Only joins strings, with no normalization. For example, P("sub/b.txt") gives m_root +
    // "/sub/b.txt", and backslashes or trailing slashes pass through unchanged, which
    // getSharedFileItem relies on.
    QString P(const QString& relative) const { return m_root + QLatin1Char('/') + relative; }

    // Returns false if SharedFilesRescanned does not arrive within 20 s; otherwise it writes the
    // added and removed counts from the first emission. The spy exists before RescanShares, so an
    // emission made during that call is caught; that is why the emptiness check comes before the
    // wait.
    bool Rescan(int& added, int& removed)
    {
        QSignalSpy spy(m, &SharedFoldersManager::SharedFilesRescanned);
        m->RescanShares();
        // With nothing to walk the rescan ends at once.
        if (spy.isEmpty() && !spy.wait(20000))
            return false;
        added = spy.at(0).at(0).toInt();
        removed = spy.at(0).at(1).toInt();
        return true;
    }

private slots:
    // Only the category and message reach m_log; the level and item arguments of the sink are
    // ignored.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        m_saver = std::make_unique<DataSaver>();
        m = CreateShareFixture(m_home.path());
        SetLogSink([this](const QString& category, int, const QString& message, ItemPtr) {
            m_log << category + QLatin1String(": ") + message;
        });
    }
    void cleanupTestCase()
    {
        // The sink is cleared before the manager is deleted, so nothing logged during its teardown
        // reaches the lambda.
        SetLogSink(nullptr);
        delete m;
    }
    void init()
    {
        // Waits for any walk or apply left from the previous test, so none of its records land
        // after the store is wiped.
        QVERIFY(!m || WaitUntilIdle(m));
        d.RemoveAllItems();
        m_log.clear();
        // init runs once per data row, so rows of one test reuse this folder name;
        // removeRecursively clears the previous row's files.
        m_root = m_home.filePath(QStringLiteral("share_%1").arg(QTest::currentTestFunction()));
        QDir(m_root).removeRecursively();
        QVERIFY(QDir().mkpath(m_root));
    }

    // The rows bound the rule. Every code point from U+0080 to U+00FF counts as a token character,
    // even a sign such as U+00D7. ASCII punctuation and the blank are separators, and so is
    // everything from U+0100 up.
    void separator_data()
    {
        QTest::addColumn<QChar>("c");
        QTest::addColumn<bool>("separator");
        QTest::newRow("digit") << QChar(u'7') << false;
        QTest::newRow("small letter") << QChar(u'z') << false;
        QTest::newRow("capital letter") << QChar(u'A') << false;
        QTest::newRow("Latin-1 letter") << QChar(u'\u00fc') << false;
        QTest::newRow("Latin-1 sign") << QChar(u'\u00d7') << false;
        QTest::newRow("first of Latin-1") << QChar(u'\u0080') << false;
        QTest::newRow("last of Latin-1") << QChar(u'\u00ff') << false;
        QTest::newRow("first above Latin-1") << QChar(u'\u0100') << true;
        QTest::newRow("Cyrillic letter") << QChar(u'\u0434') << true;
        QTest::newRow("hyphen") << QChar(u'-') << true;
        QTest::newRow("underscore") << QChar(u'_') << true;
        QTest::newRow("blank") << QChar(u' ') << true;
    }

    void separator()
    {
        QFETCH(QChar, c);
        QTEST(SharedFoldersManager::IsSearchTokenSeparator(c), "separator");
    }

    // The tokens of a file are those of its folder path and its name, from
    // both passes; the walk's pre-split tokens equal TokenizeSharedFile's.
    void tokens_data()
    {
        // Each row checks both passes. The separator pass gives lowercased pieces, such as "my",
        // "song" and "mp3". The blank pass gives whole blank-free words lowercased, such as
        // "my-song.mp3". A piece such as "my-song" comes from neither pass.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("hyphenated") << "my-song.mp3" << QStringList{"my", "song", "mp3", "my-song.mp3"}
                                    << QStringList{"my-song"};
        QTest::newRow("Latin-1 letters are token characters")
            << "\u00dcn\u00efcode.mp3" << QStringList{"\u00fcn\u00efcode", "mp3", "\u00fcn\u00efcode.mp3"}
            << QStringList{"n", "code"};
        QTest::newRow("Cyrillic letters are separators")
            << "\u041f\u0435\u0441\u043d\u044f.mp3" << QStringList{"mp3", "\u043f\u0435\u0441\u043d\u044f.mp3"}
            << QStringList{"\u043f\u0435\u0441\u043d\u044f"};
        QTest::newRow("combining accent and a character beyond 16 bits")
            << "Cafe\u0301 \U0001F3B5 beat.mp3"
            << QStringList{"cafe", "beat", "mp3", "cafe\u0301", "\U0001F3B5", "beat.mp3"}
            << QStringList{"caf", "cafe\u0301 \U0001F3B5"};
        QTest::newRow("blanks and underscores")
            << "A_b C.TXT" << QStringList{"a", "b", "c", "txt", "a_b", "c.txt"} << QStringList{"A", "a_b c.txt"};
    }

    void tokens()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        // The parent folder's name has two words, so "folder" and "words" are expected too.
        QVERIFY(MakeFile(P(QStringLiteral("folder words/") + name)));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        // With one file in the share, the shared_file item read here is that file.
        const ItemPtr file = g("shared_file");
        QVERIFY(file);
        const QStringList walked = TokensOf(file);
        for (const QString& t : present + QStringList{"folder", "words"})
            QVERIFY2(walked.contains(t), qPrintable(t));
        for (const QString& t : absent)
            QVERIFY2(!walked.contains(t), qPrintable(t));
        // Dropping the walk's tokens first makes TokenizeSharedFile rebuild them from nothing.
        // Equal sorted lists then show that both paths give the same set.
        file.Disconnect("search_token");
        m->TokenizeSharedFile(file);
        QCOMPARE(TokensOf(file), walked);
    }

    void walkRules()
    {
        QVERIFY(MakeFile(P("a.txt")));
        QVERIFY(MakeFile(P(".hidden.txt")));
        QVERIFY(MakeFile(P(".hiddendir/x.txt")));
        QVERIFY(MakeFile(P("sub/b.txt")));
        QVERIFY(QFile::link(m_root, P("sub/loop")));      // a link back up: walked once
        QVERIFY(QFile::link(P("sub"), P("twin")));        // a second way into sub
        QVERIFY(QFile::link(P("nowhere"), P("broken")));  // dangling
        // A named pipe with mode 0600; like the dangling link, it must not be indexed.
        QVERIFY(::mkfifo(QFile::encodeName(P("pipe")).constData(), 0600) == 0);

        QSignalSpy walked(m, &SharedFoldersManager::SharedFolderWalked);
        const ItemPtr folder = m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        // Despite the loop link and the twin link into sub, the share is walked and reported once.
        QCOMPARE(walked.count(), 1);
        // Only the two plain visible files count. The hidden file, the file in the hidden folder
        // and any copies reached through links are left out.
        QCOMPARE(FileNames(), (QStringList{"a.txt", "b.txt"}));
        QStringList folders;
        for (const ItemPtr& f : folder.GetItems("shared_file_folder"))
            folders << f.AsString();
        folders.sort();
        // Folders are stored by their real path. sub appears once, not again as twin or sub/loop.
        QCOMPARE(folders, (QStringList{m_root, P("sub")}));
        QCOMPARE(m->GetShareCounts().folders, 2);
        QCOMPARE(m->GetShareCounts().files, 2);
        // The walk's start and end frame the folders; the end says how long it took.
        QCOMPARE(m_log.size(), 4);
        QCOMPARE(m_log.first(), QStringLiteral("Shared: Walking %1").arg(m_root));
        QCOMPARE(m_log.mid(1, 2),
                 (QStringList{QStringLiteral("Shared: Adding folder %1 as part of sharing %1").arg(m_root),
                              QStringLiteral("Shared: Adding folder %1 as part of sharing %2").arg(P("sub"), m_root)}));
        // The duration is matched loosely as digits and dots, since it varies from run to run.
        QVERIFY2(QRegularExpression(QStringLiteral("^Shared: Walked .*: 2 folders, 2 files in [0-9.]+ s$"))
                     .match(m_log.last())
                     .hasMatch(),
                 qPrintable(m_log.last()));
    }

    void caseDuplicates()
    {
        QVERIFY(MakeFile(P("Song.txt")));
        QVERIFY(MakeFile(P("song.txt")));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        // Which of the two twins is indexed follows the directory listing order, so the
        // expectation is taken from entryList rather than from a fixed name.
        const QStringList listed = QDir(m_root).entryList(QDir::Files);
        QCOMPARE(FileNames(), QStringList{listed.first()});
        // The lookup ignores letter case, so an all-caps path still finds the indexed twin.
        QVERIFY(m->GetSharedFileItem(P("SONG.TXT")));

        // Once the indexed one is deleted, the other one takes its place at
        // the next rescan, not one rescan later.
        QVERIFY(QFile::remove(P(listed.first())));
        // Sentinel values; Rescan writes both counts only when the signal arrived.
        int added = -1, removed = -1;
        QVERIFY(Rescan(added, removed));
        // The deleted twin counts as removed and the other twin as added, both in this one rescan.
        QCOMPARE(added, 1);
        QCOMPARE(removed, 1);
        QCOMPARE(FileNames(), QStringList{listed.last()});
    }

    // A live pair whose other twin comes up in a rescan: the indexed one stays
    // the only one, whichever of the two the directory lists first. The twins
    // are links whose targets come and go, so the directory's own entries,
    // and with them the listing order, never change.
    void liveCaseTwins_data()
    {
        QTest::addColumn<bool>("indexedListedFirst");
        QTest::newRow("indexed twin listed first") << true;
        QTest::newRow("indexed twin listed later") << false;
    }

    void liveCaseTwins()
    {
        QFETCH(bool, indexedListedFirst);
        const QString targets = m_root + QStringLiteral("_targets/");
        // Both links point into a sibling folder, m_root + "_targets", so making or deleting a
        // target never changes m_root's own entries.
        for (const QString& name : {QStringLiteral("Twin.txt"), QStringLiteral("twin.txt")}) {
            QVERIFY(MakeFile(targets + name));
            QVERIFY(QFile::link(targets + name, P(name)));
        }
        const QStringList listed = QDir(m_root).entryList(QDir::Files);
        QCOMPARE(listed.size(), 2);
        const QString indexed = listed.at(indexedListedFirst ? 0 : 1);
        const QString other = listed.at(indexedListedFirst ? 1 : 0);
        // With its target gone, the other twin is a dangling link at the first walk, so only the
        // chosen twin is indexed.
        QVERIFY(QFile::remove(targets + other));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        QCOMPARE(FileNames(), QStringList{indexed});
        const ItemPtr file = m->GetSharedFileItem(P(indexed));
        QVERIFY(file);

        QVERIFY(MakeFile(targets + other));
        // An unchanged listing proves that only the target came back, not a new directory entry.
        QCOMPARE(QDir(m_root).entryList(QDir::Files), listed);
        int added = -1, removed = -1;
        QVERIFY(Rescan(added, removed));
        // 0 and 0: the twin whose target returned is neither added nor swapped in for the indexed
        // one.
        QCOMPARE(added, 0);
        QCOMPARE(removed, 0);
        QCOMPARE(FileNames(), QStringList{indexed});
        QCOMPARE(m->GetShareCounts().files, 1);
        // A case-insensitive lookup of the other twin's path resolves to the same indexed item.
        QCOMPARE(m->GetSharedFileItem(P(other)), file);
    }

    void addTwiceAndIds()
    {
        QVERIFY(MakeFile(P("alpha/1.txt")));
        QVERIFY(MakeFile(P("beta/2.txt")));
        QSignalSpy walked(m, &SharedFoldersManager::SharedFolderWalked);
        const ItemPtr alpha = m->AddSharedFolder(P("alpha"));
        const ItemPtr beta = m->AddSharedFolder(P("beta"));
        QVERIFY(WaitUntilIdle(m));
        // Adding a path that is already shared returns the existing item and starts no walk, so
        // the walk count stays at 2.
        QCOMPARE(m->AddSharedFolder(P("alpha")), alpha);
        QVERIFY(!m->IsWalking());
        QCOMPARE(walked.count(), 2);
        // Ids take the form "[n]name", with n taken from shared_folder_counter. alpha gets 0 and
        // beta gets 1, and the counter is left at 2.
        QCOMPARE(alpha["shared_folder_id"].AsString(), QStringLiteral("[0]alpha"));
        QCOMPARE(beta["shared_folder_id"].AsString(), QStringLiteral("[1]beta"));
        QCOMPARE(GetSetting("shared_folder_counter"), QStringLiteral("2"));
    }

    void rescan()
    {
        QVERIFY(MakeFile(P("keep.txt")));
        QVERIFY(MakeFile(P("gone.txt")));
        QVERIFY(MakeFile(P("dir/cover.jpg")));
        QVERIFY(MakeFile(P("dir2/cover.jpg")));
        // Three bytes now, six bytes before the rescan, to show that a size change is picked up.
        QVERIFY(MakeFile(P("resized.txt"), "abc"));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        QCOMPARE(m->GetShareCounts().files, 5);

        QVERIFY(QFile::remove(P("gone.txt")));
        QVERIFY(QDir(P("dir2")).removeRecursively());
        QVERIFY(MakeFile(P("new.txt")));
        QVERIFY(MakeFile(P("dir3/n.txt")));
        QVERIFY(MakeFile(P("resized.txt"), "abcdef"));
        int added = -1, removed = -1;
        QVERIFY(Rescan(added, removed));
        // Added: new.txt and dir3/n.txt. Removed: gone.txt and dir2/cover.jpg. resized.txt counts
        // as neither, yet its stored size becomes 6.
        QCOMPARE(added, 2);
        QCOMPARE(removed, 2);
        QCOMPARE(FileNames(), (QStringList{"cover.jpg", "keep.txt", "n.txt", "new.txt", "resized.txt"}));
        // The folders are the root, dir and dir3; dir2 is gone.
        QCOMPARE(m->GetShareCounts().folders, 3);
        QCOMPARE(m->GetShareCounts().files, 5);
        // The removed folder's file shared its name with a file still present.
        QVERIFY(!m->GetSharedFileItem(P("dir2/cover.jpg")));
        // The public flag lets "peer" search, and only the cover.jpg in dir remains to match.
        QCOMPARE(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("cover")).size(), 1);
        QCOMPARE(m->GetSharedFileItem(P("resized.txt"))["shared_file_size"].AsString(), QStringLiteral("6"));

        // A second rescan with nothing changed on disk reports 0 and 0.
        QVERIFY(Rescan(added, removed));
        QCOMPARE(added, 0);
        QCOMPARE(removed, 0);
    }

    // After a load, a rescan that finds the disk as it was leaves nothing
    // to save; one that finds a file gone does.
    void rescanAfterLoad()
    {
        QVERIFY(MakeFile(P("a.txt")));
        QVERIFY(MakeFile(P("dir/b.txt")));
        QVERIFY(MakeFile(P("dir/deeper/c.txt")));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        const QString path = m_home.filePath(QStringLiteral("rescan.Fernwave"));
        // Save, wipe and load, so that the store now comes from the file and starts with no
        // unsaved changes.
        QVERIFY(m_saver->Save(path));
        d.RemoveAllItems();
        m_saver->Load(path);
        QVERIFY(!m_saver->HasUnsavedChanges());

        int added = -1, removed = -1;
        QVERIFY(Rescan(added, removed));
        QCOMPARE(added, 0);
        QCOMPARE(removed, 0);
        QVERIFY(!m_saver->HasUnsavedChanges());

        QVERIFY(QFile::remove(P("dir/b.txt")));
        QVERIFY(Rescan(added, removed));
        QCOMPARE(removed, 1);
        QVERIFY(m_saver->HasUnsavedChanges());
        // Writes the pending change to the same file, so the reload below shows b.txt gone while
        // c.txt, two folders down, stays.
        QVERIFY(PeriodicSave(path).SaveAtExit());
        d.RemoveAllItems();
        m_saver->Load(path);
        QCOMPARE(FileNames(), (QStringList{"a.txt", "c.txt"}));
    }

    // A name shared by more files than a small link array holds.
    void sameNameInManyFolders()
    {
        // 300 files called cover.jpg, each in its own folder.
        for (int n = 0; n < 300; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("album %1/cover.jpg").arg(n))));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        QCOMPARE(m->GetShareCounts().files, 300);
        // Every 37th folder (0, 37, … 296, nine lookups) is looked up with other letter case.
        for (int n = 0; n < 300; n += 37) {
            const ItemPtr file = m->GetSharedFileItem(P(QStringLiteral("Album %1/Cover.JPG").arg(n)));
            QVERIFY(file);
            // The folder is stored in the case it was created with, not in the case of the query.
            QCOMPARE(file["shared_file_folder"].AsString(), P(QStringLiteral("album %1").arg(n)));
        }
        int added = -1, removed = -1;
        QVERIFY(Rescan(added, removed));
        QCOMPARE(added, 0);
        QCOMPARE(removed, 0);
        QCOMPARE(m->GetShareCounts().files, 300);
    }

    // The walker hands over a bounded number of batches and waits while
    // they are not applied; the walk then goes on to the end.
    void walkerWaitsAtTheBound()
    {
        for (int n = 0; n < 60; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("d%1/f%2.txt").arg(n % 6).arg(n))));
        // A small bound, so the walker reaches it after a few batches. It is set back to 16, 256
        // below for later tests.
        m->SetWalkBatchBound(2, 4);
        QSignalSpy progress(m, &SharedFoldersManager::WalkProgress);
        QSignalSpy indexing(m, &SharedFoldersManager::IndexingProgress);
        m->AddSharedFolder(m_root);
        // The event loop does not run: nothing is applied, the walker stops.
        QDeadlineTimer deadline(20000);
        // This loop sleeps instead of processing events, so no batch is applied and the walker has
        // to stop and wait.
        while (!m->IsWalkerWaiting() && !deadline.hasExpired())
            QThread::msleep(1);
        QVERIFY(m->IsWalkerWaiting());
        QCOMPARE(m->GetShareCounts().files, 0);
        // Running the event loop applies the held batches, and the walker finishes the walk.
        QVERIFY(WaitUntilIdle(m));
        m->SetWalkBatchBound(16, 256);
        QCOMPARE(m->GetShareCounts().files, 60);
        // 7 folders: the root plus d0 to d5; the 60 files are spread over them, ten each.
        QCOMPARE(m->GetShareCounts().folders, 7);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toString(), m_root);
        QCOMPARE(progress.last().at(1).toInt(), 7);
        QCOMPARE(progress.last().at(2).toInt(), 60);
        // One IndexingProgress per WalkProgress; both end at the totals.
        QCOMPARE(indexing.size(), progress.size());
        QCOMPARE(indexing.last().at(0).toLongLong(), 7);
        QCOMPARE(indexing.last().at(1).toLongLong(), 60);
    }

    // Records are applied a slice at a time, other events run in between:
    // with the smallest slice, one step per event-loop turn.
    void walkIsAppliedInSlices()
    {
        for (int n = 0; n < 40; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("d%1/f%2.txt").arg(n % 4).arg(n))));
        QVERIFY(MakeFile(P("gone/old.txt")));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        QVERIFY(QDir(P("gone")).removeRecursively());
        // Removes the files with even n, 20 of them, leaving 20 in d0 to d3. With gone/old.txt,
        // that makes 21 removed.
        for (int n = 0; n < 40; n += 2)
            QVERIFY(QFile::remove(P(QStringLiteral("d%1/f%2.txt").arg(n % 4).arg(n))));
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++turns; });
        // A zero-interval timer fires once per event-loop turn, so turns counts the turns.
        ticker.start(0);
        m->SetApplySliceBudget(0);
        int added = -1, removed = -1;
        // The result is kept before the budget is restored, so the budget is reset even if the
        // check below fails and returns early.
        const bool rescanned = Rescan(added, removed);
        m->SetApplySliceBudget(10'000'000);
        QVERIFY(rescanned);
        QCOMPARE(added, 0);
        QCOMPARE(removed, 21);
        QCOMPARE(m->GetShareCounts().files, 20);
        // The folders are the root and d0 to d3; gone was removed.
        QCOMPARE(m->GetShareCounts().folders, 5);
        // 20 files, 5 folders entered and left, 21 files and a folder removed.
        QVERIFY2(turns >= 50, qPrintable(QString::number(turns)));
    }

    // Unsharing a folder goes a step per event-loop turn at the smallest
    // slice: its folders, then what was only under it, then the sweep.
    // Searches and listings wait for the end; another shared folder keeps
    // its files, and the name item a file of each had in common.
    void unshareInSlices()
    {
        for (int n = 0; n < 30; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("a/d%1/f%2.txt").arg(n % 3).arg(n))));
        QVERIFY(MakeFile(P("a/cover.jpg")));
        QVERIFY(MakeFile(P("b/cover.jpg")));
        QVERIFY(MakeFile(P("b/keep.txt")));
        // a holds 31 files (30 plus cover.jpg) and b holds 2, giving 33.
        const ItemPtr a = m->AddSharedFolder(P("a"));
        a += Flag("shared_public");
        m->AddSharedFolder(P("b")) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        QCOMPARE(m->GetShareCounts().files, 33);

        QSignalSpy unshared(m, &SharedFoldersManager::SharedFolderUnshared);
        QSignalSpy listed(m, &SharedFoldersManager::ShareListReady);
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++turns; });
        ticker.start(0);
        m->SetApplySliceBudget(0);
        m->RemoveSharedFolder(a);
        // Removal is asynchronous: right after the call, the folder item still exists and the
        // manager counts as walking.
        QVERIFY(d.GetType("shared_folder")->HasItem(Value(P("a"))));
        QVERIFY(m->IsWalking());
        // A search made while the unshare is running returns nothing.
        QVERIFY(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("cover")).isEmpty());
        m->RequestShareList(QStringLiteral("peer"));
        // As in walkIsAppliedInSlices, the budget is restored before done is checked.
        const bool done = WaitUntilIdle(m);
        m->SetApplySliceBudget(10'000'000);
        QVERIFY(done);
        QCOMPARE(unshared.size(), 1);
        QCOMPARE(unshared.at(0).at(0).toString(), P("a"));
        QVERIFY(!d.GetType("shared_folder")->HasItem(Value(P("a"))));
        QCOMPARE(FileNames(), (QStringList{"cover.jpg", "keep.txt"}));
        QCOMPARE(m->GetShareCounts().folders, 1);
        // Tokens used only by a's files, such as "f7", are removed with them.
        QVERIFY(!d.GetType("search_token")->HasItem(Value(QStringLiteral("f7"))));
        // b's cover.jpg still matches, so the name item that both folders had in common was kept.
        QCOMPARE(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("cover")).size(), 1);
        // The share list asked for during the unshare is delivered after it ends; QTRY waits for
        // it.
        QTRY_COMPARE(listed.size(), 1);
        // 4 folders unlinked and dropped, 31 files dropped, the sweep.
        QVERIFY2(turns >= 35, qPrintable(QString::number(turns)));
    }

    // Unshared in the middle of its walk: the rest of the walk is dropped,
    // nothing of the folder is left.
    void unshareDuringItsWalk()
    {
        for (int n = 0; n < 100; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("d%1/f%2.txt").arg(n % 10).arg(n))));
        m->SetWalkBatchBound(1, 2);
        m->SetApplySliceBudget(0);
        const ItemPtr root = m->AddSharedFolder(m_root);
        QDeadlineTimer deadline(20000);
        // Processing events applies slices until at least 5 files are in.
        while (m->GetShareCounts().files < 5 && !deadline.hasExpired())
            QCoreApplication::processEvents();
        // Fewer than 100 files shows that the walk is still in progress when the unshare starts.
        QVERIFY(m->GetShareCounts().files < 100);
        QSignalSpy unshared(m, &SharedFoldersManager::SharedFolderUnshared);
        m->RemoveSharedFolder(root);
        const bool done = WaitUntilIdle(m);
        m->SetApplySliceBudget(10'000'000);
        m->SetWalkBatchBound(16, 256);
        QVERIFY(done);
        QCOMPARE(unshared.size(), 1);
        QVERIFY(g("shared_folder").empty());
        // Every item kind that the walk creates must be empty, not only the shared_file items.
        for (const char* type : {"shared_file", "shared_file_folder", "shared_file_name", "search_token"})
            QVERIFY2(d.GetType(type)->ItemCount() == 0, type);
    }

    void rescanWithoutShares()
    {
        int added = -1, removed = -1;
        // With no shares, the signal may come during the RescanShares call itself; the Rescan
        // helper catches that case.
        QVERIFY(Rescan(added, removed));
        QCOMPARE(added, 0);
        QCOMPARE(removed, 0);
    }

    void mp3Requests()
    {
        // Only x.mp3 and Y.MP3 are expected to be requested, in that order. ".mp3" is hidden,
        // "mp3" has no extension, "z.mp3.txt" ends in txt, and "a.Mp3" is not expected either.
        for (const char* name : {".mp3", "a.Mp3", "x.mp3", "Y.MP3", "mp3", "z.mp3.txt"})
            QVERIFY(MakeFile(P(QString::fromLatin1(name))));
        QSignalSpy spy(m, &SharedFoldersManager::MP3ScanRequired);
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        QStringList requested;
        for (const QList<QVariant>& args : spy)
            requested << args.at(0).toString();
        QCOMPARE(requested, (QStringList{P("x.mp3"), P("Y.MP3")}));
    }

    // A good file is scanned once and keeps its attributes; a bad one stays
    // unscanned and is asked for again at the next walk.
    void scanResults()
    {
        // Plain text with no frame headers, so the scan cannot succeed.
        QVERIFY(MakeFile(P("a_bad.mp3"), "no frames here"));
        QVERIFY(MakeFile(P("b_good.mp3"), Mp3Frames(30)));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        const ItemPtr good = m->GetSharedFileItem(P("b_good.mp3"));
        const ItemPtr bad = m->GetSharedFileItem(P("a_bad.mp3"));
        QVERIFY(good && bad);
        // Scanning runs after the walk, so the result is polled for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(good.IsConnected("is_scanned"), 20000);
        QCOMPARE(good["mpeg_version"].AsString(), QStringLiteral("1"));
        QCOMPARE(good["channel_mode"].AsString(), QStringLiteral("joint stereo"));
        QCOMPARE(good["audio_frequency"].AsString(), QStringLiteral("0"));
        QCOMPARE(good["bitrate_mode"].AsString(), QStringLiteral("cbr"));
        QCOMPARE(good["bitrate"].AsString(), QStringLiteral("128"));
        // A failed scan leaves no is_scanned mark and no bitrate.
        QVERIFY(!bad.IsConnected("is_scanned"));
        QVERIFY(!bad["bitrate"]);
        QVERIFY(m_log.contains(QStringLiteral("MP3 Scanning: Scanned %1").arg(P("b_good.mp3"))));
        QVERIFY(!m_log.contains(QStringLiteral("MP3 Scanning: Scanned %1").arg(P("a_bad.mp3"))));

        QSignalSpy spy(m, &SharedFoldersManager::MP3ScanRequired);
        int added = 0, removed = 0;
        QVERIFY(Rescan(added, removed));
        // Only the unscanned bad file is requested again; the good one keeps its attributes.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), P("a_bad.mp3"));
    }

    void getSharedFileItem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        // Lookup folds letter case, including ß and ä, and accepts a backslash before the name or
        // a trailing separator. It does not treat "Strasse" as "Straße", and it does not find a
        // folder path.
        QTest::newRow("as stored") << "Dir/File.txt" << true;
        QTest::newRow("other letter case") << "dIR/fILE.TXT" << true;
        QTest::newRow("backslash before the name") << "Dir\\File.txt" << true;
        QTest::newRow("trailing separator") << "Dir/File.txt/" << true;
        QTest::newRow("other folder") << "Other/File.txt" << false;
        QTest::newRow("the folder itself") << "Dir" << false;
        QTest::newRow("beyond ASCII, other letter case") << QStringLiteral("sTRAßE/äRGER.TXT") << true;
        QTest::newRow("beyond ASCII, other folder") << QStringLiteral("Strasse/Ärger.txt") << false;
    }

    void getSharedFileItem()
    {
        QFETCH(QString, path);
        QVERIFY(MakeFile(P("Dir/File.txt")));
        QVERIFY(MakeFile(P(QStringLiteral("Straße/Ärger.txt"))));
        m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        QTEST(bool(m->GetSharedFileItem(P(path))), "found");
    }

    void visibility_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("shared");
        QTest::newRow("public, stranger") << "public" << true;
        QTest::newRow("public, unknown user") << "public nouser" << true;
        QTest::newRow("public, unshared user") << "public unshared" << false;
        QTest::newRow("user list, stranger") << "userlist" << false;
        QTest::newRow("user list, listed user") << "userlist listed" << true;
        QTest::newRow("user list, listed but unshared") << "userlist listed unshared" << false;
        QTest::newRow("group, member") << "group listed member" << true;
        QTest::newRow("group, listed non-member") << "group listed" << false;
        QTest::newRow("not shared with anyone") << "listed member" << false;
    }

    void visibility()
    {
        QFETCH(QString, setup);
        QFETCH(bool, shared);
        // setup words: public and userlist set flags on the folder, group links the group to it,
        // unshared flags the user, listed gives the user an in_user_list entry, member adds the
        // group to that entry, and nouser leaves the user null.
        const QStringList w = setup.split(QLatin1Char(' '));
        QVERIFY(MakeFile(P("f.txt")));
        QVERIFY(MakeFile(m_root + QStringLiteral("_open/g.txt")));
        const ItemPtr folder = m->AddSharedFolder(m_root);
        // This folder only ever gets shared_userlist, so its visibility depends on the listing
        // alone.
        const ItemPtr other = m->AddSharedFolder(m_root + QStringLiteral("_open"));
        QVERIFY(WaitUntilIdle(m));
        other += Flag("shared_userlist");
        const ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
        const ItemPtr user =
            w.contains(QLatin1String("nouser")) ? ItemPtr() : d.GetType("user")->GetItem(Value("peer"));
        if (w.contains(QLatin1String("public")))
            folder += Flag("shared_public");
        if (w.contains(QLatin1String("userlist")))
            folder += Flag("shared_userlist");
        if (w.contains(QLatin1String("group")))
            folder += group;
        if (w.contains(QLatin1String("unshared")))
            user += Flag("unshared");
        if (w.contains(QLatin1String("listed"))) {
            const ItemPtr entry = user += d.GetType("in_user_list")->NewItem();
            if (w.contains(QLatin1String("member")))
                entry += group;
        }
        QCOMPARE(m->IsFileSharedWithUser(m->GetSharedFileItem(P("f.txt")), QStringLiteral("peer")), shared);
        const ItemSet visible = m->GetUserSharedFolders(QStringLiteral("peer"));
        QCOMPARE(visible.count(folder) == 1, shared);
        // The user-list folder is expected to be visible exactly when the user is listed and not
        // flagged unshared.
        const bool listed = w.contains(QLatin1String("listed")) && !w.contains(QLatin1String("unshared"));
        QCOMPARE(visible.count(other) == 1, listed);
    }

    void ownUploadSpeed()
    {
        SetSetting("username", Value("me"));
        // The speed is stored only when the name matches the "username" setting; for "someone" the
        // setting stays empty.
        m->SetOwnUploadSpeed(QStringLiteral("someone"), 10);
        QCOMPARE(GetSetting("upload_speed"), QString());
        m->SetOwnUploadSpeed(QStringLiteral("me"), 4096);
        QCOMPARE(GetSetting("upload_speed"), QStringLiteral("4096"));
    }

    // The walk runs on its own thread and its results arrive as events, so
    // adding a large folder returns at once and the event loop goes on. (How
    // many timer ticks fit between batches depends on the scheduler, not on
    // the code, so it is not counted.)
    void walkDoesNotBlockTheCaller()
    {
        for (int n = 0; n < 3000; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("d%1/file %2.txt").arg(n / 100).arg(n))));
        QSignalSpy walked(m, &SharedFoldersManager::SharedFolderWalked);
        m->AddSharedFolder(m_root);
        // Right after AddSharedFolder returns, nothing has been applied and no walk has been
        // reported.
        QCOMPARE(m->GetShareCounts().files, 0);
        QCOMPARE(walked.count(), 0);
        QVERIFY(walked.wait(60000));
        QCOMPARE(m->GetShareCounts().files, 3000);
    }

    // The walker and the mp3 scanner run below the window's thread, so that on
    // a machine with few cores the window does not wait for a core while they work.
    void backgroundThreadsYield()
    {
        // The nice value is the 19th field of a task's stat, counted past its
        // name, which may hold spaces.
        const auto niceIn = [](const QString& task) {
            QFile stat(task + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                return -100;
            const QByteArray line = stat.readAll();
            // The fields after ") " begin with field 3, so index 16 is field 19. -100 lies outside
            // the range of nice values, so a task that cannot be read never matches.
            return line.mid(line.lastIndexOf(')') + 2).split(' ').value(16).toInt();
        };
        const auto niceOf = [&](const QByteArray& name) {
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                    return niceIn(tasks.filePath(tid));
            }
            return -100;
        };
        // The expected nice value is this thread's value plus 10, capped at 19; for example, 0
        // gives 10 and 12 gives 19.
        const int lowered = std::min(niceIn(QStringLiteral("/proc/thread-self")) + 10, 19);
        // Polled until a thread with that name and nice value shows up, or until the timeout.
        QTRY_COMPARE(niceOf("FolderWalker"), lowered);
        QTRY_COMPARE(niceOf("MP3Scanner"), lowered);
    }

    // Quitting in the middle of a walk (the walker waiting for its batches
    // to be applied) ends at once, and what was applied saves and loads.
    // Last: the manager is gone afterwards.
    void quitDuringWalk()
    {
        for (int n = 0; n < 200; ++n)
            QVERIFY(MakeFile(P(QStringLiteral("d%1/f%2.txt").arg(n % 10).arg(n))));
        m->SetWalkBatchBound(1, 2);
        m->AddSharedFolder(m_root) += Flag("shared_public");
        // A few turns of the event loop, one batch of two records at most each.
        QDeadlineTimer deadline(20000);
        while (m->GetShareCounts().files < 5 && !deadline.hasExpired())
            QCoreApplication::processEvents();
        while (!m->IsWalkerWaiting() && !deadline.hasExpired())
            QThread::msleep(1);
        QVERIFY(m->IsWalkerWaiting());
        QVERIFY(m->IsWalking());
        // Deleted while the walker is waiting. m is set to null so that cleanupTestCase's delete
        // does nothing.
        delete m;
        m = nullptr;
        const int applied = int(d.GetType("shared_file")->ItemCount());
        // Some records but not all were applied before the quit.
        QVERIFY(applied >= 5 && applied < 200);
        const QString path = m_home.filePath(QStringLiteral("quit.Fernwave"));
        QVERIFY(m_saver->Save(path));
        d.RemoveAllItems();
        m_saver->Load(path);
        // The reloaded store holds exactly the files that had been applied.
        QCOMPARE(int(d.GetType("shared_file")->ItemCount()), applied);
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSharedFolders)
#include "tst_sharedfolders.moc"
