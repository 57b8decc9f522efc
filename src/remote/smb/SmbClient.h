#pragma once
// The thin layer over Samba's libsmbclient that the SMB classes use. One
// SmbContext is one library context with its own session to one server; it
// belongs to the SMB object that made it and lives on that object's thread.
//
// libsmbclient keeps process-wide state (its parameter tables, loaded by the
// first context and dropped with the last), while every SMB job runs on its
// own thread. Samba's utility library is given POSIX thread functions when
// the library is loaded, so its scratch memory is per thread (a library
// without them serialises every call under one lock, as it must); what it
// keeps for the whole process (loading, contexts made and released, the
// configuration they read) runs under one process-wide lock, and the calls
// of a context under the context's own lock. The login of a session is not
// safe beside another one, so the calls that may set up a session take
// turns, one at a time whatever the load, each bounded by the library's own
// limits (see SetupTurns in SmbClient.cpp). Before it waits for its turn, a
// setup asks its server for the answer to an SMB2 negotiate on a connection
// of its own: a server that takes connections and answers nothing (a stuck
// smbd, a suspended virtual machine) fails its own setups there and holds
// no other server's. A server that stops answering in the middle of a
// setup holds the others' new sessions at most until that setup timed
// out. A request or negotiate that timed out marks its server as stalled
// for StalledKeptMs: other sessions to it fail at once with ETIMEDOUT
// instead of waiting the library's time-out again, and the first answer
// clears the mark (StalledKeptMs is for the default time-out; a context
// with a shorter one marks its server for a time as much shorter). A plain
// TCP connect with a short limit (the reachability probe) comes before a
// session logs in, so a host that left the network is not waited for at
// all; a stopped server still completes the handshake, which the negotiate
// and the mark cover.
//
// The library itself is opened when the first context is made, so a process
// without an SMB job never loads it; a context made while it cannot be
// loaded is not valid and its error says why.
//
// Credentials reach the library only through the authentication callback,
// never inside a URL, and are never logged. Anonymous fallback is off, the
// protocol range is SMB2 to SMB3 and signing is required (every SMB2 server
// offers it): a server that answers a wrong password with a guest session
// cannot sign it, so such a login fails instead of passing for the user's.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

#include <sys/stat.h>
#include <sys/types.h>

struct _SMBCCTX;
struct _SMBCFILE;
typedef struct _SMBCCTX SMBCCTX;
typedef struct _SMBCFILE SMBCFILE;
struct _SMBCSRV;
typedef struct _SMBCSRV SMBCSRV;

namespace SmbClient {

// Port of an SMB server unless a job says otherwise.
constexpr quint16 DefaultPort = 445;

// Size of one read or write request; libsmbclient splits larger ones itself.
constexpr int BlockSize = 1024 * 1024;

// Milliseconds the library waits for an answer before it gives up.
constexpr int DefaultTimeoutMs = 20000;

// How long a server whose request timed out counts as stalled.
constexpr int StalledKeptMs = 30000;

// The URL of a path on a share: every segment percent-encoded, empty segments
// dropped. An empty result means the server or share name cannot be used
// (empty, or characters that would change what the URL names, such as "@").
QByteArray url(const QString &server, const QString &share, const QString &path);

// True for "not found": the path, or one of its parent folders, is missing.
bool isNotFound(int error);

// Longest wait of the reachability probe.
constexpr int ProbeTimeoutMs = 3000;

enum class Reach
{
    Reachable, // the port accepted a TCP connection
    Refused,   // the host answered, nothing listens on the port
    Silent,    // no answer within the limit (a host that left the network)
    Unresolved // the system resolver does not know the name; the library may
};

// A plain TCP connect to the server's port, waiting at most timeoutMs. Takes
// no lock and calls no library function. errorCode receives the errno that a
// session to an unreachable server fails with.
Reach probe(const QString &server, quint16 port, int timeoutMs = ProbeTimeoutMs, int *errorCode = nullptr);

} // namespace SmbClient

// One listed entry as the library reports it.
struct SmbDirEntry
{
    QString name;
    bool isDirectory = false;
    qint64 size = 0;
    qint64 accessed = 0; // seconds since 1970, UTC
    qint64 changed = 0;
    qint64 modified = 0;
    // The nanoseconds of modified within its second, as the server lists
    // them (SMB keeps 100 ns steps).
    qint32 modifiedNsec = 0;
};

class SmbContext
{
public:
    // timeoutMs 0: the process's time-out (DefaultTimeoutMs unless a test set another).
    SmbContext(const QString &user, const QString &password, quint16 port, int timeoutMs = 0);
    ~SmbContext();
    SmbContext(const SmbContext &) = delete;
    SmbContext &operator=(const SmbContext &) = delete;

    bool isValid() const { return context != nullptr; }

    // errno of the last failed call; 0 after a call that succeeded.
    int lastError() const { return error; }
    QString errorString() const;
    // Marks the context as failed with err without a library call, for a
    // session whose server did not pass the reachability probe.
    void markFailed(int err) { error = err; }

    bool stat(const QByteArray &url, struct stat *st);
    // Reads a whole listing ("." and ".." included, as the server gives them).
    bool listDirectory(const QByteArray &url, QList<SmbDirEntry> *entries);
    bool mkdir(const QByteArray &url);
    bool rmdir(const QByteArray &url);
    bool unlink(const QByteArray &url);
    // Replaces an existing target: callers that must not replace test first.
    bool rename(const QByteArray &from, const QByteArray &to);
    // Sets last access and last write time; an invalid time is refused, since
    // the library reads a missing time as "now".
    bool setTimes(const QByteArray &url, const QDateTime &time);
    // The same with the nanoseconds of the second (the protocol takes
    // microseconds here: the rest is dropped).
    bool setTimes(const QByteArray &url, qint64 seconds, qint32 nsec);

    SMBCFILE *open(const QByteArray &url, int flags);
    qint64 read(SMBCFILE *file, char *buffer, qint64 length);
    qint64 write(SMBCFILE *file, const char *data, qint64 length);
    bool close(SMBCFILE *file);

    // Ends the sessions of this context; the next call connects again.
    bool disconnect();

private:
    // The start of every library call but a close: the stall mark, and the
    // turn of setups for a context without a session, when the call may
    // connect (one on a path; the calls on an open file use its connection).
    // A call of a context with a session takes the turn when the library
    // finds that session gone and sets up another.
    class Turn
    {
    public:
        Turn(SmbContext &call, const QByteArray &url, bool mayConnect = true);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        bool granted() const { return ok; }
        // Waits for the turn of setups (at most as long as its holder's
        // setup may take), once the server answered a negotiate; false when
        // it did not answer, the turn did not come or the server is stalled.
        bool take();

    private:
        SmbContext &call;
        Turn *outer;
        bool ok = true;
        bool held = false;
        bool counted = false;
    };

    // What a library call needs before it runs.
    enum class Start
    {
        // May set up a session: the stall mark, and the turn of setups for a
        // context without a session.
        OnPath,
        // Runs over the open file's connection: the stall mark only.
        OnOpenFile,
        // close: neither, also on a server marked as stalled. A handle the
        // library still holds would keep the context's end (its goodbye to
        // the server) from leaving that wait to the context's own thread;
        // closing sets up no session.
        Closing
    };
    // One library call: argumentsGiven false fails with EINVAL on a path
    // (EBADF on a file) and ENOTCONN without a context; then the start, the
    // context's lock, errno cleared, body (false on failure, errno set) and
    // the result. disconnect() is not one: it takes no turn either, and its
    // success answers nothing of the server's.
    bool runCall(Start start, const QByteArray &url, bool argumentsGiven, const std::function<bool()> &body);

    friend int smbCheckServer(SMBCCTX *, SMBCSRV *);
    friend void smbAuthCallback(SMBCCTX *, const char *, const char *, char *, int, char *, int, char *, int);
    bool fail(int err);
    bool stalledFail();
    // The lock of this context's calls: its own, or the library lock when
    // the library cannot run calls side by side.
    QMutex *callMutex();
    bool succeed();
    // Whether the server of url (or of the last URL, when empty) is marked
    // as stalled; remembers the server for the calls on open files.
    bool serverStalled(const QByteArray &url);
    // Marks the server as stalled after a time-out, clears it on an answer.
    void noteAnswer(int err);

    SMBCCTX *context = nullptr;
    QByteArray user;
    QByteArray password;
    int error = 0;
    QString loadError; // why the library could not be loaded, if it could not
    QMutex callLock;
    // Whether this context's last call had a session with its server: the
    // next call then sets none up, and needs no turn (see Turn).
    bool sessionReady = false;
    // The turn of the call under way, which the library's check of a cached
    // session takes when it is about to set up a new one.
    Turn *activeTurn = nullptr;
    quint16 port = 0;
    int timeoutMs = SmbClient::DefaultTimeoutMs;
    QByteArray server; // "host:port" of the last URL
};
