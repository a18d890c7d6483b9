#include "net/PortForwarder.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include "core/Log.h"
#include "net/ThreadedServices.h"

PortForwarder* portForwarder = nullptr;

namespace {
const QString kCategory = QStringLiteral("Port Forwarding");
// An idle worker ends at once; one inside a library call is not waited for.
const int kQuitWaitMs = 100;

QString OwnAddress(const QTcpSocket* socket)
{
    const QHostAddress local = socket->localAddress();
    bool isIPv4 = false;
    const quint32 ipv4 = local.toIPv4Address(&isIPv4);
    // A router maps to IPv4 addresses only; anything else fails there, logged.
    return isIPv4 ? QHostAddress(ipv4).toString() : local.toString();
}
}  // namespace

PortForwarder::PortForwarder(QObject* parent) : QObject(parent), m_thread(new QThread), m_services(new ThreadedServices)
{
    m_thread->setObjectName(QStringLiteral("PortForwarder"));
    m_services->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_services, &QObject::deleteLater);
    // Only matters for a thread left running at quitting (see below); a
    // thread deleted here takes the pending deletion with it.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    connect(m_services, &ThreadedServices::LinesReady, this, &PortForwarder::LogLines);
    m_thread->start(QThread::InheritPriority);
    if (!portForwarder)
        portForwarder = this;
}

PortForwarder::~PortForwarder()
{
    if (portForwarder == this)
        portForwarder = nullptr;
    m_services->Stop();
    m_thread->quit();
    // miniupnpc's calls cannot be interrupted (it retries on EINTR) and last
    // seconds: discovery with no router answering waits 2 s for each of four
    // device types. Quitting does not wait for that: a busy thread ends by
    // itself after its call, reports nothing and deletes itself.
    if (m_thread->wait(QDeadlineTimer(kQuitWaitMs)))
        delete m_thread;
}

void PortForwarder::Init()
{
    QMetaObject::invokeMethod(m_services, &ThreadedServices::Init, Qt::QueuedConnection);
}

void PortForwarder::AddPortMapping(QTcpSocket* socket, int port)
{
    ThreadedServices* services = m_services;
    const QString address = OwnAddress(socket);
    QMetaObject::invokeMethod(
        m_services, [services, address, port] { services->AddPortMapping(address, port); }, Qt::QueuedConnection);
}

void PortForwarder::RemovePortMapping(int port)
{
    ThreadedServices* services = m_services;
    QMetaObject::invokeMethod(
        m_services, [services, port] { services->RemovePortMapping(port); }, Qt::QueuedConnection);
}

void PortForwarder::LogLines(const QStringList& lines)
{
    for (const QString& line : lines)
        Log(kCategory, 1, line);
}
