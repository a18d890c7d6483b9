#pragma once

#include <QTcpSocket>
#include <QtTest>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/UserStats.h"

// A central-server session written for the tests: the client side of the
// protocol spoken with net/'s streams over a real socket.
namespace RawSession {
using namespace std::string_literals;

inline constexpr int kWaitMs = 10000;

// One client session written for the test: frames out with net/'s streams,
// frames in through a FrameReader into an inbox that the test reads by code.
class Client {
public:
    struct Message {
        quint32 code = 0;
        MemStream body;  // positioned after the code
    };

    bool Connect(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(kWaitMs))
            return false;
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { Pump(); });
        return true;
    }

    template <typename... T>
    void Send(quint32 code, const T&... fields)
    {
        MemStream m;
        m.Write(code);
        (m.Write(fields), ...);
        SendRaw(FrameMessage(m));
    }

    void SendRaw(const MemStream& framed)
    {
        m_socket.write(framed.GetBuffer(), framed.GetBufferLength());
        m_socket.flush();
    }
    void SendBytes(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    // The first waiting message with this code (others stay in the inbox).
    std::optional<MemStream> Wait(quint32 code, int timeoutMs = kWaitMs)
    {
        std::optional<MemStream> found;
        [[maybe_unused]] const bool got = QTest::qWaitFor([&] { return (found = Take(code)).has_value(); }, timeoutMs);
        return found;
    }

    std::optional<MemStream> Take(quint32 code)
    {
        Pump();
        for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it) {
            if (it->code == code) {
                MemStream body = it->body;
                m_inbox.erase(it);
                return body;
            }
        }
        return std::nullopt;
    }

    int Count(quint32 code)
    {
        Pump();
        return int(std::count_if(m_inbox.begin(), m_inbox.end(), [&](const Message& m) { return m.code == code; }));
    }

    QList<quint32> Codes()
    {
        Pump();
        QList<quint32> codes;
        for (const Message& m : m_inbox)
            codes << m.code;
        return codes;
    }

    void Clear()
    {
        Pump();
        m_inbox.clear();
    }

    // Every message the server sent this session before now has arrived:
    // the server answers in order, so the privileges reply comes last.
    bool Sync()
    {
        Send(quint32(92));
        return Wait(92).has_value();
    }

    bool Login(const std::string& user, const std::string& password, std::string* reason = nullptr)
    {
        Send(quint32(1), user, password, quint32(157), "0123456789abcdef0123456789abcdef"s, quint32(100));
        auto reply = Wait(1);
        if (!reply)
            return false;
        quint8 ok = 0;
        reply->Read(ok);
        if (!ok && reason)
            reply->Read(*reason);
        return ok == 1;
    }

    bool WaitClosed()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }
    bool IsConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // From now on nothing is read: the kernel buffers fill and stay full.
    void StopReading()
    {
        QObject::disconnect(&m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
        m_socket.setReadBufferSize(1);
    }
    void Close() { m_socket.abort(); }

private:
    void Pump()
    {
        if (m_socket.bytesAvailable() > 0)
            m_reader.ReadFrom(m_socket);
        MemStream body;
        while (m_reader.NextMessage(body)) {
            Message m;
            body.Read(m.code);
            m.body = body;
            m_inbox.push_back(m);
            body = MemStream();
        }
    }

    QTcpSocket m_socket;
    FrameReader m_reader{kServerMinFrameLength, kServerMaxFrameLength};
    std::deque<Message> m_inbox;
};

template <typename T>
T Get(MemStream& s)
{
    T value{};
    if (!s.Read(value))
        qWarning("short field");
    return value;
}

inline std::string Str(MemStream& s)
{
    return Get<std::string>(s);
}

inline std::vector<std::string> StrList(MemStream& s)
{
    std::vector<std::string> values;
    const quint32 count = Get<quint32>(s);
    for (quint32 i = 0; i < count && !s.ReadFailed(); ++i)
        values.push_back(Str(s));
    return values;
}

inline QStringList Names(const std::vector<std::string>& values)
{
    QStringList names;
    for (const std::string& v : values)
        names << QString::fromStdString(v);
    return names;
}

struct RoomListView {
    QStringList publicRooms, ownedPrivate, otherPrivate, operated;
};

inline RoomListView ReadRoomList(MemStream& s)
{
    RoomListView v;
    v.publicRooms = Names(StrList(s));
    s.Skip(4 + 4 * v.publicRooms.size());
    v.ownedPrivate = Names(StrList(s));
    s.Skip(4 + 4 * v.ownedPrivate.size());
    v.otherPrivate = Names(StrList(s));
    s.Skip(4 + 4 * v.otherPrivate.size());
    v.operated = Names(StrList(s));
    return v;
}

}  // namespace RawSession
