// Feeds arbitrary bytes to the server session as the stream of frames a
// server could send, in the logged-in state (and, by the first byte, in the
// connecting state, where the login answer is read). Every handler runs on a
// graph with the server's schema and the peer types that messages fill in.

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/Server.h"
#include "tests/net/PeerSchemaForTests.h"

class ServerTestAccess {
public:
    static void SetState(Server& server, qint32 state) { server.m_state = state; }
    static void Handle(Server& server, quint32 code, MemStream& body) { server.HandleMessage(code, body); }
};

namespace {
Server* g_server = nullptr;

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Sends go to a socket that is not open; its warnings are noise here.
    qInstallMessageHandler(Quiet);
    new QCoreApplication(*argc, *argv);
    CreateSettingsSchema();
    Server::CreateData();
    DeclarePeerTypesForServerTests();
    g_server = new Server;
    gp_server = g_server;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    d.RemoveAllItems();
    SetSetting("accept_room_list", Value((data[0] & 2) ? "yes" : "no"));
    ServerTestAccess::SetState(*g_server, (data[0] & 1) ? Server::StateConnecting : Server::StateLoggedIn);

    FrameReader reader(kServerMinFrameLength, kServerMaxFrameLength);
    reader.Append(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    MemStream body;
    while (reader.NextMessage(body)) {
        quint32 code = 0;
        body.Read(code);
        ServerTestAccess::Handle(*g_server, code, body);
        // A refused login ends the session; later frames are then ignored,
        // so put it back to go on covering the handlers.
        if (g_server->GetState() == Server::StateDisconnected)
            ServerTestAccess::SetState(*g_server, Server::StateLoggedIn);
    }
    return 0;
}
