// tandrel-bench auto: an automatic job between two local folders, the real
// engine on its own thread. It fills a fresh source tree with --files files
// (100 to a folder), waits for the job's first pass, then measures the CPU
// time the whole process uses while the job sits idle for --seconds seconds,
// and last makes --changes changes in the source (new, rewritten in place,
// removed, in turn), one at a time, and times how long each takes to show on
// the destination. With --source and --destination the job runs between
// those folders as they are (nothing is filled; the changes are new files in
// the source, removed again at the end), and with --state it is one job
// across calls, its state and identities kept (BenchJob). With --work the
// trees are made in that folder and kept there. One line of JSON.
//
// What the changes cost the disk of the job's state: with --state-device the
// block device (a name under /sys/block) that holds the job's data folder
// and nothing else the job writes, the sectors written to it over the
// changes, per change (its file system flushed before and after). With
// --whole-state-every-change each report writes the whole state file, as
// before the journal took the reports' records. With --burst N, after the
// changes, N new files go into the source at once; with --kill-after-burst
// the process then kills itself once they arrived and were recorded, and
// leaves the journal a kill leaves (a start after it is timed by the next
// call, or by tandrel-bench pass with the same --state).

#include "BenchCommand.h"
#include "BenchJob.h"

#include "core/StateJournal.h"
#include "engine/SyncEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char *usageText = "[--files N] [--seconds S] [--changes K] [--two-way] [--work DIR] "
                        "[--source DIR --destination DIR [--state FILE]] [--state-device NAME] "
                        "[--whole-state-every-change] [--burst N [--kill-after-burst]]";

// Sectors of 512 bytes written to the block device so far; -1 unknown.
qint64 sectorsWritten(const QString &device)
{
    QFile stat(QStringLiteral("/sys/block/%1/stat").arg(device));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 sectors = fields.value(6).toLongLong(&ok);
    return ok ? sectors : -1;
}

// What waits for the disk of folder's file system goes there now.
void flushFileSystemOf(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

double cpuSeconds()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Waits, delivering this thread's events, until done() holds; false after
// timeoutMs.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::usleep(2000);
    }
    return true;
}

int runAuto(const QStringList &args)
{
    int files = 100000;
    int idleSeconds = 20;
    int changes = 10;
    bool twoWay = false;
    bool wholeEveryChange = false;
    bool killAfterBurst = false;
    int burst = 0;
    QString workFolder;
    QString stateDevice;
    QString givenSource;
    QString givenDestination;
    QString statePath;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--two-way")) {
            twoWay = true;
            continue;
        }
        if (a == QLatin1String("--whole-state-every-change")) {
            wholeEveryChange = true;
            continue;
        }
        if (a == QLatin1String("--kill-after-burst")) {
            killAfterBurst = true;
            continue;
        }
        if (i + 1 < args.size() && a == QLatin1String("--state-device")) {
            stateDevice = args.at(++i);
            continue;
        }
        if (i + 1 < args.size() && a == QLatin1String("--work")) {
            workFolder = QFileInfo(args.at(++i)).absoluteFilePath();
            continue;
        }
        if (i + 1 < args.size() && (a == QLatin1String("--source") || a == QLatin1String("--destination") ||
                                    a == QLatin1String("--state"))) {
            const QString path = QFileInfo(args.at(++i)).absoluteFilePath();
            (a == QLatin1String("--source")        ? givenSource
             : a == QLatin1String("--destination") ? givenDestination
                                                   : statePath) = path;
            continue;
        }
        bool ok = false;
        const int value = i + 1 < args.size() ? args.at(i + 1).toInt(&ok) : 0;
        if (!ok || value < 0) {
            fprintf(stderr, "usage: tandrel-bench auto %s\n", usageText);
            return 2;
        }
        ++i;
        if (a == QLatin1String("--files"))
            files = value;
        else if (a == QLatin1String("--seconds"))
            idleSeconds = value;
        else if (a == QLatin1String("--changes"))
            changes = value;
        else if (a == QLatin1String("--burst"))
            burst = value;
        else {
            fprintf(stderr, "usage: tandrel-bench auto %s\n", usageText);
            return 2;
        }
    }

    const bool given = !givenSource.isEmpty() || !givenDestination.isEmpty();
    if (given != (!givenSource.isEmpty() && !givenDestination.isEmpty()) ||
        (!statePath.isEmpty() && !given) || (given && !workFolder.isEmpty()) ||
        (killAfterBurst && burst == 0)) {
        fprintf(stderr, "usage: tandrel-bench auto %s\n", usageText);
        return 2;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString trees = workFolder.isEmpty() ? work.path() : workFolder;
    const QString source = given ? givenSource : trees + QLatin1String("/source");
    const QString destination = given ? givenDestination : trees + QLatin1String("/destination");
    if (given)
        files = 0;
    QDir().mkpath(destination);
    for (int i = 0; i < files; ++i) {
        const QString folder = source + QStringLiteral("/d%1").arg(i / 100);
        if (i % 100 == 0)
            QDir().mkpath(folder);
        if (!writeFile(folder + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i))) {
            fprintf(stderr, "could not write the source tree\n");
            return 1;
        }
    }
    BenchJob kept;
    QString error;
    if (!kept.open(statePath, &error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    registerSyncTypes();
    if (wholeEveryChange) {
        SyncEngine::StateWriteLimits limits;
        limits.records = 1;
        SyncEngine::setStateWriteLimits(limits);
    }

    SyncEntry job;
    job.id = kept.id();
    job.name = QStringLiteral("bench");
    job.sourcePath = source;
    job.destinationKind = DestinationKind::LocalFolder;
    job.destinationPath = destination;
    job.trigger = SyncTrigger::Automatic;
    job.allowDeletionsOnDestination = true;
    job.allowChangesBackToSource = twoWay;

    auto *engine = new SyncEngine(job);
    const QString engineState = engine->stateFile();
    if (!kept.handIn(engineState, &error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        delete engine;
        return 1;
    }
    QThread thread;
    thread.setObjectName(job.name);
    engine->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, engine, &SyncEngine::onStarted);
    QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engine, &SyncEngine::onFinished);
    QObject receiver;
    int passState = -1;
    QObject::connect(
        engine, &SyncEngine::passFinished, &receiver, [&](int s) { passState = s; }, Qt::QueuedConnection);

    QElapsedTimer firstPass;
    firstPass.start();
    thread.start();
    if (!waitFor([&] { return passState >= 0; }, 600000) || passState != EngineState::Idle) {
        fprintf(stderr, "the first pass did not complete\n");
        thread.quit();
        thread.wait();
        return 1;
    }
    const double firstPassSeconds = double(firstPass.nsecsElapsed()) / 1e9;
    const double firstLoadSeconds = double(engine->lastPassTimings().load) / 1e9;
    const QString stateFolder = QFileInfo(engineState).absolutePath();
    // The first heartbeats after the pass set up the change notices and
    // rescan once; the idle time starts after them.
    QThread::sleep(3);

    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    QThread::sleep(unsigned(idleSeconds));
    const double idleWall = double(idle.nsecsElapsed()) / 1e9;
    const double idleCpu = cpuSeconds() - cpuBefore;

    QJsonArray delays;
    double worst = 0;
    bool allArrived = true;
    flushFileSystemOf(stateFolder);
    const qint64 sectorsBefore = stateDevice.isEmpty() ? -1 : sectorsWritten(stateDevice);
    for (int k = 0; k < changes; ++k) {
        const int n = k % 3;
        // A different existing file each time, spread over the tree.
        const int index = int((qint64(k) * 7919) % qMax(1, files));
        const QString rel = QStringLiteral("d%1/f%2.txt").arg(index / 100).arg(index);
        const QString s = source + QLatin1Char('/') + rel;
        const QString d = destination + QLatin1Char('/') + rel;
        std::function<bool()> arrived;
        QElapsedTimer change;
        change.start();
        if (n == 0 || given) {
            const QString fresh = source + QStringLiteral("/new%1.txt").arg(k);
            writeFile(fresh, "fresh");
            const QString there = destination + QStringLiteral("/new%1.txt").arg(k);
            arrived = [there] { return QFileInfo::exists(there); };
        } else if (n == 1) {
            QFile file(s);
            if (file.open(QIODevice::ReadWrite))
                file.write("X");
            file.close();
            arrived = [d] {
                QFile f(d);
                return f.open(QIODevice::ReadOnly) && f.read(1) == "X";
            };
        } else {
            QFile::remove(s);
            arrived = [d] { return !QFileInfo::exists(d); };
        }
        const bool ok = waitFor(arrived, 30000);
        const double ms = double(change.nsecsElapsed()) / 1e6;
        allArrived = allArrived && ok;
        delays.append(ok ? ms : -1.0);
        worst = qMax(worst, ms);
        // Spread the changes over the heartbeat's phases.
        QThread::msleep(1300);
    }
    flushFileSystemOf(stateFolder);
    const qint64 sectorsAfter = stateDevice.isEmpty() ? -1 : sectorsWritten(stateDevice);

    if (burst > 0) {
        QDir().mkpath(source + QStringLiteral("/burst"));
        for (int k = 0; k < burst; ++k)
            writeFile(source + QStringLiteral("/burst/b%1.txt").arg(k), "burst");
        const bool burstArrived = waitFor(
            [&] {
                return QDir(destination + QStringLiteral("/burst")).entryList(QDir::Files).size() >= burst;
            },
            120000);
        allArrived = allArrived && burstArrived;
        // The report that carried the last of them records it just after.
        QThread::sleep(3);
        if (killAfterBurst) {
            printf("{\"killed_after_burst\":%d,\"arrived\":%s,\"journal_bytes\":%lld}\n", burst,
                   burstArrived ? "true" : "false",
                   static_cast<long long>(QFileInfo(StateJournal::pathFor(engineState)).size()));
            fflush(stdout);
            ::raise(SIGKILL);
        }
    }

    if (given) {
        // The folders given are left as they were found.
        for (int k = 0; k < changes; ++k)
            QFile::remove(source + QStringLiteral("/new%1.txt").arg(k));
        waitFor(
            [&] {
                for (int k = 0; k < changes; ++k) {
                    if (QFileInfo::exists(destination + QStringLiteral("/new%1.txt").arg(k)))
                        return false;
                }
                return true;
            },
            30000);
    }
    thread.quit();
    thread.wait();

    QJsonObject out;
    out.insert(QStringLiteral("files"), files);
    out.insert(QStringLiteral("first_pass_seconds"), firstPassSeconds);
    out.insert(QStringLiteral("first_pass_load_seconds"), firstLoadSeconds);
    out.insert(QStringLiteral("state_file_bytes"), QFileInfo(engineState).size());
    if (!stateDevice.isEmpty() && sectorsBefore >= 0 && sectorsAfter >= 0 && changes > 0)
        out.insert(QStringLiteral("state_disk_bytes_per_change"),
                   double(sectorsAfter - sectorsBefore) * 512.0 / double(changes));
    out.insert(QStringLiteral("whole_state_every_change"), wholeEveryChange);
    out.insert(QStringLiteral("idle_seconds"), idleWall);
    out.insert(QStringLiteral("idle_cpu_seconds"), idleCpu);
    out.insert(QStringLiteral("idle_cpu_percent_of_one_core"), 100.0 * idleCpu / idleWall);
    out.insert(QStringLiteral("change_delays_ms"), delays);
    out.insert(QStringLiteral("worst_change_delay_ms"), worst);
    out.insert(QStringLiteral("all_changes_arrived"), allArrived);
    out.insert(QStringLiteral("peak_rss_bytes"), benchPeakRss());
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    return allArrived ? 0 : 1;
}

BenchCommand cmd("auto", usageText, runAuto);

} // namespace
