// fernwave-server: the small central server for a LAN and for the tests.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "core/CommandLine.h"
#include "server/Accounts.h"
#include "server/CentralServer.h"
#include "server/Hub.h"
#include "server/MessageStore.h"
#include "server/ServerDatabase.h"

namespace {

// PBKDF2-SHA256 rounds for new accounts: about 17 ms per login on a small
// machine, so a thousand clients logging in at once are served in seconds.
constexpr int kDefaultHashIterations = 10000;

// Self-pipe: the signal handler writes into [1], and the event loop watches [0], so the shutdown
// runs on the main thread rather than inside the handler. Both ends stay -1 until pipe() succeeds.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // Only write() is called here because it is async-signal-safe, unlike any Qt call; its result
    // is ignored since one byte already queued is enough to stop.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
}

// Each line is a UTC ISO timestamp, the program name and the text, sent to stderr as UTF-8 and
// flushed at once.
void LogLine(const QString& line)
{
    const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODate) +
                             QStringLiteral(" fernwave-server: ") + line + QLatin1Char('\n'))
                                .toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

// Every session is a descriptor: take all the process may have.
void RaiseDescriptorLimit()
{
    // Only the soft limit is raised, up to the hard one; if either call fails the process keeps
    // its current limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Accepts a decimal text no greater than max and leaves value untouched otherwise: with max 65535,
// "2242" gives 2242, while "70000", "" or "abc" give false.
bool ParseNumber(const QString& text, quint32 max, quint32& value)
{
    bool ok = false;
    const qulonglong n = text.toULongLong(&ok);
    if (!ok || n > max)
        return false;
    value = quint32(n);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt's own poll-based dispatcher serves a thousand sockets with less
    // overhead per wake-up than the GLib one.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fernwave-server"));
    QCoreApplication::setApplicationVersion(FernwaveVersion());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Central server for Fernwave clients."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Address to listen on."),
                                          QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("2242"));
    const QCommandLineOption dbOption(QStringLiteral("db"), QStringLiteral("SQLite file, or :memory:."),
                                      QStringLiteral("path"));
    const QCommandLineOption wishListOption(QStringLiteral("wishlist-interval"),
                                            QStringLiteral("Seconds between wish-list searches."),
                                            QStringLiteral("seconds"), QStringLiteral("720"));
    const QCommandLineOption countryOption(
        QStringLiteral("country"), QStringLiteral("Country code reported for every user."), QStringLiteral("code"));
    const QCommandLineOption iterationsOption(QStringLiteral("hash-iterations"),
                                              QStringLiteral("PBKDF2 rounds for new accounts."),
                                              QStringLiteral("count"), QString::number(kDefaultHashIterations));
    const QCommandLineOption parentIntervalOption(
        QStringLiteral("parent-interval"), QStringLiteral("Seconds between offers of parents to users without one."),
        QStringLiteral("seconds"), QStringLiteral("60"));
    const QCommandLineOption parentMinSpeedOption(QStringLiteral("parent-min-speed"),
                                                  QStringLiteral("Upload speed (KiB/s) a parent needs at least."),
                                                  QStringLiteral("KiB/s"), QStringLiteral("1"));
    const QCommandLineOption parentRatioOption(QStringLiteral("parent-speed-ratio"),
                                               QStringLiteral("Tenths of a KiB/s of upload speed per child."),
                                               QStringLiteral("ratio"), QStringLiteral("50"));
    const QCommandLineOption initialSpeedOption(
        QStringLiteral("initial-upload-speed"),
        QStringLiteral("Upload speed (bytes/s) reported for a user until it reports one."), QStringLiteral("bytes/s"),
        QStringLiteral("0"));
    parser.addOptions({listenOption, portOption, dbOption, wishListOption, countryOption, iterationsOption,
                       parentIntervalOption, parentMinSpeedOption, parentRatioOption, initialSpeedOption});
    parser.process(app);

    // Text that is not an address gives a null QHostAddress, rejected below.
    const QHostAddress address(parser.value(listenOption));
    quint32 port = 0, wishListInterval = 0, iterations = 0;
    quint32 parentInterval = 0, parentMinSpeed = 0, parentRatio = 0, initialSpeed = 0;
    // Any bad option ends the process with exit code 2. Zero is refused for the hash rounds, the
    // parent interval and the speed ratio. The 86400 cap keeps the interval in milliseconds within
    // an int (86400 * 1000 = 86,400,000), and the 0x7fffffff caps keep the later qint32 casts
    // positive.
    if (address.isNull() || !ParseNumber(parser.value(portOption), 65535, port) ||
        !ParseNumber(parser.value(wishListOption), 0x7fffffff, wishListInterval) ||
        !ParseNumber(parser.value(iterationsOption), 100000000, iterations) || iterations == 0 ||
        !ParseNumber(parser.value(parentIntervalOption), 86400, parentInterval) || parentInterval == 0 ||
        !ParseNumber(parser.value(parentMinSpeedOption), 0x7fffffff, parentMinSpeed) ||
        !ParseNumber(parser.value(parentRatioOption), 0x7fffffff, parentRatio) || parentRatio == 0 ||
        !ParseNumber(parser.value(initialSpeedOption), 0x7fffffff, initialSpeed)) {
        LogLine(QStringLiteral("invalid command line; see --help"));
        return 2;
    }

    QString dbPath = parser.value(dbOption);
    // Without --db the file goes in the application's data folder, which is created first if
    // missing.
    if (dbPath.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(folder);
        dbPath = folder + QStringLiteral("/accounts.sqlite");
    }

    // Raised before the server listens, so every later connection counts against the higher limit.
    RaiseDescriptorLimit();
    if (pipe(g_signalPipe) != 0) {
        LogLine(QStringLiteral("cannot create the signal pipe"));
        return 1;
    }
    // Reads the byte the handler wrote, logs and quits the event loop; app.exec then returns and
    // the locals below are destroyed in reverse order, the server first and the database last.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = read(g_signalPipe[0], &byte, 1);
        LogLine(QStringLiteral("stopping"));
        QCoreApplication::quit();
    });
    // SIGTERM and SIGINT both stop the server through the pipe; SIGPIPE is ignored so that writing
    // to a socket the peer has closed fails with an error instead of killing the process.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Declared before Accounts, MessageStore, Hub and CentralServer, which are built from it
    // directly or through one another, so it is destroyed only after all of them.
    ServerDatabase database(dbPath);
    if (!database.IsOpen()) {
        LogLine(QStringLiteral("cannot open the database %1: %2").arg(dbPath, database.ErrorText()));
        return 1;
    }
    Accounts accounts(database, int(iterations));
    MessageStore messages(database);
    HubOptions options;
    options.wishListInterval = wishListInterval;
    options.country = parser.value(countryOption).toStdString();
    options.parentMinSpeed = qint32(parentMinSpeed);
    options.parentSpeedRatio = qint32(parentRatio);
    options.initialUploadSpeed = initialSpeed;
    Hub hub(accounts, messages, options);
    // LogLine receives every line the hub logs, giving hub messages the same timestamped form as
    // the lines logged here.
    hub.SetLog(LogLine);

    // The parent interval goes from seconds to milliseconds: the default 60 becomes 60000.
    CentralServer server(hub, int(parentInterval) * 1000);
    // With --port 0 a free port is chosen, so the success line below reports the server's own
    // address and port rather than the option values.
    if (!server.Listen(address, quint16(port))) {
        LogLine(
            QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(server.ErrorString()));
        return 1;
    }
    LogLine(QStringLiteral("listening on %1:%2").arg(server.Address().toString()).arg(server.Port()));
    // Runs until a signal makes the pipe readable and the handler above calls quit.
    return app.exec();
}
