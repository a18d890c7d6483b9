#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A free port whose next port is free too: a client listens on both (the
// second for obfuscated connections). 0 when none was found.
inline quint16 FreePortPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress::Any) || first.serverPort() == 65535)
            continue;
        QTcpServer second;
        if (second.listen(QHostAddress::Any, first.serverPort() + 1))
            return first.serverPort();
    }
    return 0;
}
