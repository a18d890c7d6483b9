#pragma once

#include <QObject>
#include <QStringList>

class QTcpSocket;
class QThread;
class ThreadedServices;

// Asks the home router, through UPnP, to forward the listening ports to this
// machine. Lives on the main thread and only queues work for its worker
// thread (ThreadedServices), whose log lines come back through LogLines; every
// call returns at once. Failures are only logged: the client keeps running
// and listening whatever the router answers.
class PortForwarder : public QObject {
    Q_OBJECT
public:
    explicit PortForwarder(QObject* parent = nullptr);
    ~PortForwarder() override;

    // A fresh discovery of the router, replacing the one found before. The
    // "use UPnP" option calls it when switched on (after writing "use_upnp").
    void Init();
    // Maps port to the local IPv4 address of socket (the server connection),
    // the address the router knows this machine by.
    void AddPortMapping(QTcpSocket* socket, int port);
    void RemovePortMapping(int port);

public slots:
    // Writes the worker's lines to the diagnostics log.
    void LogLines(const QStringList& lines);

private:
    QThread* m_thread;
    ThreadedServices* m_services;
};

extern PortForwarder* portForwarder;
