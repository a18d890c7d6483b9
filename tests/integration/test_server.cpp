/*
 * Starts a real fernwave-server process and checks its protocol byte by byte over plain TCP, with
 * sessions as `Client` objects and reply fields read with `Get`, `Str` and `StrList` in the exact
 * order the server wrote them. The areas covered are login and refusal, status tracking, address
 * lookup and connect-back relay, public and private rooms, stored private messages, search
 * fan-out, parent offers, malformed frames, slow readers and shutdown on signals. `init` gives
 * every test a new temporary directory as `HOME` and starts the server on a database inside it.
 * `cleanup` stops the server if it is still running and prints its captured log when the test
 * failed or the exit code was not 0. A test may stop and restart the server itself; the database
 * path stays the same, so accounts outlive the restart.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/UserStats.h"
#include "tests/integration/RawSession.h"
#include "tests/integration/ServerProcess.h"

using namespace std::string_literals;

using namespace RawSession;

// Each test runs its own fernwave-server on a free port of 127.0.0.1 with a
// fresh database file, and talks to it with real sockets.
class TestServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginSendsWelcomeInOrder();
    void loginRefusal_data();
    void loginRefusal();
    void secondLoginTakesOver();
    void passwordsKeptOnlyAsHashes();
    void trackingAndStatus();
    void addressAndIndirectRelay();
    void roomsAndChat();
    void privateMessagesWaitForAcknowledgement();
    void searchReachesUsersWithoutParent();
    void possibleParentsPreferShallowLevels();
    void privateRoomRights_data();
    void privateRoomRights();
    void privateRoomAdmitsMembersOnly();
    void badFrameClosesOnlyThatSession_data();
    void badFrameClosesOnlyThatSession();
    void shortMessageKeepsSession();
    void clientThatStopsReadingIsDropped();
    void signalStopsCleanly_data();
    void signalStopsCleanly();

private:
    bool StartServer(const QStringList& extra = {});
    int StopServer(int signalNumber = SIGTERM);
    std::unique_ptr<Client> LoggedIn(const std::string& user, const std::string& password = "pw"s);
    QString DbPath() const { return m_dir->filePath(QStringLiteral("accounts.sqlite")); }

    // Recreated in every `init` and reset in `cleanup`, so each test's database file disappears
    // with it; the `unique_ptr` lets a new directory replace the old one rather than reusing it.
    std::unique_ptr<QTemporaryDir> m_dir;
    ServerProcess m_serverProcess;
    // Filled only by `StopServer`, so it holds the log of the last stopped server; a test that
    // searches the log must stop the server first.
    QByteArray m_serverLog;
    // Port of the running server, refreshed by each successful `StartServer`; clients connect with
    // the value read after the latest restart.
    quint16 m_port = 0;
};

void TestServer::initTestCase()
{
    // Test mode redirects `QStandardPaths` lookups to test locations, so nothing this process
    // resolves lands in the user's real folders.
    QStandardPaths::setTestModeEnabled(true);
}

void TestServer::init()
{
    // A new directory per test; `HOME` is pointed at it before `StartServer`, so a server started
    // from this environment sees the test's home.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("HOME", m_dir->path().toUtf8());
    QVERIFY(StartServer());
}

void TestServer::cleanup()
{
    // Some tests already stopped the server themselves (`signalStopsCleanly`,
    // `clientThatStopsReadingIsDropped`); the stop and the exit check are then skipped.
    if (m_serverProcess.IsRunning()) {
        const int status = StopServer();
        // The log is printed before the comparison, because a failing `QCOMPARE` returns from
        // `cleanup` and the log would never be shown.
        if (status != 0 || QTest::currentTestFailed())
            qWarning("server log:\n%s", m_serverLog.constData());
        QCOMPARE(status, 0);
    }
    // Removed only after the server has been stopped, so the database is never deleted under a
    // running server.
    m_dir.reset();
}

bool TestServer::StartServer(const QStringList& extra)
{
    // Every start uses the same `DbPath`, so a restart within one test reopens the accounts
    // created before it.
    if (!m_serverProcess.Start(DbPath(), extra))
        return false;
    m_port = m_serverProcess.Port();
    return true;
}

int TestServer::StopServer(int signalNumber)
{
    // The log is taken right after the stop, so it includes the shutdown lines that
    // `signalStopsCleanly` and `clientThatStopsReadingIsDropped` search.
    const int code = m_serverProcess.Stop(signalNumber);
    m_serverLog = m_serverProcess.Log();
    return code;
}

std::unique_ptr<Client> TestServer::LoggedIn(const std::string& user, const std::string& password)
{
    // Returns null for a failed connection and for a refused login alike, so callers only check
    // the pointer; tests needing the refusal reason call `Login` themselves.
    auto client = std::make_unique<Client>();
    if (!client->Connect(m_port) || !client->Login(user, password))
        return nullptr;
    return client;
}

void TestServer::loginSendsWelcomeInOrder()
{
    // `init` already started a default server; it is replaced by one whose options the welcome
    // messages below must echo back.
    StopServer();
    QVERIFY(
        StartServer({QStringLiteral("--wishlist-interval"), QStringLiteral("300"), QStringLiteral("--parent-min-speed"),
                     QStringLiteral("7"), QStringLiteral("--parent-speed-ratio"), QStringLiteral("3"),
                     QStringLiteral("--initial-upload-speed"), QStringLiteral("2048")}));
    Client c;
    QVERIFY(c.Connect(m_port));
    // The login is built by hand: code 1, user, password and three further fields sent as given.
    c.Send(quint32(1), "alice"s, "pw"s, quint32(157), "x"s, quint32(100));
    // Code 104 is the last of the five welcome messages, so once it is counted all five have
    // arrived.
    QTRY_COMPARE(c.Count(104), 1);
    // The login reply must precede every other welcome message.
    QCOMPARE(c.Codes().first(), quint32(1));

    auto login = c.Take(1);
    QVERIFY(login);
    QCOMPARE(Get<quint8>(*login), quint8(1));
    QVERIFY(!Str(*login).empty());
    QCOMPARE(Get<quint32>(*login), quint32(0x7f000001));
    Str(*login);
    QVERIFY(!login->ReadFailed());

    // The order the client relies on: the reply, then the room list, the
    // privileged users, the distributed settings and the wish-list interval.
    QCOMPARE(c.Codes(), (QList<quint32>{64, 69, 83, 84, 104}));
    // Each start option comes back unchanged: 300 as the wish-list interval, and 7 and 3 as the
    // two parent settings; no user is privileged, so that list's count is 0.
    auto interval = c.Take(104);
    QCOMPARE(Get<quint32>(*interval), quint32(300));
    auto privileged = c.Take(69);
    QCOMPARE(Get<quint32>(*privileged), quint32(0));
    auto minSpeed = c.Take(83);
    auto ratio = c.Take(84);
    QCOMPARE(Get<qint32>(*minSpeed), 7);
    QCOMPARE(Get<qint32>(*ratio), 3);
    // Until the user reports a speed of its own, the configured one stands.
    c.Send(quint32(36), "alice"s);
    // alice has never reported a speed, so the statistics answer for code 36 carries
    // `--initial-upload-speed`, 2048.
    auto stats = c.Wait(36);
    QVERIFY(stats);
    QCOMPARE(Str(*stats), "alice"s);
    QCOMPARE(Get<qint32>(*stats), 2048);
}

void TestServer::loginRefusal_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("reason");  // empty: accepted

    QTest::newRow("wrong password") << QByteArray("alice") << QByteArray("wrong") << QByteArray("INVALIDPASS");
    QTest::newRow("right password") << QByteArray("alice") << QByteArray("secret") << QByteArray();
    QTest::newRow("empty name") << QByteArray() << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    // Names are bounded in bytes, not characters: 30 bytes pass and 31 fail.
    QTest::newRow("name of 31 bytes") << QByteArray(31, 'n') << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("name of 30 bytes") << QByteArray(30, 'n') << QByteArray("pw") << QByteArray();
    // 15 é characters are 30 UTF-8 bytes and pass; 16 are 32 bytes and fail, like the 31-byte name
    // above.
    QTest::newRow("30 bytes as 15 two-byte characters")
        << QString(15, QChar(0xe9)).toUtf8() << QByteArray("pw") << QByteArray();
    QTest::newRow("16 two-byte characters")
        << QString(16, QChar(0xe9)).toUtf8() << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    // Blanks are refused at either end but allowed inside; a tab, a C0 control, DEL and U+0085
    // (encoded as C2 85) are refused anywhere.
    QTest::newRow("leading blank") << QByteArray(" bob") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("trailing blank") << QByteArray("bob ") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("inner blank") << QByteArray("bob smith") << QByteArray("pw") << QByteArray();
    QTest::newRow("tab") << QByteArray("bob\tsmith") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("control byte") << QByteArray("bob\x01") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("delete") << QByteArray("bob\x7f") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
    QTest::newRow("C1 control") << QByteArray("bob\xc2\x85") << QByteArray("pw") << QByteArray("INVALIDUSERNAME");
}

void TestServer::loginRefusal()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, reason);
    {
        // Creates alice with the password "secret" and destroys her client at the block's end, so
        // the rows below meet an existing account.
        auto owner = LoggedIn("alice", "secret");
        QVERIFY(owner);
    }
    Client c;
    QVERIFY(c.Connect(m_port));
    std::string got;
    // The reason is returned through the third argument; on success it stays empty, which is how
    // the empty `reason` column is matched.
    const bool ok = c.Login(user.toStdString(), password.toStdString(), &got);
    QCOMPARE(ok, reason.isEmpty());
    QCOMPARE(QByteArray::fromStdString(got), reason);
    if (!ok) {
        // A refused session goes; the server stays.
        QVERIFY(c.WaitClosed());
        // After a refusal the connection is closed; a new login as carol then shows the server
        // still accepts sessions.
        QVERIFY(LoggedIn("carol"));
    }
}

void TestServer::secondLoginTakesOver()
{
    // bob looks alice up with code 5 before the takeover, so her status changes are pushed to him
    // from then on.
    auto first = LoggedIn("alice");
    auto watcher = LoggedIn("bob");
    QVERIFY(first && watcher);
    watcher->Send(quint32(5), "alice"s);
    QVERIFY(watcher->Wait(5));

    auto second = LoggedIn("alice");
    QVERIFY(second);
    // The older connection with the same name is closed by the server once the second login
    // succeeds.
    QVERIFY(first->WaitClosed());
    QVERIFY(second->Sync());

    // The watcher sees alice stay online: no offline flicker in between.
    QVERIFY(watcher->Sync());
    // Every queued status for alice is drained and checked, so a single pushed value other than 2
    // fails the test.
    QVERIFY(watcher->Count(7) >= 1);
    while (auto status = watcher->Take(7)) {
        QCOMPARE(Str(*status), "alice"s);
        QCOMPARE(Get<quint32>(*status), quint32(2));
    }
    // A direct status request (code 7) confirms the final state once the pushed ones are drained.
    watcher->Send(quint32(7), "alice"s);
    auto status = watcher->Wait(7);
    QVERIFY(status);
    Str(*status);
    QCOMPARE(Get<quint32>(*status), quint32(2));
}

void TestServer::passwordsKeptOnlyAsHashes()
{
    // A password unlikely to appear in the database bytes by chance, so a plain byte search for it
    // means something.
    const std::string password = "Tr0ub4dor&3-unique";
    QVERIFY(LoggedIn("alice", password));
    // Stopped first, so the files are read while no server is writing to them.
    QCOMPARE(StopServer(), 0);

    const QFileDevice::Permissions others =
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Neither group nor others may read or write the database file.
    QCOMPARE(QFile(DbPath()).permissions() & others, QFileDevice::Permissions());
    QDir dir(m_dir->path());
    // Every file whose name starts with the database name is scanned, which also covers journal or
    // write-ahead files SQLite may keep beside it.
    const QStringList files = dir.entryList({QStringLiteral("accounts.sqlite*")}, QDir::Files);
    QVERIFY(!files.isEmpty());
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!f.readAll().contains(QByteArray::fromStdString(password)), qPrintable(name));
    }

    // The account outlives the process, password and all.
    QVERIFY(StartServer());
    // The restarted server reopens the same database; alice's account must still be there.
    Client wrong;
    QVERIFY(wrong.Connect(m_port));
    std::string reason;
    // A prefix of the real password is refused with `INVALIDPASS`; only the full password logs in
    // below.
    QVERIFY(!wrong.Login("alice", "Tr0ub4dor&3", &reason));
    QCOMPARE(reason, "INVALIDPASS"s);
    QVERIFY(LoggedIn("alice", password));
}

void TestServer::trackingAndStatus()
{
    auto alice = LoggedIn("alice");
    auto bob = LoggedIn("bob");
    QVERIFY(alice && bob);
    // alice reports a speed (code 121) and, with code 35, 3 folders and 42 files; the lookup below
    // must return these values.
    alice->Send(quint32(121), quint32(20480));
    alice->Send(quint32(35), quint32(3), quint32(42));
    QVERIFY(alice->Sync());

    bob->Send(quint32(5), "alice"s);
    auto reply = bob->Wait(5);
    QVERIFY(reply);
    QCOMPARE(Str(*reply), "alice"s);
    // The found flag, status 2, a `UserStats` block and the country string follow the name in that
    // order; every session in these tests reports NZ.
    QCOMPARE(Get<quint8>(*reply), quint8(1));
    QCOMPARE(Get<quint32>(*reply), quint32(2));
    UserStats stats;
    QVERIFY(reply->Read(stats));
    QCOMPARE(stats.speed, 20480);
    QCOMPARE(stats.files, 42);
    QCOMPARE(stats.folders, 3);
    QCOMPARE(Str(*reply), "NZ"s);

    bob->Send(quint32(5), "nobody"s);
    reply = bob->Wait(5);
    QVERIFY(reply);
    QCOMPARE(Str(*reply), "nobody"s);
    // For an unknown name the reply ends after the zero flag: no bytes are left.
    QCOMPARE(Get<quint8>(*reply), quint8(0));
    QCOMPARE(reply->GetPendingReadLength(), 0);

    // Changes reach the tracker.
    alice->Send(quint32(28), quint32(1));
    // bob has tracked alice since the lookup above, so her code 28 with 1 is pushed to him as a
    // status message.
    auto status = bob->Wait(7);
    QVERIFY(status);
    QCOMPARE(Str(*status), "alice"s);
    QCOMPARE(Get<quint32>(*status), quint32(1));
    // A new count report reaches bob unasked as a statistics message (code 36), carrying the new
    // 50 files.
    alice->Send(quint32(35), quint32(4), quint32(50));
    auto changed = bob->Wait(36);
    QVERIFY(changed);
    QCOMPARE(Str(*changed), "alice"s);
    QVERIFY(changed->Read(stats));
    QCOMPARE(stats.files, 50);

    // Asked for.
    bob->Send(quint32(36), "alice"s);
    auto asked = bob->Wait(36);
    QVERIFY(asked);
    Str(*asked);
    QVERIFY(asked->Read(stats));
    QCOMPARE(stats.folders, 4);

    // Going offline is reported; then, untracked, nothing more comes.
    alice->Close();
    // Closing alice's connection is pushed to bob as status 0.
    status = bob->Wait(7);
    QVERIFY(status);
    QCOMPARE(Str(*status), "alice"s);
    QCOMPARE(Get<quint32>(*status), quint32(0));
    // Code 6 ends the tracking that code 5 started; after it, alice's next login and status change
    // send bob nothing, while a direct request still answers.
    bob->Send(quint32(6), "alice"s);
    QVERIFY(bob->Sync());
    alice = LoggedIn("alice");
    QVERIFY(alice);
    alice->Send(quint32(28), quint32(1));
    QVERIFY(alice->Sync());
    QVERIFY(bob->Sync());
    // Checked after both sides are synced, so a late push would already have been counted.
    QCOMPARE(bob->Count(7), 0);
    bob->Send(quint32(7), "alice"s);
    status = bob->Wait(7);
    QVERIFY(status);
    Str(*status);
    QCOMPARE(Get<quint32>(*status), quint32(1));
}

void TestServer::addressAndIndirectRelay()
{
    auto alice = LoggedIn("alice");
    auto bob = LoggedIn("bob");
    QVERIFY(alice && bob);
    alice->Send(quint32(2), quint32(2234), quint32(1), quint32(2235));
    bob->Send(quint32(2), quint32(3000));
    QVERIFY(alice->Sync());
    QVERIFY(bob->Sync());

    bob->Send(quint32(3), "alice"s);
    auto address = bob->Wait(3);
    QVERIFY(address);
    QCOMPARE(Str(*address), "alice"s);
    QCOMPARE(Get<quint32>(*address), quint32(0x7f000001));
    QCOMPARE(Get<quint32>(*address), quint32(2234));
    QCOMPARE(Get<quint32>(*address), quint32(1));
    quint8 port16[2] = {};
    QVERIFY(address->ReadBuffer(port16, 2));
    QCOMPARE(port16[0] | port16[1] << 8, 2235);
    QCOMPARE(address->GetPendingReadLength(), 0);

    bob->Send(quint32(3), "nobody"s);
    address = bob->Wait(3);
    QVERIFY(address);
    QCOMPARE(Str(*address), "nobody"s);
    // An unknown user gets a zero address and a zero port.
    QCOMPARE(Get<quint32>(*address), quint32(0));
    QCOMPARE(Get<quint32>(*address), quint32(0));

    // Bob asks alice to connect back; the request carries bob's address.
    bob->Send(quint32(18), quint32(7), "alice"s, "P"s);
    auto request = alice->Wait(18);
    QVERIFY(request);
    QCOMPARE(Str(*request), "bob"s);
    QCOMPARE(Str(*request), "P"s);
    QCOMPARE(Get<quint32>(*request), quint32(0x7f000001));
    QCOMPARE(Get<quint32>(*request), quint32(3000));
    QCOMPARE(Get<quint32>(*request), quint32(7));
    QCOMPARE(Get<quint8>(*request), quint8(0));
    QCOMPARE(Get<quint32>(*request), quint32(0));
    QCOMPARE(request->GetPendingReadLength(), 0);

    // Alice's failure reaches bob; a failure for a token never relayed does not.
    alice->Send(quint32(1001), quint32(8), "bob"s);
    // Token 8 was never relayed to alice, so only token 7's failure reaches bob; the `Count` below
    // confirms no second 1001 followed.
    alice->Send(quint32(1001), quint32(7), "bob"s);
    auto failure = bob->Wait(1001);
    QVERIFY(failure);
    QCOMPARE(Get<quint32>(*failure), quint32(7));
    QVERIFY(alice->Sync());
    QVERIFY(bob->Sync());
    QCOMPARE(bob->Count(1001), 0);

    // Alice with an obfuscated port: it travels as 4 bytes here.
    alice->Send(quint32(18), quint32(9), "bob"s, "F"s);
    // Now alice asks bob; her request carries both of her ports as 32-bit values.
    request = bob->Wait(18);
    QVERIFY(request);
    QCOMPARE(Str(*request), "alice"s);
    Str(*request);
    QCOMPARE(Get<quint32>(*request), quint32(0x7f000001));
    QCOMPARE(Get<quint32>(*request), quint32(2234));
    QCOMPARE(Get<quint32>(*request), quint32(9));
    Get<quint8>(*request);
    QCOMPARE(Get<quint32>(*request), quint32(1));
    QCOMPARE(Get<quint32>(*request), quint32(2235));

    // Nobody to ask: the failure comes at once.
    bob->Send(quint32(18), quint32(10), "nobody"s, "P"s);
    // Token 10 named an unknown user, so the 1001 for it is sent straight back to bob.
    failure = bob->Wait(1001);
    QVERIFY(failure);
    QCOMPARE(Get<quint32>(*failure), quint32(10));
}

void TestServer::roomsAndChat()
{
    auto alice = LoggedIn("alice");
    auto bob = LoggedIn("bob");
    QVERIFY(alice && bob);
    // bob's counts (2 folders, 9 files) are what alice sees in the room data below.
    bob->Send(quint32(35), quint32(2), quint32(9));

    // Code 14 with 0 enters a public room; with 1, as in the private-room tests, it creates a
    // private one.
    alice->Send(quint32(14), "lobby"s, quint32(0));
    auto entered = alice->Wait(14);
    QVERIFY(entered);
    QCOMPARE(Str(*entered), "lobby"s);
    QCOMPARE(Names(StrList(*entered)), QStringList{QStringLiteral("alice")});

    bob->Send(quint32(14), "lobby"s, quint32(0));
    entered = bob->Wait(14);
    QVERIFY(entered);
    QCOMPARE(Str(*entered), "lobby"s);
    QCOMPARE(Names(StrList(*entered)), (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
    // After the names come parallel lists, each with a count of 2: two statuses, two statistics
    // blocks (the second is bob's, 9 files), then a list skipped as 8 bytes, then the country
    // codes.
    QCOMPARE(Get<quint32>(*entered), quint32(2));
    QCOMPARE(Get<qint32>(*entered), 2);
    QCOMPARE(Get<qint32>(*entered), 2);
    QCOMPARE(Get<qint32>(*entered), 2);
    UserStats stats;
    QVERIFY(entered->Read(stats));
    QVERIFY(entered->Read(stats));
    QCOMPARE(stats.files, 9);
    QCOMPARE(Get<quint32>(*entered), quint32(2));
    entered->Skip(8);
    QCOMPARE(Names(StrList(*entered)), (QStringList{QStringLiteral("NZ"), QStringLiteral("NZ")}));
    QCOMPARE(entered->GetPendingReadLength(), 0);  // public room: no owner part

    // alice, already inside, is told of bob's arrival (code 16) with his status, statistics, one
    // more 32-bit field and his country.
    auto joined = alice->Wait(16);
    QVERIFY(joined);
    QCOMPARE(Str(*joined), "lobby"s);
    QCOMPARE(Str(*joined), "bob"s);
    QCOMPARE(Get<quint32>(*joined), quint32(2));
    QVERIFY(joined->Read(stats));
    QCOMPARE(stats.folders, 2);
    Get<quint32>(*joined);
    QCOMPARE(Str(*joined), "NZ"s);

    bob->Send(quint32(13), "lobby"s, "hello there"s);
    // The sender receives its own chat line as well.
    for (Client* c : {alice.get(), bob.get()}) {
        auto chat = c->Wait(13);
        QVERIFY(chat);
        QCOMPARE(Str(*chat), "lobby"s);
        QCOMPARE(Str(*chat), "bob"s);
        QCOMPARE(Str(*chat), "hello there"s);
    }

    // Someone outside the room cannot speak in it.
    auto carol = LoggedIn("carol");
    QVERIFY(carol);
    // carol has not entered the room, so her line must reach no one; alice's count of 13 stays 0
    // once both sides are synced.
    carol->Send(quint32(13), "lobby"s, "sneaky"s);
    carol->Send(quint32(64));
    auto list = carol->Wait(64);
    QVERIFY(list);
    QVERIFY(carol->Sync());
    QVERIFY(alice->Sync());
    QCOMPARE(alice->Count(13), 0);
    RoomListView rooms = ReadRoomList(*list);
    QCOMPARE(rooms.publicRooms, QStringList{QStringLiteral("lobby")});

    // Leaving (code 15) is confirmed to bob and announced to alice with code 17.
    bob->Send(quint32(15), "lobby"s);
    auto left = bob->Wait(15);
    QVERIFY(left);
    QCOMPARE(Str(*left), "lobby"s);
    auto gone = alice->Wait(17);
    QVERIFY(gone);
    QCOMPARE(Str(*gone), "lobby"s);
    QCOMPARE(Str(*gone), "bob"s);

    // Disconnecting leaves every room; an empty public room disappears.
    carol->Send(quint32(14), "lobby"s, quint32(0));
    // carol enters and then closes her connection, so alice gets the leave notice for her; once
    // alice leaves too, the room is empty and the list shows no public rooms.
    QVERIFY(carol->Wait(14));
    carol->Close();
    gone = alice->Wait(17);
    QVERIFY(gone);
    Str(*gone);
    QCOMPARE(Str(*gone), "carol"s);
    alice->Send(quint32(15), "lobby"s);
    QVERIFY(alice->Wait(15));
    bob->Send(quint32(64));
    list = bob->Wait(64);
    QVERIFY(list);
    QVERIFY(ReadRoomList(*list).publicRooms.isEmpty());
}

void TestServer::privateMessagesWaitForAcknowledgement()
{
    {
        QVERIFY(LoggedIn("bob"));
    }  // the account exists, bob is offline
    auto alice = LoggedIn("alice");
    QVERIFY(alice);
    alice->Send(quint32(22), "bob"s, "first"s);
    alice->Send(quint32(22), "bob"s, "second"s);
    alice->Send(quint32(22), "nobody"s, "lost"s);
    QVERIFY(alice->Sync());

    auto bob = std::make_unique<Client>();
    QVERIFY(bob->Connect(m_port));
    QVERIFY(bob->Login("bob", "pw"));
    // Stored messages arrive at login in the order sent, each with an id, a timestamp within a
    // minute of now, the sender, the text and a flag of 0.
    quint32 firstId = 0;
    for (const std::string& text : {"first"s, "second"s}) {
        auto message = bob->Wait(22);
        QVERIFY(message);
        const quint32 id = Get<quint32>(*message);
        if (firstId == 0)
            firstId = id;
        const qint64 time = Get<quint32>(*message);
        QVERIFY(qAbs(time - QDateTime::currentSecsSinceEpoch()) < 60);
        QCOMPARE(Str(*message), "alice"s);
        QCOMPARE(Str(*message), text);
        QCOMPARE(Get<quint8>(*message), quint8(0));  // stored, not new
    }
    // Only the first is acknowledged (code 23), so the second must come again at the next login.
    bob->Send(quint32(23), firstId);

    // Online: delivered at once as new.
    alice->Send(quint32(22), "bob"s, "live"s);
    auto live = bob->Wait(22);
    QVERIFY(live);
    const quint32 liveId = Get<quint32>(*live);
    // The live message gets an id of its own.
    QVERIFY(liveId != firstId);
    Get<quint32>(*live);
    QCOMPARE(Str(*live), "alice"s);
    QCOMPARE(Str(*live), "live"s);
    QCOMPARE(Get<quint8>(*live), quint8(1));
    bob->Send(quint32(23), liveId);
    // Someone else cannot acknowledge bob's messages away.
    alice->Send(quint32(23), firstId + 1);
    // Whatever message `firstId + 1` names, alice's acknowledgement of it must leave bob's stored
    // second message in place.
    QVERIFY(alice->Sync());
    QVERIFY(bob->Sync());
    bob->Close();

    // Only the unacknowledged one comes again.
    bob = std::make_unique<Client>();
    QVERIFY(bob->Connect(m_port));
    QVERIFY(bob->Login("bob", "pw"));
    QVERIFY(bob->Sync());
    // Exactly one stored message returns, and it is "second": the acknowledged first and live
    // messages stay gone.
    QCOMPARE(bob->Count(22), 1);
    auto again = bob->Take(22);
    Get<quint32>(*again);
    Get<quint32>(*again);
    Str(*again);
    QCOMPARE(Str(*again), "second"s);
}

void TestServer::searchReachesUsersWithoutParent()
{
    auto alice = LoggedIn("alice");
    auto bob = LoggedIn("bob");
    auto carol = LoggedIn("carol");
    auto dave = LoggedIn("dave");
    QVERIFY(alice && bob && carol && dave);
    // dave reports 0, and alice and bob never report at all; neither case counts as having a
    // parent for the fan-out below.
    carol->Send(quint32(71), quint8(1));  // carol has a parent
    dave->Send(quint32(71), quint8(0));
    QVERIFY(carol->Sync());
    QVERIFY(dave->Sync());

    // A search (26) and a wish-list search (103) with tokens 5 and 6 reach bob and dave as code 93
    // in sending order, and never carol or alice herself.
    alice->Send(quint32(26), quint32(5), "foo bar"s);
    alice->Send(quint32(103), quint32(6), "wish"s);
    for (Client* c : {bob.get(), dave.get()}) {
        for (const auto& [token, query] : {std::pair{5u, "foo bar"s}, std::pair{6u, "wish"s}}) {
            auto message = c->Wait(93);
            QVERIFY(message);
            // Every forwarded search starts with the byte 3 and the value 49, then the sender's
            // name.
            QCOMPARE(Get<quint8>(*message), quint8(3));
            QCOMPARE(Get<quint32>(*message), quint32(49));
            QCOMPARE(Str(*message), "alice"s);
            QCOMPARE(Get<quint32>(*message), token);
            QCOMPARE(Str(*message), query);
            QCOMPARE(message->GetPendingReadLength(), 0);
        }
    }
    QVERIFY(alice->Sync());
    QVERIFY(carol->Sync());
    QCOMPARE(alice->Count(93), 0);
    QCOMPARE(carol->Count(93), 0);
}

void TestServer::possibleParentsPreferShallowLevels()
{
    struct Candidate {
        std::string name;
        quint32 port;
        bool canParent;
        // Sent with code 126.
        qint32 level;
        std::string root;  // empty: no parent, the root of its own branch
    };
    // Expected offer: top, mid and deep, by rising level. unable cannot parent, below sits in
    // alice's branch, lost's root is offline, and young is a root that logged in after alice.
    const std::vector<Candidate> candidates = {
        {"deep", 3001, true, 3, "top"},  {"top", 3002, true, -1, ""},       {"mid", 3003, true, 1, "top"},
        {"unable", 3004, false, 0, ""},  {"below", 3005, true, 1, "alice"},  // in alice's own branch
        {"lost", 3006, true, 2, "gone"},                                     // its root is not online: branch unknown
    };
    std::vector<std::unique_ptr<Client>> clients;
    // Each candidate reports its port (2), whether it can parent (100) and its level (126); those
    // with a root also report that root (127) and that they have a parent (71 with 1).
    auto logIn = [&](const Candidate& c) {
        auto client = LoggedIn(c.name);
        QVERIFY(client);
        client->Send(quint32(2), c.port);
        client->Send(quint32(100), quint8(c.canParent));
        client->Send(quint32(126), c.level);
        if (!c.root.empty()) {
            client->Send(quint32(127), c.root);
            client->Send(quint32(71), quint8(1));
        }
        QVERIFY(client->Sync());
        clients.push_back(std::move(client));
    };
    for (const Candidate& c : candidates)
        logIn(c);
    // alice logs in after the six candidates and before young, which makes young the younger root.
    auto alice = LoggedIn("alice");
    QVERIFY(alice);
    // A root younger than alice could at the same time be taking alice's
    // branch under it: offering it would risk a loop.
    logIn({"young", 3007, true, -1, ""});

    // `Clear` drops what alice received so far, so the code 102 list waited for is the one her
    // report of no parent (71 with 0) brings.
    alice->Clear();
    alice->Send(quint32(71), quint8(0));
    auto parents = alice->Wait(102);
    QVERIFY(parents);
    const qint32 count = Get<qint32>(*parents);
    QStringList names;
    QList<quint32> ports;
    for (qint32 i = 0; i < count; ++i) {
        names << QString::fromStdString(Str(*parents));
        QCOMPARE(Get<quint32>(*parents), quint32(0x7f000001));
        ports << Get<quint32>(*parents);
    }
    QCOMPARE(names, (QStringList{QStringLiteral("top"), QStringLiteral("mid"), QStringLiteral("deep")}));
    QCOMPARE(ports, (QList<quint32>{3002, 3003, 3001}));

    // The youngest root is offered alice's elders, not the other way round.
    Client* young = clients.back().get();
    young->Clear();
    young->Send(quint32(71), quint8(0));
    parents = young->Wait(102);
    QVERIFY(parents);
    // Only the count is checked here: 4 for young, against 3 for alice.
    QCOMPARE(Get<qint32>(*parents), 4);
}

// A private room "den" owned by olga; mia is a member, otto a member and
// operator, xena an outsider. One actor attempts one change; the target's
// own room list then tells whether it happened.
void TestServer::privateRoomRights_data()
{
    QTest::addColumn<QString>("actor");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("member");      // target is a member afterwards (owner: still owner)
    QTest::addColumn<bool>("isOperator");  // target operates the room afterwards

    const QString olga = QStringLiteral("olga"), mia = QStringLiteral("mia"), otto = QStringLiteral("otto"),
                  xena = QStringLiteral("xena");
    // Adding (134) works for the owner and the operator only; removing (135) works on members but
    // not on the owner, and a plain member or an outsider changes nothing.
    QTest::newRow("owner adds member") << olga << 134u << xena << true << false;
    QTest::newRow("operator adds member") << otto << 134u << xena << true << false;
    QTest::newRow("member adds member") << mia << 134u << xena << false << false;
    QTest::newRow("outsider adds itself") << xena << 134u << xena << false << false;
    QTest::newRow("owner removes operator member") << olga << 135u << otto << false << false;
    QTest::newRow("operator removes member") << otto << 135u << mia << false << false;
    QTest::newRow("member removes operator") << mia << 135u << otto << true << true;
    QTest::newRow("outsider removes member") << xena << 135u << mia << true << false;
    QTest::newRow("operator removes owner") << otto << 135u << olga << true << false;
    // Granting operator (143) is the owner's alone and only for members; revoking (144) works for
    // the owner, not for a member or the operator itself.
    QTest::newRow("owner makes operator") << olga << 143u << mia << true << true;
    QTest::newRow("operator makes operator") << otto << 143u << mia << true << false;
    QTest::newRow("member makes itself operator") << mia << 143u << mia << true << false;
    QTest::newRow("owner makes outsider operator") << olga << 143u << xena << false << false;
    QTest::newRow("owner removes operator role") << olga << 144u << otto << true << false;
    QTest::newRow("member removes operator role") << mia << 144u << otto << true << true;
    QTest::newRow("operator removes own role") << otto << 144u << otto << true << true;
    // 137 sent by the operator leaves olga the owner; 136 lets mia drop her own membership.
    QTest::newRow("operator gives up room") << otto << 137u << olga << true << false;
    QTest::newRow("member gives up membership") << mia << 136u << mia << false << false;
}

void TestServer::privateRoomRights()
{
    QFETCH(QString, actor);
    QFETCH(quint32, code);
    QFETCH(QString, target);
    QFETCH(bool, member);
    QFETCH(bool, isOperator);

    std::map<QString, std::unique_ptr<Client>> users;
    for (const char* name : {"olga", "mia", "otto", "xena"}) {
        users[QLatin1String(name)] = LoggedIn(name);
        QVERIFY(users[QLatin1String(name)]);
    }
    // olga creates den (14 with 1), adds mia and otto and makes otto operator; waiting for otto's
    // 145 and mia's 139 makes sure that setup reached them before the actor moves.
    Client& olga = *users[QStringLiteral("olga")];
    olga.Send(quint32(14), "den"s, quint32(1));
    QVERIFY(olga.Wait(14));
    olga.Send(quint32(134), "den"s, "mia"s);
    olga.Send(quint32(134), "den"s, "otto"s);
    olga.Send(quint32(143), "den"s, "otto"s);
    QVERIFY(users[QStringLiteral("otto")]->Wait(145));
    QVERIFY(users[QStringLiteral("mia")]->Wait(139));

    Client& a = *users[actor];
    // 136 and 137 name only the room; every other code also names the target.
    if (code == 136 || code == 137)
        a.Send(code, "den"s);
    else
        a.Send(code, "den"s, target.toStdString());
    QVERIFY(a.Sync());

    // `Clear` discards whatever notifications the change sent, so `Wait` finds the fresh room
    // list.
    Client& t = *users[target];
    t.Clear();
    t.Send(quint32(64));
    auto list = t.Wait(64);
    QVERIFY(list);
    const RoomListView rooms = ReadRoomList(*list);
    const QStringList den{QStringLiteral("den")};
    // The owner's room is listed among owned private rooms; anyone else's appears among other
    // private rooms.
    if (target == QLatin1String("olga"))
        QCOMPARE(rooms.ownedPrivate == den, member);
    else
        QCOMPARE(rooms.otherPrivate == den, member);
    QCOMPARE(rooms.operated == den, isOperator);
}

void TestServer::privateRoomAdmitsMembersOnly()
{
    auto olga = LoggedIn("olga");
    auto mia = LoggedIn("mia");
    auto xena = LoggedIn("xena");
    QVERIFY(olga && mia && xena);
    olga->Send(quint32(14), "den"s, quint32(1));
    auto entered = olga->Wait(14);
    QVERIFY(entered);

    // xena is not a member, so her entry request gets no reply at all.
    xena->Send(quint32(14), "den"s, quint32(0));
    QVERIFY(xena->Sync());
    QCOMPARE(xena->Count(14), 0);

    olga->Send(quint32(134), "den"s, "mia"s);
    QVERIFY(mia->Wait(139));
    mia->Send(quint32(14), "den"s, quint32(0));
    entered = mia->Wait(14);
    QVERIFY(entered);
    QCOMPARE(Str(*entered), "den"s);
    QCOMPARE(Names(StrList(*entered)), (QStringList{QStringLiteral("olga"), QStringLiteral("mia")}));
    // The skip sizes assume two users: a 4-byte count plus 4 status bytes each, 20 statistics
    // bytes each, and 4 bytes each for the unused list.
    entered->Skip(4 + 2 * 4);   // statuses
    entered->Skip(4 + 2 * 20);  // statistics
    entered->Skip(4 + 2 * 4);   // the unused list
    StrList(*entered);          // country codes
    // A private room then adds its owner and an operator list, empty here.
    QCOMPARE(Str(*entered), "olga"s);
    QVERIFY(StrList(*entered).empty());
    QVERIFY(!entered->ReadFailed());
    QVERIFY(mia->Wait(133));
    QVERIFY(mia->Wait(148));

    // Removed, mia is put out of the room at once.
    olga->Send(quint32(135), "den"s, "mia"s);
    // Removal both notifies mia (140) and takes her out of the room (15); olga sees her leave
    // (17).
    QVERIFY(mia->Wait(140));
    auto left = mia->Wait(15);
    QVERIFY(left);
    QCOMPARE(Str(*left), "den"s);
    auto gone = olga->Wait(17);
    QVERIFY(gone);
    Str(*gone);
    QCOMPARE(Str(*gone), "mia"s);
}

void TestServer::badFrameClosesOnlyThatSession_data()
{
    // 0 and 3 cannot hold the 4-byte code; the other two exceed the 1 MiB frame bound that
    // `shortMessageKeepsSession` stays within.
    QTest::addColumn<quint32>("length");
    QTest::newRow("length 0") << 0u;
    QTest::newRow("length 3") << 3u;
    QTest::newRow("just over 1 MiB") << quint32(1024 * 1024 + 1);
    QTest::newRow("4 GiB") << 0xffffffffu;
}

void TestServer::badFrameClosesOnlyThatSession()
{
    QFETCH(quint32, length);
    auto bystander = LoggedIn("bystander");
    auto bad = LoggedIn("bad");
    QVERIFY(bystander && bad);
    // Only the length and a code are written, so no body matches the length.
    MemStream frame;
    frame.Write(length);
    frame.Write(quint32(92));
    bad->SendRaw(frame);
    QVERIFY(bad->WaitClosed());
    QVERIFY(bystander->Sync());
    // The server let go of the name as well.
    QVERIFY(LoggedIn("bad"));
}

void TestServer::shortMessageKeepsSession()
{
    auto alice = LoggedIn("alice");
    QVERIFY(alice);
    // A private message whose text length points past the frame, a string
    // length beyond the bound, and a frame holding only half a code.
    MemStream truncated;
    // Code 22 and recipient bob, then a text length of 1000 with no text after it; `FrameMessage`
    // adds the frame length.
    truncated.Write(quint32(22));
    truncated.Write("bob"s);
    truncated.Write(quint32(1000));
    alice->SendRaw(FrameMessage(truncated));
    MemStream huge;
    // 0xfffffff0 is read as the room name's length for code 14.
    huge.Write(quint32(14));
    huge.Write(quint32(0xfffffff0));
    alice->SendRaw(FrameMessage(huge));
    alice->SendBytes(QByteArray("\x04\x00\x00\x00\x16\x00\x00\x00", 8));
    QVERIFY(alice->Sync());
    // `IsConnected` confirms the session survived all three short or overlong messages.
    QVERIFY(alice->IsConnected());
    // A message at the frame bound is read (and ignored) too.
    MemStream big;
    big.Write(quint32(13));
    // Code, 4-byte string length and 1048560 bytes make 1048568, just under 1048576.
    big.Write(std::string(1024 * 1024 - 16, 'x'));
    alice->SendRaw(FrameMessage(big));
    QVERIFY(alice->Sync());
}

void TestServer::clientThatStopsReadingIsDropped()
{
    auto talker = LoggedIn("talker");
    auto silent = LoggedIn("silent");
    QVERIFY(talker && silent);
    for (Client* c : {talker.get(), silent.get()}) {
        c->Send(quint32(14), "flood"s, quint32(0));
        QVERIFY(c->Wait(14));
    }
    // From here on the silent client stops reading its socket, so everything the server sends it
    // piles up.
    silent->StopReading();
    // Far more than the kernel buffers and the server's per-session bound,
    // in messages of the largest text a string may hold.
    const std::string text(131072, 'x');
    // Each round sends a 128 KiB line to the room both are in and asks for silent's status; 1000
    // rounds are about 125 MiB. A status of 0 means the session was dropped.
    for (int i = 0; i < 1000; ++i) {
        talker->Send(quint32(13), "flood"s, text);
        QVERIFY(talker->Wait(13));
        talker->Send(quint32(7), "silent"s);
        auto status = talker->Wait(7);
        QVERIFY(status);
        Str(*status);
        if (Get<quint32>(*status) == 0) {
            // The server is stopped so that `StopServer` fills `m_serverLog`, which must give the
            // reason for the drop.
            QCOMPARE(StopServer(), 0);
            QVERIFY(m_serverLog.contains("(silent): closed: not reading its messages"));
            return;
        }
    }
    QFAIL("the session that does not read was kept");
}

void TestServer::signalStopsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestServer::signalStopsCleanly()
{
    QFETCH(int, signalNumber);
    auto alice = LoggedIn("alice");
    QVERIFY(alice);
    // Either signal must give exit code 0; the server closes the client's connection, and the log
    // still shows alice's login.
    QCOMPARE(StopServer(signalNumber), 0);
    QVERIFY(alice->WaitClosed());
    QVERIFY(m_serverLog.contains("logged in"));
}

QTEST_GUILESS_MAIN(TestServer)
#include "test_server.moc"
