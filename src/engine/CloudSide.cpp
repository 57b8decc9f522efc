#include "engine/CloudSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"
#include "remote/cloud/DropboxMetadata.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

namespace {

DestinationSide::Traits cloudTraits(int destinationKind)
{
    DestinationSide::Traits t;
    // Dropbox and OneDrive keep one name whatever its case; Google Drive
    // tells names apart by case (and even holds the same name twice).
    t.ignoresCase = cloudProviderForKind(destinationKind) != CloudProvider::GoogleDrive;
    t.passNote = "getInSyncCloudStorage();";
    t.label = "CloudStorage";
    t.prunesSourceTrash = false;
    t.remoteProposals = true;
    t.requestsWaitInEventLoop = true;
    t.revisionsTellEdits = true;
    return t;
}

QString lastSegment(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

CloudSide::CloudSide(const SyncEntry &entry) : DestinationSide(entry, cloudTraits(entry.destinationKind)) {}

CloudSide::~CloudSide() = default;

CloudStorageFile *CloudSide::fileAt(const QString &relPath) const
{
    return createCloudFileForKind(job.destinationKind, connection.data(), root() + relPath);
}

void CloudSide::open()
{
    QSharedPointer<CloudStorageConnection> fresh(createCloudConnectionForKind(job.destinationKind));
    fresh->setToken(job.destinationOption(DestinationOption::AccessToken).toString());
    // Kept beside the access token since sign-ins ask for offline access;
    // a job signed in before has none and needs a new sign-in once its
    // access token expires.
    fresh->setRefreshToken(job.destinationOption(CloudStorageConnection::RefreshTokenOption).toString());
    auto *database = new CloudFolderWrapper(fresh, job.destinationKind);
    database->readRevisions(revisionsFile());
    // The set-up asks the account for the folder and waits in a nested event
    // loop; the pair goes in only afterwards, so a pass that starts meanwhile
    // finds the old pair or none.
    setUpDatabase(*database, job.destinationPath, job);
    connection = fresh;
    install(database);
}

QString CloudSide::revisionsFile() const
{
    // Beside the engine's state file of the job.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return dataFolder + QLatin1Char('/') + job.id.toString() + QLatin1String(".sync.revisions");
}

bool CloudSide::commitReport()
{
    // The revisions go whole with the state file. Until then the journal
    // holds the reports' records, and a file of revisions older than those
    // would name versions the record no longer holds (a file uploaded since
    // would read as changed in the account): it goes, and a start after a
    // crash falls back on times and looks until the next write.
    const QString file = revisionsFile();
    if (!QFile::exists(file))
        return true;
    if (QFile::remove(file) && FileUtils::syncFolder(QFileInfo(file).absolutePath()))
        return true;
    return commitChanges();
}

bool CloudSide::commitChanges()
{
    auto *cloud = static_cast<CloudFolderWrapper *>(database());
    if (!cloud)
        return true;
    QString error;
    if (cloud->writeRevisions(revisionsFile(), &error))
        return true;
    // An older file would name revisions the state no longer records; with
    // none the next scans and uploads fall back on times and looks.
    LOG_WARNING << "the revisions could not be kept:" << error;
    QFile::remove(revisionsFile());
    return true;
}

bool CloudSide::available(bool fromHeartbeat, const Folder &baseline, QString *why)
{
    if (connection && connection->needsNewSignIn()) {
        *why = signInText();
        return false;
    }
    if (!connection || !connection->isLinked()) {
        *why = tr("The cloud account is not authorised.");
        return false;
    }
    if (accountFull) {
        // A pass the heartbeat starts would meet the full account again at
        // once; one asked for, or one some minutes on, tries again.
        if (fromHeartbeat && fullCountdown-- > 0) {
            *why = fullText();
            return false;
        }
        accountFull = false;
    }
    folderGone = false;
    return emptiness.passes(
        fromHeartbeat, baseline, [this] { return listsEmpty(); },
        [this](Answer empty) {
            if (connection->needsNewSignIn())
                return signInText();
            if (folderGone)
                return goneText();
            if (empty == Answer::CannotTell)
                return tr("The folder %1 of the cloud account could not be listed.").arg(root());
            return tr("The folder %1 of the cloud account lists no files although it held synchronised "
                      "files.")
                .arg(root());
        },
        why);
}

QString CloudSide::fullText() const
{
    return tr("The cloud account is full: no more files can be copied to it. The files not copied are tried "
              "again at the next sync; make room in the account.");
}

QString CloudSide::goneText() const
{
    return tr("The folder %1 is no longer in the cloud account (it was deleted or moved there); nothing was "
              "changed. The job goes on once the folder is back.")
        .arg(root());
}

QString CloudSide::signInText() const
{
    return tr("The sign-in to the cloud account has expired or was withdrawn and must be renewed: sign in "
              "again with the job wizard.");
}

bool CloudSide::prepareScan()
{
    if (connection)
        connection->setAbortFlag(stopFlag);
    return false;
}

bool CloudSide::scannedWhole() const
{
    return database() && static_cast<const CloudFolderWrapper *>(database())->lastScanComplete();
}

QString CloudSide::scanNote() const
{
    const auto *cloud = static_cast<const CloudFolderWrapper *>(database());
    if (scannedWhole()) {
        if (!cloud || cloud->notDownloadable().isEmpty())
            return QString();
        QStringList shownNames;
        for (const QString &key : cloud->notDownloadable())
            shownNames << shown(key);
        return tr("These files of the cloud account cannot be downloaded (the account opens them only in its "
                  "own editor) and are left out of the sync: %1")
            .arg(shownNames.join(QStringLiteral(", ")));
    }
    if (connection && connection->needsNewSignIn())
        return signInText();
    if (cloud && cloud->rootMissing())
        return goneText();
    return tr("The folder %1 of the cloud account could not be read whole; nothing was changed.").arg(root());
}

DestinationSide::Answer CloudSide::listsEmpty()
{
    if (!connection)
        return Answer::CannotTell;
    std::unique_ptr<CloudStorageDirectory> top(
        createCloudDirectoryForKind(job.destinationKind, connection.data(), QString(), job.destinationPath));
    if (!top->isRoot() && !top->exists() && !top->lookupFailed()) {
        folderGone = true;
        return Answer::CannotTell;
    }
    // The look before a pass reads the stop flag too: a listing that never
    // ends would otherwise hold the pass past every Stop. The engine clears
    // the last pass's stop before it looks.
    connection->setAbortFlag(stopFlag);
    const CloudStorageEntryList entries = top->entryList(CloudStorageDirectory::All, false);
    if (!top->lastResult())
        return Answer::CannotTell;
    return entries.isEmpty() ? Answer::Yes : Answer::No;
}

bool CloudSide::stillAnswers()
{
    // A full account still answers: it only takes no more uploads
    // (refusesCopiesIn).
    if (!connection || connection->needsNewSignIn())
        return false;
    // The object of the account's root makes no request of its own: it
    // asks for a one-entry listing.
    std::unique_ptr<CloudStorageDirectory> top(
        createCloudDirectoryForKind(job.destinationKind, connection.data(), QString(), job.destinationPath));
    return top->answers() && !connection->needsNewSignIn();
}

QString CloudSide::refusesCopiesIn() const
{
    return accountFull ? fullText() : QString();
}

QString CloudSide::lostText() const
{
    if (connection && connection->needsNewSignIn())
        return signInText();
    return tr("The cloud account stopped answering; the rest is tried again at the next sync.");
}

DestinationSide::Look CloudSide::lookUp(const QString &relPath)
{
    Look look;
    if (!connection) {
        look.presence = Presence::CannotTell;
        look.error = lostText();
        return look;
    }
    std::unique_ptr<CloudStorageFile> file(fileAt(relPath));
    if (file->lookupFailed()) {
        LOG_INFO << "look-up of" << relPath << "in the cloud failed:" << file->errorString();
        look.presence = Presence::CannotTell;
        look.error = file->errorString();
    } else if (file->exists()) {
        look.presence = Presence::Present;
        look.isDir = file->isDir();
        look.size = file->size();
        look.modified = file->lastModified();
    }
    return look;
}

bool CloudSide::makeFolder(const QString &relPath)
{
    std::unique_ptr<CloudStorageDirectory> top(
        createCloudDirectoryForKind(job.destinationKind, connection.data(), QString(), job.destinationPath));
    if (!top->mkPath(relPath))
        qWarning() << "ERROR creating dest directory:" << relPath << "reason:" << top->errorString();
    const Look look = lookUp(relPath);
    return look.presence == Presence::Present && look.isDir;
}

bool CloudSide::conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                               QString *why)
{
    // Names already taken here or on the other side are passed over; a
    // look-up that fails ends the attempt (an account that stopped
    // answering would otherwise be asked for thousands of numbered names).
    *conflict = FileUtils::freeConflictName(relPath, [&](const QString &candidate) {
        return nameUse(lookUp(candidate), candidate, takenElsewhere, why);
    });
    if (conflict->isEmpty())
        return false;
    std::unique_ptr<CloudStorageFile> file(fileAt(relPath));
    return file->rename(lastSegment(*conflict));
}

bool CloudSide::renameCase(const QString &from, const QString &to, bool isFolder)
{
    if (!connection)
        return false;
    std::unique_ptr<CloudStorageFile> entry(fileAt(from));
    return entry->exists() && entry->isDir() == isFolder && entry->rename(lastSegment(to));
}

FileUtils::CopyResult CloudSide::upload(Transfer &t)
{
    auto *cloud = static_cast<CloudFolderWrapper *>(database());
    std::unique_ptr<CloudStorageFile> file;
    if (cloud && cloud->files.contains(t.relPath)) {
        const CloudRevision seen = cloud->revisionOf(t.relPath);
        if (!seen.isEmpty()) {
            // The service replaces the file only while it is the revision
            // the scan saw, checked when the upload is committed: an edit
            // made in the account since the scan, or during the upload, is
            // refused there, the copy fails and the next pass sees the
            // conflict. No look is needed first.
            file.reset(createCloudFileForUpload(job.destinationKind, connection.data(), root() + t.relPath));
            file->replaceOnly(seen.text());
        } else {
            // No revision known for the record (the provider names none, or
            // it was recorded without one): a look tells whether the file
            // is still what the table recorded, and the revision it reads
            // then guards the upload the same way.
            file.reset(fileAt(t.relPath));
            if (!targetMatchesRecord(*file, t.relPath, &t.error))
                return FileUtils::CopyOpenError;
        }
    } else {
        // A new name: nothing may stand there when the upload is committed.
        // A first pass costs one request per small file.
        file.reset(createCloudFileForUpload(job.destinationKind, connection.data(), root() + t.relPath));
    }
    // The upload stamps the time of the version it sends, and records what
    // the account stored: a file that changes under the upload goes again as
    // it then stands, and one that never holds still ends it with
    // CopySourceMoving.
    CloudStorageEntry written(QString(), CloudStorageEntryType::File);
    const FileUtils::CopyResult result = CloudTransfer::upload(t.localPath, file.get(), 0, t.abort, &written);
    if (result == FileUtils::CopyDone && written.lastModified().isValid()) {
        t.written.presence = Presence::Present;
        t.written.size = written.size();
        t.written.modified = written.lastModified();
        // The engine records the upload from the look it is given, which
        // has no revision: the database takes it now.
        if (cloud)
            cloud->noteRevision(t.relPath, written.revision());
    }
    if (file->conflictRefused())
        t.error = tr("the file in the cloud account changed since it was read, or one appeared there; it is "
                     "not replaced");
    if (file->refusedForSpace()) {
        accountFull = true;
        fullCountdown = FullRetryHeartbeats;
        t.error = fullText();
    }
    if (result == FileUtils::CopySourceError || result == FileUtils::CopyOpenError)
        qWarning() << "Some of the files could not be opened for reading/writing: Source:" << t.localPath
                   << " Destination:" << file->errorString();
    qDebug() << "Flushed CloudStorage file:" << file->path() << " : "
             << (result == FileUtils::CopyDone ? "TRUE" : "FALSE");
    return result;
}

bool CloudSide::targetMatchesRecord(const CloudStorageFile &file, const QString &relPath, QString *why) const
{
    if (file.lookupFailed()) {
        *why = Refusal::cannotLook();
        return false;
    }
    if (!file.exists())
        return true;
    const RecordedVersion recorded = recordedVersion(database(), relPath, true);
    if (!recorded.present) {
        *why = Refusal::appeared();
        return false;
    }
    if (file.isDir() || !recorded.holds(file.size(), file.lastModified(), -1, 0)) {
        *why = Refusal::changed();
        return false;
    }
    return true;
}

FileUtils::CopyResult CloudSide::download(Transfer &t)
{
    std::unique_ptr<CloudStorageFile> file(fileAt(t.relPath));
    const FileUtils::CopyResult result = CloudTransfer::download(file.get(), t.localPath, t.abort);
    if (result != FileUtils::CopyDone &&
        file->streamErrorSummary().startsWith(QLatin1String("unsupported_file"))) {
        // Its listing did not say so: the scans leave it out from now on,
        // instead of failing it in every pass.
        if (auto *cloud = static_cast<CloudFolderWrapper *>(database()))
            cloud->noteNotDownloadable(t.relPath);
        t.error = tr("the cloud account does not hand this file out (it opens it only in its own editor); it "
                     "is left out of the sync");
    }
    return result;
}

void CloudSide::recordFile(const QString &relPath, int state, const Look *written)
{
    auto *cloud = static_cast<CloudFolderWrapper *>(database());
    if (!written || written->presence != Presence::Present)
        return cloud->updateFile(root() + relPath, state);
    cloud->recordUpload(CloudStorageEntry(lastSegment(relPath), root() + relPath, written->modified,
                                          written->size, CloudStorageEntryType::File),
                        state);
}

DestinationSide::Answer CloudSide::sameContents(const QString &relPath, const QString &localPath)
{
    if (!connection || cloudProviderForKind(job.destinationKind) != CloudProvider::Dropbox)
        return Answer::CannotTell;
    std::unique_ptr<CloudStorageFile> file(fileAt(relPath));
    if (file->lookupFailed() || !file->exists() || file->isDir() || file->contentHash().isEmpty())
        return Answer::CannotTell;
    QFile local(localPath);
    if (!local.open(QIODevice::ReadOnly))
        return Answer::CannotTell;
    const QString hash = DropboxMetadata::contentHash(local);
    if (hash.isEmpty())
        return Answer::CannotTell;
    return hash == file->contentHash() ? Answer::Yes : Answer::No;
}

DestinationSide::PathCheck CloudSide::checkPath(const QString &relPath) const
{
    if (!PathGuard::isSafeRelativePath(relPath))
        return PathCheck::Outside;
    return connection ? PathCheck::Inside : PathCheck::CannotTell;
}

DestinationSide::Answer CloudSide::folderMatchesRecord(const QString &relFolder)
{
    auto *cloud = static_cast<CloudFolderWrapper *>(database());
    std::unique_ptr<CloudStorageDirectory> dir(
        createCloudDirectoryForKind(job.destinationKind, connection.data(), QString(), root() + relFolder));
    const CloudStorageEntryList listed = dir->entryList(CloudStorageDirectory::Files, true);
    if (!dir->lastResult()) {
        LOG_WARNING << "listing of" << relFolder << "in the cloud failed:" << dir->errorString();
        return Answer::CannotTell;
    }
    for (const CloudStorageEntry &entry : listed) {
        const QString key = cloud->relativePath(entry.path());
        if (!matchesRecord(cloud->files, key, entry.size(), entry.lastModified(), traits().ignoresCase))
            return Answer::No;
        // Rewritten to the same size within the same second by another
        // computer: the revision tells.
        const CloudRevision seen = cloud->revisionOf(key);
        if (!seen.isEmpty() && !entry.revision().isEmpty() && seen != entry.revision())
            return Answer::No;
    }
    return Answer::Yes;
}

DestinationSide::Removal CloudSide::removeIfSynced(const QString &relPath, bool isFolder)
{
    if (isFolder || !connection)
        return DestinationSide::removeIfSynced(relPath, isFolder);
    auto *cloud = static_cast<CloudFolderWrapper *>(database());
    std::unique_ptr<CloudStorageFile> file(fileAt(relPath));
    if (file->lookupFailed())
        return Removal::CannotTell;
    if (!file->exists())
        return Removal::Removed;
    if (file->isDir())
        return Removal::WrongKind;
    if (!cloud || !matchesRecord(cloud->files, relPath, file->size(), file->lastModified()))
        return Removal::Unsynced;
    const CloudRevision seen = cloud->revisionOf(relPath);
    if (!seen.isEmpty() && !file->revision().isEmpty() && seen != file->revision())
        return Removal::Unsynced;
    // The removal names the revision just compared: an edit that lands
    // after the look is refused by the account and kept.
    if (file->remove())
        return Removal::Removed;
    if (file->conflictRefused())
        return Removal::Unsynced;
    qWarning() << "ERROR: File " << file->path() << "was not removed:" << file->errorString();
    return Removal::Failed;
}

bool CloudSide::remove(const QString &relPath, bool isFolder)
{
    if (isFolder) {
        std::unique_ptr<CloudStorageDirectory> dir(
            createCloudDirectoryForKind(job.destinationKind, connection.data(), QString(), root() + relPath));
        if (dir->removeRecursively())
            return true;
        qWarning() << "ERROR: Dir " << dir->path() << "was not removed:" << dir->errorString();
        return false;
    }
    std::unique_ptr<CloudStorageFile> file(fileAt(relPath));
    if (file->remove())
        return true;
    qWarning() << "ERROR: File " << file->path() << "was not removed:" << file->errorString();
    return false;
}
