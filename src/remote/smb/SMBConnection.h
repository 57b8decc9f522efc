#pragma once
// The connection settings of one SMB job (server, port, share, the job's folder
// inside the share, user name and password) and one session used to learn
// whether the share can be reached. Folder and file objects take sessions of
// their own for one operation; no file operation runs over this session.
// Made, used and deleted by the job's engine on the job's thread.

#include "remote/smb/SMBObject.h"
#include "remote/smb/SmbClient.h"

#include <QElapsedTimer>
#include <QMutex>

#include <functional>
#include <memory>
#include <vector>

// Sessions that folder and file objects are done with. A login costs server
// round trips and, on Samba, a forked server process, so a pass that copies
// thousands of files hands the same few sessions from object to object; each
// object still has a session of its own while it lives. A session is handed
// out again without a request of its own: the first operation on it tells
// whether it still reaches the share, and the object that finds it broken
// takes a new one (SMBConnection::openFreshSession).
class SmbSessionPool
{
public:
    static constexpr size_t MaxIdle = 4;
    // An idle session and how long it has been idle, or none.
    std::unique_ptr<SmbContext> take(qint64 *idleMs);
    void put(std::unique_ptr<SmbContext> session);
    void clear();

private:
    struct Idle
    {
        std::unique_ptr<SmbContext> session;
        QElapsedTimer since;
    };
    QMutex mutex;
    std::vector<Idle> idle;
};

// Gives a session back to its pool, or ends it when the pool is gone.
struct SmbSessionReturn
{
    std::weak_ptr<SmbSessionPool> pool;
    void operator()(SmbContext *session) const;
};
using SmbSession = std::unique_ptr<SmbContext, SmbSessionReturn>;

class SMBConnection : public SMBObject
{
    Q_OBJECT
public:
    SMBConnection(QString server, QString user, QString password, QString share, QString rootPath,
                  QObject *parent = nullptr);
    ~SMBConnection() override;

    // Replaces the five settings and connects again (disconnecting first when
    // connected); the result shows in isConnected().
    void setup(QString server, QString user, QString password, QString share, QString rootPath);

    void connectShare();
    void disconnectShare();

    QString errorString() const;
    QString lastError() const { return lastConnectError; }

    // Why the last connect failed, read from the library's error: what the
    // job's page tells the user to look at.
    enum class Failure
    {
        None,
        Unreachable,   // nothing answers on the server's port, or the name is unknown
        SignInRefused, // wrong user name or password, or a guest session (it cannot sign)
        ShareMissing,  // the server has no share of this name
        Other
    };
    Failure lastFailure() const { return failure; }
    // One sentence for the page, naming the server or share; empty after a
    // connect that succeeded.
    QString failureText() const;
    static Failure failureOf(int error);
    // For the page: the job's folder is not on the share, or a file stands
    // at its path.
    QString rootMissingText(bool fileInItsPlace) const;

    QString server() const { return serverName; }
    QString share() const { return shareName; }
    // Empty (the share's top folder) or ending with "/", without a leading "/".
    QString rootPath() const { return root; }
    QString user() const { return userName; }
    QString password() const { return secret; }
    quint16 port() const { return serverPort; }
    // Takes effect at the next connect; folder and file objects made afterwards use it.
    void setPort(quint16 port);
    int maxReadSize() const { return readSize; }
    int maxWriteSize() const { return writeSize; }
    quint16 securityMode() const { return security; }
    bool isConnected() const { return shareConnected; }
    bool isInitialized() const { return contextCreated; }

    // A session for a folder or file object (from any thread): an idle one (reused is then
    // true), or a new context with these settings whose login and tree connect
    // were tried at once. connected tells whether the share answered; warnings
    // name the path the object stands for. The session goes back to the idle
    // list when the object releases it. A server that fails the reachability
    // probe gets no library call at all; an idle session that waited longer
    // than ProbeAfterIdleMs is probed too before it is handed out, since a
    // request over the session to a server that left would hold the library
    // for its whole time-out.
    SmbSession openSession(const QString &relativePath, bool *connected, bool *reused = nullptr) const;
    // A new session, for an object whose reused session failed: the idle
    // sessions went with it.
    SmbSession openFreshSession(const QString &relativePath, bool *connected) const;
    // The one retry of a reused session: opens a session for relativePath
    // into session (connected as openSession tells it) and, when the share
    // answered, runs attempt over it. attempt returns whether its answer
    // stands: a success, or an answer the share itself gave (the path is
    // not found, say). Otherwise the session may be what failed, and one
    // that came from the idle list is replaced by a fresh one (see
    // openFreshSession) for one more run of attempt; a fresh session is not
    // tried twice.
    void withSession(const QString &relativePath, SmbSession &session, bool *connected,
                     const std::function<bool()> &attempt) const;
    // Ends the idle sessions. After a rename that changed only the case of
    // a name, a server process that served another session may still know
    // the old case (Samba keeps a cache of names per session) and write
    // the file back under it.
    void dropIdleSessions() const { sessions->clear(); }
    // Lets a session end with its object instead of going back to the idle
    // list: one that failed must not be handed out again.
    static void discard(SmbSession &session);
    static constexpr qint64 ProbeAfterIdleMs = 2000;
    // How long a probe that got no answer stands for the server: objects
    // made meanwhile fail at once; a connect (connectShare) always probes anew.
    static constexpr qint64 ProbeFailureKeptMs = 10000;
    // The URL of a path relative to the job's folder on the share.
    QByteArray urlOf(const QString &relativePath) const;

    // Whether the share takes names that differ only in case for one name
    // (Samba's default for SMB2 clients, every Windows share) or keeps them
    // apart ("case sensitive = yes"). Found out once per connection by
    // making a probe file in the job's folder and looking it up cased
    // otherwise; a share that cannot tell (read-only, not reached) counts as
    // ignoring case, which only leaves names out.
    bool ignoresCase() const;
    // The errno with which the share refused the probe file of ignoresCase
    // (EACCES, EPERM, EROFS: the job's folder cannot be written); 0 when it
    // took it or the probe has not run.
    int writeRefusal() const { return probeRefusal; }
    // The steps in seconds in which the share keeps modification times: 2
    // where it lists FAT's times (a router's or NAS's FAT disk, Samba's "dos
    // filetime resolution"), 1 otherwise or until the probe of ignoresCase
    // has stamped its file and read the time back.
    int timeStepSeconds() const { return secondsStep; }
    // The share keeps a part of the second that an upload stamps, as the
    // same probe found: a time it lists exactly on the second is then such
    // a time, not a server's whole second.
    bool keepsSubSeconds() const { return subSeconds; }

signals:
    void info(QString text);
    void initialized();
    void initializeError();
    void connected();
    void connectionError(QString error);
    void disconnected();
    void disconnectionError(QString error);

private:
    void createContext();
    static QString normalisedRoot(QString rootPath);
    SmbClient::Reach probeServer(int *errorCode) const;

    QString serverName;
    QString shareName;
    QString root;
    QString userName;
    QString secret;
    quint16 serverPort = SmbClient::DefaultPort;
    QString lastConnectError;
    Failure failure = Failure::None;
    bool shareConnected = false;
    int readSize = 4096;
    int writeSize = 4096;
    quint16 security = 0;
    bool contextCreated = false;
    std::unique_ptr<SmbContext> context;
    std::shared_ptr<SmbSessionPool> sessions = std::make_shared<SmbSessionPool>();
    // -1 until probed, else 0 or 1; 2 when the probe could not tell.
    mutable int caseRule = -1;
    mutable int probeRefusal = 0;
    mutable int secondsStep = 1;
    mutable bool subSeconds = false;
    // The probe's last failure, read and written by the copies of a pass,
    // which run side by side.
    mutable QMutex probeLock;
    mutable QElapsedTimer lastProbeFailure;
    mutable int lastProbeError = 0;
};
