#include "remote/smb/SMBFolderWrapper.h"

#include "core/FolderChanges.h"
#include "core/HelperThreads.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"

#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// Folders listed in one wave: the listings of a wave are held until the
// scan has gone through them.
constexpr int WaveFolders = 64;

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

// One folder's listing, as a scan's wave gathers it.
struct SMBFolderWrapper::Listing
{
    QList<SMBEntry> entries;
    bool ok = false;
    QString error;
};

// Lists the folders of a wave side by side: the scan's thread over the
// scan's session, and helpers each over a session of its own, kept from
// wave to wave. Only the scan's thread reads or writes the tables; a
// helper fills the listings it took, nothing else. What a helper could not
// list (its session did not come up, the listing failed) the scan's thread
// lists again over its own session, so every failure the scan acts on is
// its own session's, as when it lists alone.
class SMBFolderWrapper::SideListers
{
public:
    // allowed: how many helpers the scans of this connection may set up. A
    // helper whose session did not come up while the scan's own session
    // answered lowers it to those that came up: the server refused more,
    // and the next scans do not ask it again.
    SideListers(SMBConnection *connection, const std::atomic<bool> *stopFlag, int *allowed)
        : connection(connection), stopFlag(stopFlag), allowed(allowed), helpers(size_t(qMax(*allowed, 0)))
    {
    }

    void list(SMBDirectory &top, const QStringList &wave, std::vector<Listing> &listings)
    {
        const int count = wave.size();
        std::vector<char> done(size_t(count), 0);
        std::atomic<int> next{0};
        auto take = [&]() {
            if (stopFlag && *stopFlag)
                return count;
            return next.fetch_add(1);
        };
        HelperThreads running;
        for (size_t k = 0; k < helpers.size() && running.size() + 1 < count; ++k) {
            if (helpers[k] && !helpers[k]->isConnected())
                continue; // the server took no further session
            // A thread the system refuses leaves its listings to the scan's.
            running.start([&, k] {
                for (int i = take(); i < count; i = take()) {
                    Listing &l = listings[size_t(i)];
                    if (!helpers[k]) {
                        helpers[k].reset(new SMBDirectory(
                            connection, wave.at(i), SMBDirectory::ListedFirst{&l.entries, &l.ok, &l.error}));
                        if (!helpers[k]->isConnected()) {
                            l = Listing();
                            return;
                        }
                    } else {
                        l.entries = helpers[k]->listBelow(wave.at(i), SMBDirectory::All, &l.ok);
                    }
                    done[size_t(i)] = l.ok ? 1 : 0;
                }
            });
        }
        bool ownAnswered = false;
        auto own = [&](int i) {
            Listing &l = listings[size_t(i)];
            l.entries = top.listBelow(wave.at(i), SMBDirectory::All, &l.ok);
            ownAnswered = ownAnswered || l.ok;
            // The look that tells whether the share still answers replaces
            // the listing's error with its own success.
            l.error = l.ok ? QString() : top.errorString();
            done[size_t(i)] = 1;
        };
        for (int i = take(); i < count; i = take())
            own(i);
        running.join();
        for (int i = 0; i < count; ++i) {
            if (!done[size_t(i)] && !(stopFlag && *stopFlag))
                own(i);
        }
        int up = 0;
        bool refused = false;
        for (const auto &helper : helpers) {
            up += helper && helper->isConnected();
            refused = refused || (helper && !helper->isConnected());
        }
        if (refused && ownAnswered)
            *allowed = up;
    }

private:
    SMBConnection *connection;
    const std::atomic<bool> *stopFlag;
    int *allowed;
    std::vector<std::unique_ptr<SMBDirectory>> helpers;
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
bool SMBFolderWrapper::scanTree(SMBDirectory &top, Scan &scan, TopListing &topListing)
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
    SideListers side(connection, stopFlag, &sideSessions);
    // The job's folder was listed first; then the folders found, a wave at a
    // time: at most a bounded number of listings are held at once.
    QStringList wave{topPath()};
    std::vector<Listing> listings(1);
    listings[0].entries = topListing.entries;
    listings[0].ok = topListing.ok;
    listings[0].error = topListing.error;
    for (int at = 0;; ++at) {
        if (stopped())
            return false;
        if (at == wave.size()) {
            if (scan.stack.isEmpty())
                break;
            wave.clear();
            while (!scan.stack.isEmpty() && wave.size() < WaveFolders)
                wave.append(scan.stack.takeLast());
            listings.assign(size_t(wave.size()), Listing());
            side.list(top, wave, listings);
            at = -1;
            continue;
        }
        const QString &folder = wave.at(at);
        const bool ok = listings[size_t(at)].ok;
        const QList<SMBEntry> listed = std::move(listings[size_t(at)].entries);
        if (!ok) {
            const QString why = listings[size_t(at)].error;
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
                // A long final name is known by the names of its folder the
                // table holds.
                QStringList known;
                const QString folderOfAside = entry.path.left(entry.path.lastIndexOf(QLatin1Char('/')) + 1);
                for (auto it = scan.files.cbegin(); it != scan.files.cend(); ++it) {
                    if (it.key().startsWith(folderOfAside) &&
                        it.key().indexOf(QLatin1Char('/'), folderOfAside.size()) < 0)
                        known << it.key();
                }
                const QString back = SMBFile::settleAside(connection, entry.path, &removed, known);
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
    TopListing listing;
    SMBDirectory top(connection, topPath(),
                     SMBDirectory::ListedFirst{&listing.entries, &listing.ok, &listing.error});
    if (topPresent(top))
        firstScan(top, listing);
}

void SMBFolderWrapper::firstScan(SMBDirectory &top, TopListing &listing)
{
    LOG_DEBUG << "init Folder structure";
    Scan scan(*this);
    scan.firstScan = true;
    scan.files = files;
    scan.folders = folders;
    if (!scanTree(top, scan, listing))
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
    // The listing of the job's folder shows it there: no look of its own
    // goes before it.
    TopListing listing;
    SMBDirectory top(connection, topPath(),
                     SMBDirectory::ListedFirst{&listing.entries, &listing.ok, &listing.error});
    if (!topPresent(top))
        return;
    if (!initialised) {
        LOG_DEBUG << "update, need init";
        firstScan(top, listing);
        return;
    }

    Scan scan(*this);
    scan.files = files;
    scan.folders = folders;
    const QSet<QString> deletedBefore = deletedKeys();
    markDeleted(scan.folders, true);
    markDeleted(scan.files, true);
    if (!scanTree(top, scan, listing) || !confirmVanished(top, scan, deletedBefore))
        return;
    // Only files the scan marked for their unsettled second are read, so a
    // share whose times tell reads none.
    digests.settle(scan.files, secondsStep, [this](const QString &key) { return hashOf(key); });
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
    // A look says nothing of the bytes.
    digests.forget(relPath);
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

// The SHA-256 of the share's file, read over the scan's session; empty when
// it cannot be read whole.
QByteArray SMBFolderWrapper::hashOf(const QString &key) const
{
    SMBFile remote(connection, key);
    if (!remote.exists() || remote.isDir() || !remote.open(SMBFile::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 read = 0;
    while (!remote.atEnd()) {
        const QByteArray block = remote.read(0);
        if (block.isEmpty())
            return QByteArray();
        read += block.size();
        hash.addData(block);
    }
    return read == remote.size() ? hash.result() : QByteArray();
}
