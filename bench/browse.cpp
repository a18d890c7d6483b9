// Browsing a large listing in the real window: a peer on 127.0.0.1 (a thread
// of its own) answers the listing request; the window asks through the
// "browse_user" path, shows the folder tree, fills the file list of a folder
// of 1,000 files and closes the page again. Prints the times, the longest
// stall of the window's thread and the memory per listed file.
//
// usage: bench_browse [FILES [FOLDERS]]   (default 100000 files in 10000 folders)
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/StallMeter.h"
#include "core/Allocator.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/FileInfoMap.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "peer/PeerMessenger.h"
#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "ui/MainWindow.h"
#include "ui/ShareForm.h"
#include "ui/SharesForm.h"

namespace {
// Started in main before the peer thread starts, because ListingPeer::run reads it through NowMs
// to record when the listing went out.
QElapsedTimer clock_;  // one monotonic clock for both threads

double NowMs()
{
    return double(clock_.nsecsElapsed()) / 1e6;
}

// Resident memory of this process in bytes.
qint64 Rss()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The second field of statm is the resident size in pages, counted here as 4096 bytes each; 0
    // if the file cannot be opened.
    return status.readAll().split(' ').value(1).toLongLong() * 4096;
}

// The backslash-separated path of the one large folder: Listing fills it and main selects it by
// this path.
const char kBigFolder[] = "\\home\\user\\share\\big";

// One folder of 1,000 files, the rest spread over folders of
// "\\home\\user\\share\\artist A\\album B" (100 albums per artist).
FileInfoMap Listing(int files, int folders)
{
    FileInfoMap map;
    // file(n) builds the nth file: its name starts with n % 20, its size is 4,000,000 + n, and its
    // two attribute values cycle with n % 3 and n % 100.
    auto file = [](int n) {
        FileInfo info;
        info.name = std::to_string(n % 20) + " - track " + std::to_string(n) + ".mp3";
        info.size = 4'000'000 + quint64(n);
        info.attributes.attributes.emplace_back(0, 192 + n % 3 * 64);
        info.attributes.attributes.emplace_back(1, 200 + n % 100);
        return info;
    };
    // Files 0 to min(files, 1000) - 1 go into the big folder; with files = 0 the map stays empty.
    const int big = std::min(files, 1000);
    for (int n = 0; n < big; ++n)
        map.folders[kBigFolder].insert(file(n));
    // One folder is the big one, so the remaining files are dealt round-robin over folders - 1
    // albums, at least one. With the defaults, 99,000 files go over 9,999 albums: file 1000 lands
    // in album 1000 under artist 10, and each album gets about ten files.
    const int albums = std::max(1, folders - 1);
    for (int n = big; n < files; ++n) {
        const int album = n % albums;
        // Only album folders become keys, not their artist parents, so folderCount is the big
        // folder plus the albums that got at least one file.
        map.folders["\\home\\user\\share\\artist " + std::to_string(album / 100) + "\\album " + std::to_string(album)]
            .insert(file(n));
    }
    return map;
}

QByteArray Frame(const MemStream& message)
{
    // Prefixes the message with its length as four bytes, least significant first: a 300-byte
    // message gets 2C 01 00 00.
    QByteArray bytes(4, '\0');
    const quint32 length = quint32(message.GetBufferLength());
    for (int k = 0; k < 4; ++k)
        bytes[k] = char(length >> (8 * k));
    return bytes + QByteArray(message.GetBuffer(), int(message.GetBufferLength()));
}

// The other user: takes one connection, waits for the greeting and the
// listing request, sends the listing and stays connected until told.
class ListingPeer : public QThread {
public:
    // The framed listing is kept until run writes it out whole.
    explicit ListingPeer(QByteArray framedListing) : m_listing(std::move(framedListing)) {}
    quint16 Port()
    {
        // Blocks until run has bound its server. run releases the semaphore once, so Port may be
        // called only once.
        m_ready.acquire();
        return m_port;
    }
    // Atomic because run writes it on the peer's thread while main reads it; it stays 0 until the
    // listing has been written.
    double SentAtMs() const { return m_sentAt.load(); }
    void Finish() { m_finish = true; }

protected:
    void run() override
    {
        QTcpServer server;
        // Port 0 lets the system pick a free port, which Port() then hands to main.
        server.listen(QHostAddress::LocalHost, 0);
        m_port = server.serverPort();
        m_ready.release();
        // Waits with no time limit for the window's single connection.
        if (!server.waitForNewConnection(-1))
            return;
        QTcpSocket* socket = server.nextPendingConnection();
        QByteArray in;
        int frames = 0;
        // The greeting and the request: two frames.
        while (frames < 2 && socket->waitForReadyRead(60000)) {
            in += socket->readAll();
            // Each pass removes one complete frame from the front of in. A partial frame stays
            // there until more bytes arrive. Frames are only counted, never read.
            for (;;) {
                if (in.size() < 4)
                    break;
                // The length is little-endian, as Frame writes it.
                const quint32 length = quint32(quint8(in[0])) | quint32(quint8(in[1])) << 8 |
                    quint32(quint8(in[2])) << 16 | quint32(quint8(in[3])) << 24;
                if (in.size() < qint64(4 + length))
                    break;
                in.remove(0, 4 + length);
                ++frames;
            }
        }
        // Reached after two frames or after 60 s without data; the listing is sent in either case.
        socket->write(m_listing);
        // Waits until every byte has been handed to the system, so m_sentAt marks the end of
        // sending rather than of queuing.
        while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(60000)) {}
        m_sentAt = NowMs();
        // Keeps the connection open while the window works; the 50 ms waits let it notice Finish.
        while (!m_finish)
            socket->waitForReadyRead(50);
        delete socket;
    }

private:
    QByteArray m_listing;
    QSemaphore m_ready;
    quint16 m_port = 0;
    std::atomic<double> m_sentAt{0};
    std::atomic<bool> m_finish{false};
};

// With a time limit, processEvents returns once the pending events are handled, so done() is
// checked after every pass.
void RunUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}
}  // namespace

int main(int argc, char** argv)
{
    MergeFreedBlocksAtOnce();  // as the program does
    // Offscreen unless the caller chose a platform, so the run needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Fresh HOME and runtime directories, set before QApplication exists, keep this run's settings
    // and files apart from the user's. QTemporaryDir removes them at exit.
    QTemporaryDir home;
    QTemporaryDir runtime;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    clock_.start();
    // Missing arguments give the defaults. A non-numeric FILES gives 0 through atoi, and FOLDERS
    // defaults to one per ten files, at least one.
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : std::max(1, files / 10);

    MainWindow window;
    window.resize(1200, 800);
    window.show();
    window.Init();
    SetSetting("username", Value("me"));

    double t = NowMs();
    QByteArray framed;
    std::size_t folderCount = 0;
    {
        const FileInfoMap listing = Listing(files, folders);
        folderCount = listing.folders.size();
        MemStream body;
        listing.Write(body);
        MemStream message;
        message.Write(quint32(5));
        CompressPayload(body, message);
        framed = Frame(message);
    }
    std::printf("listing: %d files in %zu folders, %.1f MB compressed (made in %.0f ms)\n", files, folderCount,
                double(framed.size()) / 1e6, NowMs() - t);

    ListingPeer peer(framed);
    // Clearing the local bytes leaves the peer's copy as the only one held.
    framed.clear();
    peer.start();
    // Tells the window's data about the user "peer": the loopback address as an IPv4 number and
    // the port the peer listens on, which Port() waits for.
    ItemPtr user = d.GetType("user")->GetItem(Value("peer"));
    user += d.GetType("user_address")->GetItem(Value(QHostAddress(QHostAddress::LocalHost).toIPv4Address()));
    user += d.GetType("user_port")->GetItem(Value(int(peer.Port())));
    user += d.GetType("user_obfuscated_port")->GetItem(Value(0));

    double parsedAt = 0;
    // parsedAt is when the messenger reports the user's share, the hand-over printed below.
    QObject::connect(peerMessenger, &PeerMessenger::UserShare, [&] { parsedAt = NowMs(); });
    RunUntil([] { return true; });
    // Taken before asking, so the difference after painting covers the listing's items and the
    // models built from them.
    const qint64 rssBefore = Rss();

    StallMeter stalls;
    stalls.Start();
    const double asked = NowMs();
    sharesForm->OpenShareBrowse(QStringLiteral("peer"));
    ShareForm* page = sharesForm->GetShareForm(QStringLiteral("peer"));
    double shownAt = 0;
    // Connected before the event loop runs again. shownAt is overwritten on every reset, so it
    // keeps the time of the last one.
    QObject::connect(page->Folders(), &QAbstractItemModel::modelReset, [&] { shownAt = NowMs(); });
    // Also waiting for folders in the tree stops a reset that leaves the tree empty from ending
    // the wait.
    RunUntil([&] { return shownAt > 0 && page->Folders()->FolderCount() > 0; });
    // Let the view lay the tree out and paint it.
    for (int n = 0; n < 5; ++n)
        QCoreApplication::processEvents();
    const double paintedAt = NowMs();
    // Stop records the gap still open, so the figure covers everything from asking to painted.
    const double openStall = stalls.Stop();
    const qint64 rssAfter = Rss();

    std::printf(
        "asked -> listing read (on a worker) and handed to the window: %.0f ms (peer finished sending at +%.0f ms)\n",
        parsedAt - asked, peer.SentAtMs() - asked);
    std::printf("listing arrived (sent) -> folder tree shown: %.0f ms; parsed -> shown: %.0f ms; painted %.0f ms "
                "after arrival\n",
                shownAt - peer.SentAtMs(), shownAt - parsedAt, paintedAt - peer.SentAtMs());
    std::printf("folder tree: %zu folders, depth %d, expanded to depth %d\n", page->Folders()->FolderCount(),
                page->Folders()->Depth(), page->ExpandDepth());
    std::printf("longest stall of the window's thread from asking to painted: %.1f ms (%.1f ms on the CPU)\n",
                openStall, stalls.WorstCpu());
    std::printf("  (after asking: handed over at +%.0f ms, tree shown at +%.0f ms, painted at +%.0f ms)\n",
                parsedAt - asked, shownAt - asked, paintedAt - asked);
    PrintLongGaps(stalls);
    // max(1, files) keeps a run with no files from dividing by zero.
    std::printf("memory: %.0f bytes per listed file (resident %+.1f MB)\n",
                double(rssAfter - rssBefore) / std::max(1, files), double(rssAfter - rssBefore) / 1e6);

    // A folder of 1,000 files.
    const QModelIndex big = page->Folders()->IndexOfPath(QString::fromLatin1(kBigFolder));
    stalls.Start();
    QElapsedTimer select;
    select.start();
    // setCurrentIndex fills the file list before it returns, so selectMs is that synchronous part;
    // the five rounds after it add the paint.
    page->FolderTree()->setCurrentIndex(big);
    const double selectMs = Ms(select);
    for (int n = 0; n < 5; ++n)
        QCoreApplication::processEvents();
    const double selectPaintMs = Ms(select);
    const double selectStall = stalls.Stop();
    std::printf("select a folder of %d files: list filled in %.1f ms, painted in %.1f ms, longest stall %.1f ms\n",
                page->Files()->rowCount(), selectMs, selectPaintMs, selectStall);
    PrintLongGaps(stalls);

    // A filter over every folder.
    stalls.Start();
    // The figure printed below takes a fixed 250 ms, the typing delay named in the output, off the
    // time until IsFiltered holds.
    const double filterAt = NowMs();
    page->FilterLine()->setText(QStringLiteral("track 7"));
    RunUntil([&] { return page->Folders()->IsFiltered(); });
    for (int n = 0; n < 5; ++n)
        QCoreApplication::processEvents();
    std::printf("filter \"track 7\": %zu of %zu folders left in %.0f ms (after the 250 ms typing delay), longest "
                "stall %.1f ms\n",
                page->Folders()->VisibleFolderCount(), page->Folders()->FolderCount(), NowMs() - filterAt - 250,
                stalls.Stop());
    PrintLongGaps(stalls);

    // Closing the page frees the items in slices.
    stalls.Start();
    const double closedAt = NowMs();
    // The close request is emitted on the tab widget with the page's index, as the tab's close
    // button emits it.
    emit sharesForm->Pages()->tabCloseRequested(sharesForm->Pages()->indexOf(page));
    // Done only when no user_share items remain, however many slices that takes.
    RunUntil([] { return d.GetType("user_share")->ItemCount() == 0; });
    std::printf("page closed: items freed in %.0f ms, longest stall %.1f ms\n", NowMs() - closedAt, stalls.Stop());
    PrintLongGaps(stalls);

    // Finish ends the peer's wait loop, and wait joins the thread before peer is destroyed, since
    // Qt treats destroying a running QThread as fatal.
    peer.Finish();
    peer.wait();
    return 0;
}
