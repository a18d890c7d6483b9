/*
 * Starts a real server with its own accounts file, writes a data file for each of two clients that
 * names the server's port and a room to join at start, then runs both client programs. A third
 * session built from raw messages polls until the server reports both users with a positive value,
 * and until entering that room lists both of them as members. The server must be up before the
 * data files are written, because they carry its port.
 */
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/RawSession.h"
#include "tests/integration/ServerProcess.h"

using namespace RawSession;

// Two real clients log in to a real fernwave-server on 127.0.0.1, as two
// people on one machine would, and meet in a room they join at start.
class TestTwoClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void clientsLogInAndSeeEachOther();

private:
    void WriteDataFile(const ClientProcess& client, const std::string& user);

    std::unique_ptr<DataSaver> m_saver;
    QTemporaryDir m_dir;
    ServerProcess m_server;
};

void TestTwoClients::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    // The part of the schema the data files below need.
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    ServerSchema::Create();
}

void TestTwoClients::WriteDataFile(const ClientProcess& client, const std::string& user)
{
    // Clearing the shared store first keeps one client's settings out of the other's file, since
    // the two calls save one after the other from the same store.
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw-" + user));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("use_upnp", Value("no"));
    // Gives the room "lobby" an autojoin item, so each client enters it on its own at start.
    d.GetType("room")->GetItem(Value("lobby")).NewItem("room_autojoin");
    QVERIFY(m_saver->Save(client.DataFile()));
}

void TestTwoClients::clientsLogInAndSeeEachOther()
{
    // Started here rather than in initTestCase, but before the data files are written, because
    // WriteDataFile reads the server's port.
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite"))));
    ClientProcess alice, bob;
    WriteDataFile(alice, "alice");
    WriteDataFile(bob, "bob");
    QVERIFY(alice.Start());
    QVERIFY(bob.Start());

    // A third person watches both and enters the room they joined at start.
    Client carol;
    QVERIFY(carol.Connect(m_server.Port()));
    QVERIFY(carol.Login("carol", "pw"));
    for (const std::string name : {"alice", "bob"}) {
        // Each attempt sends a fresh code-5 request. A reply counts only when it echoes the name,
        // its byte is nonzero and the 32-bit value after it is above zero; qWaitFor retries for up
        // to 60 seconds.
        const bool online = QTest::qWaitFor(
            [&] {
                carol.Send(quint32(5), name);
                auto reply = carol.Wait(5);
                if (!reply || Str(*reply) != name || !Get<quint8>(*reply))
                    return false;
                return Get<quint32>(*reply) > 0;
            },
            60000);
        QVERIFY2(online,
                 qPrintable(QString::fromStdString(name) + QLatin1String(" did not come online\n") +
                            QString::fromUtf8(m_server.Log())));
    }
    QStringList members;
    // The code-15 message goes out after every answered code-14 request, whether or not both names
    // were present. members keeps the last list read, which becomes the failure message.
    const bool together = QTest::qWaitFor(
        [&] {
            carol.Send(quint32(14), "lobby"s, quint32(0));
            auto entered = carol.Wait(14);
            if (!entered || Str(*entered) != "lobby")
                return false;
            members = Names(StrList(*entered));
            carol.Send(quint32(15), "lobby"s);
            return members.contains(QStringLiteral("alice")) && members.contains(QStringLiteral("bob"));
        },
        60000);
    QVERIFY2(together, qPrintable(members.join(QLatin1Char(' '))));
    // Both report the login in their own diagnostics log.
    QVERIFY(alice.WaitForOutput("Logged in."));
    QVERIFY(bob.WaitForOutput("Logged in."));

    QCOMPARE(alice.Stop(), 0);
    QCOMPARE(bob.Stop(), 0);
    QCOMPARE(m_server.Stop(), 0);
    QVERIFY(!alice.Output().contains("pw-alice"));
}

QTEST_GUILESS_MAIN(TestTwoClients)
#include "test_two_clients.moc"
