// Jobs whose destination is a folder on an SMB share: the connection and its
// folder database, the share's availability, the transfers of the pass
// (SyncEngineRemotePass.cpp) and the deletion answers on the share.
//
// Every transfer goes into a temporary name and replaces the target only
// when complete, with the time stamped before, so a failed copy changes
// nothing. A share that cannot be read leaves the destination table as it
// was, which reads as "no change on the destination", never as deletions.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SMBFolderWrapper.h"

#include <QDebug>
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
                    patternSet(syncEntry));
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
