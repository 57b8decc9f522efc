#include "engine/LocalSide.h"

#include "core/FileUtils.h"
#include "core/HelperThreads.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "platform/FolderDescriptors.h"
#include "platform/Processors.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

DestinationSide::Traits LocalSide::localTraits()
{
    Traits t;
    t.localTree = true;
    t.keepsVersions = true;
    t.copiesKeepSenderTimes = true;
    t.names = PathGuard::Names::Posix;
    return t;
}

LocalSide::LocalSide(const SyncEntry &entry, Role role, Folder *database)
    : LocalSide(entry, role, localTraits())
{
    if (database)
        useDatabase(database);
}

LocalSide::LocalSide(const SyncEntry &entry, Role role, const Traits &traits)
    : DestinationSide(entry, traits), role(role)
{
    takeSettings(entry);
}

LocalSide::~LocalSide() = default;

void LocalSide::takeSettings(const SyncEntry &entry)
{
    job = entry;
    if (role == Source) {
        setRoot(entry.sourcePath);
        keepVersions = entry.keepVersionsOnSource;
        versions = entry.sourceVersions;
    } else {
        setRoot(entry.destinationPath);
        keepVersions = entry.keepVersionsOnDestination;
        versions = entry.destinationVersions;
        // Without word from the engine on the other side, a local
        // destination's conflict names are free on the source too.
        partnerRoot = withSlash(entry.sourcePath);
    }
    loadIdentity();
}

QString LocalSide::identityFile() const
{
    // Beside the engine's state file of the job.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return RootIdentityStore::pathFor(dataFolder + QLatin1Char('/') + job.id.toString() +
                                      QLatin1String(".sync"));
}

void LocalSide::loadIdentity()
{
    JobRoots roots;
    QString error;
    if (!RootIdentityStore::read(identityFile(), &roots, &error) && !error.isEmpty())
        LOG_WARNING << "root identities of job" << job.id << "not read:" << error;
    identity = role == Source ? roots.source : roots.destination;
    mountsBelow = role == Source ? roots.sourceMounts : roots.destinationMounts;
    identityKnown = identity.isValid();
}

void LocalSide::storeIdentity()
{
    const QString path = identityFile();
    JobRoots roots;
    RootIdentityStore::read(path, &roots);
    const JobRoots before = roots;
    (role == Source ? roots.source : roots.destination) = identityKnown ? identity : RootIdentity();
    (role == Source ? roots.sourceMounts : roots.destinationMounts) =
        identityKnown ? mountsBelow : QStringList();
    if (roots == before)
        return;
    QString error;
    if (!RootIdentityStore::write(path, roots, &error))
        LOG_WARNING << "root identities of job" << job.id << "not kept:" << error;
}

void LocalSide::open()
{
    if (role == Source)
        return;
    auto *database = new Folder;
    setUpDatabase(*database, job.destinationPath, job);
    install(database);
}

void LocalSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    takeSettings(entry);
    open();
}

void LocalSide::pruneVersions()
{
    TrashBin::prune(rootPath, TrashFolderName, keepVersions ? versions : 0);
    // Copies that a killed pass left half-written under their temporary
    // names: the scans remove those of the tree, which they walk anyway;
    // the trash, which they do not enter, is swept here.
    QStringList removed;
    if (FileUtils::sweepTemporariesBelow(rootPath, TrashFolderName, &removed) > 0)
        LOG_INFO << "removed leftover temporary copies:" << removed;
}

RootIdentity LocalSide::identityNow() const
{
    return RootIdentity::of(rootPath);
}

bool LocalSide::folderAvailable(const Folder &baseline, QString *why)
{
    const QString side = role == Source ? tr("source") : tr("destination");
    checked = RootIdentity();
    if (!PathGuard::isUsableRoot(rootPath) || rootPath == QLatin1String("/")) {
        *why = tr("The %1 folder is not set to an absolute path.").arg(side);
        return false;
    }
    // One root inside the other: every pass would copy the job into itself.
    if (role == Destination && PathGuard::foldersOverlap(job.sourcePath, rootPath)) {
        *why = tr("The destination folder %1 and the source folder %2 lie inside one another; the job "
                  "cannot run between them.")
                   .arg(rootPath, withSlash(job.sourcePath));
        return false;
    }
    const RootIdentity now = identityNow();
    if (!now.isValid()) {
        why->clear();
        return false;
    }
    // On a file system that keeps no id, the device and often the inode
    // change at every mount: there the folder is told by what it holds, and
    // one that holds most of the record's files is the folder of the last
    // sync (its identity is kept anew at the end of the pass).
    if (identityKnown && !identity.sameFolder(now) &&
        !(identity.toldByHoldingsOnly(now) && holdingsOf(rootPath, baseline.files).holdsMost())) {
        LOG_WARNING << side << rootPath << "was" << identity.describe() << "now" << now.describe();
        *why = tr("The %1 folder %2 is another folder than at the last sync (another file system, or a "
                  "folder made anew); it may not be mounted.")
                   .arg(side, rootPath) +
               QLatin1Char(' ') + identity.whatChanged(now);
        return false;
    }
    // An empty folder that is still the one of the last completed pass was
    // emptied on purpose, and its deletions are proposed as usual; without a
    // known identity it may be the bare folder of an unmounted volume.
    if (!identityKnown && (!baseline.files.isEmpty() || !baseline.folders.isEmpty()) &&
        FileUtils::listsEmpty(rootPath)) {
        *why = tr("The %1 folder %2 is empty although it held synchronised files; it may not be mounted.")
                   .arg(side, rootPath);
        return false;
    }
    // A baseline without a readable identity (its record beside the state
    // damaged or gone) cannot vouch for whatever folder now stands at the
    // path: another folder there would read as every file deleted, and its
    // own files as new. The folder is the job's once it holds most of the
    // recorded files as recorded; its identity is kept anew at the end of
    // that pass, never before.
    if (!identityKnown && (!baseline.files.isEmpty() || !baseline.folders.isEmpty()) &&
        !holdingsOf(rootPath, baseline.files).holdsMost()) {
        LOG_WARNING << side << rootPath << "has no readable identity and holds few of the recorded files";
        *why =
            tr("It cannot be told whether the %1 folder %2 is the folder of the last sync: the record of its "
               "identity is damaged or missing, and it does not hold the synchronised files as they were. "
               "Nothing is copied or deleted until it can be told.")
                .arg(side, rootPath);
        return false;
    }
    if (identityKnown && !identity.driveSerial.isEmpty() && now != identity)
        noteDriveChange(now, baseline);
    checked = now;
    return true;
}

void LocalSide::noteDriveChange(const RootIdentity &now, const Folder &baseline)
{
    // A drive with the job's serial but formatted again, the job's folder
    // made anew: every file of the job would read as deleted on it. The page
    // says so before any deletion is asked for.
    QString why;
    if (identity.onOtherFileSystem(now))
        why = tr("The flash drive %1 holds another file system than at the last sync (UUID %2, then %3); it "
                 "may have been formatted again.")
                  .arg(now.driveSerial, now.fileSystemUuid, identity.fileSystemUuid);
    else if (holdingsOf(rootPath, baseline.files).holdsNone())
        why =
            tr("The folder %1 on the flash drive %2 holds none of the files of the last sync; the drive may "
               "have been formatted again, or the folder made anew.")
                .arg(rootPath, now.driveSerial);
    if (why.isEmpty() || why == driveChangeSaid)
        return;
    driveChangeSaid = why;
    LOG_WARNING << why << "was" << identity.describe() << "now" << now.describe();
    why += QLatin1Char(' ') + tr("Nothing on the other side is deleted unless you allow it.");
    emit detail(why);
    emit notice(NoticeType::Message, why);
}

void LocalSide::noteUnseenEdit(const QString &relPath)
{
    const std::lock_guard<std::mutex> lock(unseenLock);
    unseenEdits.insert(relPath);
}

bool LocalSide::prepareScan()
{
    {
        // Opened anew for the pass: the root may be another mount now.
        const std::lock_guard<std::mutex> lock(rootFlushLock);
        flushRoot = RootFlush();
    }
    Folder *table = database();
    if (!table)
        return false;
    {
        // A target whose copy was refused although its size and time were
        // as recorded: the record's nanoseconds are put one off, so this
        // scan takes the file as modified and the comparison sees both
        // edits.
        const std::lock_guard<std::mutex> lock(unseenLock);
        for (const QString &relPath : qAsConst(unseenEdits)) {
            const auto it = table->files.find(relPath);
            if (it != table->files.end() && it->nsec >= 0)
                it->nsec = (it->nsec + 1) % 1000000000;
        }
        unseenEdits.clear();
    }
    const QMap<QString, Unlisted> before = unlistedMounts;
    unlistedMounts = foldersToLeaveUnlisted(*table);
    table->foldersLeftUnlisted.clear();
    for (auto it = unlistedMounts.cbegin(); it != unlistedMounts.cend(); ++it)
        table->foldersLeftUnlisted.insert(it.key());
    if (unlistedMounts == before)
        return false;
    LOG_WARNING << (role == Source ? "source" : "destination")
                << "folders left unlisted (mount points changed or listing nothing):"
                << unlistedMounts.keys();
    return true;
}

QMap<QString, LocalSide::Unlisted> LocalSide::foldersToLeaveUnlisted(const Folder &table) const
{
    // A volume mounted on a folder of the tree (or gone from one) changes
    // what the folder lists wholesale; read as it stands, every entry below
    // it would be deleted on the other side.
    QMap<QString, Unlisted> unlisted;
    if (table.files.isEmpty() && table.folders.isEmpty())
        return unlisted;
    const QStringList mountedNow = mountPointsBelow(rootPath);
    QStringList mounts = mountedNow;
    for (const QString &m : qAsConst(mountsBelow)) {
        if (!mounts.contains(m))
            mounts.append(m);
    }
    if (mounts.isEmpty())
        return unlisted;
    // The mount points that hold an entry of the table, in one walk of the
    // table: each key's folders are looked up in the set of mount points
    // (a walk per mount point cost mounts times entries at every heartbeat).
    const QSet<QString> mountSet(mounts.cbegin(), mounts.cend());
    QSet<QString> holding;
    QString folderOfKey;
    auto note = [&](const QString &key) {
        for (int cut = key.indexOf(QLatin1Char('/')); cut > 0; cut = key.indexOf(QLatin1Char('/'), cut + 1)) {
            folderOfKey.setRawData(key.constData(), cut);
            if (mountSet.contains(folderOfKey))
                holding.insert(key.left(cut));
        }
    };
    for (auto it = table.files.cbegin(); it != table.files.cend() && holding.size() < mountSet.size(); ++it)
        note(it.key());
    for (auto it = table.folders.cbegin(); it != table.folders.cend() && holding.size() < mountSet.size();
         ++it)
        note(it.key());
    for (const QString &m : qAsConst(mounts)) {
        const QString folder = rootPath + m;
        if (!holding.contains(m) || !QFileInfo(folder).isDir())
            continue;
        if (FileUtils::listsEmpty(folder))
            unlisted.insert(m, Unlisted::ListsNothing);
        else if (identityKnown && mountedNow.contains(m) && !mountsBelow.contains(m))
            unlisted.insert(m, Unlisted::MountedSince);
        else if (identityKnown && !mountedNow.contains(m) && mountsBelow.contains(m))
            unlisted.insert(m, Unlisted::UnmountedSince);
    }
    return unlisted;
}

bool LocalSide::available(bool, const Folder &baseline, QString *why)
{
    return folderAvailable(baseline, why);
}

void LocalSide::rememberIdentity()
{
    identity = identityNow();
    identityKnown = identity.isValid();
    const QStringList before = mountsBelow;
    mountsBelow = identityKnown ? mountPointsBelow(rootPath) : QStringList();
    // A folder left unlisted keeps the mount it had at the last pass that
    // read it, so it stays unlisted until that holds again.
    for (auto it = unlistedMounts.cbegin(); identityKnown && it != unlistedMounts.cend(); ++it) {
        mountsBelow.removeAll(it.key());
        if (before.contains(it.key()))
            mountsBelow.append(it.key());
    }
    mountsBelow.sort();
    storeIdentity();
}

void LocalSide::forgetIdentity()
{
    identityKnown = false;
    identity = RootIdentity();
    mountsBelow.clear();
    storeIdentity();
}

bool LocalSide::stillAnswers()
{
    // The device and inode only, with one stat: cheap enough for every copy
    // (the whole identity asks the file system and udev as well), and what
    // an unmount changes. A side whose availability this class did not test
    // (the peer link tests its own) has nothing to compare with.
    if (!checked.isValid())
        return true;
    struct stat st;
    return ::stat(QFile::encodeName(rootPath).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           quint64(st.st_dev) == checked.device && quint64(st.st_ino) == checked.inode;
}

bool LocalSide::scannedWhole() const
{
    return QFileInfo(rootPath).isDir();
}

QString LocalSide::scanNote() const
{
    const Folder *tree = database();
    if (!tree)
        return QString();
    const QString side = role == Source ? tr("source") : tr("destination");
    QStringList lines;
    for (auto it = unlistedMounts.cbegin(); it != unlistedMounts.cend(); ++it) {
        switch (it.value()) {
        case Unlisted::ListsNothing:
            lines << tr("The folder %1 of the %2 is a mount point that lists nothing although it held "
                        "synchronised files; it may not be mounted. Nothing below it is copied or deleted "
                        "until it lists again.")
                         .arg(rootPath + it.key(), side);
            break;
        case Unlisted::MountedSince:
            lines << tr("The folder %1 of the %2 is now the mount point of another volume. Nothing below it "
                        "is copied or deleted while that volume is mounted there.")
                         .arg(rootPath + it.key(), side);
            break;
        case Unlisted::UnmountedSince:
            lines << tr("The folder %1 of the %2 was a mount point at the last sync and is none now; it may "
                        "not be mounted. Nothing below it is copied or deleted until it is mounted again.")
                         .arg(rootPath + it.key(), side);
            break;
        }
    }
    QStringList unread;
    for (const QString &folder : tree->unreadFolders) {
        if (!folder.isEmpty() && !unlistedMounts.contains(folder))
            unread << rootPath + folder;
    }
    if (!unread.isEmpty())
        lines << tr("These folders of the %1 could not be read; what lies below them is left as it was: %2")
                     .arg(side, unread.join(QStringLiteral(", ")));
    if (!tree->unreadEntries.isEmpty()) {
        QStringList shownEntries;
        for (const QString &entry : tree->unreadEntries)
            shownEntries.append(rootPath + entry);
        lines << tr("These entries of the %1 could not be read; each is left as it was: %2")
                     .arg(side, shownEntries.join(QStringLiteral(", ")));
    }
    if (!tree->uncarriableNames.isEmpty()) {
        QStringList shownNames;
        for (const QString &name : tree->uncarriableNames)
            shownNames.append(rootPath + name);
        lines << tr("These names are not valid in the file-name encoding and are left out of the sync until "
                    "they are renamed: %1")
                     .arg(shownNames.join(QStringLiteral(", ")));
    }
    if (!tree->danglingLinks.isEmpty()) {
        QStringList shownLinks;
        for (const QString &name : tree->danglingLinks)
            shownLinks.append(rootPath + name);
        lines << tr("These links lead nowhere and are left out of the sync: %1")
                     .arg(shownLinks.join(QStringLiteral(", ")));
    }
    return lines.join(QLatin1Char('\n'));
}

DestinationSide::Answer LocalSide::listsEmpty()
{
    return FileUtils::listsEmpty(rootPath) ? Answer::Yes : Answer::No;
}

DestinationSide::Look LocalSide::lookUp(const QString &relPath)
{
    // The entry itself, as the scan sees it (a link is a file of its own),
    // in its folder reached without following a link: a path through a
    // link is no entry of the tree.
    Look look;
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix)) {
        look.presence = Presence::CannotTell;
        return look;
    }
    std::unique_ptr<FolderWalker> own;
    QByteArray name;
    QString error;
    const int dir = answerFolderOf(relPath, &name, own, &error);
    struct stat st;
    if (dir < 0 || ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
            look.presence = Presence::CannotTell;
        return look;
    }
    look.presence = Presence::Present;
    look.isDir = S_ISDIR(st.st_mode);
    look.size = qint64(st.st_size);
    look.modified = QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
    return look;
}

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

QString folderPartOf(const QString &relPath)
{
    const int slash = relPath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relPath.left(slash);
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

bool LocalSide::makeFolder(const QString &relPath)
{
    // Each folder on the way may be new: its entry in its parent.
    for (QString parent = folderPartOf(relPath);; parent = folderPartOf(parent)) {
        noteChangedIn(parent);
        if (parent.isEmpty())
            break;
    }
    QString error;
    FolderWalker walker(rootPath);
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix))
        error = QStringLiteral("%1 refused: unsafe relative path").arg(relPath);
    else if (walker.folder(relPath, true, &error) >= 0)
        return true;
    LOG_WARNING << "folder not made:" << rootPath + relPath << error;
    emit detail(error);
    return false;
}

bool LocalSide::conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere)
{
    noteChangedIn(folderPartOf(relPath));
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix)) {
        LOG_WARNING << "conflict rename refused:" << rootPath + relPath << "unsafe relative path";
        return false;
    }
    QString leaf;
    FolderWalker walker(rootPath);
    QString error;
    const int dir = walker.parentOf(relPath, false, &leaf, &error);
    if (dir < 0) {
        LOG_WARNING << "conflict rename refused:" << rootPath + relPath << error;
        return false;
    }
    *conflict = FileUtils::genConflictName(relPath, [&](const QString &candidate) {
        QString unused;
        QString name;
        FolderDescriptors::split(candidate, &unused, &name);
        struct stat st;
        const bool here =
            ::fstatat(dir, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT;
        if (here)
            return true;
        if (takenElsewhere)
            return takenElsewhere(candidate);
        return !partnerRoot.isEmpty() && FileUtils::entryExists(partnerRoot + candidate);
    });
    QString unused;
    QString newLeaf;
    FolderDescriptors::split(*conflict, &unused, &newLeaf);
    // The rename refuses a name that is taken meanwhile.
    return FileUtils::publishAt(dir, QFile::encodeName(leaf), QFile::encodeName(newLeaf), true);
}

bool LocalSide::renameCase(const QString &from, const QString &to, bool isFolder)
{
    const Folder *table = database();
    if (!table || from.compare(to, Qt::CaseInsensitive) != 0 ||
        !PathGuard::isSafeRelativePath(from, PathGuard::Names::Posix) ||
        !PathGuard::isSafeRelativePath(to, PathGuard::Names::Posix))
        return false;
    // The new name reaches the disk with the next batch or the commit.
    noteChangedIn(folderPartOf(from));
    QString leaf;
    QString error;
    FolderWalker walker(rootPath);
    const int dir = walker.parentOf(from, false, &leaf, &error);
    if (dir < 0) {
        LOG_WARNING << "case rename refused:" << rootPath + from << error;
        return false;
    }
    QString unused;
    QString newLeaf;
    FolderDescriptors::split(to, &unused, &newLeaf);
    struct stat old;
    struct stat renamed;
    if (!table->volume.foldsCase) {
        // A tree that tells case apart (the source taking the name the
        // destination gave the file): the new name must be free, and the
        // rename never takes it from a file made there meanwhile.
        if (::fstatat(dir, QFile::encodeName(leaf).constData(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(old.st_mode) != isFolder ||
            ::fstatat(dir, QFile::encodeName(newLeaf).constData(), &renamed, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT)
            return false;
        return FileUtils::publishAt(dir, QFile::encodeName(leaf), QFile::encodeName(newLeaf), true);
    }
    // Both names must lead to the one entry, of the kind the table knows;
    // only then is the plain rename onto the new name no replacement. A
    // daemon in user space may number the entry anew for each name, so the
    // entry is known by what it holds.
    if (::fstatat(dir, QFile::encodeName(leaf).constData(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir, QFile::encodeName(newLeaf).constData(), &renamed, AT_SYMLINK_NOFOLLOW) != 0 ||
        old.st_dev != renamed.st_dev || old.st_mode != renamed.st_mode || old.st_size != renamed.st_size ||
        old.st_mtim.tv_sec != renamed.st_mtim.tv_sec || S_ISDIR(old.st_mode) != isFolder)
        return false;
    return FileUtils::publishAt(dir, QFile::encodeName(leaf), QFile::encodeName(newLeaf), false);
}

FolderWalker *LocalSide::walkerIn(std::shared_ptr<FolderWalker> &slot, QString *error) const
{
    if (slot && slot->root() == rootPath)
        return slot.get();
    // A copy reads and writes through the root's descriptor that its walker
    // opens here, so this is where a root unmounted or swapped since the
    // availability test must be caught: the descriptor's own folder is
    // compared, with no path looked up again in between, and the walkers
    // already open keep the folder they opened. No look at the root per
    // copy is needed then.
    auto made = std::make_shared<FolderWalker>(rootPath);
    if (!rootIsChecked(*made, error))
        return nullptr;
    slot = std::move(made);
    return slot.get();
}

bool LocalSide::rootIsChecked(FolderWalker &walker, QString *error) const
{
    const int fd = walker.rootFolder(error);
    if (fd < 0)
        return false;
    // A side whose availability this class did not test (the peer link
    // tests its own) has nothing to compare with.
    if (!checked.isValid())
        return true;
    struct stat st;
    if (::fstat(fd, &st) == 0 && quint64(st.st_dev) == checked.device && quint64(st.st_ino) == checked.inode)
        return true;
    *error =
        QStringLiteral("the folder %1 is no longer the one the sync started on (it may have been unmounted)")
            .arg(rootPath);
    return false;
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

// What the receiving table recorded of a target, as the look just before a
// replace compares it: nsec -1 and inode 0 are not compared.
struct Recorded
{
    qint64 second;
    qint64 size;
    qint32 nsec;
    quint64 inode;

    // Size and time as the scan compares them.
    bool hidesFromScan(const struct stat &st) const
    {
        return !S_ISDIR(st.st_mode) && qint64(st.st_size) == size && qint64(st.st_mtim.tv_sec) == second &&
               (nsec < 0 || qint32(st.st_mtim.tv_nsec) == nsec);
    }
    bool matches(const struct stat &st) const
    {
        return hidesFromScan(st) && (inode == 0 || quint64(st.st_ino) == inode);
    }
};

// A temporary name short enough that a fetch writing its own temporary
// file beside it (with the prefix once more) still has a valid name.
QString fetchTemporaryName(QString name)
{
    while (QFile::encodeName(name).size() > 96)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return temporaryCopyName(name);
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

void LocalSide::beginAnswers()
{
    answerWalker = std::make_unique<FolderWalker>(rootPath);
    answerFolderPath.clear();
    answerTrash = std::make_unique<FolderWalker>(rootPath);
}

void LocalSide::endAnswers()
{
    answerWalker.reset();
    answerTrash.reset();
    answerFolderPath.clear();
}

int LocalSide::answerFolder(const QString &relFolder, std::unique_ptr<FolderWalker> &own,
                            QString *error) const
{
    FolderWalker *walker = answerWalker && answerWalker->root() == rootPath ? answerWalker.get() : nullptr;
    if (walker && relFolder != answerFolderPath) {
        // Another folder: walked anew from the root's descriptor, so a
        // folder renamed or swapped since an earlier answer is never reached
        // by what was open.
        walker->forget(QString());
        answerFolderPath = relFolder;
    }
    if (!walker) {
        own = std::make_unique<FolderWalker>(rootPath);
        walker = own.get();
    }
    return walker->folder(relFolder, false, error);
}

int LocalSide::answerFolderOf(const QString &relPath, QByteArray *name, std::unique_ptr<FolderWalker> &own,
                              QString *error) const
{
    QString folder;
    QString leaf;
    FolderDescriptors::split(relPath, &folder, &leaf);
    *name = QFile::encodeName(leaf);
    return answerFolder(folder, own, error);
}

FolderWalker &LocalSide::trashWalker(std::unique_ptr<FolderWalker> &own)
{
    if (answerTrash && answerTrash->root() == rootPath) {
        answerTrash->trim();
        return *answerTrash;
    }
    own = std::make_unique<FolderWalker>(rootPath);
    return *own;
}

DestinationSide::PathCheck LocalSide::checkPath(const QString &relPath) const
{
    // Nothing below a link is deleted: the link itself may be.
    if (rootPath == QLatin1String("/") || !PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix))
        return PathCheck::Outside;
    std::unique_ptr<FolderWalker> own;
    QByteArray name;
    QString error;
    if (answerFolderOf(relPath, &name, own, &error) >= 0)
        return PathCheck::Inside;
    switch (errno) {
    case ELOOP:
        return PathCheck::Outside;
    case ENOENT:
    case ENOTDIR:
        // Nothing stands there to delete; the look says so.
        return PathCheck::Inside;
    default:
        LOG_WARNING << "cannot reach" << rootPath + relPath << error;
        return PathCheck::CannotTell;
    }
}

bool LocalSide::asRecorded(const QString &relPath, const struct stat &st) const
{
    const Folder *table = database();
    if (!table)
        return false;
    const auto it = table->files.constFind(relPath);
    if (it == table->files.cend())
        return false;
    const bool precise = table->subSecondTimes;
    const Recorded look{it->modified.toSecsSinceEpoch(), it->size, precise ? it->nsec : -1,
                        precise ? it->inode : 0};
    return look.matches(st);
}

bool LocalSide::walkFilesBelow(int dirFd, const QByteArray &name, const QString &relFolder,
                               const std::function<bool(const QString &, const struct stat &)> &visit,
                               QString *error) const
{
    const Descriptor folder(
        ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    struct stat parent;
    if (!folder.isValid() || ::fstat(folder.get(), &st) != 0 || ::fstat(dirFd, &parent) != 0) {
        *error = QStringLiteral("cannot open the folder %1: %2")
                     .arg(relFolder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (st.st_dev != parent.st_dev) {
        *error = QStringLiteral("another volume is mounted on %1").arg(relFolder);
        return false;
    }
    QList<QByteArray> names;
    if (!FolderDescriptors::listNames(folder.get(), &names)) {
        *error = QStringLiteral("cannot list the folder %1").arg(relFolder);
        return false;
    }
    for (const QByteArray &entry : qAsConst(names)) {
        const QString rel = relFolder + QLatin1Char('/') + QFile::decodeName(entry);
        struct stat es;
        if (::fstatat(folder.get(), entry.constData(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            *error = QStringLiteral("cannot examine %1").arg(rel);
            return false;
        }
        if (S_ISDIR(es.st_mode) ? !walkFilesBelow(folder.get(), entry, rel, visit, error) : !visit(rel, es))
            return false;
    }
    return true;
}

DestinationSide::Answer LocalSide::sameContents(const QString &relPath, const QString &localPath)
{
    switch (FileUtils::sameContents(root() + relPath, localPath)) {
    case Presence::Present:
        return Answer::Yes;
    case Presence::Absent:
        return Answer::No;
    case Presence::CannotTell:
        break;
    }
    return Answer::CannotTell;
}

DestinationSide::Answer LocalSide::folderMatchesRecord(const QString &relFolder)
{
    // Every file below, reached through descriptors, is the version the
    // table recorded, to the precision of the look before a replace.
    if (!PathGuard::isSafeRelativePath(relFolder, PathGuard::Names::Posix))
        return Answer::No;
    std::unique_ptr<FolderWalker> own;
    QByteArray name;
    QString error;
    const int dir = answerFolderOf(relFolder, &name, own, &error);
    if (dir < 0)
        return errno == ENOENT ? Answer::Yes : Answer::CannotTell;
    bool synced = true;
    const bool read = walkFilesBelow(
        dir, name, relFolder,
        [&](const QString &rel, const struct stat &st) {
            if (isTemporaryCopyName(rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1)) || asRecorded(rel, st))
                return true;
            LOG_INFO << "not synced:" << rel;
            synced = false;
            return false;
        },
        &error);
    if (!synced)
        return Answer::No;
    if (!read) {
        LOG_WARNING << "could not read" << rootPath + relFolder << error;
        return Answer::CannotTell;
    }
    return Answer::Yes;
}

DestinationSide::Removal LocalSide::removeIfSynced(const QString &relPath, bool isFolder)
{
    // A folder is compared with the table file by file below it, and then
    // removed, by the shared steps. A file is looked at once, and that look
    // decides: the entry the unlink removes is the one compared.
    if (isFolder)
        return DestinationSide::removeIfSynced(relPath, true);
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix))
        return Removal::CannotTell;
    // The unlink or the move to the trash reaches the disk before the
    // record stops naming the file.
    noteChangedIn(folderPartOf(relPath));
    std::unique_ptr<FolderWalker> own;
    QByteArray name;
    QString error;
    const int dir = answerFolderOf(relPath, &name, own, &error);
    struct stat st;
    if (dir < 0 || ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing stands there (or no folder on the way): nothing to delete.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return Removal::Removed;
        LOG_WARNING << "cannot look at" << rootPath + relPath << error << std::strerror(errno);
        return Removal::CannotTell;
    }
    if (S_ISDIR(st.st_mode))
        return Removal::WrongKind;
    if (!asRecorded(relPath, st))
        return Removal::Unsynced;
    if (keepVersions && !isUnvouched(relPath, st)) {
        // Without its version the file stays.
        std::unique_ptr<FolderWalker> ownTrash;
        if (TrashBin::moveToTrash(trashWalker(ownTrash), TrashFolderName, relPath, versions))
            return Removal::Removed;
        LOG_WARNING << "could not keep a version of" << rootPath + relPath << "; it is not deleted";
        return Removal::Failed;
    }
    if (::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT)
        return Removal::Removed;
    LOG_WARNING << "could not delete" << rootPath + relPath << std::strerror(errno);
    return Removal::Failed;
}

namespace {

std::function<void(const QString &)> &beforeFolderRemovals()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// A file of a run of removals as the workers need it: the version the
// table recorded, taken from it beforehand.
struct PlannedRemoval
{
    bool recorded = false;
    Recorded version{0, 0, -1, 0};
};

// The files of one folder, in the order of the run.
struct FolderRemovals
{
    QString folder;
    QVector<int> files;
};

} // namespace

void LocalSide::setBeforeFolderRemovalsForTesting(std::function<void(const QString &relFolder)> hook)
{
    beforeFolderRemovals() = std::move(hook);
}

void LocalSide::removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop)
{
    const int workers = copyWorkers(keepVersions);
    // As for one removal: flushed before the record forgets what went.
    for (const FileRemoval &file : qAsConst(files))
        noteChangedIn(folderPartOf(file.relPath));
    if (workers < 2 || rootPath == QLatin1String("/")) {
        DestinationSide::removeFilesIfSynced(files, stop);
        return;
    }
    // On the job's thread: the folders grouped and the recorded versions
    // read; the workers touch only the disk and their own entries of files.
    const Folder *table = database();
    const bool precise = table && table->subSecondTimes;
    QVector<PlannedRemoval> plans(files.size());
    QVector<FolderRemovals> folders;
    QHash<QString, int> folderIndex;
    int lastFolder = -1;
    for (int i = 0; i < files.size(); ++i) {
        const QString &relPath = files.at(i).relPath;
        if (table) {
            const auto it = table->files.constFind(relPath);
            if (it != table->files.cend()) {
                plans[i].recorded = true;
                plans[i].version = Recorded{it->modified.toSecsSinceEpoch(), it->size,
                                            precise ? it->nsec : -1, precise ? it->inode : 0};
            }
        }
        const int slash = relPath.lastIndexOf(QLatin1Char('/'));
        const QStringRef folder = slash < 0 ? QStringRef() : relPath.leftRef(slash);
        // A run lists the files of a folder together.
        if (lastFolder >= 0 && folders.at(lastFolder).folder == folder) {
            folders[lastFolder].files.append(i);
            continue;
        }
        const QString key = folder.toString();
        const auto at = folderIndex.constFind(key);
        if (at != folderIndex.cend()) {
            lastFolder = *at;
            folders[lastFolder].files.append(i);
        } else {
            lastFolder = folders.size();
            folderIndex.insert(key, lastFolder);
            folders.append(FolderRemovals{key, {i}});
        }
    }

    FileRemoval *const out = files.data();
    const PlannedRemoval *const planned = plans.constData();
    const std::function<void(const QString &)> hook = beforeFolderRemovals();
    std::atomic<int> nextFolder{0};
    auto work = [&] {
        FolderWalker walker(rootPath);
        // With versions kept a file goes into the trash instead of away.
        // Its move shifts the versions of its own name alone, and a worker
        // holds whole folders, so the moves of two workers never meet but
        // in making a version folder both need, which either may make.
        FolderWalker trash(rootPath);
        for (int f = nextFolder++; f < folders.size(); f = nextFolder++) {
            const FolderRemovals &group = folders.at(f);
            if (stop && stop())
                return;
            if (hook)
                hook(group.folder);
            // Opened for the first file whose path is safe, walked anew from
            // the root's descriptor, so a folder renamed or swapped for a
            // link since an earlier folder is never reached through what was
            // open.
            int dir = -1;
            int opened = 0;
            bool open = false;
            QString error;
            for (const int i : group.files) {
                if (stop && stop())
                    return;
                FileRemoval &file = out[i];
                file.tried = true;
                if (!PathGuard::isSafeRelativePath(file.relPath, PathGuard::Names::Posix)) {
                    file.check = PathCheck::Outside;
                    continue;
                }
                if (!open) {
                    open = true;
                    walker.forget(QString());
                    dir = walker.folder(group.folder, false, &error);
                    opened = errno;
                }
                if (dir < 0) {
                    if (opened == ELOOP) {
                        // Nothing below a link is deleted.
                        file.check = PathCheck::Outside;
                    } else if (opened == ENOENT || opened == ENOTDIR) {
                        // No folder on the way: nothing stands there.
                        file.removal = Removal::Removed;
                    } else {
                        LOG_WARNING << "cannot reach" << rootPath + file.relPath << error;
                        file.check = PathCheck::CannotTell;
                    }
                    continue;
                }
                const QByteArray name = QFile::encodeName(
                    file.relPath.mid(group.folder.size() + (group.folder.isEmpty() ? 0 : 1)));
                const PlannedRemoval &plan = planned[i];
                struct stat st;
                if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                        file.removal = Removal::Removed;
                    } else {
                        LOG_WARNING << "cannot look at" << rootPath + file.relPath << std::strerror(errno);
                        file.removal = Removal::CannotTell;
                    }
                } else if (S_ISDIR(st.st_mode)) {
                    file.removal = Removal::WrongKind;
                } else if (!plan.recorded || !plan.version.matches(st)) {
                    file.removal = Removal::Unsynced;
                } else if (keepVersions) {
                    trash.trim();
                    if (TrashBin::moveToTrash(trash, TrashFolderName, file.relPath, versions)) {
                        file.removal = Removal::Removed;
                    } else {
                        // Without its version the file stays.
                        LOG_WARNING << "could not keep a version of" << rootPath + file.relPath
                                    << "; it is not deleted";
                        file.removal = Removal::Failed;
                    }
                } else if (::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT) {
                    file.removal = Removal::Removed;
                } else {
                    LOG_WARNING << "could not delete" << rootPath + file.relPath << std::strerror(errno);
                    file.removal = Removal::Failed;
                }
            }
        }
    };
    HelperThreads::runShared(qMin(workers, int(folders.size())) - 1, work);
}

bool LocalSide::remove(const QString &relPath, bool isFolder)
{
    noteChangedIn(folderPartOf(relPath));
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix))
        return false;
    std::unique_ptr<FolderWalker> own;
    QByteArray name;
    QString error;
    const int dir = answerFolderOf(relPath, &name, own, &error);
    if (dir < 0) {
        // A folder on the way that is gone leaves nothing to delete; one that
        // is a link now is not the job's to delete through.
        if (errno == ENOENT)
            return true;
        LOG_WARNING << "could not delete" << rootPath + relPath << error;
        return false;
    }
    struct stat st;
    auto stands = [&] { return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0; };
    if (!stands())
        return true;
    // A file proposed for deletion that is a folder now is not removed.
    if (!isFolder && S_ISDIR(st.st_mode)) {
        LOG_WARNING << "not deleted, a folder stands there now:" << rootPath + relPath;
        return false;
    }
    if (isFolder && !S_ISDIR(st.st_mode)) {
        LOG_WARNING << "not deleted, a file stands there now:" << rootPath + relPath;
        return false;
    }
    if (!isFolder && database() && database()->files.contains(relPath) && !asRecorded(relPath, st)) {
        LOG_WARNING << "not deleted, the file changed since the scan:" << rootPath + relPath;
        return false;
    }
    std::unique_ptr<FolderWalker> ownTrash;
    FolderWalker &trash = trashWalker(ownTrash);
    const bool versioned = keepVersions && (isFolder || !isUnvouched(relPath, st));
    if (versioned && !isFolder) {
        // Without its version the file stays.
        if (!TrashBin::moveToTrash(trash, TrashFolderName, relPath, versions)) {
            LOG_WARNING << "could not keep a version of" << rootPath + relPath << "; it is not deleted";
            return false;
        }
    } else if (versioned && S_ISDIR(st.st_mode)) {
        // A folder is never versioned: every file below it goes into the
        // trash as a deleted file does, and the folder only once they all
        // went. Whatever stands in it then (a file that arrived meanwhile)
        // keeps the folder.
        QStringList files;
        QStringList unvouchedBelow;
        const bool listed = walkFilesBelow(
            dir, name, relPath,
            [&](const QString &rel, const struct stat &found) {
                // A copy in progress keeps the folder; one a killed pass
                // left goes.
                const QString entry = rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1);
                if (isUnvouched(rel, found))
                    unvouchedBelow.append(rel);
                else if (!isTemporaryCopyName(entry))
                    files.append(rel);
                else if (FileUtils::isLeftoverTemporary(entry))
                    FileUtils::removeLeftoversBelow(rootPath, {rel});
                return true;
            },
            &error);
        if (!listed) {
            LOG_WARNING << "could not delete" << rootPath + relPath << error;
            return false;
        }
        for (const QString &file : qAsConst(files)) {
            trash.trim();
            if (!TrashBin::moveToTrash(trash, TrashFolderName, file, versions)) {
                LOG_WARNING << "could not keep a version of" << rootPath + file << "; the folder"
                            << rootPath + relPath << "is not deleted";
                trash.forget(relPath);
                return false;
            }
        }
        // What a cut copy of this job's left is no version: it goes, and a
        // later file in its place keeps the folder.
        for (const QString &file : qAsConst(unvouchedBelow)) {
            QString leaf;
            QString why;
            const int at = trash.parentOf(file, false, &leaf, &why);
            struct stat now;
            const QByteArray leafName = QFile::encodeName(leaf);
            if (at >= 0 && ::fstatat(at, leafName.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                isUnvouched(file, now))
                ::unlinkat(at, leafName.constData(), 0);
        }
        trash.forget(relPath);
        if (!FolderDescriptors::removeEmptyTree(dir, name) && stands()) {
            LOG_WARNING << "could not delete" << rootPath + relPath << "; something stands in it";
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Moved into the trash above, or removed here in one call.
        if (versioned || ::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT)
            return true;
        LOG_WARNING << "could not delete" << rootPath + relPath << std::strerror(errno);
        return false;
    }
    FolderDescriptors::removeEntry(dir, name);
    trash.forget(relPath);
    if (stands()) {
        LOG_WARNING << "could not delete" << rootPath + relPath;
        return false;
    }
    return true;
}
