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

#include <algorithm>
#include <thread>
#include <vector>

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
// Runs on the pass's copy workers: reads the record and the roots only.
// folderSeen is the worker's last folder found or made, so a folder of many
// files is looked up once.
int SyncEngine::copyFile(const QString &relPath, bool toDestination, QString &folderSeen)
{
    const QString from = (toDestination ? sourceRoot : destinationRoot) + relPath;
    const QString root = toDestination ? destinationRoot : sourceRoot;
    const QString to = root + relPath;
    const bool keep = toDestination ? syncEntry.keepVersionsOnDestination : syncEntry.keepVersionsOnSource;
    const int versions = toDestination ? syncEntry.destinationVersions : syncEntry.sourceVersions;

    const QFileInfo target(to);
    const QString folder = target.absolutePath();
    if (folder != folderSeen) {
        if (!QFileInfo(folder).isDir())
            FileUtils::mkPath(folder);
        folderSeen = folder;
    }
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

// The receiving side's entry after a good copy: the copy carries the
// sender's size and its modification time in whole seconds, as the scan saw
// them, so no second look at the disk is needed.
void SyncEngine::recordCopy(const QString &relPath, bool toDestination)
{
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    Folder &receiver = toDestination ? *destinationFolder : sourceFolder;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend() || !it->modified.isValid()) {
        receiver.updateFile(relPath, Unchanged);
        return;
    }
    const qint64 seconds = it->modified.toSecsSinceEpoch();
    receiver.files.insert(relPath, FileEntry(it->relPath, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC),
                                             it->size, Unchanged));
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

bool SyncEngine::copyAll(QStringList &list, bool toDestination)
{
    const QStringList items = list;
    list.clear();
    const int count = items.size();
    if (count == 0)
        return true;
    // Small files cost mostly file creation in the kernel, which several
    // copies in flight overlap. Trash rotation renames version folders that
    // files share, so with versions kept the copies run one at a time.
    const bool keep = toDestination ? syncEntry.keepVersionsOnDestination : syncEntry.keepVersionsOnSource;
    const int workers = keep ? 1 : qBound(1, int(std::thread::hardware_concurrency()), 4);
    const int noticeType = toDestination ? 3 : 4;
    std::vector<int> results(size_t(count), -1);
    std::atomic<int> next{0};
    auto work = [&] {
        QString folderSeen;
        for (int i = next++; i < count && !abortFlag; i = next++) {
            const QString &p = items.at(i);
            const QString from = (toDestination ? sourceRoot : destinationRoot) + p;
            if (toDestination) {
                LOG_DEBUG << "need to copy" << from << "to destination";
                emit print_detail(tr("Copy %1 from source to destination").arg(from));
            } else {
                LOG_DEBUG << "need to copy" << from << "from destination to source" << sourceRoot + p;
                emit print_detail(tr("Copy %1 from destination to source %2").arg(from, sourceRoot + p));
            }
            emit userrequest(noticeType, from);
            results[size_t(i)] = copyFile(p, toDestination, folderSeen);
            emit userrequest(noticeType, QString());
        }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < qMin(workers, count); ++k)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();

    if (abortFlag || std::find(results.begin(), results.end(), int(FileUtils::CopyAborted)) != results.end())
        return false;
    for (int i = 0; i < count; ++i) {
        const QString &p = items.at(i);
        if (results[size_t(i)] == FileUtils::CopyDone) {
            recordCopy(p, toDestination);
            continue;
        }
        const QString from = (toDestination ? sourceRoot : destinationRoot) + p;
        LOG_WARNING << "copy failed" << from << "result" << results[size_t(i)];
        emit print_detail((toDestination
                               ? tr("Could not copy %1 to the destination (error %2); it is tried again "
                                    "at the next sync.")
                               : tr("Could not copy %1 to the source (error %2); it is tried again at the "
                                    "next sync."))
                              .arg(from)
                              .arg(results[size_t(i)]));
        copyFailures.append({p, toDestination});
    }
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

// The start of every pass but the peer link's.
void SyncEngine::beginPass()
{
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
}

// The comparison of a pass; any work at all makes the baseline change.
void SyncEngine::compareForPass()
{
    emit processstep_changed(tr("Synchronizing..."));
    folderCompare(&sourceFolder, destinationFolder);
    for (int n : qAsConst(comparisonCounts)) {
        if (n > 0)
            baselineChanged = true;
    }
}

void SyncEngine::getInSyncDirect()
{
    beginPass();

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

    compareForPass();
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

    if (!copyAll(filesToCopyToDestination, true))
        return abortPass();
    if (syncEntry.allowChangesBackToSource) {
        if (!copyAll(filesToCopyToSource, false))
            return abortPass();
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
