/*
 * Tests the shared-folder manager's outgoing peer messages: full share listings (code 5), replies
 * for one folder's contents (code 37), search results (code 9) and the per-file display string.
 * The helpers build expected little-endian wire bytes and split a message into its code and
 * inflated body, so the tests can compare whole bodies. Every test shares one manager, created
 * once, and gets an empty root folder named after the test function. Listings are fetched both
 * through RequestShareList, which answers later with ShareListReady, and through
 * GetSharedFilesMessage, which answers at once. Later tests count compressions with
 * ShareListsCompressed to show when a cached listing is reused and when requests wait for a rescan
 * walk.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <vector>

#include "ShareFixture.h"
#include "core/Functions.h"
#include "net/PayloadCompression.h"
#include "net/SharedFolderInfo.h"

namespace {
// Encodes v as four little-endian bytes, lowest byte first; for example 0x01020304 gives 04 03 02
// 01.
QByteArray LE32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int n = 0; n < 4; ++n)
        b[n] = char((v >> (8 * n)) & 0xFF);
    return b;
}

// Low 32 bits first, then high, so 5 becomes 05 followed by seven zero bytes.
QByteArray LE64(quint64 v)
{
    return LE32(quint32(v)) + LE32(quint32(v >> 32));
}

// A length-prefixed string: a four-byte size, then the raw bytes with no terminator. Str("mp3") is
// 03 00 00 00 followed by "mp3", and Str("") is four zero bytes.
QByteArray Str(const QByteArray& s)
{
    return LE32(quint32(s.size())) + s;
}

// Splits a compressed peer message into its code and inflated body.
bool Unpack(MemStream message, quint32& code, QByteArray& body)
{
    MemStream plain;
    // The code is read first, and only what follows it is inflated. If either step fails the
    // result is false and body is left untouched.
    if (!message.Read(code) || !InflatePendingPayload(message, plain))
        return false;
    body = QByteArray(plain.GetBuffer(), plain.GetBufferLength());
    return true;
}

// Wraps the raw bytes carried by ShareListReady so they go through Unpack just like the messages
// returned directly.
MemStream StreamOf(const QByteArray& bytes)
{
    MemStream stream;
    stream.WriteBuffer(bytes.constData(), bytes.size());
    return stream;
}

// Accepts only code 5. The body must hold a folder map, then a translation table with no names,
// with no bytes left over, so a missing or extra trailing field fails the parse.
bool ParseListing(const MemStream& message, FileInfoMap& folders)
{
    quint32 code = 0;
    QByteArray body;
    if (!Unpack(message, code, body) || code != 5)
        return false;
    MemStream in;
    in.WriteBuffer(body.constData(), body.size());
    AttributeTranslationTable table;
    return in.Read(folders) && in.Read(table) && table.names.empty() && in.GetPendingReadLength() == 0;
}

// Keys come out in the map's own iteration order; the tests expect that order to be sorted, for
// example the root before root\a.
QStringList FolderPaths(const FileInfoMap& map)
{
    QStringList paths;
    for (const auto& entry : map.folders)
        paths << QString::fromStdString(entry.first);
    return paths;
}

// Turns local separators into backslashes, the form folder names take on the wire; /t/share_x/a
// becomes \t\share_x\a.
QString Wire(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}
}  // namespace

class TestShareListings : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // The manager under test. It is created in initTestCase, deleted in cleanupTestCase and shared
    // by every test.
    SharedFoldersManager* m = nullptr;
    // Per-test folder under the temporary home. init recreates it empty before each test and data
    // row.
    QString m_root;

    // Absolute local path below m_root, joined with a forward slash.
    QString P(const QString& relative) const { return m_root + QLatin1Char('/') + relative; }

    // Asks for the listing and waits for it.
    MemStream Request(const QString& user)
    {
        MemStream got;
        bool answered = false;
        // Filters by recipient and keeps only the first answer, since listings for other users or
        // repeated answers may also arrive.
        const auto c =
            connect(m, &SharedFoldersManager::ShareListReady, this, [&](const QString& to, const QByteArray& message) {
                if (to == user && !answered) {
                    got = StreamOf(message);
                    answered = true;
                }
            });
        m->RequestShareList(user);
        // QTRY_VERIFY_WITH_TIMEOUT returns from the enclosing function on failure, which needs a
        // void function, so it runs inside a lambda. On timeout the test is marked failed and an
        // empty stream is returned.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 20000); }();
        // The lambda captures locals by reference, so it must be disconnected before they go out
        // of scope.
        disconnect(c);
        return got;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        m = CreateShareFixture(m_home.path());
        // searchResultBytes expects "me" as the first field of a search result.
        SetSetting("username", Value("me"));
    }
    void cleanupTestCase() { delete m; }
    void init()
    {
        // Waits for background work from the previous test to finish before any state is reset
        // under it.
        QVERIFY(WaitUntilIdle(m));
        d.RemoveAllItems();
        SetSetting("username", Value("me"));
        m_root = m_home.filePath(QStringLiteral("share_%1").arg(QTest::currentTestFunction()));
        // Data rows of one function share the same folder name, so this clears what the previous
        // row left.
        QDir(m_root).removeRecursively();
        QVERIFY(QDir().mkpath(m_root));
    }

    // A folder with no files must still be listed, with zero entries. Folder a holds one file
    // whose size, 5, comes from its content "12345".
    void emptySubfolderListed()
    {
        QVERIFY(MakeFile(P("a/x.txt"), "12345"));
        QVERIFY(QDir().mkpath(P("empty")));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        FileInfoMap map;
        QVERIFY(ParseListing(m->GetSharedFilesMessage(QStringLiteral("peer")), map));
        // Three folders: the root itself, which holds no files directly, then a and empty.
        QCOMPARE(FolderPaths(map), (QStringList{Wire(m_root), Wire(P("a")), Wire(P("empty"))}));
        QVERIFY(map.folders.at(Wire(P("empty")).toStdString()).empty());
        QCOMPARE(map.folders.at(Wire(P("a")).toStdString()).size(), std::size_t(1));
        QCOMPARE(map.folders.at(Wire(P("a")).toStdString()).begin()->size, quint64(5));
    }

    // Someone who may see nothing still gets a listing: no folders, no table.
    void nothingVisible_data()
    {
        // Each row picks how the folder is shared and whether "peer" is marked unshared. In every
        // case the body must be only two zero counts: no folders and an empty table.
        QTest::addColumn<QString>("setup");
        QTest::newRow("unshared user, public folder") << "public unshared";
        QTest::newRow("stranger, user-list folder") << "userlist";
        QTest::newRow("no shared folder at all") << "none";
    }

    void nothingVisible()
    {
        QFETCH(QString, setup);
        QVERIFY(MakeFile(P("x.txt")));
        if (setup != QLatin1String("none")) {
            // The folder is scanned first and only then made visible. A "userlist" row gets
            // shared_userlist, which "peer" is not listed for.
            const ItemPtr folder = m->AddSharedFolder(m_root);
            QVERIFY(WaitUntilIdle(m));
            folder += Flag(setup.contains(QLatin1String("public")) ? "shared_public" : "shared_userlist");
        }
        // An unshared user sees nothing, even of a public folder.
        if (setup.contains(QLatin1String("unshared")))
            d.GetType("user")->GetItem(Value("peer")) += Flag("unshared");
        quint32 code = 0;
        QByteArray body;
        QVERIFY(Unpack(Request(QStringLiteral("peer")), code, body));
        QCOMPARE(code, 5u);
        // Compared as hex so that a mismatch prints readable bytes.
        QCOMPARE(body.toHex(), QByteArray(LE32(0) + LE32(0)).toHex());
    }

    // Public, user list, group and unshared: each class sees its folders.
    void visibilityClasses_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("folders");
        // Expected folders are in sorted order, matching the order of the listing's keys.
        QTest::newRow("stranger") << "stranger" << QStringList{"pub"};
        QTest::newRow("listed") << "listed" << QStringList{"list", "pub"};
        QTest::newRow("group member") << "member" << QStringList{"group", "list", "pub"};
        // Being unshared outweighs group membership and hides even the public folder.
        QTest::newRow("unshared member") << "blocked" << QStringList{};
    }

    void visibilityClasses()
    {
        QFETCH(QString, user);
        QFETCH(QStringList, folders);
        for (const char* name : {"pub", "list", "group"})
            QVERIFY(MakeFile(P(QString::fromLatin1(name) + QStringLiteral("/f.txt"))));
        // pub is public, list is for the user list, and group is tied to the group "friends".
        m->AddSharedFolder(P("pub")) += Flag("shared_public");
        m->AddSharedFolder(P("list")) += Flag("shared_userlist");
        const ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
        m->AddSharedFolder(P("group")) += group;
        QVERIFY(WaitUntilIdle(m));
        // "listed" is in the user list but not in the group, so it sees list and pub.
        d.GetType("user")->GetItem(Value("listed")) += d.GetType("in_user_list")->NewItem();
        for (const char* name : {"member", "blocked"}) {
            const ItemPtr u = d.GetType("user")->GetItem(Value(name));
            // member and blocked each get a user-list entry, and that entry is then linked to the
            // group.
            const ItemPtr entry = u += d.GetType("in_user_list")->NewItem();
            entry += group;
        }
        d.GetType("user")->GetItem(Value("blocked")) += Flag("unshared");

        QStringList expected;
        for (const QString& f : folders)
            expected << Wire(P(f));
        FileInfoMap map;
        QVERIFY(ParseListing(Request(user), map));
        QCOMPARE(FolderPaths(map), expected);
        // The synchronous form gives the same listing.
        FileInfoMap direct;
        // The synchronous call must decode to a map equal to the one delivered by the signal.
        QVERIFY(ParseListing(m->GetSharedFilesMessage(user), direct));
        QVERIFY(direct == map);
    }

    // The whole plain body of a small listing, byte by byte.
    void listingBytes()
    {
        // The expected body holds a folder count of 2, then for each folder its name, a file count
        // and per file a 01 byte, name, size, extension and an attribute count followed by pairs.
        // a.txt gets an empty extension, while both mp3 files get a lowercase "mp3". The pairs are
        // (0,192),(2,1) for the VBR file and (2,0) for the CBR one. The closing LE32(0) is the
        // empty table.
        QVERIFY(MakeFile(P("b.MP3"), "xyz"));
        QVERIFY(MakeFile(P("a.txt"), "1"));
        QVERIFY(MakeFile(P("sub/c.mp3"), "12"));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        // Scan results, as the scanner would leave them.
        const ItemPtr b = m->GetSharedFileItem(P("b.MP3"));
        QVERIFY(b);
        b += d.GetType("bitrate")->GetItem(Value(192));
        b += d.GetType("bitrate_mode")->GetItem(Value("vbr"));
        const ItemPtr c = m->GetSharedFileItem(P("sub/c.mp3"));
        c += d.GetType("bitrate_mode")->GetItem(Value("cbr"));

        const QByteArray root = Wire(m_root).toUtf8();
        const QByteArray expected = LE32(2) + Str(root) + LE32(2) + "\x01" + Str("a.txt") + LE64(1) + Str("") +
            LE32(0) + "\x01" + Str("b.MP3") + LE64(3) + Str("mp3") + LE32(2) + LE32(0) + LE32(192) + LE32(2) + LE32(1) +
            Str(root + "\\sub") + LE32(1) + "\x01" + Str("c.mp3") + LE64(2) + Str("mp3") + LE32(1) + LE32(2) + LE32(0) +
            LE32(0);
        quint32 code = 0;
        QByteArray body;
        QVERIFY(Unpack(Request(QStringLiteral("peer")), code, body));
        QCOMPARE(code, 5u);
        // The asynchronous path is checked first, then the synchronous one against the same bytes.
        QCOMPARE(body.toHex(), expected.toHex());
        QVERIFY(Unpack(m->GetSharedFilesMessage(QStringLiteral("peer")), code, body));
        QCOMPARE(body.toHex(), expected.toHex());
    }

    void folderContents_data()
    {
        // Each row appends request to the root's wire path. Slashes are accepted, letter case must
        // match, and a Latin-1 é (e9) or a UTF-8 é (c3 a9) both find the folder sé.
        QTest::addColumn<QString>("folder");      // on disk, below the root
        QTest::addColumn<QByteArray>("request");  // relative to the root, as sent
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("answered");
        QTest::newRow("backslashes") << "sub" << QByteArray("\\sub") << true << true;
        QTest::newRow("slashes kept") << "sub" << QByteArray("/sub") << true << true;
        QTest::newRow("not visible") << "sub" << QByteArray("\\sub") << false << false;
        QTest::newRow("not shared") << "sub" << QByteArray("\\nothere") << true << false;
        QTest::newRow("other case") << "sub" << QByteArray("\\SUB") << true << false;
        // Another client's 8-bit name: found, and answered in its own bytes.
        QTest::newRow("Latin-1 request") << "s\u00e9" << QByteArray("\\s\xe9") << true << true;
        QTest::newRow("UTF-8 request") << "s\u00e9" << QByteArray("\\s\xc3\xa9") << true << true;
    }

    void folderContents()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, request);
        QFETCH(bool, visible);
        QFETCH(bool, answered);
        QVERIFY(MakeFile(P(folder + "/z.mp3"), "123"));
        QVERIFY(MakeFile(P(folder + "/y.txt"), "1"));
        const ItemPtr root = m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        m->GetSharedFileItem(P(folder + "/z.mp3")) += d.GetType("bitrate")->GetItem(Value(128));
        if (visible)
            root += Flag("shared_public");
        const QByteArray asked = Wire(m_root).toUtf8() + request;

        QList<MemStream> sent;
        const auto c =
            connect(m, &SharedFoldersManager::SendMessageRequested, this, [&](const QString& user, MemStream message) {
                QCOMPARE(user, QStringLiteral("peer"));
                sent << message;
            });
        // Any reply must be emitted before this call returns, because the connection is dropped on
        // the next line.
        m->OnFilesInFoldersRequested(QStringLiteral("peer"), 77, asked.toStdString());
        disconnect(c);
        QCOMPARE(sent.size(), answered ? 1 : 0);
        if (!answered)
            return;
        // Names and sizes only, the folder exactly as asked.
        const QByteArray expected = LE32(77) + Str(asked) + LE32(1) + Str(asked) + LE32(2) + "\x01" + Str("y.txt") +
            LE64(1) + Str("") + LE32(0) + "\x01" + Str("z.mp3") + LE64(3) + Str("") + LE32(0) + LE32(0);
        quint32 code = 0;
        QByteArray body;
        QVERIFY(Unpack(sent.first(), code, body));
        QCOMPARE(code, 37u);
        QCOMPARE(body.toHex(), expected.toHex());
    }

    // While the shares are walked the index is incomplete: a search gets no
    // answer, listing and folder requests wait for the end of the walk (one
    // listing however often a user asks) and show the share as it is then.
    void requestsWaitForTheWalk()
    {
        QVERIFY(MakeFile(P("a/one.mp3")));
        QVERIFY(MakeFile(P("a/two.mp3")));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        // The file is deleted only on disk, so just the rescan can drop it from the share.
        QVERIFY(QFile::remove(P("a/two.mp3")));

        QList<QString> listings;
        QList<MemStream> sent;
        const auto c1 = connect(m, &SharedFoldersManager::ShareListReady, this,
                                [&](const QString& user, const QByteArray&) { listings << user; });
        const auto c2 = connect(m, &SharedFoldersManager::SendMessageRequested, this,
                                [&](const QString&, MemStream message) { sent << message; });
        m->RescanShares();
        // The walk must already be running when RescanShares returns, so the requests below arrive
        // during it.
        QVERIFY(m->IsWalking());
        QVERIFY(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("one")).isEmpty());
        m->RequestShareList(QStringLiteral("peer"));
        // A second request from the same user must not produce a second listing.
        m->RequestShareList(QStringLiteral("peer"));
        m->OnFilesInFoldersRequested(QStringLiteral("peer"), 5, Wire(P("a")).toStdString());
        // Lets any queued answers out; none may arrive before the walk ends.
        QCoreApplication::processEvents();
        QVERIFY(listings.isEmpty());
        QVERIFY(sent.isEmpty());
        QVERIFY(WaitUntilIdle(m));
        // Exactly one listing for the two requests, sent once WaitUntilIdle has seen the walk
        // finish.
        QTRY_COMPARE_WITH_TIMEOUT(listings.size(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
        disconnect(c1);
        disconnect(c2);
        quint32 code = 0;
        QByteArray body;
        QVERIFY(Unpack(sent.first(), code, body));
        QCOMPARE(code, 37u);
        QVERIFY(body.contains("one.mp3"));
        QVERIFY(!body.contains("two.mp3"));
        QCOMPARE(listings.first(), QStringLiteral("peer"));
        FileInfoMap now;
        // A new request after the walk shows only one.mp3 in folder a.
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), now));
        QCOMPARE(now.folders.at(Wire(P("a")).toStdString()).size(), std::size_t(1));
        // Once the walk is over, the same search that gave nothing before finds the file.
        QCOMPARE(m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("one")).size(), 1);
    }

    // A file straight in a shared folder given with a trailing separator: a
    // search result names it as the listing does, so both find one download.
    void rootWithTrailingSlash()
    {
        QVERIFY(MakeFile(P("top.txt")));
        QVERIFY(MakeFile(P("sub/deep.txt")));
        // The trailing separator must not make file paths differ between the listing and search
        // results, for example by doubling a backslash.
        m->AddSharedFolder(m_root + QLatin1Char('/')) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        FileInfoMap map;
        QVERIFY(ParseListing(m->GetSharedFilesMessage(QStringLiteral("peer")), map));
        QStringList listed;
        for (const auto& [folder, files] : map.folders)
            for (const FileInfo& file : files)
                listed << QString::fromStdString(folder + '\\' + file.name);
        QStringList found;
        for (const SearchResultFile& result : m->ProcessSearch(QStringLiteral("peer"), 1, QStringLiteral("txt"))) {
            found << result.name;
            // An upload request for that name finds the file again.
            QVERIFY(m->GetSharedFileItem(QString(result.name).replace(QLatin1Char('\\'), QLatin1Char('/'))));
        }
        listed.sort();
        found.sort();
        // Only top.txt and deep.txt, so no file is counted twice.
        QCOMPARE(listed.size(), 2);
        QCOMPARE(found, listed);
    }

    void searchResultBytes()
    {
        SetSetting("upload_speed", Value(5000));
        SearchResultFile mp3;
        mp3.name = QStringLiteral("\\m\\s\u00e9.mp3");
        mp3.size = 10;
        mp3.extension = QStringLiteral("mp3");
        mp3.hasBitrate = true;
        mp3.bitrate = 320;
        mp3.hasBitrateMode = true;
        SearchResultFile plain;
        plain.name = QStringLiteral("\\m\\t.txt");
        plain.size = 4;
        UploadState uploads;
        uploads.freeSlot = false;
        uploads.queueLength = 3;
        // Layout: user name "me", token 42, result count 2, then entries laid out like listing
        // entries, with é sent as UTF-8 c3 a9. The mp3 entry carries (0,320) and a mode pair whose
        // value the test expects to be 0. After the entries come a zero byte for no free slot,
        // 5000 from upload_speed, queue length 3 and a final zero.
        const QByteArray expected = Str("me") + LE32(42) + LE32(2) + "\x01" + Str("\\m\\s\xc3\xa9.mp3") + LE64(10) +
            Str("mp3") + LE32(2) + LE32(0) + LE32(320) + LE32(2) + LE32(0) + "\x01" + Str("\\m\\t.txt") + LE64(4) +
            Str("") + LE32(0) + QByteArray(1, '\0') + LE32(5000) + LE32(3) + LE32(0);
        quint32 code = 0;
        QByteArray body;
        // This is a static call, so the message is built without the manager's state except
        // settings.
        QVERIFY(Unpack(SharedFoldersManager::BuildSearchResultMessage(42, {mp3, plain}, uploads), code, body));
        QCOMPARE(code, 9u);
        QCOMPARE(body.toHex(), expected.toHex());
    }

    // A search with results goes out through the hook; the upload state comes
    // from the provider.
    void searchResultsSent()
    {
        QVERIFY(MakeFile(P("beatles/help.txt")));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        // The provider answers with no free slot and a queue of 9. It is reset after the searches
        // so later tests do not use it.
        m->SetUploadStateProvider([] { return UploadState{false, 9}; });
        QSignalSpy spy(m, &SharedFoldersManager::SendMessageRequested);
        // Both words must match; "beatles help" finds help.txt in folder beatles.
        QCOMPARE(m->ProcessSearch(QStringLiteral("peer"), 5, QStringLiteral("beatles help")).size(), 1);
        // A search with no results sends nothing, so the spy holds exactly one message.
        m->ProcessSearch(QStringLiteral("peer"), 6, QStringLiteral("stones"));
        m->SetUploadStateProvider(nullptr);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("peer"));
        quint32 code = 0;
        QByteArray body;
        QVERIFY(Unpack(spy.at(0).at(1).value<MemStream>(), code, body));
        QCOMPARE(code, 9u);
        // The message ends with a zero free-slot byte and the provider's 9 as the queue length.
        QVERIFY(body.endsWith(QByteArray(QByteArray(1, '\0') + LE32(0) + LE32(9) + LE32(0))));
    }

    void displayString_data()
    {
        // -1 in any of these columns means that attribute is not attached at all.
        QTest::addColumn<int>("bitrate");  // -1: none
        QTest::addColumn<int>("vbrFlag");  // -1: none
        QTest::addColumn<int>("length");   // -1: none
        QTest::addColumn<QString>("text");
        QTest::newRow("VBR") << 192 << 1 << -1 << "192 VBR";
        QTest::newRow("VBR with length") << 192 << 1 << 200 << QStringLiteral("192 VBR, ") + FormatSeconds(200);
        QTest::newRow("CBR") << 128 << 0 << -1 << "128 CBR";
        QTest::newRow("nothing") << -1 << -1 << -1 << "";
        // With only a length, the text still starts with ", ".
        QTest::newRow("length only") << -1 << -1 << 59 << ", 0m59s";
    }

    void displayString()
    {
        QFETCH(int, bitrate);
        QFETCH(int, vbrFlag);
        QFETCH(int, length);
        const ItemPtr file = d.GetType("user_share_file")->NewItem();
        if (bitrate >= 0)
            file += d.GetType("bitrate")->GetItem(Value(bitrate));
        if (length >= 0)
            file += d.GetType("length_seconds")->GetItem(Value(length));
        if (vbrFlag >= 0)
            file += d.GetType("bitrate_mode")->GetItem(Value(vbrFlag ? "vbr" : "cbr"));
        QTEST(SharedFoldersManager::GetFileItemDisplayString(file), "text");
    }

    // A repeated request is answered from memory; a change to the share or
    // to who sees a folder gives a fresh listing.
    void cache()
    {
        QVERIFY(MakeFile(P("one.txt")));
        const ItemPtr folder = m->AddSharedFolder(m_root);
        QVERIFY(WaitUntilIdle(m));
        folder += Flag("shared_public");
        // Compressions are counted from here, because earlier tests have already compressed
        // listings.
        const quint64 before = m->ShareListsCompressed();

        FileInfoMap first;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), first));
        FileInfoMap again;
        // A second user with the same visibility is served the cached listing, so there is only
        // one compression in total.
        QVERIFY(ParseListing(Request(QStringLiteral("other")), again));
        QVERIFY(again == first);
        QCOMPARE(m->ShareListsCompressed(), before + 1);

        // Requests at once share one compression and one buffer; a user
        // asking again meanwhile is answered once.
        QStringList answered;
        std::vector<QByteArray> buffers;
        const auto c = connect(m, &SharedFoldersManager::ShareListReady, this,
                               [&](const QString& user, const QByteArray& message) {
                                   answered << user;
                                   buffers.push_back(message);
                               });
        QVERIFY(MakeFile(P("two.txt")));
        // Set from the first argument of SharedFilesRescanned: the number of files added by the
        // rescan, here 1 for two.txt.
        int added = 0;
        QSignalSpy rescanned(m, &SharedFoldersManager::SharedFilesRescanned);
        m->RescanShares();
        QVERIFY(rescanned.wait(20000));
        m->RequestShareList(QStringLiteral("peer"));
        // The repeated request from "peer" is answered once, so answered holds peer then other.
        m->RequestShareList(QStringLiteral("peer"));
        m->RequestShareList(QStringLiteral("other"));
        QTRY_VERIFY_WITH_TIMEOUT(answered.contains(QStringLiteral("other")), 20000);
        disconnect(c);
        QCOMPARE(answered, (QStringList{QStringLiteral("peer"), QStringLiteral("other")}));
        // Equal data pointers show that both users got the same buffer, not two copies.
        QCOMPARE(buffers[0].constData(), buffers[1].constData());
        added = rescanned.at(0).at(0).toInt();
        QCOMPARE(added, 1);
        // The rescan invalidated the cache, so there is one more compression.
        QCOMPARE(m->ShareListsCompressed(), before + 2);
        FileInfoMap rescannedMap;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), rescannedMap));
        QCOMPARE(rescannedMap.folders.begin()->second.size(), std::size_t(2));
        // Asking again without a change uses the cache, so the count is still +2.
        QCOMPARE(m->ShareListsCompressed(), before + 2);

        // A permission change: the same folder set no longer visible.
        folder.Disconnect("shared_public");
        folder += Flag("shared_userlist");
        FileInfoMap hidden;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), hidden));
        QVERIFY(hidden.folders.empty());
        folder += Flag("shared_public");
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), again));
        QVERIFY(again == rescannedMap);
        // The hidden listing and the public one are each compressed fresh, even though the public
        // map matches the one cached earlier: +4.
        QCOMPARE(m->ShareListsCompressed(), before + 4);

        // A change while a listing is being compressed: the late result is
        // still sent to whoever asked before, but not kept.
        m->GetSharedFileItem(P("one.txt")) += d.GetType("shared_file_size")->GetItem(Value(98));
        m->RequestShareList(QStringLiteral("peer"));
        m->GetSharedFileItem(P("one.txt")) += d.GetType("shared_file_size")->GetItem(Value(99));
        const quint64 compressed = m->ShareListsCompressed();
        // Waits for just that one compression to finish.
        QTRY_COMPARE_WITH_TIMEOUT(m->ShareListsCompressed(), compressed + 1, 20000);
        FileInfoMap fresh;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), fresh));
        // The late result was not kept, so this request compresses again and shows size 99.
        QCOMPARE(m->ShareListsCompressed(), compressed + 2);
        bool sawSize = false;
        for (const FileInfo& f : fresh.folders.begin()->second)
            sawSize = sawSize || f.size == 99;
        QVERIFY(sawSize);
    }

    // Read one folder per turn: a folder removed before its turn is left
    // out, one added is not a reason to start over, and whoever asks
    // meanwhile joins the listing being built.
    void slicedBuild()
    {
        for (const char* name : {"a", "b", "c", "d"})
            QVERIFY(MakeFile(P(QString::fromLatin1(name) + QStringLiteral("/f.txt"))));
        m->AddSharedFolder(m_root) += Flag("shared_public");
        QVERIFY(WaitUntilIdle(m));
        // With a zero budget the build reads one folder per turn, so a change can happen between
        // turns.
        m->SetListSliceBudget(0);
        std::map<QString, MemStream> got;
        const auto c = connect(m, &SharedFoldersManager::ShareListReady, this,
                               [&](const QString& user, const QByteArray& message) { got[user] = StreamOf(message); });
        const quint64 before = m->ShareListsCompressed();
        m->RequestShareList(QStringLiteral("first"));
        // Lets the first slice run before folder d's entry is removed.
        QCoreApplication::processEvents();
        d.GetType("shared_file_folder")->HasItem(Value(P("d"))).Remove();
        // Joins the listing already being built instead of starting another.
        m->RequestShareList(QStringLiteral("second"));
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), std::size_t(2), 20000);
        disconnect(c);
        // Restores a large budget so later builds finish in one turn.
        m->SetListSliceBudget(5'000'000);
        // One compression served both users.
        QCOMPARE(m->ShareListsCompressed(), before + 1);
        FileInfoMap first;
        FileInfoMap second;
        QVERIFY(ParseListing(got[QStringLiteral("first")], first));
        QVERIFY(ParseListing(got[QStringLiteral("second")], second));
        QVERIFY(first == second);
        // d was removed before its turn and is left out, while c, already present, is still
        // listed.
        QVERIFY(!first.folders.count(Wire(P("d")).toStdString()));
        QVERIFY(first.folders.count(Wire(P("c")).toStdString()));
        // Built across a change: answered, but not kept.
        FileInfoMap fresh;
        QVERIFY(ParseListing(Request(QStringLiteral("third")), fresh));
        // The sliced build spanned a change, so it was not kept and "third" causes a new
        // compression.
        QCOMPARE(m->ShareListsCompressed(), before + 2);
    }

    // Joining a group shows its folders at the next request.
    void membershipChange()
    {
        QVERIFY(MakeFile(P("g/f.txt")));
        const ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
        m->AddSharedFolder(P("g")) += group;
        QVERIFY(WaitUntilIdle(m));
        // The user-list entry has no group yet, so the group folder stays hidden.
        const ItemPtr entry = d.GetType("user")->GetItem(Value("peer")) += d.GetType("in_user_list")->NewItem();
        FileInfoMap map;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), map));
        QVERIFY(map.folders.empty());
        entry += group;
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), map));
        // Linking the entry to the group shows the folder at the next request, without a rescan.
        QCOMPARE(FolderPaths(map), QStringList{Wire(P("g"))});
        entry.Disconnect(group);
        QVERIFY(ParseListing(Request(QStringLiteral("peer")), map));
        // Removing the link hides the folder again.
        QVERIFY(map.folders.empty());
    }
};

QTEST_GUILESS_MAIN(TestShareListings)
#include "tst_sharelistings.moc"
