// The pass of the destinations that are no local file system: an SMB share,
// a vault and a cloud account. It has the order of the direct pass; the
// destination's own operations come from the side operations of its kind
// (SyncEngineSides.cpp). Every transfer replaces its target only when
// complete, so a failed copy changes nothing: it is reported and kept out of
// the new baseline, and the next pass tries it again. A destination that
// cannot be read whole stops the pass before anything is compared, so it
// never reads as deletions.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/vault/VaultFileUtils.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// The name of the destination kind in the toolkit's debug and warning lines.
const char *kindLabel(int kind)
{
    if (kind == DestinationKind::SmbShare)
        return "SMB";
    if (kind == DestinationKind::Vault)
        return "COFFREX";
    return "CloudStorage";
}

} // namespace

void SyncEngine::getInSyncSMBShare()
{
    qDebug() << "getInSyncSMBShare();";
    runRemotePass();
}

void SyncEngine::getInSyncCoffrex()
{
    runRemotePass();
}

void SyncEngine::getInSyncCloudStorage()
{
    qDebug() << "getInSyncCloudStorage();";
    runRemotePass();
}

QString SyncEngine::destinationShown(const QString &relPath) const
{
    if (syncEntry.destinationKind == DestinationKind::Vault)
        return VaultFileUtils::vaultPathOf(relPath);
    if (DestinationKind::isCloud(syncEntry.destinationKind))
        return destinationRoot + relPath;
    return relPath;
}

bool SyncEngine::destinationReadWhole() const
{
    switch (syncEntry.destinationKind) {
    case DestinationKind::Vault:
        return vaultHandle && destinationFolder->initialised;
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        return static_cast<const CloudFolderWrapper *>(destinationFolder)->lastScanComplete();
    default:
        return destinationFolder->initialised;
    }
}

void SyncEngine::abortRemotePass()
{
    if (syncEntry.destinationKind == DestinationKind::Vault)
        abortVaultPass();
    else if (DestinationKind::isCloud(syncEntry.destinationKind))
        endCloudPass(true);
    else
        abortPass();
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

bool SyncEngine::markRemoteConflict(const QString &relPath)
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
    recordOnSide(true, conflict, false, New);
    filesToCopyToSource.append(conflict);
    return true;
}

// The deletion proposals: files and folders on the destination when the job
// allows deletions there, then files and folders on the source for two-way
// jobs. Every path stays in the baseline, proposed or not, until a deletion
// answer removes it. False on abort.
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
    if (DestinationKind::isCloud(syncEntry.destinationKind))
        return endCloudPass(false);
    finishBaseline();
    writeBaseline();
    state = EngineState::Idle;
    lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
    emit print_detail(tr("finish"));
    emit processstep_changed(tr("Done"));
    emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
    emit passFinished(state);
}

void SyncEngine::runRemotePass()
{
    beginPass();
    const bool twoWay = syncEntry.allowChangesBackToSource;
    const char *label = kindLabel(syncEntry.destinationKind);

    if (syncEntry.destinationKind == DestinationKind::Vault)
        TrashBin::prune(sourceRoot, TrashFolderName,
                        syncEntry.keepVersionsOnSource ? syncEntry.sourceVersions : 0);

    emit processstep_changed(tr("Scanning..."));
    sourceFolder.update(false);
    destinationFolder->update(false);
    if (!destinationReadWhole() || !QFileInfo(sourceRoot).isDir()) {
        LOG_WARNING << "a side could not be read during the scan";
        emit userrequest(1, tr("Source or destination folder not available..."));
        return abortRemotePass();
    }

    compareForPass();
    if (abortFlag)
        return abortRemotePass();

    while (!conflictsToMarkOnDestination.isEmpty()) {
        markRemoteConflict(conflictsToMarkOnDestination.takeFirst());
        if (abortFlag)
            return abortRemotePass();
    }
    if (twoWay) {
        while (!conflictsToMarkOnSource.isEmpty()) {
            markConflict(false, conflictsToMarkOnSource.takeFirst());
            if (abortFlag)
                return abortRemotePass();
        }
    } else {
        conflictsToMarkOnSource.clear();
    }

    while (!foldersToMakeOnDestination.isEmpty()) {
        const QString p = foldersToMakeOnDestination.takeFirst();
        LOG_DEBUG << "need to make path on destination" << destinationShown(p);
        if (makeFolderOnSide(true, p)) {
            qDebug() << label << "MKPATH SUCCESS:" << p;
            auto it = sourceFolder.folders.find(p);
            if (it != sourceFolder.folders.end())
                it->state = Unchanged;
            destinationFolder->updateFolder(p, Unchanged);
        } else {
            qDebug() << label << "MKPATH FAILED:" << p;
            failFolder(p, true);
        }
        if (abortFlag)
            return abortRemotePass();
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
            return abortRemotePass();
    }

    while (!filesToCopyToDestination.isEmpty()) {
        const QString p = filesToCopyToDestination.takeFirst();
        const QString full = sourceRoot + p;
        LOG_DEBUG << "need to copy" << full << "to destination";
        emit print_detail(tr("Copy %1 from source to destination").arg(full));
        emit userrequest(3, full);
        // No versions are kept on these destinations: the file is replaced.
        if (syncEntry.keepVersionsOnDestination && lookOnSide(true, p).presence == SideLook::Present)
            qWarning().noquote()
                << QStringLiteral("SAVING FILES IN %1 TRASHBIN IS NOT IMPLEMENTED").arg(label);
        const int result = carryFile(p, true);
        emit userrequest(3, QString());
        if (abortFlag || result == FileUtils::CopyAborted)
            return abortRemotePass();
        if (result != FileUtils::CopyDone)
            reportCopyFailure(p, true, result);
    }

    if (twoWay) {
        while (!filesToCopyToSource.isEmpty()) {
            const QString p = filesToCopyToSource.takeFirst();
            const QString shown = destinationShown(p);
            LOG_DEBUG << "need to copy" << shown << "from destination to source" << sourceRoot + p;
            emit print_detail(tr("Copy %1 from destination to source %2").arg(shown, sourceRoot + p));
            emit userrequest(4, shown);
            const int result = carryFile(p, false);
            emit userrequest(4, QString());
            if (abortFlag || result == FileUtils::CopyAborted)
                return abortRemotePass();
            if (result != FileUtils::CopyDone)
                reportCopyFailure(p, false, result);
        }
    }

    if (!proposeRemoteDeletions())
        return abortRemotePass();
    endRemotePass();
}
