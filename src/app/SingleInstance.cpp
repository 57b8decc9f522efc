#include "app/SingleInstance.h"

#include "core/LogDevice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QSysInfo>

namespace {

const QByteArray ActivateRequest = "activate\n";
const QByteArray ActivatedAnswer = "ok\n";
const QByteArray ClosingAnswer = "closing\n";

} // namespace

// The runtime folder is the user's own (0700) and short enough for a socket
// path; the name stands for the data folder, so instances of other data
// folders (other users, tests) never meet.
QString SingleInstance::serverName(const QString &dataFolder)
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(dataFolder).toUtf8(), QCryptographicHash::Sha256).toHex();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/tandrel-") + QString::fromLatin1(digest.left(16));
}

SingleInstance::SingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), socketName(serverName(dataFolder)),
      lockPath(QDir::cleanPath(dataFolder) + QStringLiteral("/tandrel.lock")), lock(lockPath)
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

bool SingleInstance::nobodyAnswers() const
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    const bool reached = socket.waitForConnected(1000);
    socket.abort();
    return !reached;
}

bool SingleInstance::acquire()
{
    if (held)
        return true;
    if (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError) {
            LOG_ERROR << "the instance lock could not be taken; starting without it" << int(lock.error());
            return listen();
        }
        // The toolkit takes over a lock of a dead process of this host only;
        // one it cannot read, or one of another host, would block every start
        // for good.
        qint64 pid = 0;
        QString host, application;
        const bool readable = lock.getLockInfo(&pid, &host, &application);
        if (readable && host == QSysInfo::machineHostName())
            return false;
        if (!nobodyAnswers())
            return false;
        LOG_WARNING << "stale instance lock removed:" << (readable ? "written on" : "unreadable") << host;
        if (!lock.removeStaleLockFile() || !lock.tryLock(0))
            return false;
    }
    held = true;
    return listen();
}

bool SingleInstance::acquireWhenFree(int timeoutMs)
{
    if (held)
        return true;
    if (!lock.tryLock(timeoutMs))
        return acquire();
    held = true;
    return listen();
}

bool SingleInstance::listen()
{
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

SingleInstance::Answer SingleInstance::activateRunning(int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(timeoutMs))
        return Answer::NoAnswer;
    socket.write(ActivateRequest);
    if (!socket.waitForBytesWritten(timeoutMs))
        return Answer::NoAnswer;
    // An instance that asks no more (an older one) still took the request.
    QByteArray answer;
    while (!answer.endsWith('\n') && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    socket.disconnectFromServer();
    return answer == ClosingAnswer ? Answer::Closing : Answer::Activated;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto answer = [this, socket] {
            // Only the one request is understood; anything else is ignored.
            if (socket->bytesAvailable() < ActivateRequest.size())
                return;
            if (socket->read(ActivateRequest.size()) == ActivateRequest) {
                socket->write(closing ? ClosingAnswer : ActivatedAnswer);
                if (!closing)
                    emit activationRequested();
            }
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, answer);
        answer();
    }
}
