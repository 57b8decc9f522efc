// The change reports of automatic jobs. While such a job is idle and both
// sides can be read, the heartbeat rescans the sides with change reports and
// every reported change is carried over to the other side here, in the
// order deleted files, deleted folders, new folders, new and changed files.
// Deletions are carried out without asking, so what only looks like a
// deletion must never get this far:
// - before a report is applied both sides are checked again; a side that
//   became unavailable, moved to another mount point or lists empty while
//   it reports deletions makes the job drop the report, go back to the last
//   baseline and run a full pass (with its conflict copies) once both sides
//   can be read again;
// - a file is replaced, and a file or folder deleted, only while it still is
//   what the receiving database recorded; a copy that changed on both sides
//   since the last heartbeat is kept under its conflict name;
// - a change that could not be carried over is taken out of the reporting
//   database again, so a later rescan reports it anew, and the user is told
//   when it keeps failing.
//
// Local sides are watched through change notices (TreeWatcher): a side is
// rescanned when its notices show a change, when a failed change is due for
// another try, and every SafetyRescanHeartbeats heartbeats in any case. A
// side without complete notices is rescanned every heartbeat. A share or a
// cloud account sends no notices: it is rescanned at every heartbeat, but
// never for more than a fifth of the time, so a large tree on a slow server
// does not keep it busy. A destination that cannot say whether an entry is
// there stops the report the same way as a side that became unavailable.
// A rename that changed only the case, on either side, is carried as a
// rename where the destination takes the two names for one, as the pass
// carries it (CaseRenames.h). A vault is written only by its job and is not
// rescanned with reports; a two-way vault job takes changes made to it by
// other means (a rename of the case too) through a full pass every
// SafetyRescanHeartbeats heartbeats. A peer-link job hands the source's
// changes to the link as orders for the whole group, whose members send
// theirs the same way.

#include "engine/AutomaticReports.h"

#include "core/PathGuard.h"

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "engine/CaseRenames.h"
#include "engine/LocalSide.h"
#include "peer/Network.h"
#include "platform/TreeWatcher.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>

namespace {

// A full rescan of a watched side at least this often (heartbeats), in case
// a notice was missed (a file system that sends none, such as a network
// mount).
constexpr int SafetyRescanHeartbeats = 30;
// Copies of a report are put in place and recorded together once this many
// are complete or the first of them is this old.
constexpr int CarriedBatchFiles = 4096;
constexpr qint64 CarriedBatchMs = 2000;
// Failed attempts in a row before the user is told.
constexpr int FailuresBeforeNotice = 3;
// The longest wait between two attempts of a failed change, in heartbeats.
constexpr int LongestRetryDelay = 60;

// The reporting side, as an index into the tables of AutomaticReports.
enum ReportingSide
{
    FromSource = 0,
    FromDestination = 1
};

QString cleanRoot(const QString &root)
{
    return QDir::cleanPath(root);
}

// A share or a cloud account is rescanned only after this many times the
// last scan's length has gone by since that scan began.
constexpr int RemoteScanSpacing = 5;

// The side holds a file that the table records as it now stands. Between
// two trees that keep sub-second times, at the millisecond of the look-up:
// a rewrite of one size in the second of the recorded version is another
// version, not the one the other side already holds.
template <typename Look>
bool holdsRecorded(const Look &look, const FileEntryList &table, const QString &relPath, bool subSecond)
{
    if (look.presence != Presence::Present || look.isDir ||
        !matchesRecord(table, relPath, look.size, look.modified))
        return false;
    const FileEntry &recorded = *table.constFind(relPath);
    return !subSecond || recorded.nsec < 0 ||
           recorded.modified.toMSecsSinceEpoch() == look.modified.toMSecsSinceEpoch();
}

bool hasDeletions(const FileEntryList &files, const FolderEntryList &folders)
{
    for (const FileEntry &e : files) {
        if (e.state == Deleted)
            return true;
    }
    for (const FolderEntry &e : folders) {
        if (e.state == Deleted)
            return true;
    }
    return false;
}

QString shareLostText()
{
    return QCoreApplication::translate("SyncEngine", "The destination stopped answering.");
}

QString unreadFolderText(const QString &path)
{
    return QCoreApplication::translate(
               "SyncEngine", "%1 cannot be read now, or lies in a folder that cannot be read now (it "
                             "may not be mounted); it waits until it can be read.")
        .arg(path);
}

} // namespace

// Marks the engine busy with the heartbeat's rescans and reports for as long
// as it lives. Cloud requests wait in nested event loops, in which the next
// heartbeat, deletion answers and new settings can be delivered; they must
// not start a second rescan or replace the databases that a report holds.
class AutomaticBusy
{
public:
    explicit AutomaticBusy(bool &flag) : flag(flag), outer(!flag) { flag = true; }
    ~AutomaticBusy()
    {
        if (outer)
            flag = false;
    }

private:
    bool &flag;
    bool outer;
};

AutomaticReports::AutomaticReports(SyncEngine::ReportsAccess engine) : QObject(engine.owner()), engine(engine)
{
}

void AutomaticReports::dropWatchers()
{
    for (TreeWatcher *&w : watchers) {
        delete w;
        w = nullptr;
    }
}

void AutomaticReports::rescan()
{
    if (running)
        return;
    {
        const AutomaticBusy busy(running);
        engine.clearAbort();
        heartbeat();
    }
    engine.runDeferredRequests();
}

void AutomaticReports::heartbeat()
{
    ++heartbeats;
    const DestinationSide::Traits &traits = engine.traits();
    const bool localDestination = traits.localTree;

    // A flash drive that came back under another mount point between two
    // heartbeats: its database still describes the old one.
    if (localDestination &&
        cleanRoot(engine.database(true).root) != cleanRoot(engine.fullPath(true, QString()))) {
        sideLost(SyncEngine::tr("The destination moved to %1.").arg(engine.fullPath(true, QString())));
        return;
    }

    TreeWatcher::Result seen[2] = {TreeWatcher::Changed, TreeWatcher::Changed};
    const QString roots[2] = {engine.database(false).root,
                              localDestination ? engine.database(true).root : QString()};
    for (int index = FromSource; index <= FromDestination; ++index) {
        if (roots[index].isEmpty())
            continue;
        TreeWatcher *&w = watchers[index];
        if (w && cleanRoot(w->root()) == cleanRoot(roots[index])) {
            seen[index] = w->poll();
            continue;
        }
        // Watches first, then the rescan below: a change made in between is
        // in the rescan or in the next notices.
        delete w;
        w = new TreeWatcher(roots[index], this);
        if (w->limitReached() && !watchLimitSaid) {
            watchLimitSaid = true;
            const QString text =
                SyncEngine::tr("Not every folder of the %1 can be watched for changes: the system's limit of "
                               "change notices (fs.inotify.max_user_watches) is reached. The job reads the "
                               "whole folder every second instead.")
                    .arg(index == FromSource ? SyncEngine::tr("source") : SyncEngine::tr("destination"));
            LOG_WARNING << "change notices: the watch limit is reached for" << roots[index];
            engine.detail(text);
            engine.message(text);
        }
    }
    if (seen[FromSource] == TreeWatcher::Lost || seen[FromDestination] == TreeWatcher::Lost) {
        sideLost(SyncEngine::tr("The %1 folder was removed, moved or unmounted.")
                     .arg(seen[FromSource] == TreeWatcher::Lost ? SyncEngine::tr("source")
                                                                : SyncEngine::tr("destination")));
        return;
    }

    const bool safety = heartbeats - lastSafetyRescan >= SafetyRescanHeartbeats;
    if (safety)
        lastSafetyRescan = heartbeats;
    if (traits.changes == DestinationSide::ChangeWatch::FullPassNowAndThen &&
        engine.record().allowChangesBackToSource && safety) {
        // The vault sends no reports; changes made to it by other means
        // reach a two-way job through a full pass now and then.
        LOG_DEBUG << "a full pass looks at the vault";
        engine.waitForFullPass();
        return;
    }
    // A mount point below a root that starts (or stops) listing nothing: the
    // rescans leave it unlisted, and a side whose unlisted folders changed is
    // rescanned now.
    const bool unlistedChanged[2] = {engine.sideOf(false).prepareScan(), engine.sideOf(true).prepareScan()};
    if (unlistedChanged[FromSource] || unlistedChanged[FromDestination]) {
        const QString notes = engine.scanNotes();
        if (!notes.isEmpty())
            engine.message(notes);
    }
    // A side whose last rescan could not read everything sends no notice
    // when it can again (a disk that answers once more): it is rescanned at
    // every heartbeat until it reads whole.
    auto unread = [this](int index) {
        const Folder &table = engine.database(index == FromDestination);
        return !table.unreadFolders.isEmpty() || !table.unreadEntries.isEmpty();
    };
    auto due = [this, safety, &seen, &unlistedChanged, &unread](int index) {
        const bool retry = retryAt[index] >= 0 && heartbeats >= retryAt[index];
        if (retry)
            retryAt[index] = -1;
        return retry || safety || unlistedChanged[index] || unread(index) ||
               seen[index] != TreeWatcher::Quiet;
    };

    if (due(FromSource))
        engine.database(false).update(true);
    // A report that could not be applied ends the heartbeat; the job waits
    // for a full pass.
    if (!engine.idle())
        return;
    if (localDestination) {
        if (due(FromDestination))
            engine.database(true).update(true);
        return;
    }
    if (traits.changes != DestinationSide::ChangeWatch::ReportsChanges)
        return;
    if (remoteScanClock.isValid() && remoteScanClock.elapsed() < RemoteScanSpacing * remoteScanCost)
        return;
    remoteScanClock.start();
    engine.database(true).update(true);
    remoteScanCost = remoteScanClock.elapsed();
}

void AutomaticReports::sideLost(const QString &why)
{
    // What the report copied before it stopped is put in place and recorded
    // first, so the record still names it after the tables go back.
    settleCarried();
    LOG_INFO << "automatic propagation stops:" << why << "- a full pass runs once both sides can be read";
    engine.detail(why);
    dropWatchers();
    failures[FromSource].clear();
    failures[FromDestination].clear();
    retryAt[FromSource] = retryAt[FromDestination] = -1;
    // The tables may hold the marks of a report that was not applied; the
    // state file holds what both sides last agreed on.
    engine.restoreBaselines();
    engine.waitForFullPass();
}

bool AutomaticReports::sidesReadable(bool fromSource, bool withDeletions, QString *why)
{
    // Reports arrive inside the heartbeat's rescans.
    if (!engine.available(why))
        return false;
    if (engine.traits().localTree &&
        cleanRoot(engine.database(true).root) != cleanRoot(engine.fullPath(true, QString()))) {
        *why = SyncEngine::tr("The destination moved to %1.").arg(engine.fullPath(true, QString()));
        return false;
    }
    // The empty folder of an unmounted volume reports every entry deleted; a
    // side that cannot say counts as empty.
    if (withDeletions && engine.sideOf(!fromSource).listsEmpty() != DestinationSide::Answer::No) {
        *why = SyncEngine::tr("The %1 folder %2 is empty; it may not be mounted.")
                   .arg(fromSource ? SyncEngine::tr("source") : SyncEngine::tr("destination"),
                        engine.fullPath(!fromSource, QString()));
        return false;
    }
    return true;
}

void AutomaticReports::apply(const FileEntryList &reportedFiles, const FolderEntryList &reportedFolders,
                             bool fromSource)
{
    const AutomaticBusy busy(running);
    if (!fromSource && engine.traits().changes != DestinationSide::ChangeWatch::ReportsChanges)
        return;
    // Deletions that the last full pass asked the user about (a side emptied
    // on purpose, which a report cannot tell from an unmounted one) wait for
    // the answers: they go back into the reporting table, and nothing runs
    // a full pass to ask again.
    FileEntryList files = reportedFiles;
    FolderEntryList folders = reportedFolders;
    Folder &reporting = engine.database(!fromSource);
    int asked = 0;
    for (auto it = files.begin(); it != files.end();) {
        if (it->state != Deleted || !engine.keptForAnswer(it.key(), false)) {
            ++it;
            continue;
        }
        reporting.files.insert(it.key(), FileEntry(it.key(), it->modified, it->size, Unchanged, it->nsec));
        it = files.erase(it);
        ++asked;
    }
    for (auto it = folders.begin(); it != folders.end();) {
        if (it->state != Deleted || !engine.keptForAnswer(it.key(), true)) {
            ++it;
            continue;
        }
        reporting.folders.insert(it.key(), FolderEntry(it.key(), it->modified, Unchanged));
        it = folders.erase(it);
        ++asked;
    }
    if (asked > 0)
        LOG_DEBUG << asked << "reported deletions wait for the answers of the last pass";
    if (files.isEmpty() && folders.isEmpty())
        return;
    QString why;
    if (!sidesReadable(fromSource, hasDeletions(files, folders), &why)) {
        sideLost(why.isEmpty() ? SyncEngine::tr("Source or destination folder not available...") : why);
        return;
    }

    carriedAny = false;
    // Every path the report names is recorded at its end as the tables then
    // hold it (the rescan already changed the reporting side's).
    engine.beginReport(reportedFiles, reportedFolders);
    if (engine.traits().ordersToGroup) {
        sendToPeers(files, folders);
        if (engine.saveBaseline())
            engine.inStep();
        return;
    }

    // A rename on the source that changed only the case is carried as a
    // rename onto a side that takes the two names for one, as the pass does;
    // what it settles leaves the report (the old name is no deletion).
    // One that the destination made itself (another computer on the share,
    // the account's web page, the stick's other user) takes the source's
    // file to the new name; read as a deletion and a new file, it would
    // leave the old name standing and fail on the new one for ever.
    if (engine.ignoresCase()) {
        const int renamed =
            fromSource
                ? carryReportedCaseRenames(files, folders, engine.database(false), engine.database(true),
                                           [this](const QString &from, const QString &to, bool isFolder) {
                                               return engine.sideOf(true).renameCase(from, to, isFolder);
                                           })
                : carryReportedCaseRenamesOfSide(files, folders, engine.database(false),
                                                 engine.database(true),
                                                 engine.record().allowChangesBackToSource, sidedCaseRename());
        if (renamed > 0)
            carriedAny = true;
    }

    // A side that stops answering in the middle drops the rest of the
    // report (sideLost leaves the job Stopped), and so does a stop.
    auto going = [this] {
        if (engine.aborted() && engine.idle())
            sideLost(SyncEngine::tr("The transfer was stopped."));
        return engine.idle();
    };
    const bool deletions = !fromSource || engine.record().allowDeletionsOnDestination;
    if (deletions) {
        for (auto it = files.cbegin(); it != files.cend() && going(); ++it) {
            if (it->state == Deleted)
                applyDeletion(it.key(), false, fromSource, it->modified, it->size);
        }
        for (auto it = folders.cbegin(); it != folders.cend() && going(); ++it) {
            if (it->state == Deleted)
                applyDeletion(it.key(), true, fromSource, it->modified, 0);
        }
    }
    // The folders and copies go into the journal before they are made, so
    // that a kill in the middle of the report leaves them recorded.
    QStringList newFolders;
    QStringList copies;
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (it->state == New)
            newFolders << it.key();
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it->state == New || it->state == Modified)
            copies << it.key();
    }
    reportTickets.clear();
    if (!engine.journalReport(newFolders, copies, fromSource, &reportTickets)) {
        // Nothing is made that no record would name: the reporting side's
        // next rescan finds it all again.
        Folder &reporting = engine.database(!fromSource);
        for (const QString &p : qAsConst(newFolders))
            reporting.folders.remove(p);
        for (const QString &p : qAsConst(copies))
            reporting.files.remove(p);
        newFolders.clear();
        copies.clear();
    }
    for (const QString &p : qAsConst(newFolders)) {
        if (!going())
            break;
        applyFolder(p, fromSource);
    }
    for (const QString &p : qAsConst(copies)) {
        if (!going())
            break;
        applyFile(p, fromSource);
    }
    reportTickets.clear();
    if (engine.idle() && !settleCarried())
        sideLost(shareLostText());
    if (!engine.idle())
        return;

    // The source table is the baseline of both sides; "Last synced" moves
    // only once that is kept.
    if (engine.saveBaseline() && carriedAny)
        engine.inStep();
}

void AutomaticReports::keepRecorded(const FileEntryList &files, const FolderEntryList &folders)
{
    // The source's table is the record of both sides: a report is applied
    // within the rescan that found it.
    const Folder &record = engine.database(false);
    Folder &destination = engine.database(true);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto recorded = record.files.constFind(it.key());
        if (recorded == record.files.cend())
            destination.files.remove(it.key());
        else
            destination.files.insert(
                it.key(), FileEntry(it.key(), recorded->modified, recorded->size, Unchanged, recorded->nsec));
    }
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        const auto recorded = record.folders.constFind(it.key());
        if (recorded == record.folders.cend())
            destination.folders.remove(it.key());
        else
            destination.folders.insert(it.key(), FolderEntry(it.key(), recorded->modified, Unchanged));
    }
}

// Peer-link jobs hand every source change to the link as an order for all
// computers of the group; nothing is recorded for the destination.
void AutomaticReports::sendToPeers(const FileEntryList &files, const FolderEntryList &folders)
{
    Network *network = engine.sideOf(true).peerLink();
    const QString destinationRoot = engine.fullPath(true, QString());
    if (engine.record().allowDeletionsOnDestination) {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (it->state != Deleted)
                continue;
            LOG_DEBUG << "need to delete file from destination" << destinationRoot + it.key();
            engine.detail(SyncEngine::tr("delete from destination %1").arg(destinationRoot + it.key()));
            network->sendDelFile(it.key(), QUuid());
        }
        for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
            if (it->state != Deleted)
                continue;
            LOG_DEBUG << "need to delete path from destination" << destinationRoot + it.key();
            engine.detail(SyncEngine::tr("delete from destination %1").arg(destinationRoot + it.key()));
            network->sendDelFolder(it.key(), QUuid());
        }
    }
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (it->state != New)
            continue;
        LOG_DEBUG << "need to make path on destination" << destinationRoot + it.key();
        network->sendNewFolder(it.key(), QUuid());
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it->state != New && it->state != Modified)
            continue;
        LOG_DEBUG << "need to copy" << engine.fullPath(false, it.key()) << "to destination";
        engine.detail(SyncEngine::tr("Copy %1 from source to destination").arg(destinationRoot + it.key()));
        network->sendFile(it.key(), QUuid());
    }
}

void AutomaticReports::applyDeletion(const QString &relPath, bool isFolder, bool fromSource,
                                     const QDateTime &modified, qint64 size)
{
    const bool onDestination = fromSource;
    const QString full = engine.fullPath(onDestination, relPath);
    if (onDestination) {
        LOG_DEBUG << (isFolder ? "need to delete path from destination"
                               : "need to delete file from destination")
                  << full;
        engine.detail(SyncEngine::tr("delete from destination %1").arg(full));
        if (relPath.isEmpty()) {
            qDebug() << "Path is empty, nothing for removing for now";
            return;
        }
    } else if (isFolder) {
        LOG_DEBUG << "need to delete path from source" << full;
        engine.detail(SyncEngine::tr("delete from source %1").arg(full));
    } else {
        engine.detail(SyncEngine::tr("delete from source %1").arg(relPath));
    }
    if (relPath.isEmpty())
        return;
    // Nothing is deleted in a folder that cannot be read now.
    if (engine.inUnreadFolder(relPath, onDestination)) {
        LOG_WARNING << "deletion of" << full << "not carried out: its folder cannot be read";
        engine.detail(unreadFolderText(full));
        return;
    }
    // A path that stands again on the reporting side as what it was is no
    // deletion; that side's next rescan reports it as new. One that stands
    // as the other type (a file replaced by a folder, or the reverse) is:
    // the old entry goes, and the report's new one takes its place.
    const DestinationSide::Look again = engine.sideOf(!fromSource).lookUp(relPath);
    if (again.presence == Presence::CannotTell)
        return sideLost(shareLostText());
    if (again.presence == Presence::Present && again.isDir == isFolder)
        return;

    const DeleteRequest request{relPath, isFolder ? DeleteRequest::Folder : DeleteRequest::File,
                                onDestination ? 1 : 0, 0, engine.deleteGeneration()};
    if (engine.record().trigger != SyncTrigger::Automatic) {
        engine.promptDelete(request);
        return;
    }
    const Access::DeleteOutcome outcome = engine.answerDelete(request);
    const int reportingSide = fromSource ? FromSource : FromDestination;
    switch (outcome) {
    case Access::DeleteOutcome::DeleteDone:
        failures[reportingSide].remove(relPath);
        carriedAny = true;
        return;
    case Access::DeleteOutcome::DeleteRefused:
        // The entry changed since the last sync; it stays, and its own side
        // reports it.
        LOG_INFO << "kept" << full << "- it changed since the last sync";
        engine.detail(SyncEngine::tr("%1 changed since the last sync; it was kept.").arg(full));
        failures[reportingSide].remove(relPath);
        return;
    case Access::DeleteOutcome::DeleteFailed:
        break;
    }
    // The removal failed: the reporting side reports the deletion again.
    Folder &reporting = engine.database(!fromSource);
    if (isFolder)
        reporting.folders.insert(relPath, FolderEntry(relPath, modified, Unchanged));
    else
        reporting.files.insert(relPath, FileEntry(relPath, modified, size, Unchanged));
    failed(relPath, fromSource, SyncEngine::tr("Could not delete %1.").arg(full));
}

void AutomaticReports::applyFolder(const QString &relPath, bool fromSource)
{
    const QString full = engine.fullPath(fromSource, relPath);
    LOG_DEBUG << (fromSource ? "need to make path on destination" : "need to make path on source") << full;
    Folder &reporting = engine.database(!fromSource);
    DestinationSide &receiving = engine.sideOf(fromSource);
    if (engine.inUnreadFolder(relPath, fromSource)) {
        reporting.folders.remove(relPath);
        failed(relPath, fromSource, unreadFolderText(full));
        return;
    }
    if (engine.notHeld(relPath)) {
        // Named on the page by the passes; trying again could not help.
        LOG_INFO << "left out, a name one side cannot hold:" << PathGuard::escapedName(full);
        reporting.folders.remove(relPath);
        return;
    }
    if (receiving.makeFolder(relPath)) {
        receiving.recordFolder(relPath, Unchanged);
        failures[fromSource ? FromSource : FromDestination].remove(relPath);
        carriedAny = true;
        return;
    }
    if (receiving.lookUp(relPath).presence == Presence::CannotTell)
        return sideLost(shareLostText());
    reporting.folders.remove(relPath);
    failed(relPath, fromSource, SyncEngine::tr("Could not make the folder %1.").arg(full));
}

void AutomaticReports::applyFile(const QString &relPath, bool fromSource)
{
    const QString from = engine.fullPath(!fromSource, relPath);
    const QString to = engine.fullPath(fromSource, relPath);
    if (fromSource) {
        LOG_DEBUG << "need to copy" << from << "to destination";
        engine.detail(SyncEngine::tr("Copy %1 from source to destination").arg(to));
    } else {
        LOG_DEBUG << "need to copy" << relPath << "from destination to source" << to;
    }
    Folder &receiving = engine.database(fromSource);
    Folder &reporting = engine.database(!fromSource);
    DestinationSide &receivingSide = engine.sideOf(fromSource);
    const int reportingSide = fromSource ? FromSource : FromDestination;
    if (engine.inUnreadFolder(relPath, fromSource)) {
        reporting.files.remove(relPath);
        failed(relPath, fromSource, unreadFolderText(to));
        return;
    }
    if (engine.ignoresCase() && engine.matchesAnotherOnlyInCase(relPath)) {
        reporting.files.remove(relPath);
        failed(
            relPath, fromSource,
            SyncEngine::tr("%1 differs from another name only in case, which the destination does not tell "
                           "apart; rename one of them.")
                .arg(to));
        return;
    }
    if (engine.notHeld(relPath)) {
        // Named on the page by the passes; trying again could not help.
        LOG_INFO << "left out, a name one side cannot hold:" << PathGuard::escapedName(to);
        reporting.files.remove(relPath);
        return;
    }

    const bool subSecond = engine.database(false).subSecondTimes && engine.database(true).subSecondTimes;
    const DestinationSide::Look target = receivingSide.lookUp(relPath);
    if (target.presence == Presence::CannotTell)
        return sideLost(shareLostText());
    if (target.presence == Presence::Present) {
        if (target.isDir) {
            reporting.files.remove(relPath);
            failed(relPath, fromSource, SyncEngine::tr("A folder stands where %1 should go.").arg(to));
            return;
        }
        if (holdsRecorded(target, reporting.files, relPath, subSecond)) {
            const DestinationSide::Look origin = engine.sideOf(!fromSource).lookUp(relPath);
            if (origin.presence == Presence::CannotTell)
                return sideLost(shareLostText());
            // Both sides hold a file of this size and time. When the
            // receiving side changed too since its record, two edits in one
            // tick of the clock look alike: only the bytes tell them apart,
            // and a side that cannot say keeps both. One side's change alone
            // reads nothing.
            const bool bothChanged = !holdsRecorded(target, receiving.files, relPath, subSecond);
            if (holdsRecorded(origin, reporting.files, relPath, subSecond) &&
                (!bothChanged || engine.sameContents(relPath) == DestinationSide::Answer::Yes)) {
                // Both sides already hold this version (made on both, or
                // copied by hand).
                receivingSide.recordFile(relPath, Unchanged);
                failures[reportingSide].remove(relPath);
                carriedAny = true;
                return;
            }
        }
        if (!holdsRecorded(target, receiving.files, relPath, subSecond)) {
            // Changed on both sides since the last heartbeat: the receiving
            // side's version is kept beside the other. It stays out of the
            // receiving table, so that side's next rescan reports it as new
            // and a two-way job carries it over.
            QString conflict;
            const bool renamed = engine.renameToFreeConflictName(fromSource, relPath, &conflict);
            LOG_DEBUG << "need to mark conflict" << relPath << "into" << conflict
                      << (renamed ? "" : "- failed");
            if (!renamed) {
                reporting.files.remove(relPath);
                failed(relPath, fromSource,
                       SyncEngine::tr("Could not rename %1 to its conflict name; it is not overwritten.")
                           .arg(to));
                return;
            }
            LOG_INFO << "conflict:" << to << "changed on both sides, kept as" << conflict;
            engine.detail(SyncEngine::tr("%1 changed on both sides; the older copy was kept as %2.")
                              .arg(to, engine.fullPath(fromSource, conflict)));
            receiving.files.remove(relPath);
        }
    }

    // Complete copies go in place, and into the record, a batch at a time:
    // flushed to the disk first, as the pass's.
    Access::CarriedCopy copy;
    copy.relPath = relPath;
    copy.ticket = reportTickets.value(relPath);
    const FileUtils::CopyResult result = engine.carryFile(copy, fromSource);
    if (result == FileUtils::CopyDone) {
        carriedAny = true;
        if (carried.empty())
            carriedClock.start();
        carriedFromSource = fromSource;
        carried.push_back(std::move(copy));
        if (int(carried.size()) >= CarriedBatchFiles || carriedClock.elapsed() >= CarriedBatchMs) {
            if (!settleCarried())
                sideLost(shareLostText());
        }
        return;
    }
    if (result == FileUtils::CopyAborted)
        return;
    if (!copyFailed(relPath, fromSource, result))
        sideLost(shareLostText());
}

SidedCaseRename AutomaticReports::sidedCaseRename() const
{
    return [this](const QString &from, const QString &to, bool isFolder, bool onSource) {
        return engine.sideOf(!onSource).renameCase(from, to, isFolder);
    };
}

bool AutomaticReports::copyFailed(const QString &relPath, bool fromSource, FileUtils::CopyResult result)
{
    // The receiving side still holds what it held; the reporting side's
    // next rescan finds the file new again.
    Folder &reporting = engine.database(!fromSource);
    reporting.files.remove(relPath);
    // A full account refuses every further upload just the same.
    if (!engine.sideOf(true).stillAnswers() ||
        (fromSource && !engine.sideOf(true).refusesCopiesIn().isEmpty()))
        return false;
    failed(relPath, fromSource,
           (fromSource ? SyncEngine::tr("Could not copy %1 to the destination (error %2).")
                       : SyncEngine::tr("Could not copy %1 to the source (error %2)."))
               .arg(engine.fullPath(!fromSource, relPath))
               .arg(result));
    return true;
}

bool AutomaticReports::settleCarried()
{
    if (carried.empty())
        return true;
    std::vector<Access::CarriedCopy> copies;
    copies.swap(carried);
    const bool fromSource = carriedFromSource;
    engine.settleCarried(copies, fromSource);
    const int reportingSide = fromSource ? FromSource : FromDestination;
    bool answers = true;
    for (const Access::CarriedCopy &copy : copies) {
        if (copy.result == FileUtils::CopyDone)
            failures[reportingSide].remove(copy.relPath);
        else if (copy.result != FileUtils::CopyAborted && answers)
            answers = copyFailed(copy.relPath, fromSource, copy.result);
    }
    return answers;
}

void AutomaticReports::failed(const QString &relPath, bool fromSource, const QString &what)
{
    const int index = fromSource ? FromSource : FromDestination;
    const int attempts = ++failures[index][relPath];
    LOG_WARNING << what << "attempt" << attempts;
    engine.detail(what + QLatin1Char(' ') + SyncEngine::tr("It is tried again."));
    const int delay = qMin(1 << qMin(attempts - 1, 6), LongestRetryDelay);
    int &at = retryAt[index];
    at = at < 0 ? heartbeats + delay : qMin(at, heartbeats + delay);
    if (attempts == FailuresBeforeNotice)
        engine.message(SyncEngine::tr("%1 could not be synchronised after %2 attempts; the job keeps trying.")
                           .arg(engine.fullPath(!fromSource, relPath))
                           .arg(attempts));
}
