#include "remote/smb/SmbClient.h"

#include "remote/smb/SmbTestKnobs.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryFile>
#include <QUrl>
#include <QWaitCondition>

#include <libsmbclient.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <new>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The library is opened on the first context a job makes, not linked: it and
// the Samba libraries it needs were most of the loading at every start, which
// a process with no SMB job should not pay. The declarations of
// <libsmbclient.h> still give every entry point its type.
#define TANDREL_SMBC_FUNCTIONS(F)                                                                            \
    F(new_context)                                                                                           \
    F(free_context)                                                                                          \
    F(init_context)                                                                                          \
    F(setConfiguration)                                                                                      \
    F(setDebug)                                                                                              \
    F(setOptionDebugToStderr)                                                                                \
    F(setOptionUserData)                                                                                     \
    F(getOptionUserData)                                                                                     \
    F(setFunctionAuthDataWithContext)                                                                        \
    F(setOptionNoAutoAnonymousLogin)                                                                         \
    F(setOptionUseKerberos)                                                                                  \
    F(setOptionFallbackAfterKerberos)                                                                        \
    F(setOptionUseCCache)                                                                                    \
    F(setOptionUrlEncodeReaddirEntries)                                                                      \
    F(setPort)                                                                                               \
    F(setTimeout)                                                                                            \
    F(setOptionProtocols)                                                                                    \
    F(getFunctionStat)                                                                                       \
    F(getFunctionOpendir)                                                                                    \
    F(getFunctionReaddirPlus)                                                                                \
    F(getFunctionClosedir)                                                                                   \
    F(getFunctionMkdir)                                                                                      \
    F(getFunctionRmdir)                                                                                      \
    F(getFunctionUnlink)                                                                                     \
    F(getFunctionRename)                                                                                     \
    F(getFunctionUtimes)                                                                                     \
    F(getFunctionOpen)                                                                                       \
    F(getFunctionRead)                                                                                       \
    F(getFunctionWrite)                                                                                      \
    F(getFunctionClose)                                                                                      \
    F(getFunctionPurgeCachedServers)                                                                         \
    F(getFunctionCheckServer)                                                                                \
    F(setFunctionCheckServer)

struct Library
{
// The argument is a name to declare, not an expression to bracket.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TANDREL_SMBC_MEMBER(name) decltype(&::smbc_##name) name = nullptr;
    TANDREL_SMBC_FUNCTIONS(TANDREL_SMBC_MEMBER)
#undef TANDREL_SMBC_MEMBER
};

// Set once the library is loaded and never unset: the library keeps
// process-wide state, so it is never closed. Written under the library lock
// before the first context is made; every call through it comes from a
// context made afterwards.
const Library *smb = nullptr;

// The thread functions of Samba's utility library (lib/util/smb_threads.h),
// over POSIX threads: mutexes for its global locks and keys for its thread
// local storage.
struct SambaThreadFunctions
{
    int (*createMutex)(const char *name, void **lock, const char *location);
    void (*destroyMutex)(void *lock, const char *location);
    int (*lockMutex)(void *lock, int lockType, const char *location);
    int (*createTls)(const char *name, void **key, const char *location);
    void (*destroyTls)(void **key, const char *location);
    int (*setTls)(void *key, const void *value, const char *location);
    void *(*getTls)(void *key, const char *location);
};

pthread_mutex_t tlsCreation = PTHREAD_MUTEX_INITIALIZER;

const SambaThreadFunctions posixThreadFunctions = {
    [](const char *, void **lock, const char *) {
        auto *mutex = new (std::nothrow) pthread_mutex_t;
        if (!mutex)
            return ENOMEM;
        pthread_mutex_init(mutex, nullptr);
        *lock = mutex;
        return 0;
    },
    [](void *lock, const char *) {
        auto *mutex = static_cast<pthread_mutex_t *>(lock);
        pthread_mutex_destroy(mutex);
        delete mutex;
    },
    [](void *lock, int lockType, const char *) {
        // 1 locks, 2 unlocks.
        auto *mutex = static_cast<pthread_mutex_t *>(lock);
        return lockType == 2 ? pthread_mutex_unlock(mutex) : pthread_mutex_lock(mutex);
    },
    [](const char *, void **key, const char *) {
        pthread_mutex_lock(&tlsCreation);
        int result = 0;
        if (!*key) {
            auto *made = new (std::nothrow) pthread_key_t;
            result = !made ? ENOMEM : pthread_key_create(made, nullptr);
            if (result == 0)
                *key = made;
            else
                delete made;
        }
        pthread_mutex_unlock(&tlsCreation);
        return result;
    },
    [](void **key, const char *) {
        pthread_mutex_lock(&tlsCreation);
        if (*key) {
            auto *made = static_cast<pthread_key_t *>(*key);
            pthread_key_delete(*made);
            delete made;
            *key = nullptr;
        }
        pthread_mutex_unlock(&tlsCreation);
    },
    // The library reads a key before it first makes it: nothing is stored yet.
    [](void *key, const void *value, const char *) {
        return key ? pthread_setspecific(*static_cast<pthread_key_t *>(key), value) : EINVAL;
    },
    [](void *key, const char *) {
        return key ? pthread_getspecific(*static_cast<pthread_key_t *>(key)) : static_cast<void *>(nullptr);
    },
};

// Set when the library was loaded: whether the calls of two contexts may run
// at once. Otherwise every call takes the library lock, as before.
bool callsRunSideBySide = false;

// Opens the library and resolves every entry point, under the library lock.
// A failure is not kept: the next context tries again.
const Library *loadLibrary(QString *problem)
{
    if (smb)
        return smb;
    const auto failed = [problem](const char *reason) {
        *problem = QStringLiteral("libsmbclient could not be loaded: ") +
                   QString::fromLocal8Bit(reason ? reason : "unknown reason");
        return nullptr;
    };
    dlerror();
    const QByteArray given = smbTestKnobs().libraryFile.get();
    void *handle = ::dlopen(given.isEmpty() ? "libsmbclient.so.0" : given.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return failed(dlerror());
    static Library found;
#define TANDREL_SMBC_RESOLVE(name)                                                                           \
    found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, "smbc_" #name));                     \
    if (!found.name) {                                                                                       \
        const QByteArray reason = dlerror();                                                                 \
        ::dlclose(handle);                                                                                   \
        return failed(reason.constData());                                                                   \
    }
    TANDREL_SMBC_FUNCTIONS(TANDREL_SMBC_RESOLVE)
#undef TANDREL_SMBC_RESOLVE
    // The library's scratch memory (its talloc stack) is per thread only
    // once Samba's utility library has thread functions; contexts can then
    // run on their threads side by side. The library's own set-up call for
    // this is not exported, the utility library's is (and is what it calls).
    using SetThreadFunctions = int (*)(const SambaThreadFunctions *);
    const auto setThreadFunctions =
        reinterpret_cast<SetThreadFunctions>(::dlsym(handle, "smb_thread_set_functions"));
    callsRunSideBySide = setThreadFunctions && setThreadFunctions(&posixThreadFunctions) == 0;
    if (!callsRunSideBySide)
        qWarning() << "SMB: the library takes no thread functions; its calls run one at a time";
    smb = &found;
    return smb;
}

// Serialises what the library keeps for the whole process: loading it, its
// parameter tables (loaded by the first context, dropped with the last), and
// making and releasing contexts. The calls of a context run under its own lock.
QMutex &libraryLock()
{
    static QMutex lock;
    return lock;
}

// Servers whose last request timed out, by "host:port", with when. A server
// that stopped answering in mid-session (a stopped smbd still completes the
// TCP handshake, so the reachability probe passes) holds each request for the
// library's whole time-out; while it is marked, every other session to it
// fails at once instead of waiting again.
struct StalledServers
{
    QMutex lock;
    QHash<QByteArray, QDeadlineTimer> until;
    std::atomic<int> count{0};
};

StalledServers &stalledServers()
{
    static StalledServers servers;
    return servers;
}

// "host:port" of a library URL ("smb://host/share/...").
QByteArray serverKey(const QByteArray &url, quint16 port)
{
    const int start = url.startsWith("smb://") ? 6 : 0;
    const int end = url.indexOf('/', start);
    return url.mid(start, end < 0 ? -1 : end - start) + ':' + QByteArray::number(port);
}

bool isUsableServerName(const QString &server)
{
    if (server.isEmpty())
        return false;
    for (const QChar c : server) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '.' || u == '-' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The time-out of a context that names none.
int defaultTimeout()
{
    const int given = smbTestKnobs().defaultTimeoutMs.load();
    return given > 0 ? given : SmbClient::DefaultTimeoutMs;
}

// Contexts made and not yet released, under the library lock.
int liveContexts = 0;

// The library reads its client settings from the process's parameter tables,
// which a configuration file extends; there is no per-context call for
// signing. The tables are loaded afresh whenever a context is made after the
// last one ended, so the file is applied to the first context made while no
// other lives, under the library lock. Only then: loading it again also
// makes the library rebuild its character-set converters, which the calls
// of the contexts that live meanwhile are using on their own threads (a use
// after free in the sanitizer build, with copies side by side). False when
// the file could not be written or read: the context must then not be used,
// since it could accept a guest login.
bool requireSigning(SMBCCTX *context)
{
    if (liveContexts > 0)
        return true;
    static QTemporaryFile conf;
    if (!conf.isOpen() &&
        (!conf.open() || conf.write("[global]\n\tclient signing = required\n") < 0 || !conf.flush())) {
        qWarning() << "SMB: cannot write the client settings:" << conf.errorString();
        conf.close();
        return false;
    }
    if (smb->setConfiguration(context, QFile::encodeName(conf.fileName()).constData()) != 0) {
        qWarning() << "SMB: the library did not take the client settings";
        return false;
    }
    return true;
}

// Waits for a non-blocking connect on fd until the deadline: 0 when it
// succeeded, otherwise its errno.
int finishConnect(int fd, const QDeadlineTimer &deadline)
{
    pollfd pfd{fd, POLLOUT, 0};
    for (;;) {
        const int rc = ::poll(&pfd, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0)
            return ETIMEDOUT;
        if (rc < 0)
            return errno;
        int err = 0;
        socklen_t length = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            return errno;
        return err;
    }
}

// Whether the server behind "host:port" answers an SMB2 NEGOTIATE within
// timeoutMs: any byte back, a closed connection or a refused connect
// counts, since the library's own setup then ends at once too. Only a
// server that takes the connection and then says nothing (an smbd stuck on
// a failing disk, a suspended virtual machine) is silent. The request is
// the one every SMB2 client opens with (the dialects 2.02 to 3.02), sent
// over a connection of its own and closed again once anything came back;
// the answer itself is not read.
bool negotiateAnswered(const QByteArray &key, int timeoutMs)
{
    const int colon = key.lastIndexOf(':');
    if (colon <= 0)
        return true;
    const QByteArray host = key.left(colon);
    const QByteArray service = key.mid(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found)
        return true;
    static const QByteArray request = [] {
        QByteArray smb2(64, '\0');
        smb2[0] = char(0xFE);
        smb2[1] = 'S';
        smb2[2] = 'M';
        smb2[3] = 'B';
        smb2[4] = 64; // structure size
        smb2[14] = 1; // credits asked for
        QByteArray body(36, '\0');
        body[0] = 36; // structure size
        body[2] = 4;  // dialect count
        body[4] = 1;  // signing enabled
        for (const quint16 dialect : {0x0202, 0x0210, 0x0300, 0x0302}) {
            body.append(char(dialect & 0xFF));
            body.append(char(dialect >> 8));
        }
        const int length = smb2.size() + body.size();
        QByteArray frame(4, '\0');
        frame[2] = char((length >> 8) & 0xFF);
        frame[3] = char(length & 0xFF);
        return frame + smb2 + body;
    }();
    const QDeadlineTimer deadline(timeoutMs);
    bool silent = false;
    for (addrinfo *a = found; a && !deadline.hasExpired(); a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS)
            err = finishConnect(fd, deadline);
        if (err != 0) {
            ::close(fd);
            silent = err == ETIMEDOUT;
            if (silent)
                continue;
            ::freeaddrinfo(found);
            return true;
        }
        silent = true;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
            pollfd pfd{fd, POLLIN, 0};
            for (;;) {
                const int rc = ::poll(&pfd, 1, int(qMax<qint64>(0, deadline.remainingTime())));
                if (rc < 0 && errno == EINTR)
                    continue;
                silent = rc == 0;
                break;
            }
        } else {
            // A connection the server ended before the request went out.
            silent = false;
        }
        ::close(fd);
        break;
    }
    ::freeaddrinfo(found);
    return !silent;
}

// Copies text into a buffer of the library, always terminated, never overrun.
void copyInto(char *target, int targetLength, const QByteArray &text)
{
    if (!target || targetLength <= 0)
        return;
    const int n = qMin(targetLength - 1, text.size());
    std::memcpy(target, text.constData(), size_t(n));
    target[n] = '\0';
}

// Sessions of different contexts are set up one at a time, whatever the
// load. The library's login shares state between contexts (the converters
// of the client's character set among them), and two logins at once now and
// then fail inside NTLMSSP ("out of memory", and the upload or listing with
// it). The setup that holds the turn is bounded by the library's own
// limits: its connect, and each of its requests, waits at most so long, so
// a server that stopped answering gives the turn back once its setup timed
// out, and is then marked as stalled (its other sessions fail at once). A
// context waits for the turn as long as the setup that holds it may take,
// and no longer: should the library overrun that bound, the waiter fails
// instead of setting up beside it.
//
// The library's limit for the TCP connect of a session, and the requests of
// one setup: negotiate, two for the login, the check for a DFS referral (a
// tree connect to IPC$ and its request), the tree connect, the share's
// attributes, and the call's own request.
constexpr int LibraryConnectMs = 20000;
constexpr int SetupRequests = 8;

struct SetupTurns
{
    QMutex lock;
    QWaitCondition freed;
    bool held = false;
    QDeadlineTimer holderBound;
};

SetupTurns &setupTurns()
{
    static SetupTurns turns;
    return turns;
}

// Errors after which the context's session may be gone, so that its next
// call may set up a new one.
bool losesSession(int err)
{
    switch (err) {
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOMEM:
    case EIO:
        return true;
    default:
        return false;
    }
}

} // namespace

// The library's own check of a cached session; the same for every context.
static smbc_check_server_fn libraryCheckServer = nullptr;

// The library checks a context's cached session before each call on a path,
// and sets up a new one at once when that session is gone (the server
// restarted, a computer woke up): such a setup takes its turn too.
int smbCheckServer(SMBCCTX *c, SMBCSRV *srv)
{
    const int gone = libraryCheckServer(c, srv);
    auto *self = static_cast<SmbContext *>(smb->getOptionUserData(c));
    if (gone == 0 || !self || !self->activeTurn || !callsRunSideBySide)
        return gone;
    // Without the turn the call goes on over the session that is gone, and
    // fails; its next call sets up a new one in turn.
    return self->activeTurn->take() ? gone : 0;
}

void smbAuthCallback(SMBCCTX *c, const char *, const char *, char *, int, char *un, int unlen, char *pw,
                     int pwlen)
{
    const auto *self = static_cast<const SmbContext *>(smb->getOptionUserData(c));
    if (!self)
        return;
    copyInto(un, unlen, self->user);
    copyInto(pw, pwlen, self->password);
}

namespace SmbClient {

QByteArray url(const QString &server, const QString &share, const QString &path)
{
    if (!isUsableServerName(server) || share.isEmpty() || share.contains(QLatin1Char('/')) ||
        share.contains(QLatin1Char('\\')) || share.contains(QChar(0)) || path.contains(QChar(0)))
        return QByteArray();
    QByteArray result = "smb://" + server.toLatin1() + '/' + QUrl::toPercentEncoding(share) + '/';
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < segments.size(); ++i) {
        if (i > 0)
            result += '/';
        result += QUrl::toPercentEncoding(segments.at(i));
    }
    return result;
}

bool isNotFound(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

Reach probe(const QString &server, quint16 port, int timeoutMs, int *errorCode)
{
    int ignored = 0;
    int &code = errorCode ? *errorCode : ignored;
    code = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = QHostAddress().setAddress(server) ? AI_NUMERICHOST : 0;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(server.toUtf8().constData(), service.constData(), &hints, &found) != 0 || !found)
        return Reach::Unresolved;
    const QDeadlineTimer deadline(timeoutMs);
    Reach result = Reach::Silent;
    code = ETIMEDOUT;
    for (addrinfo *a = found; a && result != Reach::Reachable && !deadline.hasExpired(); a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS)
            err = finishConnect(fd, deadline);
        ::close(fd);
        if (err == 0) {
            result = Reach::Reachable;
            code = 0;
        } else if (err == ECONNREFUSED) {
            result = Reach::Refused;
            code = err;
        } else if (result != Reach::Refused) {
            code = err;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

} // namespace SmbClient

SmbContext::SmbContext(const QString &user, const QString &password, quint16 port, int timeoutMs)
    : user(user.toUtf8()), password(password.toUtf8()), port(port),
      timeoutMs(timeoutMs > 0 ? timeoutMs : defaultTimeout())
{
    QMutexLocker locker(&libraryLock());
    if (!loadLibrary(&loadError)) {
        error = ELIBACC;
        qWarning().noquote() << "SMB:" << loadError;
        return;
    }
    SMBCCTX *made = smb->new_context();
    if (!made) {
        error = errno ? errno : ENOMEM;
        return;
    }
    smb->setDebug(made, 0);
    smb->setOptionDebugToStderr(made, true);
    smb->setOptionUserData(made, this);
    smb->setFunctionAuthDataWithContext(made, smbAuthCallback);
    if (!libraryCheckServer)
        libraryCheckServer = smb->getFunctionCheckServer(made);
    smb->setFunctionCheckServer(made, smbCheckServer);
    smb->setOptionNoAutoAnonymousLogin(made, true);
    smb->setOptionUseKerberos(made, false);
    smb->setOptionFallbackAfterKerberos(made, true);
    smb->setOptionUseCCache(made, false);
    smb->setOptionUrlEncodeReaddirEntries(made, false);
    smb->setPort(made, port);
    smb->setTimeout(made, this->timeoutMs);
    smb->setOptionProtocols(made, "SMB2_02", "SMB3");
    if (!requireSigning(made)) {
        error = EACCES;
        smb->free_context(made, 1);
        return;
    }
    if (!smb->init_context(made)) {
        error = errno ? errno : EINVAL;
        smb->free_context(made, 1);
        return;
    }
    context = made;
    ++liveContexts;
}

SmbContext::~SmbContext()
{
    if (context) {
        // Ending the sessions says goodbye to each server, which waits for a
        // server that stopped answering: that wait is this context's own, so
        // it comes before the release under the library lock.
        {
            QMutexLocker own(callMutex());
            QElapsedTimer goodbye;
            goodbye.start();
            smb->getFunctionPurgeCachedServers(context)(context);
            // A goodbye that waited the whole time-out went unanswered: the
            // server still counts as stalled from now on.
            if (goodbye.elapsed() >= timeoutMs)
                noteAnswer(ETIMEDOUT);
        }
        QMutexLocker locker(&libraryLock());
        smb->free_context(context, 1);
        --liveContexts;
    }
    password.fill('\0');
}

bool SmbContext::serverStalled(const QByteArray &url)
{
    if (!url.isEmpty())
        server = serverKey(url, port);
    StalledServers &stalled = stalledServers();
    if (stalled.count.load() == 0 || server.isEmpty())
        return false;
    QMutexLocker locker(&stalled.lock);
    const auto it = stalled.until.find(server);
    if (it == stalled.until.end())
        return false;
    if (!it->hasExpired())
        return true;
    stalled.until.erase(it);
    stalled.count = stalled.until.size();
    return false;
}

void SmbContext::noteAnswer(int err)
{
    if (server.isEmpty())
        return;
    StalledServers &stalled = stalledServers();
    if (err == ETIMEDOUT) {
        QMutexLocker locker(&stalled.lock);
        QDeadlineTimer &until = stalled.until[server];
        if (until.hasExpired())
            qWarning().noquote() << "SMB: the server" << server << "stopped answering";
        // StalledKeptMs at the library's default time-out.
        until = QDeadlineTimer(qint64(timeoutMs) * SmbClient::StalledKeptMs / SmbClient::DefaultTimeoutMs);
        stalled.count = stalled.until.size();
    } else if (err == 0 && stalled.count.load() != 0) {
        QMutexLocker locker(&stalled.lock);
        if (stalled.until.remove(server) != 0)
            stalled.count = stalled.until.size();
    }
}

QString SmbContext::errorString() const
{
    if (!loadError.isEmpty())
        return loadError;
    if (!context && error == 0)
        return QStringLiteral("SMB library context could not be created");
    return QString::fromLocal8Bit(std::strerror(error));
}

bool SmbContext::fail(int err)
{
    error = err ? err : EIO;
    if (losesSession(error))
        sessionReady = false;
    noteAnswer(error);
    return false;
}

QMutex *SmbContext::callMutex()
{
    return callsRunSideBySide ? &callLock : &libraryLock();
}

bool SmbContext::stalledFail()
{
    error = ETIMEDOUT;
    return false;
}

bool SmbContext::succeed()
{
    error = 0;
    sessionReady = true;
    noteAnswer(0);
    return true;
}

SmbContext::Turn::Turn(SmbContext &call, const QByteArray &url, bool mayConnect)
    : call(call), outer(call.activeTurn)
{
    call.activeTurn = this;
    if (call.serverStalled(url)) {
        call.stalledFail();
        ok = false;
        return;
    }
    if (call.sessionReady || !mayConnect)
        return;
    ok = take();
}

bool SmbContext::Turn::take()
{
    if (held)
        return true;
    // The setup that holds the turn holds every other server's setups
    // behind it. A server that takes the connection and then answers
    // nothing would hold them for the whole time-out of its negotiate, so
    // it is asked for that answer first, without the turn; one that gives
    // none is marked as stalled and its setup fails here.
    if (!negotiateAnswered(call.server, call.timeoutMs)) {
        call.fail(ETIMEDOUT);
        return false;
    }
    SetupTurns &turns = setupTurns();
    {
        QMutexLocker locker(&turns.lock);
        while (turns.held) {
            if (turns.holderBound.hasExpired()) {
                qWarning() << "SMB: a session setup overran the library's limits; no other starts beside it";
                call.error = ETIMEDOUT;
                return false;
            }
            turns.freed.wait(&turns.lock, turns.holderBound);
        }
        turns.held = true;
        turns.holderBound = QDeadlineTimer(LibraryConnectMs + qint64(SetupRequests) * call.timeoutMs);
    }
    held = true;
    // The setup waited for may have found this server stalled.
    if (call.serverStalled(QByteArray())) {
        call.stalledFail();
        return false;
    }
    SmbTestKnobs &counts = smbTestKnobs();
    ++counts.setupsGranted;
    const int now = ++counts.setupsNow;
    int most = counts.mostSetupsAtOnce.load();
    while (now > most && !counts.mostSetupsAtOnce.compare_exchange_weak(most, now)) {
    }
    counted = true;
    return true;
}

SmbContext::Turn::~Turn()
{
    call.activeTurn = outer;
    SetupTurns &turns = setupTurns();
    if (counted)
        --smbTestKnobs().setupsNow;
    if (held) {
        QMutexLocker locker(&turns.lock);
        turns.held = false;
        turns.freed.wakeAll();
    }
}

bool SmbContext::runCall(Start start, const QByteArray &url, bool argumentsGiven,
                         const std::function<bool()> &body)
{
    if (!context || !argumentsGiven)
        return fail(start != Start::OnPath ? EBADF : context ? EINVAL : ENOTCONN);
    std::optional<Turn> turn;
    if (start != Start::Closing) {
        turn.emplace(*this, url, start == Start::OnPath);
        if (!turn->granted())
            return false;
    }
    QMutexLocker locker(callMutex());
    errno = 0;
    if (!body())
        return fail(errno);
    return succeed();
}

bool SmbContext::stat(const QByteArray &url, struct stat *st)
{
    return runCall(Start::OnPath, url, !url.isEmpty(),
                   [&] { return smb->getFunctionStat(context)(context, url.constData(), st) >= 0; });
}

bool SmbContext::listDirectory(const QByteArray &url, QList<SmbDirEntry> *entries)
{
    entries->clear();
    const SmbTestKnobs::ListingHook hook = smbTestKnobs().listingHook.get();
    const bool listed = runCall(Start::OnPath, url, !url.isEmpty(), [&] {
        SMBCFILE *dir = smb->getFunctionOpendir(context)(context, url.constData());
        if (!dir)
            return false;
        const auto readNext = smb->getFunctionReaddirPlus(context);
        while (const libsmb_file_info *info = readNext(context, dir)) {
            SmbDirEntry entry;
            entry.name = QString::fromUtf8(info->name);
            entry.isDirectory = (info->attrs & SMBC_DOS_MODE_DIRECTORY) != 0;
            entry.size = qint64(info->size);
            entry.accessed = info->atime_ts.tv_sec;
            entry.changed = info->ctime_ts.tv_sec;
            entry.modified = info->mtime_ts.tv_sec;
            entry.modifiedNsec = qint32(info->mtime_ts.tv_nsec);
            entries->append(entry);
        }
        smb->getFunctionClosedir(context)(context, dir);
        return true;
    });
    if (!listed)
        return false;
    // Outside the turn and the context's lock: a hook may make calls of its
    // own, whose results are not this listing's.
    if (hook) {
        hook(url, entries);
        succeed();
    }
    return true;
}

bool SmbContext::mkdir(const QByteArray &url)
{
    return runCall(Start::OnPath, url, !url.isEmpty(),
                   [&] { return smb->getFunctionMkdir(context)(context, url.constData(), 0755) >= 0; });
}

bool SmbContext::rmdir(const QByteArray &url)
{
    return runCall(Start::OnPath, url, !url.isEmpty(),
                   [&] { return smb->getFunctionRmdir(context)(context, url.constData()) >= 0; });
}

bool SmbContext::unlink(const QByteArray &url)
{
    return runCall(Start::OnPath, url, !url.isEmpty(),
                   [&] { return smb->getFunctionUnlink(context)(context, url.constData()) >= 0; });
}

bool SmbContext::rename(const QByteArray &from, const QByteArray &to)
{
    const bool given = !from.isEmpty() && !to.isEmpty();
    // The hook runs before the turn and outside the lock, as another
    // computer's write would.
    if (context && given) {
        if (const SmbTestKnobs::RenameHook hook = smbTestKnobs().renameHook.get())
            hook(from, to);
    }
    return runCall(Start::OnPath, from, given, [&] {
        return smb->getFunctionRename(context)(context, from.constData(), context, to.constData()) >= 0;
    });
}

bool SmbContext::setTimes(const QByteArray &url, const QDateTime &time)
{
    if (!time.isValid())
        return fail(EINVAL);
    const qint64 ms = time.toMSecsSinceEpoch();
    const qint64 seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    return setTimes(url, seconds, qint32(ms - seconds * 1000) * 1000000);
}

bool SmbContext::setTimes(const QByteArray &url, qint64 seconds, qint32 nsec)
{
    struct timeval times[2];
    times[0].tv_sec = time_t(seconds);
    times[0].tv_usec = suseconds_t(nsec / 1000);
    times[1] = times[0];
    return runCall(Start::OnPath, url, !url.isEmpty() && nsec >= 0 && nsec < 1000000000,
                   [&] { return smb->getFunctionUtimes(context)(context, url.constData(), times) >= 0; });
}

SMBCFILE *SmbContext::open(const QByteArray &url, int flags)
{
    SMBCFILE *file = nullptr;
    const bool opened = runCall(Start::OnPath, url, !url.isEmpty(), [&] {
        file = smb->getFunctionOpen(context)(context, url.constData(), flags, 0644);
        return file != nullptr;
    });
    return opened ? file : nullptr;
}

qint64 SmbContext::read(SMBCFILE *file, char *buffer, qint64 length)
{
    ssize_t n = -1;
    const bool done = runCall(Start::OnOpenFile, QByteArray(), file != nullptr, [&] {
        n = smb->getFunctionRead(context)(context, file, buffer, size_t(length));
        return n >= 0;
    });
    return done ? qint64(n) : -1;
}

qint64 SmbContext::write(SMBCFILE *file, const char *data, qint64 length)
{
    qint64 done = 0;
    const bool written = runCall(Start::OnOpenFile, QByteArray(), file != nullptr, [&] {
        while (done < length) {
            errno = 0;
            const ssize_t n =
                smb->getFunctionWrite(context)(context, file, data + done, size_t(length - done));
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            done += n;
        }
        return true;
    });
    return written ? done : -1;
}

bool SmbContext::close(SMBCFILE *file)
{
    return runCall(Start::Closing, QByteArray(), file != nullptr,
                   [&] { return smb->getFunctionClose(context)(context, file) >= 0; });
}

bool SmbContext::disconnect()
{
    if (!context)
        return fail(ENOTCONN);
    // Ending sessions sets none up: no turn.
    QMutexLocker locker(callMutex());
    errno = 0;
    const bool purged = smb->getFunctionPurgeCachedServers(context)(context) == 0;
    const int err = errno;
    sessionReady = false;
    if (!purged)
        return fail(err);
    error = 0;
    return true;
}
