#include "engine/FolderCompare.h"

#include "core/LogDevice.h"
#include "core/RecordedVersion.h"

namespace {

void addAncestors(const QStringList &paths, QSet<QString> &folders)
{
    for (const QString &path : paths) {
        int cut = path.lastIndexOf(QLatin1Char('/'));
        while (cut > 0) {
            const QString folder = path.left(cut);
            if (folders.contains(folder))
                break;
            folders.insert(folder);
            cut = folder.lastIndexOf(QLatin1Char('/'));
        }
    }
}

// A folder deletion removes the whole tree, so it is not proposed while
// something below it on that side was never synced (a file to copy back, a
// conflict to keep, a folder to make); the folder is made again on the other
// side where the files below it are to go, when that side may be written.
void keepFoldersWithUnsynced(QStringList &deletions, const QList<const QStringList *> &unsyncedBelow,
                             const QStringList &foldersToMake, QStringList *makeAgain, QSet<QString> &kept,
                             const char *side)
{
    if (deletions.isEmpty())
        return;
    QSet<QString> unsynced;
    for (const QStringList *paths : unsyncedBelow)
        addAncestors(*paths, unsynced);
    addAncestors(foldersToMake, unsynced);
    for (const QString &f : foldersToMake)
        unsynced.insert(f);
    QStringList safe;
    for (const QString &f : qAsConst(deletions)) {
        if (!unsynced.contains(f)) {
            safe.append(f);
            continue;
        }
        LOG_DEBUG << "folder" << f << "holds unsynced entries on" << side << ", not proposed for deletion";
        kept.insert(f);
        if (makeAgain)
            makeAgain->append(f);
    }
    deletions = safe;
}

} // namespace

int compareAsKept(const FileEntry &a, const FileEntry &b, bool nanoseconds, int step, bool localTimes)
{
    if ((step <= 1 && !localTimes) || !a.modified.isValid() || !b.modified.isValid() ||
        a.modified.toSecsSinceEpoch() < 0 || b.modified.toSecsSinceEpoch() < 0)
        return compareModified(a, b, nanoseconds);
    const qint64 ka = keptSecond(a.modified, step);
    const qint64 kb = keptSecond(b.modified, step);
    if (ka == kb || (localTimes && wholeHoursApart(ka, kb)))
        return 0;
    if (step <= 1)
        return compareModified(a, b, nanoseconds);
    return ka < kb ? -1 : 1;
}

namespace {

// A file that carries the time of the version the other side holds as
// recorded, with fewer bytes: what a copy leaves when its data did not reach
// the disk before a power cut while its name and time did.
bool cutShort(const FileEntry &file, const FileEntry &recorded, bool nanoseconds, int step, bool localTimes)
{
    return file.size < recorded.size && compareAsKept(file, recorded, nanoseconds, step, localTimes) == 0;
}

} // namespace

QHash<QString, int> WorkLists::counts() const
{
    return {{QStringLiteral("filesToCopyToSource"), filesToCopyToSource.size()},
            {QStringLiteral("filesToCopyToDestination"), filesToCopyToDestination.size()},
            {QStringLiteral("filesToDeleteOnSource"), filesToDeleteOnSource.size()},
            {QStringLiteral("filesToDeleteOnDestination"), filesToDeleteOnDestination.size()},
            {QStringLiteral("conflictsToMarkOnSource"), conflictsToMarkOnSource.size()},
            {QStringLiteral("conflictsToMarkOnDestination"), conflictsToMarkOnDestination.size()},
            {QStringLiteral("foldersToMakeOnSource"), foldersToMakeOnSource.size()},
            {QStringLiteral("foldersToMakeOnDestination"), foldersToMakeOnDestination.size()},
            {QStringLiteral("foldersToDeleteOnSource"), foldersToDeleteOnSource.size()},
            {QStringLiteral("foldersToDeleteOnDestination"), foldersToDeleteOnDestination.size()}};
}

namespace {

// A time outside FAT's range on one side and what the other side's volume
// (FAT-like) may store for it.
bool storedAs(const FileEntry &a, const Folder &aSide, const FileEntry &b, const Folder &bSide)
{
    if (!bSide.volume.localTimes || aSide.volume.localTimes || !a.modified.isValid() || !b.modified.isValid())
        return false;
    return VolumeProbe::mayStoreAs(a.modified.toSecsSinceEpoch(), b.modified.toSecsSinceEpoch());
}

} // namespace

Comparison compareFolders(const Folder &source, const Folder &destination, bool twoWay, bool withBaseline)
{
    // Two local trees keep nanoseconds; anything else is compared in whole
    // seconds.
    const bool nanoseconds = source.subSecondTimes && destination.subSecondTimes;
    const int step = qMax(source.secondsStep, destination.secondsStep);
    const bool localTimes = source.volume.localTimes || destination.volume.localTimes;
    Comparison result;
    WorkLists &w = result.lists;

    for (auto it = source.folders.cbegin(); it != source.folders.cend(); ++it) {
        const auto other = destination.folders.constFind(it.key());
        if (other != destination.folders.cend()) {
            if (it->state == Deleted)
                w.foldersToDeleteOnDestination.append(it.key());
            else if (other->state == Deleted)
                w.foldersToDeleteOnSource.append(it.key());
        } else if (it->state != Deleted) {
            w.foldersToMakeOnDestination.append(it.key());
        }
    }
    for (auto it = destination.folders.cbegin(); it != destination.folders.cend(); ++it) {
        if (it->state != Deleted && !source.folders.contains(it.key()))
            w.foldersToMakeOnSource.append(it.key());
    }

    for (auto it = source.files.cbegin(); it != source.files.cend(); ++it) {
        const QString &key = it.key();
        const auto other = destination.files.constFind(key);
        if (other == destination.files.cend()) {
            if (it->state != Deleted)
                w.filesToCopyToDestination.append(key);
            continue;
        }
        // Without a baseline nothing is known to be unchanged: a file on
        // both sides is new on both, and two different ones are a conflict.
        const int s = !withBaseline && it->state == Unchanged ? int(New) : it->state;
        const int d = !withBaseline && other->state == Unchanged ? int(New) : other->state;
        if (s == Deleted && d == Modified) {
            w.conflictsToMarkOnDestination.append(key);
        } else if (s == Deleted && d == New) {
            // Never synced: a file that only one side knows is copied.
            w.filesToCopyToSource.append(key);
        } else if (s == Deleted) {
            w.filesToDeleteOnDestination.append(key);
        } else if (s == Modified && d == Deleted) {
            // A one-way job never renames on the source, so the edit is copied.
            if (twoWay)
                w.conflictsToMarkOnSource.append(key);
            else
                w.filesToCopyToDestination.append(key);
        } else if (s == New && d == Deleted) {
            w.filesToCopyToDestination.append(key);
        } else if (d == Deleted) {
            w.filesToDeleteOnSource.append(key);
        } else if (s == Unchanged && d == Modified && cutShort(*other, *it, nanoseconds, step, localTimes)) {
            // The destination's copy claims the recorded version (its time)
            // but holds less of it: a copy that never reached the disk whole
            // (a power cut), not an edit of the destination's. The recorded
            // version goes back over it; bytes of its own are kept under a
            // conflict name.
            if (other->size > 0)
                w.conflictsToMarkOnDestination.append(key);
            w.filesToCopyToDestination.append(key);
        } else if (twoWay && s == Modified && d == Unchanged &&
                   cutShort(*it, *other, nanoseconds, step, localTimes)) {
            if (it->size > 0)
                w.conflictsToMarkOnSource.append(key);
            w.filesToCopyToSource.append(key);
        } else if (s == Modified && d == Unchanged) {
            w.filesToCopyToDestination.append(key);
        } else if (s == Unchanged && d == Modified) {
            w.filesToCopyToSource.append(key);
        } else {
            if (s == Modified && d == Modified)
                LOG_DEBUG << "conflict detected" << key;
            const bool sameSize = it->size == other->size;
            const int order =
                storedAs(*it, source, *other, destination) || storedAs(*other, destination, *it, source)
                    ? 0
                    : compareAsKept(*it, *other, nanoseconds, step, localTimes);
            if (order < 0) {
                LOG_DEBUG << key << "newer on dst" << it->modified << "<" << other->modified;
                result.newer.append({key, it->modified, other->modified, true});
                if (s != Unchanged) {
                    w.conflictsToMarkOnSource.append(key);
                    if (sameSize)
                        result.equalIfSameContents.append(key);
                }
                w.filesToCopyToSource.append(key);
            } else if (order > 0) {
                LOG_DEBUG << key << "newer on src" << it->modified << ">" << other->modified;
                result.newer.append({key, it->modified, other->modified, false});
                if (d != Unchanged) {
                    w.conflictsToMarkOnDestination.append(key);
                    if (sameSize)
                        result.equalIfSameContents.append(key);
                }
                w.filesToCopyToDestination.append(key);
            } else if (s != Unchanged || d != Unchanged) {
                // Both stamped in the same second (at the precision both
                // keep): neither is newer. Two sizes, or two edits of one
                // size on sides that keep only the second, are two different
                // files: the source's copy goes over and the destination's is
                // kept under a conflict name. Files new on both with one size
                // and second are taken as one, unless their contents tell;
                // so are two edits of one size stamped in one tick of the
                // clock (the same nanosecond), which only the contents tell
                // apart.
                const bool inSeconds = !nanoseconds || it->nsec < 0 || other->nsec < 0;
                const bool bothEdited = s == Modified && d == Modified && inSeconds;
                if (!sameSize || bothEdited) {
                    LOG_DEBUG << key << "same time on both sides, two versions";
                    w.conflictsToMarkOnDestination.append(key);
                    w.filesToCopyToDestination.append(key);
                    if (sameSize)
                        result.equalIfSameContents.append(key);
                } else if (s != Unchanged && d != Unchanged) {
                    result.differentIfOtherContents.append(key);
                }
            }
        }
    }
    for (auto it = destination.files.cbegin(); it != destination.files.cend(); ++it) {
        if (it->state != Deleted && !source.files.contains(it.key()))
            w.filesToCopyToSource.append(it.key());
    }

    keepFoldersWithUnsynced(w.foldersToDeleteOnDestination,
                            {&w.filesToCopyToSource, &w.conflictsToMarkOnDestination},
                            w.foldersToMakeOnSource, twoWay ? &w.foldersToMakeOnSource : nullptr,
                            result.keptFolders, "destination");
    keepFoldersWithUnsynced(
        w.foldersToDeleteOnSource, {&w.filesToCopyToDestination, &w.conflictsToMarkOnSource},
        w.foldersToMakeOnDestination, &w.foldersToMakeOnDestination, result.keptFolders, "source");
    return result;
}
