// The upload queue: requests, refusals, serving order, slots, the speed limit
// and the release of a running upload, with a scripted peer on 127.0.0.1 that
// records the exact messages the queue sends.

#include <QtTest>

#include <QHostAddress>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <list>
#include <memory>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "net/ServerSchema.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"
#include "transfers/UploadThread.h"

#include "tests/net/ScriptedPeer.h"
#include "tests/net/ScriptedServer.h"
#include "tests/net/WireBytes.h"
#include "tests/shares/ShareFixture.h"

using namespace WireBytes;

namespace {
QByteArray le64(qint64 v)
{
    return le32(quint32(quint64(v))) + le32(quint32(quint64(v) >> 32));
}

ItemPtr User(const QString& name)
{
    return d.GetType("user")->GetItem(Value(name));
}

QString Status(ItemPtr entry)
{
    return entry["upload_entry_status"].AsString();
}
}  // namespace

class TestUploadQueue : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void queuedRequestStartsWithTransferRequest();
    void userComingOnlineIsServed();
    void savedLimitAppliesAfterLoad();
    void notSharedIsDenied_data();
    void notSharedIsDenied();
    void perUserLimit();
    void repeatedRequest_data();
    void repeatedRequest();
    void servingOrder_data();
    void servingOrder();
    void placeInLine_data();
    void placeInLine();
    void loweringSlots();
    void speedLimit_data();
    void speedLimit();
    void leavingActiveStatusReleases_data();
    void leavingActiveStatusReleases();
    void removeRunningUploadFreesSlot();
    void addUploadOffersFirst();
    void emptyShareCheck_data();
    void emptyShareCheck();
    void acceptsUnaskedUploads_data();
    void acceptsUnaskedUploads();
    void unshareUser();
    void requestDuringIndexingWaits();

private:
    // The virtual path of a file of the shared folder, as a requester sends it.
    QString Wire(const QString& name) const;
    QString WireMany(int n) const;
    ItemPtr Entry(const QString& user, const QString& name);
    ItemPtr Request(const QString& user, const QString& name);
    // A message sent to the peer after the action under test: arriving next
    // proves that the action itself sent nothing.
    bool NothingSentBefore(const char* tag);
    // The private chat messages the server received for a user, once every
    // frame sent so far has arrived.
    QStringList PrivateChatsTo(const QByteArray& user);
    void SetPriority5(const QString& user);

    QTemporaryDir m_home;
    QString m_share;
    QString m_many;
    QStringList m_log;
    std::unique_ptr<ScriptedServer> m_script;
    std::unique_ptr<Server> m_server;
    std::unique_ptr<PeerMessenger> m_messenger;
    std::unique_ptr<SharedFoldersManager> m_shares;
    std::unique_ptr<TransferQueueManager> m_manager;
    std::unique_ptr<ScriptedPeer> m_peer;
};

QString TestUploadQueue::Wire(const QString& name) const
{
    return QString(m_share + "/" + name).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString TestUploadQueue::WireMany(int n) const
{
    return QString(m_many + "/m" + QString::number(n) + ".mp3").replace(QLatin1Char('/'), QLatin1Char('\\'));
}

ItemPtr TestUploadQueue::Entry(const QString& user, const QString& name)
{
    ItemPtr file = m_shares->GetSharedFileItem(m_share + "/" + name);
    return d.GetItem(User(user), file, "upload_entry");
}

ItemPtr TestUploadQueue::Request(const QString& user, const QString& name)
{
    m_manager->OnQueueUploadRequested(user, Wire(name));
    return Entry(user, name);
}

bool TestUploadQueue::NothingSentBefore(const char* tag)
{
    MemStream marker;
    marker.Write(quint32(52));
    marker.Write(std::string(tag));
    m_messenger->SendMessage(QStringLiteral("peer"), marker);
    if (!QTest::qWaitFor([&] { return m_peer->has(); }, 5000))
        return false;
    const QByteArray next = m_peer->take();
    if (next != le32(52) + str(tag)) {
        qWarning() << "unexpected message" << next.toHex();
        return false;
    }
    return true;
}

QStringList TestUploadQueue::PrivateChatsTo(const QByteArray& user)
{
    m_server->SendPrivateChat(QStringLiteral("marker"), QStringLiteral("end"));
    const QByteArray marker = str("marker") + str("end");
    auto arrived = [&] {
        for (const ScriptedServer::Frame& frame : m_script->Frames())
            if (frame.code == 22 && frame.body == marker)
                return true;
        return false;
    };
    if (!QTest::qWaitFor(arrived, 5000))
        return {QStringLiteral("<no marker>")};
    QStringList texts;
    for (const ScriptedServer::Frame& frame : m_script->Frames())
        if (frame.code == 22 && frame.body.startsWith(str(user)))
            texts << QString::fromUtf8(frame.body.mid(str(user).size() + 4));
    m_script->ClearFrames();
    return texts;
}

void TestUploadQueue::SetPriority5(const QString& user)
{
    ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
    group += d.GetType("group_download_priority")->GetItem(Value(5));
    ItemPtr listed = User(user)["in_user_list"];
    if (!listed)
        listed = User(user) += d.GetType("in_user_list")->NewItem();
    listed += group;
}

void TestUploadQueue::initTestCase()
{
    QVERIFY(m_home.isValid());
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(m_home.path()));
    CreateSettingsSchema();
    ServerSchema::Create();
    SetSetting("username", Value("me"));
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("transfer_req_counter", Value(41));

    // A logged-in session, to see what the queue asks of the server.
    m_script = std::make_unique<ScriptedServer>();
    QVERIFY(m_script->IsListening());
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(m_script->Port())));
    SetSetting("password", Value("pw"));
    m_server = std::make_unique<Server>();
    gp_server = m_server.get();
    m_server->Connect();
    QTRY_COMPARE(m_script->CountCode(1), 1);
    m_script->Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    QTRY_VERIFY(m_server->IsConnected());

    m_messenger = std::make_unique<PeerMessenger>();
    // A counter saved by an earlier run starts again.
    m_messenger->DataLoaded();
    QVERIFY(m_messenger->ListeningPort() != 0);
    QCOMPARE(GetSetting("transfer_req_counter"), QStringLiteral("1"));
    m_shares = std::make_unique<SharedFoldersManager>();

    m_share = m_home.path() + "/share";
    for (int n = 1; n <= 6; ++n)
        QVERIFY(MakeFile(m_share + "/f" + QString::number(n) + ".mp3", QByteArray(100 * n, 'x')));
    m_many = m_home.path() + "/many";
    for (int n = 1; n <= 201; ++n)
        QVERIFY(MakeFile(m_many + "/m" + QString::number(n) + ".mp3"));
    QVERIFY(MakeFile(m_home.path() + "/private/secret.mp3"));
    m_shares->AddSharedFolder(m_share) += Flag("shared_public");
    m_shares->AddSharedFolder(m_many) += Flag("shared_public");
    m_shares->AddSharedFolder(m_home.path() + "/private") += Flag("shared_userlist");
    QVERIFY(WaitUntilIdle(m_shares.get()));

    m_manager = std::make_unique<TransferQueueManager>();
    // Stored at construction, before a saved graph would replace them.
    QCOMPARE(GetSetting("upload_slots"), QStringLiteral("1"));
    QCOMPARE(GetSetting("max_queued_uploads_per_user"), QStringLiteral("200"));
    QCOMPARE(GetSetting("upload_speed_limit"), QStringLiteral("0"));
    QCOMPARE(GetSetting("upload_speed_limit_enabled"), QStringLiteral("no"));
    QCOMPARE(GetSetting("check_for_empty_shares"), QStringLiteral("no"));
    QCOMPARE(GetSetting("empty_share_message"),
             QStringLiteral("It looks like you're not sharing any files. Please share something before "
                            "downloading anything from my own shares. Thanks."));
    for (const char* status : {"requesting", "connecting", "uploading"})
        QVERIFY(d.GetType("upload_entry_status")->GetItem(Value(status)).IsConnected("is_active"));
    for (const char* status : {"queued", "complete", "denied", "aborted", "local error"})
        QVERIFY(!d.GetType("upload_entry_status")->GetItem(Value(status)).IsConnected("is_active"));

    m_peer = std::make_unique<ScriptedPeer>();
    m_peer->socket.connectToHost(QHostAddress::LocalHost, m_messenger->ListeningPort());
    QVERIFY(m_peer->socket.waitForConnected(5000));
    m_peer->send(QByteArray(1, char(1)) + str("peer") + str("P") + le32(0));
    QTRY_VERIFY(User("peer")["peer_socket"]);

    SetLogSink(
        [this](const QString& category, int, const QString& message, ItemPtr) { m_log << category + ": " + message; });
}

void TestUploadQueue::cleanupTestCase()
{
    SetLogSink({});
    m_peer.reset();
    m_manager.reset();
    m_messenger.reset();
    m_shares.reset();
    gp_server = nullptr;
    m_server.reset();
    m_script.reset();
}

void TestUploadQueue::init()
{
    for (const char* flag :
         {"is_online", "is_privileged", "unshared", "empty_share_check_status", "sent_empty_share_warning_message"})
        g("user").Disconnect(flag);
    for (ItemPtr entry : g("upload_entry"))
        m_manager->RemoveUpload(entry);
    g("in_user_list").Remove();
    g("user_list_group").Remove();
    SetSetting("upload_slots", Value(1));
    SetSetting("max_queued_uploads_per_user", Value(200));
    SetSetting("upload_speed_limit", Value(0));
    SetSetting("upload_speed_limit_enabled", Value("no"));
    SetSetting("check_for_empty_shares", Value("no"));
    SetSetting("accept_userlist_uploads", Value("no"));
    m_manager->DetermineUploadSpeedLimit();
    m_log.clear();
    QVERIFY(NothingSentBefore("init"));
    // Drops the server frames of the set-up and of earlier tests.
    PrivateChatsTo("");
}

void TestUploadQueue::queuedRequestStartsWithTransferRequest()
{
    User("peer") += Flag("is_online");
    SetSetting("transfer_req_counter", Value(7));
    const long long order = GetSettingInt("transfer_order_counter");

    m_peer->send(le32(43) + str(Wire("f2.mp3").toUtf8()));
    // The request opens the negotiation at once: a free slot, an online user.
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(40) + le32(1) + le32(7) + str(Wire("f2.mp3").toUtf8()) + le64(200));

    ItemPtr entry = Entry("peer", "f2.mp3");
    QVERIFY(entry);
    QCOMPARE(Status(entry), QStringLiteral("requesting"));
    QCOMPARE(entry["transfer_req"].AsUInt(), 7u);
    QCOMPARE(GetSetting("transfer_req_counter"), QStringLiteral("8"));
    QCOMPARE(entry["filename_as_requested"].AsString(), Wire("f2.mp3"));
    QCOMPARE(entry["upload_order"].AsInt64(), order);
    QCOMPARE(GetSettingInt("transfer_order_counter"), order + 1);
    QVERIFY(entry["last_status_change_time"]);
    QVERIFY(m_log.contains("Transfer Queue: Queue upload requested by peer for file " + Wire("f2.mp3")));
    // The server is asked to report the requester's status.
    QTRY_VERIFY(std::any_of(m_script->Frames().begin(), m_script->Frames().end(),
                            [](const ScriptedServer::Frame& f) { return f.code == 5 && f.body == str("peer"); }));
    QVERIFY(!m_manager->IsFreeToUpload());
    QCOMPARE(m_manager->QueuedUploadCount(), 0);

    // The next request of the same user waits for the first to end.
    m_peer->send(le32(43) + str(Wire("f3.mp3").toUtf8()));
    QTRY_VERIFY(Entry("peer", "f3.mp3"));
    QCOMPARE(Status(Entry("peer", "f3.mp3")), QStringLiteral("queued"));
    QCOMPARE(m_manager->QueuedUploadCount(), 1);
    QVERIFY(NothingSentBefore("second"));
}

void TestUploadQueue::userComingOnlineIsServed()
{
    ItemPtr entry = Request("peer", "f1.mp3");
    QCOMPARE(Status(entry), QStringLiteral("queued"));
    QVERIFY(NothingSentBefore("offline"));

    User("peer") += Flag("is_online");
    QCOMPARE(Status(entry), QStringLiteral("requesting"));
    QTRY_VERIFY(m_peer->has());
    QVERIFY(m_peer->take().startsWith(QByteArray(le32(40) + le32(1))));
}

void TestUploadQueue::savedLimitAppliesAfterLoad()
{
    // As a loaded data file leaves them.
    SetSetting("upload_speed_limit", Value(250));
    SetSetting("upload_speed_limit_enabled", Value("yes"));
    QCOMPARE(m_manager->GetUploadSpeed(), 0);
    m_manager->DataLoaded();
    QCOMPARE(m_manager->GetUploadSpeed(), 250);
    QCOMPARE(m_manager->Throttle().PerUploadLimit(), 250);
}

void TestUploadQueue::notSharedIsDenied_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("unshared");

    QTest::newRow("unknown file") << "music\\nothing.mp3" << false;
    QTest::newRow("folder shared with the user list only") << "private/secret.mp3" << false;
    QTest::newRow("user unshared") << "share/f1.mp3" << true;
}

void TestUploadQueue::notSharedIsDenied()
{
    QFETCH(QString, path);
    QFETCH(bool, unshared);
    if (path.contains(QLatin1Char('/')))
        path = QString(m_home.path() + "/" + path).replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (unshared)
        User("peer") += Flag("unshared");

    m_peer->send(le32(43) + str(path.toUtf8()));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(50) + str(path.toUtf8()) + str("File not shared."));
    QVERIFY(g("upload_entry").empty());
    QVERIFY(m_log.contains("Transfer Queue: Denied, file not shared"));
}

void TestUploadQueue::perUserLimit()
{
    // Offline, so nothing leaves the queue while it fills.
    for (int n = 1; n <= 201; ++n)
        m_peer->send(le32(43) + str(WireMany(n).toUtf8()));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(50) + str(WireMany(201).toUtf8()) + str("Too many files"));
    QCOMPARE(m_manager->QueuedUploadCount(), 200);
    QCOMPARE(User("peer").GetItems("upload_entry").size(), std::size_t(200));
    QVERIFY(m_log.contains("Transfer Queue: Denied, too many files already queued by user"));

    // An entry that is no longer queued does not count.
    ItemPtr first = d.GetItem(User("peer"), m_shares->GetSharedFileItem(m_many + "/m1.mp3"), "upload_entry");
    m_manager->SetUploadEntryStatus(first, QStringLiteral("complete"));
    m_manager->OnQueueUploadRequested("peer", WireMany(201));
    QCOMPARE(m_manager->QueuedUploadCount(), 200);
    QVERIFY(NothingSentBefore("limit"));
}

void TestUploadQueue::repeatedRequest_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("complete") << "complete"
                              << "queued";
    QTest::newRow("denied") << "denied"
                            << "queued";
    QTest::newRow("aborted") << "aborted"
                             << "queued";
    QTest::newRow("local error") << "local error"
                                 << "queued";
    QTest::newRow("still queued") << "queued"
                                  << "queued";
    QTest::newRow("requesting") << "requesting"
                                << "requesting";
    QTest::newRow("uploading") << "uploading"
                               << "uploading";
}

void TestUploadQueue::repeatedRequest()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    ItemPtr entry = Request("peer", "f1.mp3");
    ItemPtr later = Request("bob", "f2.mp3");
    QVERIFY(entry && later);
    if (before != u"queued")
        m_manager->SetUploadEntryStatus(entry, before);
    const long long order = entry["upload_order"].AsInt64();
    const long long effective = entry["effective_upload_order"].AsInt64();
    m_log.clear();

    m_manager->OnQueueUploadRequested("peer", Wire("f1.mp3"));
    QCOMPARE(Entry("peer", "f1.mp3"), entry);
    QCOMPARE(Status(entry), after);
    QCOMPARE(entry["upload_order"].AsInt64(), order);
    QCOMPARE(entry["effective_upload_order"].AsInt64(), effective);
    QVERIFY(effective < later["effective_upload_order"].AsInt64());
    const QString line = before == after ? QStringLiteral("Transfer Queue: Already queued")
                                         : "Transfer Queue: " + before + ", re-queueing";
    QVERIFY2(m_log.contains(line), qPrintable(m_log.join('\n')));
    // Neither a repeated nor a re-queued request is answered.
    QVERIFY(NothingSentBefore("repeat"));
}

void TestUploadQueue::servingOrder_data()
{
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("privileged");
    QTest::addColumn<QStringList>("priority5");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<int>("slotCount");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QStringList>("waiting");

    QTest::newRow("two slots, one upload per user")
        << QStringList{"alice:f1", "alice:f2", "bob:f3"} << QStringList() << QStringList()
        << QStringList{"alice:f1", "alice:f2", "bob:f3"} << 2 << QStringList{"alice:f1", "bob:f3"}
        << QStringList{"alice:f2"};
    QTest::newRow("first come, first served") << QStringList{"carol:f1", "alice:f1", "bob:f1"} << QStringList()
                                              << QStringList() << QStringList{"carol:f1", "alice:f1", "bob:f1"} << 1
                                              << QStringList{"carol:f1"} << QStringList{"alice:f1", "bob:f1"};
    QTest::newRow("privileged first") << QStringList{"bob:f1", "alice:f2"} << QStringList{"alice"} << QStringList()
                                      << QStringList{"alice:f2", "bob:f1"} << 1 << QStringList{"alice:f2"}
                                      << QStringList{"bob:f1"};
    QTest::newRow("privileged user keeps arrival order")
        << QStringList{"bob:f1", "alice:f3", "alice:f2"} << QStringList{"alice"} << QStringList()
        << QStringList{"alice:f3", "alice:f2", "bob:f1"} << 1 << QStringList{"alice:f3"}
        << QStringList{"alice:f2", "bob:f1"};
    QTest::newRow("group priority 5 before privileged")
        << QStringList{"alice:f1", "bob:f2"} << QStringList{"alice"} << QStringList{"bob"}
        << QStringList{"bob:f2", "alice:f1"} << 1 << QStringList{"bob:f2"} << QStringList{"alice:f1"};
    QTest::newRow("same user keeps arrival order")
        << QStringList{"alice:f3", "alice:f1", "alice:f2"} << QStringList() << QStringList()
        << QStringList{"alice:f3", "alice:f1", "alice:f2"} << 1 << QStringList{"alice:f3"}
        << QStringList{"alice:f1", "alice:f2"};
}

void TestUploadQueue::servingOrder()
{
    QFETCH(QStringList, requests);
    QFETCH(QStringList, privileged);
    QFETCH(QStringList, priority5);
    QFETCH(QStringList, order);
    QFETCH(int, slotCount);
    QFETCH(QStringList, started);
    QFETCH(QStringList, waiting);

    for (const QString& user : privileged)
        User(user) += Flag("is_privileged");
    for (const QString& user : priority5)
        SetPriority5(user);
    for (const char* user : {"alice", "bob", "carol"})
        User(user) += Flag("is_online");
    // Every slot stays taken while the requests arrive.
    SetSetting("upload_slots", Value(0));
    auto entryOf = [this](const QString& request) {
        return Entry(request.section(':', 0, 0), request.section(':', 1) + ".mp3");
    };
    auto namesOf = [&](const std::list<ItemPtr>& entries) {
        QStringList names;
        for (ItemPtr entry : entries)
            names << entry["user"].AsString() + ":" + entry["shared_file"]["shared_file_name"].AsString().chopped(4);
        return names;
    };
    for (const QString& request : requests)
        QVERIFY(Request(request.section(':', 0, 0), request.section(':', 1) + ".mp3"));

    // Each new entry was placed where it is served.
    QCOMPARE(namesOf(g("upload_entry").SortNumericBy("effective_upload_order", true)), order);
    // Renumbering is also invoked by name, as deferred calls do.
    QVERIFY(QMetaObject::invokeMethod(m_manager.get(), "DetermineUploadsEffectiveOrder"));
    QCOMPARE(namesOf(g("upload_entry").SortNumericBy("effective_upload_order", true)), order);
    QCOMPARE(entryOf(order.first())["effective_upload_order"].AsInt(), 0);

    // The walk numbers every candidate from 0 in serving order, started or not.
    m_manager->SetUploadSlots(slotCount);
    for (const QString& request : started)
        QCOMPARE(Status(entryOf(request)), QStringLiteral("requesting"));
    for (const QString& request : waiting)
        QCOMPARE(Status(entryOf(request)), QStringLiteral("queued"));
    for (int n = 0; n < order.size(); ++n)
        QCOMPARE(entryOf(order[n])["effective_upload_order"].AsInt(), n);
}

void TestUploadQueue::placeInLine_data()
{
    QTest::addColumn<int>("slotCount");
    QTest::addColumn<int>("firstPlace");
    QTest::addColumn<int>("secondPlace");
    // The first file took the walk's number 0; the second, added while the
    // slot is taken, comes after it.
    QTest::newRow("one slot, taken") << 1 << 0 << 1;
    // A slot is free but the user already uploads: the walk leaves the second
    // file waiting, the first waiting online entry, at place 0.
    QTest::newRow("a slot free, the user busy") << 2 << 0 << 0;
}

void TestUploadQueue::placeInLine()
{
    QFETCH(int, slotCount);
    QFETCH(int, firstPlace);
    QFETCH(int, secondPlace);
    SetSetting("upload_slots", Value(slotCount));
    User("peer") += Flag("is_online");
    ItemPtr first = Request("peer", "f1.mp3");
    QCOMPARE(Status(first), QStringLiteral("requesting"));
    QTRY_VERIFY(m_peer->has());
    QVERIFY(m_peer->take().startsWith(le32(40)));
    ItemPtr second = Request("peer", "f2.mp3");
    QCOMPARE(Status(second), QStringLiteral("queued"));

    m_peer->send(le32(51) + str(Wire("f2.mp3").toUtf8()));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(44) + str(Wire("f2.mp3").toUtf8()) + le32(quint32(secondPlace)));
    m_peer->send(le32(51) + str(Wire("f1.mp3").toUtf8()));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(44) + str(Wire("f1.mp3").toUtf8()) + le32(quint32(firstPlace)));

    // A file without an entry is not answered.
    m_peer->send(le32(51) + str(Wire("f5.mp3").toUtf8()));
    QVERIFY(NothingSentBefore("place"));
}

void TestUploadQueue::loweringSlots()
{
    for (const char* user : {"alice", "bob", "carol", "dave"})
        User(user) += Flag("is_online");
    m_manager->SetUploadSlots(3);
    ItemPtr a = Request("alice", "f1.mp3");
    ItemPtr b = Request("bob", "f1.mp3");
    ItemPtr c = Request("carol", "f1.mp3");
    ItemPtr waiting = Request("dave", "f1.mp3");
    for (ItemPtr entry : {a, b, c})
        QCOMPARE(Status(entry), QStringLiteral("requesting"));
    QCOMPARE(Status(waiting), QStringLiteral("queued"));

    m_manager->SetUploadSlots(1);
    QCOMPARE(GetSettingInt("upload_slots"), 1LL);
    for (int outside : {0, 100}) {
        m_manager->SetUploadSlots(outside);
        QCOMPARE(GetSettingInt("upload_slots"), 1LL);
    }
    for (ItemPtr entry : {a, b, c})
        QCOMPARE(Status(entry), QStringLiteral("requesting"));
    QVERIFY(!m_manager->IsFreeToUpload());

    // Nothing starts until fewer uploads run than there are slots.
    for (ItemPtr entry : {a, b}) {
        m_manager->SetUploadEntryStatus(entry, QStringLiteral("complete"));
        m_manager->StartNewUploads();
        QCOMPARE(Status(waiting), QStringLiteral("queued"));
    }
    m_manager->SetUploadEntryStatus(c, QStringLiteral("complete"));
    QVERIFY(m_manager->IsFreeToUpload());
    m_manager->StartNewUploads();
    QCOMPARE(Status(waiting), QStringLiteral("requesting"));
}

void TestUploadQueue::speedLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("active");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("perUpload");
    QTest::addColumn<int>("perUploadWhenOneEnds");

    QTest::newRow("limit 0 enabled is unlimited") << 0 << true << 2 << 0 << 0 << 0;
    QTest::newRow("limit disabled is unlimited") << 100 << false << 2 << 0 << 0 << 0;
    QTest::newRow("1 KiB/s by 5 gives 1 each") << 1 << true << 5 << 1 << 1 << 1;
    QTest::newRow("100 KiB/s by 2") << 100 << true << 2 << 100 << 50 << 100;
    QTest::newRow("100 KiB/s by 3 rounds down") << 100 << true << 3 << 100 << 33 << 50;
    QTest::newRow("nothing running") << 100 << true << 0 << 100 << 100 << 100;
}

void TestUploadQueue::speedLimit()
{
    QFETCH(int, limit);
    QFETCH(bool, enabled);
    QFETCH(int, active);
    QFETCH(int, total);
    QFETCH(int, perUpload);
    QFETCH(int, perUploadWhenOneEnds);

    QList<ItemPtr> running;
    for (int n = 1; n <= active; ++n) {
        ItemPtr entry = Request("alice", "f" + QString::number(n) + ".mp3");
        m_manager->SetUploadEntryStatus(entry, QStringLiteral("uploading"));
        running << entry;
    }
    SetSetting("upload_speed_limit", Value(limit));
    m_manager->Throttle().AddCredit(5000);
    m_manager->EnableUploadSpeedLimit(enabled);
    QCOMPARE(GetSetting("upload_speed_limit_enabled"), enabled ? QStringLiteral("yes") : QStringLiteral("no"));
    QCOMPARE(m_manager->GetUploadSpeed(), total);
    QCOMPARE(m_manager->Throttle().PerUploadLimit(), perUpload);
    if (total != 0)
        QCOMPARE(m_manager->Throttle().Pool(), 0LL);

    if (!running.isEmpty()) {
        m_manager->SetUploadEntryStatus(running.first(), QStringLiteral("complete"));
        QCOMPARE(m_manager->Throttle().PerUploadLimit(), perUploadWhenOneEnds);
    }
}

void TestUploadQueue::leavingActiveStatusReleases_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("failureSent");

    QTest::newRow("aborted") << "aborted" << true;
    QTest::newRow("complete") << "complete" << false;
    QTest::newRow("denied") << "denied" << false;
}

void TestUploadQueue::leavingActiveStatusReleases()
{
    QFETCH(QString, status);
    QFETCH(bool, failureSent);

    User("peer") += Flag("is_online");
    ItemPtr entry = Request("peer", "f1.mp3");
    QCOMPARE(Status(entry), QStringLiteral("requesting"));
    QTRY_VERIFY(m_peer->has());
    QVERIFY(m_peer->take().startsWith(le32(40)));

    // What the negotiation hands a running upload: file, connection, worker, cell.
    QTcpServer far;
    QVERIFY(far.listen(QHostAddress::LocalHost, 0));
    auto* socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, far.serverPort());
    QVERIFY(socket->waitForConnected(5000));
    QTRY_VERIFY(far.hasPendingConnections());
    std::unique_ptr<QTcpSocket> farEnd(far.nextPendingConnection());
    auto* file = new QFile(m_share + "/f1.mp3");
    QVERIFY(file->open(QIODevice::ReadOnly));
    auto* thread = new UploadThread(socket, file, entry["transfer_req"].AsUInt(), &m_manager->Throttle());
    QPointer<UploadThread> threadAlive(thread);
    QPointer<QTcpSocket> socketAlive(socket);
    entry += d.GetType("upload_file")->GetItem(Value(file));
    entry += d.GetType("upload_socket")->GetItem(Value(socket));
    entry += d.GetType("upload_thread")->GetItem(Value(thread));
    entry += d.GetType("read_position")->GetItem(Value(new qint64(0)));
    m_manager->SetUploadEntryStatus(entry, QStringLiteral("connecting"));
    m_manager->SetUploadEntryStatus(entry, QStringLiteral("uploading"));
    QVERIFY(entry["upload_thread"]);

    m_manager->SetUploadEntryStatus(entry, status);
    QCOMPARE(Status(entry), status);
    for (const char* handle : {"upload_thread", "upload_file", "upload_socket", "read_position"})
        QVERIFY2(!entry[handle], handle);
    QTRY_VERIFY(threadAlive.isNull());
    QTRY_VERIFY(socketAlive.isNull());
    QTRY_COMPARE(farEnd->state(), QAbstractSocket::UnconnectedState);

    const QString line = "Transfer Queue: Upload of f1.mp3 to peer aborted, sending upload failed notification.";
    QCOMPARE(m_log.contains(line), failureSent);
    if (failureSent) {
        QTRY_VERIFY(m_peer->has());
        QCOMPARE(m_peer->take(), le32(46) + str(Wire("f1.mp3").toUtf8()));
    }
    QVERIFY(NothingSentBefore("released"));
}

void TestUploadQueue::removeRunningUploadFreesSlot()
{
    for (const char* user : {"alice", "bob"})
        User(user) += Flag("is_online");
    ItemPtr running = Request("alice", "f1.mp3");
    ItemPtr waiting = Request("bob", "f1.mp3");
    QCOMPARE(Status(running), QStringLiteral("requesting"));
    QCOMPARE(Status(waiting), QStringLiteral("queued"));

    // The last entry in serving order goes: a new one is still placed after the rest.
    m_manager->RemoveUpload(waiting);
    QCOMPARE(Entry("bob", "f1.mp3"), ItemPtr());
    waiting = Request("bob", "f2.mp3");
    QVERIFY(waiting["effective_upload_order"]);

    m_manager->RemoveUpload(running);
    QVERIFY(!Entry("alice", "f1.mp3"));
    QCOMPARE(Status(waiting), QStringLiteral("requesting"));
}

void TestUploadQueue::addUploadOffersFirst()
{
    User("peer") += Flag("is_online");
    // Offers by the user pass the per-user limit.
    SetSetting("max_queued_uploads_per_user", Value(0));
    SetSetting("transfer_req_counter", Value(3));

    m_manager->AddUpload("peer", Wire("f4.mp3"));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(60) + str(Wire("f4.mp3").toUtf8()) + le64(400));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(40) + le32(1) + le32(3) + str(Wire("f4.mp3").toUtf8()) + le64(400));
    QCOMPARE(Status(Entry("peer", "f4.mp3")), QStringLiteral("requesting"));

    // A file the user may not have is offered to nobody.
    const QString secret = QString(m_home.path() + "/private/secret.mp3").replace('/', '\\');
    m_manager->AddUpload("peer", secret);
    QCOMPARE(g("upload_entry").size(), std::size_t(1));
    QVERIFY(m_log.contains(
        "Transfer Queue: Can't upload, file is either not shared or not shared with that particular user."));
    QVERIFY(NothingSentBefore("offer"));
}

void TestUploadQueue::emptyShareCheck_data()
{
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<int>("folders");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("warned");

    QTest::newRow("empty share") << true << false << 0 << "empty" << true;
    QTest::newRow("something shared") << true << false << 1 << "not_empty" << false;
    QTest::newRow("user in the user list") << true << true << 0 << "" << false;
    QTest::newRow("check off") << false << false << 0 << "" << false;
}

void TestUploadQueue::emptyShareCheck()
{
    QFETCH(bool, check);
    QFETCH(bool, listed);
    QFETCH(int, folders);
    QFETCH(QString, result);
    QFETCH(bool, warned);

    SetSettingBool("check_for_empty_shares", check);
    if (listed)
        User("peer") += d.GetType("in_user_list")->NewItem();
    const bool asked = !result.isEmpty();
    m_peer->send(le32(43) + str(Wire("f1.mp3").toUtf8()));
    m_peer->send(le32(43) + str(Wire("f2.mp3").toUtf8()));
    QTRY_VERIFY(Entry("peer", "f2.mp3"));
    // Asked once for its share list, however many files it wants.
    if (asked) {
        QTRY_VERIFY(m_peer->has());
        QCOMPARE(m_peer->take(), le32(4));
        QCOMPARE(User("peer")["empty_share_check_status"].AsString(), QStringLiteral("requested"));
    }
    QVERIFY(NothingSentBefore("asked"));

    QByteArray listing = le32(quint32(folders));
    if (folders)
        listing += str("music") + le32(0);
    const QByteArray reply = le32(5) + qCompress(listing, 9).mid(4);
    for (int n = 0; n < 2; ++n)
        m_peer->send(reply);
    QVERIFY(NothingSentBefore("listed"));
    QCOMPARE(User("peer")["empty_share_check_status"].AsString(), asked ? result : QString());
    QCOMPARE(m_log.count("Shared: Sent empty share warning message to user peer"), warned ? 1 : 0);
    QCOMPARE(PrivateChatsTo("peer"), warned ? QStringList{GetSetting("empty_share_message")} : QStringList());
    QCOMPARE(User("peer")["sent_empty_share_warning_message"].AsString(),
             warned ? GetSetting("empty_share_message") : QString());
    // The check never holds an upload back.
    QCOMPARE(Status(Entry("peer", "f1.mp3")), QStringLiteral("queued"));
}

void TestUploadQueue::acceptsUnaskedUploads_data()
{
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("acceptListed");
    QTest::addColumn<bool>("groupAccepts");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("not listed") << false << true << false << false;
    QTest::newRow("listed, user list accepted") << true << true << false << true;
    QTest::newRow("listed, nothing accepted") << true << false << false << false;
    QTest::newRow("listed, group accepts") << true << false << true << true;
}

void TestUploadQueue::acceptsUnaskedUploads()
{
    QFETCH(bool, listed);
    QFETCH(bool, acceptListed);
    QFETCH(bool, groupAccepts);
    QFETCH(bool, accepted);

    SetSettingBool("accept_userlist_uploads", acceptListed);
    if (listed) {
        ItemPtr entry = User("alice") += d.GetType("in_user_list")->NewItem();
        ItemPtr group = entry += d.GetType("user_list_group")->GetItem(Value("friends"));
        d.GetType("user_list_group")->GetItem(Value("others")) += d.GetType("accept_uploads")->GetGlobalNullItem();
        if (groupAccepts)
            group += d.GetType("accept_uploads")->GetGlobalNullItem();
    }
    QCOMPARE(m_manager->CanAcceptUserInitiatedUploadsFrom("alice"), accepted);
    QVERIFY(!m_manager->CanAcceptUserInitiatedUploadsFrom("nobody"));
}

void TestUploadQueue::unshareUser()
{
    for (const char* user : {"peer", "bob"})
        User(user) += Flag("is_online");
    ItemPtr running = Request("peer", "f1.mp3");
    QCOMPARE(Status(running), QStringLiteral("requesting"));
    QTRY_VERIFY(m_peer->has());
    QVERIFY(m_peer->take().startsWith(le32(40)));
    Request("peer", "f2.mp3");
    ItemPtr other = Request("bob", "f3.mp3");
    QCOMPARE(Status(other), QStringLiteral("queued"));

    m_manager->UnshareUser("peer");
    QVERIFY(User("peer").IsConnected("unshared"));
    QVERIFY(User("peer").GetItems("upload_entry").empty());
    QSet<QByteArray> denials;
    for (int n = 0; n < 2; ++n) {
        QTRY_VERIFY(m_peer->has());
        denials << m_peer->take();
    }
    QCOMPARE(denials,
             (QSet<QByteArray>{le32(50) + str(Wire("f1.mp3").toUtf8()) + str("File not shared."),
                               le32(50) + str(Wire("f2.mp3").toUtf8()) + str("File not shared.")}));
    // The slot the user held goes to the next in line.
    QCOMPARE(Status(other), QStringLiteral("requesting"));

    m_peer->send(le32(43) + str(Wire("f1.mp3").toUtf8()));
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(50) + str(Wire("f1.mp3").toUtf8()) + str("File not shared."));

    m_manager->ReshareUser("peer");
    QVERIFY(!User("peer").IsConnected("unshared"));
    // Queued behind the upload that took the slot.
    QCOMPARE(Status(Request("peer", "f1.mp3")), QStringLiteral("queued"));
}

void TestUploadQueue::requestDuringIndexingWaits()
{
    // Shared files are not saved: at start-up a peer may ask before the walk
    // has indexed the file, and a refusal then would be final.
    const QString late = m_home.path() + "/late";
    QVERIFY(MakeFile(late + "/l1.mp3"));
    const auto wire = [&](const QString& name) {
        return QString(late + "/" + name).replace(QLatin1Char('/'), QLatin1Char('\\'));
    };
    m_shares->AddSharedFolder(late) += Flag("shared_public");
    QVERIFY(m_shares->IsWalking());
    m_manager->OnQueueUploadRequested("peer", wire("l1.mp3"));
    m_manager->OnQueueUploadRequested("peer", wire("none.mp3"));
    QVERIFY(m_log.contains("Transfer Queue: Shares are being indexed, answering later"));
    QVERIFY(g("upload_entry").empty());

    QVERIFY(WaitUntilIdle(m_shares.get()));
    // Answered once the walk is in: the file is queued, the missing one refused.
    QTRY_VERIFY(m_peer->has());
    QCOMPARE(m_peer->take(), le32(50) + str(wire("none.mp3").toUtf8()) + str("File not shared."));
    ItemPtr entry = d.GetItem(User("peer"), m_shares->GetSharedFileItem(late + "/l1.mp3"), "upload_entry");
    QVERIFY(entry);
    QCOMPARE(Status(entry), QStringLiteral("queued"));
}

QTEST_GUILESS_MAIN(TestUploadQueue)
#include "tst_uploadqueue.moc"
