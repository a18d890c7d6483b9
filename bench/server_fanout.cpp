// Logs in many simulated sessions on 127.0.0.1 against a real fernwave-server
// and measures how long one search takes to reach every other session as
// code 93, and the server's peak memory.
//
//   bench_server_fanout [sessions=1000] [rounds=5] [hash-iterations=server default]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "net/FrameReader.h"
#include "net/MemStream.h"

namespace {

struct Session {
    QTcpSocket socket;
    FrameReader reader{kServerMinFrameLength, kServerMaxFrameLength};
    bool loggedIn = false;
    bool refused = false;
    quint32 lastToken = 0;  // token of the last search that arrived
};

// Raises the soft open-file limit to the hard limit, because each simulated session's socket needs
// its own descriptor in this process. If the limit cannot be read or set, the run goes on with the
// limit it has.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs the event loop until done() holds or timeoutMs passes.
bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // done() is checked before the first wait, so the loop returns true at once if the condition
    // already holds. The timeout is only checked between turns, so the loop can run up to one turn
    // past timeoutMs.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Wraps a message in its frame with FrameMessage and copies the bytes into a QByteArray that the
// socket can write.
QByteArray Frame(const MemStream& message)
{
    const MemStream framed = FrameMessage(message);
    return QByteArray(framed.GetBuffer(), framed.GetBufferLength());
}

// Reads VmHWM, the peak resident size, from the process's /proc status. The result is -1 when the
// file cannot be opened or has no such line.
qint64 PeakMemoryKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const auto match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // The simulated sessions are a thousand sockets in this process too.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // At least two sessions are needed, since one sends the search and the rest receive it; a
    // non-numeric argument gives 0 from atoi and becomes 2. At least one round keeps times
    // non-empty for the median.
    const int sessionCount = argc > 1 ? std::max(2, atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    RaiseDescriptorLimit();

    QProcess server;
    QByteArray serverLog;
    // Stderr is still drained once 4096 bytes are held, so the pipe keeps flowing, but the extra
    // output is dropped. The listening line and early errors fit in what is kept.
    QObject::connect(&server, &QProcess::readyReadStandardError, [&] {
        if (serverLog.size() < 4096)
            serverLog += server.readAllStandardError();
        else
            server.readAllStandardError();
    });
    // Port 0 lets the server pick a free port, which is then read back from its log line.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), QStringLiteral(":memory:")};
    if (argc > 3)
        args << QStringLiteral("--hash-iterations") << QString::fromLocal8Bit(argv[3]);
    server.start(QStringLiteral(FERNWAVE_SERVER_EXECUTABLE), args);
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    // The whole log so far is matched again on every turn, because the listening line may arrive
    // split across reads.
    if (!RunUntil([&] { return (match = listening.match(QString::fromUtf8(serverLog))).hasMatch(); }, 30000)) {
        std::fprintf(stderr, "server did not start: %s\n", serverLog.constData());
        return 1;
    }
    const quint16 port = quint16(match.captured(1).toUInt());

    std::vector<std::unique_ptr<Session>> sessions;
    int loggedIn = 0, refused = 0;
    quint32 searchToken = 0;
    int reached = 0;
    QElapsedTimer searchTimer;
    qint64 reachedAllNs = 0;

    QElapsedTimer loginTimer;
    loginTimer.start();
    for (int i = 0; i < sessionCount; ++i) {
        auto s = std::make_unique<Session>();
        Session* p = s.get();
        const std::string name = "bench" + std::to_string(i);
        // The login is written only once the connection is up. Each session's name is unique
        // ("bench0", "bench1", …).
        QObject::connect(&p->socket, &QTcpSocket::connected, [p, name] {
            MemStream login;
            login.Write(quint32(1));
            login.Write(name);
            login.Write(std::string("password"));
            login.Write(quint32(157));
            login.Write(std::string(32, '0'));
            login.Write(quint32(100));
            p->socket.write(Frame(login));
        });
        // Captures main's counters by reference and this session by pointer. Every complete frame
        // the reader holds is handled before returning.
        QObject::connect(&p->socket, &QTcpSocket::readyRead, [&, p] {
            p->reader.ReadFrom(p->socket);
            MemStream body;
            while (p->reader.NextMessage(body)) {
                quint32 code = 0;
                body.Read(code);
                // Only the first code 1 reply decides whether the session is logged in or refused;
                // later ones are ignored.
                if (code == 1 && !p->loggedIn && !p->refused) {
                    quint8 ok = 0;
                    body.Read(ok);
                    (ok ? p->loggedIn : p->refused) = true;
                    ++(ok ? loggedIn : refused);
                } else if (code == 93) {
                    quint8 dcode = 0;
                    quint32 magic = 0, token = 0;
                    std::string user;
                    // A session counts once per round: the token must be the current one and
                    // differ from the last token this session counted. When the count reaches
                    // every session but the searcher (999 of 1000), the elapsed time is stamped.
                    if (body.Read(dcode) && body.Read(magic) && body.Read(user) && body.Read(token) &&
                        token == searchToken && p->lastToken != token) {
                        p->lastToken = token;
                        if (++reached == sessionCount - 1)
                            reachedAllNs = searchTimer.nsecsElapsed();
                    }
                }
                // A fresh MemStream for each message, so nothing left from the previous message
                // remains.
                body = MemStream();
            }
        });
        sessions.push_back(std::move(s));
    }
    // Connect in batches so that the listen backlog never overflows.
    for (int i = 0; i < sessionCount; ++i) {
        sessions[i]->socket.connectToHost(QHostAddress::LocalHost, port);
        // After every hundredth connect, waits until all but the latest hundred have answered. At
        // i = 99 the condition (more than -1 answers) holds at once; at i = 199 it needs 100
        // answers. So at most about 200 logins are ever pending.
        if (i % 100 == 99)
            RunUntil([&] { return loggedIn + refused > i - 100; }, 120000);
    }
    // Any refused login fails the run, since the fan-out must reach every session.
    if (!RunUntil([&] { return loggedIn + refused == sessionCount; }, 600000) || refused > 0) {
        std::fprintf(stderr, "logins: %d of %d accepted, %d refused\n", loggedIn, sessionCount, refused);
        return 1;
    }
    const double loginSeconds = double(loginTimer.elapsed()) / 1000.0;

    // Let the welcome messages settle before timing anything.
    RunUntil([] { return false; }, 500);

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        // Tokens 1, 2, 3 … differ per round, so late code 93 messages from an earlier round are
        // not counted. The first round's token 1 never equals the initial lastToken of 0.
        searchToken = quint32(round + 1);
        reached = 0;
        reachedAllNs = 0;
        MemStream search;
        search.Write(quint32(26));
        search.Write(searchToken);
        search.Write(std::string("benchmark query words"));
        const QByteArray frame = Frame(search);
        // The timer starts just before the write, so the figure covers the server's fan-out plus
        // this process's handling of every reply.
        searchTimer.start();
        sessions[0]->socket.write(frame);
        sessions[0]->socket.flush();
        if (!RunUntil([&] { return reached == sessionCount - 1; }, 30000)) {
            std::fprintf(stderr, "round %d: only %d of %d sessions reached\n", round, reached, sessionCount - 1);
            return 1;
        }
        times.push_back(double(reachedAllNs) / 1e6);
    }
    // Read before the server is told to stop, while its /proc entry still exists.
    const qint64 peakKiB = PeakMemoryKiB(server.processId());

    // times[size / 2] is the middle value; with an even count it is the upper of the two middle
    // values.
    std::sort(times.begin(), times.end());
    std::printf("sessions logged in:        %d (%.1f s for all logins)\n", sessionCount, loginSeconds);
    std::printf("search to all %d others:  median %.2f ms, min %.2f ms, max %.2f ms over %d rounds (target < 200 ms)\n",
                sessionCount - 1, times[times.size() / 2], times.front(), times.back(), rounds);
    std::printf("server peak memory VmHWM:  %.1f MB (target < 100 MB)\n", double(peakKiB) / 1024.0);

    // Sessions are dropped before SIGTERM. The run fails unless the server exits with code 0
    // within 30 s.
    for (auto& s : sessions)
        s->socket.abort();
    if (server.processId() > 0)
        ::kill(pid_t(server.processId()), SIGTERM);
    if (!server.waitForFinished(30000) || server.exitCode() != 0) {
        std::fprintf(stderr, "server did not stop cleanly\n");
        return 1;
    }
    return 0;
}
