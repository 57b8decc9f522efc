// The pass of jobs whose destination the computer opens directly: a local
// folder or a folder on a flash drive. It rescans both sides (in parallel),
// compares, and works the lists off in a fixed order: conflict copies, new
// folders, copies both ways, then the deletions, which it only proposes.
//
// A file that cannot be copied is reported and kept out of the new baseline,
// so the next pass tries it again; an abort ends the pass without writing
// the state file and puts the tables back to the last baseline.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <thread>

namespace {

QMutex failingCopiesMutex;
QHash<QString, int> failingCopies;
std::atomic<bool> failingCopiesSet{false};

int copyResultForTesting(const QString &target)
{
    if (!failingCopiesSet.load(std::memory_order_relaxed))
        return FileUtils::CopyDone;
    QMutexLocker lock(&failingCopiesMutex);
    return failingCopies.value(target, FileUtils::CopyDone);
}

} // namespace

void SyncEngine::setFailingCopyTargetsForTesting(const QHash<QString, int> &targetResults)
{
    QMutexLocker lock(&failingCopiesMutex);
    failingCopies = targetResults;
    failingCopiesSet = !targetResults.isEmpty();
}

// Copies one file between the roots. With versions kept on the receiving
// side, the old file goes into the trash only once the new copy is complete,
// so a failed copy never leaves the path empty.
int SyncEngine::copyFile(const QString &relPath, bool toDestination)
{
    const QString from = (toDestination ? sourceRoot : destinationRoot) + relPath;
    const QString root = toDestination ? destinationRoot : sourceRoot;
    const QString to = root + relPath;
    const bool keep = toDestination ? syncEntry.keepVersionsOnDestination : syncEntry.keepVersionsOnSource;
    const int versions = toDestination ? syncEntry.destinationVersions : syncEntry.sourceVersions;

    const QFileInfo target(to);
    const QString folder = target.absolutePath();
    if (!QFileInfo(folder).isDir())
        FileUtils::mkPath(folder);
    const int forced = copyResultForTesting(to);
    if (forced != FileUtils::CopyDone)
        return forced;
    if (!keep || !(target.exists() || target.isSymLink()))
        return FileUtils::copy(from, to, &abortFlag);

    const QString temporary = folder + QLatin1Char('/') + temporaryCopyName(target.fileName());
    const int result = FileUtils::copy(from, temporary, &abortFlag);
    if (result != FileUtils::CopyDone)
        return result;
    if (!TrashBin::moveToTrash(root, TrashFolderName, to, versions) && QFileInfo::exists(to)) {
        LOG_WARNING << "could not keep the old version of" << to;
        FileUtils::remove(temporary);
        return FileUtils::CopyWriteError;
    }
    if (!FileUtils::move(temporary, to)) {
        LOG_WARNING << "could not move the new copy into place" << to;
        FileUtils::move(root + TrashFolderName + QLatin1String("/1/") + relPath, to);
        FileUtils::remove(temporary);
        return FileUtils::CopyWriteError;
    }
    return FileUtils::CopyDone;
}

// Gives the losing copy its conflict name. False when the rename failed:
// the copy that would replace the losing version is then dropped.
bool SyncEngine::markConflict(bool onDestination, const QString &relPath)
{
    const QString root = onDestination ? destinationRoot : sourceRoot;
    Folder &side = onDestination ? *destinationFolder : sourceFolder;
    const QString conflict = FileUtils::genConflictName(relPath, root);
    LOG_DEBUG << "need to mark conflict" << relPath << "into" << conflict;
    if (!FileUtils::rename(root + relPath, root + conflict)) {
        LOG_WARNING << "conflict rename failed" << root + relPath;
        emit print_detail(
            tr("Could not rename %1 to its conflict name; it is not overwritten.").arg(root + relPath));
        QStringList &copies = onDestination ? filesToCopyToDestination : filesToCopyToSource;
        copies.removeAll(relPath);
        copyFailures.append({relPath, onDestination});
        return false;
    }
    side.files.remove(relPath);
    side.updateFile(conflict, New);
    (onDestination ? filesToCopyToSource : filesToCopyToDestination).append(conflict);
    return true;
}

void SyncEngine::abortPass()
{
    state = EngineState::Stopped;
    // The tables hold marks of a pass that did not complete; the next pass
    // starts from the last baseline again.
    loadBaseline(sourceFolder, false);
    loadBaseline(*destinationFolder, false);
    lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
    emit userrequest(0, QString());
    emit processstep_changed(tr("Aborted"));
    emit print_detail(tr("done"));
    emit passFinished(state);
}

void SyncEngine::getInSyncDirect()
{
    abortFlag = false;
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

    if (syncEntry.destinationKind == DestinationKind::FlashDrive)
        setupDestinationFolder(syncEntry, destinationRoot);

    TrashBin::prune(sourceRoot, TrashFolderName,
                    syncEntry.keepVersionsOnSource ? syncEntry.sourceVersions : 0);
    TrashBin::prune(destinationRoot, TrashFolderName,
                    syncEntry.keepVersionsOnDestination ? syncEntry.destinationVersions : 0);

    emit processstep_changed(tr("Scanning..."));
    {
        // The two sides are separate trees and separate tables, so the
        // destination scan runs beside the source scan.
        Folder *destination = destinationFolder;
        std::thread scan([destination] { destination->update(false); });
        sourceFolder.update(false);
        scan.join();
    }
    if (!QFileInfo(sourceRoot).isDir() || !QFileInfo(destinationRoot).isDir()) {
        LOG_WARNING << "a side vanished during the scan";
        emit userrequest(1, tr("Source or destination folder not available..."));
        abortPass();
        return;
    }

    emit processstep_changed(tr("Synchronizing..."));
    folderCompare(&sourceFolder, destinationFolder);
    if (abortFlag)
        return abortPass();

    while (!conflictsToMarkOnDestination.isEmpty()) {
        markConflict(true, conflictsToMarkOnDestination.takeFirst());
        if (abortFlag)
            return abortPass();
    }
    if (syncEntry.allowChangesBackToSource) {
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
        LOG_DEBUG << "need to make path on destination" << destinationRoot + p;
        FileUtils::mkPath(destinationRoot + p);
        auto it = sourceFolder.folders.find(p);
        if (it != sourceFolder.folders.end())
            it->state = Unchanged;
        destinationFolder->updateFolder(p, Unchanged);
        if (abortFlag)
            return abortPass();
    }
    while (!foldersToMakeOnSource.isEmpty()) {
        const QString p = foldersToMakeOnSource.takeFirst();
        LOG_DEBUG << "need to make path on source" << sourceRoot + p;
        FileUtils::mkPath(sourceRoot + p);
        auto it = destinationFolder->folders.find(p);
        if (it != destinationFolder->folders.end())
            it->state = Unchanged;
        sourceFolder.updateFolder(p, Unchanged);
        if (abortFlag)
            return abortPass();
    }

    while (!filesToCopyToDestination.isEmpty()) {
        const QString p = filesToCopyToDestination.takeFirst();
        const QString from = sourceRoot + p;
        LOG_DEBUG << "need to copy" << from << "to destination";
        emit print_detail(tr("Copy %1 from source to destination").arg(from));
        emit userrequest(3, from);
        const int result = copyFile(p, true);
        emit userrequest(3, QString());
        if (abortFlag || result == FileUtils::CopyAborted)
            return abortPass();
        if (result != FileUtils::CopyDone) {
            LOG_WARNING << "copy to destination failed" << from << "result" << result;
            emit print_detail(
                tr("Could not copy %1 to the destination (error %2); it is tried again at the next sync.")
                    .arg(from)
                    .arg(result));
            copyFailures.append({p, true});
            continue;
        }
        destinationFolder->updateFile(p, Unchanged);
    }

    if (syncEntry.allowChangesBackToSource) {
        while (!filesToCopyToSource.isEmpty()) {
            const QString p = filesToCopyToSource.takeFirst();
            const QString from = destinationRoot + p;
            const QString to = sourceRoot + p;
            LOG_DEBUG << "need to copy" << from << "from destination to source" << to;
            emit print_detail(tr("Copy %1 from destination to source %2").arg(from, to));
            emit userrequest(4, from);
            const int result = copyFile(p, false);
            emit userrequest(4, QString());
            if (abortFlag || result == FileUtils::CopyAborted)
                return abortPass();
            if (result != FileUtils::CopyDone) {
                LOG_WARNING << "copy to source failed" << from << "result" << result;
                emit print_detail(
                    tr("Could not copy %1 to the source (error %2); it is tried again at the next sync.")
                        .arg(from)
                        .arg(result));
                copyFailures.append({p, false});
                continue;
            }
            sourceFolder.updateFile(p, Unchanged);
        }
    } else {
        filesToCopyToSource.clear();
    }

    while (!filesToDeleteOnDestination.isEmpty()) {
        const QString p = filesToDeleteOnDestination.takeFirst();
        LOG_DEBUG << "need to delete file from destination" << destinationRoot + p;
        emit print_detail(tr("delete from destination %1").arg(destinationRoot + p));
        keptFiles.insert(p);
        emit promptDelete(DeleteRequest{p, DeleteRequest::File, 1, 1});
        if (abortFlag)
            return abortPass();
    }
    while (!filesToDeleteOnSource.isEmpty()) {
        const QString p = filesToDeleteOnSource.takeFirst();
        LOG_DEBUG << "need to delete file from source" << sourceRoot + p;
        keptFiles.insert(p);
        if (syncEntry.allowChangesBackToSource) {
            emit print_detail(tr("delete from source %1").arg(sourceRoot + p));
            emit promptDelete(DeleteRequest{p, DeleteRequest::File, 0, 1});
        }
        if (abortFlag)
            return abortPass();
    }
    while (!foldersToDeleteOnDestination.isEmpty()) {
        const QString p = foldersToDeleteOnDestination.takeFirst();
        LOG_DEBUG << "need to delete path from destination" << destinationRoot + p;
        emit print_detail(tr("delete from destination %1").arg(destinationRoot + p));
        keptFolders.insert(p);
        emit promptDelete(DeleteRequest{p, DeleteRequest::Folder, 1, 1});
        if (abortFlag)
            return abortPass();
    }
    while (!foldersToDeleteOnSource.isEmpty()) {
        const QString p = foldersToDeleteOnSource.takeFirst();
        LOG_DEBUG << "need to delete path from source" << sourceRoot + p;
        keptFolders.insert(p);
        if (syncEntry.allowChangesBackToSource) {
            emit print_detail(tr("delete from source %1").arg(sourceRoot + p));
            emit promptDelete(DeleteRequest{p, DeleteRequest::Folder, 0, 1});
        }
        if (abortFlag)
            return abortPass();
    }

    finishBaseline();
    writeBaseline();
    recordDevices();
    state = EngineState::Idle;
    lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
    emit print_detail(tr("finish"));
    emit processstep_changed(tr("Done"));
    emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
    emit passFinished(state);
}
