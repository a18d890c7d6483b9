#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A port nothing listens on at the moment of asking.
inline quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
