/*
 * Holds the settings of one SMB share, tells whether the share can be used, and lends sessions to
 * folder and file objects. A connect probes the server first and then looks up the share's top
 * folder; the session that did so goes to the pool of idle ones. Objects take a session from that
 * pool or get a fresh one, and the deleter of SmbSession brings it back. New settings pass through
 * createContext, which empties the pool and forgets what was learned about the old share.
 * probeLock guards the last failed probe, which all sessions share.
 */
#include "remote/smb/SMBConnection.h"

#include "core/LogDevice.h"
#include "core/TempNames.h"

#include <QDebug>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

// Makes the context but tries no connect: isConnected() stays false until connectShare or setup
// has run. The signal that createContext emits here comes before a caller could connect to it, so
// isInitialized() is the way to learn the result.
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

// Sessions still lent to objects outlive this connection: their deleters hold the pool weakly, so
// once it is gone they end instead of going back.
SMBConnection::~SMBConnection()
{
    if (shareConnected)
        disconnectShare();
    context.reset();
    contextCreated = false;
    secret.fill(QLatin1Char('\0'));
}

// Gives the one form of the folder that urlOf can put before a relative path without adding a
// separator: "//Jobs/A" becomes "Jobs/A/", while "/" becomes empty and stands for the share's top
// folder.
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
    {
        QMutexLocker lock(&probeLock);
        // A silent server under the old settings must not make the new one count as silent.
        lastProbeFailure.invalidate();
    }
    // These four values were learned from the old share and folder; -1 makes ignoresCase probe
    // again.
    caseRule = -1;
    probeRefusal = 0;
    secondsStep = 1;
    subSeconds = false;
    context.reset(new SmbContext(userName, secret, serverPort));
    contextCreated = context->isValid();
    if (contextCreated) {
        security = 1;
        emit initialized();
    } else {
        emit initializeError();
    }
}

// The order matters: the old share is disconnected while its context still exists, and the context
// is made only after all settings are replaced, as it takes the user name, password and port when
// constructed.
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
    int unreachable = 0;
    SmbClient::Reach reach = SmbClient::Reach::Reachable;
    if (contextCreated) {
        {
            QMutexLocker lock(&probeLock);
            lastProbeFailure.invalidate();
        }
        reach = probeServer(&unreachable);
        // Only these two results end the attempt here. For an unresolved name the error is set
        // back to 0, so that the test below lets the library look for the server in its own way.
        if (reach == SmbClient::Reach::Refused || reach == SmbClient::Reach::Silent)
            context->markFailed(unreachable);
        else
            unreachable = 0;
    }
    if (!contextCreated || unreachable != 0) {
        shareConnected = false;
        lastConnectError = errorString();
        failure = contextCreated ? Failure::Unreachable : Failure::Other;
        emit info(QStringLiteral("Connect failed with error: ") + lastConnectError);
        emit connectionError(lastConnectError);
        qDebug() << "ERROR connecting to share:" << lastConnectError;
        return;
    }
    struct stat st;
    // The empty path asks for the share's top folder, not the job's. This tests login and share
    // alone, so a missing job folder does not count as a failed connect.
    shareConnected = context->stat(SmbClient::url(serverName, shareName, QString()), &st);
    if (shareConnected) {
        // The session that just logged in serves the first folder or file
        // object; this connection keeps a new context for its next connect.
        sessions->put(std::move(context));
        context.reset(new SmbContext(userName, secret, serverPort));
        lastConnectError.clear();
        failure = Failure::None;
        emit info(QStringLiteral("Connect succesful"));
        emit connected();
        readSize = SmbClient::BlockSize;
        writeSize = SmbClient::BlockSize;
    } else {
        lastConnectError = errorString();
        // A name the system resolver does not know, and the library could
        // not find either, is a server that cannot be reached.
        failure =
            reach == SmbClient::Reach::Unresolved ? Failure::Unreachable : failureOf(context->lastError());
        emit info(QStringLiteral("Connect failed with error: ") + lastConnectError);
        emit connectionError(lastConnectError);
        qDebug() << "ERROR connecting to share:" << lastConnectError;
    }
}

// Ends the idle sessions and this connection's own context, not the sessions that objects still
// hold. shareConnected becomes false even if the library reports an error, but only after the
// signals, so a directly connected slot still sees isConnected() as true.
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

SMBConnection::Failure SMBConnection::failureOf(int error)
{
    switch (error) {
    case 0:
        return Failure::None;
    case EACCES:
    case EPERM:
        return Failure::SignInRefused;
    // The connect looks up the share's top folder, so "not found" there means the share itself.
    case ENOENT:
    case ENODEV:
        return Failure::ShareMissing;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOTCONN:
    case EPIPE:
        return Failure::Unreachable;
    default:
        return Failure::Other;
    }
}

QString SMBConnection::failureText() const
{
    switch (failure) {
    case Failure::None:
        return QString();
    case Failure::Unreachable:
        return tr("The server %1 cannot be reached.").arg(serverName);
    case Failure::SignInRefused:
        return tr("The server %1 refused the sign-in of %2: check the user name and password.")
            .arg(serverName, userName);
    case Failure::ShareMissing:
        return tr("The server %1 has no share named %2.").arg(serverName, shareName);
    // Leads to the sentence below, the only one that quotes the library's own error text.
    case Failure::Other:
        break;
    }
    return tr("The share %1 on %2 cannot be used: %3").arg(shareName, serverName, lastConnectError);
}

QString SMBConnection::rootMissingText(bool fileInItsPlace) const
{
    if (fileInItsPlace)
        return tr("A file stands where the folder %1 should be on the share %2; it is left as it is.")
            .arg(root, shareName);
    return tr("The folder %1 does not exist on the share %2.").arg(root, shareName);
}

QString SMBConnection::errorString() const
{
    return errorText(context.get());
}

// An unchanged port returns early and so keeps the connection and its idle sessions. A new one
// leaves the share disconnected until connectShare is called.
void SMBConnection::setPort(quint16 port)
{
    if (port == serverPort)
        return;
    if (shareConnected)
        disconnectShare();
    serverPort = port;
    createContext();
}

// Takes the session returned last: it has idled the shortest time and so is the likeliest to be
// handed out without a probe. When the pool is empty, idleMs is left untouched.
std::unique_ptr<SmbContext> SmbSessionPool::take(qint64 *idleMs)
{
    QMutexLocker lock(&mutex);
    if (idle.empty())
        return nullptr;
    Idle last = std::move(idle.back());
    idle.pop_back();
    *idleMs = last.since.elapsed();
    return std::move(last.session);
}

void SmbSessionPool::put(std::unique_ptr<SmbContext> session)
{
    QMutexLocker lock(&mutex);
    // With MaxIdle sessions waiting, the one passed in is not kept and ends with the parameter,
    // after the lock is released.
    if (idle.size() >= MaxIdle)
        return;
    Idle entry{std::move(session), QElapsedTimer()};
    entry.since.start();
    idle.push_back(std::move(entry));
}

void SmbSessionPool::clear()
{
    std::vector<Idle> ended;
    {
        QMutexLocker lock(&mutex);
        // The swap empties the list under the lock, but the sessions end with the local vector
        // after it is released, so ending them does not hold up other threads in take or put.
        ended.swap(idle);
    }
}

void SmbSessionReturn::operator()(SmbContext *session) const
{
    // Owning the pointer first means that each path which does not reach put ends the session.
    std::unique_ptr<SmbContext> owned(session);
    if (!owned || !owned->isValid())
        return;
    if (const std::shared_ptr<SmbSessionPool> idle = pool.lock())
        idle->put(std::move(owned));
}

SmbSession SMBConnection::openSession(const QString &relativePath, bool *connected, bool *reused) const
{
    if (reused)
        *reused = false;
    qint64 idleMs = 0;
    if (std::unique_ptr<SmbContext> idle = sessions->take(&idleMs)) {
        int unreachable = 0;
        // A session idle for 500 ms is taken as reachable without a probe; from 2000 ms on the
        // server is probed first.
        const SmbClient::Reach reach =
            idleMs < ProbeAfterIdleMs ? SmbClient::Reach::Reachable : probeServer(&unreachable);
        // An unresolved name does not rule the session out, since the library may have found the
        // server by other means.
        if (reach != SmbClient::Reach::Refused && reach != SmbClient::Reach::Silent) {
            *connected = true;
            if (reused)
                *reused = true;
            return SmbSession(idle.release(), SmbSessionReturn{sessions});
        }
        // The others went with the same server.
        sessions->clear();
        idle->markFailed(unreachable);
        *connected = false;
        qWarning() << "Connection to:" << root + relativePath << " failed. Reason:" << idle->errorString();
        // The failed session is still returned, so the caller can ask it for the error, but its
        // deleter has no pool and will end it.
        return SmbSession(idle.release(), SmbSessionReturn{});
    }
    return openFreshSession(relativePath, connected);
}

SmbSession SMBConnection::openFreshSession(const QString &relativePath, bool *connected) const
{
    sessions->clear();
    SmbSession session(new SmbContext(userName, secret, serverPort), SmbSessionReturn{sessions});
    int unreachable = 0;
    // An invalid context counts as silent to skip both the probe and the stat; it is not marked
    // below.
    const SmbClient::Reach reach = session->isValid() ? probeServer(&unreachable) : SmbClient::Reach::Silent;
    if (reach == SmbClient::Reach::Refused || reach == SmbClient::Reach::Silent) {
        if (session->isValid())
            session->markFailed(unreachable);
        *connected = false;
    } else {
        struct stat st;
        *connected = session->stat(SmbClient::url(serverName, shareName, QString()), &st);
    }
    if (*connected)
        return session;
    qWarning() << "Connection to:" << root + relativePath << " failed. Reason:" << session->errorString();
    discard(session);
    return session;
}

void SMBConnection::withSession(const QString &relativePath, SmbSession &session, bool *connected,
                                const std::function<bool()> &attempt) const
{
    bool reused = false;
    session = openSession(relativePath, connected, &reused);
    // Stops if the share did not answer, if attempt's answer stands, or if the session was fresh
    // already. Only a failure over a reused session goes on, so attempt may run twice and must
    // bear repeating.
    if (!*connected || attempt() || !reused)
        return;
    // Has to come before the assignment: that releases the old session after openFreshSession has
    // emptied the pool, and without this the broken session would be put back into it.
    discard(session);
    session = openFreshSession(relativePath, connected);
    if (*connected)
        attempt();
}

// A server that did not answer the probe at all is not probed again for a
// while: each object of a pass that goes on after the server left would
// otherwise wait the probe's time again. A refusal comes at once and is not
// kept, so a server that restarts is used as soon as it listens.
SmbClient::Reach SMBConnection::probeServer(int *errorCode) const
{
    {
        QMutexLocker lock(&probeLock);
        // After a silent probe, a call 4000 ms later gets the kept error at once, and one 10000 ms
        // later probes again. The lock is not held during the probe itself, so callers side by
        // side do not wait for each other, though several may probe at the same time.
        if (lastProbeFailure.isValid() && lastProbeFailure.elapsed() < ProbeFailureKeptMs) {
            *errorCode = lastProbeError;
            return SmbClient::Reach::Silent;
        }
    }
    const SmbClient::Reach reach =
        SmbClient::probe(serverName, serverPort, SmbClient::ProbeTimeoutMs, errorCode);
    QMutexLocker lock(&probeLock);
    if (reach == SmbClient::Reach::Silent) {
        lastProbeFailure.start();
        lastProbeError = *errorCode;
    } else {
        // Any other result, even a refusal, shows that the earlier silence no longer stands.
        lastProbeFailure.invalidate();
    }
    return reach;
}

// Does not end the session now: it only cuts the deleter's link to the pool, so the holder can
// still read the error.
void SMBConnection::discard(SmbSession &session)
{
    session.get_deleter().pool.reset();
}

QByteArray SMBConnection::urlOf(const QString &relativePath) const
{
    return SmbClient::url(serverName, shareName, root + relativePath);
}

// Creates a file with capitals in its name and looks it up in lower case: found means that case is
// ignored. The same file is stamped to learn how the share keeps times. An answer is kept in
// caseRule; where the test could not run for a passing reason, true is returned and caseRule stays
// -1, so the next call tries again.
bool SMBConnection::ignoresCase() const
{
    if (caseRule >= 0)
        return caseRule != 0;
    bool reached = false;
    SmbSession session = openSession(QString(), &reached);
    if (!reached)
        return true;
    const QString probe = temporaryCopyName(QStringLiteral("CaseProbe"));
    const QByteArray probeUrl = urlOf(probe);
    // O_EXCL makes the open fail if the name is taken, so no existing file is stamped or removed
    // below.
    SMBCFILE *file = session->open(probeUrl, O_WRONLY | O_CREAT | O_EXCL);
    if (!file) {
        const int error = session->lastError();
        LOG_INFO << "SMB: no probe of case in" << root << ":" << session->errorString()
                 << "- names that differ only in case count as one";
        // Only these refusals are kept, as value 2, which later calls return as true without
        // another probe.
        if (error == EACCES || error == EPERM || error == EROFS) {
            probeRefusal = error;
            caseRule = 2;
        }
        return true;
    }
    probeRefusal = 0;
    session->close(file);
    struct stat st;
    // An odd second with a part of it: a share that keeps FAT's times lists
    // the even second below.
    constexpr qint64 ProbeSecond = 1600000001;
    // If the stamp or the look-up fails, the defaults of 1 s steps and no part of a second stay.
    if (session->setTimes(probeUrl, ProbeSecond, 500000000) && session->stat(probeUrl, &st)) {
        // A listed time of 1600000000 for the stamped 1600000001 means steps of 2 s; any other
        // second counts as steps of 1 s.
        secondsStep = qint64(st.st_mtim.tv_sec) == ProbeSecond - 1 ? 2 : 1;
        // The part need not come back as exactly 500000000 ns: any part but zero in the right
        // second shows that the share keeps one.
        subSeconds = qint64(st.st_mtim.tv_sec) == ProbeSecond && st.st_mtim.tv_nsec != 0;
        if (secondsStep > 1)
            LOG_INFO << "SMB: the share" << shareName << "keeps modification times in steps of 2 s";
    }
    const bool found = session->stat(urlOf(probe.toLower()), &st);
    // Read before the unlink, which is a further operation on the same session and could replace
    // the error.
    const int error = session->lastError();
    // A leftover is removed by the next scan.
    session->unlink(probeUrl);
    // A look-up that failed for another reason says nothing about case, so true is returned but
    // not kept.
    if (!found && !SmbClient::isNotFound(error))
        return true;
    caseRule = found ? 1 : 0;
    LOG_INFO << "SMB: the share" << shareName << (found ? "ignores case" : "tells names apart by case");
    return found;
}
