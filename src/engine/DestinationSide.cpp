// The parts every side shares, and the one factory that makes the side of a
// destination kind.

#include "engine/DestinationSide.h"

#include "engine/CloudSide.h"
#include "engine/FlashDriveSide.h"
#include "engine/LocalSide.h"
#include "engine/PeerLinkSide.h"
#include "engine/SmbSide.h"
#include "engine/VaultSide.h"

#include "core/RecordedVersion.h"

#include <thread>
#include <unistd.h>

// A path that already ends in a slash comes back as it is, so "/" stays "/" and "/a" becomes
// "/a/". An empty path turns into "/", the root of the file system.
QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// The lists become sets, so their order and any duplicates are dropped before the database sees
// them.
void setUpDatabase(Folder &database, const QString &root, const SyncEntry &entry)
{
    auto asSet = [](const QStringList &list) { return QSet<QString>(list.begin(), list.end()); };
    // The user's patterns count only while the record's switch is on; the
    // reserved names stay excluded by the databases whatever it says.
    const QSet<QString> patterns = entry.excludePatterns ? asSet(entry.excludePatternList) : QSet<QString>();
    database.setup(root, asSet(entry.includeList), asSet(entry.excludeList), patterns);
}

// Tells whether a sync may go on although a side might have lost its content. An empty baseline
// has nothing to lose, so it passes without a look and clears an earlier alarm. why is written
// only when the answer is false.
bool EmptinessGuard::passes(bool fromHeartbeat, const Folder &baseline,
                            const std::function<DestinationSide::Answer()> &look,
                            const std::function<QString(DestinationSide::Answer)> &describe, QString *why)
{
    if (baseline.files.isEmpty() && baseline.folders.isEmpty()) {
        emptied = false;
        return true;
    }
    // A heartbeat never raises the alarm itself: until a full call has found the side emptied, it
    // passes without a look.
    if (fromHeartbeat && !emptied)
        return true;
    // While the alarm stands, heartbeats mostly repeat the stored reason to spare the side. With
    // rate 3, the three heartbeats after a look are answered from here and the fourth looks again.
    if (fromHeartbeat && countdown-- > 0) {
        *why = reason;
        return false;
    }
    countdown = rate;
    const DestinationSide::Answer empty = look();
    // CannotTell counts as emptied too, so a side that cannot be read holds the sync back just as
    // an empty one does.
    emptied = empty != DestinationSide::Answer::No;
    if (!emptied)
        return true;
    reason = describe(empty);
    *why = reason;
    return false;
}

std::unique_ptr<DestinationSide> makeDestinationSide(const SyncEntry &entry)
{
    // A kind with no case here gives null, which the caller has to check for.
    switch (entry.destinationKind) {
    case DestinationKind::LocalFolder:
        return std::make_unique<LocalSide>(entry, LocalSide::Destination);
    case DestinationKind::FlashDrive:
        return std::make_unique<FlashDriveSide>(entry);
    case DestinationKind::SmbShare:
        return std::make_unique<SmbSide>(entry);
    case DestinationKind::Vault:
        return std::make_unique<VaultSide>(entry);
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        return std::make_unique<CloudSide>(entry);
    case DestinationKind::NetworkPeer:
        return std::make_unique<PeerLinkSide>(entry);
    default:
        return nullptr;
    }
}

DestinationSide::Staged::Staged(std::shared_ptr<Descriptor> folder, QByteArray temporary,
                                QByteArray finalName,
                                std::function<FileUtils::CopyResult(int folder, QString *error)> publish,
                                std::shared_ptr<Descriptor> flushThrough)
    : folderFd(std::move(folder)), through(std::move(flushThrough)), name(std::move(temporary)),
      finalName(std::move(finalName)), put(std::move(publish))
{
}

DestinationSide::Staged::~Staged()
{
    // The name is resolved against the open folder, not a path, so the temporary is still found if
    // the folder was renamed meanwhile. After a successful publish nothing is removed.
    if (!done && folderFd && folderFd->isValid())
        ::unlinkat(folderFd->get(), name.constData(), 0);
}

FileUtils::CopyResult DestinationSide::Staged::publish(QString *error)
{
    // A repeated call after success changes nothing; after a failure, put runs again.
    if (done)
        return FileUtils::CopyDone;
    if (!folderFd || !folderFd->isValid()) {
        *error = QStringLiteral("the folder of the copy could not be kept open");
        return FileUtils::CopyWriteError;
    }
    const FileUtils::CopyResult result = put(folderFd->get(), error);
    // A copy that did not go in place leaves with this object.
    done = result == FileUtils::CopyDone;
    return result;
}

DestinationSide::DestinationSide(const SyncEntry &entry, const Traits &traits, QObject *parent)
    : QObject(parent), job(entry), kindTraits(traits)
{
}

DestinationSide::~DestinationSide() = default;

// Takes ownership of database. The old one lives until this returns, so slots connected directly
// to the signal can drop their pointers to it first. Passing the database already held would
// delete it on return.
void DestinationSide::install(Folder *database, bool withBaseline)
{
    std::unique_ptr<Folder> old = std::move(owned);
    owned.reset(database);
    table = database;
    emit databaseInstalled(database, withBaseline);
}

// Emits no signal, unlike install. From here on recordFile and recordFolder do nothing until a new
// database is installed.
void DestinationSide::releaseDatabase()
{
    table = nullptr;
    owned.reset();
}

void DestinationSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    // The new settings must be in place before open runs, as it gets no arguments.
    job = entry;
    open();
}

QString DestinationSide::lostText() const
{
    return tr("The destination stopped answering; the rest is tried again at the next sync.");
}

int DestinationSide::copyWorkers(bool) const
{
    return 1;
}

void DestinationSide::markUnvouched(const QString &relPath, const FileEntry &asScanned)
{
    // Shares its lock with isUnvouched, so marking and asking may happen on different threads.
    const std::lock_guard<std::mutex> lock(unvouchedLock);
    unvouched.insert(relPath, asScanned);
}

bool DestinationSide::isUnvouched(const QString &relPath, const struct stat &st) const
{
    const std::lock_guard<std::mutex> lock(unvouchedLock);
    const auto it = unvouched.constFind(relPath);
    // Only the very file the scan saw: anything written there since is
    // someone's version again.
    return it != unvouched.cend() && !S_ISDIR(st.st_mode) && qint64(st.st_size) == it->size &&
           it->modified.isValid() && qint64(st.st_mtim.tv_sec) == it->modified.toSecsSinceEpoch() &&
           (it->nsec < 0 || qint64(st.st_mtim.tv_nsec) == it->nsec) &&
           (it->inode == 0 || quint64(st.st_ino) == it->inode);
}

// Guards a copy's target: it must be absent or still hold the recorded version. An absent target
// passes even when a record exists, since nothing there could be overwritten.
bool DestinationSide::targetIsAsScanned(const QString &relPath, QString *why)
{
    const Look now = lookUp(relPath);
    if (now.presence == Presence::Absent)
        return true;
    if (now.presence == Presence::CannotTell) {
        *why = Refusal::cannotLook();
        return false;
    }
    const RecordedVersion recorded = recordedVersion(database(), relPath, true);
    if (!recorded.present) {
        *why = Refusal::appeared();
        return false;
    }
    // A folder standing where a file is expected counts as changed, whatever its record says. The
    // kind's time step goes into the comparison because sides keep times with different precision.
    if (now.isDir || !recorded.holds(now.size, now.modified, now.nsec, kindTraits.timeStep)) {
        *why = Refusal::changed();
        return false;
    }
    return true;
}

// Removes an item only if it still matches its record, so a version not yet synced survives.
// Something already gone counts as Removed, which lets an interrupted removal be repeated.
DestinationSide::Removal DestinationSide::removeIfSynced(const QString &relPath, bool isFolder)
{
    const Look look = lookUp(relPath);
    if (look.presence == Presence::CannotTell)
        return Removal::CannotTell;
    if (look.presence == Presence::Absent)
        return Removal::Removed;
    if (look.isDir != isFolder)
        return Removal::WrongKind;
    const Folder *records = database();
    // Without a database a file is answered No and ends as Unsynced: no record means no removal.
    const Answer synced = look.isDir ? folderMatchesRecord(relPath)
                          : records && matchesRecord(records->files, relPath, look.size, look.modified)
                              ? Answer::Yes
                              : Answer::No;
    if (synced == Answer::CannotTell)
        return Removal::CannotTell;
    if (synced == Answer::No)
        return Removal::Unsynced;
    return remove(relPath, look.isDir) ? Removal::Removed : Removal::Failed;
}

void DestinationSide::removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop)
{
    for (FileRemoval &file : files) {
        // Asked before each file, so a stop leaves the remaining entries untouched, and tried
        // tells the caller which ones were reached.
        if (stop && stop())
            return;
        file.tried = true;
        file.check = checkPath(file.relPath);
        // A path that fails the check keeps the removal value it came with; check has to be read
        // first.
        if (file.check == PathCheck::Inside)
            file.removal = removeIfSynced(file.relPath, false);
    }
}

// The Look is ignored here; the table gets only the path and the state.
void DestinationSide::recordFile(const QString &relPath, int state, const Look *)
{
    if (table)
        table->updateFile(relPath, state);
}

void DestinationSide::recordFolder(const QString &relPath, int state)
{
    if (table)
        table->updateFolder(relPath, state);
}
