// Two real clients meet in a room of a real fernwave-server and chat there
// and in private, driven through their widgets as two people would: each
// sees the other in the member list with a flag, a private message typed
// into one arrives in the other's chat form, and both keep their logs.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/DrivenClient.h"
#include "tests/integration/ServerProcess.h"

namespace {
constexpr int kWaitMs = 90000;

QByteArray Contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class TestChatClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void twoPeopleChat();

private:
    void WriteDataFile(const ClientProcess& client, const std::string& user);

    std::unique_ptr<DataSaver> m_saver;
    QTemporaryDir m_dir;
    ServerProcess m_server;
};

void TestChatClients::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    ServerSchema::Create();
}

void TestChatClients::WriteDataFile(const ClientProcess& client, const std::string& user)
{
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw-" + user));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("use_upnp", Value("no"));
    d.GetType("room")->GetItem(Value("lobby")).NewItem("room_autojoin");
    QVERIFY(m_saver->Save(client.DataFile()));
}

void TestChatClients::twoPeopleChat()
{
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite"))));  // every user from "NZ"
    DrivenClient alice, bob;
    WriteDataFile(alice.process, "alice");
    WriteDataFile(bob.process, "bob");
    for (DrivenClient* c : {&alice, &bob})
        QVERIFY(c->process.Start());

    // Each sees the other in the room, with the flag of the country.
    const QString aliceMembers = QStringLiteral("roomMembers@Members of lobby");
    QVERIFY2(alice.AskUntil(QStringLiteral("rows ") + aliceMembers, QStringLiteral("bob|1")).contains("bob|1"),
             alice.process.Output().right(3000).constData());
    QVERIFY(bob.AskUntil(QStringLiteral("rows ") + aliceMembers, QStringLiteral("alice|1")).contains("alice|1"));

    // Alice picks "Message user" on bob's row and types.
    QCOMPARE(alice.Ask(QStringLiteral("menu %1|bob|Message user").arg(aliceMembers)), QStringLiteral("ok "));
    QCOMPARE(alice.Ask(QStringLiteral("type hello bob, /me is here")), QStringLiteral("ok "));
    QCOMPARE(alice.Ask(QStringLiteral("key Return")), QStringLiteral("ok "));
    QVERIFY(alice.AskUntil(QStringLiteral("text privateChatPane@Chat with bob"), QStringLiteral("hello bob"))
                .contains("[alice] hello bob, /me is here"));
    const QString bobSees =
        bob.AskUntil(QStringLiteral("text privateChatPane@Chat with alice"), QStringLiteral("hello bob"));
    QVERIFY2(bobSees.contains("[alice] hello bob, /me is here"), qPrintable(bobSees));

    const QString aliceLog = alice.process.Home() + QStringLiteral("/Fernwave Chat Logs/Users/bob.log");
    const QString bobLog = bob.process.Home() + QStringLiteral("/Fernwave Chat Logs/Users/alice.log");
    QVERIFY(QTest::qWaitFor([&] { return Contents(bobLog).contains("][alice] hello bob, /me is here\n"); }, kWaitMs));
    QVERIFY(Contents(aliceLog).contains("][alice] hello bob, /me is here\n"));

    // Bob answers in the room; both panes and both room logs show it.
    QCOMPARE(bob.Ask(QStringLiteral("focus roomChatInput@Message to lobby")), QStringLiteral("ok "));
    QCOMPARE(bob.Ask(QStringLiteral("type /me waves")), QStringLiteral("ok "));
    QCOMPARE(bob.Ask(QStringLiteral("key Return")), QStringLiteral("ok "));
    const QString aliceRoom =
        alice.AskUntil(QStringLiteral("text roomChatPane@Chat in lobby"), QStringLiteral("bob waves"));
    QVERIFY2(aliceRoom.contains("* bob waves"),
             qPrintable(QStringLiteral("alice's room pane: %1\n--- alice:\n%2\n--- bob:\n%3\n--- server:\n%4")
                            .arg(aliceRoom, QString::fromUtf8(alice.process.Output().right(6000)),
                                 QString::fromUtf8(bob.process.Output().right(6000)),
                                 QString::fromUtf8(m_server.Log().right(3000)))));
    const QString roomLog = QStringLiteral("/Fernwave Chat Logs/Rooms/lobby.log");
    QVERIFY(
        QTest::qWaitFor([&] { return Contents(alice.process.Home() + roomLog).contains("] * bob waves\n"); }, kWaitMs));
    QVERIFY(
        QTest::qWaitFor([&] { return Contents(bob.process.Home() + roomLog).contains("] * bob waves\n"); }, kWaitMs));

    QCOMPARE(alice.process.Stop(), 0);
    QCOMPARE(bob.process.Stop(), 0);
    QCOMPARE(m_server.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestChatClients)
#include "test_chat_clients.moc"
