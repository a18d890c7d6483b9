#pragma once

#include <QTcpSocket>

#include "tests/net/WireBytes.h"

// A plain peer connection that logged in as a user; splits what we send it
// into message bodies and frames what it sends.
struct ScriptedPeer {
    QTcpSocket socket;
    QByteArray pending;

    static quint32 LengthOf(const QByteArray& b)
    {
        return quint32(quint8(b[0])) | quint32(quint8(b[1])) << 8 | quint32(quint8(b[2])) << 16 |
            quint32(quint8(b[3])) << 24;
    }
    bool has()
    {
        pending += socket.readAll();
        return pending.size() >= 4 && pending.size() >= 4 + qint64(LengthOf(pending));
    }
    QByteArray take()
    {
        if (!has())
            return QByteArray("<nothing>");
        const quint32 length = LengthOf(pending);
        QByteArray body = pending.mid(4, length);
        pending.remove(0, 4 + length);
        return body;
    }
    void send(const QByteArray& body)
    {
        socket.write(WireBytes::le32(quint32(body.size())) + body);
        socket.flush();
    }
};
