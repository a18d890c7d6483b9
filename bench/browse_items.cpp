// A received listing of N files (10 per folder) turned into share items by
// the sliced builder, shown as the browse folder tree, filtered and freed
// again: times, the longest event-loop stall on this thread, memory per file.
//
// usage: bench_browse_items [FILES]   (default 100000)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstdlib>

#include "bench/StallMeter.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareBuilder.h"
#include "presentation/UserShareData.h"
#include "shares/SharesSchema.h"

namespace {
// Resident memory of this process in bytes.
qint64 Rss()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Resident pages from the second field of statm, counted as 4096 bytes each; 0 if the file
    // cannot be opened.
    return status.readAll().split(' ').value(1).toLongLong() * 4096;
}

FileInfoMap Listing(int files)
{
    FileInfoMap map;
    // Ten files per album folder and at least one folder: the default 100,000 files give 10,000
    // albums.
    const int folders = std::max(1, files / 10);
    // operator[] adds the share's root folder with no files in it.
    map.folders["\\home\\user\\share"];
    for (int f = 0; f < folders; ++f) {
        auto& set =
            map.folders["\\home\\user\\share\\artist " + std::to_string(f % 100) + "\\album " + std::to_string(f)];
        // The bound f * 10 + n < files stops the last folder early: with 5 files there is one
        // folder holding files 0 to 4.
        for (int n = 0; n < 10 && f * 10 + n < files; ++n) {
            FileInfo info;
            // Each name starts with n, the file's place in its folder, which the filter in main
            // depends on.
            info.name = std::to_string(n) + " - track " + std::to_string(f * 10 + n) + ".mp3";
            info.size = 4'000'000 + quint64(n);
            info.attributes.attributes.emplace_back(0, 192 + n % 3 * 64);
            info.attributes.attributes.emplace_back(1, 200 + n);
            set.insert(info);
        }
    }
    // Adds the first min(folders, 100) artist folders, the albums' parents, with no files. With
    // the defaults the map has 1 + 10,000 + 100 = 10,101 folders.
    for (int a = 0; a < std::min(folders, 100); ++a)
        map.folders["\\home\\user\\share\\artist " + std::to_string(a)];
    return map;
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The schemas must exist before anything asks d for their types.
    CreateSettingsSchema();
    ServerSchema::Create();
    SharesSchema::Create();
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    FileInfoMap map = Listing(files);
    const std::size_t folderCount = map.folders.size();
    // Taken after the listing is built, so its memory is already in the baseline and the
    // difference is what building the share adds.
    const qint64 before = Rss();

    StallMeter stalls;
    stalls.Start();
    QElapsedTimer t;
    t.start();
    UserShareBuilder builder(std::move(map));
    bool done = false;
    QObject::connect(&builder, &UserShareBuilder::Finished, [&] { done = true; });
    // The builder works in slices on this thread's event loop, so the loop runs until Finished and
    // the meter sees each slice as one gap.
    builder.Start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double buildMs = Ms(t);
    const double buildStall = stalls.Stop();
    const ItemPtr share = builder.TakeShare();
    const qint64 after = Rss();

    t.restart();
    ShareFolderModel tree;
    tree.SetShare(share);
    const double treeMs = Ms(t);
    t.restart();
    // A name contains "7 -" only when it starts with 7, so exactly one file matches in each album
    // folder that holds at least eight files.
    tree.SetFileFilter([](ItemPtr f) { return f["user_share_file_name"].AsString().contains(QLatin1String("7 -")); },
                       0);
    const double filterMs = Ms(t);

    stalls.Start();
    t.restart();
    // Removal also runs in slices, so the loop runs until no user_share items remain.
    UserShareData::RemoveUserShareInSlices(share);
    while (d.GetType("user_share")->ItemCount() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double freeMs = Ms(t);
    const double freeStall = stalls.Stop();

    // Nothing is printed until every timed step is done, so the output stays out of the figures.
    std::printf("listing: %d files in %zu folders\n", files, folderCount);
    std::printf("share items built in slices: %.0f ms, longest stall %.1f ms, %.0f bytes per file\n", buildMs,
                buildStall, double(after - before) / std::max(1, files));
    std::printf("folder tree model: %.1f ms (%zu folders, depth %d)\n", treeMs, tree.FolderCount(), tree.Depth());
    std::printf("file filter over every folder: %.1f ms (%zu folders left)\n", filterMs, tree.VisibleFolderCount());
    std::printf("freed in slices: %.0f ms, longest stall %.1f ms\n", freeMs, freeStall);
    return 0;
}
