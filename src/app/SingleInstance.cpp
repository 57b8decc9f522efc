#include "app/SingleInstance.h"

#include "core/LogDevice.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <cerrno>
#include <csignal>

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
            // A full or unwritable data folder: the socket is then the only
            // way to find a running instance, and one that answers keeps
            // the folder.
            if (!listen()) {
                LOG_INFO << "the instance lock could not be taken, and an instance answers";
                return false;
            }
            LOG_ERROR << "the instance lock could not be taken and nobody answers; started without it"
                      << int(lock.error());
            withoutLock = true;
            return true;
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
    return takeLock();
}

bool SingleInstance::acquireWhenFree(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (held || withoutLock)
            return true;
        if (lock.tryLock(int(qMax<qint64>(0, deadline.remainingTime())))) {
            if (takeLock())
                return true;
        } else if (acquire()) {
            return true;
        }
        // The ending instance still answers: it ran without the lock, or
        // the lock is free and it has not closed its socket yet.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

bool SingleInstance::takeLock()
{
    held = true;
    if (listen())
        return true;
    held = false;
    lock.unlock();
    return false;
}

bool SingleInstance::listen()
{
    // The toolkit puts a new socket in place of one that is in use, so
    // whoever answers there is asked first: an instance that started without
    // the lock (its data folder was full) keeps the folder, lock or not.
    if (!nobodyAnswers()) {
        LOG_INFO << "another instance answers on" << socketName;
        return false;
    }
    // What is left is the socket of an instance that died.
    QLocalServer::removeServer(socketName);
    delete server;
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!server->listen(socketName))
        LOG_WARNING << "a second start cannot reach this instance:" << server->errorString();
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

SingleInstance::Answer SingleInstance::reachRunning(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        const Answer answer = activateRunning();
        if (answer != Answer::NoAnswer)
            return answer;
        if (acquire())
            return Answer::Acquired;
        if (deadline.hasExpired())
            return Answer::NoAnswer;
        QThread::msleep(100);
    }
}

SingleInstance::Holder SingleInstance::lockHolder(qint64 *pid) const
{
    qint64 holder = 0;
    QString host, application;
    if (!lock.getLockInfo(&holder, &host, &application) || holder <= 0 || host != QSysInfo::machineHostName())
        return Holder::Unknown;
    if (pid)
        *pid = holder;
    // EPERM: it runs, under another user.
    if (::kill(pid_t(holder), 0) == 0 || errno == EPERM)
        return Holder::Running;
    return Holder::Gone;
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
