// Arbitrary bytes from a would-be parent and from a child, over real loopback
// sockets, through the distributed network manager's reading and handling.
// Nothing may crash or hang, and what the manager keeps stays within its
// bounds. The first byte says where the rest is split between the two.

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/DNetManager.h"

namespace {
DNetManager* g_manager = nullptr;
QTcpServer* g_listener = nullptr;

struct Pair {
    QPointer<QTcpSocket> ours;  // handed to the manager, which may delete it
    QTcpSocket* theirs = nullptr;
};

Pair Connect()
{
    Pair pair;
    auto* ours = new QTcpSocket;
    ours->connectToHost(QHostAddress::LocalHost, g_listener->serverPort());
    if (!g_listener->waitForNewConnection(5000) || !ours->waitForConnected(5000))
        std::abort();
    pair.ours = ours;
    pair.theirs = g_listener->nextPendingConnection();
    pair.theirs->setParent(nullptr);
    return pair;
}

void Drain(Pair& pair)
{
    if (!pair.theirs->bytesToWrite())
        return;
    while (pair.theirs->bytesToWrite() > 0 && pair.theirs->waitForBytesWritten(1000)) {}
}

bool Pending(const Pair& pair)
{
    return pair.ours && pair.ours->state() == QAbstractSocket::ConnectedState && pair.ours->bytesAvailable() > 0;
}

void Setup()
{
    static int argc = 1;
    static char name[] = "fuzz_dnet_manager";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    CreateSettingsSchema();
    Server::CreateData();
    SetSetting("username", Value("me"));
    g_manager = new DNetManager;
    g_listener = new QTcpServer;
    if (!g_listener->listen(QHostAddress::LocalHost))
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t split = 1 + (size - 1) * data[0] / 255;
    const QByteArray toCandidate(reinterpret_cast<const char*>(data + 1), qsizetype(split - 1));
    const QByteArray toChild(reinterpret_cast<const char*>(data + split), qsizetype(size - split));

    Pair candidate = Connect();
    g_manager->OnDNetConnectionAccepted(QStringLiteral("parent"), candidate.ours);
    Pair child = Connect();
    g_manager->OnDNetConnectionRequested(QStringLiteral("kid"), child.ours);

    candidate.theirs->write(toCandidate);
    child.theirs->write(toChild);
    Drain(candidate);
    Drain(child);
    for (int round = 0; round < 1000 && (Pending(candidate) || Pending(child) || round < 2); ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    if (g_manager->ChildCount() > DNetManager::kMaxChildren ||
        d.GetType("dnet_parent_candidate")->ItemCount() > DNetManager::kMaxParentCandidates)
        std::abort();

    // Both ends go away; the manager forgets them and starts the next input afresh.
    candidate.theirs->abort();
    child.theirs->abort();
    delete candidate.theirs;
    delete child.theirs;
    for (int round = 0; round < 1000 &&
         (g_manager->ChildCount() > 0 || DNetManager::HasValue("dnet_parent_user") ||
          d.GetType("dnet_parent_candidate")->ItemCount() > 0);
         ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (g_manager->ChildCount() > 0 || DNetManager::HasValue("dnet_parent_user") ||
        d.GetType("dnet_parent_candidate")->ItemCount() > 0)
        std::abort();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
