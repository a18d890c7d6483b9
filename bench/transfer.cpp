// File transfer figures: a 1 GiB file moved between two clients over
// 127.0.0.1 through fernwave-server, source and target in a RAM-backed folder.
// The uploader is the real fernwave program; the downloader runs in this
// process, so the longest stall of its user-interface thread can be measured
// while the data moves. For comparison, nc moves the same file into the same
// folder in the same run.
//
// usage: bench_transfer [SIZE_MIB] [FOLDER] [RUNS]   (defaults: 1024, /dev/shm, 3)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "bench/StallMeter.h"
#include "bench/WaitFor.h"
#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferPaths.h"
#include "transfers/TransferQueueManager.h"

namespace {
// Writes size bytes of random data to path in 1 MiB blocks; returns false if the file cannot be
// opened or any write comes up short, and a size of 0 leaves an empty file and returns true.
bool MakeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (qint64 written = 0; written < size; written += block.size()) {
        // Refills the whole block on each pass: 1 MiB holds 262,144 quint32 values, which cover
        // all 1,048,576 bytes.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        // Only the last block can be short: for a size of 2.5 MiB, the third pass writes 0.5 MiB.
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// True only when both files open, have equal sizes and match in every 1 MiB chunk; two empty files
// compare equal because the loop never runs.
bool SameContent(const QString& a, const QString& b)
{
    QFile x(a), y(b);
    if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly) || x.size() != y.size())
        return false;
    // The sizes are equal, so both reads return the same length at each step.
    while (!x.atEnd())
        if (x.read(1 << 20) != y.read(1 << 20))
            return false;
    return true;
}

// nc from the source file to a listener writing into target; MB/s, or 0.
double NcThroughput(const QString& source, const QString& target, qint64 size)
{
    // Binding port 0 lets the system pick a free port, which is then released for the nc listener
    // to take.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QProcess receiver;
    // The listener's standard output goes straight into target, so the bytes it receives end up in
    // that file.
    receiver.setStandardOutputFile(target);
    receiver.start(QStringLiteral("nc"), {QStringLiteral("-l"), QStringLiteral("127.0.0.1"), port});
    if (!receiver.waitForStarted(5000))
        return 0;
    // nc takes one connection only, so no probe: give the listener a moment.
    QThread::msleep(300);
    QProcess sender;
    sender.setStandardInputFile(source);
    QElapsedTimer t;
    t.start();
    // -N shuts the socket down at the end of input, so the listener sees the end and exits. The
    // timer starts before this launch, so process start-up counts toward the time.
    sender.start(QStringLiteral("nc"), {QStringLiteral("-N"), QStringLiteral("127.0.0.1"), port});
    // If either side takes more than 300 s, or the received file has another size, the result is 0
    // instead of a rate.
    if (!sender.waitForFinished(300000) || !receiver.waitForFinished(300000))
        return 0;
    const double ms = Ms(t);
    if (QFileInfo(target).size() != size)
        return 0;
    // Decimal megabytes per second: 1,073,741,824 bytes in 2,000 ms gives about 537 MB/s.
    return double(size) / 1e6 / (ms / 1000);
}

class Client {
public:
    // Runs the fernwave client with HOME and XDG_RUNTIME_DIR set to home, offscreen and with debug
    // logging on; true once it has started within 30 s.
    bool Start(const QString& home, const QStringList& env = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home);
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
        for (const QString& kv : env)
            e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        m_process.setProcessEnvironment(e);
        // Merges stderr into stdout, so Output sees both streams as one.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(FERNWAVE_EXECUTABLE), QStringList());
        return m_process.waitForStarted(30000);
    }
    const QByteArray& Output()
    {
        // readAll drains what has arrived, so the text is kept in m_output and each call returns
        // everything printed so far.
        m_output += m_process.readAll();
        return m_output;
    }
    int Stop()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(60000);
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

class ServerRunner {
public:
    bool Start(const QString& db)
    {
        // Port 0 lets the server pick a free port, which it reports on stderr; the port is learned
        // by parsing that line.
        m_process.start(QStringLiteral(FERNWAVE_SERVER_EXECUTABLE),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), db});
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray log;
        return WaitFor(
            [&] {
                // The log builds up across polls, so a line split over two reads is still found.
                log += m_process.readAllStandardError();
                const qsizetype at = log.indexOf("listening on 127.0.0.1:");
                if (at < 0)
                    return false;
                m_port = quint16(log.mid(at + 23).split('\n').first().trimmed().toUInt());
                return m_port != 0;
            },
            30000);
    }
    quint16 Port() const { return m_port; }
    void Stop()
    {
        m_process.terminate();
        m_process.waitForFinished(30000);
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Arguments that cannot be parsed become 0. runs is clamped to at least 1, so the result
    // vectors are never empty when their maxima are taken at the end.
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/dev/shm");
    const qint64 size = sizeMiB * 1024 * 1024;
    const int runs = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : 3;

    // The temporary folder and everything under it are removed when root goes out of scope,
    // including on the early returns.
    QTemporaryDir root(base + QStringLiteral("/fernwave-bench-XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    // Points Qt's standard locations at test paths for this process.
    QStandardPaths::setTestModeEnabled(true);
    const QString uploaderHome = root.filePath(QStringLiteral("uploader"));
    const QString downloaderHome = root.filePath(QStringLiteral("downloader"));
    const QString share = uploaderHome + QStringLiteral("/share");
    QDir().mkpath(share);
    QDir().mkpath(downloaderHome);
    // From here on this process acts as the downloader, so HOME is the downloader's folder.
    qputenv("HOME", QFile::encodeName(downloaderHome));
    const QString source = share + QStringLiteral("/big.bin");
    if (!MakeFile(source, size)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }
    std::printf("file: %lld MiB in %s\n", sizeMiB, qPrintable(base));

    ServerRunner server;
    if (!server.Start(root.filePath(QStringLiteral("accounts.sqlite")))) {
        std::fprintf(stderr, "fernwave-server did not start\n");
        return 1;
    }

    // The schema is created once for both data files: the uploader's settings are set and saved,
    // the items are cleared, and then the downloader's settings are set in the same graph.
    DataSaver saver;
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    // Settings both clients share. The server port must already be known here, and a system-picked
    // listening port with UPnP off keeps the two clients from contending over ports.
    const auto common = [&](const QString& user) {
        SetSetting("username", Value(user));
        SetSetting("password", Value("pw"));
        SetSetting("server_host", Value("127.0.0.1"));
        SetSetting("server_port", Value(int(server.Port())));
        SetSetting("listening_port_any", Value("yes"));
        SetSetting("use_upnp", Value("no"));
    };

    // The uploader: a real client sharing the folder.
    common(QStringLiteral("uploader"));
    // Makes a public shared folder with id "[1]share". After saving, RemoveAllItems clears it and
    // the uploader's settings, so the downloader in this process starts without them.
    ItemPtr folder = d.GetType("shared_folder")->GetItem(Value(share));
    folder += d.GetType("shared_public")->GetGlobalNullItem();
    folder += d.GetType("shared_folder_id")->GetItem(Value("[1]share"));
    saver.Save(uploaderHome + QStringLiteral("/.Fernwave"));
    d.RemoveAllItems();
    Client uploader;
    if (!uploader.Start(uploaderHome) ||
        !WaitFor([&] { return uploader.Output().contains("as part of sharing"); }, 60000)) {
        std::fprintf(stderr, "the uploader did not start:\n%s\n", uploader.Output().constData());
        return 1;
    }

    // The downloader, in this process.
    common(QStringLiteral("downloader"));
    SetSetting("download_folder", QString(downloaderHome + QStringLiteral("/Fernwave Downloads")));
    // The session becomes global before the messenger and queue manager are made, and is cleared
    // again before it is deleted at the end.
    auto* session = new Server;
    gp_server = session;
    auto* messenger = new PeerMessenger;
    messenger->DataLoaded();
    auto* manager = new TransferQueueManager;
    bool loggedIn = false;
    QObject::connect(session, &Server::Connected, [&] { loggedIn = true; });
    session->Connect();
    // The Connected signal sets loggedIn; it is delivered while WaitFor waits.
    if (!WaitFor([&] { return loggedIn; }, 60000)) {
        std::fprintf(stderr, "the downloader did not log in\n");
        return 1;
    }

    // Runs alternate with nc, so both see much the same load on a shared
    // machine; the best of each is compared.
    std::vector<double> fernwaveRates, ncRates, stallsMs, idleMs;
    const QString remoteFolder = QString(share).replace(u'/', u'\\');
    const QString ncTarget = downloaderHome + QStringLiteral("/nc.bin");
    for (int run = 1; run <= runs; ++run) {
        // What the machine alone does to this thread: the same meter with nothing moving.
        StallMeter stalls;
        stalls.Start();
        // The condition never holds, so the full 2 s pass while the meter records stalls with no
        // transfer running.
        WaitFor([] { return false; }, 2000);
        idleMs.push_back(stalls.Stop());

        QElapsedTimer moving;
        qint64 progressSignals = 0;
        bool complete = false;
        // Timing and stall measurement start at the first progress report, so login, queueing and
        // request set-up are left out.
        const auto progressed = QObject::connect(manager, &TransferQueueManager::DownloadProgressed, [&](ItemPtr) {
            if (progressSignals++ == 0) {
                moving.start();
                stalls.Start();
            }
        });
        const auto added =
            QObject::connect(manager, &TransferQueueManager::CompleteDownloadAdded, [&](ItemPtr) { complete = true; });
        ItemPtr entry =
            manager->AddDownload(QStringLiteral("uploader"), "big.bin", remoteFolder.toStdString(), size, 0);
        // The timeout grows with size, at about 2 MB/s plus 20 s: 1 GiB gives 20,000 + 536,870 =
        // 556,870 ms.
        const bool done = WaitFor([&] { return complete; }, int(20000 + size / 2000));
        // With no progress report the meter was never started in this run, so both figures are 0.
        const double stall = progressSignals ? stalls.Stop() : 0;
        const double ms = progressSignals ? Ms(moving) : 0;
        // Disconnecting keeps the next run's lambdas from counting into this run's variables.
        QObject::disconnect(progressed);
        QObject::disconnect(added);
        // The path where the finished download was written, in file system form, so it can be
        // compared with the source.
        const QString target = TransferPaths::ToFileSystem(manager->GetDownloadTargetPath(entry, true));
        // On failure, the last 6,000 bytes of the uploader's output are printed with the message.
        if (!done || !SameContent(source, target)) {
            std::fprintf(stderr, "the download did not complete intact\n%s\n",
                         uploader.Output().right(6000).constData());
            return 1;
        }
        // The copy and its entry are removed so the next run downloads the same file into the same
        // place again.
        QFile::remove(target);
        manager->RemoveDownload(entry);
        // A file already recorded as complete is not announced again.
        g("complete_download").Remove();
        fernwaveRates.push_back(double(size) / 1e6 / (ms / 1000));
        stallsMs.push_back(stall);
        // nc runs right after each fernwave run, and its copy is deleted afterwards.
        ncRates.push_back(NcThroughput(source, ncTarget, size));
        QFile::remove(ncTarget);
        std::printf("run %d: fernwave %.0f MB/s, %lld progress reports, longest UI stall %.1f ms (idle %.1f ms); "
                    "nc %.0f MB/s\n",
                    run, fernwaveRates.back(), progressSignals, stall, idleMs.back(), ncRates.back());
        std::fflush(stdout);
    }

    // Teardown reverses creation: the manager and messenger go before the session, and the global
    // is cleared before the session is deleted. The uploader and server processes are stopped
    // last.
    delete manager;
    delete messenger;
    gp_server = nullptr;
    delete session;
    uploader.Stop();
    server.Stop();

    const double fernwave = *std::max_element(fernwaveRates.begin(), fernwaveRates.end());
    const double nc = *std::max_element(ncRates.begin(), ncRates.end());
    // A zero nc rate prints 0 % instead of dividing by zero.
    std::printf("best fernwave: %.0f MB/s; best nc: %.0f MB/s; fernwave / nc: %.0f %%\n", fernwave, nc,
                nc > 0 ? 100 * fernwave / nc : 0.0);
    std::printf("longest UI-thread stall while data moved: %.1f ms (longest with nothing moving: %.1f ms)\n",
                *std::max_element(stallsMs.begin(), stallsMs.end()), *std::max_element(idleMs.begin(), idleMs.end()));
    return 0;
}
