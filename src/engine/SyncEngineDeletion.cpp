// The answers to deletion prompts: the one place where the engine deletes a
// file or folder because it disappeared on the other side. A request is
// carried out only when it passed the root guard, names the kind of entry
// that now stands at the path, and would remove nothing that was never
// synced; a removal that fails leaves both databases as they were.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>

bool SyncEngine::holdsUnsyncedEntries(const Folder &side, const QString &absoluteFolder,
                                      const QString &relFolder) const
{
    QDirIterator walk(absoluteFolder,
                      QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isDir() && !info.isSymLink())
            continue;
        if (isTemporaryCopyName(info.fileName()))
            continue;
        const QString rel =
            relFolder + QLatin1Char('/') + info.absoluteFilePath().mid(absoluteFolder.size() + 1);
        if (!matchesRecord(side.files, rel, info.size(), info.lastModified())) {
            LOG_INFO << "not synced:" << rel;
            return true;
        }
    }
    return false;
}

// The entry leaves both databases once it is gone from its side.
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

void SyncEngine::reportFailedDelete(const QString &what)
{
    emit print_detail(tr("Could not delete %1.").arg(what));
    emit userrequest(1, tr("Could not delete %1.").arg(what));
}

void SyncEngine::onAnswerDelete(DeleteRequest request)
{
    LOG_DEBUG << "confirmation on" << request.path << request.onDestination;
    // Until a branch below says otherwise, the entry stays and the removal
    // counts as failed.
    lastDeleteOutcome = DeleteFailed;
    if (request.skip != 0) {
        lastDeleteOutcome = DeleteRefused;
        LOG_DEBUG << "skipping" << request.path << request.onDestination;
        return;
    }
    if (deferWhileCloudPassRuns(request)) {
        lastDeleteOutcome = DeleteRefused;
        return;
    }
    answerDelete(request);
}

void SyncEngine::answerDelete(const DeleteRequest &request)
{
    lastDeleteOutcome = DeleteFailed;
    const bool onDestination = request.onDestination != 0;
    if (onDestination && syncEntry.destinationKind != DestinationKind::LocalFolder &&
        syncEntry.destinationKind != DestinationKind::FlashDrive &&
        syncEntry.destinationKind != DestinationKind::NetworkPeer) {
        answerRemoteDelete(request);
        return;
    }

    const QString root = onDestination ? destinationRoot : sourceRoot;
    QString error;
    const QString full = PathGuard::join(root, request.path, &error);
    if (full.isEmpty() || root == QLatin1String("/") || !PathGuard::isInside(root, full, false)) {
        LOG_WARNING << "illegal delete refused:" << root + request.path << error;
        lastDeleteOutcome = DeleteRefused;
        emit illegalDeleteNotice(QCoreApplication::applicationName() + QLatin1Char(' ') + tr("Problem"),
                                 tr("illegal delete") + root + request.path);
        return;
    }

    const bool isFolderRequest = request.type != DeleteRequest::File;
    Folder &side = onDestination ? *destinationFolder : sourceFolder;
    const QFileInfo info(full);
    const bool present = info.exists() || info.isSymLink();
    if (present) {
        const bool isFolder = info.isDir() && !info.isSymLink();
        if (isFolder != isFolderRequest) {
            LOG_WARNING << "delete request for" << full << "names the wrong kind of entry, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(
                tr("%1 is no longer what was proposed for deletion; it was not deleted.").arg(full));
            return;
        }
        const bool unsynced =
            isFolder ? holdsUnsyncedEntries(side, full, request.path)
                     : !matchesRecord(side.files, request.path, info.size(), info.lastModified());
        if (unsynced) {
            LOG_WARNING << "delete of" << full << "would remove unsynced data, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(tr("%1 holds changes that were never synced; it was not deleted.").arg(full));
            return;
        }
        const bool keep =
            onDestination ? syncEntry.keepVersionsOnDestination : syncEntry.keepVersionsOnSource;
        const int versions = onDestination ? syncEntry.destinationVersions : syncEntry.sourceVersions;
        if (keep && !isFolder)
            TrashBin::moveToTrash(root, TrashFolderName, full, versions);
        if (QFileInfo::exists(full) || QFileInfo(full).isSymLink())
            FileUtils::remove(full);
        if (QFileInfo::exists(full) || QFileInfo(full).isSymLink()) {
            LOG_WARNING << "could not delete" << full;
            reportFailedDelete(full);
            return;
        }
    }

    forgetDeletedEntry(request);
}
