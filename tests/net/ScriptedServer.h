/*
 * Msg builds a message body: a 32-bit code followed by fields appended in call order, with no
 * length of its own. Framed then puts the four-byte little-endian length in front. ScriptedServer
 * listens on loopback and follows only the most recently accepted connection. It splits that
 * connection's incoming bytes into frames, recorded in arrival order. Send frames a body and
 * writes it to that connection. A test scripts replies with Send or SendRaw, inspects Frames or
 * Codes, and can drop the client or stop accepting connections.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <initializer_list>
#include <memory>

// Builds one server message (code and fields) with the protocol's encodings:
// little-endian integers, strings as a uint32 length and the bytes, lists as
// a uint32 count and the elements.
class Msg {
public:
    // The code always takes the first four bytes of the body.
    explicit Msg(quint32 code) { u32(code); }
    Msg& u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        m_bytes.append(b, 4);
        return *this;
    }
    // Negative values go out as their two's-complement bits, so -1 becomes FF FF FF FF.
    Msg& i32(qint32 v) { return u32(quint32(v)); }
    Msg& i64(qint64 v)
    {
        char b[8];
        qToLittleEndian(v, b);
        m_bytes.append(b, 8);
        return *this;
    }
    Msg& u16(quint16 v)
    {
        char b[2];
        qToLittleEndian(v, b);
        m_bytes.append(b, 2);
        return *this;
    }
    Msg& u8(quint8 v)
    {
        m_bytes.append(char(v));
        return *this;
    }
    Msg& str(const QByteArray& s)
    {
        u32(quint32(s.size()));
        m_bytes.append(s);
        return *this;
    }
    Msg& strs(std::initializer_list<QByteArray> list)
    {
        u32(quint32(list.size()));
        for (const QByteArray& s : list)
            str(s);
        return *this;
    }
    Msg& i32s(std::initializer_list<qint32> list)
    {
        u32(quint32(list.size()));
        for (qint32 v : list)
            i32(v);
        return *this;
    }
    // UserStats: speed, uploads, files, folders.
    Msg& stats(qint32 speed, qint64 uploads, qint32 files, qint32 folders)
    {
        // Twenty bytes in this order: 4, 8, 4 and 4.
        return i32(speed).i64(uploads).i32(files).i32(folders);
    }
    Msg& raw(const QByteArray& bytes)
    {
        m_bytes.append(bytes);
        return *this;
    }
    // Drops the last n bytes: a short message.
    Msg& cut(int n)
    {
        m_bytes.chop(n);
        return *this;
    }
    // Lets a Msg be passed straight to Send.
    operator QByteArray() const { return m_bytes; }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

inline QByteArray Framed(const QByteArray& message)
{
    char b[4];
    // Msg(1).str("ab") is 10 bytes, so the prefix is 0A 00 00 00 and the frame is 14 bytes.
    qToLittleEndian(quint32(message.size()), b);
    return QByteArray(b, 4) + message;
}

// A central server scripted by the test: a real listening socket on
// 127.0.0.1 that records every frame the client sends and writes exact bytes
// back.
class ScriptedServer {
public:
    struct Frame {
        quint32 code = 0;
        QByteArray body;   // after the code
        QByteArray whole;  // length prefix included, as received
    };

    ScriptedServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        // These connections use m_server as their context, so the slots go away with it. Accepted
        // sockets are children of the server.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_connections;
                // Each new connection becomes current and discards bytes left unsplit from the
                // previous one. Reads from older sockets are ignored from then on.
                m_current = socket;
                m_pending.clear();
                QObject::connect(socket, &QTcpSocket::readyRead, &m_server, [this, socket] {
                    if (socket != m_current)
                        return;
                    m_pending.append(socket->readAll());
                    Split();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, &m_server, [this, socket] {
                    if (socket == m_current)
                        ++m_closedByClient;
                });
            }
        });
    }

    bool IsListening() const { return m_server.isListening(); }
    quint16 Port() const { return m_server.serverPort(); }
    int Connections() const { return m_connections; }
    int ClosedByClient() const { return m_closedByClient; }
    QTcpSocket* Current() const { return m_current; }
    const QList<Frame>& Frames() const { return m_frames; }
    QList<quint32> Codes() const
    {
        QList<quint32> codes;
        for (const Frame& f : m_frames)
            codes.append(f.code);
        return codes;
    }
    int CountCode(quint32 code) const { return int(Codes().count(code)); }
    // Clears only the recorded frames; the connection counts are kept.
    void ClearFrames() { m_frames.clear(); }

    void Send(const QByteArray& message) { SendRaw(Framed(message)); }
    void SendRaw(const QByteArray& bytes)
    {
        // Before any connection has been accepted, the bytes are dropped silently.
        if (m_current) {
            m_current->write(bytes);
            m_current->flush();
        }
    }
    // Ends the client's connection from the server side.
    void Drop()
    {
        if (m_current)
            m_current->abort();
    }
    // Only stops accepting; a connection already accepted stays as it is.
    void StopListening() { m_server.close(); }

private:
    void Split()
    {
        while (m_pending.size() >= 4) {
            const quint32 length = qFromLittleEndian<quint32>(m_pending.constData());
            // A frame is taken only when its full length has arrived. For example, with a 14-byte
            // frame and 3 more bytes buffered, one frame is recorded and the 3 bytes wait for the
            // rest.
            if (m_pending.size() < qsizetype(4 + length))
                return;
            Frame f;
            f.whole = m_pending.left(4 + length);
            // The code is read only when the length covers four bytes; otherwise it stays 0.
            if (length >= 4)
                f.code = qFromLittleEndian<quint32>(m_pending.constData() + 4);
            f.body = m_pending.mid(8, qsizetype(length) - 4);
            m_frames.append(f);
            m_pending.remove(0, 4 + length);
        }
    }

    QTcpServer m_server;
    QTcpSocket* m_current = nullptr;
    QByteArray m_pending;
    QList<Frame> m_frames;
    int m_connections = 0;
    int m_closedByClient = 0;
};
