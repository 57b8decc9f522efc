// The answers to deletion prompts on a local tree: the checks that a path
// still holds what was synced, and the removals (into the trash, or for
// good) that an answer allows.

#include "engine/LocalSide.h"

#include "core/FileUtils.h"
#include "core/HelperThreads.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "engine/EngineTestKnobs.h"
#include "engine/LocalSideInternal.h"
#include "platform/FolderDescriptors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using LocalSideInternal::folderPartOf;
using LocalSideInternal::Recorded;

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
    // A file of a removed folder is listed under the case it has on the
    // disk, which may not be the table's on a volume that folds case.
    const auto it = findRecord(table->files, relPath, table->volume.foldsCase);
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
    const std::function<void(const QString &)> hook = engineTestKnobs().beforeFolderRemovals;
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
