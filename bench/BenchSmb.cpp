// tandrel-bench smb: the SMB destination beside smbclient, on a real smbd
// started for the run (the test suite's server, which logs every SMB2
// request it is sent). One run makes a tree of small files and, in each
// round, times and counts the server's requests for: smbclient's recursive
// mput of the tree into a fresh folder of the share; the first pass of a
// one-way job onto another fresh folder, run as a process of its own (as
// smbclient is) by this build's `pass` and, with --other, by another
// build's in the same round, the two in turn first; the no-change pass of
// each (a second call of the same job, as `tandrel-bench pass --state`,
// which connects and learns the share's case rule first), and the same
// pass of an engine that is already connected (two passes in one call,
// less one); and smbclient's recursive ls of the synced folder. Prints a
// line per round, then one line of JSON with the medians of the ratios
// over the rounds and, from the last round, the seconds and the requests
// of each step by command.
//
// With --netns NAME --address ADDR the server runs in that network
// namespace on that address, for a client (this process and what it
// starts) in another namespace at the far end of a link of the caller's
// making: bench/delayedlink.sh makes one with a delay.

#include "BenchCommand.h"

#include "support/SambaServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const char *usageText = "[--files N] [--folders N] [--size BYTES] [--rounds N] [--other BENCH] "
                        "[--netns NAME --address ADDR]";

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

// A pass of the job into folder as a process of its own: bench's `pass`
// with the server's options and the state file state.
bool passProcess(const QString &bench, const SambaServer &server, const QString &source,
                 const QString &folder, const QString &state, int passes = 1)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(bench, {"pass", "--source", source, "--destination", folder, "--smb-server", server.host(),
                    "--smb-share", server.share(), "--smb-user", server.user(), "--smb-password",
                    server.password(), "--smb-port", QString::number(server.port()), "--state", state,
                    "--passes", QString::number(passes)});
    return p.waitForFinished(1800000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What one build's passes took in one round.
struct Passes
{
    Step first;
    Step again;
    Step warm;
};

int runSmb(const QStringList &args)
{
    int files = 2000;
    int folders = 20;
    int size = 100;
    int rounds = 1;
    QString other;
    QString netns;
    QString address;
    bool usable = args.size() % 2 == 0;
    for (int i = 0; usable && i + 1 < args.size(); i += 2) {
        const QString &a = args.at(i);
        const QString &v = args.at(i + 1);
        if (a == QLatin1String("--files"))
            files = v.toInt();
        else if (a == QLatin1String("--folders"))
            folders = v.toInt();
        else if (a == QLatin1String("--size"))
            size = v.toInt();
        else if (a == QLatin1String("--rounds"))
            rounds = v.toInt();
        else if (a == QLatin1String("--other"))
            other = v;
        else if (a == QLatin1String("--netns"))
            netns = v;
        else if (a == QLatin1String("--address"))
            address = v;
        else
            usable = false;
    }
    if (!usable || files < 1 || folders < 1 || size < 0 || rounds < 1 ||
        netns.isEmpty() != address.isEmpty()) {
        fprintf(stderr, "usage: tandrel-bench smb %s\n", usageText);
        return 2;
    }
    if (!other.isEmpty() && !QFileInfo(other).isExecutable()) {
        fprintf(stderr, "%s: not an executable\n", qPrintable(other));
        return 2;
    }
    if (!SambaServer::isInstalled() ||
        QStandardPaths::findExecutable(QStringLiteral("smbclient")).isEmpty()) {
        fprintf(stderr, "smbd, smbpasswd and smbclient are needed\n");
        return 1;
    }
    SambaServer server;
    server.logRequests();
    if (!netns.isEmpty())
        server.runIn(netns, address);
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
    // A folder of the share as none of the round before: made anew.
    auto freshFolder = [&server](const QString &name) {
        QDir(server.sharePath() + QLatin1Char('/') + name).removeRecursively();
        return server.makeFolder(name);
    };

    const QStringList benches = other.isEmpty() ? QStringList{QCoreApplication::applicationFilePath()}
                                                : QStringList{QCoreApplication::applicationFilePath(), other};
    std::vector<std::vector<double>> firstVsMput(size_t(benches.size()));
    std::vector<std::vector<double>> againVsLs(size_t(benches.size()));
    std::vector<std::vector<double>> warmVsLs(size_t(benches.size()));
    std::vector<double> thisVsOtherFirst;
    std::vector<double> thisVsOtherAgain;
    Step mput;
    Step list;
    std::vector<Passes> last(size_t(benches.size()));
    bool ok = true;
    for (int round = 1; round <= rounds && ok; ++round) {
        mput = measure(server, [&] {
            return freshFolder(QStringLiteral("mput")) &&
                   smbclient(server, auth, QStringLiteral("mput"),
                             QStringLiteral("lcd %1; recurse ON; prompt OFF; mput *").arg(source)) &&
                   filesBelow(server.sharePath() + QStringLiteral("/mput")) == files;
        });
        // The builds in turn first, round by round.
        std::vector<Passes> passes(size_t(benches.size()));
        for (int n = 0; n < benches.size(); ++n) {
            const int b = (n + round - 1) % benches.size();
            const QString folder = QStringLiteral("pass%1").arg(b);
            const QString state = work.filePath(QStringLiteral("job%1-%2.sync").arg(b).arg(round));
            Passes &p = passes[size_t(b)];
            if (!freshFolder(folder)) {
                ok = false;
                break;
            }
            p.first = measure(server, [&] {
                return passProcess(benches.at(b), server, source, folder, state) &&
                       filesBelow(server.sharePath() + QLatin1Char('/') + folder) == files;
            });
            p.again =
                measure(server, [&] { return passProcess(benches.at(b), server, source, folder, state); });
            // A pass of an engine that is already connected (as in the
            // application, where the engine stays between passes).
            const Step twice =
                measure(server, [&] { return passProcess(benches.at(b), server, source, folder, state, 2); });
            p.warm =
                measure(server, [&] { return passProcess(benches.at(b), server, source, folder, state); });
            p.warm.ok = p.warm.ok && twice.ok;
            p.warm.seconds = twice.seconds - p.warm.seconds;
            for (auto it = twice.requests.cbegin(); it != twice.requests.cend(); ++it)
                p.warm.requests[it.key()] = it.value() - p.warm.requests.value(it.key());
            ok = ok && p.first.ok && p.again.ok && p.warm.ok;
        }
        list = measure(server, [&] {
            return smbclient(server, auth, QStringLiteral("pass0"), QStringLiteral("recurse ON; ls"));
        });
        ok = ok && mput.ok && list.ok;
        QString line =
            QStringLiteral("round %1: mput %2 s, ls %3 s").arg(round).arg(mput.seconds).arg(list.seconds);
        for (int b = 0; b < benches.size() && ok; ++b) {
            const Passes &p = passes[size_t(b)];
            firstVsMput[size_t(b)].push_back(p.first.seconds / mput.seconds);
            againVsLs[size_t(b)].push_back(p.again.seconds / list.seconds);
            warmVsLs[size_t(b)].push_back(p.warm.seconds / list.seconds);
            line += QStringLiteral(", pass%1 first %2 s (%3 requests), no change %4 s, connected %5 s")
                        .arg(b)
                        .arg(p.first.seconds)
                        .arg(p.first.total())
                        .arg(p.again.seconds)
                        .arg(p.warm.seconds);
        }
        if (ok && benches.size() > 1) {
            thisVsOtherFirst.push_back(passes[0].first.seconds / passes[1].first.seconds);
            thisVsOtherAgain.push_back(passes[0].again.seconds / passes[1].again.seconds);
        }
        printf("%s\n", qPrintable(line));
        fflush(stdout);
        last = passes;
    }

    QJsonObject out;
    out.insert(QStringLiteral("files"), files);
    out.insert(QStringLiteral("folders"), folders);
    out.insert(QStringLiteral("file_bytes"), size);
    out.insert(QStringLiteral("rounds"), rounds);
    out.insert(QStringLiteral("smbclient_mput"), mput.json(files));
    out.insert(QStringLiteral("smbclient_recursive_ls"), list.json(files));
    QJsonArray builds;
    for (int b = 0; b < benches.size(); ++b) {
        const Passes &p = last[size_t(b)];
        builds.append(
            QJsonObject{{QStringLiteral("bench"), benches.at(b)},
                        {QStringLiteral("first_pass"), p.first.json(files)},
                        {QStringLiteral("no_change_pass"), p.again.json(files)},
                        {QStringLiteral("no_change_pass_connected"), p.warm.json(files)},
                        {QStringLiteral("median_first_pass_vs_mput"), median(firstVsMput[size_t(b)])},
                        {QStringLiteral("median_no_change_pass_vs_ls"), median(againVsLs[size_t(b)])},
                        {QStringLiteral("median_no_change_connected_vs_ls"), median(warmVsLs[size_t(b)])}});
    }
    out.insert(QStringLiteral("builds"), builds);
    if (benches.size() > 1) {
        out.insert(QStringLiteral("median_first_pass_this_vs_other"), median(thisVsOtherFirst));
        out.insert(QStringLiteral("median_no_change_pass_this_vs_other"), median(thisVsOtherAgain));
    }
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return ok ? 0 : 1;
}

BenchCommand cmd("smb", usageText, runSmb);

} // namespace
