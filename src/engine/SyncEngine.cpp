// The engine's life on its thread: construction, start-up and end, the
// heartbeat with its availability and trigger tests, start and stop requests,
// the replacement of the job record and power events.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/USB.h"
#include "peer/Network.h"
#include "remote/smb/SMBConnection.h"
#include "remote/vault/VaultFileUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

namespace {

bool statDevice(const QString &path, dev_t &device)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    device = st.st_dev;
    return true;
}

} // namespace

SyncEngine::SyncEngine(SyncEntry entry, QObject *parent) : QObject(parent), syncEntry(std::move(entry))
{
    destinationFolder = new Folder;
    referenceTime = QDateTime::currentDateTime().toTime_t();
    lastTriggerCheck = referenceTime;
    state = EngineState::Stopped;
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    stateFilePath = dataFolder + QLatin1Char('/') + syncEntry.id.toString() + QLatin1String(".sync");
    sourceRoot = withSlash(syncEntry.sourcePath);
    destinationRoot = withSlash(syncEntry.destinationPath);
}

SyncEngine::~SyncEngine()
{
    LOG_DEBUG << "destruct" << QThread::currentThread();
    delete destinationFolder;
    // The SMB database used the connection; the vault's users are gone too.
    delete smbConnection;
    delete network;
    closeVault();
    delete vaultFileUtils;
    delete heartbeatTimer;
}

QString SyncEngine::withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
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

QSet<QString> SyncEngine::folderSets(const QStringList &list) const
{
    return QSet<QString>(list.begin(), list.end());
}

QSet<QString> SyncEngine::patternSet(const SyncEntry &e) const
{
    return e.excludePatterns ? folderSets(e.excludePatternList) : QSet<QString>();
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
    emit userrequest(1, tr("Source or destination folder not available..."));

    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::on_dstFolderChanged);
    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::destFolderChanged);

    sourceFolder.setup(syncEntry.sourcePath, folderSets(syncEntry.includeList),
                       folderSets(syncEntry.excludeList), patternSet(syncEntry));
    loadBaseline(sourceFolder, true);
    if (syncEntry.destinationKind == DestinationKind::LocalFolder)
        setupDestinationFolder(syncEntry, syncEntry.destinationPath);
    else if (syncEntry.destinationKind == DestinationKind::SmbShare)
        connectToSmbShare();
    else if (syncEntry.destinationKind == DestinationKind::Vault)
        connectToCoffrex();
    else if (DestinationKind::isCloud(syncEntry.destinationKind))
        startCloudConnection();
    else if (syncEntry.destinationKind == DestinationKind::NetworkPeer)
        startNetwork();
}

void SyncEngine::onFinished()
{
    LOG_DEBUG << "finished" << QThread::currentThread();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    // Answers handled just before the end must reach the disk.
    if (stateWriteQueued)
        flushState();
    closeVault();
    delete network;
    network = nullptr;
}

void SyncEngine::on_Heartbeat()
{
    // A heartbeat delivered while a cloud request of the automatic rescans
    // waits is left out.
    if (automaticBusy)
        return;
    const bool available = processCheckAvailability();
    if (available && unavailable) {
        LOG_INFO << "source or destination became available";
        emit userrequest(0, QString());
        unavailable = false;
        if (!pendingNotice.isEmpty()) {
            emit userrequest(1, pendingNotice);
            pendingNotice.clear();
        }
        if (syncEntry.trigger == SyncTrigger::Automatic) {
            getInSync();
            return;
        }
    } else if (!available) {
        if (!unavailable) {
            LOG_INFO << "source or destination not available" << unavailableWhy;
            emit userrequest(1, unavailableWhy.isEmpty()
                                    ? tr("Source or destination folder not available...")
                                    : tr("Source or destination folder not available...") +
                                          QLatin1Char('\n') + unavailableWhy);
            unavailable = true;
        }
        // Changes are carried over again only after a full pass has compared
        // both sides as they are when they come back.
        if (syncEntry.trigger == SyncTrigger::Automatic && state == EngineState::Idle)
            automaticSideLost(unavailableWhy.isEmpty() ? tr("Source or destination folder not available...")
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
            automaticRescan();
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

bool SyncEngine::localRootUsable(const QString &root, bool isSource, const Folder &baseline)
{
    const QString side = isSource ? tr("source") : tr("destination");
    if (!PathGuard::isUsableRoot(root) || root == QLatin1String("/")) {
        unavailableWhy = tr("The %1 folder is not set to an absolute path.").arg(side);
        return false;
    }
    dev_t device = 0;
    if (!statDevice(root, device)) {
        unavailableWhy.clear();
        return false;
    }
    // A flash drive gets a new device number whenever it is plugged in; the
    // drive table already vouches for its mount.
    const bool checkDevice = isSource || syncEntry.destinationKind == DestinationKind::LocalFolder;
    if (checkDevice && devicesKnown && device != (isSource ? sourceDevice : destinationDevice)) {
        unavailableWhy = tr("The %1 folder %2 now lies on another file system than at the last sync; it may "
                            "not be mounted.")
                             .arg(side, root);
        return false;
    }
    if ((!baseline.files.isEmpty() || !baseline.folders.isEmpty()) && FileUtils::listsEmpty(root)) {
        unavailableWhy = tr("The %1 folder %2 is empty although it held synchronised files; it may not be "
                            "mounted.")
                             .arg(side, root);
        return false;
    }
    return true;
}

bool SyncEngine::processCheckAvailability()
{
    unavailableWhy.clear();
    if (!destinationAvailable())
        return false;
    return localRootUsable(sourceRoot, true, sourceFolder);
}

bool SyncEngine::destinationAvailable()
{
    switch (syncEntry.destinationKind) {
    case DestinationKind::LocalFolder:
        return localRootUsable(destinationRoot, false, sourceFolder);
    case DestinationKind::FlashDrive: {
        const QString serial = syncEntry.destinationOption(DestinationOption::DriveSerial).toString();
        if (!USB::isPresent(serial))
            return false;
        const QString mountPoint = USB::mountPoint(serial);
        if (mountPoint.isEmpty())
            return false;
        {
            QMutexLocker lock(&entryMutex);
            if (syncEntry.destinationPath.startsWith(QLatin1Char('/')))
                syncEntry.destinationPath.remove(0, 1);
        }
        destinationRoot = withSlash(withSlash(mountPoint) + syncEntry.destinationPath);
        return localRootUsable(destinationRoot, false, sourceFolder);
    }
    case DestinationKind::NetworkPeer:
    case DestinationKind::SmbShare:
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
    case DestinationKind::Vault:
        return remoteDestinationAvailable();
    default:
        return false;
    }
}

int SyncEngine::scheduledHour(int hour, int amPm)
{
    // An hour past 12 was entered as a 24-hour value; 12 AM is midnight.
    if (hour > 12)
        return hour % 24;
    return hour % 12 + (amPm == 1 ? 12 : 0);
}

bool SyncEngine::isDueBetween(const SyncEntry &e, uint reference, uint from, uint to)
{
    if (to <= from)
        return false;
    switch (e.trigger) {
    case SyncTrigger::Interval: {
        if (e.intervalMinutes <= 0)
            return false;
        const quint64 period = 60ull * quint64(e.intervalMinutes);
        // The last due moment at or before `to`, counted from the reference.
        if (to < reference)
            return false;
        const quint64 last = to - (quint64(to - reference) % period);
        return last > from;
    }
    case SyncTrigger::Hourly:
    case SyncTrigger::Daily:
    case SyncTrigger::Weekly: {
        // A week is the longest cycle; an older start adds nothing.
        const uint week = 7 * 24 * 3600;
        if (to - from > week)
            from = to - week;
        for (quint64 t = (quint64(from) / 60 + 1) * 60; t <= to; t += 60) {
            const QDateTime local = QDateTime::fromSecsSinceEpoch(qint64(t));
            const QTime time = local.time();
            if (time.second() != 0 || time.minute() != e.minute)
                continue;
            if (e.trigger == SyncTrigger::Hourly)
                return true;
            if (time.hour() != scheduledHour(e.hour, e.amPm))
                continue;
            if (e.trigger == SyncTrigger::Daily)
                return true;
            if (e.weekdays & (1 << (local.date().dayOfWeek() - 1)))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool SyncEngine::ShouldSync()
{
    const uint now = QDateTime::currentDateTime().toTime_t();
    const uint from = lastTriggerCheck;
    if (now > lastTriggerCheck)
        lastTriggerCheck = now;
    if (syncEntry.trigger == SyncTrigger::Interval && syncEntry.intervalMinutes <= 0) {
        LOG_WARNING << "invalid interval";
        return false;
    }
    if (!isDueBetween(syncEntry, referenceTime, from, now))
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
    if (syncEntry.destinationKind == DestinationKind::NetworkPeer)
        return;
    emit state_changed(EngineState::Idle);
    emit progress_changed(0);
    emit sendprogress_changed(0);
    emit receiveprogress_changed(0);
}

void SyncEngine::onSettings_changed(SyncEntry e)
{
    if (deferWhileCloudPassRuns(e))
        return;
    const SyncEntry old = syncEntry;
    {
        QMutexLocker lock(&entryMutex);
        syncEntry = e;
    }
    emit saveSettings();
    sourceRoot = withSlash(e.sourcePath);
    destinationRoot = withSlash(e.destinationPath);

    // The baseline describes the two folders it was taken from; with other
    // folders it would turn every difference into a deletion.
    const bool otherFolders = old.sourcePath != e.sourcePath || old.destinationPath != e.destinationPath ||
                              old.destinationKind != e.destinationKind ||
                              old.destinationOption(DestinationOption::DriveSerial) !=
                                  e.destinationOption(DestinationOption::DriveSerial);

    sourceFolder.setup(e.sourcePath, folderSets(e.includeList), folderSets(e.excludeList), patternSet(e));
    if (otherFolders) {
        LOG_INFO << "job folders changed, the next pass starts as a new job";
        dropBaseline();
    } else {
        loadBaseline(sourceFolder, true);
    }

    switch (e.destinationKind) {
    case DestinationKind::LocalFolder:
        setupDestinationFolder(e, e.destinationPath);
        break;
    case DestinationKind::FlashDrive: {
        const QString serial = e.destinationOption(DestinationOption::DriveSerial).toString();
        if (USB::isPresent(serial)) {
            QString folder = e.destinationPath;
            if (folder.startsWith(QLatin1Char('/')))
                folder.remove(0, 1);
            setupDestinationFolder(e, withSlash(USB::mountPoint(serial)) + folder);
        }
        break;
    }
    case DestinationKind::SmbShare:
        connectToSmbShare();
        break;
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        startCloudConnection();
        break;
    case DestinationKind::NetworkPeer:
        restartNetwork();
        break;
    case DestinationKind::Vault:
        // A vault of other settings is closed first; the open one stays.
        if (!vaultHandle || old.destinationPath != e.destinationPath ||
            old.destinationOption(DestinationOption::Password) !=
                e.destinationOption(DestinationOption::Password)) {
            closeVault();
            connectToCoffrex();
        } else {
            destinationFolder->setup(e.destinationPath, folderSets(e.includeList), folderSets(e.excludeList),
                                     patternSet(e));
            destinationRoot = QStringLiteral("/");
        }
        break;
    default:
        break;
    }
    if (otherFolders) {
        destinationFolder->files.clear();
        destinationFolder->folders.clear();
        destinationFolder->initialised = false;
    }
}

void SyncEngine::setupDestinationFolder(const SyncEntry &e, const QString &root)
{
    destinationFolder->setup(root, folderSets(e.includeList), folderSets(e.excludeList), patternSet(e));
    loadBaseline(*destinationFolder, false);
}

void SyncEngine::onPowerChanged(APMState state)
{
    // Only the peer link follows sleep and wake-up.
    if (network && syncEntry.destinationKind == DestinationKind::NetworkPeer)
        network->onPowerChanged(state);
}

void SyncEngine::on_Info(QString txt)
{
    emit info(txt);
}
