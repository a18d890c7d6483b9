// Share listing figures for a tree given as argument: time to build the
// listing from the index, to compress it (libdeflate and zlib), and the
// longest stall of the event loop while listing requests are answered.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/StallMeter.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/AttributeTranslationTable.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "net/ServerSchema.h"
#include "shares/SharedFoldersManager.h"

namespace {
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
    const auto c = QObject::connect(&m, &SharedFoldersManager::ShareListReady, &m,
                                    [&](const QString&, MemStream message) {
                                        ++answers;
                                        bytes = message.GetBufferLength();
                                    });
    QElapsedTimer t;
    t.start();
    for (int n = 0; n < count; ++n)
        m.RequestShareList(QStringLiteral("peer%1").arg(n));
    QDeadlineTimer deadline(120000);
    while (answers < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(c);
    return Ms(t);
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_listing TREE_FOLDER\n");
        return 2;
    }
    const QString tree = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    ServerSchema::Create();
    SharedFoldersManager manager;
    QObject::disconnect(&manager, &SharedFoldersManager::MP3ScanRequired, nullptr, nullptr);
    const ItemPtr root = manager.AddSharedFolder(tree);
    root += d.GetType("shared_public")->GetGlobalNullItem();
    QDeadlineTimer deadline(30 * 60 * 1000);
    while (manager.IsWalking() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const ShareCounts counts = manager.GetShareCounts();
    std::printf("tree: %s\nshared files: %d in %d folders\n", qPrintable(tree), counts.files, counts.folders);

    std::vector<double> builds;
    FileInfoMap folders;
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
    CompressLargePayload(body, fast);
    const double deflate = Ms(t);
    t.restart();
    MemStream slow;
    CompressPayload(body, slow);
    const double zlib = Ms(t);
    std::printf("compress with libdeflate level 9: %.0f ms, %.2f MB\n", deflate,
                double(fast.GetBufferLength()) / 1e6);
    std::printf("compress with zlib level 9:       %.0f ms, %.2f MB\n", zlib, double(slow.GetBufferLength()) / 1e6);

    StallMeter meter;
    qint64 bytes = 0;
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
    for (int n = 0; n < 5; ++n) {
        QElapsedTimer c;
        c.start();
        root += d.GetType("shared_userlist")->GetGlobalNullItem();
        root.Disconnect("shared_userlist");
        change = std::max(change, Ms(c));
        churn += Serve(manager, 1, bytes);
    }
    const double churnStall = meter.Stop();
    std::printf("5 requests each after a share change: %.0f ms in all; longest stall %.1f ms (change itself %.1f ms)\n",
                churn, churnStall, change);
    std::printf("listings compressed: %llu\n", static_cast<unsigned long long>(manager.ShareListsCompressed()));
    return 0;
}
