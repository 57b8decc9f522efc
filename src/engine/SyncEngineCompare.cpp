// Where every pass starts: the refusals and the dispatch by destination kind,
// and the comparison that turns the two folder tables into the ten work
// lists. The comparison reads the tables only; it touches no disk.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"

#include <QThread>

void SyncEngine::getInSync()
{
    LOG_DEBUG << "getInSync" << QThread::currentThread();
    if (stopMark) {
        LOG_DEBUG << "engine stopping, no further pass";
        return;
    }
    if (state == EngineState::Running) {
        LOG_DEBUG << "engine already running";
        return;
    }
    if (state != EngineState::Stopped && syncEntry.trigger == SyncTrigger::Automatic) {
        LOG_DEBUG << "Sync trigger set to automatic, so aborting this engine";
        return;
    }
    if (!processCheckAvailability()) {
        LOG_INFO << "source or destination not available" << unavailableWhy;
        emit userrequest(1, unavailableWhy.isEmpty() ? tr("Source or destination folder not available...")
                                                     : tr("Source or destination folder not available...") +
                                                           QLatin1Char('\n') + unavailableWhy);
        return;
    }
    switch (syncEntry.destinationKind) {
    case DestinationKind::LocalFolder:
    case DestinationKind::FlashDrive:
        getInSyncDirect();
        break;
    case DestinationKind::NetworkPeer:
        getInSyncNetwork();
        break;
    case DestinationKind::SmbShare:
        getInSyncSMBShare();
        break;
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        getInSyncCloudStorage();
        break;
    case DestinationKind::Vault:
        getInSyncCoffrex();
        break;
    default:
        break;
    }
}

uint SyncEngine::timeT(const QDateTime &time)
{
    // toTime_t gives all bits set for an invalid time or one before 1970,
    // so such an entry counts as the newest.
    return time.isValid() ? time.toTime_t() : uint(-1);
}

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

} // namespace

void SyncEngine::folderCompare(Folder *source, Folder *destination)
{
    filesToCopyToSource.clear();
    filesToCopyToDestination.clear();
    filesToDeleteOnSource.clear();
    filesToDeleteOnDestination.clear();
    conflictsToMarkOnSource.clear();
    conflictsToMarkOnDestination.clear();
    foldersToMakeOnSource.clear();
    foldersToMakeOnDestination.clear();
    foldersToDeleteOnSource.clear();
    foldersToDeleteOnDestination.clear();
    const bool twoWay = syncEntry.allowChangesBackToSource;

    for (auto it = source->folders.cbegin(); it != source->folders.cend(); ++it) {
        const auto other = destination->folders.constFind(it.key());
        if (other != destination->folders.cend()) {
            if (it->state == Deleted)
                foldersToDeleteOnDestination.append(it.key());
            else if (other->state == Deleted)
                foldersToDeleteOnSource.append(it.key());
        } else if (it->state != Deleted) {
            foldersToMakeOnDestination.append(it.key());
        }
    }
    for (auto it = destination->folders.cbegin(); it != destination->folders.cend(); ++it) {
        if (it->state != Deleted && !source->folders.contains(it.key()))
            foldersToMakeOnSource.append(it.key());
    }

    for (auto it = source->files.cbegin(); it != source->files.cend(); ++it) {
        const QString &key = it.key();
        const int s = it->state;
        const auto other = destination->files.constFind(key);
        if (other == destination->files.cend()) {
            if (s != Deleted)
                filesToCopyToDestination.append(key);
            continue;
        }
        const int d = other->state;
        if (s == Deleted && d == Modified) {
            conflictsToMarkOnDestination.append(key);
        } else if (s == Deleted && d == New) {
            // Never synced: a file that only one side knows is copied.
            filesToCopyToSource.append(key);
        } else if (s == Deleted) {
            filesToDeleteOnDestination.append(key);
        } else if (s == Modified && d == Deleted) {
            // A one-way job never renames on the source, so the edit is copied.
            if (twoWay)
                conflictsToMarkOnSource.append(key);
            else
                filesToCopyToDestination.append(key);
        } else if (s == New && d == Deleted) {
            filesToCopyToDestination.append(key);
        } else if (d == Deleted) {
            filesToDeleteOnSource.append(key);
        } else if (s == Modified && d == Unchanged) {
            filesToCopyToDestination.append(key);
        } else if (s == Unchanged && d == Modified) {
            filesToCopyToSource.append(key);
        } else {
            if (s == Modified && d == Modified)
                LOG_DEBUG << "conflict detected" << key;
            const uint tS = timeT(it->modified);
            const uint tD = timeT(other->modified);
            if (tD > tS) {
                LOG_DEBUG << key << "newer on dst" << tS << "<" << tD;
                emit print_detail(tr("%1 newer on dst %2 < %3")
                                      .arg(key, it->modified.toString(Qt::TextDate),
                                           other->modified.toString(Qt::TextDate)));
                if (s != Unchanged)
                    conflictsToMarkOnSource.append(key);
                filesToCopyToSource.append(key);
            } else if (tS > tD) {
                LOG_DEBUG << key << "newer on src" << tS << ">" << tD;
                emit print_detail(tr("%1 newer on src %2 > %3")
                                      .arg(key, it->modified.toString(Qt::TextDate),
                                           other->modified.toString(Qt::TextDate)));
                if (d != Unchanged)
                    conflictsToMarkOnDestination.append(key);
                filesToCopyToDestination.append(key);
            }
        }
    }
    for (auto it = destination->files.cbegin(); it != destination->files.cend(); ++it) {
        if (it->state != Deleted && !source->files.contains(it.key()))
            filesToCopyToSource.append(it.key());
    }

    // A folder deletion removes the whole tree, so it is not proposed while
    // something below it on that side was never synced; the folder is made
    // again on the other side where the files below it are to go.
    if (!foldersToDeleteOnDestination.isEmpty()) {
        QSet<QString> unsynced;
        addAncestors(filesToCopyToSource, unsynced);
        addAncestors(conflictsToMarkOnDestination, unsynced);
        addAncestors(foldersToMakeOnSource, unsynced);
        for (const QString &f : qAsConst(foldersToMakeOnSource))
            unsynced.insert(f);
        QStringList safe;
        for (const QString &f : qAsConst(foldersToDeleteOnDestination)) {
            if (!unsynced.contains(f)) {
                safe.append(f);
                continue;
            }
            LOG_DEBUG << "folder" << f << "holds unsynced entries on destination, not proposed for deletion";
            keptFolders.insert(f);
            if (twoWay)
                foldersToMakeOnSource.append(f);
        }
        foldersToDeleteOnDestination = safe;
    }
    if (!foldersToDeleteOnSource.isEmpty()) {
        QSet<QString> unsynced;
        addAncestors(filesToCopyToDestination, unsynced);
        addAncestors(conflictsToMarkOnSource, unsynced);
        addAncestors(foldersToMakeOnDestination, unsynced);
        for (const QString &f : qAsConst(foldersToMakeOnDestination))
            unsynced.insert(f);
        QStringList safe;
        for (const QString &f : qAsConst(foldersToDeleteOnSource)) {
            if (!unsynced.contains(f)) {
                safe.append(f);
                continue;
            }
            LOG_DEBUG << "folder" << f << "holds unsynced entries on source, not proposed for deletion";
            keptFolders.insert(f);
            foldersToMakeOnDestination.append(f);
        }
        foldersToDeleteOnSource = safe;
    }

    comparisonCounts.clear();
    comparisonCounts.insert(QStringLiteral("filesToCopyToSource"), filesToCopyToSource.size());
    comparisonCounts.insert(QStringLiteral("filesToCopyToDestination"), filesToCopyToDestination.size());
    comparisonCounts.insert(QStringLiteral("filesToDeleteOnSource"), filesToDeleteOnSource.size());
    comparisonCounts.insert(QStringLiteral("filesToDeleteOnDestination"), filesToDeleteOnDestination.size());
    comparisonCounts.insert(QStringLiteral("conflictsToMarkOnSource"), conflictsToMarkOnSource.size());
    comparisonCounts.insert(QStringLiteral("conflictsToMarkOnDestination"),
                            conflictsToMarkOnDestination.size());
    comparisonCounts.insert(QStringLiteral("foldersToMakeOnSource"), foldersToMakeOnSource.size());
    comparisonCounts.insert(QStringLiteral("foldersToMakeOnDestination"), foldersToMakeOnDestination.size());
    comparisonCounts.insert(QStringLiteral("foldersToDeleteOnSource"), foldersToDeleteOnSource.size());
    comparisonCounts.insert(QStringLiteral("foldersToDeleteOnDestination"),
                            foldersToDeleteOnDestination.size());
}
