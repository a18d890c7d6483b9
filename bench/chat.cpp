// Chat figures: a room receiving 200 lines a second (the pane trimming
// itself as it goes), 2,000 members entering at once, and a 50 MB chat log
// opened and searched. The whole program runs offscreen, logged in to a
// scripted server on 127.0.0.1; the longest stall of the window's event loop
// is measured with a 1 ms timer.
//
// bench_chat [SECONDS]   (60 by default)

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <functional>

#include "bench/StallMeter.h"
#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/ChatLog.h"
#include "tests/net/ScriptedServer.h"
#include "ui/ChatLogForm.h"
#include "ui/ChatPages.h"
#include "ui/ChatPane.h"
#include "ui/MainWindow.h"
#include "ui/RoomForm.h"

namespace {
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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
}  // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home, runtime;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;

    ScriptedServer script;
    MainWindow window;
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

    // 2,000 members in one message.
    StallMeter meter;
    QElapsedTimer shown;
    meter.Start();
    shown.start();
    script.Send(RoomEntered("crowd", 2000));
    RoomForm* crowd = nullptr;
    if (!WaitFor(
            [&] {
                crowd = chatPages->GetRoomForm(QStringLiteral("crowd"));
                return crowd && crowd->Members()->topLevelItemCount() == 2000;
            },
            60000))
        return 1;
    const double joinMs = Ms(shown);
    std::printf("2000 members entering at once: shown after %.1f ms, longest stall %.1f ms\n", joinMs, meter.Stop());

    // 200 lines a second into one room, logged, for `seconds`.
    const int total = 200 * seconds;
    int sent = 0;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    sender.setInterval(5);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        script.Send(Msg(13).str("crowd").str("member" + QByteArray::number(sent % 2000))
                        .str("line " + QByteArray::number(sent) + " with some words to make it look like chat, "
                             "and a link now and then http://example.org/" + QByteArray::number(sent)));
        if (++sent == total)
            sender.stop();
    });
    meter.Start();
    shown.start();
    sender.start();
    if (!WaitFor([&] { return crowd->Pane()->toPlainText().endsWith(QStringLiteral("/%1").arg(total - 1)); },
                 seconds * 1000 + 120000))
        return 1;
    std::printf("%d room lines at 200/s over %.1f s: longest stall %.1f ms, %d lines kept in the pane\n", total,
                Ms(shown) / 1000.0, meter.Stop(), crowd->Pane()->LineCount());

    // A 50 MB log of about 500,000 lines.
    const QString path = ChatLog::FilePath(ChatLog::Kind::Room, QStringLiteral("archive"));
    QDir().mkpath(ChatLog::Folder(ChatLog::Kind::Room));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk;
        for (int i = 0; i < 500000; ++i) {
            chunk += "[Dec 13 5:07:09 pm][member" + QByteArray::number(i % 2000) + "] line " + QByteArray::number(i) +
                     (i % 1000 == 999 ? " needle" : " with some words to fill it up to a hundred bytes or so") + "\n";
            if (chunk.size() > (1 << 20)) {
                file.write(chunk);
                chunk.clear();
            }
        }
        file.write(chunk);
        std::printf("chat log: %.1f MB, 500000 lines\n", double(file.size()) / 1e6);
    }
    meter.Start();
    shown.start();
    ChatLogForm* log = chatPages->OpenChatLog(d.GetType("room")->GetItem(Value("archive")));
    QCoreApplication::processEvents();
    const double openMs = Ms(shown);
    std::printf("opening it: shown after %.0f ms (longest stall %.0f ms)\n", openMs, meter.Stop());
    log->Pane()->moveCursor(QTextCursor::Start);
    shown.start();
    log->FindInput()->setText(QStringLiteral("needle"));
    QCoreApplication::processEvents();
    std::printf("typing a find text: %d matches found and the first shown after %.1f ms\n", log->MatchCount(),
                Ms(shown));
    double worst = 0;
    for (int i = 0; i < 100; ++i) {
        shown.start();
        log->FindNext();
        QCoreApplication::processEvents();
        worst = std::max(worst, Ms(shown));
    }
    std::printf("find next: longest of 100 steps %.2f ms\n", worst);
    return 0;
}
