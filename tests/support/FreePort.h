#pragma once
// A TCP port on 127.0.0.1 that nothing listens on now, for a listener that
// the code under test opens itself at a port it is told (the sign-in
// redirect): the kernel picks it, so runs beside each other do not collide.

#include <QHostAddress>
#include <QTcpServer>

inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}
