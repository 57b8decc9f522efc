// tandrel-bench pass: the real engine, on its own thread, runs passes of one
// local job between two folders. Each pass prints one line of JSON with its
// time (through the carrying out of answered deletions), the peak memory,
// the state it ended in, the prompts received and allowed, the lengths of
// the ten work lists right after the comparison, and the engine's own times
// of its phases ("phases": the state file's loads since the pass before, the
// scans, the comparison, the copies, the state write, the whole pass). A last line gives what the
// whole process spent around the passes: from its start to the engine's
// start-up, the start-up itself (which reads the state file into both
// databases), the passes, and the end of the thread with the engine's
// deletion. With --state the whole job is kept between calls (its id, its
// state file and the files the engine keeps beside it, BenchJob), so
// several calls act as passes of one job. With --smb-server the destination
// is a folder on an SMB share (--destination then names the folder inside
// the share); with --vault a vault in that local folder. A pass that the
// engine refuses (a side not available) ends the command with the engine's
// own notice and exit status 1.
//
// Deletions: a pass only proposes them, and the bench answers each proposal
// as --answer says (none: the proposals wait, as on a page nobody answers;
// all: the allowed ones go back in one call once the pass has ended, as the
// page's "All" sends the questions waiting on it).
// Proposals to delete on the destination come from every job on a local
// folder; shares and vaults propose them only with
// --allow-deletions-on-destination, the record's flag. The record has no flag
// of its own for the source: a two-way job (--two-way) proposes deletions on
// the source, a one-way job never does. --answer-source answers those
// differently from the destination's (it needs --two-way). Each pass line
// counts the proposals of each side.

#include "BenchCommand.h"
#include "BenchJob.h"

#include "engine/NoticeType.h"
#include "engine/SyncEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <cstdio>
#include <ctime>
#include <functional>
#include <unistd.h>

namespace {

const char *usageText =
    "--source DIR --destination DIR [--two-way] [--versions-source N] "
    "[--versions-destination N] [--answer allow|all|deny|none] [--state FILE] [--passes N] "
    "[--allow-deletions-on-destination] [--answer-source allow|all|deny|none] "
    "[--smb-server HOST --smb-share NAME --smb-user NAME --smb-password TEXT "
    "[--smb-port N]] [--vault DIR --vault-password TEXT]";

// Sleeps in the event loop until the engine's reports make done() true.
void waitFor(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Seconds since this process started, in the kernel's clock ticks (10 ms);
// this includes the loading of the libraries, which happens before main().
double secondsSinceProcessStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces, start at
    // the third; the start time is the 22nd.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20)
        return -1;
    struct timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const double started = fields.at(19).toDouble() / double(::sysconf(_SC_CLK_TCK));
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9 - started;
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

int runPass(const QStringList &args)
{
    SyncEntry job;
    QString answer = QStringLiteral("none");
    // The answer to proposals on the source; null: as --answer.
    QString sourceAnswer;
    QString statePath;
    int passes = 1;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (a == QLatin1String("--two-way")) {
            job.allowChangesBackToSource = true;
            continue;
        }
        if (a == QLatin1String("--allow-deletions-on-destination")) {
            job.allowDeletionsOnDestination = true;
            continue;
        }
        if (next.isEmpty()) {
            fprintf(stderr, "usage: tandrel-bench pass %s\n", usageText);
            return 2;
        }
        ++i;
        if (a == QLatin1String("--source")) {
            job.sourcePath = QFileInfo(next).absoluteFilePath();
        } else if (a == QLatin1String("--destination")) {
            job.destinationPath = QFileInfo(next).absoluteFilePath();
        } else if (a == QLatin1String("--versions-source")) {
            job.sourceVersions = next.toInt();
            job.keepVersionsOnSource = job.sourceVersions > 0;
        } else if (a == QLatin1String("--versions-destination")) {
            job.destinationVersions = next.toInt();
            job.keepVersionsOnDestination = job.destinationVersions > 0;
        } else if (a == QLatin1String("--answer")) {
            answer = next;
        } else if (a == QLatin1String("--answer-source")) {
            sourceAnswer = next;
        } else if (a == QLatin1String("--state")) {
            statePath = QFileInfo(next).absoluteFilePath();
        } else if (a == QLatin1String("--passes")) {
            passes = next.toInt();
        } else if (a == QLatin1String("--smb-server")) {
            job.destinationKind = DestinationKind::SmbShare;
            job.destinationOptions.insert(DestinationOption::ServerName, next);
        } else if (a == QLatin1String("--smb-share")) {
            job.destinationOptions.insert(DestinationOption::ShareName, next);
        } else if (a == QLatin1String("--smb-user")) {
            job.destinationOptions.insert(DestinationOption::UserName, next);
        } else if (a == QLatin1String("--smb-password")) {
            job.destinationOptions.insert(DestinationOption::Password, next);
        } else if (a == QLatin1String("--smb-port")) {
            job.destinationOptions.insert(DestinationOption::SmbPort, next.toInt());
        } else if (a == QLatin1String("--vault")) {
            job.destinationKind = DestinationKind::Vault;
            job.destinationPath = QFileInfo(next).absoluteFilePath();
        } else if (a == QLatin1String("--vault-password")) {
            job.destinationOptions.insert(DestinationOption::Password, next);
        } else {
            fprintf(stderr, "usage: tandrel-bench pass %s\n", usageText);
            return 2;
        }
    }
    if (job.destinationKind == DestinationKind::SmbShare) {
        // The folder on the share is taken as given, relative to the share.
        for (int i = 0; i + 1 < args.size(); ++i) {
            if (args.at(i) == QLatin1String("--destination"))
                job.destinationPath = args.at(i + 1);
        }
    }
    auto isAnswer = [](const QString &text) {
        return text == QLatin1String("allow") || text == QLatin1String("all") ||
               text == QLatin1String("deny") || text == QLatin1String("none");
    };
    if (job.sourcePath.isEmpty() || job.destinationPath.isEmpty() || passes < 1 || !isAnswer(answer) ||
        (!sourceAnswer.isNull() && !isAnswer(sourceAnswer))) {
        fprintf(stderr, "usage: tandrel-bench pass %s\n", usageText);
        return 2;
    }
    if (!sourceAnswer.isNull() && !job.allowChangesBackToSource) {
        fprintf(stderr, "--answer-source needs --two-way: a one-way job never proposes deletions on the "
                        "source (the job record has no flag of its own for them)\n");
        return 2;
    }
    if (sourceAnswer.isNull())
        sourceAnswer = answer;

    if (job.destinationKind == DestinationKind::Vault &&
        job.destinationOption(DestinationOption::Password).toString().isEmpty()) {
        fprintf(stderr, "usage: tandrel-bench pass %s\n", usageText);
        return 2;
    }

    BenchJob kept;
    QString error;
    if (!kept.open(statePath, &error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    registerSyncTypes();
    job.id = kept.id();
    job.name = QStringLiteral("bench");
    job.trigger = SyncTrigger::Manual;

    const double beforeEngine = secondsSinceProcessStart();
    QElapsedTimer phase;
    phase.start();
    auto *engine = new SyncEngine(job);
    const QString engineState = engine->stateFile();
    if (!kept.handIn(engineState, &error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    QThread thread;
    thread.setObjectName(job.name);
    engine->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, engine, &SyncEngine::onStarted);
    QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engine, &SyncEngine::onFinished);

    QObject receiver;
    int prompts = 0;
    int sourcePrompts = 0;
    int answered = 0;
    int ended = 0;
    int endState = -1;
    int settled = 0;
    // The proposals answered "all" in this pass, sent at its end.
    QList<DeleteRequest> allowedRun;
    auto propose = [&](DeleteRequest r) {
        ++prompts;
        const QString &given = r.onDestination ? answer : sourceAnswer;
        if (!r.onDestination)
            ++sourcePrompts;
        if (given == QLatin1String("none"))
            return;
        r.skip = given == QLatin1String("deny") ? 1 : 0;
        if (r.skip == 0)
            ++answered;
        if (given == QLatin1String("all")) {
            allowedRun.append(r);
            return;
        }
        QMetaObject::invokeMethod(engine, "onAnswerDelete", Qt::QueuedConnection, Q_ARG(DeleteRequest, r));
    };
    QObject::connect(engine, &SyncEngine::promptDelete, &receiver, propose, Qt::QueuedConnection);
    QObject::connect(
        engine, &SyncEngine::promptDeletes, &receiver,
        [&](const QList<DeleteRequest> &proposed) {
            for (const DeleteRequest &r : proposed)
                propose(r);
        },
        Qt::QueuedConnection);
    QObject::connect(
        engine, &SyncEngine::passFinished, &receiver,
        [&](int s) {
            endState = s;
            ++ended;
        },
        Qt::QueuedConnection);
    QObject::connect(
        engine, &SyncEngine::deletionsSettled, &receiver, [&] { ++settled; }, Qt::QueuedConnection);
    // The engine's own word that it did not start a pass, with its reason.
    const QString refusalText =
        QCoreApplication::translate("SyncEngine", "Source or destination folder not available...");
    const double startup = beforeEngine + seconds(phase);
    phase.restart();
    thread.start();
    // The start-up (which reads the state file) is not part of a pass.
    QMetaObject::invokeMethod(
        engine, [] {}, Qt::BlockingQueuedConnection);
    const double load = seconds(phase);
    phase.restart();

    // The start request runs on the engine's thread, and what it led to is
    // told from there: the pass it ran (which ends before the request
    // returns), or the notice with which the engine refused it. Notices
    // of the heartbeat or the start-up, which say the same, are no answer
    // to a request. A request the engine let pass without a word (a pass
    // of its own still running) is made again.
    int outcomes = 0;
    bool passRan = false;
    QString refusal;
    bool refused = false;
    bool allIdle = true;
    for (int pass = 1; pass <= passes; ++pass) {
        prompts = 0;
        sourcePrompts = 0;
        answered = 0;
        QElapsedTimer timer;
        timer.start();
        const int endedBefore = ended;
        for (int attempt = 0; attempt <= 100; ++attempt) {
            const int outcomesBefore = outcomes;
            QMetaObject::invokeMethod(
                engine,
                [&, engine] {
                    bool ran = false;
                    QString said;
                    const auto notices = QObject::connect(
                        engine, &SyncEngine::userrequest, engine,
                        [&](int type, const QString &text) {
                            if (type == NoticeType::Message && text.startsWith(refusalText))
                                said = text;
                        },
                        Qt::DirectConnection);
                    const auto ends = QObject::connect(
                        engine, &SyncEngine::passFinished, engine, [&](int) { ran = true; },
                        Qt::DirectConnection);
                    engine->onStart_clicked();
                    QObject::disconnect(notices);
                    QObject::disconnect(ends);
                    QMetaObject::invokeMethod(
                        &receiver,
                        [&, ran, said] {
                            passRan = ran;
                            refusal = said;
                            ++outcomes;
                        },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
            waitFor([&] { return outcomes > outcomesBefore; });
            if (passRan || !refusal.isEmpty())
                break;
            QThread::msleep(50);
        }
        // The pass's own reports were queued before the answer.
        if (passRan)
            waitFor([&] { return ended > endedBefore; });
        if (ended == endedBefore) {
            const QString why = !refusal.isEmpty() ? refusal.mid(refusalText.size()).trimmed()
                                                   : QStringLiteral("the engine did not take the start");
            fprintf(stderr,
                    "the engine did not start pass %d: source or destination folder not available%s%s\n",
                    pass, why.isEmpty() ? "" : ": ", qPrintable(why));
            refused = true;
            break;
        }
        // Every prompt was sent before the end of the pass, so every answer
        // is queued by now; the state write posted behind them settles them.
        QCoreApplication::processEvents();
        if (!allowedRun.isEmpty()) {
            QMetaObject::invokeMethod(engine, "onAnswerDeletes", Qt::QueuedConnection,
                                      Q_ARG(QList<DeleteRequest>, allowedRun));
            allowedRun.clear();
        }
        if (answered > 0) {
            const int settledBefore = settled;
            QMetaObject::invokeMethod(engine, "flushState", Qt::QueuedConnection);
            waitFor([&] { return settled > settledBefore; });
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;

        QHash<QString, int> counts;
        SyncEngine::PassTimings timings;
        QMetaObject::invokeMethod(
            engine,
            [&] {
                counts = engine->lastComparisonCounts();
                timings = engine->lastPassTimings();
            },
            Qt::BlockingQueuedConnection);
        QJsonObject out;
        out.insert(QStringLiteral("pass"), pass);
        out.insert(QStringLiteral("seconds"), seconds);
        out.insert(QStringLiteral("peak_rss_bytes"), benchPeakRss());
        out.insert(QStringLiteral("state"), endState);
        out.insert(QStringLiteral("prompts"), prompts);
        out.insert(QStringLiteral("prompts_source"), sourcePrompts);
        out.insert(QStringLiteral("prompts_destination"), prompts - sourcePrompts);
        out.insert(QStringLiteral("answered"), answered);
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            out.insert(it.key(), it.value());
        out.insert(QStringLiteral("phases"),
                   QJsonObject{{QStringLiteral("load_s"), double(timings.load) / 1e9},
                               {QStringLiteral("scan_s"), double(timings.scan) / 1e9},
                               {QStringLiteral("compare_s"), double(timings.compare) / 1e9},
                               {QStringLiteral("copy_s"), double(timings.copy) / 1e9},
                               {QStringLiteral("write_s"), double(timings.write) / 1e9},
                               {QStringLiteral("total_s"), double(timings.total) / 1e9}});
        printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
        fflush(stdout);
        allIdle = allIdle && endState == EngineState::Idle;
    }
    const double passTime = seconds(phase);
    phase.restart();

    thread.quit();
    thread.wait();
    const double teardown = seconds(phase);
    // A refused pass keeps the job too: the next call is the same job.
    if (!kept.handBack(engineState, &error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (refused)
        return 1;
    QJsonObject process;
    process.insert(QStringLiteral("startup_s"), startup);
    process.insert(QStringLiteral("load_s"), load);
    process.insert(QStringLiteral("passes_s"), passTime);
    process.insert(QStringLiteral("teardown_s"), teardown);
    process.insert(QStringLiteral("total_s"), secondsSinceProcessStart());
    process.insert(QStringLiteral("peak_rss_bytes"), benchPeakRss());
    printf("%s\n", QJsonDocument(QJsonObject{{QStringLiteral("process"), process}})
                       .toJson(QJsonDocument::Compact)
                       .constData());
    return allIdle ? 0 : 1;
}

BenchCommand cmd("pass", usageText, runPass);

} // namespace
