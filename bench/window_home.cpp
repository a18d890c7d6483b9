// The fixtures of the window probe's runs (bench/window_probe.sh):
//
//   bench_window_home tree FOLDER FILES
//     makes a music collection of FILES sparse files under FOLDER
//     (artist/year - album/NN - title.mp3 with a cover per album, about ten
//     files a folder, names from a skewed vocabulary plus made-up words for
//     the long tail); the same FILES always give the same tree.
//   bench_window_home write DATA_FILE SHARE_FOLDER SERVER_PORT
//     writes a fresh home's data file: user "probe" on the fernwave-server at
//     127.0.0.1:SERVER_PORT, SHARE_FOLDER shared with everyone, not yet walked.
//   bench_window_home check DATA_FILE
//     loads the data file and prints how many shared files it holds and how
//     long the load took; exit code 1 if it does not load.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"

namespace {

// splitmix64: the tree must not depend on the standard library's engines.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int Below(int n) { return int(Next() % uint64_t(n)); }
    // Small indexes far more often than large ones, as words in titles.
    int Skewed(int n)
    {
        const double u = double(Next() >> 11) / double(1ULL << 53);
        return std::min(n - 1, int(double(n) * u * u * u));
    }

private:
    uint64_t m_state;
};

const char* const kWords[] = {
    "love",    "night",   "day",       "heart",   "time",      "light",   "dream",   "fire",   "blue",     "home",
    "road",    "rain",    "sun",       "moon",    "star",      "river",   "city",    "song",   "dance",    "summer",
    "winter",  "girl",    "boy",       "world",   "life",      "sky",     "sea",     "gold",   "black",    "white",
    "red",     "wild",    "lost",      "young",   "old",       "run",     "fall",    "rise",   "shadow",   "angel",
    "ghost",   "train",   "storm",     "eyes",    "hands",     "morning", "evening", "street", "garden",   "window",
    "mirror",  "silver",  "echo",      "paper",   "stone",     "glass",   "ocean",   "forest", "desert",   "island",
    "valley",  "bridge",  "tower",     "kingdom", "empire",    "machine", "radio",   "signal", "electric", "velvet",
    "crystal", "thunder", "lightning", "memory",  "promise",   "secret",  "story",   "letter", "journey",  "return",
    "escape",  "freedom", "silence",   "whisper", "voices",    "colours", "remix",   "live",   "acoustic", "version",
    "edit",    "demo",    "intro",     "outro",   "interlude", "reprise"};
constexpr int kWordCount = int(sizeof kWords / sizeof kWords[0]);
const char* const kSyllables[] = {"ka",  "ro",  "mi", "tes", "lun", "dor", "va", "qui", "zen", "bel",
                                  "sha", "nor", "ti", "gra", "vel", "osk", "ar", "ine", "pol", "ux"};

std::string MadeUpWord(Random& random)
{
    std::string word;
    for (int i = 0, n = 2 + random.Below(3); i < n; ++i)
        word += kSyllables[random.Below(20)];
    word[0] = char(word[0] - 'a' + 'A');
    return word;
}

std::string Words(Random& random, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        std::string word = random.Below(6) == 0 ? MadeUpWord(random) : kWords[random.Skewed(kWordCount)];
        word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
        text += word;
    }
    return text;
}

bool MakeFile(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && sized;
}

int MakeTree(const QString& folder, long files)
{
    Random random{uint64_t(files)};
    long made = 0;
    long folders = 0;
    char name[64];
    for (int artist = 0; made < files; ++artist) {
        std::snprintf(name, sizeof name, "%04d ", artist);
        const std::string artistPath =
            QString(folder + QLatin1String("/Music/")).toStdString() + name + Words(random, 1 + random.Below(3));
        for (int album = 0, albums = 1 + random.Below(6); album < albums && made < files; ++album) {
            const std::string albumPath =
                artistPath + "/" + std::to_string(1960 + random.Below(65)) + " - " + Words(random, 1 + random.Below(4));
            if (!QDir().mkpath(QString::fromStdString(albumPath))) {
                std::fprintf(stderr, "cannot make %s\n", albumPath.c_str());
                return 1;
            }
            ++folders;
            const int tracks = 8 + random.Below(7);
            for (int track = 1; track <= tracks && made < files; ++track, ++made) {
                std::snprintf(name, sizeof name, "/%02d - ", track);
                const std::string path = albumPath + name + Words(random, 1 + random.Below(5)) + ".mp3";
                if (!MakeFile(path, off_t(2000000 + random.Below(10000000)))) {
                    std::fprintf(stderr, "cannot make %s\n", path.c_str());
                    return 1;
                }
            }
            if (made < files && MakeFile(albumPath + "/cover.jpg", off_t(50000 + random.Below(500000))))
                ++made;
        }
    }
    std::printf("made %ld files in %ld folders under %s\n", made, folders, qPrintable(folder));
    return 0;
}

void CreateSchema()
{
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
}

int WriteDataFile(const QString& path, const QString& share, int serverPort)
{
    DataSaver saver;
    CreateSchema();
    SetSetting("username", Value("probe"));
    SetSetting("password", Value("probe-pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(serverPort));
    // Other clients on this machine must not be in the way.
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("use_upnp", Value("no"));
    ItemPtr shared = d.GetType("shared_folder")->GetItem(Value(share));
    shared += d.GetType("shared_public")->GetGlobalNullItem();
    shared += d.GetType("shared_folder_id")->GetItem(Value("[0]share"));
    SetSetting("shared_folder_counter", Value(1));
    return saver.Save(path) ? 0 : 1;
}

int CheckDataFile(const QString& path)
{
    DataSaver saver;
    CreateSchema();
    QElapsedTimer clock;
    clock.start();
    try {
        saver.Load(path);
    } catch (const DataLoadFailure&) {
        std::printf("%s does not load\n", qPrintable(path));
        return 1;
    }
    std::printf("%s loads: %zu shared files, %.1f s\n", qPrintable(path), d.GetType("shared_file")->ItemCount(),
                double(clock.elapsed()) / 1e3);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("tree") && args.size() == 4)
        return MakeTree(args[2], args[3].toLong());
    if (mode == QLatin1String("write") && args.size() == 5)
        return WriteDataFile(args[2], args[3], args[4].toInt());
    if (mode == QLatin1String("check") && args.size() == 3)
        return CheckDataFile(args[2]);
    std::fprintf(stderr, "usage: %s tree FOLDER FILES | write DATA_FILE SHARE_FOLDER SERVER_PORT | check DATA_FILE\n",
                 argv[0]);
    return 2;
}
