/*
 * Drives one Server client against a ScriptedServer on the loopback address and checks what the
 * session does, using three kinds of evidence. The first is the frames the script receives from
 * the client. The second is every Server signal, which Record writes into m_signals as text. The
 * third is facts about the global graph d, checked by Holds. init builds a fresh script and client
 * for each test and rewrites the login settings. LogIn connects and accepts the login. Exchange
 * pushes messages, then waits for a sentinel message and for one keep-alive round trip, so every
 * effect and every answer has arrived before anything is checked. Table-driven tests cover
 * outgoing calls (SendCases) and incoming messages, and several slots share the userMessages body.
 */
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "tests/net/PeerSchemaForTests.h"
#include "tests/net/ScriptedServer.h"

namespace {
// "abcd" through MD5, as the login of user "ab" with password "cd" carries it.
const QByteArray kAbcdDigest = "e2fc714c4727ee9395f324cd2e7f331f";
// A message that only emits a signal, sent last so that its signal shows
// that everything before it has been handled.
const quint32 kSentinelToken = 0xFEEDF00D;

// Acceptance answer to login code 1: a u8 of 1, a greeting string, a u32 and a hash string. LogIn
// and the state tests send it once the login frame has arrived.
QByteArray LoginAccepted()
{
    // The u8 1 is what makes this an acceptance. LoginRefused below puts 0 in the same place.
    return Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash");
}

// Refusal answer to login code 1. The reason string after the 0 byte is what stateTransitions
// expects to see inside ConnectionFailed(...).
QByteArray LoginRefused(const QByteArray& reason)
{
    return Msg(1).u8(0).str(reason);
}

// Checks one fact about the graph, written as
//   [!]type/value[/partnerType[/partnerType]][=value]
// "type/value" names an item (never created); each step goes to that item's
// partners of the named type; "=value" asks that one of the last partners
// has that value. Without steps the fact is that the item exists.
bool Holds(const QString& fact, QString& why)
{
    // Works on a copy because the leading '!' and the "=value" tail are both stripped off before
    // the path is split.
    QString text = fact;
    // Negation is applied only to the final result, so "!user/alice/is_online" holds both when
    // alice has no is_online partner and when alice does not exist at all.
    const bool negated = text.startsWith(QLatin1Char('!'));
    if (negated)
        text.remove(0, 1);
    QString expected;
    bool hasExpected = false;
    // Only the first '=' splits the fact. Everything after it, including any further '=', becomes
    // the expected value.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq >= 0) {
        expected = text.mid(eq + 1);
        text = text.left(eq);
        hasExpected = true;
    }
    // parts[0] is the type, parts[1] the item value and the rest are steps. parts.value() yields
    // an empty string for a missing index instead of failing.
    const QStringList parts = text.split(QLatin1Char('/'));
    const QByteArray type = parts.value(0).toUtf8();
    // HasType does not declare the type. An unknown type fails the fact even when it is negated,
    // because this return comes before the negation is applied.
    Type* t = d.HasType(type.constData());
    if (!t) {
        why = QStringLiteral("no type ") + parts.value(0);
        return false;
    }
    ItemSet current;
    // For a null type every item of that type becomes a starting point, and the second part is not
    // read.
    if (t->IsNullType()) {
        current = t->GetItems();
    } else if (ItemPtr item = t->HasItem(Value(parts.value(1)))) {
        current.insert(item);
    }
    // Each step replaces the set with the partners of the named type of all items in it. For
    // "room/den/room_owner/user" the set goes from {den} to den's room_owner items, then to their
    // user partners.
    for (int n = 2; n < parts.size(); ++n)
        current = current.GetItems(parts[n].toUtf8().constData());
    // Without "=value" the fact is existence: at least one item is left after the last step.
    bool holds = !current.empty();
    // With "=value" the fact needs one final item whose string form equals the expected value. An
    // empty final set makes it false.
    if (hasExpected) {
        holds = false;
        for (const ItemPtr& item : current)
            holds = holds || item.AsString() == expected;
    }
    // The found values are reported whether or not the fact holds, so a failure shows what was
    // there, such as "found [US]".
    QStringList values;
    for (const ItemPtr& item : current)
        values.append(item.AsString());
    why = QStringLiteral("found [%1]").arg(values.join(QLatin1Char(',')));
    // Comparing with != flips the result exactly when '!' was given.
    return holds != negated;
}
}  // namespace

// Keeps one client and one scripted server per test function; init recreates both and cleanup
// destroys them.
class TestServerSession : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all tests. The slots below ending in _data fill QtTest's row tables, and
    // the slot of the same name runs once per row.
    void initTestCase();
    void init();
    void cleanup();

    void loginBytes();
    void loginDefaultsWhenPasswordMissing();
    void loginEmptyPasswordSentAsIs();
    void connectWithoutUsernameDoesNothing();
    void stateTransitions_data();
    void stateTransitions();
    void reconnectOnlyAfterAbruptLoss_data();
    void reconnectOnlyAfterAbruptLoss();
    void failedAttemptsKeepRetrying();
    void loginAnswerIgnoredWhenLoggedIn();
    void keepAliveOnlyWhenLoggedIn();
    void afterLoginSteps();
    void autojoinOnlyAfterFirstLogin();
    void frameBounds_data();
    void frameBounds();

    void sentMessages_data();
    void sentMessages();
    void sendingDroppedWhenNotLoggedIn();

    void userMessages_data();
    void userMessages();
    void roomMessages_data();
    void roomMessages();
    void searchMessages_data();
    void searchMessages();
    // Its rows carry broken or truncated messages; each one must leave the session connected,
    // which Exchange verifies.
    void malformedMessagesKeepSession_data();
    void malformedMessagesKeepSession();

    void fileSearchTokensAndItems();
    void possibleParents_data();
    void possibleParents();
    void distributedMessageStream();

private:
    // Connects, answers the login with acceptance and waits for Connected.
    void LogIn();
    // Sends the row's messages, a sentinel, and waits until it is handled;
    // then makes the client send a keep-alive and waits for it, so that every
    // answer the messages caused has arrived.
    void Exchange(const QList<QByteArray>& messages);
    // Checks each fact with Holds and fails with the fact and the values found, for example
    // "user/bob/country_code=NZ: found []".
    void CheckFacts(const QStringList& facts);
    // Turns every Server signal into one text line in m_signals. init calls it after creating the
    // Server, since the connections belong to that object and go away with it.
    void Record();
    // Returns the codes the client sent after login, without the keep-alive that Exchange or the
    // test itself adds at the end.
    QList<quint32> AnswerCodes() const;

    // The temporary directory that HOME points to for the whole run. It is kept in a member so it
    // is not removed while settings may still be written there.
    std::unique_ptr<QTemporaryDir> m_home;
    // Recreated in init for every test, so each test gets its own port and connection counters.
    std::unique_ptr<ScriptedServer> m_script;
    // Destroyed in cleanup before the script it connects to.
    std::unique_ptr<Server> m_server;
    // Signal text in emission order. It is cleared in init and again at the end of LogIn, so tests
    // compare only what followed login.
    QStringList m_signals;
    // The number of frames the script held when LogIn finished. Later slices of Frames() and
    // Codes() start at this index.
    int m_loginFrames = 0;
};

void TestServerSession::initTestCase()
{
    // Created once for the whole run rather than per test.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // HOME is redirected and QStandardPaths test mode is switched on before the schemas are
    // created, so paths resolved afterwards do not point into the real user's locations.
    qputenv("HOME", m_home->path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    // Declares the settings, server and peer types once. init only removes items, so these
    // declarations must persist across tests.
    CreateSettingsSchema();
    Server::CreateData();
    DeclarePeerTypesForServerTests();
}

void TestServerSession::init()
{
    // Settings are items of the global type, so this also wipes username, password and the rest.
    // That is why they are set again below for every test.
    d.RemoveAllItems();
    m_signals.clear();
    m_script = std::make_unique<ScriptedServer>();
    // The script must be listening before its port is written into the settings the client
    // connects with.
    QVERIFY(m_script->IsListening());
    m_server = std::make_unique<Server>();
    // Server code reaches the active client through this global, so it must point at the object
    // just created.
    gp_server = m_server.get();
    SetSetting("server_host", Value("127.0.0.1"));
    // Each test's port comes from its own fresh listener, which is what keeps Connections() and
    // CountCode() starting at zero.
    SetSetting("server_port", Value(int(m_script->Port())));
    // "ab" and "cd" are the credentials whose login frame loginBytes checks byte for byte.
    SetSetting("username", Value("ab"));
    SetSetting("password", Value("cd"));
    // Record runs last so the connections attach to the new Server and write into the freshly
    // cleared list.
    Record();
}

void TestServerSession::cleanup()
{
    // The client is destroyed before the script, the reverse of the order in which init created
    // them.
    m_server.reset();
    m_script.reset();
}

void TestServerSession::Record()
{
    Server* s = m_server.get();
    // Every connection uses this fixture as context. The lines collected are plain strings so
    // whole sequences can be compared with QCOMPARE.
    auto add = [this](const QString& line) { m_signals.append(line); };
    connect(s, &Server::Connecting, this, [add] { add(QStringLiteral("Connecting")); });
    connect(s, &Server::Connected, this, [add] { add(QStringLiteral("Connected")); });
    connect(s, &Server::Disconnected, this, [add] { add(QStringLiteral("Disconnected")); });
    // The reason appears inside the parentheses, e.g. "ConnectionFailed(socket error)" when the
    // script drops the connection before answering.
    connect(s, &Server::ConnectionFailed, this,
            [add](const QString& r) { add(QStringLiteral("ConnectionFailed(%1)").arg(r)); });
    connect(s, &Server::SearchRequested, this, [add](uint t, const QString& q, bool w) {
        add(QStringLiteral("SearchRequested(%1,%2,%3)").arg(t).arg(q).arg(w));
    });
    connect(s, &Server::RoomChat, this, [add](const QString& r, const QString& u, const QString& c) {
        add(QStringLiteral("RoomChat(%1,%2,%3)").arg(r, u, c));
    });
    connect(s, &Server::PrivateChat, this, [add](const QString& u, const QString& c, time_t t, bool n) {
        // The time is widened to qint64 for arg, and arg prints the bool as 1 or 0, e.g.
        // "PrivateChat(amy,hi,1700000000,1)".
        add(QStringLiteral("PrivateChat(%1,%2,%3,%4)").arg(u, c).arg(qint64(t)).arg(n));
    });
    connect(s, &Server::IndirectPeerConnectionFailure, this, [add](uint t) {
        // Exchange's own sentinel token is filtered out here, so only tokens carried by a test's
        // messages, such as 42, reach m_signals.
        if (t != kSentinelToken)
            add(QStringLiteral("IndirectPeerConnectionFailure(%1)").arg(t));
    });
    connect(s, &Server::DNetParentMinSpeed, this,
            [add](int v) { add(QStringLiteral("DNetParentMinSpeed(%1)").arg(v)); });
    connect(s, &Server::DNetParentSpeedConnectionRatio, this,
            [add](int v) { add(QStringLiteral("DNetParentSpeedConnectionRatio(%1)").arg(v)); });
    connect(s, &Server::DNetPossibleParents, this, [add](const DNetParentList& list) {
        QStringList parts;
        // Each entry is printed as user@first:second and entries are joined by spaces, e.g.
        // "p1@16777343:2234 p2@5:6".
        for (const auto& [user, address] : list)
            parts.append(QStringLiteral("%1@%2:%3").arg(user).arg(address.first).arg(address.second));
        add(QStringLiteral("DNetPossibleParents(%1)").arg(parts.join(QLatin1Char(' '))));
    });
    connect(s, &Server::DNetMessage, this, [add](MemStream& m) {
        // Prints the bytes of the stream that are still unread when the signal fires. For code 93
        // with u8 3 and u32 0xAABBCCDD this gives "03ddccbbaa", which shows the u32 going out low
        // byte first.
        add(QStringLiteral("DNetMessage(%1)")
                .arg(QString::fromLatin1(QByteArray(m.GetReadBuffer(), qsizetype(m.GetPendingReadLength())).toHex())));
    });
    connect(s, &Server::DNetDeliveryReport, this,
            [add](int v) { add(QStringLiteral("DNetDeliveryReport(%1)").arg(v)); });
    connect(s, &Server::DNetReset, this, [add] { add(QStringLiteral("DNetReset")); });
    connect(s, &Server::ReceivedUserStats, this, [add](const QString& u, const UserStats& st) {
        // The fields appear in the order speed, uploads, files, folders. Msg(...).stats(2048, 7,
        // 900, 12) in the tests fills them in that same order.
        add(QStringLiteral("ReceivedUserStats(%1,%2,%3,%4,%5)")
                .arg(u)
                .arg(st.speed)
                .arg(st.uploads)
                .arg(st.files)
                .arg(st.folders));
    });
    connect(s, &Server::WishListWait, this, [add](uint v) { add(QStringLiteral("WishListWait(%1)").arg(v)); });
    connect(s, &Server::AddUserResponse, this,
            [add](const QString& u, bool a) { add(QStringLiteral("AddUserResponse(%1,%2)").arg(u).arg(a)); });
    connect(s, &Server::ReceivedOwnPrivilegesStatus, this,
            [add](int v) { add(QStringLiteral("ReceivedOwnPrivilegesStatus(%1)").arg(v)); });
    connect(s, &Server::SearchCorrelations, this,
            [add](const QString& q) { add(QStringLiteral("SearchCorrelations(%1)").arg(q)); });
    connect(s, &Server::PrivateRoomAddEnabled, this,
            [add](bool e) { add(QStringLiteral("PrivateRoomAddEnabled(%1)").arg(e)); });
}

void TestServerSession::LogIn()
{
    // The spy exists before Connect so a Connected emitted during the calls below cannot be
    // missed.
    QSignalSpy connected(m_server.get(), &Server::Connected);
    m_server->Connect();
    // The acceptance is sent only after the login frame has arrived, so it answers a pending
    // login.
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_script->Send(LoginAccepted());
    // wait() returns false if Connected was emitted before waiting began. The count check accepts
    // that case.
    QVERIFY(connected.wait(5000) || connected.count() == 1);
    QVERIFY(m_server->IsConnected());
    // Connecting and Connected are discarded, so each test's expected signals start after login.
    m_signals.clear();
    // Frames that arrive after this point, including any the client sends in reaction to the
    // login, belong to the test's slice.
    m_loginFrames = int(m_script->Frames().size());
}

void TestServerSession::Exchange(const QList<QByteArray>& messages)
{
    // Created before anything is sent, so the sentinel's signal cannot be emitted before the spy
    // listens.
    QSignalSpy sentinel(m_server.get(), &Server::IndirectPeerConnectionFailure);
    for (const QByteArray& message : messages)
        m_script->Send(message);
    // Code 1001 makes the client emit IndirectPeerConnectionFailure with this token. Since
    // incoming messages are handled in order, its arrival means every earlier message has been
    // processed.
    m_script->Send(Msg(1001).u32(kSentinelToken));
    // The last token is checked rather than just any emission, because a row such as "cannot
    // connect" emits the same signal with its own token, 42.
    QTRY_VERIFY_WITH_TIMEOUT(!sentinel.isEmpty() && sentinel.last().at(0).toUInt() == kSentinelToken, 5000);
    // Every row, including the malformed ones, must leave the session logged in.
    QVERIFY(m_server->IsConnected());
    // The keep-alive count is read before the call so an earlier keep-alive is not mistaken for
    // this one.
    const int keepAlives = m_script->CountCode(32);
    // Sends a code-32 keep-alive while logged in. The client's frames arrive in order over one
    // connection, so once this one is in, every answer sent before it has arrived too.
    m_server->EveryFiveMinutes();
    QTRY_COMPARE(m_script->CountCode(32), keepAlives + 1);
}

QList<quint32> TestServerSession::AnswerCodes() const
{
    // With m_loginFrames = 1 and codes {1, 23, 32}, mid gives {23, 32}.
    QList<quint32> codes = m_script->Codes().mid(m_loginFrames);
    // That trailing 32 is the keep-alive from Exchange or from the test, so {23, 32} becomes {23}.
    if (!codes.isEmpty() && codes.last() == 32)
        codes.removeLast();
    return codes;
}

void TestServerSession::CheckFacts(const QStringList& facts)
{
    // A fact only reports its first failure here. The message joins the fact and the values Holds
    // found.
    for (const QString& fact : facts) {
        QString why;
        const bool holds = Holds(fact, why);
        QVERIFY2(holds, qPrintable(fact + QStringLiteral(": ") + why));
    }
}

// ---- Login and session ----

void TestServerSession::loginBytes()
{
    // Nothing is answered in this test, so only the login frame arrives.
    m_server->Connect();
    // State 1 is entered synchronously by Connect, before any answer exists.
    QCOMPARE(m_server->GetState(), 1);
    QTRY_COMPARE(m_script->Frames().size(), 1);
    // The login frame carries user and password, the u32 157, the digest of username and password
    // joined, and the u32 100. Hex forms are compared so a mismatch shows the bytes.
    const QByteArray expected = Framed(Msg(1).str("ab").str("cd").u32(157).str(kAbcdDigest).u32(100));
    QCOMPARE(m_script->Frames().at(0).whole.toHex(), expected.toHex());
}

void TestServerSession::loginDefaultsWhenPasswordMissing()
{
    // Removing the password item from the global type makes the client fall back to its built-in
    // credentials. The username is replaced as well, although "ab" was set.
    d.GetType("global")->GetItem(Value("password")).Remove();
    m_server->Connect();
    QTRY_COMPARE(m_script->Frames().size(), 1);
    // The digest is taken over the default name and phrase joined, the same rule as "ab" + "cd" in
    // kAbcdDigest.
    const QByteArray digest = QCryptographicHash::hash("FernwaveQTGuestAccountPhrase", QCryptographicHash::Md5).toHex();
    QCOMPARE(m_script->Frames().at(0).whole,
             Framed(Msg(1).str("FernwaveQT").str("GuestAccountPhrase").u32(157).str(digest).u32(100)));
    // The defaults are written back into the settings, not only used for this one login.
    QCOMPARE(GetSetting("username"), QStringLiteral("FernwaveQT"));
    QCOMPARE(GetSetting("password"), QStringLiteral("GuestAccountPhrase"));
}

// An empty password is the user's own choice: it goes out as it is, and
// the user name stays.
void TestServerSession::loginEmptyPasswordSentAsIs()
{
    SetSetting("password", Value(""));
    m_server->Connect();
    QTRY_COMPARE(m_script->Frames().size(), 1);
    // The empty password adds nothing to the digest input, so only "ab" is hashed.
    const QByteArray digest = QCryptographicHash::hash("ab", QCryptographicHash::Md5).toHex();
    QCOMPARE(m_script->Frames().at(0).whole, Framed(Msg(1).str("ab").str("").u32(157).str(digest).u32(100)));
    QCOMPARE(GetSetting("username"), QStringLiteral("ab"));
    // The stored empty password reads back as an empty QString.
    QCOMPARE(GetSetting("password"), QString());
}

void TestServerSession::connectWithoutUsernameDoesNothing()
{
    // An empty user name makes Connect return without trying.
    SetSetting("username", Value(""));
    m_server->Connect();
    // The state stays 0 and not even Connecting is emitted.
    QCOMPARE(m_server->GetState(), 0);
    QVERIFY(m_signals.isEmpty());
}

void TestServerSession::stateTransitions_data()
{
    // Column of the answer the script gives to the login frame.
    QTest::addColumn<QByteArray>("answer");  // empty: the server drops the connection
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<int>("endState");

    QTest::newRow("login accepted") << LoginAccepted() << QStringList{"Connecting", "Connected"} << 2;
    QTest::newRow("wrong password") << LoginRefused("INVALIDPASS")
                                    << QStringList{"Connecting", "ConnectionFailed(INVALIDPASS)"} << 0;
    QTest::newRow("invalid user name") << LoginRefused("INVALIDUSERNAME")
                                       << QStringList{"Connecting", "ConnectionFailed(INVALIDUSERNAME)"} << 0;
    // A code-1 answer with no body at all counts as a refusal with an empty reason.
    QTest::newRow("refusal without reason") << Msg(1).bytes() << QStringList{"Connecting", "ConnectionFailed()"} << 0;
    // Dropping the connection before any answer reports the fixed reason "socket error".
    QTest::newRow("dropped before answer")
        << QByteArray() << QStringList{"Connecting", "ConnectionFailed(socket error)"} << 0;
}

void TestServerSession::stateTransitions()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expectedSignals);
    QFETCH(int, endState);

    m_server->Connect();
    // The script answers or drops only after the login frame has arrived, so every row fails or
    // succeeds at the same step.
    QTRY_COMPARE(m_script->CountCode(1), 1);
    if (answer.isEmpty())
        m_script->Drop();
    else
        m_script->Send(answer);
    // Waits for the signal count first, so a signal still on its way does not fail the list
    // comparison too early.
    QTRY_COMPARE(m_signals.size(), expectedSignals.size());
    QCOMPARE(m_signals, expectedSignals);
    QCOMPARE(m_server->GetState(), endState);
    // The login was sent, so no attempt follows a failure.
    QVERIFY(!m_server->IsAbruptlyDisconnected());
    // The tick must leave the state unchanged in every row, including state 2 after acceptance.
    m_server->AttemptReconnect();
    QCOMPARE(m_server->GetState(), endState);
}

void TestServerSession::reconnectOnlyAfterAbruptLoss_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("server drops the session") << "drop" << true;
    QTest::newRow("user disconnects") << "disconnect" << false;
}

void TestServerSession::reconnectOnlyAfterAbruptLoss()
{
    QFETCH(QString, ending);
    QFETCH(bool, reconnects);

    LogIn();
    // alice is marked online so the test can see that losing the session clears online flags.
    ItemPtr alice = d.GetType("user")->GetItem(Value("alice"));
    alice.NewItem("is_online");
    QSignalSpy disconnected(m_server.get(), &Server::Disconnected);
    if (ending == QLatin1String("drop")) {
        // A drop from the server side marks the session as abruptly lost.
        m_script->Drop();
        QVERIFY(disconnected.wait(5000));
    } else {
        // A user disconnect emits Disconnected synchronously, so the count is exactly 1 without
        // waiting.
        m_server->Disconnect();
        QCOMPARE(disconnected.count(), 1);
        // The script sees the client close its end.
        QTRY_COMPARE(m_script->ClosedByClient(), 1);
    }
    QCOMPARE(m_server->GetState(), 0);
    // Both kinds of ending remove alice's is_online partner.
    QVERIFY(!alice.IsConnected("is_online"));
    QCOMPARE(m_server->IsAbruptlyDisconnected(), reconnects);

    // The half-minute tick.
    m_server->AttemptReconnect();
    if (!reconnects) {
        QCOMPARE(m_server->GetState(), 0);
        QCOMPARE(m_script->Connections(), 1);
        return;
    }
    // Reconnecting switches to state 1 at once, before the new socket connects.
    QCOMPARE(m_server->GetState(), 1);
    // The second connection and second login frame show a full new attempt.
    QTRY_COMPARE(m_script->Connections(), 2);
    QTRY_COMPARE(m_script->CountCode(1), 2);
    // The abrupt flag is cleared as soon as the attempt starts.
    QVERIFY(!m_server->IsAbruptlyDisconnected());
    m_script->Send(LoginAccepted());
    QTRY_VERIFY(m_server->IsConnected());
}

void TestServerSession::failedAttemptsKeepRetrying()
{
    LogIn();
    // Listening stops before the drop, so every later attempt fails to connect.
    m_script->StopListening();
    m_script->Drop();
    QTRY_COMPARE(m_server->GetState(), 0);
    // Two rounds show that a failed attempt leaves the abrupt flag set, so each tick tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSignalSpy failed(m_server.get(), &Server::ConnectionFailed);
        m_server->AttemptReconnect();
        QCOMPARE(m_server->GetState(), 1);
        QVERIFY(failed.wait(5000));
        // A refused connection is reported with the same reason as a drop, "socket error".
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("socket error"));
        QCOMPARE(m_server->GetState(), 0);
        QVERIFY(m_server->IsAbruptlyDisconnected());
    }
}

void TestServerSession::loginAnswerIgnoredWhenLoggedIn()
{
    LogIn();
    // Both login answers arrive while the client is already logged in. Neither the refusal nor the
    // acceptance changes the state or emits a signal.
    Exchange({LoginRefused("INVALIDPASS"), LoginAccepted()});
    QVERIFY(m_signals.isEmpty());
    QVERIFY(m_server->IsConnected());
}

void TestServerSession::keepAliveOnlyWhenLoggedIn()
{
    m_server->Connect();
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_server->EveryFiveMinutes();  // still connecting: nothing
    m_script->Send(LoginAccepted());
    QTRY_VERIFY(m_server->IsConnected());
    m_server->EveryFiveMinutes();
    // Only the second call, made while logged in, produces a keep-alive.
    QTRY_COMPARE(m_script->CountCode(32), 1);
    QCOMPARE(m_script->Frames().last().whole, Framed(Msg(32)));
    // The whole sequence is {1, 32}, so the call made while connecting sent nothing at all.
    QCOMPARE(m_script->Codes(), (QList<quint32>{1, 32}));
}

void TestServerSession::afterLoginSteps()
{
    // "away" must reach the server after login as code 28 with 1, the value
    // SetAvailabilityStatus(false) sends.
    SetSetting("availability_status", Value("away"));
    // A tracked user is re-added after login with code 5, the code AddUser uses.
    d.GetType("user")->GetItem(Value("tracked1")).NewItem("is_tracked");
    // A pending address request is sent again with code 3.
    d.GetType("user")->GetItem(Value("asked1")).NewItem("user_address_request");
    // Login turns accept_room_list back to "yes", so the next room list is taken in full.
    SetSetting("accept_room_list", Value("no"));
    LogIn();
    m_server->EveryFiveMinutes();
    QTRY_COMPARE(m_script->CountCode(32), 1);
    const auto& frames = m_script->Frames();
    // The order is fixed: status, tracked users, address requests, then this test's keep-alive.
    QCOMPARE(m_script->Codes(), (QList<quint32>{1, 28, 5, 3, 32}));
    QCOMPARE(frames.at(1).whole, Framed(Msg(28).u32(1)));
    QCOMPARE(frames.at(2).whole, Framed(Msg(5).str("tracked1")));
    QCOMPARE(frames.at(3).whole, Framed(Msg(3).str("asked1")));
    QCOMPARE(GetSetting("accept_room_list"), QStringLiteral("yes"));
}

void TestServerSession::autojoinOnlyAfterFirstLogin()
{
    d.GetType("room")->GetItem(Value("lobby")).NewItem("room_autojoin");
    LogIn();
    QTRY_COMPARE(m_script->CountCode(14), 1);
    // The autojoin room is joined as public, with private flag 0, right after the login frame.
    QCOMPARE(m_script->Frames().at(1).whole, Framed(Msg(14).str("lobby").u32(0)));
    m_script->Drop();
    QTRY_COMPARE(m_server->GetState(), 0);
    // Reconnecting after the drop logs in a second time with the same Server object.
    m_server->AttemptReconnect();
    QTRY_COMPARE(m_script->CountCode(1), 2);
    m_script->Send(LoginAccepted());
    QTRY_VERIFY(m_server->IsConnected());
    m_server->EveryFiveMinutes();
    QTRY_COMPARE(m_script->CountCode(32), 1);
    // Still one join code: autojoin happens only on this object's first login, not after a
    // reconnect.
    QCOMPARE(m_script->CountCode(14), 1);
}

void TestServerSession::frameBounds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("dropped");
    // A 4-byte length of 0 is dropped. Even a frame with only a code needs 4 bytes.
    QTest::newRow("length 0") << QByteArray(4, '\0') << true;
    // Length 3 with three bytes following is still shorter than a code, so it is dropped as well.
    QTest::newRow("length 3") << QByteArray::fromHex("03000000aabbcc") << true;
    // Read low byte first, 01000004 is 0x04000001, one byte over 64 MiB (0x04000000). Only the
    // length is sent, so the client drops on the length alone.
    QTest::newRow("length above 64 MiB") << QByteArray::fromHex("01000004") << true;
    // The largest possible length is dropped without waiting for a body either.
    QTest::newRow("length 0xffffffff") << QByteArray::fromHex("ffffffff") << true;
    // Exactly 4 bytes with code 64 is a valid frame.
    QTest::newRow("code only") << Framed(Msg(64)) << false;
    // An unknown code with a body is skipped and the session stays up.
    QTest::newRow("unknown code") << Framed(Msg(9999).u32(5)) << false;
}

void TestServerSession::frameBounds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, dropped);

    LogIn();
    QSignalSpy disconnected(m_server.get(), &Server::Disconnected);
    m_script->SendRaw(bytes);
    if (dropped) {
        // A rejected frame ends the session as if the server had dropped it.
        QVERIFY(disconnected.wait(5000));
        QCOMPARE(m_server->GetState(), 0);
        QVERIFY(m_server->IsAbruptlyDisconnected());
        QTRY_COMPARE(m_script->ClosedByClient(), 1);
        // The usual rule: the next tick reconnects.
        m_server->AttemptReconnect();
        QTRY_COMPARE(m_script->Connections(), 2);
    } else {
        // An empty exchange shows the session still handles messages after the frame.
        Exchange({});
        QVERIFY(disconnected.isEmpty());
    }
}

// ---- Sending operations ----

namespace {
// One outgoing case: the row name, a call made on a logged-in client, and the message expected
// before framing.
struct SendCase {
    const char* name;
    // Some calls first create graph items, because whether anything is sent depends on them.
    std::function<void(Server&)> call;
    QByteArray expected;  // whole message, code first; empty: nothing sent
};

// Built once on first use. The _data slot and the test slot both index this same table, so a row's
// index always points to the same case.
const std::vector<SendCase>& SendCases()
{
    // In the private chat case each \r and each \n becomes a space, so "one\r\ntwo\nthree" goes
    // out as "one  two three" with two spaces.
    static const std::vector<SendCase> cases = {
        {"SetWaitPort", [](Server& s) { s.SetWaitPort(2234, 2235); }, Msg(2).u32(2234).u32(1).u32(2235)},
        {"GetUserAddress", [](Server& s) { s.GetUserAddress("bob"); }, Msg(3).str("bob")},
        {"AddUser", [](Server& s) { s.AddUser("bob"); }, Msg(5).str("bob")},
        {"TrackUser", [](Server& s) { s.TrackUser("bob"); }, Msg(5).str("bob")},
        {"TrackUser already tracked",
         [](Server& s) {
             // The user is already tracked, so TrackUser sends nothing.
             d.GetType("user")->GetItem(Value("bob")).NewItem("is_tracked");
             s.TrackUser("bob");
         },
         {}},
        {"UntrackUser",
         [](Server& s) {
             // UntrackUser sends code 6 only for a user who is tracked.
             d.GetType("user")->GetItem(Value("bob")).NewItem("is_tracked");
             s.UntrackUser("bob");
         },
         Msg(6).str("bob")},
        {"UntrackUser not tracked", [](Server& s) { s.UntrackUser("bob"); }, {}},
        {"GetUserStatus", [](Server& s) { s.GetUserStatus("bob"); }, Msg(7).str("bob")},
        {"SendRoomChat", [](Server& s) { s.SendRoomChat("lobby", "hi\nthere"); },
         Msg(13).str("lobby").str("hi\nthere")},
        {"EnterRoom public", [](Server& s) { s.EnterRoom("lobby", false); }, Msg(14).str("lobby").u32(0)},
        {"EnterRoom private", [](Server& s) { s.EnterRoom("den", true); }, Msg(14).str("den").u32(1)},
        {"LeaveRoom in room",
         [](Server& s) {
             // LeaveRoom sends code 15 only for a room with an in_room partner. The next case
             // shows nothing sent without one.
             d.GetType("room")->GetItem(Value("lobby")).NewItem("in_room");
             s.LeaveRoom("lobby");
         },
         Msg(15).str("lobby")},
        {"LeaveRoom not in room", [](Server& s) { s.LeaveRoom("lobby"); }, {}},
        {"SendIndirectConnectionRequest", [](Server& s) { s.SendIndirectConnectionRequest("bob", "P"); },
         Msg(18).u32(1).str("bob").str("P")},
        {"SendPrivateChat newlines", [](Server& s) { s.SendPrivateChat("bob", "one\r\ntwo\nthree"); },
         Msg(22).str("bob").str("one  two three")},
        {"FileSearch", [](Server& s) { s.FileSearch("blue song", false); }, Msg(26).u32(1).str("blue song")},
        {"FileSearch wish list", [](Server& s) { s.FileSearch("old tune", true); }, Msg(103).u32(1).str("old tune")},
        {"SetAvailabilityStatus away", [](Server& s) { s.SetAvailabilityStatus(false); }, Msg(28).u32(1)},
        {"SetAvailabilityStatus available", [](Server& s) { s.SetAvailabilityStatus(true); }, Msg(28).u32(2)},
        {"SendFilesFolders", [](Server& s) { s.SendFilesFolders(3, 120); }, Msg(35).u32(3).u32(120)},
        {"GetUserStats", [](Server& s) { s.GetUserStats("bob"); }, Msg(36).str("bob")},
        {"GetRoomList", [](Server& s) { s.GetRoomList(); }, Msg(64)},
        {"SendDNetHasParent", [](Server& s) { s.SendDNetHasParent(true); }, Msg(71).u8(1)},
        {"GetOwnPrivilegesStatus", [](Server& s) { s.GetOwnPrivilegesStatus(); }, Msg(92)},
        {"SendDNetCanParent", [](Server& s) { s.SendDNetCanParent(false); }, Msg(100).u8(0)},
        {"SendUploadSpeed", [](Server& s) { s.SendUploadSpeed(51200); }, Msg(121).u32(51200)},
        {"SendDNetLevel", [](Server& s) { s.SendDNetLevel(3); }, Msg(126).u32(3)},
        {"SendDNetGroupLeader", [](Server& s) { s.SendDNetGroupLeader("root"); }, Msg(127).str("root")},
        {"SendChildDepth", [](Server& s) { s.SendChildDepth(true); }, Msg(129).u8(1)},
        {"AddPrivateRoomMember", [](Server& s) { s.AddPrivateRoomMember("den", "bob"); },
         Msg(134).str("den").str("bob")},
        {"RemovePrivateRoomMember", [](Server& s) { s.RemovePrivateRoomMember("den", "bob"); },
         Msg(135).str("den").str("bob")},
        {"GiveUpPrivateRoomMembership", [](Server& s) { s.GiveUpPrivateRoomMembership("den"); }, Msg(136).str("den")},
        {"GiveUpPrivateRoom", [](Server& s) { s.GiveUpPrivateRoom("den"); }, Msg(137).str("den")},
        {"EnablePrivateRoomAdd", [](Server& s) { s.EnablePrivateRoomAdd(true); }, Msg(141).u8(1)},
        {"AddPrivateRoomOperator", [](Server& s) { s.AddPrivateRoomOperator("den", "bob"); },
         Msg(143).str("den").str("bob")},
        {"RemovePrivateRoomOperator", [](Server& s) { s.RemovePrivateRoomOperator("den", "bob"); },
         Msg(144).str("den").str("bob")},
        {"GetSearchCorrelations", [](Server& s) { s.GetSearchCorrelations("blue"); }, Msg(153).str("blue")},
        {"SendCantConnectToPeer", [](Server& s) { s.SendCantConnectToPeer(77, "bob"); }, Msg(1001).u32(77).str("bob")},
    };
    return cases;
}
}  // namespace

void TestServerSession::sentMessages_data()
{
    QTest::addColumn<int>("index");
    // The row carries only the index, and the case is looked up again in the test.
    for (std::size_t n = 0; n < SendCases().size(); ++n)
        QTest::newRow(SendCases()[n].name) << int(n);
}

void TestServerSession::sentMessages()
{
    QFETCH(int, index);
    const SendCase& c = SendCases()[std::size_t(index)];
    LogIn();
    // The call runs while the client is logged in.
    c.call(*m_server);
    // The keep-alive marks the end: once it has arrived, anything the call sent has arrived too.
    m_server->EveryFiveMinutes();
    QTRY_COMPARE(m_script->CountCode(32), 1);
    // Only frames after login are compared, so the frames from LogIn do not count.
    const QList<ScriptedServer::Frame> frames = m_script->Frames().mid(m_loginFrames);
    // When nothing should be sent, the keep-alive is the only frame. "UntrackUser not tracked",
    // for example, leaves {32}.
    if (c.expected.isEmpty()) {
        QCOMPARE(frames.size(), 1);
    } else {
        QCOMPARE(frames.size(), 2);
        // Otherwise the call's frame comes first and the keep-alive second.
        QCOMPARE(frames.at(0).whole.toHex(), Framed(c.expected).toHex());
    }
}

void TestServerSession::sendingDroppedWhenNotLoggedIn()
{
    m_server->Connect();
    QTRY_COMPARE(m_script->CountCode(1), 1);
    // Both calls are made in state 1, before the login answer.
    m_server->AddUser("bob");
    m_server->SendRoomChat("lobby", "early");
    m_script->Send(LoginAccepted());
    QTRY_VERIFY(m_server->IsConnected());
    m_server->EveryFiveMinutes();
    QTRY_COMPARE(m_script->CountCode(32), 1);
    // Only login and keep-alive went out, so calls made while connecting are dropped, not queued
    // for after login.
    QCOMPARE(m_script->Codes(), (QList<quint32>{1, 32}));
}

// ---- Received messages and their graph effects ----
//
// Each row: setup facts to create first ("type/value/flagType" connects the
// item to its flag partner), the messages, then the facts that must hold,
// the signals expected and the codes the client answers with.

namespace {
// Declares the five column names that userMessages fetches. Every data slot whose test reuses that
// body must use them.
void AddMessageColumns()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<QStringList>("facts");
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<QList<quint32>>("answers");
}

// Builds the graph a row needs before login. The login itself may react to it, as a pending
// address request does.
void ApplySetup(const QStringList& setup)
{
    for (const QString& line : setup) {
        const QStringList p = line.split(QLatin1Char('/'));
        // GetItem creates the type's item when it is missing.
        ItemPtr item = d.GetType(p[0].toUtf8().constData())->GetItem(Value(p[1]));
        // With a third part, a partner of that type is created, so "user/bob/is_online" gives bob
        // an online flag.
        if (p.size() > 2)
            item.NewItem(p[2].toUtf8().constData());
    }
}
}  // namespace

void TestServerSession::userMessages_data()
{
    AddMessageColumns();
    using L = QList<QByteArray>;
    using S = QStringList;
    using C = QList<quint32>;

    // Status 1 means online and away. The trailing u8 0 leaves the user unprivileged.
    QTest::newRow("status 1 online and away")
        << S{} << L{Msg(7).str("alice").u32(1).u8(0)}
        << S{"user/alice/is_online", "user/alice/is_away", "!user/alice/is_privileged"} << S{} << C{};
    // Status 2 after 1 keeps the user online and removes away.
    QTest::newRow("status 2 after 1 keeps online, clears away")
        << S{} << L{Msg(7).str("alice").u32(1).u8(0), Msg(7).str("alice").u32(2).u8(0)}
        << S{"user/alice/is_online", "!user/alice/is_away"} << S{} << C{};
    // Status 0 removes both flags.
    QTest::newRow("status 0 clears both")
        << S{} << L{Msg(7).str("alice").u32(1).u8(0), Msg(7).str("alice").u32(0).u8(0)}
        << S{"!user/alice/is_online", "!user/alice/is_away"} << S{} << C{};
    // The privileged byte can only add the flag. A later 0 does not remove it.
    QTest::newRow("privileged flag sets, false removes nothing")
        << S{} << L{Msg(7).str("alice").u32(2).u8(1), Msg(7).str("alice").u32(2).u8(0)} << S{"user/alice/is_privileged"}
        << S{} << C{};
    // An existing user with status 2 is marked online and the country code is stored.
    QTest::newRow("add user exists online")
        << S{} << L{Msg(5).str("bob").u8(1).u32(2).stats(100, 5, 30, 2).str("NZ")}
        << S{"user/bob/is_online", "user/bob/country_code=NZ"} << S{"AddUserResponse(bob,1)"} << C{};
    // With status 0 the old online flag is removed and no country code is kept, although one was
    // sent.
    QTest::newRow("add user exists offline")
        << S{"user/bob/is_online"} << L{Msg(5).str("bob").u8(1).u32(0).stats(100, 5, 30, 2).str("NZ")}
        << S{"!user/bob/is_online", "!user/bob/country_code"} << S{"AddUserResponse(bob,1)"} << C{};
    // u8 0 means the user does not exist. Nothing else is read, yet the response signal carries 0.
    QTest::newRow("add user does not exist")
        << S{} << L{Msg(5).str("ghost").u8(0)} << S{"!user/ghost/is_online", "!user/ghost/country_code"}
        << S{"AddUserResponse(ghost,0)"} << C{};
    // The statistics reach the signal in the order they were written.
    QTest::newRow("user statistics") << S{} << L{Msg(36).str("carol").stats(2048, 7, 900, 12)} << S{}
                                     << S{"ReceivedUserStats(carol,2048,7,900,12)"} << C{};
    QTest::newRow("address reply with obfuscation")
        << S{"user/dave/user_address_request"} << L{Msg(3).str("dave").u32(0x0A000001).u32(2234).u32(1).u16(2235)}
        << S{"user/dave/user_address=167772161", "user/dave/user_port=2234", "user/dave/user_obfuscated_port=2235",
             "!user/dave/user_address_request"}
        << S{} << C{3};  // the pending request is asked again after login
    QTest::newRow("address reply obfuscation type 0 drops port")
        << S{} << L{Msg(3).str("dave").u32(0x0A000001).u32(2234).u32(0).u16(5000)}
        << S{"user/dave/user_obfuscated_port=0", "user/dave/user_port=2234"} << S{} << C{};
    // A reply nobody asked for is still applied.
    QTest::newRow("address reply not pending still applied")
        << S{} << L{Msg(3).str("erin").u32(1).u32(80).u32(0).u16(0)} << S{"user/erin/user_address=1"} << S{} << C{};
    QTest::newRow("peer connection request obfuscated (4-byte port)")
        << S{}
        << L{Msg(18).str("fay").str("P").u32(0x7F000001).u32(4000).u32(99).u8(1).u32(1).u32(4001), Msg(104).u32(600)}
        << S{"peer_connection_request/*/peer_connection_request_id=99",
             "peer_connection_request/*/peer_connection_type=P",
             "peer_connection_request/*/user=fay",
             "user/fay/user_address=2130706433",
             "user/fay/user_port=4000",
             "user/fay/user_obfuscated_port=4001",
             "user/fay/is_privileged"}
        << S{"WishListWait(600)"} << C{};
    QTest::newRow("peer connection request plain")
        << S{} << L{Msg(18).str("gus").str("F").u32(5).u32(6).u32(7).u8(0).u32(0), Msg(104).u32(60)}
        << S{"peer_connection_request/*/peer_connection_request_id=7", "user/gus/user_obfuscated_port=0",
             "!user/gus/is_privileged"}
        << S{"WishListWait(60)"} << C{};
    // The token 42 is reported. Only Exchange's sentinel token is filtered in Record.
    QTest::newRow("cannot connect") << S{} << L{Msg(1001).u32(42)} << S{} << S{"IndirectPeerConnectionFailure(42)"}
                                    << C{};
    // Every listed name gets the privileged flag.
    QTest::newRow("privileged users") << S{} << L{Msg(69).strs({"hal", "ivy"})}
                                      << S{"user/hal/is_privileged", "user/ivy/is_privileged"} << S{} << C{};
    // The seconds left are stored as the global value and sent in the signal.
    QTest::newRow("own privileges") << S{} << L{Msg(92).i32(86400)}
                                    << S{"global/privileges_time_left/global_value=86400"}
                                    << S{"ReceivedOwnPrivilegesStatus(86400)"} << C{};
}

void TestServerSession::userMessages()
{
    QFETCH(QStringList, setup);
    QFETCH(QList<QByteArray>, messages);
    QFETCH(QStringList, facts);
    QFETCH(QStringList, expectedSignals);
    QFETCH(QList<quint32>, answers);
    // Setup is applied before login because login reacts to it, as the address-reply row shows.
    ApplySetup(setup);
    LogIn();
    // Exchange returns only after every message is handled and every answer has arrived.
    Exchange(messages);
    CheckFacts(facts);
    QCOMPARE(m_signals, expectedSignals);
    // Codes are compared last and exclude the trailing keep-alive.
    QCOMPARE(AnswerCodes(), answers);
}

void TestServerSession::roomMessages_data()
{
    AddMessageColumns();
    using L = QList<QByteArray>;
    using S = QStringList;
    using C = QList<quint32>;

    // A public room entry message: room, users, i32 statuses, a u32 count of statistics, one stats
    // block per user, i32s and country codes. Public rooms have nothing after that.
    const QByteArray enteredPublic = Msg(14)
                                         .str("lobby")
                                         .strs({"amy", "ben"})
                                         .i32s({1, 2})
                                         .u32(2)
                                         .stats(100, 1, 10, 1)
                                         .stats(200, 2, 20, 2)
                                         .i32s({0, 0})
                                         .strs({"DE", "FR"});
    // Entering replaces the room's user list: "old" joined first through code 16 and is gone
    // afterwards. The public room gets no owner.
    QTest::newRow("room entered public") << S{"user/old/is_online"}
                                         << L{Msg(16).str("lobby").str("old").u32(2).stats(1, 1, 1, 1).u32(0).str("US"),
                                              enteredPublic}
                                         << S{"room/lobby/in_room",
                                              "room/lobby/user=amy",
                                              "room/lobby/user=ben",
                                              "!room/lobby/user=old",
                                              "user/amy/average_download_speed=100",
                                              "user/ben/shared_files_count=20",
                                              "user/ben/country_code=FR",
                                              "!room/lobby/room_owner/user"}
                                         << S{} << C{};
    // Operators set by code 148 stay when the entry message carries no owner or operator section.
    QTest::newRow("room entered keeps owner when none sent")
        << S{} << L{Msg(148).str("lobby").strs({"opx"}), enteredPublic} << S{"room/lobby/room_operators/user=opx"}
        << S{} << C{};
    // The private entry adds an owner, "boss", and an operator list that replaces the earlier one,
    // so "stale" is removed.
    QTest::newRow("room entered private with owner and operators") << S{}
                                                                   << L{Msg(148).str("den").strs({"stale"}),
                                                                        Msg(14)
                                                                            .str("den")
                                                                            .strs({"amy"})
                                                                            .i32s({1})
                                                                            .u32(1)
                                                                            .stats(5, 0, 6, 0)
                                                                            .i32s({0})
                                                                            .strs({"SE"})
                                                                            .str("boss")
                                                                            .strs({"amy", "cat"})}
                                                                   << S{"room/den/room_owner/user=boss",
                                                                        "room/den/room_operators/user=amy",
                                                                        "room/den/room_operators/user=cat",
                                                                        "!room/den/room_operators/user=stale",
                                                                        "room/den/user=amy",
                                                                        "user/amy/country_code=SE"}
                                                                   << S{} << C{};
    // Code 16 adds a user to the room with statistics and country. Code 17 removes that user
    // again.
    QTest::newRow("user joined and left")
        << S{}
        << L{Msg(16).str("lobby").str("dan").u32(1).stats(300, 3, 30, 3).u32(0).str("IT"),
             Msg(16).str("lobby").str("eve").u32(1).stats(1, 1, 1, 1).u32(0).str("ES"), Msg(17).str("lobby").str("eve")}
        << S{"room/lobby/user=dan", "!room/lobby/user=eve", "user/dan/average_download_speed=300",
             "user/dan/country_code=IT"}
        << S{} << C{};
    // Leaving with code 15 removes in_room and all the room's users.
    QTest::newRow("room left") << S{"room/lobby/in_room"}
                               << L{Msg(16).str("lobby").str("dan").u32(1).stats(1, 1, 1, 1).u32(0).str("IT"),
                                    Msg(15).str("lobby")}
                               << S{"!room/lobby/in_room", "!room/lobby/user"} << S{} << C{};
    QTest::newRow("room chat") << S{} << L{Msg(13).str("lobby").str("amy").str("hello")} << S{}
                               << S{"RoomChat(lobby,amy,hello)"} << C{};
    // Chat from an ignored user emits no signal.
    QTest::newRow("room chat from ignored user")
        << S{"user/troll/is_ignored"} << L{Msg(13).str("lobby").str("troll").str("spam")} << S{} << S{} << C{};
    // Fields: id, time, user, text, new flag. The client acknowledges with code 23.
    QTest::newRow("private chat acknowledged") << S{} << L{Msg(22).u32(55).u32(1700000000).str("amy").str("hi").u8(1)}
                                               << S{} << S{"PrivateChat(amy,hi,1700000000,1)"} << C{23};
    // Ignored senders are still acknowledged, but no signal is emitted.
    QTest::newRow("private chat from ignored user acknowledged, not shown")
        << S{"user/troll/is_ignored"} << L{Msg(22).u32(56).u32(1).str("troll").str("psst").u8(0)} << S{} << S{}
        << C{23};
    // This message from "server" about privileges also makes the client ask for them with code 92
    // after the acknowledgement.
    QTest::newRow("private chat mentioning privileges asks for them")
        << S{} << L{Msg(22).u32(57).u32(2).str("server").str("Your privileges were extended").u8(0)} << S{}
        << S{"PrivateChat(server,Your privileges were extended,2,0)"} << C{23, 92};
    // Section order: public names, counts, then three private sections (owned, member, operated).
    // The first list is taken in full and turns accept_room_list to "no".
    QTest::newRow("first room list taken whole")
        << S{} << L{Msg(64).strs({"a", "b"}).i32s({3, 4}).strs({}).i32s({}).strs({}).i32s({}).strs({})}
        << S{"room/a/user_count=3", "room/b/user_count=4", "global/accept_room_list/global_value=no"} << S{} << C{};
    // Because accept_room_list is "no", the second list only refreshes counts of rooms already
    // known, and "new" is not created.
    QTest::newRow("unsolicited room list refreshes known rooms only")
        << S{}
        << L{Msg(64).strs({"a"}).i32s({3}).strs({}).i32s({}).strs({}).i32s({}).strs({}),
             Msg(64).strs({"a", "new"}).i32s({9, 1}).strs({}).i32s({}).strs({}).i32s({}).strs({})}
        << S{"room/a/user_count=9", "!room/new"} << S{} << C{};
    // "mine" is owned, "theirs" is a member room and also operated. Rooms missing from the list
    // lose their owner or member flags.
    QTest::newRow("room list private roles")
        << S{"room/gone/is_owner", "room/left/is_member"}
        << L{Msg(64).strs({}).i32s({}).strs({"mine"}).i32s({2}).strs({"theirs"}).i32s({5}).strs({"theirs"})}
        << S{"room/mine/is_owner",       "room/mine/is_private",   "room/mine/is_member",   "room/mine/user_count=2",
             "room/theirs/is_member",    "room/theirs/is_private", "!room/theirs/is_owner", "room/theirs/is_operator",
             "room/theirs/user_count=5", "!room/gone/is_owner",    "!room/left/is_member"}
        << S{} << C{};
    // Code 133 replaces the member list, 134 adds a member and 135 removes one.
    QTest::newRow("private room members replaced, added, removed")
        << S{}
        << L{Msg(133).str("den").strs({"old"}), Msg(133).str("den").strs({"amy", "ben"}),
             Msg(134).str("den").str("cat"), Msg(135).str("den").str("amy")}
        << S{"room/den/room_members/user=ben", "room/den/room_members/user=cat", "!room/den/room_members/user=amy",
             "!room/den/room_members/user=old"}
        << S{} << C{};
    // Code 148 sets the operators, 143 adds one and 144 removes one.
    QTest::newRow("private room operators added and removed")
        << S{} << L{Msg(148).str("den").strs({"amy"}), Msg(143).str("den").str("ben"), Msg(144).str("den").str("amy")}
        << S{"room/den/room_operators/user=ben", "!room/den/room_operators/user=amy"} << S{} << C{};
    // Code 145 marks the client as operator of a room and 146 removes the mark.
    QTest::newRow("made operator, then not") << S{} << L{Msg(145).str("den"), Msg(145).str("hut"), Msg(146).str("hut")}
                                             << S{"room/den/is_operator", "!room/hut/is_operator"} << S{} << C{};
    // Being added with code 139 makes the room private with membership, and the client enters it
    // with code 14.
    QTest::newRow("added to private room enters it")
        << S{} << L{Msg(139).str("club")} << S{"room/club/is_private", "room/club/is_member"} << S{} << C{14};
    // Code 140 removes member, operator and owner flags but keeps the room private.
    QTest::newRow("removed from private room")
        << S{"room/club/is_member", "room/club/is_operator", "room/club/is_owner", "room/club/is_private"}
        << L{Msg(140).str("club")}
        << S{"!room/club/is_member", "!room/club/is_operator", "!room/club/is_owner", "room/club/is_private"} << S{}
        << C{};
    // The setting is stored as "yes" or "no", and the signal carries the byte.
    QTest::newRow("private room adding enabled")
        << S{} << L{Msg(141).u8(1)} << S{"global/accept_private_room_add/global_value=yes"}
        << S{"PrivateRoomAddEnabled(1)"} << C{};
    QTest::newRow("private room adding disabled")
        << S{} << L{Msg(141).u8(0)} << S{"global/accept_private_room_add/global_value=no"}
        << S{"PrivateRoomAddEnabled(0)"} << C{};
}

void TestServerSession::roomMessages()
{
    // QFETCH reads the current row of whichever slot is running, so this body works for the room
    // rows too.
    userMessages();
}

void TestServerSession::searchMessages_data()
{
    AddMessageColumns();
    using L = QList<QByteArray>;
    using S = QStringList;
    using C = QList<quint32>;
    QTest::newRow("parent minimum speed") << S{} << L{Msg(83).i32(1024)} << S{} << S{"DNetParentMinSpeed(1024)"} << C{};
    QTest::newRow("parent speed ratio") << S{} << L{Msg(84).i32(50)} << S{} << S{"DNetParentSpeedConnectionRatio(50)"}
                                        << C{};
    QTest::newRow("wish list interval") << S{} << L{Msg(104).u32(720)} << S{} << S{"WishListWait(720)"} << C{};
    QTest::newRow("delivery report") << S{} << L{Msg(128).i32(-3)} << S{} << S{"DNetDeliveryReport(-3)"} << C{};
    QTest::newRow("reset") << S{} << L{Msg(130)} << S{} << S{"DNetReset"} << C{};
    // Query, u32 count, then pairs of text and i32 rank. Each pair becomes a search_correlation of
    // the query's text item.
    QTest::newRow("correlations") << S{} << L{Msg(153).str("jazz").u32(2).str("blues").i32(5).str("swing").i32(3)}
                                  << S{"search_request_text/jazz/search_correlation/correlation_text=blues",
                                       "search_request_text/jazz/search_correlation/correlation_text=swing",
                                       "search_request_text/jazz/search_correlation/correlation_rank=5"}
                                  << S{"SearchCorrelations(jazz)"} << C{};
    // The second answer replaces every earlier correlation of the same query.
    QTest::newRow("second correlations answer replaces the first")
        << S{}
        << L{Msg(153).str("jazz").u32(2).str("blues").i32(5).str("swing").i32(3),
             Msg(153).str("jazz").u32(1).str("bebop").i32(9)}
        << S{"search_request_text/jazz/search_correlation/correlation_text=bebop",
             "!search_request_text/jazz/search_correlation/correlation_text=blues",
             "!search_request_text/jazz/search_correlation/correlation_text=swing"}
        << S{"SearchCorrelations(jazz)", "SearchCorrelations(jazz)"} << C{};
    // A count of 200000 is rejected, so no pair is read. The query item and the signal still
    // appear.
    QTest::newRow("correlations count above bound reads none")
        << S{} << L{Msg(153).str("rock").u32(200000).str("punk").i32(1)}
        << S{"search_request_text/rock", "!search_request_text/rock/search_correlation"}
        << S{"SearchCorrelations(rock)"} << C{};
}

void TestServerSession::searchMessages()
{
    // Shares userMessages through the common columns.
    userMessages();
}

void TestServerSession::malformedMessagesKeepSession_data()
{
    AddMessageColumns();
    using L = QList<QByteArray>;
    using S = QStringList;
    using C = QList<quint32>;
    // A missing privileged byte still applies the status.
    QTest::newRow("status without privileged flag")
        << S{} << L{Msg(7).str("alice").u32(1)} << S{"user/alice/is_online", "user/alice/is_away"} << S{} << C{};
    // When the status field itself is cut short, the user is not marked online.
    QTest::newRow("status cut inside the status")
        << S{} << L{Msg(7).str("alice").u32(1).cut(2)} << S{"!user/alice/is_online"} << S{} << C{};
    QTest::newRow("address reply without obfuscated port")
        << S{} << L{Msg(3).str("dave").u32(9).u32(2234).u32(1)}
        << S{"user/dave/user_port=2234", "user/dave/user_obfuscated_port=0"} << S{} << C{};
    // A string length running past the end yields empty fields, and the signal is still emitted.
    QTest::newRow("string length past the end")
        << S{} << L{Msg(13).u32(1000).raw("short")} << S{} << S{"RoomChat(,,)"} << C{};
    // 131073 is one above 131072. The string is rejected and the statistics read as zeros.
    QTest::newRow("string length above the bound")
        << S{} << L{Msg(36).u32(131073).raw(QByteArray(64, 'x'))} << S{} << S{"ReceivedUserStats(,0,0,0,0)"} << C{};
    // An oversized room count reads nothing, yet it still counts as the first list and sets
    // accept_room_list to "no".
    QTest::newRow("room list count above bound")
        << S{} << L{Msg(64).u32(0x7fffffff)} << S{"global/accept_room_list/global_value=no"} << S{} << C{};
    // A negative statistics count leaves the users in the room with zero statistics.
    QTest::newRow("room entered with negative statistics count")
        << S{} << L{Msg(14).str("lobby").strs({"amy"}).i32s({1}).i32(-5)}
        << S{"room/lobby/in_room", "room/lobby/user=amy", "user/amy/average_download_speed=0"} << S{} << C{};
    // A cut private chat is still acknowledged with code 23 and signalled with empty fields.
    QTest::newRow("private chat cut short still acknowledged")
        << S{} << L{Msg(22).u32(77).cut(1)} << S{} << S{"PrivateChat(,,0,0)"} << C{23};
    // An oversized parent count reads no entries.
    QTest::newRow("possible parents count above bound")
        << S{} << L{Msg(102).i32(131073).str("x").u32(1).u32(2)} << S{} << S{"DNetPossibleParents()"} << C{};
    // Every handled code with an empty body. The signals follow the codes in order. The answers
    // are 23 for the private chat and 14 for entering the room from code 139.
    QTest::newRow("empty messages of every code")
        << S{} << L{Msg(3),   Msg(5),   Msg(7),   Msg(13),  Msg(14),  Msg(15),  Msg(16),  Msg(17),
                    Msg(18),  Msg(22),  Msg(36),  Msg(64),  Msg(69),  Msg(83),  Msg(84),  Msg(92),
                    Msg(102), Msg(104), Msg(128), Msg(133), Msg(134), Msg(135), Msg(139), Msg(140),
                    Msg(141), Msg(143), Msg(144), Msg(145), Msg(146), Msg(148), Msg(153)}
        << S{"!room//in_room"}
        << S{"AddUserResponse(,0)",
             "RoomChat(,,)",
             "PrivateChat(,,0,0)",
             "ReceivedUserStats(,0,0,0,0)",
             "DNetParentMinSpeed(0)",
             "DNetParentSpeedConnectionRatio(0)",
             "ReceivedOwnPrivilegesStatus(0)",
             "DNetPossibleParents()",
             "WishListWait(0)",
             "DNetDeliveryReport(0)",
             "PrivateRoomAddEnabled(0)",
             "SearchCorrelations()"}
        << C{23, 14};
}

void TestServerSession::malformedMessagesKeepSession()
{
    // Shares userMessages through the common columns.
    userMessages();
}

// ---- Search ----

void TestServerSession::fileSearchTokensAndItems()
{
    // Before login: nothing is sent, yet the item and the signal are made.
    QCOMPARE(m_server->FileSearch("early", false), 1u);
    // Search tokens start at 1, and the request item and signal are made even with no session.
    QCOMPARE(m_signals, QStringList{"SearchRequested(1,early,0)"});
    CheckFacts({"search_request/1/search_request_text=early", "!search_request/1/wishlist_search"});
    LogIn();
    // Tokens keep counting across login, from 1 to 2 and 3.
    QCOMPARE(m_server->FileSearch("wish", true), 2u);
    QCOMPARE(m_server->FileSearch("early", false), 3u);
    // Connection request tokens are counted apart.
    QCOMPARE(m_server->SendIndirectConnectionRequest("bob", "P"), 1u);
    QCOMPARE(m_server->SendIndirectConnectionRequest("bob", "F"), 2u);
    // Both "early" searches share one search_request_text item, so only two text items exist.
    CheckFacts({"search_request/2/search_request_text=wish", "search_request/2/wishlist_search",
                "search_request/3/search_request_text=early", "search_request_text/early"});
    QCOMPARE(d.GetType("search_request_text")->ItemCount(), std::size_t(2));
    QCOMPARE(m_signals, (QStringList{"SearchRequested(2,wish,1)", "SearchRequested(3,early,0)"}));
    Exchange({});
    // The search made before login was never sent. The rest go out in call order: wish list 103,
    // search 26, then two connection requests 18.
    QCOMPARE(AnswerCodes(), (QList<quint32>{103, 26, 18, 18}));
}

void TestServerSession::possibleParents_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected");
    // Each entry is a name followed by two u32 values, and both entries arrive.
    QTest::newRow("two parents") << Msg(102).i32(2).str("p1").u32(16777343).u32(2234).str("p2").u32(5).u32(6).bytes()
                                 << "DNetPossibleParents(p1@16777343:2234 p2@5:6)";
    // The count says 2, but the second entry lacks its last u32, so only the complete one is
    // reported.
    QTest::newRow("count 2, one complete entry")
        << Msg(102).i32(2).str("p1").u32(1).u32(2).str("p2").u32(5).bytes() << "DNetPossibleParents(p1@1:2)";
    // A count of 0 still emits the signal, with an empty list.
    QTest::newRow("none") << Msg(102).i32(0).bytes() << "DNetPossibleParents()";
}

void TestServerSession::possibleParents()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    LogIn();
    // The parents message is the only one in the exchange.
    Exchange({message});
    QCOMPARE(m_signals, QStringList{expected});
}

void TestServerSession::distributedMessageStream()
{
    LogIn();
    // After code 93 the rest of the message is handed on unread. The expected hex is the u8 3
    // followed by the u32 low byte first.
    Exchange({Msg(93).u8(3).u32(0xAABBCCDD)});
    QCOMPARE(m_signals, QStringList{"DNetMessage(03ddccbbaa)"});
}

// Runs the tests with a core application and no GUI. Its event loop delivers the socket and signal
// events that the QTRY macros and spies wait on.
QTEST_GUILESS_MAIN(TestServerSession)
#include "test_server_session.moc"
