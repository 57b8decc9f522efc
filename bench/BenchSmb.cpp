// tandrel-bench smb: the SMB destination beside smbclient, on a real smbd
// started for the run on loopback (the test suite's server, which logs every
// SMB2 request it is sent). One run makes a tree of small files and, in this
// order, times and counts the server's requests for: smbclient's recursive
// mput of the tree into one folder of the share; the engine's first pass of a
// one-way job onto another folder; its no-change pass (a second call of the
// same job, as `tandrel-bench pass --state`); and smbclient's recursive ls of
// the synced folder. The no-change pass is counted twice: as a call of its
// own (which connects and learns the share's case rule first) and as the
// second pass of one engine (two passes in one call, less one). Prints the
// passes' own lines, then one line of JSON with the figures side by side and
// the requests of each step by command.

#include "BenchCommand.h"

#include "support/SambaServer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

const char *usageText = "[--files N] [--folders N] [--size BYTES]";

struct Step
{
    double seconds = 0;
    QMap<QString, qint64> requests;
    bool ok = false;

    qint64 total() const
    {
        qint64 n = 0;
        for (qint64 v : requests)
            n += v;
        return n;
    }

    QJsonObject json(int files) const
    {
        QJsonObject byCommand;
        for (auto it = requests.cbegin(); it != requests.cend(); ++it)
            byCommand.insert(it.key(), double(it.value()));
        return QJsonObject{{QStringLiteral("seconds"), seconds},
                           {QStringLiteral("requests"), double(total())},
                           {QStringLiteral("requests_per_file"), files > 0 ? double(total()) / files : 0.0},
                           {QStringLiteral("by_command"), byCommand},
                           {QStringLiteral("ok"), ok}};
    }
};

QMap<QString, qint64> since(const QMap<QString, qint64> &before, const QMap<QString, qint64> &after)
{
    QMap<QString, qint64> d;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const qint64 n = it.value() - before.value(it.key());
        if (n != 0)
            d.insert(it.key(), n);
    }
    return d;
}

// Runs action between two counts of the server's log; the server writes
// each request's line before it answers, so every request is counted once
// the client has its answer.
Step measure(const SambaServer &server, const std::function<bool()> &action)
{
    Step step;
    const QMap<QString, qint64> before = server.requestCounts();
    QElapsedTimer timer;
    timer.start();
    step.ok = action();
    step.seconds = double(timer.nsecsElapsed()) / 1e9;
    step.requests = since(before, server.requestCounts());
    return step;
}

bool smbclient(const SambaServer &server, const QString &authFile, const QString &folder,
               const QString &commands)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("smbclient"),
            {QStringLiteral("//%1/%2").arg(server.host(), server.share()), "-p",
             QString::number(server.port()), "-A", authFile, "-m", "SMB3", "-D", folder, "-c", commands});
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

int filesBelow(const QString &path)
{
    int n = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

int runSmb(const QStringList &args)
{
    int files = 2000;
    int folders = 20;
    int size = 100;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString &a = args.at(i);
        const int value = args.at(i + 1).toInt();
        if (a == QLatin1String("--files"))
            files = value;
        else if (a == QLatin1String("--folders"))
            folders = value;
        else if (a == QLatin1String("--size"))
            size = value;
        else
            files = -1;
    }
    if (args.size() % 2 != 0 || files < 1 || folders < 1 || size < 0) {
        fprintf(stderr, "usage: tandrel-bench smb %s\n", usageText);
        return 2;
    }
    if (!SambaServer::isInstalled() ||
        QStandardPaths::findExecutable(QStringLiteral("smbclient")).isEmpty()) {
        fprintf(stderr, "smbd, smbpasswd and smbclient are needed\n");
        return 1;
    }
    SambaServer server;
    server.logRequests();
    QString error;
    if (!server.start(&error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/tandrel-bench-smb-XXXXXX"));
    if (!work.isValid()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString source = work.filePath(QStringLiteral("src"));
    for (int i = 0; i < files; ++i) {
        const QString folder = source + QStringLiteral("/d%1").arg(i % folders, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/f%1.txt").arg(i, 6, 10, QLatin1Char('0')));
        QByteArray data(size, 'x');
        const QByteArray tag = QByteArray::number(i);
        data.replace(0, qMin(tag.size(), size), tag.left(size));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
            fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
    }
    // The password goes to smbclient in a file only the owner reads.
    const QString auth = work.filePath(QStringLiteral("auth"));
    {
        QFile f(auth);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(QStringLiteral("username = %1\npassword = %2\n")
                        .arg(server.user(), server.password())
                        .toUtf8()) < 0 ||
            !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            fprintf(stderr, "cannot write the credentials file\n");
            return 1;
        }
    }
    server.makeFolder(QStringLiteral("mput"));
    server.makeFolder(QStringLiteral("pass"));

    const Step mput = measure(server, [&] {
        return smbclient(server, auth, QStringLiteral("mput"),
                         QStringLiteral("lcd %1; recurse ON; prompt OFF; mput *").arg(source)) &&
               filesBelow(server.sharePath() + QStringLiteral("/mput")) == files;
    });

    const BenchCommand *pass = BenchCommand::find(QStringLiteral("pass"));
    const QStringList passArgs{"--source",       source,
                               "--destination",  "pass",
                               "--smb-server",   server.host(),
                               "--smb-share",    server.share(),
                               "--smb-user",     server.user(),
                               "--smb-password", server.password(),
                               "--smb-port",     QString::number(server.port()),
                               "--state",        work.filePath(QStringLiteral("job.sync"))};
    const Step first = measure(server, [&] {
        return pass && pass->run(passArgs) == 0 &&
               filesBelow(server.sharePath() + QStringLiteral("/pass")) == files;
    });
    const Step again = measure(server, [&] { return pass && pass->run(passArgs) == 0; });
    // A pass of an engine that is already connected (as in the application,
    // where the engine stays between passes): two passes in one call less
    // one pass in one call.
    const Step twice = measure(server, [&] {
        return pass && pass->run(passArgs + QStringList{"--passes", "2"}) == 0;
    });
    Step warm = measure(server, [&] { return pass && pass->run(passArgs) == 0; });
    warm.ok = warm.ok && twice.ok;
    warm.seconds = twice.seconds - warm.seconds;
    for (auto it = twice.requests.cbegin(); it != twice.requests.cend(); ++it)
        warm.requests[it.key()] = it.value() - warm.requests.value(it.key());
    const Step list = measure(server, [&] {
        return smbclient(server, auth, QStringLiteral("pass"), QStringLiteral("recurse ON; ls"));
    });

    QJsonObject out;
    out.insert(QStringLiteral("files"), files);
    out.insert(QStringLiteral("folders"), folders);
    out.insert(QStringLiteral("file_bytes"), size);
    out.insert(QStringLiteral("smbclient_mput"), mput.json(files));
    out.insert(QStringLiteral("first_pass"), first.json(files));
    out.insert(QStringLiteral("no_change_pass"), again.json(files));
    out.insert(QStringLiteral("no_change_pass_connected"), warm.json(files));
    out.insert(QStringLiteral("smbclient_recursive_ls"), list.json(files));
    out.insert(QStringLiteral("first_pass_time_vs_mput"),
               mput.seconds > 0 ? first.seconds / mput.seconds : 0.0);
    out.insert(QStringLiteral("no_change_requests_vs_ls"),
               list.total() > 0 ? double(again.total()) / double(list.total()) : 0.0);
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return mput.ok && first.ok && again.ok && list.ok ? 0 : 1;
}

BenchCommand cmd("smb", usageText, runSmb);

} // namespace
