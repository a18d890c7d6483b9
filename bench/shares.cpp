// Index build, memory and query figures for a shared tree, beside plocate's
// updatedb on the same tree, and the longest stall of the event loop (a
// 1 ms timer on the window's thread) while the walker's batches are
// applied: during the first walk, a rescan with nothing changed, and a
// rescan after a tenth of the files went (moved out of the tree for the
// while, and back afterwards), and the unsharing of the whole folder.
//
// Usage: bench_shares TREE_FOLDER [QUERIES]
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/ProcStatus.h"
#include "bench/StallMeter.h"
#include "core/Allocator.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "shares/SharedFoldersManager.h"

namespace {
// Counts both bytes in use in malloc's arenas and blocks obtained by mmap, so large allocations
// are included too.
std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// CPU seconds (user and system) of this process or of its finished children.
double CpuSeconds(int who)
{
    // With RUSAGE_CHILDREN only children that have been waited for are counted. Seconds and
    // microseconds are summed separately: 1 s + 0 s and 400000 + 700000 µs give 2.1 s.
    struct rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Pumps the event loop so the walker's batches get applied. Gives up after 30 minutes and reports
// whether walking has stopped.
bool WaitIdle(SharedFoldersManager& m)
{
    QDeadlineTimer deadline(30 * 60 * 1000);
    while (m.IsWalking() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return !m.IsWalking();
}
}  // namespace

int main(int argc, char** argv)
{
    // Called before the application or any data is created, so every later allocation runs under
    // the same setting as the program.
    MergeFreedBlocksAtOnce();  // as the program does
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_shares TREE_FOLDER [QUERIES]\n");
        return 2;
    }
    // An absolute path, because the same string later finds the shared_folder item by value and is
    // compared, lowercased, with tokens.
    const QString tree = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const int queries = argc > 2 ? std::atoi(argv[2]) : 2000;

    // HOME is pointed at a temporary folder and test mode is on, so whatever goes to the standard
    // locations stays in a folder removed at exit.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    ServerSchema::Create();
    SharedFoldersManager manager;
    // Only the index is measured: no audio scans of the (sparse) files.
    QObject::disconnect(&manager, &SharedFoldersManager::MP3ScanRequired, nullptr, nullptr);

    // Baselines are taken before sharing; per-file figures divide the growth by the file count,
    // using at least 1 so an empty tree does not divide by zero.
    const std::size_t heapBefore = HeapInUse();
    const long rssBefore = ProcStatusKiB("VmRSS");
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    StallMeter meter;
    meter.Start();
    // The new folder item gets the shared_public global null item linked to it, and the walk
    // starts from this call.
    manager.AddSharedFolder(tree) += d.GetType("shared_public")->GetGlobalNullItem();
    if (!WaitIdle(manager))
        return 1;
    const double build = Seconds(timer);
    const double buildStall = meter.Stop();
    const double buildCpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const ShareCounts counts = manager.GetShareCounts();
    const double heapPerFile = double(HeapInUse() - heapBefore) / std::max(1, counts.files);
    const double rssPerFile = double(ProcStatusKiB("VmRSS") - rssBefore) * 1024.0 / std::max(1, counts.files);

    std::printf("tree: %s\n", qPrintable(tree));
    std::printf("shared files: %d in %d folders, %zu search tokens\n", counts.files, counts.folders,
                d.GetType("search_token")->ItemCount());
    std::printf("index build (walk + tokenising): %.2f s wall, %.2f s CPU (%.1f us per file)\n", build, buildCpu,
                build * 1e6 / std::max(1, counts.files));
    std::printf("longest event-loop stall during the first walk: %.1f ms (%.1f ms of CPU)\n", buildStall,
                meter.WorstCpu());
    std::printf("memory per shared file: %.0f bytes of heap, %.0f bytes of RSS\n", heapPerFile, rssPerFile);
    // Where the memory goes: items per file and token links per file, and
    // how many of those links sit in tokens large enough to keep them in a tree.
    std::size_t items = 0, tokenLinks = 0, treeLinks = 0;
    // Sums the items of every type the index adds, to give the items-per-file figure.
    for (const char* type : {"shared_file", "shared_file_name", "shared_file_lowercase_name", "shared_file_size",
                             "shared_file_folder", "shared_file_folder_lowercase_name", "search_token"})
        items += d.GetType(type)->ItemCount();
    Type* fileType = d.GetType("shared_file");
    // For each token, n is the number of files linked to it. Tokens with 256 or more links add
    // their links to treeLinks too.
    d.GetType("search_token")->ForEachItem([&](Item* token) {
        const std::size_t n = token->CountItems(fileType);
        tokenLinks += n;
        if (n >= 256)
            treeLinks += n;
    });
    const double files = std::max(1, counts.files);
    std::printf("per shared file: %.2f index items, %.1f token links (%.1f of them in tree-held link sets)\n",
                double(items) / files, double(tokenLinks) / files, double(treeLinks) / files);

    timer.restart();
    int added = -1, removed = -1;
    // added and removed stay -1 until the signal fires, and keep the last values between rescans.
    QObject::connect(&manager, &SharedFoldersManager::SharedFilesRescanned, [&](int a, int r) {
        added = a;
        removed = r;
    });
    // Returns false when the walk does not finish in time; the caller then exits with 1.
    const auto rescan = [&](const char* what) {
        timer.restart();
        meter.Start();
        manager.RescanShares();
        if (!WaitIdle(manager))
            return false;
        const double stall = meter.Stop();
        std::printf("rescan %s: %.2f s (added %d, removed %d), longest event-loop stall %.1f ms (%.1f ms of CPU)\n",
                    what, Seconds(timer), added, removed, stall, meter.WorstCpu());
        return true;
    };
    if (!rescan("of the unchanged tree"))
        return 1;

    // Every tenth file goes (moved beside the tree), then comes back.
    const QString attic = tree + QStringLiteral(".bench-attic");
    if (!QDir().mkpath(attic))
        return 1;
    std::vector<std::pair<QString, QString>> moved;
    int n = 0;
    // n is tested before it is incremented, so the 1st, 11th, 21st … files go. The incremented n
    // (1, 11, 21 …) gives each one a unique name in the attic.
    for (const ItemPtr& file : g("shared_file")) {
        if (n++ % 10 != 0)
            continue;
        const QString from =
            file["shared_file_folder"].AsString() + QLatin1Char('/') + file["shared_file_name"].AsString();
        const QString to = attic + QLatin1Char('/') + QString::number(n);
        // Only successful renames are recorded, so only those files are moved back.
        if (QFile::rename(from, to))
            moved.emplace_back(from, to);
    }
    std::printf("moved %zu files out of the tree (to %s until the end of the run)\n", moved.size(), qPrintable(attic));
    // The result is kept rather than returned on, so the files are moved back even when this
    // rescan fails.
    const bool rescanned = rescan("after a tenth of the files went");
    std::size_t back = 0;
    for (const auto& [from, to] : moved)
        back += QFile::rename(to, from) ? 1 : 0;
    // rmdir removes only an empty folder, so the attic stays when some files could not come back.
    QDir(attic).rmdir(attic);
    if (back != moved.size())
        std::printf("could not move %zu files back from %s\n", moved.size() - back, qPrintable(attic));
    if (!rescanned || !rescan("after they came back"))
        return 1;

    // Two-word queries made of words that occur in file names.
    std::vector<QString> names;
    for (const ItemPtr& name : g("shared_file_name"))
        names.push_back(name.AsString().toLower());
    // A fixed seed gives the same queries on every run over the same tree.
    std::mt19937 random(7);
    std::vector<QString> texts;
    // Words shorter than three characters, or holding a space or a dot, are skipped. The two words
    // are drawn independently, so both can be the same word.
    while (int(texts.size()) < queries && !names.empty()) {
        QStringList words;
        for (const QString& w : SharedFoldersManager::SearchTokens(names[random() % names.size()]))
            if (w.size() >= 3 && !w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('.')))
                words << w;
        if (words.size() >= 2)
            texts.push_back(words[int(random() % words.size())] + QLatin1Char(' ') +
                            words[int(random() % words.size())]);
    }
    std::vector<double> times;
    std::size_t answered = 0;
    double worst = -1;
    QString worstText;
    for (const QString& text : texts) {
        timer.restart();
        // A query counts as answered when ProcessSearch returns a non-empty result.
        answered += manager.ProcessSearch(QStringLiteral("peer"), 1, text).isEmpty() ? 0 : 1;
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (times.back() > worst) {
            worst = times.back();
            worstText = text;
        }
    }
    std::sort(times.begin(), times.end());
    if (!times.empty())
        std::printf("two-word queries: %zu, %zu answered; median %.3f ms, 99th %.3f ms, worst %.3f ms\n", times.size(),
                    answered, times[times.size() / 2], times[times.size() * 99 / 100], times.back());
    if (!times.empty())
        std::printf("slowest query: \"%s\"\n", qPrintable(worstText));

    // The most common word of file names (not of the tree's own path).
    QString common;
    std::size_t commonFiles = 0;
    const QString treeLower = tree.toLower();
    // Skips short words, words found in the tree's own lowercased path (every file's path carries
    // them), and words with dots or slashes. It keeps the word linked to the most files; on a tie
    // the first one seen stays.
    d.GetType("search_token")->ForEachItem([&](Item* token) {
        const QString word = ItemPtr(token).AsString();
        if (word.size() < 3 || treeLower.contains(word) || word.contains(QLatin1Char('.')) ||
            word.contains(QLatin1Char('/')))
            return;
        if (const std::size_t n = token->CountItems(fileType); n > commonFiles) {
            commonFiles = n;
            common = word;
        }
    });
    std::vector<double> commonTimes;
    // The query is timed 50 times; this is skipped when no token qualified.
    for (int n = 0; n < 50 && !common.isEmpty(); ++n) {
        timer.restart();
        manager.ProcessSearch(QStringLiteral("peer"), 1, common);
        commonTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(commonTimes.begin(), commonTimes.end());
    if (!commonTimes.empty())
        std::printf("common-word query \"%s\" (%zu files): median %.3f ms, worst %.3f ms\n", qPrintable(common),
                    commonFiles, commonTimes[commonTimes.size() / 2], commonTimes.back());

    // Unsharing the whole folder: everything indexed under it goes.
    timer.restart();
    meter.Start();
    // The folder item is looked up by the same absolute path it was shared with.
    manager.RemoveSharedFolder(d.GetType("shared_folder")->HasItem(Value(tree)));
    if (!WaitIdle(manager))
        return 1;
    const double unshareStall = meter.Stop();
    std::printf("unsharing the folder: %.2f s, longest event-loop stall %.1f ms (%.1f ms of CPU); left: %zu files, "
                "%zu search tokens\n",
                Seconds(timer), unshareStall, meter.WorstCpu(), d.GetType("shared_file")->ItemCount(),
                d.GetType("search_token")->ItemCount());

    // The plocate comparison is optional: without updatedb the run ends with 0 after the index
    // figures.
    const QString updatedb = QStandardPaths::findExecutable(QStringLiteral("updatedb"));
    if (updatedb.isEmpty()) {
        std::printf("plocate: updatedb not found\n");
        return 0;
    }
    QProcess process;
    // The child CPU difference includes updatedb only because waitForFinished has reaped it before
    // the second reading.
    const double childCpuBefore = CpuSeconds(RUSAGE_CHILDREN);
    timer.restart();
    // -U limits the database to the tree, and -o writes it into the temporary home, where the
    // plocate queries below read it.
    process.start(updatedb,
                  {QStringLiteral("-U"), tree, QStringLiteral("-o"), home.filePath(QStringLiteral("db")),
                   QStringLiteral("--require-visibility"), QStringLiteral("no")});
    process.waitForFinished(-1);
    const double plocate = Seconds(timer);
    const double plocateCpu = CpuSeconds(RUSAGE_CHILDREN) - childCpuBefore;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("plocate updatedb failed (exit %d): %s\n", process.exitCode(),
                    process.readAllStandardError().trimmed().constData());
        return 0;
    }
    std::printf("plocate updatedb: %.2f s wall, %.2f s CPU\n", plocate, plocateCpu);
    // Plocate's CPU time is kept at 1e-6 s or more, so a run that uses almost no CPU does not
    // divide by zero.
    std::printf("index build / updatedb: %.2f by wall time, %.2f by CPU time\n", build / plocate,
                buildCpu / std::max(plocateCpu, 1e-6));

    // plocate answering the same words (a process per query, as a user runs it).
    const QString locate = QStandardPaths::findExecutable(QStringLiteral("plocate"));
    std::vector<double> locateTimes;
    // Up to 50 of the same two-word texts, each split into separate arguments. -i ignores case and
    // -c prints only a count. Each timing includes starting the process.
    for (std::size_t n = 0; n < texts.size() && n < 50 && !locate.isEmpty(); ++n) {
        QStringList arguments{QStringLiteral("-d"), home.filePath(QStringLiteral("db")), QStringLiteral("-i"),
                              QStringLiteral("-c")};
        arguments += texts[n].split(QLatin1Char(' '));
        timer.restart();
        process.start(locate, arguments);
        process.waitForFinished(-1);
        locateTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(locateTimes.begin(), locateTimes.end());
    if (!locateTimes.empty())
        std::printf("plocate, same two-word queries: %zu, median %.3f ms, worst %.3f ms\n", locateTimes.size(),
                    locateTimes[locateTimes.size() / 2], locateTimes.back());
    if (!common.isEmpty() && !locate.isEmpty()) {
        timer.restart();
        process.start(locate,
                      {QStringLiteral("-d"), home.filePath(QStringLiteral("db")), QStringLiteral("-i"),
                       QStringLiteral("-c"), common});
        process.waitForFinished(-1);
        std::printf("plocate, common word: %.3f ms\n", double(timer.nsecsElapsed()) / 1e6);
    }
    return 0;
}
