// File transfer over the peer link: the end of a received file (its last
// byte written, its time set, flushed) and its place in the folder.
//
// A received file never destroys local data: a name that is not a plain
// path of the folder, or names the trash or a temporary copy, is refused at
// its announcement; the owner's policy decides what becomes of a local file
// that stands at the path; a folder, a link or anything else but a regular
// file keeps its place, and the received file goes beside it under a
// conflict name.

#include "peer/Network.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "peer/NetworkTransferInternal.h"
#include "platform/FileTimes.h"
#include "platform/FolderDescriptors.h"

#include <QScopeGuard>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

using NetworkTransferInternal::encoded;
using NetworkTransferInternal::errnoText;
using NetworkTransferInternal::modifiedOf;
using NetworkTransferInternal::openAt;

namespace {

// Same size and contents of the entries a and b of the folder dirFd; the
// caller compares the times.
bool sameContents(int dirFd, const QByteArray &a, const QByteArray &b)
{
    QFile first, second;
    if (!openAt(first, dirFd, a, O_RDONLY, QIODevice::ReadOnly) ||
        !openAt(second, dirFd, b, O_RDONLY, QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    constexpr qint64 Chunk = 256 * 1024;
    while (!first.atEnd()) {
        const QByteArray x = first.read(Chunk);
        if (x.isEmpty() || x != second.read(Chunk))
            return false;
    }
    return second.atEnd();
}

// The announced second on the open file before it gets its name; a volume
// that keeps times otherwise (FAT: even seconds) is set once more with the
// difference.
bool stampTime(int fd, const QDateTime &time)
{
    if (fd < 0 || !time.isValid())
        return false;
    const qint64 wanted = time.toSecsSinceEpoch();
    struct stat st;
    if (!FileTimes::setTimes(fd, wanted) || ::fstat(fd, &st) != 0)
        return false;
    return st.st_mtim.tv_sec == wanted || FileTimes::setTimes(fd, wanted + (wanted - st.st_mtim.tv_sec));
}

// The same entry as looked at: what the policy decided about is what a
// replace replaces.
bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

void Network::finishIncoming(NetworkObject &record)
{
    LOG_DEBUG << "closing file";
    const QByteArray id = record.id;
    bool complete = record.written == record.size;
    if (!complete) {
        failIncoming(record, QStringLiteral("%1 of %2 bytes arrived").arg(record.written).arg(record.size));
    } else if (!record.file->flush()) {
        failIncoming(record, record.file->errorString());
        complete = false;
    } else {
        // Before the file gets its name, so no one sees it with another time.
        if (!stampTime(record.file->handle(), record.modified))
            LOG_WARNING << "cannot set the modification time of the received file" << record.name;
        // The bytes reach the disk before the name does: a power cut after
        // the rename must not leave the name with bytes no one wrote.
        FileUtils::FlushBatch bytes;
        bytes.flushEachFile();
        bytes.addFile(record.folder->get(), encoded(record.tempName));
        QString why;
        const bool flushed = bytes.flush(&why);
        record.file->close();
        if (!flushed) {
            failIncoming(record, why);
            complete = false;
        } else if (record.file->error() != QFileDevice::NoError) {
            failIncoming(record, record.file->errorString());
            complete = false;
        }
    }
    if (!complete) {
        dropIncoming(id);
        return;
    }

    // Every byte arrived: whatever becomes of the file, this transfer is
    // never taken again, and that is kept before the file takes its place.
    rememberTransfer(id);
    // The record may go with a slot of the signal below (a restart ends
    // every transfer and would remove the temporary file): the placing step
    // works on its own copy, and the table's record no longer names the file.
    releaseSlot(record);
    NetworkObject placed = record;
    record.done = true;
    record.tempName.clear();
    incoming.progress.done += placed.size;
    emit receiveFileCompleted(placed.name, placed.size);
    placeIncoming(placed);
    auto it = incoming.files.find(id);
    if (it != incoming.files.end()) {
        eraseIncoming(it);
        if (incoming.files.isEmpty()) {
            incoming.progress.reset();
            emit receiveFileUpdate(0);
        }
    }
}

QString Network::conflictNameIn(const NetworkObject &record) const
{
    const int dir = record.folder->get();
    return FileUtils::genConflictName(record.name, [dir](const QString &candidate) {
        QString unused;
        QString name;
        FolderDescriptors::split(candidate, &unused, &name);
        struct stat st;
        return ::fstatat(dir, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
}

bool Network::trashLocal(const NetworkObject &record, int versions, QString *why)
{
    // The trash is reached from the root; the version must come from the
    // folder the file was received in, which is the one the walk finds only
    // while nothing swapped it.
    QString folder;
    QString unused;
    FolderDescriptors::split(record.name, &folder, &unused);
    FolderWalker walker(rootDir);
    const int dir = walker.folder(folder, false, why);
    struct stat here;
    struct stat there;
    if (dir < 0 || ::fstat(dir, &here) != 0 || ::fstat(record.folder->get(), &there) != 0 ||
        here.st_dev != there.st_dev || here.st_ino != there.st_ino) {
        if (why->isEmpty())
            *why = tr("its folder changed while it was received");
        return false;
    }
    return TrashBin::moveToTrash(walker, TrashFolderName, record.name, versions);
}

void Network::placeIncoming(NetworkObject &record)
{
    const QString &name = record.name;
    const int dir = record.folder->get();
    const QByteArray temp = encoded(record.tempName);
    const QByteArray leaf = encoded(record.targetName);
    auto dropTemporary = qScopeGuard([&record] { record.dropTemporary(); });
    QString placedName = name;
    bool placed = false;
    struct stat standing;
    const bool stands = ::fstatat(dir, leaf.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stands) {
        placed = FileUtils::publishAt(dir, temp, leaf, true);
    } else if (!S_ISREG(standing.st_mode)) {
        // A folder, a link or anything but a file keeps its place; the
        // received file stands beside it.
        placedName = conflictNameIn(record);
        LOG_INFO << "received file" << name << "meets no file there; kept as" << placedName;
        QString unused;
        QString conflictLeaf;
        FolderDescriptors::split(placedName, &unused, &conflictLeaf);
        placed = FileUtils::publishAt(dir, temp, encoded(conflictLeaf), true);
    } else if (equalsLocal(record, standing)) {
        // The same file once more (sent again, or by two members): nothing
        // to place, and no version of it pushes a real one out of the trash.
        LOG_DEBUG << "received file" << name << "equals the local one, not placed";
        emit newFileReceived(name);
        return;
    } else {
        IncomingFilePolicy::Decision decision;
        if (incomingPolicy)
            decision = incomingPolicy->placeOverLocal(
                name, record.modified,
                IncomingFilePolicy::Standing{qint64(standing.st_size), modifiedOf(standing)});
        QString conflictName;
        QString why;
        bool keep = true;
        switch (decision.action) {
        case IncomingFilePolicy::Action::Refuse:
            refuseIncoming(name, decision.reason.isEmpty() ? tr("refused by this job") : decision.reason);
            return;
        case IncomingFilePolicy::Action::Replace:
            keep = false;
            break;
        case IncomingFilePolicy::Action::KeepIncomingAsConflict:
            placedName = conflictNameIn(record);
            LOG_INFO << "the local" << name << "is newer; the received file is kept as" << placedName;
            break;
        case IncomingFilePolicy::Action::MoveLocalToTrash:
            // Without a version to keep the trash would drop its newest one.
            if (decision.versions >= 1 && trashLocal(record, decision.versions, &why))
                break;
            if (!why.isEmpty()) {
                // Swapped or moved while it was received: the next pass sends it again.
                LOG_WARNING << "the received file" << name << "is not placed:" << why;
                reportFailure(name, why);
                return;
            }
            LOG_WARNING << "the local file" << name
                        << "cannot go to the trash; it is kept as a conflict copy";
            Q_FALLTHROUGH();
        case IncomingFilePolicy::Action::KeepLocalAsConflict: {
            conflictName = conflictNameIn(record);
            QString unused;
            QString conflictLeaf;
            FolderDescriptors::split(conflictName, &unused, &conflictLeaf);
            if (!FileUtils::publishAt(dir, leaf, encoded(conflictLeaf), true)) {
                refuseIncoming(name, tr("the local file cannot be kept under its conflict name"));
                return;
            }
            break;
        }
        }
        QString unused;
        QString placedLeaf;
        FolderDescriptors::split(placedName, &unused, &placedLeaf);
        // The local file is kept or moved, or the owner let it be replaced:
        // the new one takes its place in one step, and a replace replaces
        // only the file the decision was about.
        placed =
            FileUtils::publishAt(dir, temp, encoded(placedLeaf), keep,
                                 [&standing](const struct stat &now) { return sameEntry(now, standing); });
        if (!placed && !keep && errno == EEXIST) {
            refuseIncoming(name, tr("the local file changed while it was received; it is kept"));
            return;
        }
        if (!conflictName.isEmpty())
            emit conflictCopyMade(name, conflictName);
    }
    if (!placed) {
        LOG_ERROR << "cannot move the received file into place" << name << errnoText();
        reportFailure(name, tr("cannot be moved into place"));
        return;
    }
    record.tempName.clear();
    dropTemporary.dismiss();
    if (placedName != name)
        emit placedBeside(name, placedName);
    {
        QString placedFolder;
        QString placedLeafName;
        FolderDescriptors::split(placedName, &placedFolder, &placedLeafName);
        struct stat now;
        if (::fstatat(dir, encoded(placedLeafName).constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode))
            emit receivedFilePlaced(placedName, qint64(now.st_size), qint64(now.st_mtim.tv_sec),
                                    int(now.st_mtim.tv_nsec));
    }
    emit newFileReceived(placedName);
    // The new name (and a local file's conflict name) on the disk too, as
    // the local side flushes the folders of its copies. After the signal:
    // its receiver looks at the file as it stands, and an edit made in
    // between would be taken for the received version. The state that
    // records the file is written later, on the job's thread.
    FileUtils::FlushBatch names;
    names.flushEachFile();
    names.addFolder(dir);
    QString why;
    if (!names.flush(&why))
        LOG_WARNING << "the folder of the received file" << placedName << "could not be flushed:" << why;
}

bool Network::equalsLocal(const NetworkObject &record, const struct stat &local) const
{
    if (!S_ISREG(local.st_mode) || qint64(local.st_size) != record.size)
        return false;
    // File systems keep times at different precisions: the same second counts.
    if (!record.modified.isValid() || qint64(local.st_mtim.tv_sec) != record.modified.toSecsSinceEpoch())
        return false;
    return sameContents(record.folder->get(), encoded(record.tempName), encoded(record.targetName));
}
