#include "engine/SmbSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SMBFolderWrapper.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>

namespace {

DestinationSide::Traits smbTraits()
{
    DestinationSide::Traits t;
    t.passNote = "getInSyncSMBShare();";
    t.label = "SMB";
    t.prunesSourceTrash = false;
    t.remoteProposals = true;
    // Samba's default for SMB2 clients, and every Windows share, until the
    // connection has looked.
    t.ignoresCase = true;
    t.timeStep = SmbTimeStep;
    // Samba, as every Windows server, refuses a name Windows cannot show or
    // lists it only under an 8.3 name.
    t.names = PathGuard::Names::Windows;
    return t;
}

QString lastSegment(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Files above this size are looked at before they are sent too, so a target
// that changed since the scan does not cost the whole transfer first.
constexpr qint64 LookBeforeSendingAbove = 1024 * 1024;

} // namespace

SmbSide::SmbSide(const SyncEntry &entry) : DestinationSide(entry, smbTraits()), probed(smbTraits()) {}

const DestinationSide::Traits &SmbSide::traits() const
{
    // A share set to tell names apart by case keeps both of two such names,
    // so leaving them out would only keep them from being synchronised.
    if (connection && connection->isConnected())
        probed.ignoresCase = connection->ignoresCase();
    return probed;
}

SmbSide::~SmbSide()
{
    // The database uses the connection: it goes first.
    releaseDatabase();
    delete connection;
}

void SmbSide::open()
{
    emit notice(NoticeType::Message, tr("Connecting to destination ..."));
    const QString server = job.destinationOption(DestinationOption::ServerName).toString();
    const QString share = job.destinationOption(DestinationOption::ShareName).toString();
    const QString user = job.destinationOption(DestinationOption::UserName).toString();
    const QString password = job.destinationOption(DestinationOption::Password).toString();
    QString rootFolder = job.destinationPath;
    if (!rootFolder.isEmpty() && !rootFolder.endsWith(QLatin1Char('/')))
        rootFolder += QLatin1Char('/');
    bool portGiven = false;
    const int port = job.destinationOption(DestinationOption::SmbPort).toInt(&portGiven);

    auto *fresh = new SMBConnection(server, user, password, share, rootFolder);
    fresh->setPort(portGiven && port > 0 && port <= 65535 ? quint16(port) : SmbClient::DefaultPort);
    if (fresh->isInitialized()) {
        connect(fresh, &SMBConnection::connected, this, [] { LOG_DEBUG << "SMB CONNECTION SUCCESS!"; });
        connect(fresh, &SMBConnection::connectionError, this,
                [](QString error) { LOG_ERROR << "SMB CONNECTION FAILED: " << error; });
        connect(fresh, &SMBConnection::info, this, &SmbSide::info);
    } else {
        LOG_WARNING << "SMB Connection context is not initialized:" << fresh->errorString();
    }
    emit detail(tr("connecting to smb://%1/%2/%3").arg(server, share, rootFolder));
    fresh->setup(server, user, password, share, rootFolder);
    if (fresh->isConnected())
        emit notice(NoticeType::Clear, QString());
    else
        emit notice(NoticeType::Message, tr("Destination folder not available..."));
    reconnectCountdown = ReconnectHeartbeats;

    // The old database holds the old connection: both go together, after
    // the new pair is in place.
    auto *database = new SMBFolderWrapper(fresh);
    database->digests.read(digestsFile());
    setUpDatabase(*database, QString(), job);
    database->setStopFlag(stopFlag);
    SMBConnection *old = connection;
    connection = fresh;
    install(database);
    delete old;
}

bool SmbSide::available(bool fromHeartbeat, const Folder &baseline, QString *why)
{
    if (!connection) {
        why->clear();
        return false;
    }
    if (!connection->isConnected()) {
        // The heartbeat tries at a modest rate; a pass the user or a
        // schedule asks for tries at once.
        if (fromHeartbeat && reconnectCountdown > 0) {
            --reconnectCountdown;
            *why = connection->failureText();
            return false;
        }
        reconnectCountdown = ReconnectHeartbeats;
        connection->connectShare();
        if (!connection->isConnected()) {
            *why = connection->failureText();
            return false;
        }
    }
    // The look ends before the emptiness check, which then takes the same
    // session instead of logging in a second time.
    Presence presence = Presence::CannotTell;
    QString lookError;
    bool fileInItsPlace = false;
    {
        SMBDirectory top(connection, QString(), QString());
        presence = top.presence();
        lookError = top.errorString();
        fileInItsPlace = top.fileInItsPlace();
    }
    switch (presence) {
    case Presence::Present:
        return emptiness.passes(
            fromHeartbeat, baseline, [this] { return listsEmpty(); },
            [this](Answer empty) {
                const QString folder =
                    job.destinationPath.isEmpty() ? QStringLiteral("/") : job.destinationPath;
                return empty == Answer::CannotTell
                           ? tr("The folder %1 on the share %2 could not be listed.")
                                 .arg(folder, connection->share())
                           : tr("The folder %1 on the share %2 lists no files although it held synchronised "
                                "files; the server's disk may not be mounted.")
                                 .arg(folder, connection->share());
            },
            why);
    case Presence::Absent:
        *why = connection->rootMissingText(fileInItsPlace);
        return false;
    case Presence::CannotTell:
        break;
    }
    // The share stopped answering: from now on it is tried at the modest rate.
    LOG_INFO << "share no longer answers:" << lookError;
    connection->disconnectShare();
    reconnectCountdown = ReconnectHeartbeats;
    *why = tr("The share %1 cannot be reached.").arg(connection->share());
    return false;
}

void SmbSide::setStopFlag(const std::atomic<bool> *flag)
{
    DestinationSide::setStopFlag(flag);
    if (auto *shareTable = static_cast<SMBFolderWrapper *>(database()))
        shareTable->setStopFlag(flag);
}

bool SmbSide::scannedWhole() const
{
    const auto *shareTable = static_cast<const SMBFolderWrapper *>(database());
    return shareTable && shareTable->initialised && shareTable->lastScanComplete();
}

QString SmbSide::scanNote() const
{
    const auto *shareTable = static_cast<const SMBFolderWrapper *>(database());
    if (!shareTable)
        return QString();
    if (!shareTable->lastScanComplete())
        return shareTable->failure();
    QStringList lines;
    const QStringList unreadable = shareTable->unreadableFolders();
    if (!unreadable.isEmpty())
        lines
            << tr("These folders on the share could not be read; what lies below them is left as it was: %1")
                   .arg(unreadable.join(QStringLiteral(", ")));
    if (!shareTable->unreadEntries.isEmpty())
        lines << tr("These entries on the share could not be read; each is left as it was: %1")
                     .arg(shareTable->unreadEntries.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n'));
}

DestinationSide::Answer SmbSide::listsEmpty()
{
    if (!connection)
        return Answer::CannotTell;
    SMBDirectory top(connection, QString(), QString());
    bool ok = false;
    const QList<SMBEntry> entries = top.entryList(SMBDirectory::All, &ok);
    if (!ok)
        return Answer::CannotTell;
    for (const SMBEntry &e : entries) {
        if (!isTemporaryCopyName(e.name))
            return Answer::No;
    }
    return Answer::Yes;
}

bool SmbSide::stillAnswers()
{
    return lookUp(QString()).presence != Presence::CannotTell;
}

QString SmbSide::lostText() const
{
    const QString server = connection ? connection->server() : QString();
    return tr("The server %1 stopped answering; the rest is tried again at the next sync.").arg(server);
}

DestinationSide::Look SmbSide::lookUp(const QString &relPath)
{
    Look look;
    if (!connection) {
        look.presence = Presence::CannotTell;
        return look;
    }
    SMBEntry entry;
    QString error;
    look.presence = SMBDirectory::lookUpPath(connection, relPath, &entry, &error);
    if (look.presence == Presence::CannotTell) {
        LOG_INFO << "look-up of" << relPath << "on the share failed:" << error;
        look.error = error;
    }
    if (look.presence == Presence::Present) {
        look.isDir = entry.type == SMBEntry::Folder;
        look.size = entry.size;
        look.modified = entry.modified;
        look.nsec = entry.nsec;
    }
    return look;
}

bool SmbSide::makeFolder(const QString &relPath)
{
    // Each folder of the path is looked at and made when missing; a file
    // where a folder goes is no folder, and nothing is replaced.
    SMBDirectory top(connection, QString(), QString());
    if (top.mkPath(relPath))
        return true;
    qWarning() << "ERROR creating dest directory:" << relPath << "reason:" << top.errorString();
    return false;
}

bool SmbSide::conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                             QString *why)
{
    // Names already taken here or on the other side are passed over; a
    // name the share cannot tell free ends the attempt.
    *conflict = FileUtils::freeConflictName(relPath, [&](const QString &candidate) {
        return nameUse(lookUp(candidate), candidate, takenElsewhere, why);
    });
    if (conflict->isEmpty())
        return false;
    return SMBFile(connection, relPath).rename(lastSegment(*conflict));
}

bool SmbSide::prepareScan()
{
    if (!connection || !connection->isConnected())
        return false;
    probed.ignoresCase = connection->ignoresCase();
    if (auto *table = static_cast<SMBFolderWrapper *>(database())) {
        table->secondsStep = connection->timeStepSeconds();
        // Where the listed times cannot show a rewrite within their step,
        // the bytes the job carried tell (SMBFolderWrapper).
        table->setDigestsWanted(!connection->keepsSubSeconds());
        table->digests.dropPending();
    }
    const int refusal = connection->writeRefusal();
    if (refusal == 0) {
        readOnlySaid = false;
    } else if (!readOnlySaid) {
        // Said once rather than left to one "permission denied" per file.
        readOnlySaid = true;
        const QString folder = job.destinationPath.isEmpty() ? QStringLiteral("/") : job.destinationPath;
        LOG_WARNING << "the folder" << folder << "on the share cannot be written:" << std::strerror(refusal);
        emit detail(tr("The folder %1 on the share %2 cannot be written (%3): nothing can be copied to it.")
                        .arg(folder, connection->share(), QString::fromLocal8Bit(std::strerror(refusal))));
    }
    return false;
}

bool SmbSide::renameCase(const QString &from, const QString &to, bool isFolder)
{
    bool renamed = false;
    {
        SMBFile entry(connection, from);
        renamed = entry.exists() && entry.isDir() == isFolder && entry.rename(lastSegment(to));
    }
    if (renamed)
        connection->dropIdleSessions();
    return renamed;
}

DestinationSide::Answer SmbSide::sameContents(const QString &relPath, const QString &localPath)
{
    if (!connection)
        return Answer::CannotTell;
    QFile local(localPath);
    SMBFile remote(connection, relPath);
    if (!remote.exists() || remote.isDir() || !local.open(QIODevice::ReadOnly))
        return Answer::CannotTell;
    if (remote.size() != local.size())
        return Answer::No;
    if (!remote.open(SMBFile::ReadOnly))
        return Answer::CannotTell;
    while (!remote.atEnd()) {
        const QByteArray theirs = remote.read(0);
        if (theirs.isEmpty())
            return Answer::CannotTell;
        const QByteArray mine = local.read(theirs.size());
        if (mine != theirs)
            return mine.size() == theirs.size() || local.atEnd() ? Answer::No : Answer::CannotTell;
    }
    return local.atEnd() ? Answer::Yes : Answer::No;
}

FileUtils::CopyResult SmbSide::upload(Transfer &t)
{
    // An edit made there since the scan is not the version the comparison
    // decided to replace: the copy fails and the next pass sees the conflict.
    // The upload itself checks just before its rename, which also covers an
    // edit made while the file was sent.
    if (QFileInfo(t.localPath).size() > LookBeforeSendingAbove && !targetIsAsScanned(t.relPath, &t.error))
        return FileUtils::CopyOpenError;
    SMBEntry written;
    const FileUtils::CopyResult result =
        SMBFile::upload(connection, t.localPath, t.relPath, t.abort, &t.error, &written,
                        recordedVersion(database(), t.relPath));
    if (result == FileUtils::CopyDone && written.type == SMBEntry::File) {
        t.written.presence = Presence::Present;
        t.written.size = written.size;
        t.written.modified = written.modified;
        t.written.nsec = written.nsec;
        noteDigest(t.relPath, t.localPath);
    } else if (result != FileUtils::CopyDone) {
        LOG_WARNING << "upload of" << t.relPath << "failed:" << t.error;
    }
    return result;
}

int SmbSide::copyWorkers(bool) const
{
    // Every request waits for the server's answer; a few sessions side by
    // side keep the server busy while one of them waits.
    return CopySessions;
}

FileUtils::CopyResult SmbSide::download(Transfer &t)
{
    const FileUtils::CopyResult result =
        SMBFile::download(connection, t.relPath, t.localPath, t.abort, &t.error);
    if (result == FileUtils::CopyDone)
        noteDigest(t.relPath, t.localPath);
    return result;
}

// The local file the transfer read or wrote, as it stands now: a download's
// own copy, stamped with the share's time; an upload's source, which may have
// changed since (its digest then differs from the share's bytes and leaves
// the verdict to the times).
void SmbSide::noteDigest(const QString &relPath, const QString &localPath)
{
    auto *table = static_cast<SMBFolderWrapper *>(database());
    if (!table || !table->digestsWanted())
        return;
    QFile local(localPath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!local.open(QIODevice::ReadOnly) || !hash.addData(&local) || !local.atEnd()) {
        table->digests.forget(relPath);
        return;
    }
    const QFileInfo info(localPath);
    table->digests.notePending(relPath, info.size(), info.lastModified().toUTC(), table->secondsStep,
                               hash.result());
}

void SmbSide::carriedAway(const QString &relPath)
{
    if (auto *table = static_cast<SMBFolderWrapper *>(database()))
        table->digests.confirm(relPath);
}

QString SmbSide::digestsFile() const
{
    // Beside the engine's state file of the job, under the name the other
    // kinds keep their revisions in (a file of another kind's does not
    // read as digests and is not used).
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return dataFolder + QLatin1Char('/') + job.id.toString() + QLatin1String(".sync.revisions");
}

bool SmbSide::commitChanges()
{
    if (auto *table = static_cast<SMBFolderWrapper *>(database())) {
        QString error;
        if (!table->digests.write(digestsFile(), table->files, &error)) {
            // Without the file the scans go by the times alone; an older one
            // would be no worse (a digest is trusted only while the file lists
            // as it did and holds the very bytes), but is not left behind.
            LOG_WARNING << "the digests could not be kept:" << error;
            QFile::remove(digestsFile());
        }
    }
    return true;
}

void SmbSide::recordFile(const QString &relPath, int state, const Look *written)
{
    auto *shareTable = static_cast<SMBFolderWrapper *>(database());
    if (!written || written->presence != Presence::Present)
        return shareTable->updateFile(relPath, state);
    // The upload read the share's file over its own session.
    SMBEntry entry;
    entry.path = relPath;
    entry.type = SMBEntry::File;
    entry.size = written->size;
    entry.modified = written->modified;
    entry.nsec = written->nsec;
    shareTable->recordUpload(entry, state);
    shareTable->digests.confirm(relPath);
}

DestinationSide::PathCheck SmbSide::checkPath(const QString &relPath) const
{
    if (!PathGuard::isSafeRelativePath(relPath))
        return PathCheck::Outside;
    return connection ? PathCheck::Inside : PathCheck::CannotTell;
}

DestinationSide::Answer SmbSide::folderMatchesRecord(const QString &relFolder)
{
    SMBDirectory dir(connection, relFolder, QString());
    SMBDirIterator walk(&dir, SMBDirectory::All, true);
    if (!walk.isComplete())
        return Answer::CannotTell;
    while (walk.hasNext()) {
        const SMBEntry e = walk.next();
        if (e.type == SMBEntry::File && !isTemporaryCopyName(e.name) &&
            !matchesRecord(database()->files, e.path, e.size, e.modified, traits().ignoresCase))
            return Answer::No;
    }
    return Answer::Yes;
}

bool SmbSide::remove(const QString &relPath, bool isFolder)
{
    if (isFolder) {
        // The engine compared the folder with the records through a walk of
        // its own; the walk of the removal compares again, so a file edited
        // between the two walks is kept (and so is the folder).
        const Folder *table = database();
        SMBDirectory dir(connection, relPath, QString());
        const bool folds = traits().ignoresCase;
        if (dir.removeRecursively([table, folds](const SMBEntry &e) {
                return isTemporaryCopyName(e.name) ||
                       (table && matchesRecord(table->files, e.path, e.size, e.modified, folds));
            }))
            return true;
        qWarning() << "ERROR: Dir " << dir.path() << "was not removed:" << dir.errorString();
        return false;
    }
    // The engine compared the file with the record; an edit made since that
    // look is kept: the file is moved aside and compared again before it goes.
    QString why;
    const SMBFile::Scanned scanned = recordedVersion(database(), relPath, true);
    if (SMBFile::removeIfAsScanned(connection, relPath, scanned, &why) == FileUtils::CopyDone)
        return true;
    qWarning() << "ERROR: File " << relPath << "was not removed:" << why;
    return false;
}
