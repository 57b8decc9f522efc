#include "support/SambaServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const TestUser = "tandrelsmb";

bool run(const QString &program, const QStringList &arguments, const QByteArray &input, QString *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The inodes of the sockets on the IPv4 address host in a state ("0A"
// listening, "01" established) whose local or remote port is port, as the
// socket table of the network namespace of process pid (or of this process,
// for pid 0) lists them.
QList<quint64> tcpSockets(qint64 pid, const QString &host, quint16 port, bool remote, const QByteArray &state)
{
    QList<quint64> inodes;
    QFile table(pid > 0 ? QStringLiteral("/proc/%1/net/tcp").arg(pid) : QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return inodes;
    // The table writes the address as the bytes of the network order read
    // as a number of this (little-endian) machine.
    const quint32 ip = QHostAddress(host).toIPv4Address();
    const QByteArray address = QByteArray::number(qbswap(ip), 16).toUpper().rightJustified(8, '0') + ':' +
                               QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // sl local remote state tx:rx tr:when retransmits uid timeout inode
        if (fields.size() > 9 && fields.at(remote ? 2 : 1) == address && fields.at(3) == state)
            inodes << fields.at(9).toULongLong();
    }
    return inodes;
}

// More than one when servers bind the port with SO_REUSEPORT, as smbd may.
QList<quint64> listenerInodes(qint64 pid, const QString &host, quint16 port)
{
    return tcpSockets(pid, host, port, false, "0A");
}

// True when the process holds the socket: a connect that succeeds at the
// port may reach another run's server that took the port first.
bool holdsSocket(qint64 pid, quint64 inode)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(fds + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (n > 0 && QByteArray(target, int(n)) == wanted)
            return true;
    }
    return false;
}

bool processAlive(qint64 pid)
{
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    // A server that ended stays a zombie until QProcess reaps it, which it
    // does only from the event loop that the wait below does not run.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) != "Z";
}

void stopPid(qint64 pid, bool group)
{
    if (pid <= 0)
        return;
    ::kill(group ? -pid_t(pid) : pid_t(pid), SIGTERM);
    QElapsedTimer t;
    t.start();
    while (processAlive(pid) && t.elapsed() < 5000)
        QThread::msleep(20);
    // A child still serving a session of a group whose leader ended goes
    // too: nothing of this server may answer a client after its stop. The
    // leader is not reaped yet, so the group's id is still its own.
    if (group || processAlive(pid))
        ::kill(group ? -pid_t(pid) : pid_t(pid), SIGKILL);
}

} // namespace

SambaServer::SambaServer(Kind kind) : kind(kind)
{
    const quint64 token = QRandomGenerator::global()->generate64();
    secret = QStringLiteral("Pw-%1").arg(token, 16, 16, QLatin1Char('0'));
}

SambaServer::~SambaServer()
{
    stop();
    if (!base.isEmpty())
        QDir(base).removeRecursively();
}

bool SambaServer::isInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("smbd"), {"/usr/sbin", "/usr/bin", "/sbin"})
                .isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("smbpasswd"), {"/usr/bin", "/usr/sbin"}).isEmpty();
}

QString SambaServer::user() const
{
    return QString::fromLatin1(TestUser);
}

QString SambaServer::sharePath() const
{
    return base + QStringLiteral("/share");
}

bool SambaServer::ensureUser(QString *error)
{
    // Parallel test runs may race to create the one test user; whoever wins, it exists afterwards.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::getpwnam(TestUser))
            return true;
        run(QStringLiteral("useradd"), {"-M", "-s", "/usr/sbin/nologin", TestUser}, QByteArray(), nullptr);
        if (::getpwnam(TestUser))
            return true;
        QThread::msleep(200);
    }
    *error = QStringLiteral("cannot create the unix user %1").arg(TestUser);
    return false;
}

void SambaServer::giveToUser(const QString &path) const
{
    const struct passwd *pw = ::getpwnam(TestUser);
    if (!pw)
        return;
    if (::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) != 0)
        return;
}

bool SambaServer::prepare(QString *error)
{
    if (prepared)
        return true;
    if (!ensureUser(error))
        return false;
    // Under /tmp rather than the test's own temporary folder: smbd serves the
    // share as the test user, who must be able to reach it.
    QByteArray pattern = "/tmp/tandrel-smbd.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        *error = QStringLiteral("mkdtemp failed");
        return false;
    }
    base = QString::fromLocal8Bit(pattern);
    ::chmod(pattern.constData(), 0755);
    for (const char *sub : {"pid", "lock", "state", "cache", "private", "ncalrpc", "log", "share"}) {
        QDir(base).mkpath(QString::fromLatin1(sub));
        ::chmod(QFile::encodeName(base + QLatin1Char('/') + QLatin1String(sub)).constData(), 0755);
    }
    giveToUser(sharePath());
    if (!writeConfig(error))
        return false;

    QString output;
    const QByteArray twice = (secret + QLatin1Char('\n') + secret + QLatin1Char('\n')).toUtf8();
    if (!run(QStringLiteral("smbpasswd"), {"-c", configPath(), "-s", "-a", TestUser}, twice, &output)) {
        *error = QStringLiteral("smbpasswd failed: ") + output;
        return false;
    }
    prepared = true;
    return true;
}

QString SambaServer::configPath() const
{
    return base + QStringLiteral("/smb.conf");
}

// At a port the kernel picks now; smbd binds it a moment later, so start
// takes another should a run beside this one have taken it meanwhile.
bool SambaServer::writeConfig(QString *error)
{
    serverPort = freePort();
    if (serverPort == 0) {
        *error = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    QFile conf(configPath());
    if (!conf.open(QIODevice::WriteOnly)) {
        *error = conf.errorString();
        return false;
    }
    const QString text =
        QStringLiteral("[global]\n"
                       "  server role = standalone server\n"
                       "  workgroup = WORKGROUP\n"
                       "  netbios name = TANDRELTEST\n"
                       "  interfaces = %6\n"
                       "  bind interfaces only = yes\n"
                       "  smb ports = %2\n"
                       "  disable netbios = yes\n"
                       "  pid directory = %1/pid\n"
                       "  lock directory = %1/lock\n"
                       "  state directory = %1/state\n"
                       "  cache directory = %1/cache\n"
                       "  private dir = %1/private\n"
                       "  ncalrpc dir = %1/ncalrpc\n"
                       "  log file = %1/log/log.%m\n"
                       "  log level = %5\n"
                       "  passdb backend = tdbsam:%1/private/passdb.tdb\n"
                       "%3"
                       "  server min protocol = SMB2_02\n"
                       "  load printers = no\n"
                       "  printing = bsd\n"
                       "  printcap name = /dev/null\n"
                       "  disable spoolss = yes\n"
                       "[share]\n"
                       "  path = %1/share\n"
                       "  read only = no\n"
                       "%4"
                       "  mangled names = no\n")
            .arg(base)
            .arg(serverPort)
            .arg(kind == Strict ? QStringLiteral("  map to guest = never\n"
                                                 "  restrict anonymous = 2\n")
                                : QStringLiteral("  map to guest = bad password\n"
                                                 "  guest account = %1\n")
                                      .arg(QString::fromLatin1(TestUser)))
            .arg(kind == Strict ? QStringLiteral("  valid users = %1\n").arg(QString::fromLatin1(TestUser))
                                : QStringLiteral("  guest ok = yes\n"))
            .arg(requestLog ? QStringLiteral("1 smb2:10\n  max log size = 0") : QStringLiteral("1"))
            .arg(address);
    conf.write(text.toUtf8());
    conf.write(extraShareLines.toUtf8());
    conf.close();
    return conf.error() == QFileDevice::NoError;
}

bool SambaServer::start(QString *error)
{
    if (isRunning())
        return true;
    if (!prepare(error))
        return false;
    for (int attempt = 1;; ++attempt) {
        bool portTaken = false;
        if (launch(&portTaken, error)) {
            started = true;
            return true;
        }
        // A restart keeps its port: the jobs and relays of the test were
        // pointed at it.
        if (!portTaken || started || attempt == 5)
            return false;
        if (!writeConfig(error))
            return false;
    }
}

bool SambaServer::launch(bool *portTaken, QString *error)
{
    process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(base + QStringLiteral("/log/stdout"), QIODevice::Append);
    const QStringList arguments{"-F", "-s", configPath()};
    // Through setpriv, which execs smbd in place, so a test that crashes
    // takes its server with it instead of leaving it running.
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    QStringList command = QStringList{"smbd"} + arguments;
    if (!setpriv.isEmpty())
        command = QStringList{setpriv, "--pdeathsig", "TERM", "--"} + command;
    // ip netns exec execs the command in place too.
    if (!netns.isEmpty())
        command = QStringList{"ip", "netns", "exec", netns} + command;
    process->start(command.first(), command.mid(1));
    if (!process->waitForStarted(10000)) {
        *error = QStringLiteral("smbd did not start: ") + process->errorString();
        stop();
        return false;
    }
    pid = process->processId();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        if (process->state() != QProcess::Running) {
            // smbd ends when it cannot bind its port.
            *portTaken =
                !listenerInodes(0, host(), serverPort).isEmpty() || logTail().contains(QLatin1String("bind"));
            *error = QStringLiteral("smbd ended at start:\n") + logTail();
            stop();
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(host(), serverPort);
        if (probe.waitForConnected(200)) {
            probe.abort();
            const QList<quint64> inodes = listenerInodes(pid, host(), serverPort);
            if (!inodes.isEmpty() && std::all_of(inodes.begin(), inodes.end(),
                                                 [this](quint64 inode) { return holdsSocket(pid, inode); }))
                return answersRequests(error);
            *portTaken = true;
            *error = QStringLiteral("another server listens on port %1").arg(serverPort);
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    *error = QStringLiteral("smbd does not accept connections on port %1:\n").arg(serverPort) + logTail();
    stop();
    return false;
}

// A server that takes connections may not serve them yet: right after a
// restart on a loaded machine smbd still cleans up after the sessions of the
// one before, and a session set up then fails ("Cannot allocate memory",
// "Permission denied") for a second or so. Started means a session of the
// test user listed the share.
bool SambaServer::answersRequests(QString *error)
{
    if (QStandardPaths::findExecutable(QStringLiteral("smbclient")).isEmpty())
        return true;
    const QString authPath = base + QStringLiteral("/private/probe-auth");
    QFile auth(authPath);
    if (!auth.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(authPath, auth.errorString());
        stop();
        return false;
    }
    auth.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    auth.write(QStringLiteral("username = %1\npassword = %2\n").arg(user(), secret).toUtf8());
    auth.close();
    QByteArray said;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral("smbclient"),
                     {QStringLiteral("//%1/share").arg(host()), QStringLiteral("-p"),
                      QString::number(serverPort), QStringLiteral("-A"), authPath, QStringLiteral("-m"),
                      QStringLiteral("SMB3"), QStringLiteral("-c"), QStringLiteral("ls")});
        if (!client.waitForFinished(30000)) {
            client.kill();
            client.waitForFinished(5000);
        }
        said = client.readAll();
        if (client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0 &&
            !said.contains("NT_STATUS_"))
            return true;
        if (process->state() != QProcess::Running)
            break;
        QThread::msleep(100);
    }
    *error = QStringLiteral("smbd takes connections on port %1 but serves no session:\n%2\n")
                 .arg(serverPort)
                 .arg(QString::fromLocal8Bit(said.trimmed())) +
             logTail();
    stop();
    return false;
}

void SambaServer::freeze(bool frozen)
{
    if (pid > 0)
        ::kill(-pid_t(pid), frozen ? SIGSTOP : SIGCONT);
}

void SambaServer::stop()
{
    if (process) {
        freeze(false);
        // smbd leads its own process group (it is never told otherwise), so
        // the children serving open sessions end with it.
        stopPid(pid, true);
        process->waitForFinished(5000);
        delete process;
        process = nullptr;
        pid = 0;
    }
    if (!base.isEmpty()) {
        QFile pidFile(base + QStringLiteral("/pid/samba-dcerpcd.pid"));
        if (pidFile.open(QIODevice::ReadOnly)) {
            const qint64 helper = pidFile.readAll().trimmed().toLongLong();
            pidFile.close();
            stopPid(helper, false);
            pidFile.remove();
        }
    }
}

void SambaServer::kill()
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

int SambaServer::clientConnections() const
{
    return tcpSockets(pid, host(), serverPort, true, "01").size();
}

bool SambaServer::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

bool SambaServer::makeFolder(const QString &relativePath)
{
    QString current = sharePath();
    for (const QString &part : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (!QFileInfo(current).isDir() && !QDir().mkdir(current))
            return false;
        giveToUser(current);
    }
    return true;
}

bool SambaServer::putFile(const QString &relativePath, const QByteArray &data, const QDateTime &modified)
{
    const int cut = relativePath.lastIndexOf(QLatin1Char('/'));
    if (cut > 0 && !makeFolder(relativePath.left(cut)))
        return false;
    QFile f(sharePath() + QLatin1Char('/') + relativePath);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    if (modified.isValid() && (!f.flush() || !f.setFileTime(modified, QFileDevice::FileModificationTime)))
        return false;
    f.close();
    giveToUser(f.fileName());
    return true;
}

QByteArray SambaServer::fileData(const QString &relativePath) const
{
    QFile f(sharePath() + QLatin1Char('/') + relativePath);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QDateTime SambaServer::fileTime(const QString &relativePath) const
{
    return QFileInfo(sharePath() + QLatin1Char('/') + relativePath).lastModified();
}

QMap<QString, qint64> SambaServer::requestCounts() const
{
    // One line of the smb2 class per request: "smbd_smb2_request_dispatch:
    // opcode[SMB2_OP_CREATE] mid = 7".
    static const QByteArray marker("smbd_smb2_request_dispatch: opcode[SMB2_OP_");
    QMap<QString, qint64> counts;
    for (const QString &name : QDir(base + QStringLiteral("/log")).entryList(QDir::Files)) {
        QFile f(base + QStringLiteral("/log/") + name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine();
            const int at = line.indexOf(marker);
            if (at < 0)
                continue;
            const int from = at + marker.size();
            const int end = line.indexOf(']', from);
            if (end > from)
                ++counts[QString::fromLatin1(line.mid(from, end - from))];
        }
    }
    return counts;
}

QString SambaServer::logTail() const
{
    QString text;
    for (const QString &name : QDir(base + QStringLiteral("/log")).entryList(QDir::Files)) {
        QFile f(base + QStringLiteral("/log/") + name);
        if (f.open(QIODevice::ReadOnly))
            text += name + QStringLiteral(":\n") + QString::fromLocal8Bit(f.readAll().right(2000));
    }
    return text;
}

void SambaServer::pointJobAt(SyncEntry &job, const QString &folder) const
{
    job.destinationKind = DestinationKind::SmbShare;
    job.destinationPath = folder;
    job.destinationOptions.insert(DestinationOption::ServerName, host());
    job.destinationOptions.insert(DestinationOption::ShareName, share());
    job.destinationOptions.insert(DestinationOption::UserName, user());
    job.destinationOptions.insert(DestinationOption::Password, password());
    job.destinationOptions.insert(DestinationOption::SmbPort, int(port()));
}
