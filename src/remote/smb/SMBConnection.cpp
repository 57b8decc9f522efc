#include "remote/smb/SMBConnection.h"

#include "core/LogDevice.h"

#include <QDebug>

#include <sys/stat.h>

SMBConnection::SMBConnection(QString server, QString user, QString password, QString share, QString rootPath,
                             QObject *parent)
    : SMBObject(parent), serverName(std::move(server)), shareName(std::move(share)),
      root(normalisedRoot(std::move(rootPath))), userName(std::move(user)), secret(std::move(password))
{
    createContext();
    if (contextCreated)
        LOG_DEBUG << "SMB Initialization success!";
    else
        LOG_DEBUG << "Could not initialize SMB!";
}

SMBConnection::~SMBConnection()
{
    if (shareConnected)
        disconnectShare();
    context.reset();
    contextCreated = false;
    secret.fill(QLatin1Char('\0'));
}

QString SMBConnection::normalisedRoot(QString rootPath)
{
    while (rootPath.startsWith(QLatin1Char('/')))
        rootPath.remove(0, 1);
    if (!rootPath.isEmpty() && !rootPath.endsWith(QLatin1Char('/')))
        rootPath += QLatin1Char('/');
    return rootPath;
}

void SMBConnection::createContext()
{
    // The context carries the credentials for its authentication callback, so
    // it is made again whenever the settings change; idle sessions carry the
    // old settings and end with it.
    sessions->clear();
    context.reset(new SmbContext(userName, secret, serverPort));
    contextCreated = context->isValid();
    if (contextCreated) {
        security = 1;
        emit initialized();
    } else {
        emit initializeError();
    }
}

void SMBConnection::setup(QString server, QString user, QString password, QString share, QString rootPath)
{
    if (shareConnected)
        disconnectShare();
    serverName = std::move(server);
    userName = std::move(user);
    secret.fill(QLatin1Char('\0'));
    secret = std::move(password);
    shareName = std::move(share);
    root = normalisedRoot(std::move(rootPath));
    createContext();
    connectShare();
}

void SMBConnection::connectShare()
{
    if (!contextCreated)
        createContext();
    if (!contextCreated) {
        shareConnected = false;
        lastConnectError = errorString();
        emit info(QStringLiteral("Connect failed with error: ") + lastConnectError);
        emit connectionError(lastConnectError);
        qDebug() << "ERROR connecting to share:" << lastConnectError;
        return;
    }
    struct stat st;
    shareConnected = context->stat(SmbClient::url(serverName, shareName, QString()), &st);
    if (shareConnected) {
        lastConnectError.clear();
        emit info(QStringLiteral("Connect succesful"));
        emit connected();
        readSize = SmbClient::BlockSize;
        writeSize = SmbClient::BlockSize;
    } else {
        lastConnectError = errorString();
        emit info(QStringLiteral("Connect failed with error: ") + lastConnectError);
        emit connectionError(lastConnectError);
        qDebug() << "ERROR connecting to share:" << lastConnectError;
    }
}

void SMBConnection::disconnectShare()
{
    sessions->clear();
    const bool ok = context && context->disconnect();
    if (ok) {
        emit info(QStringLiteral("Disconnect succesful"));
        emit disconnected();
    } else {
        const QString text = errorString();
        emit info(QStringLiteral("Disconnect failed with error: ") + text);
        emit disconnectionError(text);
        qDebug() << "ERROR disconnecting share:" << text;
    }
    shareConnected = false;
}

QString SMBConnection::errorString() const
{
    return errorText(context.get());
}

void SMBConnection::setPort(quint16 port)
{
    if (port == serverPort)
        return;
    if (shareConnected)
        disconnectShare();
    serverPort = port;
    createContext();
}

std::unique_ptr<SmbContext> SmbSessionPool::take()
{
    QMutexLocker lock(&mutex);
    if (idle.empty())
        return nullptr;
    std::unique_ptr<SmbContext> session = std::move(idle.back());
    idle.pop_back();
    return session;
}

void SmbSessionPool::put(std::unique_ptr<SmbContext> session)
{
    QMutexLocker lock(&mutex);
    if (idle.size() < MaxIdle)
        idle.push_back(std::move(session));
}

void SmbSessionPool::clear()
{
    std::vector<std::unique_ptr<SmbContext>> ended;
    {
        QMutexLocker lock(&mutex);
        ended.swap(idle);
    }
}

void SmbSessionReturn::operator()(SmbContext *session) const
{
    std::unique_ptr<SmbContext> owned(session);
    if (!owned || !owned->isValid())
        return;
    if (const std::shared_ptr<SmbSessionPool> idle = pool.lock())
        idle->put(std::move(owned));
}

SmbSession SMBConnection::openSession(const QString &relativePath, bool *connected) const
{
    struct stat st;
    const QByteArray top = SmbClient::url(serverName, shareName, QString());
    if (std::unique_ptr<SmbContext> idle = sessions->take()) {
        if (idle->stat(top, &st)) {
            *connected = true;
            return SmbSession(idle.release(), SmbSessionReturn{sessions});
        }
        // One stale session means the others went with the same server.
        sessions->clear();
    }
    SmbSession session(new SmbContext(userName, secret, serverPort), SmbSessionReturn{sessions});
    *connected = session->isValid() && session->stat(top, &st);
    if (!*connected)
        qWarning() << "Connection to:" << root + relativePath << " failed. Reason:" << session->errorString();
    return session;
}

QByteArray SMBConnection::urlOf(const QString &relativePath) const
{
    return SmbClient::url(serverName, shareName, root + relativePath);
}
