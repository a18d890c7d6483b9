// Share listing figures for a tree given as argument: time to build the
// listing from the index, to compress it (libdeflate and zlib), and the
// longest stall of the event loop while listing requests are answered, last
// for 100 peers asking over real connections at once.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/ProcStatus.h"
#include "bench/StallMeter.h"
#include "core/Allocator.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/AttributeTranslationTable.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "net/ServerSchema.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"

namespace {
// Resident memory of this process (MB).
double ResidentMb()
{
    // Field 1 of statm is the resident page count; each page is counted as 4096 bytes, so 25,000
    // pages give 102.4 MB. An unreadable file or a line with fewer than two fields yields 0.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096 / 1e6 : 0;
}

// Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
QByteArray Le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

// Prefixes the body with its length: a 4-byte body becomes 8 bytes starting 04 00 00 00.
QByteArray Frame(const QByteArray& body)
{
    return Le32(quint32(body.size())) + body;
}

// Peers on a thread of their own with blocking sockets: each connects, says
// who it is and asks for the listing, then never reads.
class Requesters : public QThread {
public:
    Requesters(quint16 port, int count, int round) : m_port(port), m_count(count), m_round(round) {}
    // Set by the main thread once a round is measured; run polls it to know when to let its
    // connections go.
    std::atomic<bool> done{false};

protected:
    void run() override
    {
        // The sockets are kept here so that every connection stays open until done, and they are
        // destroyed when run returns, in the thread that created them.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int k = 0; k < m_count; ++k) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, m_port);
            // A failed connect is only reported; the write below is still tried on that socket.
            if (!socket->waitForConnected(5000))
                std::fprintf(stderr, "requester %d could not connect\n", k);
            // The round number goes into the name, so the asker names of the second round, such as
            // asker1-3, differ from those of the first.
            const QByteArray user = "asker" + QByteArray::number(m_round) + "-" + QByteArray::number(k);
            // Two frames: the first identifies the asker, the second asks for the listing. For
            // asker0-0 the first body is 1+4+8+4+1+4 = 22 bytes, 26 with its length, and the
            // second frame is 8 bytes.
            socket->write(Frame(QByteArray(1, '\1') + Le32(quint32(user.size())) + user + Le32(1) + "P" + Le32(0)) +
                          Frame(Le32(4)));
            // The request is sent before the next socket connects, so the requests arrive one
            // after another rather than all after the last connect.
            socket->waitForBytesWritten(5000);
            sockets.push_back(std::move(socket));
        }
        while (!done)
            QThread::msleep(5);
    }

private:
    quint16 m_port;
    int m_count;
    int m_round;
};

// v is taken by value, so the caller's vector stays in its order. For an even count this picks the
// upper of the two middle values; an empty vector gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Asks for the listing count times (from as many users) and runs the event
// loop until every answer is in; returns the wall time in ms.
double Serve(SharedFoldersManager& m, int count, qint64& bytes)
{
    int answers = 0;
    // Each call connects its own lambda over its own locals and drops it again below, since a
    // lambda left connected would count later answers into variables that no longer exist.
    const auto c =
        QObject::connect(&m, &SharedFoldersManager::ShareListReady, &m, [&](const QString&, const QByteArray& message) {
            ++answers;
            // Only the size of the last answer is kept; the callers print it after a single
            // request.
            bytes = message.size();
        });
    QElapsedTimer t;
    t.start();
    // Each request comes from a different name, peer0 to peer(count-1).
    for (int n = 0; n < count; ++n)
        m.RequestShareList(QStringLiteral("peer%1").arg(n));
    // Waiting stops after two minutes even if fewer than count answers came in.
    QDeadlineTimer deadline(120000);
    while (answers < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(c);
    return Ms(t);
}
}  // namespace

int main(int argc, char** argv)
{
    MergeFreedBlocksAtOnce();  // as the program does
    QCoreApplication app(argc, argv);
    // The tree folder is required, and a second argument is accepted only if it is --peers-only.
    if (argc < 2 || (argc > 2 && qstrcmp(argv[2], "--peers-only") != 0)) {
        std::fprintf(stderr, "usage: bench_listing TREE_FOLDER [--peers-only]\n");
        return 2;
    }
    const QString tree = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    // Only the figures over real connections: the rest takes minutes at a
    // million files.
    const bool peersOnly = argc > 2;
    // HOME is pointed at a temporary folder and QStandardPaths is switched to test mode, so the
    // run's settings and data go to throwaway places instead of the user's.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    ServerSchema::Create();
    SharedFoldersManager manager;
    // Removes every connection from this signal, so nothing reacts to it during the run.
    QObject::disconnect(&manager, &SharedFoldersManager::MP3ScanRequired, nullptr, nullptr);
    const ItemPtr root = manager.AddSharedFolder(tree);
    root += d.GetType("shared_public")->GetGlobalNullItem();
    // The folder walk gets up to 30 minutes; the counts printed below are whatever it reached by
    // then.
    QDeadlineTimer deadline(30 * 60 * 1000);
    while (manager.IsWalking() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const ShareCounts counts = manager.GetShareCounts();
    std::printf("tree: %s\nshared files: %d in %d folders\n", qPrintable(tree), counts.files, counts.folders);

    std::printf("load average at the start: %.1f on %d cores\n", LoadAverage(), QThread::idealThreadCount());
    StallMeter meter;
    qint64 bytes = 0;
    if (!peersOnly) {
        std::vector<double> builds;
        FileInfoMap folders;
        // Five builds into the same folders map, each with a fresh table; the body below is
        // encoded from the map as the last build left it.
        for (int n = 0; n < 5; ++n) {
            AttributeTranslationTable table;
            QElapsedTimer t;
            t.start();
            manager.GetSharedFilesAsUserShare(QStringLiteral("peer"), folders, table);
            builds.push_back(Ms(t));
        }
        std::printf("listing built from the index (UI thread): median %.1f ms, worst %.1f ms\n", Median(builds),
                    *std::max_element(builds.begin(), builds.end()));

        QElapsedTimer t;
        t.start();
        MemStream body;
        body.Write(folders);
        body.Write(AttributeTranslationTable());
        const double encode = Ms(t);
        std::printf("plain body: %.2f MB, encoded in %.1f ms (pool thread)\n", double(body.GetBufferLength()) / 1e6,
                    encode);
        t.restart();
        MemStream fast;
        // Both compressors get the same body, so their times and output sizes can be compared
        // directly.
        CompressLargePayload(body, fast);
        const double deflate = Ms(t);
        t.restart();
        MemStream slow;
        CompressPayload(body, slow);
        const double zlib = Ms(t);
        std::printf("compress with libdeflate level 9: %.0f ms, %.2f MB\n", deflate,
                    double(fast.GetBufferLength()) / 1e6);
        std::printf("compress with zlib level 9:       %.0f ms, %.2f MB\n", zlib, double(slow.GetBufferLength()) / 1e6);

        // The first request must build and compress the listing, so its stall is the cost of a
        // cold answer.
        meter.Start();
        const double cold = Serve(manager, 1, bytes);
        const double coldStall = meter.Stop();
        std::printf("first request (built and compressed): answered in %.0f ms, %.2f MB; longest event-loop stall "
                    "%.1f ms\n",
                    cold, double(bytes) / 1e6, coldStall);
        meter.Start();
        const double warm = Serve(manager, 100, bytes);
        const double warmStall = meter.Stop();
        std::printf("100 repeated requests (from memory): answered in %.1f ms; longest stall %.1f ms\n", warm,
                    warmStall);
        // A peer asking again after every change: each request is built anew.
        meter.Start();
        double churn = 0;
        double change = 0;
        // Connecting and then disconnecting a shared_userlist item counts as a share change, so
        // each of the five requests gets a freshly built listing; change holds the slowest of
        // these changes alone.
        for (int n = 0; n < 5; ++n) {
            QElapsedTimer c;
            c.start();
            root += d.GetType("shared_userlist")->GetGlobalNullItem();
            root.Disconnect("shared_userlist");
            change = std::max(change, Ms(c));
            churn += Serve(manager, 1, bytes);
        }
        const double churnStall = meter.Stop();
        std::printf(
            "5 requests each after a share change: %.0f ms in all; longest stall %.1f ms (change itself %.1f ms)\n",
            churn, churnStall, change);
        std::printf("listings compressed: %llu\n", static_cast<unsigned long long>(manager.ShareListsCompressed()));
    }

    // 100 peers ask over real connections at once, first for a listing that
    // must be built (they all join it), then for the cached one. Nobody
    // reads: what waits to be sent is one buffer shared by all.
    SetSetting("username", Value("me"));
    SetSetting("listening_port_any", Value("yes"));
    PeerMessenger messenger;
    messenger.DataLoaded();
    // Requests coming in over the sockets go to the manager and its answers go back to the
    // messenger, the same path that Serve drives directly.
    QObject::connect(&messenger, &PeerMessenger::SharedFileListRequested, &manager,
                     &SharedFoldersManager::RequestShareList);
    QObject::connect(&manager, &SharedFoldersManager::ShareListReady, &messenger, &PeerMessenger::SendSharedFileList);
    for (int round = 0; round < 2; ++round) {
        // Only the first round changes the share first, so its listing must be built while the
        // second round is answered from the cached one.
        if (round == 0) {
            root += d.GetType("shared_userlist")->GetGlobalNullItem();
            root.Disconnect("shared_userlist");
        }
        constexpr int kAskers = 100;
        int answered = 0;
        // Connected for one round and dropped before the next, so answers are counted per round.
        const auto counted = QObject::connect(&manager, &SharedFoldersManager::ShareListReady, &manager,
                                              [&](const QString&, const QByteArray&) { ++answered; });
        const double before = ResidentMb();
        Requesters askers(messenger.ListeningPort(), kAskers, round);
        QElapsedTimer clock;
        clock.start();
        meter.Start();
        askers.start();
        QDeadlineTimer limit(300000);
        // Waiting stops after five minutes even if fewer than 100 were answered.
        while (answered < kAskers && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double answeredMs = Ms(clock);
        // What the sockets do with it afterwards counts too.
        QDeadlineTimer settle(1000);
        while (!settle.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double stall = meter.Stop();
        std::printf("%d peers asking over real connections (%s): %d answered in %.0f ms; longest stall %.1f ms "
                    "(%.1f ms on the CPU); resident memory +%.0f MB; load average %.1f\n",
                    kAskers, round == 0 ? "built once" : "from memory", answered, answeredMs, stall, meter.WorstCpu(),
                    ResidentMb() - before, LoadAverage());
        PrintLongGaps(meter);
        QObject::disconnect(counted);
        // Setting done lets run return, which closes all 100 connections; wait blocks until that
        // has happened, before the next round starts new askers.
        askers.done = true;
        askers.wait();
    }
    // VmHWM is the peak resident size in kB, so dividing by 1e3 gives MB.
    std::printf("peak resident memory: %.0f MB\n", double(ProcStatusKiB("VmHWM")) / 1e3);
    return 0;
}
