// Arbitrary bytes from a peer: through the reading state machine (plain or
// scrambled, chosen by the first byte) and every complete message through the
// handling a connection gives it, first message included. Nothing may crash,
// hang or grow without bound.

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QTcpSocket>
#include <QThreadPool>

#include <cstdint>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/MemStream.h"
#include "net/ServerSchema.h"
#include "peer/PeerMessenger.h"

namespace {
PeerMessenger* g_messenger = nullptr;

void Setup()
{
    static int argc = 1;
    static char name[] = "fuzz_peer_messages";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    CreateSettingsSchema();
    ServerSchema::Create();
    SetSetting("username", Value("me"));
    g_messenger = new PeerMessenger;
    // A search that results can answer, and one indirect request to match.
    d.GetType("search_request")->NewItem(Value(1)) += d.GetType("search_request_text")->GetItem(Value("a"));
    ItemPtr request = d.GetType("connect_to_peer_request")->NewItem();
    ItemPtr indirect = d.GetType("indirect_connect_to_peer_request")->GetItem(Value(1));
    request += indirect;
    indirect += d.GetType("user")->GetItem(Value("fuzz"));
    indirect += d.GetType("peer_connection_type")->GetItem(Value("P"));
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
    const uint8_t flags = data[0];
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);

    // Never connected: it only names the connection in the graph.
    QTcpSocket socket;
    const Value key(PeerMessenger::SocketKey(&socket));
    PeerMessenger::SocketBufferInfo info;
    info.m_obfuscated = flags & 1;
    if (flags & 2) {
        ItemPtr peer = d.GetType("peer_socket")->NewItem(key);
        peer += d.GetType("user")->GetItem(Value("fuzz"));
        peer += d.GetType("last_activity_time")->NewItem(Value(new QDateTime(QDateTime::currentDateTime())));
    } else {
        ItemPtr uninitialized = d.GetType("uninitialized_socket")->NewItem(key);
        if (info.m_obfuscated)
            uninitialized += d.GetType("is_obfuscated")->GetGlobalNullItem();
        info.m_lengthLimit = PeerMessenger::kMaxFirstMessageLength;  // as a connection's reader does
    }
    info.m_awaitingFileToken = flags & 4;

    for (;;) {
        quint32 token = 0;
        if (PeerMessenger::ReadNext(info, in, token) != PeerMessenger::ReadStep::Message)
            break;
        MemStream message = info.m_buffer;
        const bool handled = g_messenger->HandleIncoming(&socket, message);
        // A file list is read on a worker and handed back through the event loop.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!handled)
            break;
        if (!d.GetType("peer_socket")->HasItem(key))
            break;  // handed off, or awaiting a file token
        info.m_lengthLimit = PeerMessenger::kMaxMessageLength;
        info.m_buffer.Reset();
    }

    g_messenger->DisposeOfSocket(&socket);
    d.GetType("search_result")->GetItems().Remove();
    d.GetType("search_results")->GetItems().Remove();
    return 0;
}
