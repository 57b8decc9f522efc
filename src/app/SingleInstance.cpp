#include "app/SingleInstance.h"

#include "core/LogDevice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

const QByteArray ActivateRequest = "activate\n";

// The runtime folder is the user's own (0700) and short enough for a socket
// path; the name stands for the data folder, so instances of other data
// folders (other users, tests) never meet.
QString socketNameFor(const QString &dataFolder)
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(dataFolder).toUtf8(), QCryptographicHash::Sha256).toHex();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/tandrel-") + QString::fromLatin1(digest.left(16));
}

} // namespace

SingleInstance::SingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), socketName(socketNameFor(dataFolder)),
      lock(QDir::cleanPath(dataFolder) + QStringLiteral("/tandrel.lock"))
{
    // Only a lock whose process is gone is stale, however old it is.
    lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (server)
        server->close();
    if (held)
        lock.unlock();
}

bool SingleInstance::acquire()
{
    if (held)
        return true;
    if (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError)
            LOG_ERROR << "the instance lock could not be taken; starting without it" << int(lock.error());
        else
            return false;
    } else {
        held = true;
    }
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    // A socket left by an instance that died: the lock says none runs now.
    if (!server->listen(socketName) && held) {
        QLocalServer::removeServer(socketName);
        if (!server->listen(socketName))
            LOG_WARNING << "a second start cannot reach this instance:" << server->errorString();
    }
    return true;
}

bool SingleInstance::activateRunning(int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(ActivateRequest);
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return written;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto answer = [this, socket] {
            // Only the one request is understood; anything else is ignored.
            if (socket->bytesAvailable() < ActivateRequest.size())
                return;
            if (socket->read(ActivateRequest.size()) == ActivateRequest)
                emit activationRequested();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, answer);
        answer();
    }
}
