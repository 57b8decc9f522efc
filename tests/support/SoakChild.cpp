/*
 * Runs one sync job in a process of its own and reports on standard output. Three threads share
 * the work: a reader blocks on standard input and posts each line to the main thread, Driver turns
 * these into calls there, and the engine works on a QThread. Signals come back to Driver as queued
 * calls, so its state needs no lock. A pass goes from startPass through passReturned to report,
 * with a wait for the deletions in between if the engine proposed some. The process settings and
 * Driver's connections must be in place before the engine's thread starts.
 */
#include "support/SoakChild.h"

#include "core/Logger.h"
#include "core/SyncEntry.h"
#include "core/USB.h"
#include "engine/SyncEngine.h"
#include "platform/MountTable.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudSettings.h"
#include "support/LoadedMachine.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

const char *const SoakChildFlag = "--soak-child";
const char *const SoakJobVariable = "TANDREL_SOAK_JOB";

// The keys must match those in decode one for one, since a name that differs reads back as an
// empty value without an error. The compact form has no line breaks, which suits an environment
// variable.
QByteArray SoakJob::encode() const
{
    QJsonObject o;
    o[QStringLiteral("kind")] = kind;
    o[QStringLiteral("id")] = id;
    o[QStringLiteral("source")] = source;
    o[QStringLiteral("destination")] = destination;
    o[QStringLiteral("twoWay")] = twoWay;
    o[QStringLiteral("versions")] = versions;
    o[QStringLiteral("driveRoot")] = driveRoot;
    o[QStringLiteral("driveSerial")] = driveSerial;
    o[QStringLiteral("host")] = host;
    o[QStringLiteral("port")] = int(port);
    o[QStringLiteral("share")] = share;
    o[QStringLiteral("user")] = user;
    o[QStringLiteral("password")] = password;
    o[QStringLiteral("cloudBase")] = cloudBase;
    o[QStringLiteral("cloudCertificates")] = cloudCertificates;
    o[QStringLiteral("token")] = token;
    o[QStringLiteral("log")] = log;
    o[QStringLiteral("engineLog")] = engineLog;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Text that is no JSON object gives an empty object, so every field ends up empty, 0 or false;
// soakChildMain recognises this by the empty kind. A missing twoWay therefore reads as false,
// although the struct's own default is true.
SoakJob SoakJob::decode(const QByteArray &text)
{
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    SoakJob j;
    j.kind = o.value(QStringLiteral("kind")).toString();
    j.id = o.value(QStringLiteral("id")).toString();
    j.source = o.value(QStringLiteral("source")).toString();
    j.destination = o.value(QStringLiteral("destination")).toString();
    j.twoWay = o.value(QStringLiteral("twoWay")).toBool();
    j.versions = o.value(QStringLiteral("versions")).toInt();
    j.driveRoot = o.value(QStringLiteral("driveRoot")).toString();
    j.driveSerial = o.value(QStringLiteral("driveSerial")).toString();
    j.host = o.value(QStringLiteral("host")).toString();
    j.port = quint16(o.value(QStringLiteral("port")).toInt());
    j.share = o.value(QStringLiteral("share")).toString();
    j.user = o.value(QStringLiteral("user")).toString();
    j.password = o.value(QStringLiteral("password")).toString();
    j.cloudBase = o.value(QStringLiteral("cloudBase")).toString();
    j.cloudCertificates = o.value(QStringLiteral("cloudCertificates")).toString();
    j.token = o.value(QStringLiteral("token")).toString();
    j.log = o.value(QStringLiteral("log")).toString();
    j.engineLog = o.value(QStringLiteral("engineLog")).toString();
    return j;
}

namespace {

// Starts from a local folder and changes the destination only for the kinds named below, so
// "local" and an unknown kind both stay a plain folder. The prefix test gives "share" and
// "share2s" the same options.
SyncEntry entryOf(const SoakJob &j)
{
    SyncEntry job;
    job.id = QUuid(j.id);
    job.name = QStringLiteral("soak");
    job.sourcePath = j.source;
    job.destinationPath = j.destination;
    job.destinationKind = DestinationKind::LocalFolder;
    if (j.kind == QLatin1String("flash")) {
        job.destinationKind = DestinationKind::FlashDrive;
        job.destinationOptions.insert(DestinationOption::DriveSerial, j.driveSerial);
    } else if (j.kind.startsWith(QLatin1String("share"))) {
        job.destinationKind = DestinationKind::SmbShare;
        job.destinationOptions.insert(DestinationOption::ServerName, j.host);
        job.destinationOptions.insert(DestinationOption::ShareName, j.share);
        job.destinationOptions.insert(DestinationOption::UserName, j.user);
        job.destinationOptions.insert(DestinationOption::Password, j.password);
        job.destinationOptions.insert(DestinationOption::SmbPort, int(j.port));
    } else if (j.kind == QLatin1String("vault")) {
        job.destinationKind = DestinationKind::Vault;
        job.destinationOptions.insert(DestinationOption::Password, j.password);
    } else if (j.kind == QLatin1String("cloud")) {
        job.destinationKind = DestinationKind::Dropbox;
        job.destinationOptions.insert(DestinationOption::AccessToken, j.token);
    }
    job.trigger = SyncTrigger::Manual;
    job.allowChangesBackToSource = j.twoWay;
    job.allowDeletionsOnDestination = true;
    // One number rules both sides: 0 switches versions off on source and destination, 3 keeps them
    // on both with a count of 3.
    job.keepVersionsOnSource = j.versions > 0;
    job.keepVersionsOnDestination = j.versions > 0;
    job.sourceVersions = j.versions;
    job.destinationVersions = j.versions;
    return job;
}

// Gives the device number of the volume that holds path as "major:minor", so major 8 and minor 17
// become "8:17". The result is empty when the path cannot be examined.
QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

// Called from the main thread alone, so lines never mix. The flush is needed because output to a
// pipe is held back in a buffer, and the program at the other end would wait for an answer already
// given.
void say(const QByteArray &line)
{
    std::fputs("@soak ", stdout);
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs the orders on the main thread, the engine on its own.
class Driver : public QObject
{
public:
    // The connections are queued, so the engine never waits for Driver and the lambdas run on the
    // main thread. Signals sent during a pass are posted before its passReturned, and so are
    // handled before it.
    Driver(SyncEngine *engine, const QString &logPath) : engine(engine), log(logPath)
    {
        // Appending keeps the lines of an earlier process that used the same log. With an empty
        // path the file stays closed and write drops its lines.
        if (!logPath.isEmpty())
            log.open(QIODevice::Append);
        connect(
            engine, &SyncEngine::promptDeletes, this,
            [this](QList<DeleteRequest> asked) {
                for (DeleteRequest &r : asked)
                    r.skip = 0;
                // One pass may ask more than once, so the requests add up until startPass clears
                // them. The answer returns to the engine as an event, behind the call that is
                // running there.
                proposals += asked;
                answered += asked.size();
                QMetaObject::invokeMethod(this->engine, "onAnswerDeletes", Qt::QueuedConnection,
                                          Q_ARG(QList<DeleteRequest>, asked));
            },
            Qt::QueuedConnection);
        connect(
            engine, &SyncEngine::passFinished, this, [this](int state) { ended = state; },
            Qt::QueuedConnection);
        // What the page last said of the pass: "Failed" is a pass that says
        // it did not record its work.
        connect(
            engine, &SyncEngine::processstep_changed, this, [this](const QString &step) { lastStep = step; },
            Qt::QueuedConnection);
        connect(
            engine, &SyncEngine::deletionsSettled, this,
            [this] {
                // A signal that comes while no pass waits for it is ignored. Clearing the flag
                // first keeps a second signal from reporting the same pass twice.
                if (settling) {
                    settling = false;
                    report();
                }
            },
            Qt::QueuedConnection);
        connect(
            engine, &SyncEngine::print_detail, this, [this](const QString &text) { write("detail", text); },
            Qt::QueuedConnection);
        connect(
            engine, &SyncEngine::userrequest, this,
            [this](int type, const QString &text) {
                if (!text.isEmpty())
                    write(QByteArray("notice ") + QByteArray::number(type), text);
            },
            Qt::QueuedConnection);
    }

    // An empty line counts as "quit", which is how the reader passes on the end of the input.
    // Other unknown words are ignored without an answer.
    void order(const QByteArray &line)
    {
        if (line == "pass")
            startPass();
        else if (line == "stop")
            stop();
        else if (line == "quit" || line.isEmpty())
            quitWhenIdle();
    }

private:
    void write(const QByteArray &what, const QString &text)
    {
        if (log.isOpen()) {
            log.write("pass " + QByteArray::number(passes) + ' ' + what + ": " + text.toUtf8() + '\n');
            log.flush();
        }
    }

    void startPass()
    {
        // An order that comes during a pass, or after a stop, is dropped and gets no reply; it is
        // not kept for later.
        if (passing || stopping)
            return;
        passing = true;
        ++passes;
        // Below 0 means that passFinished has not arrived for this pass. passReturned tells a
        // refused start from a finished pass by this value, so it must be reset each time.
        ended = -1;
        lastStep.clear();
        answered = 0;
        proposals.clear();
        SyncEngine *e = engine;
        // onStart_clicked holds the engine's thread for as long as it runs, while the main thread
        // stays free to take a "stop". Its return is posted back as an event, behind the signals
        // the pass has sent.
        QMetaObject::invokeMethod(
            engine,
            [this, e] {
                e->onStart_clicked();
                QMetaObject::invokeMethod(
                    this, [this] { passReturned(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }

    // Ends the pass in one of three ways: refused when no passFinished came, a wait for the
    // deletions when some were answered, or the report at once.
    void passReturned()
    {
        if (ended < 0) {
            QString why;
            // The blocking call lets the lambda write to a local variable by reference. It must
            // come from a thread other than the engine's, or it would wait for itself.
            QMetaObject::invokeMethod(
                engine, [&] { why = engine->unavailableReason(); }, Qt::BlockingQueuedConnection);
            say("refused " + why.simplified().toUtf8());
            done();
            return;
        }
        if (answered > 0) {
            // The answers were queued behind the pass; the state write
            // queued behind them says when they are carried out.
            settling = true;
            QMetaObject::invokeMethod(engine, "flushState", Qt::QueuedConnection);
            return;
        }
        report();
    }

    // The "proposed" lines come first and "passed" comes last, so a reader may take the latter as
    // the end of the pass.
    void report()
    {
        QHash<QString, int> counts;
        QMetaObject::invokeMethod(
            engine, [&] { counts = engine->lastComparisonCounts(); }, Qt::BlockingQueuedConnection);
        // Percent encoding keeps spaces and line breaks out of the path, so it remains one field
        // of one line: "a b" is sent as "a%20b".
        for (const DeleteRequest &r : qAsConst(proposals))
            say("proposed " + QByteArray::number(r.onDestination) + ' ' + QByteArray::number(r.type) + ' ' +
                QUrl::toPercentEncoding(r.path));
        QStringList lists;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            lists << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        // A QHash has no fixed order; sorting makes equal counts give equal text. With state 0 and
        // the counts b=2 and a=1 the line reads "passed 0 a=1,b=2 said". Without counts that field
        // is empty and two spaces follow each other.
        lists.sort();
        say("passed " + QByteArray::number(ended) + ' ' + lists.join(QLatin1Char(',')).toUtf8() + ' ' +
            (lastStep == QLatin1String("Failed") ? "failed" : "said"));
        done();
    }

    // A stop or quit that came during the pass takes effect here, after the pass has said its last
    // line.
    void done()
    {
        passing = false;
        if (stopping || quitting)
            finish();
    }

    void stop()
    {
        stopping = true;
        // Called directly from the main thread, not queued: a queued call would be handled only
        // after the pass it is meant to stop.
        engine->requestStop();
        if (!passing)
            finish();
    }

    void quitWhenIdle()
    {
        // Unlike stop, this leaves a running pass alone, including its deletions, and done ends
        // the program afterwards.
        quitting = true;
        if (!passing)
            finish();
    }

    void finish() { QCoreApplication::quit(); }

    SyncEngine *engine;
    QFile log;
    QList<DeleteRequest> proposals;
    int passes = 0;
    int ended = -1;
    QString lastStep;
    int answered = 0;
    bool passing = false;
    bool settling = false;
    bool stopping = false;
    bool quitting = false;
};

} // namespace

int soakChildMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    registerSyncTypes();
    const SoakJob description = SoakJob::decode(qgetenv(SoakJobVariable));
    if (description.kind.isEmpty()) {
        std::fputs("no job described\n", stderr);
        return 2;
    }
    // The engine's own log goes beside the run's, off the orders' channel.
    Logger::setConsoleEnabled(false);
    if (!description.engineLog.isEmpty()) {
        Logger::setLogFile(description.engineLog);
        Logger::openLogFile();
    }
    giveServersTheTimeOfALoadedMachine();
    if (description.kind == QLatin1String("flash")) {
        auto volumes = std::make_shared<FixedVolumeSource>();
        USB::setVolumeSource(volumes);
        // The volume carries the serial that entryOf puts in the job, and its root ends in a
        // slash. It is set before refreshDrives and before the engine exists, so the engine finds
        // the drive from its start.
        volumes->setVolumes({{description.driveRoot + QLatin1Char('/'), deviceOf(description.driveRoot),
                              description.driveSerial}});
        USB::instance()->refreshDrives();
    }
    if (description.kind == QLatin1String("cloud")) {
        // The certificates are added to the default ones and do not replace them. The default
        // configuration holds for the whole process and for connections made later, so this comes
        // before the engine.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(description.cloudCertificates));
        QSslConfiguration::setDefaultConfiguration(tls);
        CloudSettings::setValue(CloudSettings::DropboxApiUrl, description.cloudBase);
        CloudSettings::setValue(CloudSettings::DropboxContentUrl, description.cloudBase);
        // A loaded machine answers late; a service that is gone is found by
        // its closed connections, not by this limit.
        CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QStringLiteral("60000"));
        CloudSettings::setValue(CloudSettings::RetryBaseMs, QStringLiteral("10"));
    }

    auto *engine = new SyncEngine(entryOf(description));
    QThread thread;
    thread.setObjectName(QStringLiteral("soak"));
    engine->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, engine, &SyncEngine::onStarted);
    // Both slots run on the engine's thread as it ends. deleteLater only marks the engine for
    // deletion, which Qt carries out after the finished signal, so onFinished still has a live
    // object.
    QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engine, &SyncEngine::onFinished);
    // Made before the thread starts, so that no signal from onStarted is missed.
    Driver driver(engine, description.log);
    thread.start();
    QString stateFile;
    // The started signal runs onStarted before the thread's event loop begins, so this call is
    // answered only after it.
    QMetaObject::invokeMethod(
        engine, [&] { stateFile = engine->stateFile(); }, Qt::BlockingQueuedConnection);
    if (description.kind == QLatin1String("cloud")) {
        // The engine asks the account for its folder after its start; a pass
        // asked for before that finds the destination not ready.
        for (int i = 0; i < 1200; ++i) {
            bool ready = false;
            QMetaObject::invokeMethod(
                engine,
                [&] { ready = dynamic_cast<const CloudFolderWrapper *>(engine->destinationDatabase()); },
                Qt::BlockingQueuedConnection);
            if (ready)
                break;
            // At 1200 rounds of 50 ms the wait lasts about a minute at least; after that "ready"
            // is said all the same. Signals for Driver stay queued meanwhile, as the main event
            // loop does not run yet.
            QThread::msleep(50);
        }
    }
    say("ready " + QFile::encodeName(stateFile));

    std::thread reader([&driver] {
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            const QByteArray order = QByteArray(line).trimmed();
            // The order is captured by value because the event runs later, when the next line may
            // already have overwritten the buffer.
            QMetaObject::invokeMethod(
                &driver, [&driver, order] { driver.order(order); }, Qt::QueuedConnection);
        }
        // The soak went away: end as at its quit.
        QMetaObject::invokeMethod(
            &driver, [&driver] { driver.order(QByteArray()); }, Qt::QueuedConnection);
    });
    reader.detach();
    // Orders read before this point have waited in the event queue and are carried out now.
    const int result = app.exec();
    thread.quit();
    // Waits until the engine has ended and been deleted on its own thread, so "bye" comes after
    // its last work.
    thread.wait();
    say("bye");
    std::fflush(stdout);
    // The reader may still wait on the input: end without waiting for it.
    std::_Exit(result);
}
