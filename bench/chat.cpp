// Chat figures: 2,000 members entering at once, a room receiving 200 lines a
// second (the pane trimming itself as it goes), and a 50 MB chat log opened
// and searched. The whole program runs offscreen, logged in to a scripted
// server on 127.0.0.1 that runs in a thread of its own, so that its sending
// costs the window nothing. The longest stall of the window's event loop is
// measured with a 1 ms timer, as wall-clock time and as the CPU time the
// window's thread spent in it; every figure is printed with the machine's
// load average, since on a shared machine the wall-clock figures grow with it.
//
// bench_chat [SECONDS] [PHASES]   (60 s of room chat; phases "members,room,log" by default)

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

#include "bench/StallMeter.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/ChatLog.h"
#include "presentation/ChatLogModel.h"
#include "tests/net/ScriptedServer.h"
#include "ui/ChatLogForm.h"
#include "ui/ChatPages.h"
#include "ui/ChatPane.h"
#include "ui/MainWindow.h"
#include "ui/RoomForm.h"

namespace {
// Runs the event loop until done(), sleeping between events rather than
// spinning, so that the window's thread uses no CPU time of its own here.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QTimer poll;
    poll.start(2);
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QByteArray RoomEntered(const QByteArray& room, int count)
{
    Msg m(14);
    m.str(room).u32(quint32(count));
    for (int i = 0; i < count; ++i)
        m.str("member" + QByteArray::number(i));
    m.u32(quint32(count));
    for (int i = 0; i < count; ++i)
        m.i32(1);
    m.u32(quint32(count));
    for (int i = 0; i < count; ++i)
        m.stats(i * 37, 0, i * 11, 1);
    m.u32(quint32(count));
    for (int i = 0; i < count; ++i)
        m.i32(0);
    static const char* const codes[] = {"NZ", "DE", "FR", "US", "JP", ""};
    m.u32(quint32(count));
    for (int i = 0; i < count; ++i)
        m.str(codes[i % 6]);
    return m;
}

// The scripted server, living in a thread of its own.
class ServerThread {
public:
    ServerThread()
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        Run([this] { m_script = new ScriptedServer; });
    }
    ~ServerThread()
    {
        Run([this] {
            delete m_sender;
            delete m_script;
        });
        m_thread.quit();
        m_thread.wait();
    }
    // Runs fn in the server's thread and waits for it.
    void Run(const std::function<void()>& fn)
    {
        QMetaObject::invokeMethod(&m_anchor, fn, Qt::BlockingQueuedConnection);
    }
    quint16 Port()
    {
        quint16 port = 0;
        Run([&] { port = m_script->Port(); });
        return port;
    }
    int CountCode(quint32 code)
    {
        int n = 0;
        Run([&] { n = m_script->CountCode(code); });
        return n;
    }
    void Send(const QByteArray& message)
    {
        Run([&] { m_script->Send(message); });
    }
    // Sends make(i) for i in [0, total) at `perSecond`, catching up when the
    // timer fires late, so that the rate holds however busy the machine is.
    void SendAtRate(int total, int perSecond, std::function<QByteArray(int)> make)
    {
        Run([=, this] {
            m_sender = new QTimer;
            m_sender->setTimerType(Qt::PreciseTimer);
            m_sender->setInterval(1000 / perSecond);
            auto sent = std::make_shared<int>(0);
            auto clock = std::make_shared<QElapsedTimer>();
            clock->start();
            QObject::connect(m_sender, &QTimer::timeout, [=, this] {
                const qint64 due = std::min<qint64>(total, clock->elapsed() * perSecond / 1000 + 1);
                QByteArray burst;
                for (; *sent < due; ++*sent)
                    burst += Framed(make(*sent));
                m_script->SendRaw(burst);
                if (*sent == total)
                    m_sender->stop();
            });
            m_sender->start();
        });
    }

private:
    QThread m_thread;
    QObject m_anchor;
    ScriptedServer* m_script = nullptr;
    QTimer* m_sender = nullptr;
};

// CPU time of the whole process (every thread), in ms.
double ProcessCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void PrintStall(const char* what, double shownMs, double sinceCpuMs, StallMeter& meter)
{
    const double wall = meter.Stop();
    std::printf("%s: shown after %.0f ms (%.0f ms of CPU time, all threads); longest stall %.1f ms (%.1f ms of it "
                "on the CPU); load %.1f\n",
                what, shownMs, ProcessCpuMs() - sinceCpuMs, wall, meter.WorstCpu(), LoadAverage());
}
}  // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home, runtime;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const QByteArray phases = argc > 2 ? QByteArray(argv[2]) : QByteArray("members,room,log");
    std::printf("load average at the start: %.1f on %d cores\n", LoadAverage(), QThread::idealThreadCount());

    ServerThread script;
    MainWindow window;
    window.resize(1200, 800);
    window.show();
    window.Init();
    SetSetting("username", Value("me"));
    SetSetting("password", Value("pw"));
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(int(script.Port())));
    gp_server->Connect();
    if (!WaitFor([&] { return script.CountCode(1) > 0; }, 30000))
        return 1;
    script.Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
    if (!WaitFor([] { return gp_server->IsConnected(); }, 30000))
        return 1;

    StallMeter meter;
    QElapsedTimer shown;
    if (phases.contains("members") || phases.contains("room")) {
        // 2,000 members in one message.
        const double cpu = ThreadCpuMs();
        const double processCpu = ProcessCpuMs();
        meter.Start();
        shown.start();
        script.Send(RoomEntered("crowd", 2000));
        RoomForm* crowd = nullptr;
        if (!WaitFor(
                [&] {
                    crowd = chatPages->GetRoomForm(QStringLiteral("crowd"));
                    return crowd && crowd->Members()->topLevelItemCount() == 2000;
                },
                120000))
            return 1;
        const double joinMs = Ms(shown);
        PrintStall("2000 members entering at once", joinMs, processCpu, meter);
        std::printf("  (%.0f ms of CPU time in the window's thread)\n", ThreadCpuMs() - cpu);
    }
    if (phases.contains("room")) {
        RoomForm* crowd = chatPages->GetRoomForm(QStringLiteral("crowd"));
        // 200 lines a second into one room, logged, for `seconds`.
        const int total = 200 * seconds;
        const double cpu = ThreadCpuMs();
        meter.Start();
        shown.start();
        script.SendAtRate(total, 200, [](int i) -> QByteArray {
            return Msg(13)
                .str("crowd")
                .str("member" + QByteArray::number(i % 2000))
                .str("line " + QByteArray::number(i) +
                     " with some words to make it look like chat, "
                     "and a link now and then http://example.org/" +
                     QByteArray::number(i));
        });
        const QString last = QStringLiteral("/%1").arg(total - 1);
        if (!WaitFor([&] { return crowd->Pane()->document()->lastBlock().text().endsWith(last); },
                     seconds * 1000 + 120000))
            return 1;
        const double wall = meter.Stop();
        std::printf("%d room lines at 200/s: the last shown after %.1f s; longest stall %.1f ms (%.1f ms of it on "
                    "the CPU); load %.1f\n",
                    total, Ms(shown) / 1000.0, wall, meter.WorstCpu(), LoadAverage());
        std::printf("  %d lines kept in the pane; %.0f ms of CPU time in the window's thread (%.1f%% of one core)\n",
                    crowd->Pane()->LineCount(), ThreadCpuMs() - cpu, (ThreadCpuMs() - cpu) / Ms(shown) * 100);
    }
    if (phases.contains("log")) {
        // A 50 MB log of about 500,000 lines.
        const QString path = ChatLog::FilePath(ChatLog::Kind::Room, QStringLiteral("archive"));
        QDir().mkpath(ChatLog::Folder(ChatLog::Kind::Room));
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return 1;
            QByteArray chunk;
            for (int i = 0; i < 500000; ++i) {
                chunk += "[Dec 13 5:07:09 pm][member" + QByteArray::number(i % 2000) + "] line " +
                    QByteArray::number(i) +
                    (i % 1000 == 999 ? " needle" : " with some words to fill it up to a hundred bytes or so") + "\n";
                if (chunk.size() > (1 << 20)) {
                    file.write(chunk);
                    chunk.clear();
                }
            }
            file.write(chunk);
            std::printf("chat log: %.1f MB, 500000 lines\n", double(file.size()) / 1e6);
        }
        double processCpu = ProcessCpuMs();
        meter.Start();
        shown.start();
        ChatLogForm* log = chatPages->OpenChatLog(d.GetType("room")->GetItem(Value("archive")));
        if (!WaitFor([&] { return log->Model()->IsLoaded(); }, 120000))
            return 1;
        log->View()->viewport()->repaint();
        PrintStall("opening it", Ms(shown), processCpu, meter);
        if (log->Model()->rowCount() != 500000)
            std::printf("  WRONG: %d lines shown\n", log->Model()->rowCount());

        // Wait for the folded copy the finds use, so the find figures are finds.
        processCpu = ProcessCpuMs();
        meter.Start();
        shown.start();
        log->View()->setCurrentIndex(log->Model()->index(0));
        log->FindInput()->setText(QStringLiteral("needle"));
        if (!WaitFor([&] { return !log->Model()->IsSearching(); }, 120000))
            return 1;
        PrintStall("typing a find text (the first find, waiting for the fold if it runs)", Ms(shown), processCpu,
                   meter);
        std::printf("  %d lines match; the current match is on line %d\n", log->Model()->MatchingLines(),
                    log->CurrentMatch().line);
        log->FindInput()->clear();
        processCpu = ProcessCpuMs();
        meter.Start();
        shown.start();
        log->View()->setCurrentIndex(log->Model()->index(0));
        log->FindInput()->setText(QStringLiteral("needle"));
        if (!WaitFor([&] { return !log->Model()->IsSearching(); }, 120000))
            return 1;
        PrintStall("typing it again (a find over the folded log)", Ms(shown), processCpu, meter);
        double worst = 0;
        double worstCpu = 0;
        for (int i = 0; i < 100; ++i) {
            shown.start();
            const double cpu = ThreadCpuMs();
            log->FindNext();
            log->View()->viewport()->repaint();
            worst = std::max(worst, Ms(shown));
            worstCpu = std::max(worstCpu, ThreadCpuMs() - cpu);
        }
        std::printf("find next, shown: longest of 100 steps %.2f ms (%.2f ms on the CPU), now on line %d; load %.1f\n",
                    worst, worstCpu, log->CurrentMatch().line, LoadAverage());
    }
    return 0;
}
