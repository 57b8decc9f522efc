// Jobs whose destination is a folder on an SMB share: the connection and its
// folder database, the share's availability, the pass and the deletion
// answers on the share. Also the steps the SMB and vault passes share (their
// deletion proposals, their normal end, the report of a failed copy).
//
// The pass has the order of the direct pass. Every transfer goes into a
// temporary name and replaces the target only when complete, with the time
// stamped before, so a failed copy changes nothing; it is reported and kept
// out of the new baseline, so the next pass tries it again. A share that
// cannot be read leaves the destination table as it was, which reads as "no
// change on the destination", never as deletions.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SMBFolderWrapper.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace {

// An unreachable share is tried again every this many heartbeats: each try
// may block the job's thread for the client's time-out.
const int ReconnectHeartbeats = 10;
const int DefaultSmbPort = 445;

// The transfers read the engine's abort flag between blocks through a plain
// pointer; the flag is a lock-free atomic of the same size, set from other
// threads only to true.
static_assert(sizeof(std::atomic<bool>) == sizeof(bool) && std::atomic<bool>::is_always_lock_free,
              "the abort flag is read as a plain bool by the SMB transfers");
const bool *plainFlag(const std::atomic<bool> &flag)
{
    return reinterpret_cast<const bool *>(&flag);
}

// The share entry is still what the destination table recorded at the last scan.
bool matchesRecord(const FileEntryList &files, const QString &relPath, qint64 size, const QDateTime &modified)
{
    const auto it = files.constFind(relPath);
    return it != files.cend() && it->size == size && it->modified.toTime_t() == modified.toTime_t();
}

} // namespace

void SyncEngine::installDestination(Folder *database)
{
    Folder *old = destinationFolder;
    destinationFolder = database;
    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::on_dstFolderChanged);
    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::destFolderChanged);
    delete old;
}

void SyncEngine::connectToSmbShare()
{
    emit userrequest(1, tr("Connecting to destination ..."));
    const QString server = syncEntry.destinationOption(DestinationOption::ServerName).toString();
    const QString share = syncEntry.destinationOption(DestinationOption::ShareName).toString();
    const QString user = syncEntry.destinationOption(DestinationOption::UserName).toString();
    const QString password = syncEntry.destinationOption(DestinationOption::Password).toString();
    QString rootFolder = syncEntry.destinationPath;
    if (!rootFolder.isEmpty() && !rootFolder.endsWith(QLatin1Char('/')))
        rootFolder += QLatin1Char('/');
    bool portGiven = false;
    const int port = syncEntry.destinationOption(DestinationOption::SmbPort).toInt(&portGiven);

    auto *connection = new SMBConnection(server, user, password, share, rootFolder);
    connection->setPort(portGiven && port > 0 && port <= 65535 ? quint16(port) : quint16(DefaultSmbPort));
    if (connection->isInitialized()) {
        connect(connection, &SMBConnection::connected, this, [] { LOG_DEBUG << "SMB CONNECTION SUCCESS!"; });
        connect(connection, &SMBConnection::connectionError, this,
                [](QString error) { LOG_ERROR << "SMB CONNECTION FAILED: " << error; });
        connect(connection, &SMBConnection::info, this, &SyncEngine::on_Info);
    } else {
        LOG_WARNING << "SMB Connection context is not initialized:" << connection->errorString();
    }
    emit print_detail(tr("connecting to smb://%1/%2/%3").arg(server, share, rootFolder));
    connection->setup(server, user, password, share, rootFolder);
    if (connection->isConnected())
        emit userrequest(0, QString());
    else
        emit userrequest(1, tr("Destination folder not available..."));
    reconnectCountdown = ReconnectHeartbeats;

    // The old database holds the old connection: both go together, after
    // the new pair is in place.
    auto *database = new SMBFolderWrapper(connection);
    database->setup(QString(), folderSets(syncEntry.includeList), folderSets(syncEntry.excludeList),
                    folderSets(syncEntry.excludePatternList));
    SMBConnection *oldConnection = smbConnection;
    installDestination(database);
    smbConnection = connection;
    delete oldConnection;
    loadBaseline(*destinationFolder, false);
}

bool SyncEngine::smbDestinationAvailable()
{
    if (!smbConnection) {
        unavailableWhy.clear();
        return false;
    }
    if (!smbConnection->isConnected()) {
        // The heartbeat tries at a modest rate; a pass the user or a
        // schedule asks for tries at once.
        const bool fromHeartbeat = heartbeatTimer && sender() == heartbeatTimer;
        if (fromHeartbeat && reconnectCountdown > 0) {
            --reconnectCountdown;
            unavailableWhy = tr("The share %1 cannot be reached.").arg(smbConnection->share());
            return false;
        }
        reconnectCountdown = ReconnectHeartbeats;
        smbConnection->connectShare();
        if (!smbConnection->isConnected()) {
            unavailableWhy = tr("The share %1 cannot be reached.").arg(smbConnection->share());
            return false;
        }
    }
    SMBDirectory top(smbConnection, QString(), QString());
    switch (top.presence()) {
    case SMBObject::Present:
        return true;
    case SMBObject::Absent:
        unavailableWhy = tr("The folder %1 does not exist on the share %2.")
                             .arg(smbConnection->rootPath(), smbConnection->share());
        return false;
    case SMBObject::Unknown:
        break;
    }
    // The share stopped answering: from now on it is tried at the modest rate.
    LOG_INFO << "share no longer answers:" << top.errorString();
    smbConnection->disconnectShare();
    reconnectCountdown = ReconnectHeartbeats;
    unavailableWhy = tr("The share %1 cannot be reached.").arg(smbConnection->share());
    return false;
}

void SyncEngine::reportCopyFailure(const QString &relPath, bool toDestination, int result)
{
    LOG_WARNING << "copy failed" << relPath << "result" << result;
    emit print_detail(
        (toDestination
             ? tr("Could not copy %1 to the destination (error %2); it is tried again at the next sync.")
             : tr("Could not copy %1 to the source (error %2); it is tried again at the next sync."))
            .arg(relPath)
            .arg(result));
    copyFailures.append({relPath, toDestination});
}

// A folder that could not be made leaves the other side's table, so the
// next scan finds it as new and the pass makes it again.
void SyncEngine::failFolder(const QString &relPath, bool onDestination)
{
    LOG_WARNING << "could not make folder" << relPath << (onDestination ? "on destination" : "on source");
    emit print_detail(
        (onDestination
             ? tr("Could not make the folder %1 on the destination; it is tried again at the next "
                  "sync.")
             : tr("Could not make the folder %1 on the source; it is tried again at the next sync."))
            .arg(relPath));
    (onDestination ? sourceFolder : *destinationFolder).folders.remove(relPath);
    baselineChanged = true;
}

bool SyncEngine::markSmbConflict(const QString &relPath)
{
    QString conflict;
    // The rename refuses an existing name, so an earlier conflict copy is
    // never overwritten.
    if (!conflictRenameOnSide(true, relPath, &conflict)) {
        emit print_detail(
            tr("Could not rename %1 to its conflict name; it is not overwritten.").arg(relPath));
        filesToCopyToDestination.removeAll(relPath);
        copyFailures.append({relPath, true});
        return false;
    }
    destinationFolder->files.remove(relPath);
    destinationFolder->updateFile(conflict, New);
    filesToCopyToSource.append(conflict);
    return true;
}

int SyncEngine::uploadToShare(const QString &relPath)
{
    QString error;
    SMBEntry written;
    const int result =
        SMBFile::upload(smbConnection, sourceRoot + relPath, relPath, plainFlag(abortFlag), &error, &written);
    if (result == SMBFile::CopyDone)
        static_cast<SMBFolderWrapper *>(destinationFolder)->recordUpload(written, Unchanged);
    else
        LOG_WARNING << "upload of" << relPath << "failed:" << error;
    return result;
}

int SyncEngine::downloadFromShare(const QString &relPath, QString *error)
{
    return downloadIntoSource(
        relPath,
        [&](const QString &into) {
            return SMBFile::download(smbConnection, relPath, into, plainFlag(abortFlag), error);
        },
        error);
}

// The deletion proposals of the SMB and vault passes: files and folders on
// the destination when the job allows deletions there, then files and
// folders on the source for two-way jobs. Every path stays in the baseline,
// proposed or not, until a deletion answer removes it. False on abort.
bool SyncEngine::proposeRemoteDeletions()
{
    struct Round
    {
        QStringList *list;
        bool onDestination;
        int type;
    };
    const Round rounds[] = {{&filesToDeleteOnDestination, true, DeleteRequest::File},
                            {&foldersToDeleteOnDestination, true, DeleteRequest::Folder},
                            {&filesToDeleteOnSource, false, DeleteRequest::File},
                            {&foldersToDeleteOnSource, false, DeleteRequest::Folder}};
    for (const Round &round : rounds) {
        const bool allowed =
            round.onDestination ? syncEntry.allowDeletionsOnDestination : syncEntry.allowChangesBackToSource;
        for (const QString &p : qAsConst(*round.list))
            (round.type == DeleteRequest::File ? keptFiles : keptFolders).insert(p);
        if (!allowed)
            continue;
        while (!round.list->isEmpty()) {
            const QString p = round.list->takeFirst();
            const char *what = round.type == DeleteRequest::File ? "file" : "path";
            if (round.onDestination) {
                LOG_DEBUG << "need to delete" << what << "from destination" << p;
                emit print_detail(tr("delete from destination %1").arg(p));
            } else {
                LOG_DEBUG << "need to delete" << what << "from source" << sourceRoot + p;
                emit print_detail(tr("delete from source %1").arg(sourceRoot + p));
            }
            emit promptDelete(DeleteRequest{p, round.type, round.onDestination ? 1 : 0, 1});
            if (abortFlag)
                return false;
        }
    }
    return true;
}

void SyncEngine::endRemotePass()
{
    finishBaseline();
    writeBaseline();
    state = EngineState::Idle;
    lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
    emit print_detail(tr("finish"));
    emit processstep_changed(tr("Done"));
    emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
    emit passFinished(state);
}

void SyncEngine::getInSyncSMBShare()
{
    qDebug() << "getInSyncSMBShare();";
    abortFlag = false;
    if (stopMark)
        abortFlag = true;
    state = EngineState::Running;
    emit state_changed(EngineState::Running);
    emit print_detail(tr("start"));
    emit filesonsrc_changed(0);
    emit filesondst_changed(0);
    emit filestocopy_changed(0);
    emit filestodel_changed(0);
    copyFailures.clear();
    keptFiles.clear();
    keptFolders.clear();
    const bool twoWay = syncEntry.allowChangesBackToSource;

    emit processstep_changed(tr("Scanning..."));
    sourceFolder.update(false);
    destinationFolder->update(false);
    if (!destinationFolder->initialised || !QFileInfo(sourceRoot).isDir()) {
        LOG_WARNING << "a side could not be read during the scan";
        emit userrequest(1, tr("Source or destination folder not available..."));
        return abortPass();
    }

    emit processstep_changed(tr("Synchronizing..."));
    folderCompare(&sourceFolder, destinationFolder);
    for (int n : qAsConst(comparisonCounts)) {
        if (n > 0)
            baselineChanged = true;
    }
    if (abortFlag)
        return abortPass();

    while (!conflictsToMarkOnDestination.isEmpty()) {
        markSmbConflict(conflictsToMarkOnDestination.takeFirst());
        if (abortFlag)
            return abortPass();
    }
    if (twoWay) {
        while (!conflictsToMarkOnSource.isEmpty()) {
            markConflict(false, conflictsToMarkOnSource.takeFirst());
            if (abortFlag)
                return abortPass();
        }
    } else {
        conflictsToMarkOnSource.clear();
    }

    while (!foldersToMakeOnDestination.isEmpty()) {
        const QString p = foldersToMakeOnDestination.takeFirst();
        LOG_DEBUG << "need to make path on destination" << p;
        SMBDirectory top(smbConnection, QString(), QString());
        if (top.mkPath(p)) {
            qDebug() << "SMB MKPATH SUCCESS:" << p;
            auto it = sourceFolder.folders.find(p);
            if (it != sourceFolder.folders.end())
                it->state = Unchanged;
            destinationFolder->updateFolder(p, Unchanged);
        } else {
            qDebug() << "SMB MKPATH FAILED:" << top.errorString();
            failFolder(p, true);
        }
        if (abortFlag)
            return abortPass();
    }
    while (!foldersToMakeOnSource.isEmpty()) {
        const QString p = foldersToMakeOnSource.takeFirst();
        const QString full = PathGuard::join(sourceRoot, p);
        LOG_DEBUG << "need to make path on source" << sourceRoot + p;
        if (!full.isEmpty())
            FileUtils::mkPath(full);
        if (!full.isEmpty() && QFileInfo(full).isDir()) {
            auto it = destinationFolder->folders.find(p);
            if (it != destinationFolder->folders.end())
                it->state = Unchanged;
            sourceFolder.updateFolder(p, Unchanged);
        } else {
            failFolder(p, false);
        }
        if (abortFlag)
            return abortPass();
    }

    while (!filesToCopyToDestination.isEmpty()) {
        const QString p = filesToCopyToDestination.takeFirst();
        const QString full = sourceRoot + p;
        LOG_DEBUG << "need to copy" << full << "to destination";
        emit print_detail(tr("Copy %1 from source to destination").arg(full));
        emit userrequest(3, full);
        if (syncEntry.keepVersionsOnDestination && SMBFile(smbConnection, p).exists())
            qWarning() << "SAVING FILES IN SMB TRASHBIN IS NOT IMPLEMENTED";
        const int result = uploadToShare(p);
        emit userrequest(3, QString());
        if (abortFlag || result == SMBFile::CopyAborted)
            return abortPass();
        if (result != SMBFile::CopyDone)
            reportCopyFailure(p, true, result);
    }

    if (twoWay) {
        while (!filesToCopyToSource.isEmpty()) {
            const QString p = filesToCopyToSource.takeFirst();
            const QString full = PathGuard::join(sourceRoot, p);
            LOG_DEBUG << "need to copy" << p << "from destination to source" << full;
            emit print_detail(tr("Copy %1 from destination to source %2").arg(p, full));
            emit userrequest(4, p);
            QString error;
            const int result = downloadFromShare(p, &error);
            emit userrequest(4, QString());
            if (abortFlag || result == SMBFile::CopyAborted)
                return abortPass();
            if (result == SMBFile::CopyDone) {
                recordCopy(p, false);
            } else {
                LOG_WARNING << "download of" << p << "failed:" << error;
                reportCopyFailure(p, false, result);
            }
        }
    }

    if (!proposeRemoteDeletions())
        return abortPass();
    endRemotePass();
}

void SyncEngine::reportFailedDelete(const QString &what)
{
    emit print_detail(tr("Could not delete %1.").arg(what));
    emit userrequest(1, tr("Could not delete %1.").arg(what));
}

void SyncEngine::forgetDeletedEntry(const DeleteRequest &request)
{
    if (request.type != DeleteRequest::File) {
        destinationFolder->removeFolder(request.path);
        sourceFolder.removeFolder(request.path);
        removedFolders.insert(request.path);
    } else {
        destinationFolder->removeFile(request.path);
        sourceFolder.removeFile(request.path);
    }
    lastDeleteOutcome = DeleteDone;
    baselineChanged = true;
    scheduleStateWrite();
}

// A removal on the share is carried out only when the entry there is still
// the kind and the content the destination table recorded; a failed removal
// or a share that cannot say keeps both tables as they were.
void SyncEngine::answerSmbDelete(const DeleteRequest &request)
{
    if (!smbConnection || !PathGuard::isSafeRelativePath(request.path)) {
        LOG_WARNING << "delete on the share refused:" << request.path;
        reportFailedDelete(request.path);
        return;
    }
    const bool isFolderRequest = request.type != DeleteRequest::File;
    SMBFile file(smbConnection, request.path);
    if (file.presence() == SMBObject::Unknown) {
        qWarning() << "ERROR: File " << file.relativePath() << "was not removed:" << file.errorString();
        reportFailedDelete(request.path);
        return;
    }
    if (file.presence() == SMBObject::Present) {
        if (file.isDir() != isFolderRequest) {
            LOG_WARNING << "delete request for" << request.path << "names the wrong kind of entry, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(
                tr("%1 is no longer what was proposed for deletion; it was not deleted.").arg(request.path));
            return;
        }
        if (file.isDir()) {
            SMBDirectory dir(smbConnection, request.path, QString());
            SMBDirIterator walk(&dir, SMBDirectory::All, true);
            bool unsynced = !walk.isComplete();
            while (!unsynced && walk.hasNext()) {
                const SMBEntry e = walk.next();
                if (e.type == SMBEntry::File && !isTemporaryCopyName(e.name))
                    unsynced = !matchesRecord(destinationFolder->files, e.path, e.size, e.modified);
            }
            if (unsynced) {
                LOG_WARNING << "delete of" << request.path
                            << "on the share would remove unsynced data, skipped";
                lastDeleteOutcome = DeleteRefused;
                emit print_detail(
                    tr("%1 holds changes that were never synced; it was not deleted.").arg(request.path));
                return;
            }
            if (!dir.removeRecursively()) {
                qWarning() << "ERROR: Dir " << dir.path() << "was not removed:" << dir.errorString();
                reportFailedDelete(request.path);
                return;
            }
        } else {
            if (!matchesRecord(destinationFolder->files, request.path, file.size(), file.lastModified())) {
                LOG_WARNING << "delete of" << request.path
                            << "on the share would remove unsynced data, skipped";
                lastDeleteOutcome = DeleteRefused;
                emit print_detail(
                    tr("%1 holds changes that were never synced; it was not deleted.").arg(request.path));
                return;
            }
            if (!file.remove()) {
                qWarning() << "ERROR: File " << file.relativePath()
                           << "was not removed:" << file.errorString();
                reportFailedDelete(request.path);
                return;
            }
        }
    }
    forgetDeletedEntry(request);
}
