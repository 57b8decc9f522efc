#pragma once
// A real Samba server for one test: smbd in the foreground on 127.0.0.1
// (or, for a bench, an address of a network namespace) at a free high port,
// with its own configuration and its pid, lock, state, cache and private
// folders under a temporary folder, one share and one test user (a unix
// user made with useradd -M, a Samba password made per server). Guest
// access is off (map to guest = never). Stopped by its pid (and its process
// group), together with the samba-dcerpcd it may have started; always
// cleaned up by the destructor. Needs root, as the tests have.
//
// The second kind of server (GuestOnBadPassword) answers a login with a wrong
// password with a guest session on the same share, as some NAS do; its guest
// account is the test user, so a guest could read and write the share.

#include "core/SyncEntry.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

class QProcess;

class SambaServer
{
public:
    enum Kind
    {
        Strict,
        GuestOnBadPassword
    };
    explicit SambaServer(Kind kind = Strict);
    ~SambaServer();
    SambaServer(const SambaServer &) = delete;
    SambaServer &operator=(const SambaServer &) = delete;

    // True when smbd and smbpasswd are installed; tests skip otherwise.
    static bool isInstalled();

    // Starts the server (again, after stop, with the same share and port) and
    // waits until the port accepts connections. False with a reason otherwise.
    bool start(QString *error);
    // A line of the share's settings ("case sensitive = yes"), taken by the
    // first start only.
    void addShareSetting(const QString &line) { extraShareLines += QStringLiteral("  ") + line + '\n'; }
    // Before the first start: the server logs every SMB2 request it is sent
    // (its smb2 debug class at level 10), for requestCounts.
    void logRequests() { requestLog = true; }
    // Before the first start: smbd runs in the network namespace namespaceName
    // and listens on its IPv4 address listenAddress instead of 127.0.0.1,
    // for a client on the other end of a link of a bench's own making.
    void runIn(const QString &namespaceName, const QString &listenAddress)
    {
        netns = namespaceName;
        address = listenAddress;
    }
    // The SMB2 requests logged so far, by command ("CREATE", "WRITE", ...).
    QMap<QString, qint64> requestCounts() const;
    void stop();
    bool isRunning() const;
    // Kills the server at once, safe to call from any thread (stop() then
    // reaps it on the thread that started it).
    void kill();
    // Stops (SIGSTOP) or continues the server and the children serving its
    // sessions: a stalled server, which still completes TCP handshakes
    // (the kernel answers them) but answers no request.
    void freeze(bool frozen);

    // The connections of clients to the server that are open now (a
    // stopped server still accepts them, as its kernel completes them).
    int clientConnections() const;

    QString host() const { return address; }
    quint16 port() const { return serverPort; }
    QString share() const { return QStringLiteral("share"); }
    QString user() const;
    QString password() const { return secret; }

    // The local folder behind the share, to prepare and inspect files directly.
    QString sharePath() const;
    // Writes a file below the share (parents made), owned by the share's user.
    bool putFile(const QString &relativePath, const QByteArray &data,
                 const QDateTime &modified = QDateTime());
    bool makeFolder(const QString &relativePath);
    // Points the job at a folder of the share, relative to it: kind, path
    // and the connection options of this server.
    void pointJobAt(SyncEntry &job, const QString &folder) const;
    QByteArray fileData(const QString &relativePath) const;
    QDateTime fileTime(const QString &relativePath) const;

private:
    bool prepare(QString *error);
    bool writeConfig(QString *error);
    QString configPath() const;
    // One smbd at the configured port; portTaken when another listener
    // holds that port.
    bool launch(bool *portTaken, QString *error);
    bool answersRequests(QString *error);
    bool ensureUser(QString *error);
    void giveToUser(const QString &path) const;
    QString logTail() const;

    Kind kind;
    bool requestLog = false;
    QString netns;
    QString address = QStringLiteral("127.0.0.1");
    QString extraShareLines;
    QString base;
    QString secret;
    quint16 serverPort = 0;
    bool prepared = false;
    bool started = false;
    QProcess *process = nullptr;
    qint64 pid = 0;
};
