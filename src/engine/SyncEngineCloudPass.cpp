// Jobs whose destination is a folder of a cloud account (Dropbox, Google
// Drive, OneDrive): the connection and its folder database, availability,
// the pass and the deletion answers in the account.
//
// The pass has the order of the direct pass. Uploads are finished only when
// every piece was accepted and downloads go into a temporary file renamed
// over the target when complete (CloudTransfer), so a failed transfer changes
// nothing; it is reported and kept out of the new baseline, and the next pass
// tries it again. An account that cannot be listed whole stops the pass: the
// destination table stays as it was and nothing is proposed for deletion.
//
// Every cloud request waits in a nested event loop on the job's thread, so
// deletion answers and new settings can arrive in the middle of a pass; they
// are held until the pass has ended and then carried out in their order.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <memory>
#include <sys/stat.h>

namespace {

// The cloud entry is still what the destination table recorded at the last scan.
bool matchesRecord(const FileEntryList &files, const QString &relPath, qint64 size, const QDateTime &modified)
{
    const auto it = files.constFind(relPath);
    return it != files.cend() && it->size == size && it->modified.toTime_t() == modified.toTime_t();
}

} // namespace

void SyncEngine::startCloudConnection()
{
    const int kind = syncEntry.destinationKind;
    QSharedPointer<CloudStorageConnection> connection(createCloudConnectionForKind(kind));
    connection->setToken(syncEntry.destinationOption(DestinationOption::AccessToken).toString());
    auto *database = new CloudFolderWrapper(connection, kind);
    // The set-up asks the account for the folder and waits in a nested event
    // loop; the pair goes in only afterwards, so a pass that starts meanwhile
    // finds the old pair or none.
    database->setup(syncEntry.destinationPath, folderSets(syncEntry.includeList),
                    folderSets(syncEntry.excludeList), folderSets(syncEntry.excludePatternList));
    Folder *old = destinationFolder;
    destinationFolder = database;
    cloudConnection = connection;
    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::on_dstFolderChanged);
    connect(destinationFolder, &Folder::folderChanged, this, &SyncEngine::destFolderChanged);
    delete old;
    loadBaseline(*destinationFolder, false);
}

bool SyncEngine::cloudDestinationAvailable()
{
    if (cloudConnection && cloudConnection->isLinked())
        return true;
    unavailableWhy = tr("The cloud account is not authorised.");
    return false;
}

bool SyncEngine::deferWhileCloudPassRuns(const DeleteRequest &request)
{
    if ((state != EngineState::Running && !automaticBusy) ||
        !DestinationKind::isCloud(syncEntry.destinationKind))
        return false;
    LOG_DEBUG << "deletion answer held until the pass ends" << request.path;
    deferredAnswers.append(request);
    return true;
}

bool SyncEngine::deferWhileCloudPassRuns(const SyncEntry &entry)
{
    if ((state != EngineState::Running && !automaticBusy) ||
        !DestinationKind::isCloud(syncEntry.destinationKind))
        return false;
    LOG_DEBUG << "new settings held until the pass ends";
    deferredSettings.append(entry);
    return true;
}

void SyncEngine::endCloudPass(bool aborted)
{
    if (aborted) {
        abortPass();
    } else {
        finishBaseline();
        writeBaseline();
        // The destination is no local file system; only the source's device
        // is watched between passes.
        struct stat s;
        devicesKnown = ::stat(QFile::encodeName(sourceRoot).constData(), &s) == 0;
        sourceDevice = s.st_dev;
        state = EngineState::Idle;
        lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
        emit print_detail(tr("finish"));
        emit processstep_changed(tr("Done"));
        emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
        emit passFinished(state);
    }
    runDeferredRequests();
}

void SyncEngine::runDeferredRequests()
{
    // The answers first: they belong to the tables of the pass that asked.
    const QList<DeleteRequest> answers = deferredAnswers;
    deferredAnswers.clear();
    for (const DeleteRequest &request : answers)
        onAnswerDelete(request);
    if (!deferredSettings.isEmpty()) {
        const SyncEntry latest = deferredSettings.last();
        deferredSettings.clear();
        onSettings_changed(latest);
    }
}

void SyncEngine::getInSyncCloudStorage()
{
    qDebug() << "getInSyncCloudStorage();";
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
    const int kind = syncEntry.destinationKind;
    CloudStorageConnection *connection = cloudConnection.data();
    auto *cloud = static_cast<CloudFolderWrapper *>(destinationFolder);

    emit processstep_changed(tr("Scanning..."));
    sourceFolder.update(false);
    cloud->update(false);
    if (!cloud->lastScanComplete() || !QFileInfo(sourceRoot).isDir()) {
        LOG_WARNING << "a side could not be read during the scan";
        emit userrequest(1, tr("Source or destination folder not available..."));
        return endCloudPass(true);
    }

    emit processstep_changed(tr("Synchronizing..."));
    folderCompare(&sourceFolder, destinationFolder);
    for (int n : qAsConst(comparisonCounts)) {
        if (n > 0)
            baselineChanged = true;
    }
    if (abortFlag)
        return endCloudPass(true);

    auto cloudFile = [&](const QString &relPath) {
        return std::unique_ptr<CloudStorageFile>(
            createCloudFileForKind(kind, connection, destinationRoot + relPath));
    };
    auto failCopy = [this](const QString &relPath, bool toDestination, int result) {
        LOG_WARNING << "copy failed" << relPath << "result" << result;
        emit print_detail((toDestination ? tr("Could not copy %1 to the destination (error %2); it is tried "
                                              "again at the next sync.")
                                         : tr("Could not copy %1 to the source (error %2); it is tried again "
                                              "at the next sync."))
                              .arg(relPath)
                              .arg(result));
        copyFailures.append({relPath, toDestination});
    };

    while (!conflictsToMarkOnDestination.isEmpty()) {
        const QString p = conflictsToMarkOnDestination.takeFirst();
        // The rename refuses an existing name; the name is taken free of
        // earlier conflict copies all the same, so a second conflict works.
        QString conflict;
        if (!conflictRenameOnSide(true, p, &conflict)) {
            emit print_detail(tr("Could not rename %1 to its conflict name; it is not overwritten.").arg(p));
            filesToCopyToDestination.removeAll(p);
            copyFailures.append({p, true});
        } else {
            destinationFolder->files.remove(p);
            destinationFolder->updateFile(destinationRoot + conflict, New);
            filesToCopyToSource.append(conflict);
        }
        if (abortFlag)
            return endCloudPass(true);
    }
    if (twoWay) {
        while (!conflictsToMarkOnSource.isEmpty()) {
            markConflict(false, conflictsToMarkOnSource.takeFirst());
            if (abortFlag)
                return endCloudPass(true);
        }
    } else {
        conflictsToMarkOnSource.clear();
    }

    while (!foldersToMakeOnDestination.isEmpty()) {
        const QString p = foldersToMakeOnDestination.takeFirst();
        LOG_DEBUG << "need to make path on destination" << p;
        std::unique_ptr<CloudStorageDirectory> top(
            createCloudDirectoryForKind(kind, connection, QString(), syncEntry.destinationPath));
        if (top->mkPath(p)) {
            qDebug() << "CloudStorage MKPATH SUCCESS:" << p;
            auto it = sourceFolder.folders.find(p);
            if (it != sourceFolder.folders.end())
                it->state = Unchanged;
            destinationFolder->updateFolder(p, Unchanged);
        } else {
            qDebug() << "CloudStorage MKPATH FAILED:" << top->errorString();
            emit print_detail(
                tr("Could not make the folder %1 on the destination; it is tried again at the next sync.")
                    .arg(p));
            // Out of the baseline, so the next scan finds it new again.
            sourceFolder.folders.remove(p);
            baselineChanged = true;
        }
        if (abortFlag)
            return endCloudPass(true);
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
            emit print_detail(
                tr("Could not make the folder %1 on the source; it is tried again at the next sync.").arg(p));
            destinationFolder->folders.remove(p);
            baselineChanged = true;
        }
        if (abortFlag)
            return endCloudPass(true);
    }

    while (!filesToCopyToDestination.isEmpty()) {
        const QString p = filesToCopyToDestination.takeFirst();
        const QString full = sourceRoot + p;
        LOG_DEBUG << "need to copy" << full << "to destination";
        emit print_detail(tr("Copy %1 from source to destination").arg(full));
        emit userrequest(3, full);
        std::unique_ptr<CloudStorageFile> file = cloudFile(p);
        if (syncEntry.keepVersionsOnDestination && file->exists())
            qWarning() << "SAVING FILES IN CloudStorage TRASHBIN IS NOT IMPLEMENTED";
        const QDateTime modified = QFileInfo(full).lastModified().toUTC();
        const int result = CloudTransfer::upload(full, file.get(), modified, 0, &abortFlag);
        emit userrequest(3, QString());
        if (abortFlag || result == CloudTransfer::Aborted)
            return endCloudPass(true);
        if (result == CloudTransfer::Done) {
            qDebug() << "Flushed CloudStorage file:" << file->path() << " : "
                     << "TRUE";
            destinationFolder->updateFile(destinationRoot + p, Unchanged);
        } else {
            if (result == CloudTransfer::SourceError || result == CloudTransfer::OpenError)
                qWarning() << "Some of the files could not be opened for reading/writing: Source:" << full
                           << " Destination:" << file->errorString();
            failCopy(p, true, result);
        }
    }

    if (twoWay) {
        while (!filesToCopyToSource.isEmpty()) {
            const QString p = filesToCopyToSource.takeFirst();
            const QString remote = destinationRoot + p;
            LOG_DEBUG << "need to copy" << remote << "from destination to source" << sourceRoot + p;
            emit print_detail(tr("Copy %1 from destination to source %2").arg(remote, sourceRoot + p));
            emit userrequest(4, remote);
            QString error;
            const int result = downloadIntoSource(
                p,
                [&](const QString &into) {
                    return CloudTransfer::download(cloudFile(p).get(), into, &abortFlag);
                },
                &error);
            emit userrequest(4, QString());
            if (abortFlag || result == CloudTransfer::Aborted)
                return endCloudPass(true);
            if (result == CloudTransfer::Done)
                sourceFolder.updateFile(p, Unchanged);
            else
                failCopy(p, false, result);
        }
    }

    // Every path proposed or not stays in the baseline until an answer
    // removes it.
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
        for (const QString &p : qAsConst(*round.list))
            (round.type == DeleteRequest::File ? keptFiles : keptFolders).insert(p);
        if (!(round.onDestination ? syncEntry.allowDeletionsOnDestination : twoWay))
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
                return endCloudPass(true);
        }
    }
    endCloudPass(false);
}

// A removal in the account is carried out only when the entry there is still
// the kind and the content the destination table recorded; a failed removal
// or an account that cannot say keeps both tables as they were.
void SyncEngine::answerCloudDelete(const DeleteRequest &request)
{
    auto refuse = [this, &request](const QString &why) {
        LOG_WARNING << "delete in the cloud not carried out:" << request.path << why;
        emit print_detail(tr("Could not delete %1.").arg(request.path));
        emit userrequest(1, tr("Could not delete %1.").arg(request.path));
    };
    if (!cloudConnection || !PathGuard::isSafeRelativePath(request.path))
        return refuse(QStringLiteral("refused"));
    const int kind = syncEntry.destinationKind;
    const QString full = destinationRoot + request.path;
    const bool isFolderRequest = request.type != DeleteRequest::File;
    auto *cloud = static_cast<CloudFolderWrapper *>(destinationFolder);
    std::unique_ptr<CloudStorageFile> file(createCloudFileForKind(kind, cloudConnection.data(), full));
    if (file->lookupFailed()) {
        qWarning() << "ERROR: File " << file->path() << "was not removed:" << file->errorString();
        return refuse(file->errorString());
    }
    if (file->exists()) {
        if (file->isDir() != isFolderRequest) {
            LOG_WARNING << "delete request for" << request.path << "names the wrong kind of entry, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(
                tr("%1 is no longer what was proposed for deletion; it was not deleted.").arg(request.path));
            return;
        }
        if (file->isDir()) {
            std::unique_ptr<CloudStorageDirectory> dir(
                createCloudDirectoryForKind(kind, cloudConnection.data(), QString(), full));
            const CloudStorageEntryList listed = dir->entryList(CloudStorageDirectory::Files, true);
            if (!dir->lastResult())
                return refuse(dir->errorString());
            for (const CloudStorageEntry &entry : listed) {
                if (!matchesRecord(destinationFolder->files, cloud->relativePath(entry.path()), entry.size(),
                                   entry.lastModified())) {
                    LOG_WARNING << "delete of" << full << "would remove unsynced data, skipped";
                    lastDeleteOutcome = DeleteRefused;
                    emit print_detail(
                        tr("%1 holds changes that were never synced; it was not deleted.").arg(request.path));
                    return;
                }
            }
            if (!dir->removeRecursively()) {
                qWarning() << "ERROR: Dir " << dir->path() << "was not removed:" << dir->errorString();
                return refuse(dir->errorString());
            }
        } else {
            if (!matchesRecord(destinationFolder->files, request.path, file->size(), file->lastModified())) {
                LOG_WARNING << "delete of" << full << "would remove unsynced data, skipped";
                lastDeleteOutcome = DeleteRefused;
                emit print_detail(
                    tr("%1 holds changes that were never synced; it was not deleted.").arg(request.path));
                return;
            }
            if (!file->remove()) {
                qWarning() << "ERROR: File " << file->path() << "was not removed:" << file->errorString();
                return refuse(file->errorString());
            }
        }
    }
    if (isFolderRequest) {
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
