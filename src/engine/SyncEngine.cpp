// The engine's life on its thread: construction, start-up and end, the
// heartbeat with its availability and trigger tests, start and stop requests,
// the replacement of the job record and power events.

#include "engine/SyncEngine.h"

#include "core/JobRecord.h"
#include "core/LogDevice.h"
#include "engine/AutomaticReports.h"
#include "engine/LocalSide.h"
#include "peer/Network.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <openssl/crypto.h>

SyncEngine::SyncEngine(SyncEntry entry, QObject *parent)
    : QObject(parent), syncEntry(std::move(entry)), sideFactory(makeDestinationSide)
{
    destinationFolder = &noDestination;
    state = EngineState::Stopped;
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    stateFilePath = dataFolder + QLatin1Char('/') + syncEntry.id.toString() + QLatin1String(".sync");
    journal.setStatePath(stateFilePath);
    sourceRoot = withSlash(syncEntry.sourcePath);
    automatic = new AutomaticReports(ReportsAccess(*this));
    // The end of every pass, of every kind, is reported as the state it left:
    // the page refuses a restore while it last heard Running.
    connect(this, &SyncEngine::passFinished, this, &SyncEngine::state_changed);
}

SyncEngine::~SyncEngine()
{
    LOG_DEBUG << "destruct" << QThread::currentThread();
    // The side's database goes with the side.
    destinationFolder = &noDestination;
    side.reset();
    sourceSide.reset();
    delete heartbeatTimer;
}

QString SyncEngine::sourcePath() const
{
    QMutexLocker lock(&entryMutex);
    return syncEntry.sourcePath;
}

SyncEntry SyncEngine::entry() const
{
    QMutexLocker lock(&entryMutex);
    return syncEntry;
}

void SyncEngine::makeSides()
{
    sourceSide = std::make_unique<LocalSide>(syncEntry, LocalSide::Source, &sourceFolder);
    connect(sourceSide.get(), &DestinationSide::detail, this, &SyncEngine::print_detail);
    makeDestinationSideOfKind();
}

void SyncEngine::makeDestinationSideOfKind()
{
    destinationFolder = &noDestination;
    side = sideFactory(syncEntry);
    if (!side) {
        LOG_WARNING << "no destination of kind" << syncEntry.destinationKind << "in this build";
        return;
    }
    connect(side.get(), &DestinationSide::detail, this, &SyncEngine::print_detail);
    connect(side.get(), &DestinationSide::notice, this, &SyncEngine::userrequest);
    connect(side.get(), &DestinationSide::info, this, &SyncEngine::on_Info);
    connect(side.get(), &DestinationSide::databaseInstalled, this, &SyncEngine::destinationInstalled);
    connect(side.get(), &DestinationSide::baselineWanted, this,
            [this](Folder *database) { loadBaseline(*database, false); });
    connect(side.get(), &DestinationSide::wantsFullPass, this, [this] {
        if (state != EngineState::Running)
            state = EngineState::Stopped;
    });
    if (Network *link = side->peerLink())
        connectPeerLink(link);
    side->setStopFlag(&abortFlag);
    side->open();
}

void SyncEngine::destinationInstalled(Folder *database, bool withBaseline)
{
    destinationFolder = database ? database : &noDestination;
    if (!database)
        return;
    connect(database, &Folder::folderChanged, this, &SyncEngine::on_dstFolderChanged);
    connect(database, &Folder::folderChanged, this, &SyncEngine::destFolderChanged);
    if (withBaseline)
        loadBaseline(*database, false);
}

DestinationSide &SyncEngine::sideOf(bool onDestination) const
{
    return onDestination ? *side : *sourceSide;
}

QString SyncEngine::destinationRoot() const
{
    return side ? side->root() : withSlash(syncEntry.destinationPath);
}

QString SyncEngine::fullPath(bool onDestination, const QString &relPath) const
{
    return (onDestination ? destinationRoot() : sourceRoot) + relPath;
}

void SyncEngine::onStarted()
{
    LOG_DEBUG << "started" << QThread::currentThread();
    Folder::makeOwnerOnlyFolder(QFileInfo(stateFilePath).absolutePath());
    connect(&sourceFolder, &Folder::folderChanged, this, &SyncEngine::on_srcFolderChanged);

    heartbeatTimer = new QTimer;
    connect(heartbeatTimer, &QTimer::timeout, this, &SyncEngine::on_Heartbeat);
    heartbeatTimer->start(1000);

    if (syncEntry.trigger == SyncTrigger::Startup || syncEntry.trigger == SyncTrigger::Interval)
        QTimer::singleShot(2000, Qt::CoarseTimer, this, &SyncEngine::getInSync);

    LOG_DEBUG << "engine" << syncEntry.id << "up and runnign";
    emit lastsync_changed(QString());
    emit processstep_changed(QString());
    emit filesonsrc_changed(0);
    emit filesondst_changed(0);
    emit filestocopy_changed(0);
    emit filestodel_changed(0);
    emit progress_changed(0);
    emit sendprogress_changed(0);
    emit receiveprogress_changed(0);
    emit state_changed(EngineState::Idle);
    emit userrequest(NoticeType::Message, tr("Source or destination folder not available..."));

    setUpDatabase(sourceFolder, syncEntry.sourcePath, syncEntry);
    loadBaseline(sourceFolder, true);
    makeSides();
}

void SyncEngine::onFinished()
{
    LOG_DEBUG << "finished" << QThread::currentThread();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    // Answers handled just before the end must reach the disk; what the
    // reports recorded in the journal goes into the state file, so that the
    // next start reads one file.
    if (stateWriteQueued)
        flushState();
    else if (settledInJournal > 0 && !baselineChanged)
        writeBaseline();
    if (side)
        side->close();
    // The random generator and error state OpenSSL keeps for this thread
    // (vault nonces, the peer link's TLS) are freed here rather than by the
    // thread's own exit, which may still be under way when QThread::wait
    // has returned and the process ends.
    OPENSSL_thread_stop();
}

void SyncEngine::on_Heartbeat()
{
    // A heartbeat delivered while a cloud request of the automatic rescans
    // or of answers waits is left out.
    if (automatic->busy() || answering)
        return;
    const bool available = processCheckAvailability(true);
    if (available && unavailable) {
        LOG_INFO << "source or destination became available";
        // The notice of the last pass stays until a pass ends without one.
        if (passNoticeShown)
            emit userrequest(NoticeType::Message, shownPassNotice);
        else
            emit userrequest(NoticeType::Clear, QString());
        unavailable = false;
        if (!pendingNotice.isEmpty()) {
            emit userrequest(NoticeType::Message, pendingNotice);
            pendingNotice.clear();
        }
        if (syncEntry.trigger == SyncTrigger::Automatic) {
            getInSync();
            return;
        }
    } else if (!available) {
        if (!unavailable) {
            LOG_INFO << "source or destination not available" << unavailableWhy;
            emit userrequest(NoticeType::Message, unavailableWhy.isEmpty()
                                                      ? tr("Source or destination folder not available...")
                                                      : tr("Source or destination folder not available...") +
                                                            QLatin1Char('\n') + unavailableWhy);
            unavailable = true;
        }
        // Changes are carried over again only after a full pass has compared
        // both sides as they are when they come back.
        if (syncEntry.trigger == SyncTrigger::Automatic && state == EngineState::Idle)
            automatic->sideLost(unavailableWhy.isEmpty() ? tr("Source or destination folder not available...")
                                                         : unavailableWhy);
        if (ShouldSync())
            emit systrayMessage(
                QCoreApplication::applicationName(),
                tr("Sync job %1 wants to run, but the storage media is unavailable.").arg(syncEntry.name),
                QSystemTrayIcon::Warning);
        return;
    }

    switch (syncEntry.trigger) {
    case SyncTrigger::Manual:
    case SyncTrigger::Startup:
        return;
    case SyncTrigger::Automatic:
        if (state == EngineState::Idle) {
            // A journal that reports fill slowly is folded into the state
            // file now and then all the same.
            if (!baselineChanged && settledInJournal > 0 && wholeStateDue())
                writeBaseline();
            automatic->rescan();
        } else if (state == EngineState::Stopped) {
            // A first pass that was aborted or refused is tried again.
            getInSync();
        }
        return;
    default:
        if (ShouldSync())
            getInSync();
        return;
    }
}

bool SyncEngine::processCheckAvailability(bool fromHeartbeat)
{
    unavailableWhy.clear();
    if (!side || !sourceSide)
        return false;
    const bool destinationAvailable = side->available(fromHeartbeat, sourceFolder, &unavailableWhy);
    // A side may have settled the record's path (a flash drive's folder
    // loses a leading "/"); the change reaches the settings with the next save.
    const QString path = side->destinationPath();
    if (path != syncEntry.destinationPath) {
        QMutexLocker lock(&entryMutex);
        syncEntry.destinationPath = path;
    }
    return destinationAvailable && sourceSide->available(fromHeartbeat, sourceFolder, &unavailableWhy);
}

bool SyncEngine::ShouldSync()
{
    const bool due = schedule.due(syncEntry);
    if (syncEntry.trigger == SyncTrigger::Interval && syncEntry.intervalMinutes <= 0) {
        LOG_WARNING << "invalid interval";
        return false;
    }
    if (!due)
        return false;
    if (state == EngineState::Running) {
        LOG_DEBUG << "want to wake up but already running";
        return false;
    }
    return true;
}

void SyncEngine::onStart_clicked()
{
    if (syncEntry.trigger != SyncTrigger::Automatic)
        getInSync();
}

void SyncEngine::requestStop()
{
    // The mark first: a pass that clears the abort flag after this store
    // sees the mark and sets the flag again.
    stopMark = true;
    abortFlag = true;
}

void SyncEngine::onStop_clicked()
{
    abortFlag = true;
    // A pass traded over a group's link ends by itself once it sees the flag.
    if (side && side->traits().ordersToGroup)
        return;
    emit state_changed(EngineState::Idle);
    emit progress_changed(0);
    emit sendprogress_changed(0);
    emit receiveprogress_changed(0);
}

void SyncEngine::onSettings_changed(SyncEntry e)
{
    if (holdWhileRequestWaits(e))
        return;
    const SyncEntry old = syncEntry;
    {
        QMutexLocker lock(&entryMutex);
        syncEntry = e;
    }
    emit saveSettings();
    sourceRoot = withSlash(e.sourcePath);

    // The baseline describes the two folders it was taken from; with other
    // folders it would turn every difference into a deletion.
    // The record's rules say which changes are other folders ("/backup" and
    // "backup" are one folder on a drive; another share is another place).
    const bool otherFolders = !JobRecord::sameLocations(old, e);

    setUpDatabase(sourceFolder, e.sourcePath, e);
    if (otherFolders) {
        LOG_INFO << "job folders changed, the next pass starts as a new job";
        dropBaseline();
    } else {
        loadBaseline(sourceFolder, true);
    }

    if (sourceSide)
        sourceSide->applySettings(old, e);
    if (!side || old.destinationKind != e.destinationKind) {
        if (side)
            side->close();
        makeDestinationSideOfKind();
    } else {
        side->applySettings(old, e);
    }
    if (otherFolders) {
        destinationFolder->files.clear();
        destinationFolder->folders.clear();
        destinationFolder->initialised = false;
    }
}

void SyncEngine::onPowerChanged(APMState state)
{
    // Only the peer link follows sleep and wake-up.
    if (Network *link = peerLink())
        link->onPowerChanged(state);
}

void SyncEngine::on_srcFolderChanged(FileEntryList files, FolderEntryList folders)
{
    LOG_DEBUG << "src folder change received" << files.size() << folders.size();
    if (holdWhileAnswering(files, folders, true))
        return;
    automatic->apply(files, folders, true);
}

void SyncEngine::on_dstFolderChanged(FileEntryList files, FolderEntryList folders)
{
    LOG_DEBUG << "dst folder change received";
    if (holdWhileAnswering(files, folders, false))
        return;
    if (!syncEntry.allowChangesBackToSource) {
        automatic->keepRecorded(files, folders);
        return;
    }
    automatic->apply(files, folders, false);
}

void SyncEngine::on_Info(QString txt)
{
    emit info(txt);
}
