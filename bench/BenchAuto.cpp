// tandrel-bench auto: an automatic job between two local folders, the real
// engine on its own thread. It fills a fresh source tree with --files files
// (100 to a folder), waits for the job's first pass, then measures the CPU
// time the whole process uses while the job sits idle for --seconds seconds,
// and last makes --changes changes in the source (new, rewritten in place,
// removed, in turn), one at a time, and times how long each takes to show on
// the destination. With --source and --destination the job runs between
// those folders as they are (nothing is filled; the changes are new files in
// the source, removed again at the end), and with --state it is one job
// across calls, its state and identities kept (BenchJob). One line of JSON.

#include "BenchCommand.h"
#include "BenchJob.h"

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

#include <cstdio>
#include <functional>
#include <sys/resource.h>

namespace {

const char *usageText = "[--files N] [--seconds S] [--changes K] [--two-way] "
                        "[--source DIR --destination DIR [--state FILE]]";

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
    QString givenSource;
    QString givenDestination;
    QString statePath;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--two-way")) {
            twoWay = true;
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
        else {
            fprintf(stderr, "usage: tandrel-bench auto %s\n", usageText);
            return 2;
        }
    }

    const bool given = !givenSource.isEmpty() || !givenDestination.isEmpty();
    if (given != (!givenSource.isEmpty() && !givenDestination.isEmpty()) ||
        (!statePath.isEmpty() && !given)) {
        fprintf(stderr, "usage: tandrel-bench auto %s\n", usageText);
        return 2;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString source = given ? givenSource : work.path() + QLatin1String("/source");
    const QString destination = given ? givenDestination : work.path() + QLatin1String("/destination");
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
