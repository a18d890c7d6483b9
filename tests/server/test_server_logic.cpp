/*
 * Exercises the server's logic without sockets. ServerMessages encoders are checked against
 * expected bytes written as hex. Password accounts are stored in an SQLite file through
 * ServerDatabase. Stored private messages queue per recipient. Rooms grants or refuses rights over
 * a private room. Two tests are data driven: each row of a _data function runs its test once with
 * fresh objects. Every test builds its own database or Rooms, so the tests share only the paths
 * and HOME set in initTestCase.
 */
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <string>

#include "net/MemStream.h"
#include "server/Accounts.h"
#include "server/MessageStore.h"
#include "server/Rooms.h"
#include "server/ServerDatabase.h"
#include "server/ServerMessages.h"

using namespace std::string_literals;

namespace {

// Adjacent string literals join into one hex string, so each expected message can be written one
// field per line; fromHex turns it into raw bytes.
QByteArray Hex(const char* hex)
{
    return QByteArray::fromHex(hex);
}

}  // namespace

// The server's pieces without sockets: encoders, accounts, stored messages
// and the rights over private rooms.
class TestServerLogic : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void encodedBytes_data();
    void encodedBytes();
    void roomEnteredHasOwnerPartOnlyForPrivateRooms();
    void accountsHashWithOwnSaltAndRounds();
    void storedMessagesAreBoundedAndOwnedByRecipient();
    void privateRoomRights_data();
    void privateRoomRights();
    void privateRoomEntryAndOwnershipLimit();
};

void TestServerLogic::initTestCase()
{
    // Test mode and a HOME under the temp path keep standard paths away from the real user's.
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QDir::tempPath().toUtf8());
}

void TestServerLogic::encodedBytes_data()
{
    // Each row pairs an encoder's output with the bytes expected.
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    // length, code 93, code byte 3, 49, "al", token 5, "x"
    QTest::newRow("distributed search") << ServerMessages::DistributedSearch("al", 5, "x")
                                        << Hex("18000000"
                                               "5d000000"
                                               "03"
                                               "31000000"
                                               "02000000616c"
                                               "05000000"
                                               "0100000078");
    // obfuscated port 0x1234 travels as two bytes
    QTest::newRow("address with obfuscated port") << ServerMessages::UserAddress("u", 0x7f000001, 2234, 0x1234)
                                                  << Hex("17000000"
                                                         "03000000"
                                                         "0100000075"
                                                         "0100007f"
                                                         "ba080000"
                                                         "01000000"
                                                         "3412");
    // With address, port and extra port all zero the message keeps the same length, and the extra
    // port is still two bytes, as in the row above.
    QTest::newRow("address of an offline user") << ServerMessages::UserAddress("u", 0, 0, 0)
                                                << Hex("17000000"
                                                       "03000000"
                                                       "0100000075"
                                                       "00000000"
                                                       "00000000"
                                                       "00000000"
                                                       "0000");
    // here the obfuscated port takes four bytes
    QTest::newRow("connect-back with obfuscated port")
        << ServerMessages::ConnectToPeer("u", "P", 0x7f000001, 80, 9, false, 81)
        << Hex("23000000"
               "12000000"
               "0100000075"
               "0100000050"
               "0100007f"
               "50000000"
               "09000000"
               "00"
               "01000000"
               "51000000");
    // With no extra port the flag before it is zero and the port field is left out, so the length
    // is four bytes less than in the row above.
    QTest::newRow("connect-back without") << ServerMessages::ConnectToPeer("u", "P", 0x7f000001, 80, 9, false, 0)
                                          << Hex("1f000000"
                                                 "12000000"
                                                 "0100000075"
                                                 "0100000050"
                                                 "0100007f"
                                                 "50000000"
                                                 "09000000"
                                                 "00"
                                                 "00000000");
    // The existing flag, status 0 and a default UserStats are sent, but no country bytes, although
    // "NZ" was passed.
    QTest::newRow("add user, offline: no country") << ServerMessages::AddUserReply("u", true, 0, UserStats(), "NZ")
                                                   << Hex("22000000"
                                                          "05000000"
                                                          "0100000075"
                                                          "01"
                                                          "00000000"
                                                          "0000000000000000000000000000000000000000");
    // An unknown user's reply ends after the name and a zero flag, so status, stats and country
    // are not sent.
    QTest::newRow("add user, unknown") << ServerMessages::AddUserReply("u", false, 2, UserStats(), "NZ")
                                       << Hex("0a000000"
                                              "05000000"
                                              "0100000075"
                                              "00");
    // The reason follows its length as raw text.
    QTest::newRow("login refused") << ServerMessages::LoginFailure("INVALIDPASS")
                                   << (Hex("14000000"
                                           "01000000"
                                           "00"
                                           "0b000000") +
                                       QByteArray("INVALIDPASS"));
    QTest::newRow("private chat") << ServerMessages::PrivateChat(7, 1000, "a", "hi", true)
                                  << Hex("18000000"
                                         "16000000"
                                         "07000000"
                                         "e8030000"
                                         "0100000061"
                                         "020000006869"
                                         "01");
}

void TestServerLogic::encodedBytes()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    // Compared as hex, so a mismatch prints readable bytes.
    QCOMPARE(actual.toHex(), expected.toHex());
}

void TestServerLogic::roomEnteredHasOwnerPartOnlyForPrivateRooms()
{
    // One occupant with status 2, default stats and a country.
    const std::vector<ServerMessages::Occupant> occupants{{"a", 2, UserStats(), "NZ"}};
    const QByteArray publicRoom = ServerMessages::RoomEntered("r", occupants, std::nullopt);
    const QByteArray privateRoom =
        ServerMessages::RoomEntered("r", occupants, ServerMessages::PrivateRoomRoles{"a", {"b"}});
    // owner "a" (4 + 1 bytes), one operator "b" (4 + 4 + 1 bytes)
    QCOMPARE(privateRoom.size() - publicRoom.size(), 14);
    // Past the length prefix, the public message is a prefix of the private one, so the owner part
    // is only appended.
    QCOMPARE(privateRoom.mid(4, publicRoom.size() - 4), publicRoom.mid(4));
    // Owner name, operator count, then each operator name, every string after a four-byte length.
    QCOMPARE(privateRoom.right(14).toHex(),
             Hex("0100000061"
                 "01000000"
                 "0100000062")
                 .toHex());
}

void TestServerLogic::accountsHashWithOwnSaltAndRounds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a.sqlite"));
    {
        ServerDatabase db(path);
        QVERIFY(db.IsOpen());
        // 1000 is the hashing round count, read back from the iterations column below.
        Accounts accounts(db, 1000);
        // The first login under a new name creates the account. Later logins must match the
        // password exactly, case included.
        QCOMPARE(accounts.Login("ann", "same"), Accounts::LoginResult::Created);
        QCOMPARE(accounts.Login("bob", "same"), Accounts::LoginResult::Created);
        QCOMPARE(accounts.Login("ann", "same"), Accounts::LoginResult::Accepted);
        QCOMPARE(accounts.Login("ann", "Same"), Accounts::LoginResult::InvalidPass);
        QVERIFY(accounts.Exists("ann"));
        // Names are case-sensitive too.
        QVERIFY(!accounts.Exists("Ann"));

        QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
        // ORDER BY name puts ann before bob.
        QVERIFY(q.exec(QStringLiteral("SELECT salt, hash, iterations FROM accounts ORDER BY name")));
        QVERIFY(q.next());
        const QByteArray annSalt = q.value(0).toByteArray(), annHash = q.value(1).toByteArray();
        QCOMPARE(q.value(2).toInt(), 1000);
        QVERIFY(q.next());
        // Same password, different salt, different hash.
        QVERIFY(annSalt != q.value(0).toByteArray());
        QVERIFY(annHash != q.value(1).toByteArray());
        // A 16-byte salt and a 32-byte hash per account.
        QCOMPARE(annSalt.size(), 16);
        QCOMPARE(annHash.size(), 32);
    }
    // More rounds for new accounts leave old ones readable.
    ServerDatabase db(path);
    // Reopened with 2000 rounds, ann still logs in with her stored 1000, while the new account cy
    // is created with 2000.
    Accounts accounts(db, 2000);
    QCOMPARE(accounts.Login("ann", "same"), Accounts::LoginResult::Accepted);
    QCOMPARE(accounts.Login("cy", "x"), Accounts::LoginResult::Created);
    QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
    q.prepare(QStringLiteral("SELECT iterations FROM accounts WHERE name = ?"));
    q.addBindValue(QByteArray("cy"));
    QVERIFY(q.exec() && q.next());
    QCOMPARE(q.value(0).toInt(), 2000);
}

void TestServerLogic::storedMessagesAreBoundedAndOwnedByRecipient()
{
    // An in-memory SQLite database, gone when db is destroyed.
    ServerDatabase db(QStringLiteral(":memory:"));
    QVERIFY(db.IsOpen());
    MessageStore store(db);
    // Store takes the recipient first and returns the new message's id, or 0 when it refuses.
    const quint32 first = store.Store("bob", "ann", 100, "one");
    QVERIFY(first != 0);
    // A name that looks like SQL is only ever a value.
    const quint32 odd = store.Store("x'); DROP TABLE private_messages; --", "ann", 100, "two");
    QVERIFY(odd != 0);
    // The odd name's message does not count among bob's, and the calls below still work, so the
    // table is intact.
    QCOMPARE(store.Waiting("bob").size(), size_t(1));
    // Only the recipient may acknowledge, and only once.
    QVERIFY(!store.Acknowledge("ann", first));
    QVERIFY(store.Acknowledge("bob", first));
    QVERIFY(!store.Acknowledge("bob", first));
    QVERIFY(store.Waiting("bob").empty());

    // Fills one recipient's queue up to kMaxWaitingPerRecipient.
    for (int i = 0; i < MessageStore::kMaxWaitingPerRecipient; ++i)
        QVERIFY(store.Store("full", "ann", 1, std::to_string(i)) != 0);
    // One more is refused with id 0 instead of pushing out an older message, as the first one is
    // still "0" below.
    QCOMPARE(store.Store("full", "ann", 1, "one too many"), quint32(0));
    const auto waiting = store.Waiting("full");
    QCOMPARE(int(waiting.size()), MessageStore::kMaxWaitingPerRecipient);
    // Oldest first.
    QCOMPARE(waiting.front().text, "0"s);
    QVERIFY(store.Acknowledge("full", waiting.front().id));
    // Acknowledging one message frees a place.
    QVERIFY(store.Store("full", "ann", 1, "room again") != 0);
}

// Room "den": owner olga, members mia and otto, otto also operator.
void TestServerLogic::privateRoomRights_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("actor");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<QStringList>("operators");

    // The starting lists, expected back by every row that leaves the room unchanged.
    const QStringList members{QStringLiteral("mia"), QStringLiteral("otto")};
    const QStringList operators{QStringLiteral("otto")};
    QTest::newRow("owner adds") << "add"
                                << "olga"
                                << "xena" << true << QStringList{"mia", "otto", "xena"} << operators;
    QTest::newRow("operator adds") << "add"
                                   << "otto"
                                   << "xena" << true << QStringList{"mia", "otto", "xena"} << operators;
    QTest::newRow("member adds") << "add"
                                 << "mia"
                                 << "xena" << false << members << operators;
    QTest::newRow("outsider adds itself") << "add"
                                          << "xena"
                                          << "xena" << false << members << operators;
    // The owner cannot be added as a member.
    QTest::newRow("owner added as member") << "add"
                                           << "olga"
                                           << "olga" << false << members << operators;
    QTest::newRow("member added twice") << "add"
                                        << "olga"
                                        << "mia" << false << members << operators;
    // Removing otto also drops him from the operators.
    QTest::newRow("owner removes operator") << "remove"
                                            << "olga"
                                            << "otto" << true << QStringList{"mia"} << QStringList{};
    QTest::newRow("operator removes member") << "remove"
                                             << "otto"
                                             << "mia" << true << QStringList{"otto"} << operators;
    // An operator cannot remove itself; leaving is a separate action.
    QTest::newRow("operator removes itself") << "remove"
                                             << "otto"
                                             << "otto" << false << members << operators;
    QTest::newRow("member removes operator") << "remove"
                                             << "mia"
                                             << "otto" << false << members << operators;
    QTest::newRow("outsider removes member") << "remove"
                                             << "xena"
                                             << "mia" << false << members << operators;
    QTest::newRow("owner promotes member") << "promote"
                                           << "olga"
                                           << "mia" << true << members << QStringList{"mia", "otto"};
    // Only members can be promoted, and only by the owner (next row).
    QTest::newRow("owner promotes outsider") << "promote"
                                             << "olga"
                                             << "xena" << false << members << operators;
    QTest::newRow("operator promotes member") << "promote"
                                              << "otto"
                                              << "mia" << false << members << operators;
    QTest::newRow("owner demotes operator") << "demote"
                                            << "olga"
                                            << "otto" << true << members << QStringList{};
    QTest::newRow("operator demotes itself") << "demote"
                                             << "otto"
                                             << "otto" << false << members << operators;
    QTest::newRow("member leaves") << "leave"
                                   << "mia"
                                   << "mia" << true << QStringList{"otto"} << operators;
    // Leaving drops membership and, for an operator, operator status too.
    QTest::newRow("operator leaves") << "leave"
                                     << "otto"
                                     << "otto" << true << QStringList{"mia"} << QStringList{};
    QTest::newRow("owner cannot leave") << "leave"
                                        << "olga"
                                        << "olga" << false << members << operators;
    QTest::newRow("outsider leaves") << "leave"
                                     << "xena"
                                     << "xena" << false << members << operators;
}

void TestServerLogic::privateRoomRights()
{
    QFETCH(QString, action);
    QFETCH(QString, actor);
    QFETCH(QString, target);
    QFETCH(bool, changed);
    QFETCH(QStringList, members);
    QFETCH(QStringList, operators);

    // Every row starts from the same room: owner olga, members mia and otto, and otto an operator.
    Rooms rooms;
    Room* den = rooms.Create("den", true, "olga");
    QVERIFY(den);
    QVERIFY(rooms.AddMember(*den, "olga", "mia"));
    QVERIFY(rooms.AddMember(*den, "olga", "otto"));
    QVERIFY(rooms.AddOperator(*den, "olga", "otto"));

    const std::string a = actor.toStdString(), t = target.toStdString();
    bool result = false;
    if (action == QLatin1String("add"))
        result = rooms.AddMember(*den, a, t);
    else if (action == QLatin1String("remove"))
        result = rooms.RemoveMember(*den, a, t);
    else if (action == QLatin1String("promote"))
        result = rooms.AddOperator(*den, a, t);
    else if (action == QLatin1String("demote"))
        result = rooms.RemoveOperator(*den, a, t);
    else if (action == QLatin1String("leave"))
        result = rooms.DropMembership(*den, a);
    // The return value tells whether the room changed. The lists below are checked either way.
    QCOMPARE(result, changed);

    QStringList gotMembers, gotOperators;
    // Read in den's own order, which the expected lists follow; here that is alphabetical.
    for (const std::string& m : den->members)
        gotMembers << QString::fromStdString(m);
    for (const std::string& o : den->operators)
        gotOperators << QString::fromStdString(o);
    QCOMPARE(gotMembers, members);
    QCOMPARE(gotOperators, operators);
    // No action changes the owner.
    QCOMPARE(den->owner, "olga"s);
}

void TestServerLogic::privateRoomEntryAndOwnershipLimit()
{
    Rooms rooms;
    Room* den = rooms.Create("den", true, "olga");
    QVERIFY(den);
    // A taken name is refused whether the new room is public or private.
    QVERIFY(!rooms.Create("den", false, "xena"));
    // Only the owner and members may enter a private room, and nobody may enter twice.
    QVERIFY(!rooms.Enter(*den, "xena"));
    QVERIFY(rooms.Enter(*den, "olga"));
    QVERIFY(!rooms.Enter(*den, "olga"));
    QVERIFY(rooms.AddMember(*den, "olga", "xena"));
    QVERIFY(rooms.Enter(*den, "xena"));
    // Only the owner may drop ownership.
    QVERIFY(!Rooms::MayDropOwnership(*den, "xena"));
    QVERIFY(Rooms::MayDropOwnership(*den, "olga"));
    // xena, now a member, sees den; a stranger sees no room.
    QCOMPARE(rooms.VisibleTo("xena").size(), size_t(1));
    QVERIFY(rooms.VisibleTo("zed").empty());

    // Starts at 1 because den already counts, so olga ends with kMaxOwnedPrivateRooms private
    // rooms.
    for (int i = 1; i < Rooms::kMaxOwnedPrivateRooms; ++i)
        QVERIFY(rooms.Create("r" + std::to_string(i), true, "olga"));
    QVERIFY(!rooms.Create("one more", true, "olga"));
    QVERIFY(rooms.Create("one more", false, "olga"));  // public rooms belong to nobody
}

// Runs under QCoreApplication, with an event loop but no GUI.
QTEST_GUILESS_MAIN(TestServerLogic)
#include "test_server_logic.moc"
