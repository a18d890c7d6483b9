// Feeds arbitrary bytes to the server's frame decoding and message handling
// for four sessions at once, three of them logged in. Whatever arrives, the
// hub must neither crash nor send a frame that is not well formed.
//
// Input: records of [selector byte][length byte][that many bytes]. The low
// two bits of the selector pick the session; selector bit 7 ends the session
// (as a lost connection would) and opens a new one in its place.

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "server/Accounts.h"
#include "server/CentralServer.h"
#include "server/Hub.h"
#include "server/MessageStore.h"
#include "server/ServerDatabase.h"

namespace {

constexpr int kSessions = 4;

void check(bool condition)
{
    if (!condition)
        abort();
}

MemStream LoginFrame(const std::string& user)
{
    MemStream m;
    m.Write(quint32(1));
    m.Write(user);
    m.Write(std::string("pw"));
    m.Write(quint32(157));
    m.Write(std::string(32, '0'));
    m.Write(quint32(100));
    return FrameMessage(m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One database for the process, emptied per input: opening a new one
    // each time would cost more than the handling under test.
    static ServerDatabase database(QStringLiteral(":memory:"));
    check(database.IsOpen());
    {
        QSqlQuery clear(QSqlDatabase::database(database.ConnectionName()));
        check(clear.exec(QStringLiteral("DELETE FROM accounts")));
        check(clear.exec(QStringLiteral("DELETE FROM private_messages")));
    }
    Accounts accounts(database, 1);
    MessageStore messages(database);
    Hub hub(accounts, messages, HubOptions());

    std::array<bool, kSessions> open{};
    std::array<quint64, kSessions> ids{};
    std::array<std::unique_ptr<FrameReader>, kSessions> readers;
    quint64 nextId = 1;

    hub.SetSend([](quint64, const QByteArray& frame) {
        check(frame.size() >= 8);
        const auto* b = reinterpret_cast<const unsigned char*>(frame.constData());
        const quint32 length = quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
        check(qsizetype(length) == frame.size() - 4);
    });
    hub.SetClose([&](quint64 id) {
        for (int i = 0; i < kSessions; ++i) {
            if (ids[i] == id)
                open[i] = false;
        }
    });

    auto start = [&](int i) {
        ids[i] = nextId++;
        open[i] = true;
        readers[i] = std::make_unique<FrameReader>(kServerMinFrameLength, CentralServer::kMaxClientFrameLength);
        hub.SessionStarted(ids[i], 0x7f000001);
    };
    auto feed = [&](int i, const char* bytes, qint64 n) {
        if (!open[i])
            return;
        readers[i]->Append(bytes, n);
        MemStream body;
        while (open[i] && readers[i]->NextMessage(body)) {
            hub.Handle(ids[i], body);
            body = MemStream();
        }
        if (open[i] && readers[i]->IsMalformed()) {
            hub.SessionEnded(ids[i], QStringLiteral("malformed"));
            open[i] = false;
        }
    };

    for (int i = 0; i < kSessions; ++i) {
        start(i);
        if (i < 3) {
            const MemStream login = LoginFrame(std::string(1, char('a' + i)));
            feed(i, login.GetBuffer(), login.GetBufferLength());
        }
    }

    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t selector = data[pos];
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const int i = selector & 3;
        if (selector & 0x80) {
            if (open[i])
                hub.SessionEnded(ids[i], QStringLiteral("lost"));
            start(i);
        }
        feed(i, reinterpret_cast<const char*>(data + pos + 2), qint64(length));
        pos += 2 + length;
    }
    hub.OfferParentsToAll();
    for (int i = 0; i < kSessions; ++i) {
        if (open[i])
            hub.SessionEnded(ids[i], QStringLiteral("end"));
    }
    check(hub.SessionTable().Count() == 0);
    return 0;
}
