/*
 * Serves scripted replies to plain GET requests on a loopback port that the system picks. Each
 * accepted socket feeds its own buffer, and once the header block is complete the request path is
 * recorded. The path's route then decides what happens: write the stored bytes and close, hold the
 * socket until AnswerNow, or abort. A path with no route gets a 404 reply, and a connection whose
 * first four bytes are not "GET " is counted and aborted.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A scripted web server on 127.0.0.1 (a port the system picks): each path
// answers with the exact bytes given, stays silent until told, or hangs up.
class HttpFixture : public QObject {
public:
    enum class Kind { Answer, Silent, HangUp };

    HttpFixture()
    {
        m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        // Accepted sockets become children of the fixture, so they are deleted along with it.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadable(socket); });
            }
        });
    }

    bool IsListening() const { return m_server.isListening(); }
    quint16 Port() const { return m_server.serverPort(); }
    QString Url(const QByteArray& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(QString::fromLatin1(path));
    }

    // A complete response: status line, headers and body.
    static QByteArray Response(const QByteArray& body, const QByteArray& status = "200 OK",
                               const QByteArray& extraHeaders = {})
    {
        // extraHeaders go just before the blank line, so each one must end with its own CRLF.
        // Content-Length is the body's byte count, for example 12 for "no such file".
        return "HTTP/1.1 " + status +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

    // A later call for the same path replaces its earlier route.
    void Serve(const QByteArray& path, const QByteArray& response) { m_routes[path] = {Kind::Answer, response}; }
    void ServeSilently(const QByteArray& path, const QByteArray& laterResponse = {})
    {
        m_routes[path] = {Kind::Silent, laterResponse};
    }
    void HangUpOn(const QByteArray& path) { m_routes[path] = {Kind::HangUp, {}}; }

    // Sends the held-back answers of silent paths.
    void AnswerNow()
    {
        // QPointer becomes null if a held socket was deleted in the meantime, and such entries are
        // skipped. A silent route given no response only closes the connection.
        for (const Held& held : m_held) {
            if (held.socket) {
                held.socket->write(held.response);
                held.socket->disconnectFromHost();
            }
        }
        m_held.clear();
    }

    // The paths requested so far, in order (a request line each).
    const QList<QByteArray>& Requests() const { return m_requests; }
    // Connections that never sent a complete plain request (e.g. a TLS hello).
    int OtherConnections() const { return m_other; }

private:
    struct Route {
        Kind kind;
        QByteArray response;
    };
    struct Held {
        QPointer<QTcpSocket> socket;
        QByteArray response;
    };

    void OnReadable(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // Fewer than four bytes wait for more. Once four or more are buffered and they do not
        // start with "GET ", the connection counts as other and is aborted.
        if (!buffer.startsWith("GET ") && buffer.size() >= 4) {
            ++m_other;
            m_buffers.remove(socket);
            socket->abort();
            return;
        }
        if (!buffer.contains("\r\n\r\n"))
            return;
        // For "GET /a HTTP/1.1" the first space after offset 4 is at 6, so the path is the two
        // bytes "/a".
        const QByteArray path = buffer.mid(4, buffer.indexOf(' ', 4) - 4);
        m_buffers.remove(socket);
        // The path is recorded before the route is chosen, so silent and hung-up paths also appear
        // in Requests.
        m_requests << path;
        const Route route = m_routes.value(path, {Kind::Answer, Response("no such file", "404 Not Found")});
        if (route.kind == Kind::Answer) {
            socket->write(route.response);
            socket->disconnectFromHost();
        } else if (route.kind == Kind::Silent) {
            m_held.append({socket, route.response});
        } else {
            socket->abort();
        }
    }

    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QByteArray> m_requests;
    QList<Held> m_held;
    int m_other = 0;
};
