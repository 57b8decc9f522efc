// Jobs whose destination is a folder of a cloud account (Dropbox, Google
// Drive, OneDrive): the connection and its folder database, availability,
// the end of the pass (SyncEngineRemotePass.cpp) and the deletion answers in
// the account.
//
// Uploads are finished only when every piece was accepted and downloads go
// into a temporary file renamed over the target when complete
// (CloudTransfer), so a failed transfer changes nothing. An account that
// cannot be listed whole stops the pass: the destination table stays as it
// was and nothing is proposed for deletion.
//
// Every cloud request waits in a nested event loop on the job's thread, so
// deletion answers and new settings can arrive in the middle of a pass; they
// are held until the pass has ended and then carried out in their order.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"

#include <QDebug>
#include <QFile>

#include <memory>
#include <sys/stat.h>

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
                    folderSets(syncEntry.excludeList), patternSet(syncEntry));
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

// A cloud pass or the automatic rescans may be waiting for a request in a
// nested event loop, with the databases in use.
bool SyncEngine::cloudRequestMayWait() const
{
    return (state == EngineState::Running || automaticBusy) &&
           DestinationKind::isCloud(syncEntry.destinationKind);
}

bool SyncEngine::deferWhileCloudPassRuns(const DeleteRequest &request)
{
    if (!cloudRequestMayWait())
        return false;
    LOG_DEBUG << "deletion answer held until the pass ends" << request.path;
    deferredAnswers.append(request);
    return true;
}

bool SyncEngine::deferWhileCloudPassRuns(const SyncEntry &entry)
{
    if (!cloudRequestMayWait())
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

// A removal in the account is carried out only when the entry there is still
// the kind and the content the destination table recorded; a failed removal
// or an account that cannot say keeps both tables as they were.
void SyncEngine::answerCloudDelete(const DeleteRequest &request)
{
    auto refuse = [this, &request](const QString &why) {
        LOG_WARNING << "delete in the cloud not carried out:" << request.path << why;
        reportFailedDelete(request.path);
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
    forgetDeletedEntry(request);
}
