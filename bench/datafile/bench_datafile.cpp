// Save and load times of the data file for a large share: 100,000 shared
// files in 10,000 folders with names, sizes and audio attributes, and 1,000
// download entries. Targets: save under 300 ms, load under 600 ms.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Schema.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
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

void BuildGraph()
{
    std::mt19937 random(42);
    SetSetting("username", Value("benchmark"));
    SetSetting("minimize_to_tray", Value("yes"));
    const int bitrates[] = {128, 160, 192, 224, 256, 320, 96, 112};
    const int frequencies[] = {44100, 48000, 32000};
    int folderNumber = 0;
    for (int root = 0; root < 10; ++root) {
        const QString rootPath = QStringLiteral("/home/listener/Music/library %1").arg(root);
        ItemPtr shared = Get("shared_folder", Value(rootPath));
        shared.NewItem("shared_public");
        shared += Get("shared_folder_id", Value(root + 1));
        for (int f = 0; f < 1000; ++f, ++folderNumber) {
            const QString folderPath = QStringLiteral("%1\\Artist %2\\Album %3 (live recordings)")
                                           .arg(rootPath)
                                           .arg(folderNumber / 10)
                                           .arg(folderNumber);
            ItemPtr folder = Get("shared_file_folder", Value(folderPath));
            shared += folder;
            folder += Get("shared_file_folder_lowercase_name", Value(folderPath.toLower()));
            for (int n = 0; n < 10; ++n) {
                const QString name = QStringLiteral("%1 - Artist %2 - Track title number %3.mp3")
                                         .arg(n + 1, 2, 10, QLatin1Char('0'))
                                         .arg(folderNumber / 10)
                                         .arg(folderNumber * 10 + n);
                ItemPtr file = d.GetType("shared_file")->NewItem();
                file += folder;
                ItemPtr fileName = Get("shared_file_name", Value(name));
                file += fileName;
                fileName += Get("shared_file_lowercase_name", Value(name.toLower()));
                file += Get("shared_file_size", Value(1000000 + int(random() % 9000000)));
                file += Get("bitrate", Value(bitrates[random() % 8]));
                file += Get("bitrate_mode", Value(random() % 4 == 0 ? 1 : 0));
                file += Get("audio_frequency", Value(frequencies[random() % 3]));
                file += Get("mpeg_version", Value(1));
                file += Get("channel_mode", Value(int(random() % 4)));
                file.NewItem("is_scanned");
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

std::size_t CountAll()
{
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    std::size_t n = 0;
    for (const auto& [name, type] : types)
        n += type->ItemCount();
    return n;
}
}  // namespace

int main()
{
    DataSaver saver;
    CreateSettingsSchema();
    // The schema in start-up order: session, peer layer, shares, transfer queue.
    ServerSchema::Create();
    PeerSchema::Create();
    SharesSchema::Create();
    TransfersSchema::Create();
    DeclareRelations(kSearchFormRelations);
    DeclareSavedByConnection(kSearchFormSavedByConnection);

    QElapsedTimer timer;
    timer.start();
    BuildGraph();
    std::printf("built graph: %zu items in %lld ms\n", CountAll(), timer.elapsed());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".Fernwave"));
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
        cpu = CpuMs();
        timer.restart();
        saver.Load(path);
        loads.push_back(timer.elapsed());
        const double loadCpu = CpuMs() - cpu;
        if (CountAll() == 0 || d.GetType("shared_file")->ItemCount() != 100000 ||
            d.GetType("download_entry")->ItemCount() != 1000) {
            std::printf("load lost data\n");
            return 1;
        }
        std::printf("round %d: save %lld ms (cpu %.0f), load %lld ms (cpu %.0f); %zu items before, %zu after\n",
                    round + 1, saves.back(), saveCpu, loads.back(), loadCpu, before, CountAll());
    }
    std::printf("file size: %lld bytes\n", QFileInfo(path).size());
    std::printf("best save: %lld ms (target < 300)\n", *std::min_element(saves.begin(), saves.end()));
    std::printf("best load: %lld ms (target < 600)\n", *std::min_element(loads.begin(), loads.end()));
    return 0;
}
