// The Transfers tab under load: the real main window in this process holds
// 5,000 download entries, 20 of which move data at full speed from a real
// fernwave over 127.0.0.1 through fernwave-server, while the rest wait on
// users who are away. Prints the longest stall of the window's thread and the
// CPU that thread spends while the data moves, and the time the tree takes to
// take in the 5,000 entries.
//
// usage: bench_transfers_view [SIZE_MIB] [FOLDER]   (defaults: 100, /dev/shm)
// SIZE_MIB is the size of each of the 20 moving files.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <vector>

#include "bench/StallMeter.h"
#include "bench/WaitFor.h"
#include "core/Allocator.h"
#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "presentation/TransferTreeModel.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"
#include "ui/MainWindow.h"
#include "ui/TransfersForm.h"

namespace {
constexpr int kMoving = 20;
constexpr int kAwayUsers = 50;
// kEntries includes the moving files: 5,000 − 20 = 4,980 entries wait, spread over kAwayUsers
// names.
constexpr int kEntries = 5000;

// Writes the data file of a client: bench_transfers_view --save-data FILE
// USER SERVER_PORT DOWNLOAD_FOLDER [SHARED_FOLDER]. A process of
// its own, so that the window later starts from a clean graph.
int SaveData(const QStringList& args)
{
    // args comes from app.arguments().mid(1): args[0] is "--save-data", followed by FILE, USER,
    // SERVER_PORT, DOWNLOAD_FOLDER and an optional SHARED_FOLDER at args[5].
    DataSaver saver;
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    SetSetting("username", Value(args[2]));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(args[3].toInt()));
    SetSetting("listening_port_any", Value("yes"));  // the system picks: no race for a free port
    SetSetting("use_upnp", Value("no"));
    SetSetting("download_folder", Value(args[4]));
    // Sets one upload slot per moving file.
    SetSetting("upload_slots", Value(kMoving));
    // Only the uploader's call passes a shared folder, which becomes a public share with id
    // "[1]share".
    if (args.size() > 5) {
        ItemPtr folder = d.GetType("shared_folder")->GetItem(Value(args[5]));
        folder += d.GetType("shared_public")->GetGlobalNullItem();
        folder += d.GetType("shared_folder_id")->GetItem(Value("[1]share"));
    }
    saver.Save(args[1]);
    return 0;
}

bool SaveDataFile(const QStringList& args)
{
    QProcess saver;
    // Runs this same executable in --save-data mode; success means it finished within 60 s with
    // exit code 0.
    saver.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--save-data")} + args);
    return saver.waitForFinished(60000) && saver.exitCode() == 0;
}

class Process {
public:
    // home becomes HOME and XDG_RUNTIME_DIR, the platform is offscreen, debug logging is on, and
    // both output streams are merged.
    bool Start(const QString& program, const QStringList& args, const QString& home)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home);
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
        return m_process.waitForStarted(30000);
    }
    bool WaitForOutput(const QByteArray& text, int timeoutMs)
    {
        // Polls the accumulated output, so text printed before this call still counts.
        return WaitFor([&] { return Output().contains(text); }, timeoutMs);
    }
    const QByteArray& Output()
    {
        // readAll drains the pipe, so output is kept and each call returns all of it so far.
        m_output += m_process.readAll();
        return m_output;
    }
    void Stop()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(60000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};
}  // namespace

int main(int argc, char** argv)
{
    MergeFreedBlocksAtOnce();  // as the program does
    // The save-data mode is checked before any other application object exists, and it uses only a
    // QCoreApplication.
    if (argc > 1 && QByteArray(argv[1]) == "--save-data") {
        QCoreApplication app(argc, argv);
        return SaveData(app.arguments().mid(1));
    }
    // A platform already set in the environment is kept; otherwise the window runs offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/dev/shm");
    QTemporaryDir root(base + QStringLiteral("/fernwave-bench-XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString uploaderHome = root.filePath(QStringLiteral("uploader"));
    const QString downloaderHome = root.filePath(QStringLiteral("downloader"));
    const QString share = uploaderHome + QStringLiteral("/share");
    const QString downloads = downloaderHome + QStringLiteral("/Fernwave Downloads");
    QDir().mkpath(share);
    QDir().mkpath(downloaderHome);
    // HOME and XDG_RUNTIME_DIR are set before the QApplication is constructed, so the window in
    // this process runs on the downloader's folder.
    qputenv("HOME", QFile::encodeName(downloaderHome));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(downloaderHome));
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);

    // Sparse sources: reading them costs the uploader no disk.
    for (int n = 0; n < kMoving; ++n) {
        // Names run from f00 to f19: n = 7 gives "f07.bin".
        QFile file(share + QStringLiteral("/f%1.bin").arg(n, 2, 10, QLatin1Char('0')));
        // resize sets the length without writing data; 100 MiB is 104,857,600 bytes.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(sizeMiB * 1024 * 1024)) {
            std::fprintf(stderr, "cannot write the source files\n");
            return 1;
        }
    }

    Process server;
    // Port 0 lets the server pick one. It is read back below from the "listening on" line, whose
    // prefix is 23 characters long.
    if (!server.Start(QStringLiteral(FERNWAVE_SERVER_EXECUTABLE),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                       root.filePath(QStringLiteral("accounts.sqlite"))},
                      root.path()) ||
        !server.WaitForOutput("listening on 127.0.0.1:", 30000)) {
        std::fprintf(stderr, "fernwave-server did not start\n");
        return 1;
    }
    const QByteArray log = server.Output();
    // The port stays as text because it is passed as a command-line argument to the save-data
    // processes.
    const QString serverPort =
        QString::fromLatin1(log.mid(log.indexOf("listening on 127.0.0.1:") + 23).split('\n').first().trimmed());

    const QString uploaderData = uploaderHome + QStringLiteral("/.Fernwave");
    const QString downloaderData = downloaderHome + QStringLiteral("/.Fernwave");
    // The uploader's list has five items, so it gets the shared folder; the downloader's has four
    // and shares nothing.
    if (!SaveDataFile(
            {uploaderData, QStringLiteral("uploader"), serverPort, uploaderHome + QStringLiteral("/dl"), share}) ||
        !SaveDataFile({downloaderData, QStringLiteral("downloader"), serverPort, downloads})) {
        std::fprintf(stderr, "cannot write the data files\n");
        return 1;
    }
    Process uploader;
    if (!uploader.Start(QStringLiteral(FERNWAVE_EXECUTABLE), {}, uploaderHome) ||
        !uploader.WaitForOutput("as part of sharing", 60000)) {
        std::fprintf(stderr, "the uploader did not start:\n%s\n", uploader.Output().constData());
        return 1;
    }

    // The downloader: the whole window, on this thread.
    auto* window = new MainWindow;
    window->resize(1280, 800);
    window->show();
    window->Init();
    // The download model is taken from the window's own Transfers tab, so the row counts below are
    // what the window shows.
    auto* form = window->findChild<TransfersForm*>();
    TransferTreeModel* model = form->Downloads();
    // The global session is polled until it reports a connection, for up to 60 s.
    if (!WaitFor([] { return gp_server->IsConnected(); }, 60000)) {
        std::fprintf(stderr, "the downloader did not log in\n");
        return 1;
    }

    StallMeter meter;
    meter.Start();
    // The condition never holds, so the meter sees 2 s with no transfer running, the baseline for
    // the stalls below.
    WaitFor([] { return false; }, 2000);
    const double idleStall = meter.Stop();

    // The waiting entries: users who are not there, so they stay queued.
    QElapsedTimer t;
    t.start();
    for (int n = 0; n < kEntries - kMoving; ++n) {
        // n % 50 picks the user and n / 50 % 10 picks the album: n = 137 gives away37,
        // \music\album2, track137.mp3 and 5,000,137 bytes.
        const QString user = QStringLiteral("away%1").arg(n % kAwayUsers, 2, 10, QLatin1Char('0'));
        const std::string folder = "\\music\\album" + std::to_string(n / kAwayUsers % 10);
        transferQueueManager->AddDownload(user, "track" + std::to_string(n) + ".mp3", folder, 5'000'000 + n, 0);
    }
    // Only the queueing loop is timed here; the time the tree takes to catch up is measured by the
    // next wait.
    const double addMs = Ms(t);
    meter.Start();
    t.restart();
    // Ends once the tree shows all 4,980 waiting entries, or after 60 s.
    WaitFor([&] { return model->EntryRowCount() == std::size_t(kEntries - kMoving); }, 60000);
    const double rowsMs = Ms(t);
    // One more second keeps the meter running through any work that follows the last row.
    WaitFor([] { return false; }, 1000);
    const double insertStall = meter.Stop();
    std::printf("%d waiting entries: queued in %.0f ms (one turn, not the tree), in the tree after %.0f ms more, "
                "longest stall meanwhile %.1f ms (%.1f ms on the CPU)\n",
                kEntries - kMoving, addMs, rowsMs, insertStall, meter.WorstCpu());
    PrintLongGaps(meter);

    // The moving ones.
    int complete = 0;
    qint64 progressSignals = 0;
    double cpuAtStart = 0;
    QElapsedTimer moving;
    // The first progress report starts the clock, records the thread's CPU time so far and
    // restarts the meter, so set-up before data flows is left out.
    QObject::connect(transferQueueManager, &TransferQueueManager::DownloadProgressed, [&](ItemPtr) {
        if (progressSignals++ == 0) {
            moving.start();
            cpuAtStart = ThreadCpuMs();
            meter.Start();
        }
    });
    const QString remoteFolder = QString(share).replace(u'/', u'\\');
    // Row refreshes are counted from this baseline, so the printed figure covers only the moving
    // downloads.
    const quint64 refreshedBefore = model->RowsRefreshed();
    std::vector<ItemPtr> entries;
    for (int n = 0; n < kMoving; ++n)
        entries.push_back(transferQueueManager->AddDownload(
            QStringLiteral("uploader"), QStringLiteral("f%1.bin").arg(n, 2, 10, QLatin1Char('0')).toStdString(),
            remoteFolder.toStdString(), sizeMiB * 1024 * 1024, 0));
    // Completed files go once the manager is done with them, to spare the memory.
    QObject::connect(transferQueueManager, &TransferQueueManager::CompleteDownloadAdded, [&](ItemPtr) {
        // Counts completions toward kMoving.
        ++complete;
        // The removal is deferred to the event loop. Each entry whose status reads "complete" then
        // has its file deleted and its pointer reset, so later passes skip it.
        QTimer::singleShot(0, [&] {
            for (ItemPtr& entry : entries)
                if (entry && entry["download_entry_status"].AsStdString() == "complete") {
                    QFile::remove(
                        TransferPaths::ToFileSystem(transferQueueManager->GetDownloadTargetPath(entry, true)));
                    entry = ItemPtr();
                }
        });
    });
    // The timeout is 120 s plus 2 s per MiB: 100 MiB gives 320,000 ms.
    const bool done = WaitFor([&] { return complete == kMoving; }, int(120000 + sizeMiB * 2000));
    const double stall = progressSignals ? meter.Stop() : 0;
    const double ms = progressSignals ? Ms(moving) : 0;
    // CPU time this thread spent since the first progress report.
    const double cpu = ThreadCpuMs() - cpuAtStart;
    if (!done) {
        // On timeout, the completion count and the last 4,000 bytes of the uploader's output are
        // printed.
        std::fprintf(stderr, "only %d of %d downloads completed\n%s\n", complete, kMoving,
                     uploader.Output().right(4000).constData());
        return 1;
    }
    // The combined rate converts MiB to MB by 1.048576: 20 files of 100 MiB are 2,097 MB, which
    // over 10 s is about 210 MB/s.
    std::printf("%d downloads of %lld MiB beside %d waiting: %.0f MB/s together, %lld progress reports, "
                "%llu rows refreshed\n",
                kMoving, sizeMiB, kEntries - kMoving, double(kMoving) * double(sizeMiB) * 1.048576 / (ms / 1000),
                progressSignals, static_cast<unsigned long long>(model->RowsRefreshed() - refreshedBefore));
    // The CPU share is thread CPU time over wall time while data moved: 1,500 ms over 10,000 ms
    // prints 15 %.
    std::printf("window thread while data moved: longest stall %.1f ms (idle %.1f ms), CPU %.1f %% "
                "(%.0f ms over %.0f ms)\n",
                stall, idleStall, 100 * cpu / ms, cpu, ms);
    PrintLongGaps(meter);

    // The window is deleted before the uploader and the server are stopped.
    delete window;
    uploader.Stop();
    server.Stop();
    return 0;
}
