#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// The private test network of upnp_network.sh as its client host (this
// process) sees it: addresses, commands on the other hosts, the router's UPnP
// daemon and a capture of the client's own traffic.
namespace UpnpNetwork {

inline bool Available()
{
    return qEnvironmentVariableIsSet("FERNWAVE_UPNP_NET");
}

// "CLIENT_IP", "ROUTER_IP", "EXTERNAL_IP", "INTERNET_IP", "NEIGHBOUR_IP", "ROOTDESC".
inline QString Env(const char* name)
{
    return qEnvironmentVariable(QByteArray("FERNWAVE_UPNP_").append(name).constData());
}

inline QStringList OnHost(const QString& host)
{
    return {QStringLiteral("bash"), Env("SCRIPT"), QStringLiteral("on"), host};
}

// Runs a command on a host of the network; its exit code, or -1 when it
// did not end. Output and errors go to output.
inline int Run(const QString& host, const QStringList& command, QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList launcher = OnHost(host);
    process.start(launcher.first(), launcher.mid(1) + command);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The router's forwarding rules, as its firewall holds them.
inline QByteArray MappingTable()
{
    QByteArray table;
    Run(QStringLiteral("router"),
        {QStringLiteral("nft"), QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"),
         QStringLiteral("filter"), QStringLiteral("prerouting_miniupnpd")},
        &table);
    return table;
}

// True when the router forwards external port to the given host and port.
inline bool IsMapped(int port, const QString& toAddress)
{
    return MappingTable().contains(QStringLiteral("dport %1 dnat ip to %2:%1").arg(port).arg(toAddress).toUtf8());
}

// miniupnpd on the router, for as long as the object lives.
class Gateway {
public:
    ~Gateway() { Stop(); }

    // secureMode "no" lets a host remove or replace another host's mapping.
    bool Start(bool secureMode)
    {
        if (!m_dir.isValid())
            return false;
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("bash"),
                         {Env("SCRIPT"), QStringLiteral("gateway"),
                          secureMode ? QStringLiteral("yes") : QStringLiteral("no"), m_dir.path()});
        if (!m_process->waitForStarted(10000))
            return false;
        // Up once it serves its description on the LAN.
        return QTest::qWaitFor(
                   [&] {
                       if (m_process->state() != QProcess::Running)
                           return true;
                       QTcpSocket probe;
                       probe.connectToHost(Env("ROUTER_IP"), 5000);
                       return probe.waitForConnected(1000);
                   },
                   30000) &&
            m_process->state() == QProcess::Running;
    }

    void Stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished();
        }
        Log();
        m_process.reset();
    }

    // What the daemon wrote so far (it logs every request it answers).
    const QByteArray& Log()
    {
        if (m_process)
            m_log += m_process->readAll();
        return m_log;
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
};

// tcpdump on the client's link: every packet that leaves or reaches it and
// matches the filter, with its capture time.
class Capture {
public:
    struct Packet {
        qint64 msSinceEpoch;
        QString line;
    };

    ~Capture() { Stop(); }

    bool Start(const QString& filter)
    {
        m_process = std::make_unique<QProcess>();
        m_process->start(QStringLiteral("tcpdump"),
                         {QStringLiteral("-i"), QStringLiteral("lan0"), QStringLiteral("-n"), QStringLiteral("-l"),
                          QStringLiteral("-tt"), filter});
        if (!m_process->waitForStarted(10000))
            return false;
        // Capturing once it says so.
        return QTest::qWaitFor(
                   [&] {
                       m_errors += m_process->readAllStandardError();
                       return m_errors.contains("listening on") || m_process->state() != QProcess::Running;
                   },
                   30000) &&
            m_process->state() == QProcess::Running;
    }

    QList<Packet> Packets()
    {
        if (m_process)
            m_output += m_process->readAllStandardOutput();
        QList<Packet> packets;
        static const QRegularExpression timed(QStringLiteral("^(\\d+)\\.(\\d{6}) (.*)$"));
        for (const QByteArray& raw : m_output.split('\n')) {
            const QRegularExpressionMatch match = timed.match(QString::fromUtf8(raw));
            if (match.hasMatch())
                packets.append(
                    {match.captured(1).toLongLong() * 1000 + match.captured(2).toLongLong() / 1000, match.captured(3)});
        }
        return packets;
    }

    void Stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished();
        }
        m_process.reset();
    }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

}  // namespace UpnpNetwork
