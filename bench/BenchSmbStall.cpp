// tandrel-bench smb-stall: jobs on a healthy server while one job's server
// has stalled. A real smbd on loopback serves --jobs jobs, each on a thread
// of its own doing round after round of what a job's pass does first (a new
// connection to the share, which sets up its session, and the upload of a
// small file); beside them one more job talks to a server that takes TCP
// connections and never answers (a listener that accepts nothing, as an
// smbd stuck on a failing disk or a suspended machine), trying again a
// second after each attempt has failed, as a job's heartbeat does. Runs
// for --seconds and prints one line of JSON: the healthy jobs' rounds,
// their median and their longest (the figure to hold under 2 s), and the
// stalled job's attempts, the first and the longest.

#include "BenchCommand.h"

#include "core/FileUtils.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBFile.h"
#include "support/SambaServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char *usageText = "[--jobs N] [--seconds S]";

// A listener that never accepts: the kernel completes the handshakes into
// its backlog, and nothing ever answers.
int silentListener(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int runStall(const QStringList &args)
{
    int jobs = 9;
    int seconds = 45;
    bool usable = args.size() % 2 == 0;
    for (int i = 0; usable && i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--jobs"))
            jobs = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--seconds"))
            seconds = args.at(i + 1).toInt();
        else
            usable = false;
    }
    if (!usable || jobs < 1 || seconds < 1) {
        fprintf(stderr, "usage: tandrel-bench smb-stall %s\n", usageText);
        return 2;
    }
    if (!SambaServer::isInstalled()) {
        fprintf(stderr, "smbd and smbpasswd are needed\n");
        return 1;
    }
    SambaServer server;
    QString error;
    if (!server.start(&error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    quint16 silentPort = 0;
    const int listener = silentListener(&silentPort);
    QTemporaryDir work;
    QFile small(work.filePath(QStringLiteral("small.txt")));
    if (listener < 0 || !work.isValid() || !small.open(QIODevice::WriteOnly) || small.write("small") != 5) {
        fprintf(stderr, "cannot prepare the run\n");
        return 1;
    }
    small.close();

    std::atomic<bool> ending{false};
    std::mutex lock;
    std::vector<double> rounds;
    std::vector<double> stalledAttempts;
    std::atomic<int> failedRounds{0};
    QThread *stalled = QThread::create([&] {
        while (!ending) {
            QElapsedTimer clock;
            clock.start();
            SMBConnection c(server.host(), server.user(), server.password(), server.share(), QString());
            c.setPort(silentPort);
            c.connectShare();
            const double took = double(clock.nsecsElapsed()) / 1e9;
            {
                const std::lock_guard<std::mutex> guard(lock);
                stalledAttempts.push_back(took);
            }
            for (int i = 0; i < 10 && !ending; ++i)
                QThread::msleep(100);
        }
    });
    stalled->start();
    // The stalled job first, as a job whose server hung before the start.
    QThread::msleep(200);
    std::vector<QThread *> healthy;
    for (int j = 0; j < jobs; ++j) {
        healthy.push_back(QThread::create([&, j] {
            for (int n = 0; !ending; ++n) {
                QElapsedTimer clock;
                clock.start();
                SMBConnection c(server.host(), server.user(), server.password(), server.share(), QString());
                c.setPort(server.port());
                c.connectShare();
                const bool done =
                    c.isConnected() &&
                    SMBFile::upload(&c, small.fileName(),
                                    QStringLiteral("job%1-round%2.txt").arg(j).arg(n)) == FileUtils::CopyDone;
                const double took = double(clock.nsecsElapsed()) / 1e9;
                if (!done)
                    ++failedRounds;
                const std::lock_guard<std::mutex> guard(lock);
                rounds.push_back(took);
            }
        }));
        healthy.back()->start();
    }
    QThread::sleep(ulong(seconds));
    ending = true;
    for (QThread *t : healthy) {
        t->wait();
        delete t;
    }
    stalled->wait();
    delete stalled;
    ::close(listener);

    const QJsonObject out{
        {QStringLiteral("healthy_jobs"), jobs},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("healthy_rounds"), int(rounds.size())},
        {QStringLiteral("failed_rounds"), failedRounds.load()},
        {QStringLiteral("median_round_s"), median(rounds)},
        {QStringLiteral("longest_round_s"),
         rounds.empty() ? 0.0 : *std::max_element(rounds.begin(), rounds.end())},
        {QStringLiteral("rounds_over_2_s"),
         int(std::count_if(rounds.begin(), rounds.end(), [](double s) { return s > 2.0; }))},
        {QStringLiteral("stalled_job_attempts"), int(stalledAttempts.size())},
        {QStringLiteral("stalled_job_first_attempt_s"),
         stalledAttempts.empty() ? 0.0 : stalledAttempts.front()},
        {QStringLiteral("stalled_job_longest_attempt_s"),
         stalledAttempts.empty() ? 0.0 : *std::max_element(stalledAttempts.begin(), stalledAttempts.end())}};
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return failedRounds == 0 ? 0 : 1;
}

BenchCommand cmd("smb-stall", usageText, runStall);

} // namespace
