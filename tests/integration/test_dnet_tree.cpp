// Four real fernwave clients and fernwave-server form a distributed search
// tree on 127.0.0.1; a search then reaches every client through it. Each
// server user may take two children, so the last client can only join below
// one of the first client's children. The searcher lives in this process:
// the real server session and peer messenger, which receive the answers.

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "peer/PeerSchema.h"
#include "shares/SharedFoldersManager.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"

namespace {
constexpr int kWaitMs = 90000;

// Each client's files: the query "sharedtune" matches all of them but the third's.
const char* const kFiles[] = {"sharedtune first.txt", "sharedtune second.txt", "othertune third.txt",
                              "sharedtune fourth.txt"};
}  // namespace

class TestDNetTree : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void searchReachesEveryBranch();

private:
    struct Client {
        QString name;
        std::unique_ptr<ClientProcess> process;
    };

    bool WriteDataFile(const Client& client, const QString& shareFolder);
    bool StartClient(Client& client, const QString& file);
    bool WaitFor(Client& client, const QByteArray& marker);
    // Parent per client from the adoption lines, level from the last level line.
    QString ParentOf(Client& client);
    int LevelOf(Client& client);
    QString Dump();
    // The condition, with every process's log printed when it is false.
    bool Explain(bool ok);

    std::unique_ptr<DataSaver> m_saver;
    std::unique_ptr<SharedFoldersManager> m_shares;
    QTemporaryDir m_dir;
    ServerProcess m_server;
    std::vector<Client> m_clients;
};

void TestDNetTree::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    qRegisterMetaType<ItemPtr>("ItemPtr");
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    Server::CreateData();
    // In the program's order: the peer layer's part, then the shares'.
    PeerSchema::Create();
    m_shares = std::make_unique<SharedFoldersManager>();
    // 1024 bytes/s for everyone and 5 tenths of a KiB/s per child: two
    // children each. Parents are offered every second.
    QVERIFY(
        m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite")),
                       {QStringLiteral("--parent-interval"), QStringLiteral("1"), QStringLiteral("--parent-min-speed"),
                        QStringLiteral("1"), QStringLiteral("--parent-speed-ratio"), QStringLiteral("5"),
                        QStringLiteral("--initial-upload-speed"), QStringLiteral("1024")}));
}

void TestDNetTree::cleanupTestCase()
{
    for (Client& c : m_clients) {
        if (c.process) {
            const int status = c.process->Stop();
            if (status != 0)
                qWarning("%s exited with %d:\n%s", qPrintable(c.name), status, c.process->Output().constData());
        }
    }
    m_shares.reset();
    QCOMPARE(m_server.Stop(), 0);
}

bool TestDNetTree::WriteDataFile(const Client& client, const QString& shareFolder)
{
    d.RemoveAllItems();
    SetSetting("username", Value(client.name));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("use_upnp", Value("no"));
    // Shared with everyone, indexed before the client starts.
    QSignalSpy walked(m_shares.get(), &SharedFoldersManager::SharedFolderWalked);
    m_shares->AddSharedFolder(shareFolder) += d.GetType("shared_public")->GetGlobalNullItem();
    if (!walked.wait(30000) || m_shares->IsWalking())
        return false;
    return m_saver->Save(client.process->DataFile());
}

bool TestDNetTree::StartClient(Client& client, const QString& file)
{
    const QString folder = m_dir.filePath(QStringLiteral("share-") + client.name);
    QDir().mkpath(folder);
    QFile f(folder + QLatin1Char('/') + file);
    if (!f.open(QIODevice::WriteOnly) || f.write("fixture") != 7)
        return false;
    f.close();
    client.process = std::make_unique<ClientProcess>();
    return WriteDataFile(client, folder) && client.process->Start();
}

bool TestDNetTree::WaitFor(Client& client, const QByteArray& marker)
{
    return client.process->WaitForOutput(marker, kWaitMs);
}

QString TestDNetTree::ParentOf(Client& client)
{
    static const QRegularExpression adopted(
        QStringLiteral("Received first search request from parent candidate (\\S+), adopting as parent\\."));
    QString parent;
    auto it = adopted.globalMatch(QString::fromUtf8(client.process->Output()));
    while (it.hasNext())
        parent = it.next().captured(1);
    return parent;
}

int TestDNetTree::LevelOf(Client& client)
{
    static const QRegularExpression level(
        QStringLiteral("(?:Level recorded as|Received level from parent, updating to) (-?\\d+)"));
    if (ParentOf(client).isEmpty())
        return 0;  // a root
    int last = -1;
    auto it = level.globalMatch(QString::fromUtf8(client.process->Output()));
    while (it.hasNext())
        last = it.next().captured(1).toInt();
    return last;
}

QString TestDNetTree::Dump()
{
    QString text;
    for (Client& c : m_clients) {
        if (c.process)
            text += c.name + QStringLiteral(":\n") + QString::fromUtf8(c.process->Output()) + QLatin1Char('\n');
    }
    return text + QStringLiteral("server:\n") + QString::fromUtf8(m_server.Log());
}

bool TestDNetTree::Explain(bool ok)
{
    if (!ok)
        qWarning().noquote() << Dump();
    return ok;
}

void TestDNetTree::searchReachesEveryBranch()
{
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch() % 100000);
    for (int n = 0; n < 4; ++n)
        m_clients.push_back({QStringLiteral("tree%1u%2").arg(stamp).arg(n + 1), nullptr});
    Client& first = m_clients[0];
    Client& second = m_clients[1];
    Client& third = m_clients[2];
    Client& fourth = m_clients[3];
    const QByteArray canParent = "Status changed, sending notification.";
    auto childOf = [](const Client& c) -> QByteArray { return "Child connection accepted from " + c.name.toUtf8(); };

    // One at a time, so that each is offered the parents that still have room.
    QVERIFY(StartClient(first, QString::fromLatin1(kFiles[0])));
    QVERIFY(Explain(WaitFor(first, canParent)));
    QVERIFY(StartClient(second, QString::fromLatin1(kFiles[1])));
    QVERIFY(Explain(WaitFor(second, canParent) && WaitFor(first, childOf(second))));
    QVERIFY(StartClient(third, QString::fromLatin1(kFiles[2])));
    QVERIFY(Explain(WaitFor(third, canParent) && WaitFor(first, childOf(third)) &&
                    WaitFor(first, "Currently have 2 child connections, max capacity 2")));
    // The first client has its two children and told the server: the fourth
    // is never offered it.
    QVERIFY(StartClient(fourth, QString::fromLatin1(kFiles[3])));
    QVERIFY(Explain(WaitFor(fourth, canParent) && WaitFor(fourth, "Adding as possible parent candidate")));
    QVERIFY(Explain(
        !fourth.process->Output().contains(QByteArray("Attempting parent connection to " + first.name.toUtf8()))));
    // The one search below passes each client once: the fourth adopts a parent
    // only if that candidate has taken it as a child by then. Its own end of the
    // connection is ready first; the candidate's end follows when it has read
    // the greeting.
    const bool belowCandidate = QTest::qWaitFor(
        [&] {
            for (Client* c : {&second, &third}) {
                if (c->process->Output().contains(childOf(fourth)) &&
                    fourth.process->Output().contains(
                        QByteArray("Parent connection to user " + c->name.toUtf8() + " accepted")))
                    return true;
            }
            return false;
        },
        kWaitMs);
    QVERIFY(Explain(belowCandidate));

    // The searcher, in this process.
    d.RemoveAllItems();
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_server.Port())));
    const QString searcher = QStringLiteral("tree%1seeker").arg(stamp);
    SetSetting("username", Value(searcher));
    SetSetting("password", Value("pw"));
    SetSetting("listening_port_any", Value("yes"));
    // Runs last, after the messenger and the session are gone, also when a check fails.
    const auto forgetSession = qScopeGuard([] { gp_server = nullptr; });
    auto session = std::make_unique<Server>();
    gp_server = session.get();
    auto messenger = std::make_unique<PeerMessenger>();
    messenger->DataLoaded();
    QSignalSpy connected(session.get(), &Server::Connected);
    session->Connect();
    QVERIFY(connected.wait(60000));

    // A first search that nobody can answer: candidates that deliver it become parents.
    session->FileSearch(QStringLiteral("nothingmatchesthis"), false);
    for (Client* c : {&second, &third, &fourth})
        QVERIFY(Explain(WaitFor(*c, "adopting as parent.")));
    // Levels settle as they travel down: each is one below its parent's.
    std::map<QString, Client*> byName;
    for (Client& c : m_clients)
        byName[c.name] = &c;
    const bool settled = QTest::qWaitFor(
        [&] {
            for (Client& c : m_clients) {
                const QString parent = ParentOf(c);
                if (!parent.isEmpty() && (!byName.count(parent) || LevelOf(c) != LevelOf(*byName[parent]) + 1))
                    return false;
            }
            return true;
        },
        kWaitMs);
    QVERIFY(Explain(settled));

    qInfo("Tree that formed:");
    int deepest = 0;
    for (Client& c : m_clients) {
        const QString parent = ParentOf(c);
        deepest = qMax(deepest, LevelOf(c));
        qInfo("  %s: level %d, parent %s", qPrintable(c.name), LevelOf(c),
              parent.isEmpty() ? "none (root)" : qPrintable(parent));
    }
    QVERIFY(ParentOf(first).isEmpty());
    QCOMPARE(ParentOf(second), first.name);
    QVERIFY(Explain(deepest >= 2));
    QVERIFY(ParentOf(fourth) == second.name || ParentOf(fourth) == third.name);

    // The real search: every client holding a match answers, however deep.
    QSignalSpy results(messenger.get(), &PeerMessenger::SearchResults);
    auto answered = [&](uint token) {
        std::set<QString> users;
        for (const QList<QVariant>& r : results) {
            const ItemPtr item = r.at(0).value<ItemPtr>();
            if (item && item["search_request"].AsString() == QString::number(token))
                users.insert(item["user"].AsString());
        }
        return users;
    };
    const uint token = session->FileSearch(QStringLiteral("sharedtune"), false);
    const std::set<QString> matching{first.name, second.name, fourth.name};
    QVERIFY(Explain(QTest::qWaitFor([&] { return answered(token) == matching; }, kWaitMs)));

    // A search that only the third client can answer comes down the same
    // connections after the first: once its answer is in, the third client
    // has had the first search too, and it did not answer it.
    const uint other = session->FileSearch(QStringLiteral("othertune"), false);
    QVERIFY(Explain(QTest::qWaitFor([&] { return answered(other).count(third.name) == 1; }, kWaitMs)));
    QCOMPARE(answered(other), std::set<QString>{third.name});
    QCOMPARE(answered(token), matching);

    messenger.reset();
    session.reset();
}

QTEST_GUILESS_MAIN(TestDNetTree)
#include "test_dnet_tree.moc"
