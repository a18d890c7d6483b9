// 50,000 search results from 500 users arrive within 10 s over real peer
// connections: the peer layer stores them in the graph, the search tab shows
// them. Prints the event loop's stalls meanwhile (distribution), the time to
// re-apply a typed filter over all rows, to switch the order and to close the
// tab with its sweep, and the memory per shown result.
// Targets: longest stall under 100 ms; filter, order under 200 ms; close under 300 ms.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QTabWidget>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/Data.h"
#include "core/DelayedInvoker.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/Server.h"
#include "peer/PeerMessenger.h"
#include "presentation/SearchResultRows.h"
#include "presentation/SearchResultsModel.h"
#include "presentation/SearchSweeper.h"
#include "shares/SharesSchema.h"
#include "transfers/TransferQueueManager.h"
#include "ui/SearchForm.h"
#include "ui/SearchResultsForm.h"

namespace {
constexpr int kUsers = 500;
constexpr int kFoldersPerUser = 10;
constexpr int kFilesPerFolder = 10;
constexpr int kResults = kUsers * kFoldersPerUser * kFilesPerFolder;
constexpr int kArrivalMs = 10000;
constexpr quint32 kToken = 4242;

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

QByteArray le64(quint64 v)
{
    return le32(quint32(v)) + le32(quint32(v >> 32));
}

QByteArray str(const QByteArray& s)
{
    return le32(quint32(s.size())) + s;
}

QByteArray frame(const QByteArray& body)
{
    return le32(quint32(body.size())) + body;
}

// One user's answer as a peer sends it: code 9 and the zlib payload.
QByteArray Answer(int user)
{
    const QByteArray name = "peer" + QByteArray::number(user);
    QByteArray files = le32(kFoldersPerUser * kFilesPerFolder);
    for (int f = 0; f < kFoldersPerUser; ++f) {
        for (int k = 0; k < kFilesPerFolder; ++k) {
            const QByteArray path = "music\\" + name + "\\album " + QByteArray::number(f) + "\\fern track " +
                QByteArray::number(k) + ".mp3";
            // bitrate, length, vbr
            files += '\1' + str(path) + le64(quint64(3000000 + 1000 * k)) + str("mp3") + le32(3) + le32(0) +
                le32(quint32(128 + 32 * (k % 3))) + le32(1) + le32(200 + quint32(k)) + le32(2) + le32(quint32(k % 2));
        }
    }
    const QByteArray payload = str(name) + le32(kToken) + files + char(user % 3 == 0 ? 1 : 0) +
        le32(quint32(1000 * (user % 97))) + le32(quint32(user % 7)) + le32(0);
    return le32(9) + qCompress(payload, 9).mid(4);
}

// The peers run on their own thread with blocking sockets, so that their
// work never shows up as a stall of the client's event loop.
class Peers : public QThread {
public:
    explicit Peers(quint16 port) : m_port(port) {}
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};

protected:
    void run() override
    {
        std::vector<QByteArray> answers;
        for (int k = 0; k < kUsers; ++k)
            answers.push_back(Answer(k));
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        QElapsedTimer clock;
        clock.start();
        for (int k = 0; k < kUsers; ++k) {
            // Evenly spread over the arrival window.
            while (clock.elapsed() < qint64(k) * kArrivalMs / kUsers)
                QThread::msleep(1);
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket& s = *sockets.back();
            s.connectToHost(QHostAddress::LocalHost, m_port);
            if (!s.waitForConnected(5000))
                std::fprintf(stderr, "peer %d could not connect\n", k);
            const QByteArray user = "peer" + QByteArray::number(k);
            s.write(frame('\1' + str(user) + str("P") + le32(0)) + frame(answers[std::size_t(k)]));
            s.waitForBytesWritten(5000);
            ++sent;
        }
        while (!done)
            QThread::msleep(5);
    }

private:
    quint16 m_port;
};

// This thread's processor time in ms: on a busy machine the wall-clock
// figures include the waits for a core, this does not.
double CpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Every gap between ticks of a 1 ms timer, in ms.
class GapRecorder : public QObject {
public:
    GapRecorder()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_gaps.push_back(double(m_since.nsecsElapsed()) / 1e6);
            m_since.restart();
            const double cpu = CpuMs();
            m_longestCpu = std::max(m_longestCpu, cpu - m_cpuSince);
            m_cpuSince = cpu;
        });
    }
    void Start()
    {
        m_gaps.clear();
        m_longestCpu = 0;
        m_cpuSince = CpuMs();
        m_since.start();
        m_timer.start();
    }
    // The most processor time the loop spent between two ticks.
    double LongestCpu() const { return m_longestCpu; }
    void Stop() { m_timer.stop(); }
    double Percentile(double p)
    {
        if (m_gaps.empty())
            return 0;
        std::vector<double> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
    }
    double Max() const { return m_gaps.empty() ? 0 : *std::max_element(m_gaps.begin(), m_gaps.end()); }
    int Over(double ms) const
    {
        return int(std::count_if(m_gaps.begin(), m_gaps.end(), [ms](double g) { return g > ms; }));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    std::vector<double> m_gaps;
    double m_cpuSince = 0;
    double m_longestCpu = 0;
};

double Ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

QByteArray LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

// Runs what the call left for the loop: the view's delayed layout and paint.
void Settle()
{
    for (int k = 0; k < 3; ++k)
        QCoreApplication::processEvents();
}

std::size_t HeapInUse()
{
    return mallinfo2().uordblks;
}
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CreateSettingsSchema();
    Server::CreateData();
    SetSetting("username", Value("me"));
    SetSetting("listening_port_any", Value("yes"));
    PeerMessenger messenger;
    messenger.DataLoaded();
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    SharesSchema::Create();
    DelayedInvoker invoker;
    // The rows ask the queue whether their files are wanted already.
    TransferQueueManager queue;

    SearchForm search;
    search.Init();
    search.resize(1280, 800);
    search.show();
    // What the server session does for a typed search.
    ItemPtr request = d.GetType("search_request")->NewItem(Value(kToken));
    request += d.GetType("search_request_text")->GetItem(Value("fern"));
    SearchResultsForm* form = search.CreateSearchForm(kToken, QStringLiteral("fern"), false);
    SearchResultsModel* model = form->Model();
    Settle();

    std::printf("load average of the machine at the start (/proc/loadavg): %s\n", LoadAverage().constData());
    const std::size_t heapBefore = HeapInUse();
    GapRecorder gaps;
    Peers peers(messenger.ListeningPort());
    QElapsedTimer clock;
    qint64 lastAnswerMs = -1;
    qint64 allShownMs = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (lastAnswerMs < 0 && peers.sent == kUsers)
            lastAnswerMs = clock.elapsed();
        // Shown and sorted: the deferred sort has run after the last slice.
        if (model->FileCount() == kResults && !model->HasPending() && allShownMs < 0)
            allShownMs = clock.elapsed();
        if ((allShownMs >= 0 && clock.elapsed() > allShownMs + 1500) || clock.elapsed() > 60000)
            app.quit();
    });
    clock.start();
    gaps.Start();
    watch.start(10);
    peers.start();
    app.exec();
    gaps.Stop();
    watch.stop();
    const std::size_t heapShown = HeapInUse();

    std::printf("results: %d of %d from %d users, %zu user rows\n", model->FileCount(), kResults, kUsers,
                std::size_t(model->rowCount()));
    std::printf("answers sent within: %lld ms (target window %d ms); all shown after %lld ms\n",
                static_cast<long long>(lastAnswerMs), kArrivalMs, static_cast<long long>(allShownMs));
    std::printf("event-loop stalls while they arrived: longest %.1f ms (target 100), p99 %.1f ms, p99.9 %.1f ms, "
                "median %.2f ms; gaps over 16 ms: %d, over 50 ms: %d, over 100 ms: %d; most processor time "
                "between two turns of the loop: %.1f ms\n",
                gaps.Max(), gaps.Percentile(0.99), gaps.Percentile(0.999), gaps.Percentile(0.5), gaps.Over(16),
                gaps.Over(50), gaps.Over(100), gaps.LongestCpu());

    // Each step: wall-clock ms until the view has laid out and painted, and
    // this thread's processor ms.
    auto step = [](const char* what, const std::function<void()>& action) {
        QElapsedTimer wall;
        const double cpu = CpuMs();
        wall.start();
        action();
        Settle();
        std::printf("%s: %.1f ms (cpu %.1f ms)\n", what, Ms(wall), CpuMs() - cpu);
    };
    step("typed filter with no match over 50000 rows (target 200)",
         [&] { form->FilterLine()->setText(QStringLiteral("fern -album")); });
    step("typed filter keeping part of the rows (target 200)",
         [&] { form->FilterLine()->setText(QStringLiteral("track -7 mbr:160")); });
    std::printf("   (%d user rows kept)\n", model->rowCount());
    step("filter cleared, every row back (target 200)", [&] { form->FilterLine()->clear(); });
    step("order by fastest (target 200)", [&] { form->SetOrder(kOrderByFastest); });
    step("order by available (target 200)", [&] { form->SetOrder(kOrderByAvailable); });

    // The tree alone: a second model over the same answers.
    const std::size_t heapModelBefore = HeapInUse();
    auto extra = std::make_unique<SearchResultsModel>();
    for (ItemPtr answer : request.GetItems("search_results"))
        extra->AddSearchResults(answer);
    extra->FlushPending();
    const std::size_t heapModel = HeapInUse() - heapModelBefore;
    extra.reset();
    std::printf("memory per shown result: %.0f bytes in all (graph, peer layer, tree, view), %.0f of them the "
                "tree's rows\n",
                double(heapShown - heapBefore) / kResults, double(heapModel) / kResults);

    const bool complete = model->FileCount() == kResults;
    const std::size_t items = d.GetType("search_result")->ItemCount();
    // The tab goes at once; its results leave the graph in slices.
    bool swept = false;
    QObject::connect(search.Sweeper(), &SearchSweeper::Swept, [&] { swept = true; });
    gaps.Start();
    QElapsedTimer t;
    t.start();
    const double cpu = CpuMs();
    search.CloseSearchForm(form);
    const double tabGoneMs = Ms(t);
    while (!swept)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double sweptMs = Ms(t);
    const double sweptCpu = CpuMs() - cpu;
    gaps.Stop();
    std::printf("closing the tab (%zu results): gone after %.1f ms, its results swept after %.1f ms (cpu %.1f ms; "
                "target 300), longest stall meanwhile %.1f ms (cpu %.1f ms); results left: %zu\n",
                items, tabGoneMs, sweptMs, sweptCpu, gaps.Max(), gaps.LongestCpu(),
                d.GetType("search_result")->ItemCount());
    std::printf("load average of the machine (/proc/loadavg): %s\n", LoadAverage().constData());

    peers.done = true;
    peers.wait();
    return complete ? 0 : 1;
}
