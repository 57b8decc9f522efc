#include "engine/LocalSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "engine/LocalSideInternal.h"
#include "platform/FolderDescriptors.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using LocalSideInternal::folderPartOf;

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
    if (database) {
        useDatabase(database);
        // The source's table is the engine's own and is never opened here:
        // a source on a stick of whole or 2-second times settles the copies
        // the job brought into it by their bytes as well.
        if (role == Source)
            withDigests(database);
    }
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
    auto *database = withDigests(new Folder);
    setUpDatabase(*database, job.destinationPath, job);
    install(database);
}

Folder *LocalSide::withDigests(Folder *database)
{
    if (!digests) {
        digests = std::make_unique<ContentDigests>();
        digests->read(digestsFile());
    }
    database->contentDigests = digests.get();
    return database;
}

QString LocalSide::digestsFile() const
{
    // Beside the engine's state file of the job. A destination's go under
    // the name the other kinds keep their revisions in (a file of another
    // kind's does not read as digests and is not used); the source's need a
    // name of their own, as a vault's or an account's revisions stand beside
    // them.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return dataFolder + QLatin1Char('/') + job.id.toString() +
           QLatin1String(role == Source ? ".sync.source-digests" : ".sync.revisions");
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
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            look.presence = Presence::CannotTell;
            look.error = dir < 0 && !error.isEmpty() ? error : QString::fromLocal8Bit(std::strerror(errno));
        }
        return look;
    }
    look.presence = Presence::Present;
    look.isDir = S_ISDIR(st.st_mode);
    look.size = qint64(st.st_size);
    look.modified = QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
    return look;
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

bool LocalSide::conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                               QString *why)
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
    *conflict = FileUtils::freeConflictName(relPath, [&](const QString &candidate) {
        QString unused;
        QString name;
        FolderDescriptors::split(candidate, &unused, &name);
        struct stat st;
        Look here;
        if (::fstatat(dir, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            here.presence = Presence::Present;
        } else if (errno != ENOENT) {
            here.presence = Presence::CannotTell;
            here.error = QString::fromLocal8Bit(std::strerror(errno));
        }
        if (takenElsewhere || here.presence != Presence::Absent)
            return nameUse(here, candidate, takenElsewhere, why);
        return !partnerRoot.isEmpty() && FileUtils::entryExists(partnerRoot + candidate) ? Presence::Present
                                                                                         : Presence::Absent;
    });
    if (conflict->isEmpty())
        return false;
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
