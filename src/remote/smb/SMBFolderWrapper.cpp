#include "remote/smb/SMBFolderWrapper.h"

#include "core/FolderChanges.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"

#include <algorithm>

namespace {

// A time listed exactly on the second may come from a server that keeps
// whole seconds: the table then records the second alone, unless the share
// was found to keep parts of the second.
qint32 recordedNsec(qint32 listed, bool subSeconds)
{
    return listed > 0 || (listed == 0 && subSeconds) ? listed : -1;
}

} // namespace

// The working copies of one scan: committed to the tables only when the whole
// tree was read.
struct SMBFolderWrapper::Scan
{
    explicit Scan(SMBFolderWrapper &database)
        : times(database), subSeconds(database.connection && database.connection->keepsSubSeconds())
    {
    }

    // The share lists 100 ns steps, but a server on a file system that keeps
    // whole seconds lists every time on the second: the rule of unsettled
    // seconds holds unless both the record and the listing carry a part of
    // the second, which then tells.
    WholeSecondScan times;
    const bool subSeconds;
    bool firstScan = false;
    FileEntryList files;
    FolderEntryList folders;
    QStringList leftovers;
    QSet<QString> classified;
    QStringList stack;
    QStringList unreadable;
    QStringList unreadEntries;
    QSet<QString> holdingExcluded;

    void classify(const SMBEntry &entry)
    {
        if (entry.type == SMBEntry::Folder) {
            stack.append(entry.path);
            times.folder(folders, firstScan, entry.path, entry.modified.toUTC());
            return;
        }
        WholeSecondScan::Revision revision = WholeSecondScan::Revision::Unknown;
        const auto recorded = files.constFind(entry.path);
        const qint32 listed = recordedNsec(entry.nsec, subSeconds);
        if (recorded != files.cend() && recorded->nsec >= 0 && listed >= 0 &&
            (recorded->nsec > 0 || listed > 0 || subSeconds)) {
            // Both know the part of the second: it tells, to the step an
            // upload can stamp, also where one of them lies on the second.
            const RecordedVersion version = recordedVersion(*recorded);
            revision = version.holds(entry.size, entry.modified, -1, 0) &&
                               recorded->nsec / SmbTimeStep == listed / SmbTimeStep
                           ? WholeSecondScan::Revision::Same
                           : WholeSecondScan::Revision::Changed;
        }
        times.file(files, firstScan, entry.path, entry.modified.toUTC(), entry.size, revision);
        const auto it = files.find(entry.path);
        if (it != files.end())
            it->nsec = listed;
    }
};

SMBFolderWrapper::SMBFolderWrapper(SMBConnection *connection, QObject *parent)
    : Folder(parent), connection(connection)
{
}

SMBFolderWrapper::~SMBFolderWrapper() = default;

void SMBFolderWrapper::setup(const QString &root, const QSet<QString> &includeList,
                             const QSet<QString> &excludeList, const QSet<QString> &excludePatterns)
{
    this->includeList = includeList;
    this->excludeList = excludeList;
    this->excludePatterns = excludePatterns;
    this->root = root;
}

QString SMBFolderWrapper::topPath() const
{
    QString path = root;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool SMBFolderWrapper::excluded(const QString &key, const QString &name) const
{
    return excludeList.contains(key) || isExcludedByPattern(name);
}

void SMBFolderWrapper::removeLeftovers(const QStringList &paths)
{
    for (const QString &path : paths) {
        // A copy that the server still holds open for a session it lost
        // (the packets were dropped in the middle of an upload) is refused
        // as busy until the server lets that session go; a later scan
        // removes it then.
        SMBFile leftover(connection, path);
        if (!leftover.remove())
            LOG_DEBUG << "could not remove the unfinished upload" << path << ":" << leftover.errorString();
        else
            LOG_DEBUG << "removed the unfinished upload" << path;
    }
}

// The include step and the walk, shared by the first scan and the rescan. An
// excluded folder is not entered, as on the local side, so the files under a
// folder the user excluded are never taken from the share either.
bool SMBFolderWrapper::scanTree(SMBDirectory &top, Scan &scan)
{
    if (!excludeList.isEmpty()) {
        for (const QString &q : qAsConst(includeList)) {
            if (stopped())
                return false;
            if (!PathGuard::isSafeRelativePath(q)) {
                LOG_WARNING << "include path refused:" << q;
                continue;
            }
            SMBEntry entry;
            const Presence found = top.lookUp(root + q, &entry);
            if (found == Presence::CannotTell) {
                const QString why = top.errorString();
                LOG_WARNING << "look-up of" << root + q << "failed:" << why;
                if (!stillReaches(top))
                    return scanFailed(top, root + q, why);
                scan.unreadable.append(root + q);
                continue;
            }
            if (found == Presence::Absent)
                continue;
            if (!scan.firstScan && excluded(entry.path, entry.name)) {
                Folder::noteExcluded(entry.path, scan.holdingExcluded);
                scan.files.remove(entry.path);
                scan.folders.remove(entry.path);
                LOG_DEBUG << "excluded by file and folder excludelist or pattern match" << entry.path;
                continue;
            }
            scan.classified.insert(entry.path);
            scan.classify(entry);
        }
    }
    LogLineBudget excludedLines;
    scan.stack.append(topPath());
    while (!scan.stack.isEmpty()) {
        if (stopped())
            return false;
        const QString folder = scan.stack.takeLast();
        bool ok = false;
        const QList<SMBEntry> listed = top.listBelow(folder, SMBDirectory::All, &ok);
        if (!ok) {
            // The look that tells whether the share still answers replaces
            // the listing's error with its own success.
            const QString why = top.errorString();
            if (folder == topPath() || !stillReaches(top)) {
                LOG_WARNING << "could not list" << folder << "on the share:" << why
                            << "- the tables stay as they were";
                return scanFailed(top, folder, why);
            }
            LOG_WARNING << "could not list" << folder << "on the share:" << why
                        << "- what lies below it stays as it was";
            scan.unreadable.append(folder);
            continue;
        }
        for (SMBEntry entry : listed) {
            if (SMBFile::isAsideName(entry.name)) {
                // Left aside by a write that ended before it put the file
                // back or removed it: what it holds is kept, under its name
                // again when that is free, and scanned there; the version
                // that write replaced or removed goes.
                bool removed = false;
                const QString back = SMBFile::settleAside(connection, entry.path, &removed);
                if (removed) {
                    LOG_INFO << "removed" << entry.path << ", a version replaced or removed before";
                    continue;
                }
                if (back.isEmpty()) {
                    LOG_WARNING << "could not put back" << entry.path << "- it stays until the next scan";
                    continue;
                }
                LOG_INFO << "put back" << entry.path << "as" << back;
                entry.path = back;
                entry.name = back.mid(back.lastIndexOf(QLatin1Char('/')) + 1);
            }
            if (entry.type == SMBEntry::File && isTemporaryCopyName(entry.name)) {
                scan.leftovers.append(entry.path);
                continue;
            }
            if (scan.classified.contains(entry.path))
                continue;
            const bool byList = excludeList.contains(entry.path);
            if (byList || isExcludedByPattern(entry.name)) {
                Folder::noteExcluded(entry.path, scan.holdingExcluded);
                if (!scan.firstScan) {
                    scan.files.remove(entry.path);
                    scan.folders.remove(entry.path);
                }
                if (excludedLines.take()) {
                    const char *text = !scan.firstScan
                                           ? "excluded by file and folder excludelist or pattern match"
                                       : byList ? "excluded by file and folder excludelist"
                                                : "excluded by file and folder excluded pattern match";
                    LOG_DEBUG << text << entry.path;
                }
                continue;
            }
            scan.classify(entry);
        }
    }
    keepBelowUnreadable(scan);
    return true;
}

// One folder that cannot be listed while the share answers is that folder's
// trouble (another user's private folder, a name the library cannot read),
// not the share's: what the tables hold below it stays exactly as it was,
// neither deleted nor new, and the rest of the tree counts.
void SMBFolderWrapper::keepBelowUnreadable(Scan &scan) const
{
    for (const QString &folder : qAsConst(scan.unreadable)) {
        const QString prefix = folder + QLatin1Char('/');
        for (auto it = scan.files.begin(); it != scan.files.end();) {
            if (!it.key().startsWith(prefix)) {
                ++it;
            } else if (files.contains(it.key())) {
                *it = files.value(it.key());
                ++it;
            } else {
                it = scan.files.erase(it);
            }
        }
        for (auto it = scan.folders.begin(); it != scan.folders.end();) {
            if (!it.key().startsWith(prefix)) {
                ++it;
            } else if (folders.contains(it.key())) {
                *it = folders.value(it.key());
                ++it;
            } else {
                it = scan.folders.erase(it);
            }
        }
        // A folder the include step could not look up keeps its own entry too.
        if (files.contains(folder))
            scan.files.insert(folder, files.value(folder));
        if (folders.contains(folder))
            scan.folders.insert(folder, folders.value(folder));
    }
}

namespace {

bool atOrBelow(const QString &key, const QString &top)
{
    return key == top ||
           (key.size() > top.size() && key.at(top.size()) == QLatin1Char('/') && key.startsWith(top));
}

template <typename Table> void restoreAtOrBelow(Table &scanned, const Table &before, const QString &top)
{
    for (auto it = scanned.begin(); it != scanned.end();) {
        if (!atOrBelow(it.key(), top)) {
            ++it;
        } else if (before.contains(it.key())) {
            *it = before.value(it.key());
            ++it;
        } else {
            it = scanned.erase(it);
        }
    }
}

} // namespace

QSet<QString> SMBFolderWrapper::deletedKeys() const
{
    QSet<QString> keys;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it->state == Deleted)
            keys.insert(it.key());
    }
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (it->state == Deleted)
            keys.insert(it.key());
    }
    return keys;
}

// The server looks at every entry it lists and leaves out of the listing one
// whose look fails on its disk (EIO, a stale handle): missing from a listing
// is not yet gone. Each entry this scan found newly missing, at the top of
// what went missing, is looked at on its own; only "not there" makes it a
// deletion. Any other answer leaves it and what lies below it as recorded,
// neither there nor gone.
bool SMBFolderWrapper::confirmVanished(SMBDirectory &top, Scan &scan, const QSet<QString> &deletedBefore)
{
    QStringList vanished;
    for (auto it = scan.files.cbegin(); it != scan.files.cend(); ++it) {
        if (it->state == Deleted && !deletedBefore.contains(it.key()))
            vanished.append(it.key());
    }
    for (auto it = scan.folders.cbegin(); it != scan.folders.cend(); ++it) {
        if (it->state == Deleted && !deletedBefore.contains(it.key()))
            vanished.append(it.key());
    }
    // Sorted, a folder comes before what lies below it.
    std::sort(vanished.begin(), vanished.end());
    // A share that takes names of another case for one finds the old name
    // of an entry another computer renamed only by case: the listing holds
    // it under its new name, so the old one is gone all the same.
    QSet<QString> listedFolds;
    if (!vanished.isEmpty() && connection->ignoresCase()) {
        for (auto it = scan.files.cbegin(); it != scan.files.cend(); ++it) {
            if (it->state != Deleted)
                listedFolds.insert(it.key().toCaseFolded());
        }
        for (auto it = scan.folders.cbegin(); it != scan.folders.cend(); ++it) {
            if (it->state != Deleted)
                listedFolds.insert(it.key().toCaseFolded());
        }
    }
    QString lastLooked;
    for (const QString &key : qAsConst(vanished)) {
        if (!lastLooked.isEmpty() && atOrBelow(key, lastLooked))
            continue;
        if (stopped())
            return false;
        lastLooked = key;
        SMBEntry entry;
        const Presence found = top.lookUp(key, &entry);
        if (found == Presence::Absent)
            continue;
        if (found == Presence::Present && listedFolds.contains(key.toCaseFolded()))
            continue;
        if (found == Presence::CannotTell) {
            const QString why = top.errorString();
            if (!stillReaches(top))
                return scanFailed(top, key, why);
            LOG_WARNING << "look-up of" << key << "on the share failed:" << why << "- left as it was";
        } else {
            LOG_WARNING << key << "is on the share but its folder's listing left it out - left as it was";
        }
        restoreAtOrBelow(scan.files, files, key);
        restoreAtOrBelow(scan.folders, folders, key);
        scan.unreadEntries.append(key);
    }
    return true;
}

bool SMBFolderWrapper::stopped()
{
    if (!stopFlag || !*stopFlag)
        return false;
    LOG_INFO << "the scan of the share was stopped - the tables stay as they were";
    failureText = tr("The scan of the share %1 was stopped.").arg(connection->share());
    return true;
}

// A scan that cannot go on: the page says whether the share stopped
// answering or only the job's folder could not be read.
bool SMBFolderWrapper::scanFailed(SMBDirectory &top, const QString &folder, const QString &error)
{
    const QString share = connection->share();
    if (!stillReaches(top))
        failureText = connection->isConnected() || connection->failureText().isEmpty()
                          ? tr("The share %1 stopped answering while it was read (%2).").arg(share, error)
                          : connection->failureText();
    else
        failureText = tr("The folder %1 on the share %2 could not be read (%3).")
                          .arg(folder.isEmpty() ? QStringLiteral("/") : folder, share, error);
    return false;
}

// The job's folder at the start of a scan: a scan of a folder that is not
// there, or of a share that does not answer, fails with the reason.
bool SMBFolderWrapper::topPresent(SMBDirectory &top)
{
    scanComplete = false;
    failureText.clear();
    switch (top.presence()) {
    case Presence::Present:
        return true;
    case Presence::Absent:
        failureText = connection->rootMissingText(top.fileInItsPlace());
        return false;
    case Presence::CannotTell:
        break;
    }
    failureText = connection->isConnected() || connection->failureText().isEmpty()
                      ? tr("The share %1 cannot be reached (%2).").arg(connection->share(), top.errorString())
                      : connection->failureText();
    return false;
}

// After a failed listing: does the share still answer at all? A session that
// broke is the share's failure, and the whole scan fails.
bool SMBFolderWrapper::stillReaches(SMBDirectory &top) const
{
    SMBEntry entry;
    return top.lookUp(topPath(), &entry) == Presence::Present;
}

void SMBFolderWrapper::init()
{
    LOG_DEBUG << "init Folder structure";
    SMBDirectory top(connection, topPath(), QString());
    if (!topPresent(top))
        return;
    Scan scan(*this);
    scan.firstScan = true;
    scan.files = files;
    scan.folders = folders;
    if (!scanTree(top, scan))
        return;
    files = scan.files;
    folders = scan.folders;
    scan.times.commit();
    unreadable = scan.unreadable;
    unreadEntries.clear();
    foldersHoldingExcluded = scan.holdingExcluded;
    initialised = true;
    scanComplete = true;
    removeLeftovers(scan.leftovers);
}

void SMBFolderWrapper::update()
{
    update(false);
}

void SMBFolderWrapper::update(bool withSignals)
{
    SMBDirectory top(connection, topPath(), QString());
    if (!topPresent(top))
        return;
    if (!initialised) {
        LOG_DEBUG << "update, need init";
        init();
        return;
    }

    Scan scan(*this);
    scan.files = files;
    scan.folders = folders;
    const QSet<QString> deletedBefore = deletedKeys();
    markDeleted(scan.folders, true);
    markDeleted(scan.files, true);
    if (!scanTree(top, scan) || !confirmVanished(top, scan, deletedBefore))
        return;
    files = scan.files;
    folders = scan.folders;
    scan.times.commit();
    unreadable = scan.unreadable;
    unreadEntries = scan.unreadEntries;
    foldersHoldingExcluded = scan.holdingExcluded;
    scanComplete = true;
    removeLeftovers(scan.leftovers);

    logMarkedEntries("UpdateFile", "UpdateFolder");
    if (withSignals)
        reportChanges();
}

void SMBFolderWrapper::updateFile(const QString &relPath, int state)
{
    SMBFile file(connection, relPath);
    switch (file.presence()) {
    case Presence::Present:
        if (!file.isDir()) {
            files.insert(relPath, FileEntry(relPath, file.lastModified().toUTC(), file.size(), state,
                                            file.modifiedNsec()));
            break;
        }
        files.remove(relPath);
        break;
    case Presence::Absent:
        files.remove(relPath);
        break;
    case Presence::CannotTell:
        LOG_WARNING << "look-up of" << relPath << "failed:" << file.errorString() << "- entry kept";
        return;
    }
    writeStateIfPersistent(files.value(relPath).modified);
}

void SMBFolderWrapper::recordUpload(const SMBEntry &written, int state)
{
    if (written.type != SMBEntry::File) {
        updateFile(written.path, state);
        return;
    }
    // As the share lists it: on a share that keeps FAT's times, the even
    // second below the one stamped.
    QDateTime modified = written.modified.toUTC();
    qint32 nsec = recordedNsec(written.nsec, connection && connection->keepsSubSeconds());
    if (secondsStep > 1 && modified.isValid()) {
        modified = QDateTime::fromSecsSinceEpoch(keptSecond(modified, secondsStep), Qt::UTC);
        nsec = -1;
    }
    FileEntry entry(written.path, modified, written.size, state, nsec);
    entry.ownWrite = true;
    files.insert(written.path, entry);
    persistOwnWrite();
}

void SMBFolderWrapper::updateFolder(const QString &relPath, int state)
{
    SMBDirectory dir(connection, relPath, QString());
    switch (dir.presence()) {
    case Presence::Present:
        folders.insert(relPath, FolderEntry(relPath, dir.lastModified().toUTC(), state));
        break;
    case Presence::Absent:
        folders.remove(relPath);
        break;
    case Presence::CannotTell:
        LOG_WARNING << "look-up of" << relPath << "failed:" << dir.errorString() << "- entry kept";
        return;
    }
    persistOwnWrite();
}
