// The writes into a local tree and their commit: what a pass receives,
// uploads, downloads or publishes lands under a temporary name and is
// renamed over its target only while the target still looks as the table
// recorded it; a batch is flushed (file by file, or the whole file system
// once it is large) before the journal says it arrived.

#include "engine/LocalSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "engine/LocalSideInternal.h"
#include "platform/FolderDescriptors.h"
#include "platform/Processors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using LocalSideInternal::Recorded;

LocalSide::RootFlush LocalSide::rootFlush()
{
    const std::lock_guard<std::mutex> lock(rootFlushLock);
    if (!flushRoot.descriptor) {
        auto fd = std::make_shared<Descriptor>(FolderDescriptors::openRoot(rootPath));
        struct stat st;
        if (fd->isValid() && ::fstat(fd->get(), &st) == 0) {
            flushRoot.descriptor = fd;
            flushRoot.device = quint64(st.st_dev);
            flushRoot.eachFile = FileUtils::flushesEachFile(fd->get());
        }
    }
    return flushRoot;
}

namespace {

// Up to this many files and folders, a batch's flush goes file by file
// (fdatasync each, fsync each folder), so that it waits for what the pass
// wrote alone; from this many on, one flush of the whole file system costs
// less than the flushes one at a time, whatever else waits there.
constexpr int FlushWholeFrom = 256;

// A folder that was removed, or swapped for a link or a file, since the
// pass wrote in it holds nothing under the root that a flush could reach:
// what the pass wrote there is no longer the tree's.
bool goneSince(int error)
{
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

} // namespace

void LocalSide::noteChangedIn(const QString &relFolder)
{
    const std::lock_guard<std::mutex> lock(dirtyLock);
    dirtyFolders.insert(relFolder);
}

QSet<QString> LocalSide::takeChangedFolders()
{
    const std::lock_guard<std::mutex> lock(dirtyLock);
    QSet<QString> taken;
    taken.swap(dirtyFolders);
    return taken;
}

void LocalSide::keepChangedFolders(const QSet<QString> &folders)
{
    const std::lock_guard<std::mutex> lock(dirtyLock);
    dirtyFolders.unite(folders);
}

bool LocalSide::flushWholeFileSystem(int rootFd, QString *error)
{
    FileUtils::FlushBatch whole;
    whole.coverWholeFileSystems();
    whole.addFolder(rootFd);
    if (whole.flush(error))
        return true;
    // The kernel told the error to this flush alone: a later flush of the
    // file system would report nothing, so every later one goes file by
    // file, which each file's own error still reaches.
    eachFileFromNow = true;
    LOG_WARNING << "the flush of the file system of" << rootPath << "failed:" << *error;
    return false;
}

bool LocalSide::flushOneByOne(const std::vector<const Placed *> &placed,
                              const std::vector<const Staged *> &staged, const QSet<QString> &folders,
                              bool rootFileSystem, QString *error)
{
    // The folders of the batch stay open (walked from the root's
    // descriptor, never through a link) until the flush has returned.
    FolderWalker walker(rootPath);
    FileUtils::FlushBatch batch;
    batch.flushEachFile();
    const RootFlush root = rootFlush();
    for (const Staged *copy : staged) {
        if (rootFileSystem || !copy->sharesRoot())
            batch.addFile(copy->folder(), copy->temporary());
    }
    for (const Placed *copy : placed) {
        if (!rootFileSystem && copy->device == root.device)
            continue;
        QString leaf;
        QString why;
        const int dir = walker.parentOf(copy->relPath, false, &leaf, &why);
        if (dir >= 0) {
            batch.addFile(dir, QFile::encodeName(leaf));
            batch.addFolder(dir);
        } else if (!goneSince(errno)) {
            *error = QStringLiteral("%1: %2").arg(copy->relPath, why);
            return false;
        }
    }
    if (rootFileSystem) {
        for (const QString &folder : folders) {
            QString why;
            const int dir = walker.folder(folder, false, &why);
            if (dir >= 0)
                batch.addFolder(dir);
            else if (!goneSince(errno)) {
                *error = QStringLiteral("%1: %2").arg(folder, why);
                return false;
            }
        }
    }
    return batch.isEmpty() || batch.flush(error);
}

DestinationSide::Secured LocalSide::secureCopies(const std::vector<const Placed *> &placed,
                                                 const std::vector<const Staged *> &staged, QString *error)
{
    // Folders made and names changed since the last flush go with the
    // batch: a copy the journal vouches for stands under its name after a
    // power cut.
    const QSet<QString> folders = takeChangedFolders();
    const RootFlush root = rootFlush();
    bool flushed = false;
    if (!root.descriptor) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!root.eachFile && !eachFileFromNow &&
               int(placed.size() + staged.size()) + folders.size() >= FlushWholeFrom) {
        // One flush of the file system, and the copies on other file
        // systems below the root (mounted there) one by one.
        flushed = flushWholeFileSystem(root.descriptor->get(), error) &&
                  flushOneByOne(placed, staged, folders, false, error);
        // Where the whole flush failed, the batch's own files say whether
        // the error is theirs.
        if (!flushed && eachFileFromNow) {
            error->clear();
            flushed = flushOneByOne(placed, staged, folders, true, error);
        }
    } else {
        flushed = flushOneByOne(placed, staged, folders, true, error);
    }
    if (flushed)
        return Secured::Yes;
    LOG_ERROR << "copies into" << rootPath << "could not be flushed to the disk:" << *error;
    keepChangedFolders(folders);
    return Secured::Lost;
}

bool LocalSide::securePublished(const std::vector<const Staged *> &published)
{
    // Where the flush of the file system does not reach (a user-space file
    // system, one flushed file by file, a volume below the root), the
    // folders of the names just made are flushed now; elsewhere they go
    // with the next batch or the commit.
    const RootFlush root = rootFlush();
    const bool eachFile = !root.descriptor || root.eachFile || eachFileFromNow;
    FileUtils::FlushBatch names;
    names.flushEachFile();
    // Each staged copy holds a descriptor of its own for its folder: a
    // folder is flushed once, however many of the batch's copies it holds
    // (on a user-space file system each flush goes through its daemon, and
    // on a drive each is a flush of the device).
    QSet<QPair<quint64, quint64>> seen;
    for (const Staged *copy : published) {
        if (!eachFile && copy->sharesRoot())
            continue;
        struct stat folder;
        if (::fstat(copy->folder(), &folder) != 0) {
            names.addFolder(copy->folder());
            continue;
        }
        const QPair<quint64, quint64> identity(quint64(folder.st_dev), quint64(folder.st_ino));
        if (!seen.contains(identity)) {
            seen.insert(identity);
            names.addFolder(copy->folder());
        }
    }
    QString error;
    if (names.isEmpty() || names.flush(&error))
        return true;
    LOG_WARNING << "the names of copies into" << rootPath << "could not be flushed:" << error;
    return false;
}

bool LocalSide::commitChanges()
{
    if (digests && database()) {
        QString error;
        if (!digests->write(digestsFile(), database()->files, &error)) {
            // A stale file is not kept: without it the scans go by the times.
            LOG_WARNING << "the digests could not be kept:" << error;
            QFile::remove(digestsFile());
        }
    }
    // Folders made, names changed and entries removed since the last flush
    // reach the disk before a record names them (or stops naming them); the
    // copies' bytes went with their batches.
    const QSet<QString> folders = takeChangedFolders();
    if (folders.isEmpty())
        return true;
    const RootFlush root = rootFlush();
    bool flushed = false;
    if (!root.descriptor)
        commitFailure = QString::fromLocal8Bit(std::strerror(errno));
    else if (!root.eachFile && !eachFileFromNow && folders.size() >= FlushWholeFrom)
        flushed = flushWholeFileSystem(root.descriptor->get(), &commitFailure);
    else
        flushed = flushOneByOne({}, {}, folders, true, &commitFailure);
    if (flushed)
        return true;
    keepChangedFolders(folders);
    LOG_ERROR << "could not flush" << rootPath << commitFailure;
    return false;
}

DestinationSide::Placed LocalSide::placedAt(int dirFd, const QByteArray &name, const QString &relPath) const
{
    Placed placed;
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return placed;
    placed.relPath = relPath;
    placed.device = quint64(st.st_dev);
    placed.inode = quint64(st.st_ino);
    placed.size = qint64(st.st_size);
    placed.seconds = qint64(st.st_mtim.tv_sec);
    placed.nsec = qint64(st.st_mtim.tv_nsec);
    return placed;
}

namespace {

DestinationSide::Look lookOf(const struct stat &st)
{
    DestinationSide::Look look;
    look.presence = Presence::Present;
    look.size = qint64(st.st_size);
    look.modified = QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
    look.nsec = qint32(st.st_mtim.tv_nsec);
    return look;
}

} // namespace

void LocalSide::recordFile(const QString &relPath, int state, const Look *written)
{
    Folder *tree = database();
    if (tree && written && written->presence == Presence::Present && !written->isDir &&
        written->modified.isValid())
        tree->recordWritten(relPath, written->modified, written->size, state, written->nsec);
    else
        DestinationSide::recordFile(relPath, state, written);
    noteDigest(relPath);
}

void LocalSide::recordedFromSender(const QString &relPath)
{
    noteDigest(relPath);
}

void LocalSide::noteDigest(const QString &relPath)
{
    Folder *tree = database();
    if (!digests || !tree)
        return;
    // Where the times cannot show a rewrite within their step, the copy's
    // bytes as placed tell it later.
    const auto it = tree->files.constFind(relPath);
    const QByteArray sha256 = it != tree->files.cend() && !tree->subSecondTimes && it->modified.isValid()
                                  ? ContentDigests::hashBelow(rootPath, relPath)
                                  : QByteArray();
    if (sha256.isEmpty())
        digests->forget(relPath);
    else
        digests->note(relPath, it->size, it->modified, tree->secondsStep, sha256);
}

void LocalSide::removeLost(const std::vector<const Placed *> &placed)
{
    int removed = 0;
    FolderWalker walker(rootPath);
    for (const Placed *copy : placed) {
        // Only the file the copy made, as it made it: one that took its
        // name since, or an edit of it, stays.
        QString leaf;
        QString error;
        const int dir = walker.parentOf(copy->relPath, false, &leaf, &error);
        const QByteArray name = QFile::encodeName(leaf);
        struct stat st;
        if (dir >= 0 && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            quint64(st.st_dev) == copy->device && quint64(st.st_ino) == copy->inode &&
            qint64(st.st_size) == copy->size && qint64(st.st_mtim.tv_sec) == copy->seconds &&
            qint64(st.st_mtim.tv_nsec) == copy->nsec && ::unlinkat(dir, name.constData(), 0) == 0)
            ++removed;
        walker.trim();
    }
    if (removed > 0)
        LOG_WARNING << "removed" << removed << "copies in" << rootPath
                    << "whose bytes may not be on the disk; the next sync copies them again";
}

QString LocalSide::commitError() const
{
    return tr("The changes in %1 could not be flushed to the disk (%2); they are not counted as done.")
        .arg(rootPath, commitFailure);
}

QString LocalSide::Into::path() const
{
    return FolderDescriptors::pathThrough(folder, name);
}

QString LocalSide::sendPath(Transfer &t)
{
    if (!PathGuard::isSafeRelativePath(t.relPath, PathGuard::Names::Posix)) {
        t.error = QStringLiteral("unsafe relative path");
        return QString();
    }
    QString leaf;
    FolderWalker *walker = walkerIn(t.reading, &t.error);
    if (!walker)
        return QString();
    walker->trim();
    const int dir = walker->parentOf(t.relPath, false, &leaf, &t.error);
    if (dir < 0)
        return QString();
    return FolderDescriptors::pathThrough(dir, leaf);
}

namespace {

// The fewest bytes a name of a file system one meets may hold (eCryptfs's
// 143): a name no longer than that needs no look at its folder's limit.
constexpr int ShortestNameMax = 143;

// A temporary name short enough that a fetch writing its own temporary
// file beside it (with the prefix once more) still has a valid name.
QString fetchTemporaryName(QString name)
{
    while (QFile::encodeName(name).size() > 96)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return temporaryCopyName(name);
}

// The name under which the one entry of leaf's fold stands in dir, where a
// volume that folds case holds it under another case; leaf otherwise (also
// where nothing stands, or two names of the fold do).
QString standingCase(int dir, const QString &leaf)
{
    struct stat st;
    QList<QByteArray> names;
    const QByteArray name = QFile::encodeName(leaf);
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !FolderDescriptors::listNames(dir, &names) || names.contains(name))
        return leaf;
    const QString fold = leaf.toCaseFolded();
    QString found;
    for (const QByteArray &n : qAsConst(names)) {
        const QString other = QFile::decodeName(n);
        if (other.toCaseFolded() != fold)
            continue;
        if (!found.isEmpty())
            return leaf;
        found = other;
    }
    return found.isEmpty() ? leaf : found;
}

} // namespace

FileUtils::CopyResult LocalSide::placedNow(Transfer &t, int dir, const QByteArray &name,
                                           const QString &folder)
{
    // The batch's flush takes the copy's bytes and its folder to the disk;
    // a copy outside a batch is flushed at once: no batch's flush will reach
    // it.
    t.placed = placedAt(dir, name, t.relPath);
    if (t.stage)
        return FileUtils::CopyDone;
    noteChangedIn(folder);
    const Descriptor copy(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy.isValid() || ::fdatasync(copy.get()) != 0) {
        t.error = QStringLiteral("the copy could not be flushed to the disk: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        removeLost({&t.placed});
        return FileUtils::CopyWriteError;
    }
    return FileUtils::CopyDone;
}

FileUtils::CopyResult LocalSide::receive(Transfer &t, bool fetchHonoursCheck,
                                         const std::function<FileUtils::CopyResult(const Into &)> &fetch)
{
    if (!PathGuard::isSafeRelativePath(t.relPath, PathGuard::Names::Posix)) {
        t.error = QStringLiteral("unsafe relative path");
        return FileUtils::CopyOpenError;
    }
    QString folder;
    QString leaf;
    FolderDescriptors::split(t.relPath, &folder, &leaf);
    FolderWalker *walker = walkerIn(t.writing, &t.error);
    if (!walker)
        return FileUtils::CopyOpenError;
    walker->trim();
    // Never the root or anything above it, never through a link, and a file
    // in the way is said as such.
    const int dir = walker->folder(folder, true, &t.error);
    if (dir < 0)
        return FileUtils::CopyOpenError;
    // The version the comparison decided to replace is the one the table
    // holds; anything else at the target (a file that appeared, an edit made
    // since the scan) is kept, and the next pass sees the conflict.
    FileEntry recorded;
    bool known = false;
    if (const Folder *table = database()) {
        const auto it = table->files.constFind(t.relPath);
        known = it != table->files.cend();
        if (known)
            recorded = *it;
    }
    // On a volume that folds case, the file the table knows may stand under
    // another case than the table's name (the destination's user renamed it
    // so, and a one-way job keeps his name): the copy goes into it under the
    // name it has, and never puts the source's case back over the user's.
    if (known && database()->volume.foldsCase)
        leaf = standingCase(dir, leaf);
    const QByteArray name = QFile::encodeName(leaf);
    // A name longer than the folder's file system holds (a share's or an
    // account's name of more than 255 bytes, or one past what an encrypted
    // home holds) fails only at the rename onto it, after every byte went,
    // and with no word of why: it is told so before.
    if (name.size() > ShortestNameMax) {
        const long most = ::fpathconf(dir, _PC_NAME_MAX);
        if (most > 0 && name.size() > most) {
            t.error =
                QStringLiteral("the name is too long for %1 (%2 bytes; its file system holds at most %3)")
                    .arg(rootPath)
                    .arg(name.size())
                    .arg(most);
            return FileUtils::CopyOpenError;
        }
    }

    // At the precision the scan had: the nanoseconds and the inode where
    // the tree's file system keeps them as they are (not on FAT, exFAT or a
    // user-space file system, where a copy's time reads back rounded and
    // inode numbers are handed out anew). An edit in the same second with
    // the same size moves the nanoseconds; a file put in place by a rename
    // with the old time (a tool that keeps times) is another inode.
    const bool precise = known && database() && database()->subSecondTimes;
    const Recorded look{known ? recorded.modified.toSecsSinceEpoch() : 0, recorded.size,
                        precise ? recorded.nsec : -1, precise ? recorded.inode : 0};
    const FileUtils::ReplaceCheck unchanged = [look](const struct stat &st) { return look.matches(st); };
    const QString relPath = t.relPath;
    auto refusal = [this, known, look, relPath](const struct stat &st) {
        // Refused for its inode alone, the file looks unchanged to the next
        // scan, which would then carry the copy over it after all.
        if (known && look.hidesFromScan(st))
            noteUnseenEdit(relPath);
        return !known                ? Refusal::appeared()
               : S_ISDIR(st.st_mode) ? QStringLiteral("a folder stands there")
                                     : Refusal::changed();
    };
    // A target the table does not know needs no look first where the fetch
    // keeps what stands: its copy never replaces anything, and the look
    // after a refused copy says why (a first copy of a tree then costs no
    // look at its empty destination).
    struct stat st;
    const bool lookFirst = known || !fetchHonoursCheck;
    const bool stands = lookFirst && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stands && (!known || !unchanged(st))) {
        t.error = refusal(st);
        return FileUtils::CopyOpenError;
    }
    const FileUtils::ExistingTarget existing =
        known ? FileUtils::ExistingTarget::Replace : FileUtils::ExistingTarget::Keep;
    // How the pass's flush reaches a staged copy: through the root's
    // descriptor where its folder lies on the root's file system (one flush
    // then serves every copy of the batch), through the folder's own
    // elsewhere (null).
    auto flushVia = [this, &t, &folder, dir]() -> std::shared_ptr<Descriptor> {
        const RootFlush root = rootFlush();
        auto onRoot = t.foldersOnRoot.constFind(folder);
        if (onRoot == t.foldersOnRoot.cend()) {
            struct stat fs;
            onRoot =
                t.foldersOnRoot.insert(folder, root.descriptor && !root.eachFile && ::fstat(dir, &fs) == 0 &&
                                                   quint64(fs.st_dev) == root.device);
        }
        return *onRoot ? root.descriptor : nullptr;
    };
    // A copy that replaces nothing goes to its name at once: should a power
    // cut leave it empty, nothing was lost, and no record names it but the
    // journal's, which the next pass checks against what stands. One that
    // replaces a file is staged below, so the file is never replaced by a
    // copy that is not on the disk.
    // Behind a user-space file system nothing but a flush of each file is
    // sure to reach the disk: every copy is staged there.
    const bool stageAll = t.stage && rootFlush().eachFile;
    if (fetchHonoursCheck && !(keepVersions && stands) && (!t.stage || (!stands && !stageAll))) {
        const FileUtils::CopyResult result =
            fetch(Into{dir, leaf, existing, known ? unchanged : FileUtils::ReplaceCheck()});
        if (result == FileUtils::CopyDone) {
            const FileUtils::CopyResult placed = placedNow(t, dir, name, folder);
            if (placed == FileUtils::CopyDone && t.placed.isValid()) {
                struct stat made
                {
                };
                made.st_size = t.placed.size;
                made.st_mtim.tv_sec = t.placed.seconds;
                made.st_mtim.tv_nsec = t.placed.nsec;
                t.written = lookOf(made);
            }
            return placed;
        }
        if (result == FileUtils::CopyOpenError &&
            ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            t.error = refusal(st);
        return result;
    }

    // Through a temporary name that replaces nothing; the old file goes
    // into the trash only once the new copy is complete, so a failed copy
    // never leaves the path empty.
    const QString temporary = fetchTemporaryName(leaf);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    FileUtils::CopyResult result =
        fetch(Into{dir, temporary, FileUtils::ExistingTarget::Keep, FileUtils::ReplaceCheck()});
    // The look at the target once more, and the move into place. Staged, it
    // runs once the pass has flushed the copy to the disk.
    const bool versioned = keepVersions;
    const int kept = versions;
    const QString shownPath = rootPath + relPath;
    auto putInPlace = [=](int dirFd, QString *error) {
        // The rename reaches the disk with the next batch or the commit;
        // a trash move of the same folder goes with it in the file
        // system's journal.
        noteChangedIn(folder);
        struct stat now;
        FileUtils::CopyResult placed = FileUtils::CopyDone;
        const bool standsNow = ::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (standsNow && (!known || !unchanged(now))) {
            *error = refusal(now);
            placed = FileUtils::CopyOpenError;
        } else if (standsNow && versioned && !isUnvouched(relPath, now)) {
            // Put in place on whichever thread publishes the batch, while
            // the worker that copied it may be at its next copy: the trash
            // is reached through a walker of this move's own, from the root
            // the pass checked. The versions it shifts are those of this
            // name alone, so moves of other files go on beside it.
            std::shared_ptr<FolderWalker> own;
            FolderWalker *trash = walkerIn(own, error);
            if (!trash || !TrashBin::moveToTrash(*trash, TrashFolderName, relPath, kept)) {
                *error = QStringLiteral("could not keep the old version");
                placed = FileUtils::CopyWriteError;
            } else if (!FileUtils::publishAt(dirFd, temporaryName, name, true)) {
                QString why;
                const int back = trash->folder(TrashFolderName + QLatin1String("/1") +
                                                   (folder.isEmpty() ? QString() : QLatin1Char('/') + folder),
                                               false, &why);
                if (back >= 0)
                    FileUtils::renameNoReplaceAt(back, name, dirFd, name);
                *error = QStringLiteral("could not move the new copy into place");
                placed = FileUtils::CopyWriteError;
            }
        } else if (!FileUtils::publishAt(dirFd, temporaryName, name, !known, unchanged)) {
            const bool refused = errno == EEXIST;
            *error = refused && ::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
                         ? refusal(now)
                         : QStringLiteral("could not move the new copy into place");
            placed = refused ? FileUtils::CopyOpenError : FileUtils::CopyWriteError;
        }
        if (placed != FileUtils::CopyDone) {
            LOG_WARNING << "copy into" << shownPath << "failed" << *error;
            ::unlinkat(dirFd, temporaryName.constData(), 0);
        }
        return placed;
    };
    // The copy as it goes to its name (a rename keeps its size and time,
    // and where a volume stamps the rename, the rename puts the time back):
    // what is recorded, whatever is written at the name after the rename.
    struct stat made;
    if (result == FileUtils::CopyDone &&
        ::fstatat(dir, temporaryName.constData(), &made, AT_SYMLINK_NOFOLLOW) == 0)
        t.written = lookOf(made);
    if (result == FileUtils::CopyDone && t.stage && (stands || stageAll)) {
        t.staged = std::make_unique<Staged>(std::make_shared<Descriptor>(::fcntl(dir, F_DUPFD_CLOEXEC, 0)),
                                            temporaryName, name, putInPlace, flushVia());
        return result;
    }
    if (result == FileUtils::CopyDone) {
        // Nothing stood at the name, or nothing is staged: the copy went
        // there now, and its bytes still have to reach the disk before a
        // record vouches for it, as for a copy made at its name.
        result = putInPlace(dir, &t.error);
        return result == FileUtils::CopyDone ? placedNow(t, dir, name, folder) : result;
    }
    LOG_WARNING << "copy into" << shownPath << "failed" << t.error;
    ::unlinkat(dir, temporaryName.constData(), 0);
    return result;
}

FileUtils::CopyResult LocalSide::upload(Transfer &t)
{
    return receive(t, true, [&t](const Into &into) {
        // A file that appears at the path while the copy runs stays too.
        return FileUtils::copyAt(t.localPath, into.folder, into.name, t.abort, into.existing, into.check,
                                 t.expected, &t.carried);
    });
}

FileUtils::CopyResult LocalSide::download(Transfer &t)
{
    const QString from = sendPath(t);
    if (from.isEmpty())
        return FileUtils::CopySourceError;
    return FileUtils::copy(from, t.localPath, t.abort, FileUtils::ExistingTarget::Replace, t.expected,
                           &t.carried);
}

int LocalSide::copyWorkers(bool) const
{
    // Small files cost mostly file creation in the kernel, which several
    // copies in flight overlap; with each worker in a folder of its own
    // (the pass hands out the files folder by folder) that goes on scaling
    // up to a core each. A copy also waits in the kernel (the file system's
    // journal, a folder's lock, the disk) for most of its time, so several
    // workers a processor keep the processors busy: at least four even on
    // one, where a single worker would leave the processor idle at each
    // wait and copy without the batches' flush behind it (measured on one
    // core: one worker took 1.3x the time of four, eight as long as four
    // on two, four took 1.1x the time of eight). Versions kept change
    // nothing here: a copy that replaces nothing moves nothing into the
    // trash, and one that does shifts only the versions of its own name,
    // through a walker of its own (see receive).
    return qBound(4, 4 * Processors::usable(), 8);
}
