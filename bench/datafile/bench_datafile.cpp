// Data file figures for a large share: shared files in folders of ten with
// names, sizes and audio attributes, and 1,000 download entries.
//
// Usage: bench_datafile [FILES [COPY]]   (default 100,000; COPY keeps the saved file)
//        bench_datafile --load PATH   (loads one data file in this fresh process)
//
// Prints the save and load times (in this process, after the graph it
// built was freed, and in a fresh process as at start-up), then what the window's thread sees of
// the five-minute sweep and save: the longest stall of its event loop and
// the time until the file is written, with nothing changed and with one
// download entry changed; and the save at exit.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include <sys/resource.h>

#include "bench/StallMeter.h"
#include "core/Allocator.h"
#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DataSnapshot.h"
#include "core/PeriodicSave.h"
#include "core/Schema.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransfersSchema.h"

namespace {
using namespace SchemaWords;

// The search form's part of the schema, which links searches to the
// downloads they led to; the form itself does not exist yet.
const RelationDecl kSearchFormRelations[] = {
    {"search_request_text", "download_entry", One, Many, no},
};
const SavedByConnectionDecl kSearchFormSavedByConnection[] = {
    {"search_request_text", "download_entry"},
};

ItemPtr Get(const char* type, const Value& v)
{
    return d.GetType(type)->GetItem(v);
}

void BuildGraph(int files)
{
    std::mt19937 random(42);
    SetSetting("username", Value("benchmark"));
    SetSetting("minimize_to_tray", Value("yes"));
    const int bitrates[] = {128, 160, 192, 224, 256, 320, 96, 112};
    const int frequencies[] = {44100, 48000, 32000};
    const int foldersPerRoot = std::max(1, files / 100);
    int folderNumber = 0;
    for (int root = 0; root < 10; ++root) {
        const QString rootPath = QStringLiteral("/home/listener/Music/library %1").arg(root);
        ItemPtr shared = Get("shared_folder", Value(rootPath));
        shared.NewItem("shared_public");
        shared += Get("shared_folder_id", Value(root + 1));
        for (int f = 0; f < foldersPerRoot; ++f, ++folderNumber) {
            const QString folderPath = QStringLiteral("%1/Artist %2/Album %3 (live recordings)")
                                           .arg(rootPath)
                                           .arg(folderNumber / 10)
                                           .arg(folderNumber);
            ItemPtr folder = Get("shared_file_folder", Value(folderPath));
            shared += folder;
            for (int n = 0; n < 10; ++n) {
                const QString name = QStringLiteral("%1 - Artist %2 - Track title number %3.mp3")
                                         .arg(n + 1, 2, 10, QLatin1Char('0'))
                                         .arg(folderNumber / 10)
                                         .arg(folderNumber * 10 + n);
                ItemPtr file = d.GetType("shared_file")->NewItem();
                file += folder;
                file += Get("shared_file_name", Value(name));
                file += Get("shared_file_size", Value(1000000 + int(random() % 9000000)));
                file += Get("bitrate", Value(bitrates[random() % 8]));
                file += Get("bitrate_mode", Value(random() % 4 == 0 ? "vbr" : "cbr"));
                file += Get("audio_frequency", Value(frequencies[random() % 3]));
                file += Get("mpeg_version", Value(1));
                file += Get("channel_mode", Value(int(random() % 4)));
                file += d.GetType("is_scanned")->GetGlobalNullItem();
            }
        }
    }
    for (int n = 0; n < 1000; ++n) {
        ItemPtr entry = d.GetType("download_entry")->NewItem();
        entry += Get("user", Value(QStringLiteral("peer%1").arg(n % 50)));
        entry += Get("file_name", Value(QStringLiteral("Some download %1.flac").arg(n)));
        entry += Get("remote_folder", Value(QStringLiteral("@@music\\shared\\folder %1").arg(n / 20)));
        entry += Get("file_size", Value(20000000 + n));
        entry += Get("download_folder", Value("/home/listener/Fernwave Downloads"));
        entry += Get("download_entry_status", Value(n % 3 == 0 ? "complete" : "queued"));
        entry += Get("download_order", Value(n + 1));
        entry += Get("subfolder_save_level", Value(0));
        Get("search_request_text", Value(QStringLiteral("search %1").arg(n / 10))) += entry;
    }
}

// Process CPU time in ms: steadier than wall time on a busy machine.
double CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Page faults of this process so far: a fresh heap pays one per new page.
long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

std::size_t CountAll()
{
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    std::size_t n = 0;
    for (const auto& [name, type] : types)
        n += type->ItemCount();
    return n;
}

// One five-minute sweep and save: longest event-loop stall and total time.
struct Tick {
    double stallMs;
    double stallCpuMs;
    double totalMs;
    bool saved;
};
Tick RunTick(PeriodicSave& periodic)
{
    int finished = 0;
    bool saved = false;
    const auto c = QObject::connect(&periodic, &PeriodicSave::Finished, [&](bool written) {
        ++finished;
        saved = written;
    });
    StallMeter meter;
    meter.Start();
    QElapsedTimer timer;
    timer.start();
    periodic.Start();
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double total = Ms(timer);
    QObject::disconnect(c);
    const double stall = meter.Stop();
    return Tick{stall, meter.WorstCpu(), total, saved};
}

// The schema in start-up order: session, peer layer, shares (with the
// manager's handlers, which run during a load), transfer queue.
void CreateSchema()
{
    CreateSettingsSchema();
    ServerSchema::Create();
    PeerSchema::Create();
}
void CreateLaterSchema()
{
    TransfersSchema::Create();
    DeclareRelations(kSearchFormRelations);
    DeclareSavedByConnection(kSearchFormSavedByConnection);
}

// The load as the program does it at start-up: once, in a fresh process.
int LoadOnce(const QString& path)
{
    DataSaver saver;
    CreateSchema();
    SharedFoldersManager shares;
    CreateLaterSchema();
    const long faults = MinorFaults();
    const double cpu = CpuMs();
    QElapsedTimer timer;
    timer.start();
    saver.Load(path);
    std::printf("fresh-process load: %lld ms (cpu %.0f), %ld page faults; %zu items\n", timer.elapsed(), CpuMs() - cpu,
                MinorFaults() - faults, CountAll());
    // Tearing the graph down is not part of the figure (and not profiled).
    std::fflush(stdout);
    std::_Exit(0);
}
}  // namespace

int main(int argc, char** argv)
{
    MergeFreedBlocksAtOnce();  // as the program does
    QCoreApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0)
        return LoadOnce(QString::fromLocal8Bit(argv[2]));
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));

    DataSaver saver;
    CreateSchema();
    SharedFoldersManager shares;
    CreateLaterSchema();

    QElapsedTimer timer;
    timer.start();
    BuildGraph(files);
    std::printf("built graph: %d shared files, %zu items in %lld ms\n", int(d.GetType("shared_file")->ItemCount()),
                CountAll(), timer.elapsed());
    timer.restart();
    const int swept = d.RemoveDisconnectedItems();
    std::printf("first sweep (everything is new): %lld ms, %d removed\n", timer.elapsed(), swept);

    const QString path = home.filePath(QStringLiteral(".Fernwave"));
    std::vector<qint64> saves, loads;
    for (int round = 0; round < 3; ++round) {
        double cpu = CpuMs();
        timer.restart();
        if (!saver.Save(path)) {
            std::printf("save failed\n");
            return 1;
        }
        saves.push_back(timer.elapsed());
        const double saveCpu = CpuMs() - cpu;
        const std::size_t before = CountAll();
        d.RemoveAllItems();
        const long faults = MinorFaults();
        cpu = CpuMs();
        timer.restart();
        saver.Load(path);
        loads.push_back(timer.elapsed());
        const double loadCpu = CpuMs() - cpu;
        const long loadFaults = MinorFaults() - faults;
        if (int(d.GetType("shared_file")->ItemCount()) != files / 100 * 100 ||
            d.GetType("download_entry")->ItemCount() != 1000) {
            std::printf("load lost data\n");
            return 1;
        }
        std::printf("round %d: save %lld ms (cpu %.0f), load %lld ms (cpu %.0f, %ld page faults); %zu items before, "
                    "%zu after\n",
                    round + 1, saves.back(), saveCpu, loads.back(), loadCpu, loadFaults, before, CountAll());
        d.RemoveDisconnectedItems();
    }
    std::printf("file size: %lld bytes\n", QFileInfo(path).size());
    if (argc > 2) {
        QFile::remove(QString::fromLocal8Bit(argv[2]));
        QFile::copy(path, QString::fromLocal8Bit(argv[2]));
    }
    std::printf("best save: %lld ms\n", *std::min_element(saves.begin(), saves.end()));
    std::printf("best load: %lld ms\n", *std::min_element(loads.begin(), loads.end()));
    // What a start pays: the same file in a new process, twice.
    for (int round = 0; round < 2; ++round) {
        std::fflush(stdout);
        QProcess fresh;
        fresh.setProcessChannelMode(QProcess::ForwardedChannels);
        fresh.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--load"), path});
        if (!fresh.waitForFinished(-1) || fresh.exitCode() != 0) {
            std::printf("fresh-process load failed\n");
            return 1;
        }
    }

    // The five-minute tick as the window runs it.
    PeriodicSave periodic(path);
    const Tick first = RunTick(periodic);
    std::printf("five-minute save, first after the load: %s, longest stall %.1f ms (%.1f ms of CPU), %.0f ms in all\n",
                first.saved ? "written" : "nothing written", first.stallMs, first.stallCpuMs, first.totalMs);
    for (int round = 0; round < 3; ++round) {
        const Tick unchanged = RunTick(periodic);
        std::printf("five-minute save, nothing changed: %s, longest stall %.2f ms, %.2f ms in all\n",
                    unchanged.saved ? "written" : "nothing written", unchanged.stallMs, unchanged.totalMs);
    }
    const ItemPtr queued = d.GetType("download_entry_status")->GetItem(Value("queued"));
    const ItemPtr complete = d.GetType("download_entry_status")->GetItem(Value("complete"));
    const ItemPtr entry = *queued.GetItems("download_entry").begin();
    for (int round = 0; round < 3; ++round) {
        entry += round % 2 == 0 ? complete : queued;
        const Tick changed = RunTick(periodic);
        std::printf("five-minute save, one download entry changed: %s, longest stall %.1f ms (%.1f ms of CPU), %.0f ms "
                    "in all\n",
                    changed.saved ? "written" : "nothing written", changed.stallMs, changed.stallCpuMs,
                    changed.totalMs);
    }

    // The exit save: nothing changed, then one entry changed, in the steps
    // of DataSaver::Save (CPU time: a busy machine stretches the wall time).
    for (int round = 0; round < 3; ++round) {
        if (round > 0)
            entry += entry.GetItem("download_entry_status") == queued ? complete : queued;
        timer.restart();
        const double start = CpuMs();
        d.RemoveDisconnectedItems();
        const double swept = CpuMs();
        if (!saver.HasUnsavedChanges()) {
            std::printf("exit sweep and save, nothing changed: %lld ms (cpu %.1f)\n", timer.elapsed(), swept - start);
            continue;
        }
        DataSnapshot snapshot(saver);
        snapshot.Copy(std::numeric_limits<std::int64_t>::max());
        const double copied = CpuMs();
        const QByteArray bytes = snapshot.Encode();
        const double encoded = CpuMs();
        if (!DataSaver::WriteFile(path, bytes, nullptr))
            return 1;
        saver.MarkSaved(snapshot.ChangeCount());
        const double written = CpuMs();
        std::printf("exit sweep and save, one entry changed: %lld ms (cpu %.0f: sweep %.0f, copy %.0f, encode %.0f, "
                    "write and sync %.0f)\n",
                    timer.elapsed(), written - start, swept - start, copied - swept, encoded - copied,
                    written - encoded);
    }
    return 0;
}
