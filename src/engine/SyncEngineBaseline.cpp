// The baseline between passes: what both sides agreed on at the end of the
// last completed pass, kept in the two tables and in the job's state file
// (written from the source table). The engine writes the file itself, once
// at the end of a pass and once after a run of deletion answers, instead of
// after every single change of a table. An automatic job's change reports
// add what they settled to the journal instead (recordReport): the file
// read, then those records in their order, is the baseline; the whole file
// is written again now and then (StateWriteLimits), at the end of a full
// pass and when the engine ends.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"

#include "engine/FolderCompare.h"
#include "engine/LocalSide.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace {

std::mutex limitsLock;
SyncEngine::StateWriteLimits limits;

SyncEngine::StateWriteLimits stateWriteLimits()
{
    const std::lock_guard<std::mutex> hold(limitsLock);
    return limits;
}

// A journal record costs a start about five times what an entry of the state
// file does (its frame's check, a look at its path, the fold): in a small
// tree the journal holds at most an eighth as many records as the state has
// entries (but this many), so that a start after a crash stays close to one
// without, while the whole file it waits for is small.
constexpr int FewestRecordsHeld = 256;

int recordsHeld(const SyncEngine::StateWriteLimits &at, const Folder &record)
{
    return qMin(at.records, qMax(FewestRecordsHeld, (record.files.size() + record.folders.size()) / 8));
}

QString keyOf(const StateJournal::Record &record)
{
    return (record.isFolder() ? QLatin1Char('d') : QLatin1Char('f')) + record.relPath;
}

// The records of copies and folders under way that no later record of the
// state settles: those the next pass looks at (applyJournal). A report's
// record of a path comes after its copy was on the disk and in place.
QVector<StateJournal::Record> copiesStillOpen(const QVector<StateJournal::Record> &records)
{
    QSet<QString> settledLater;
    QVector<StateJournal::Record> open;
    for (int i = records.size() - 1; i >= 0; --i) {
        const StateJournal::Record &record = records.at(i);
        if (record.isSettled())
            settledLater.insert(keyOf(record));
        else if (!settledLater.contains(keyOf(record)))
            open.append(record);
    }
    std::reverse(open.begin(), open.end());
    return open;
}

// The journal's records of the state, in their order, over a table read
// from the state file, with the file's own rule for excluded entries.
void foldSettled(Folder &table, const QVector<StateJournal::Record> &records,
                 const StateJournal::Seconds &seconds, bool secondsKnown)
{
    using Record = StateJournal::Record;
    for (const Record &r : records) {
        switch (r.kind) {
        case Record::FileRecorded:
            if (!table.droppedByLists(r.relPath))
                table.files.insert(r.relPath, FileEntry(r.relPath, r.modified, r.size, Unchanged, r.nsec));
            break;
        case Record::FileForgotten:
            table.files.remove(r.relPath);
            break;
        case Record::FolderRecorded:
            if (!table.droppedByLists(r.relPath))
                table.folders.insert(r.relPath, FolderEntry(r.relPath, r.modified, Unchanged));
            break;
        case Record::FolderForgotten:
            table.folders.remove(r.relPath);
            break;
        default:
            break;
        }
    }
    if (secondsKnown) {
        table.unsettledSeconds.clear();
        for (const auto &range : seconds)
            table.unsettledSeconds.add(range.first, range.second);
    }
}

} // namespace

void SyncEngine::setStateWriteLimits(const StateWriteLimits &given)
{
    const std::lock_guard<std::mutex> hold(limitsLock);
    limits = given;
}

void SyncEngine::loadBaseline(Folder &folder, bool reportDamage)
{
    QElapsedTimer clock;
    clock.start();
    const bool exists = QFile::exists(stateFilePath);
    int result = 0;
    const QString journalPath = StateJournal::pathFor(stateFilePath);
    QVector<StateJournal::Record> records;
    StateJournal::Seconds seconds;
    bool secondsKnown = false;
    if (&folder == &sourceFolder) {
        stateImage.clear();
        if (exists)
            result = folder.readState(stateFilePath, false, stateImage);
        if (result == 0)
            records = StateJournal::read(stateFilePath, StateJournal::identityOf(stateFilePath), &seconds,
                                         &secondsKnown);
        journalImage = {records, seconds, secondsKnown,
                        stateImage.isEmpty() ? -1 : QFileInfo(journalPath).size()};
        // What passes set out to copy since this file was written: the next
        // pass looks at what of it arrived.
        journalToApply = copiesStillOpen(records);
        journaledRecords = records.size();
        settledInJournal = 0;
        for (const StateJournal::Record &record : qAsConst(records))
            settledInJournal += record.isSettled() ? 1 : 0;
        if (settledInJournal == 0)
            settledSince.invalidate();
        else if (!settledSince.isValid())
            settledSince.start();
        if (!records.isEmpty())
            LOG_INFO << journalToApply.size() << "records of copies and" << settledInJournal
                     << "of the state in" << StateJournal::pathFor(stateFilePath);
    } else {
        // Both tables come from the one file: the destination shares what
        // the source read, unless the file changed since.
        const bool taken = exists && folder.takeState(stateImage, stateFilePath, false);
        if (exists && !taken)
            result = folder.readState(stateFilePath, false);
        stateImage.clear();
        // And the journal the source read with it, unless it grew since.
        if (taken && journalImage.size >= 0 && QFileInfo(journalPath).size() == journalImage.size) {
            records = journalImage.records;
            seconds = journalImage.seconds;
            secondsKnown = journalImage.secondsKnown;
        } else if (exists && result == 0) {
            records = StateJournal::read(stateFilePath, StateJournal::identityOf(stateFilePath), &seconds,
                                         &secondsKnown);
        }
        journalImage = JournalImage();
    }
    // The changes reports recorded since the file was written.
    if (exists && result == 0)
        foldSettled(folder, records, seconds, secondsKnown);
    if (&folder == &sourceFolder)
        recordedSeconds = folder.unsettledSeconds;
    loadSinceLastPass += clock.nsecsElapsed();
    if (&folder == &sourceFolder)
        baselineKnown = exists && result == 0;
    if (exists && result == 0) {
        if (&folder == &sourceFolder)
            baselineChanged = false;
        return;
    }
    folder.files.clear();
    folder.folders.clear();
    // Without a baseline the next scan is a first scan: every entry counts as
    // unchanged, so nothing is proposed for deletion.
    folder.initialised = false;
    if (!exists || !reportDamage)
        return;

    QString aside = stateFilePath + QLatin1String(".damaged");
    if (QFile::exists(aside))
        aside +=
            QLatin1Char('-') + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
    if (QFile::rename(stateFilePath, aside)) {
        LOG_ERROR << "state file" << stateFilePath << "could not be read (" << result << "), kept as"
                  << aside;
        pendingNotice =
            tr("The saved state of job %1 could not be read; it was kept as %2 and the job starts "
               "again like a new job.")
                .arg(syncEntry.name, aside);
    } else {
        // The damaged file stays where it is and is never overwritten.
        LOG_ERROR << "state file" << stateFilePath << "could not be read (" << result
                  << ") nor moved aside; state writes are off";
        stateWritesBlocked = true;
        pendingNotice =
            tr("The saved state of job %1 could not be read and could not be moved aside; the job "
               "runs without keeping its state.")
                .arg(syncEntry.name);
    }
    emit print_detail(pendingNotice);
    if (!unavailable) {
        emit userrequest(NoticeType::Message, pendingNotice);
        pendingNotice.clear();
    }
}

void SyncEngine::dropBaseline()
{
    sourceFolder.files.clear();
    sourceFolder.folders.clear();
    sourceFolder.initialised = false;
    destinationFolder->files.clear();
    destinationFolder->folders.clear();
    destinationFolder->initialised = false;
    baselineKnown = false;
    if (sourceSide)
        sourceSide->forgetIdentity();
    if (side)
        side->forgetIdentity();
    // Questions asked about the old folders are not answered in the new ones.
    ++deleteGeneration;
    baselineChanged = true;
    if (QFile::exists(stateFilePath) && !QFile::remove(stateFilePath))
        LOG_ERROR << "could not remove the old state file" << stateFilePath;
    journal.clear();
    journalToApply.clear();
    journaledRecords = 0;
    settledInJournal = 0;
    settledSince.invalidate();
    recordedSeconds.clear();
}

namespace {

// How the two sides keep times, as the comparison takes them.
struct Kept
{
    bool nanoseconds = false;
    // The coarser side's step of seconds (2 on FAT and on a share that lists
    // FAT's times).
    int step = 1;
    // One side keeps local times (FAT, exFAT).
    bool localTimes = false;
};

// A side holds the record's time as it keeps it: the record carries the
// sender's time, which the receiving side stores at its own step (the even
// second below, whole hours off after a change of zone, the part of the
// second to 100 ns on NTFS or 10 ms on exFAT).
bool sameTimeAsKept(const FileEntry &entry, const FileEntry &recorded, const Kept &kept)
{
    if (compareAsKept(entry, recorded, kept.nanoseconds, kept.step, kept.localTimes) == 0)
        return true;
    if (!kept.nanoseconds || entry.nsec < 0 || recorded.nsec < 0 || !entry.modified.isValid() ||
        !recorded.modified.isValid() ||
        entry.modified.toSecsSinceEpoch() != recorded.modified.toSecsSinceEpoch())
        return false;
    for (const qint32 stored : {100, 10000000}) {
        if (entry.nsec == recorded.nsec / stored * stored)
            return true;
    }
    return false;
}

// The side holds the version the record names: the size, and the time as
// it keeps it.
bool holdsRecord(const FileEntry &entry, const StateJournal::Record &record, const Kept &kept)
{
    const FileEntry recorded(record.relPath, record.modified, record.size, Unchanged, record.nsec);
    return entry.state != Deleted && entry.size == record.size && sameTimeAsKept(entry, recorded, kept);
}

// The receiving side holds the record's time with fewer bytes (above all
// none): a copy of this job's that a power cut left short, never an edit.
bool cutShort(const FileEntry &entry, const StateJournal::Record &record, const Kept &kept)
{
    const FileEntry recorded(record.relPath, record.modified, record.size, Unchanged, record.nsec);
    return entry.state != Deleted && entry.size < record.size && sameTimeAsKept(entry, recorded, kept);
}

// What a record of a file says once both sides are scanned.
enum class Found
{
    // Dropped: the copy never arrived, or someone changed what it left.
    Nothing,
    // The copy stands whole: the record is the baseline of both sides.
    Synced,
    // What stands may not be the copy's bytes (its batch's flush never
    // ended, or a power cut left it short): it is this job's own copy, and
    // the sender's file goes over it again.
    CopyAgain,
    // The copy went to its name, and the receiving side's user removed it
    // since.
    RemovedSince,
    // The same, and the receiving side's user changed it since.
    ChangedSince
};

Found whatStands(const Folder &receiving, const StateJournal::Record &record, const Kept &kept)
{
    const auto it = receiving.files.constFind(record.relPath);
    const bool there = it != receiving.files.cend() && it->state != Deleted;
    // A copy that went to its name since the system started (or arrived
    // whole) was there: only a user took it away or changed it. One that
    // holds the recorded version counts as synced only once its bytes
    // were on the disk.
    if (!there)
        return record.made ? Found::RemovedSince : Found::Nothing;
    if (cutShort(*it, record, kept))
        return Found::CopyAgain;
    if (holdsRecord(*it, record, kept))
        return record.arrived ? Found::Synced : Found::CopyAgain;
    return record.made ? Found::ChangedSince : Found::Nothing;
}

} // namespace

void SyncEngine::applyJournal()
{
    if (journalToApply.isEmpty())
        return;
    const QVector<StateJournal::Record> records = journalToApply;
    journalToApply.clear();
    Kept kept;
    kept.nanoseconds = sourceFolder.subSecondTimes && destinationFolder->subSecondTimes;
    kept.step = qMax(sourceFolder.secondsStep, destinationFolder->secondsStep);
    kept.localTimes = sourceFolder.volume.localTimes || destinationFolder->volume.localTimes;
    // Of two records of a path, the later is taken.
    QHash<QString, int> lastOf;
    for (int i = 0; i < records.size(); ++i) {
        const StateJournal::Record &record = records.at(i);
        lastOf.insert((record.isFolder() ? QLatin1Char('d') : QLatin1Char('f')) + record.relPath, i);
    }
    // Folders holding a copy that went to its name were made too.
    QSet<QString> foldersArrived;
    for (const StateJournal::Record &record : records) {
        if (record.isFolder() || !record.made)
            continue;
        for (int cut = record.relPath.lastIndexOf(QLatin1Char('/')); cut > 0;
             cut = record.relPath.lastIndexOf(QLatin1Char('/'), cut - 1))
            foldersArrived.insert((record.toDestination() ? QLatin1Char('d') : QLatin1Char('s')) +
                                  record.relPath.left(cut));
    }
    struct Taken
    {
        const StateJournal::Record *record;
        Found found;
    };
    QVector<Taken> taken;
    int counts[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < records.size(); ++i) {
        const StateJournal::Record &record = records.at(i);
        if (lastOf.value((record.isFolder() ? QLatin1Char('d') : QLatin1Char('f')) + record.relPath) != i)
            continue;
        const Folder &receiving = record.toDestination() ? *destinationFolder : sourceFolder;
        Found found = Found::Nothing;
        if (record.isFolder()) {
            const auto it = receiving.folders.constFind(record.relPath);
            if (it != receiving.folders.cend() && it->state != Deleted)
                found = Found::Synced;
            else if (foldersArrived.contains((record.toDestination() ? QLatin1Char('d') : QLatin1Char('s')) +
                                             record.relPath))
                found = Found::RemovedSince;
        } else {
            found = whatStands(receiving, record, kept);
        }
        ++counts[int(found)];
        if (found != Found::Nothing)
            taken.append({&record, found});
    }
    LOG_INFO << "of" << records.size() << "copies and folders of the journal" << counts[int(Found::Synced)]
             << "stand as recorded," << counts[int(Found::CopyAgain)] << "are copied again,"
             << counts[int(Found::RemovedSince)] << "were removed and" << counts[int(Found::ChangedSince)]
             << "changed since";
    if (taken.isEmpty())
        return;
    if (!baselineKnown) {
        // A first pass that ended before it wrote its state: every other
        // entry stays new on both sides, as without a baseline.
        for (Folder *table : {&sourceFolder, destinationFolder}) {
            for (auto it = table->files.begin(); it != table->files.end(); ++it) {
                if (it->state == Unchanged)
                    it->state = New;
            }
        }
        baselineKnown = true;
    }
    for (const Taken &t : qAsConst(taken)) {
        const StateJournal::Record &record = *t.record;
        Folder &receiving = record.toDestination() ? *destinationFolder : sourceFolder;
        Folder &sending = record.toDestination() ? sourceFolder : *destinationFolder;
        // Both sides are marked against the recorded version: the receiving
        // side holds it (or held it and lost it since); the sending side
        // may have changed or lost it since.
        if (record.isFolder()) {
            if (t.found == Found::RemovedSince)
                receiving.folders.insert(record.relPath,
                                         FolderEntry(record.relPath, record.modified, Deleted));
            else
                receiving.folders[record.relPath].state = Unchanged;
            const auto it = sending.folders.find(record.relPath);
            if (it == sending.folders.end()) {
                if (t.found == Found::RemovedSince)
                    receiving.folders.remove(record.relPath);
                else
                    sending.folders.insert(record.relPath,
                                           FolderEntry(record.relPath, record.modified, Deleted));
            } else if (it->state != Deleted) {
                it->state = Unchanged;
            }
            continue;
        }
        const auto sent = sending.files.find(record.relPath);
        const bool senderHas = sent != sending.files.end() && sent->state != Deleted;
        switch (t.found) {
        case Found::Nothing:
            break;
        case Found::Synced:
        case Found::ChangedSince:
            receiving.files[record.relPath].state = t.found == Found::Synced ? Unchanged : Modified;
            break;
        case Found::CopyAgain:
            // What stands is what this job's cut copy left there: a copy
            // over it or its deletion keeps no version of it.
            sideOf(record.toDestination())
                .markUnvouched(record.relPath, receiving.files.value(record.relPath));
            receiving.files[record.relPath].state = Unchanged;
            break;
        case Found::RemovedSince:
            if (!senderHas) {
                // Gone on both sides: nothing is left to say.
                continue;
            }
            receiving.files.insert(record.relPath, FileEntry(record.relPath, record.modified, record.size,
                                                             Deleted, record.nsec));
            break;
        }
        if (!senderHas) {
            sending.files.insert(record.relPath, FileEntry(record.relPath, record.modified, record.size,
                                                           Deleted, record.nsec));
        } else if (t.found == Found::CopyAgain) {
            // The sender's version goes over the copy whatever it holds.
            sent->state = Modified;
        } else {
            sent->state = holdsRecord(*sent, record, kept) ? Unchanged : Modified;
        }
    }
    baselineChanged = true;
}

bool SyncEngine::commitJournal()
{
    QString error;
    if (journal.commit(&error))
        return true;
    journalError = error;
    LOG_ERROR << "the journal of the job could not be written:" << error;
    emit print_detail(tr("The journal of the job could not be written (%1).").arg(error));
    return false;
}

bool SyncEngine::commitSide(DestinationSide &keeping, bool forReport)
{
    if (forReport ? keeping.commitReport() : keeping.commitChanges())
        return true;
    const QString why = keeping.commitError().isEmpty()
                            ? tr("The destination could not save its changes; they are not counted as done.")
                            : keeping.commitError();
    LOG_ERROR << "a side could not keep its changes:" << why;
    emit print_detail(why);
    if (state == EngineState::Running)
        pass.notice = pass.notice.isEmpty() ? why : pass.notice + QLatin1Char('\n') + why;
    else
        emit userrequest(NoticeType::Message, why);
    return false;
}

namespace {

// Entries of a completed pass become Unchanged; a deleted entry stays only
// while the path still stands on the other side and its deletion waits for
// the user (or was left to the user and refused), so the next pass neither
// copies it back nor forgets it.
template <typename Table>
QVector<QString> settledAway(const Table &table, const Table &other, const QSet<QString> &kept)
{
    QVector<QString> gone;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it->state != Deleted)
            continue;
        const auto there = other.constFind(it.key());
        if (!kept.contains(it.key()) || there == other.cend() || there->state == Deleted)
            gone.append(it.key());
    }
    return gone;
}

// True when anything changed.
template <typename Table> bool settle(Table &table, const QVector<QString> &gone)
{
    bool changed = !gone.isEmpty();
    for (const QString &key : gone)
        table.remove(key);
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->state != Unchanged) {
            it->state = Unchanged;
            changed = true;
        }
    }
    return changed;
}

} // namespace

void SyncEngine::keepDestinationChanges()
{
    // A one-way job leaves what the destination's user changed as it is, and
    // the record names no version of his as agreed: where the source still
    // holds the version both last agreed on, that stays the destination's
    // record too; where both sides changed, neither version is recorded. So
    // every later pass, after a restart as well (both tables then come from
    // the source's), still sees his change as one of his side: a source
    // edit keeps it as a conflict copy first, a source deletion never asks
    // to delete it, and his removal of it lets the source's version across.
    for (const QString &p : qAsConst(pass.leftOnDestination)) {
        const auto held = sourceFolder.files.find(p);
        if (held != sourceFolder.files.end() && held->state == Unchanged) {
            FileEntry agreed = *held;
            agreed.inode = 0;
            agreed.ownWrite = false;
            destinationFolder->files.insert(p, agreed);
            continue;
        }
        destinationFolder->files.remove(p);
        if (held != sourceFolder.files.end() && held->state != Deleted) {
            // A source entry this pass's scan found new was never written.
            if (held->state != New)
                baselineChanged = true;
            sourceFolder.files.erase(held);
        }
    }
    pass.leftOnDestination.clear();
}

void SyncEngine::finishBaseline()
{
    // A failed copy leaves the receiving side as it was: the baseline keeps
    // that side's entry when it was unchanged (so the next scan sees the
    // sending side's edit again), and otherwise forgets the path, so the next
    // pass compares the two versions afresh and never overwrites either.
    for (const PassState::CopyFailure &failure : qAsConst(pass.copyFailures)) {
        Folder &receiving = failure.toDestination ? *destinationFolder : sourceFolder;
        Folder &sending = failure.toDestination ? sourceFolder : *destinationFolder;
        const auto it = receiving.files.constFind(failure.path);
        if (it != receiving.files.cend() && it->state == Unchanged) {
            sending.files.insert(failure.path, *it);
        } else {
            receiving.files.remove(failure.path);
            sending.files.remove(failure.path);
        }
    }
    if (!pass.copyFailures.isEmpty())
        baselineChanged = true;
    pass.copyFailures.clear();
    keepDestinationChanges();

    const auto sourceFilesGone = settledAway(sourceFolder.files, destinationFolder->files, keptFiles);
    const auto destinationFilesGone = settledAway(destinationFolder->files, sourceFolder.files, keptFiles);
    const auto sourceFoldersGone = settledAway(sourceFolder.folders, destinationFolder->folders, keptFolders);
    const auto destinationFoldersGone =
        settledAway(destinationFolder->folders, sourceFolder.folders, keptFolders);
    // Each call runs; none may be skipped once one reported a change.
    const bool a = settle(sourceFolder.files, sourceFilesGone);
    const bool b = settle(destinationFolder->files, destinationFilesGone);
    const bool c = settle(sourceFolder.folders, sourceFoldersGone);
    const bool d = settle(destinationFolder->folders, destinationFoldersGone);
    if (a || b || c || d)
        baselineChanged = true;
    baselineKnown = true;
}

bool SyncEngine::writeBaseline()
{
    if (stateWritesBlocked)
        return false;
    // A pass that found and changed nothing leaves the file as it is, unless
    // the journal holds what reports recorded since it was written.
    if (!baselineChanged && settledInJournal == 0 && QFile::exists(stateFilePath))
        return true;
    dropBelowRemovedFolders(nullptr, nullptr);
    // Nothing that a side did not keep is recorded: its tables go back to
    // the last record (the work since then is done again, or asked about
    // again, by the next pass).
    if ((side && !commitSide(*side)) || (sourceSide && !commitSide(*sourceSide))) {
        LOG_ERROR << "a side could not keep its changes; the state file is not written";
        restoreBaselines();
        return false;
    }
    LOG_DEBUG << "writing db";
    // The file holds the source's tables and one set of seconds: those
    // either side (a drive or a share that keeps whole seconds) has yet to
    // look at again. Both read it back; a second too many costs one look.
    // The source keeps its own set, or a source whose scans keep failing
    // would gather the destination's seconds pass after pass.
    const SecondsSeen sourceSeconds = sourceFolder.unsettledSeconds;
    for (const auto &range : destinationFolder->unsettledSeconds.ranges())
        sourceFolder.unsettledSeconds.add(range.first, range.second);
    // Records no pass has looked at yet belong to the new file too: they
    // go into the journal, after a frame that names the new file, before
    // that file takes its name, so that they outlive the old one.
    const QVector<StateJournal::Record> carried = journalToApply;
    QString journalFailure;
    const int result = sourceFolder.writeState(stateFilePath, [&](int fd, QString *error) {
        if (journal.beforeStateReplaced(StateJournal::identityOfOpen(fd), carried, error))
            return true;
        journalFailure = *error;
        return false;
    });
    sourceFolder.unsettledSeconds = sourceSeconds;
    if (result != 0) {
        LOG_ERROR << "could not write the state file" << stateFilePath << result << journalFailure;
        stateSaveFailure = journalFailure.isEmpty()
                               ? tr("The state of the job could not be saved (error %1); what the sync did "
                                    "is done again or asked about again at the next sync.")
                                     .arg(result)
                               : tr("The state of the job could not be saved (%1); what the sync did is "
                                    "done again or asked about again at the next sync.")
                                     .arg(journalFailure);
        emit print_detail(stateSaveFailure);
        return false;
    }
    // The new file's name reaches the disk before the journal, which it
    // holds now, is emptied.
    // Should that fail, the journal stays as it is: its records are in the
    // new file, and until the new name is on the disk the old file needs
    // them.
    if (FileUtils::syncFolder(QFileInfo(stateFilePath).absolutePath())) {
        journal.stateReplaced(carried);
        journaledRecords = carried.size();
        settledInJournal = 0;
        settledSince.invalidate();
    } else {
        LOG_WARNING << "could not flush the folder of" << stateFilePath;
    }
    recordedSeconds = sourceSeconds;
    for (const auto &range : destinationFolder->unsettledSeconds.ranges())
        recordedSeconds.add(range.first, range.second);
    baselineChanged = false;
    return true;
}

void SyncEngine::dropBelowRemovedFolders(QSet<QString> *files, QSet<QString> *folders)
{
    if (removedFolders.isEmpty())
        return;
    auto below = [this](const QString &key) {
        int cut = key.lastIndexOf(QLatin1Char('/'));
        while (cut > 0) {
            if (removedFolders.contains(key.left(cut)))
                return true;
            cut = key.lastIndexOf(QLatin1Char('/'), cut - 1);
        }
        return false;
    };
    for (Folder *f : {&sourceFolder, destinationFolder}) {
        const bool source = f == &sourceFolder;
        for (auto it = f->files.begin(); it != f->files.end();) {
            if (!below(it.key())) {
                ++it;
                continue;
            }
            if (source && files)
                files->insert(it.key());
            it = f->files.erase(it);
        }
        for (auto it = f->folders.begin(); it != f->folders.end();) {
            if (!below(it.key())) {
                ++it;
                continue;
            }
            if (source && folders)
                folders->insert(it.key());
            it = f->folders.erase(it);
        }
    }
    removedFolders.clear();
}

void SyncEngine::beginReport(const FileEntryList &files, const FolderEntryList &folders)
{
    recordingReport = true;
    // Anything else the tables hold that the record does not (a pass whose
    // state could not be saved, answers not yet written) goes with the
    // report's, in the whole file.
    reportOwesWhole = baselineChanged;
    reportFiles.clear();
    reportFolders.clear();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        reportFiles.insert(it.key());
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        reportFolders.insert(it.key());
}

bool SyncEngine::wholeStateDue() const
{
    const StateWriteLimits at = stateWriteLimits();
    if (journaledRecords >= recordsHeld(at, sourceFolder))
        return true;
    if (settledInJournal > 0 && settledSince.isValid() && settledSince.elapsed() >= at.ageMs)
        return true;
    return QFileInfo(StateJournal::pathFor(stateFilePath)).size() >= at.bytes;
}

bool SyncEngine::recordReport()
{
    recordingReport = false;
    if (stateWritesBlocked)
        return true;
    QSet<QString> files;
    QSet<QString> folders;
    files.swap(reportFiles);
    folders.swap(reportFolders);
    const bool owesWhole = reportOwesWhole || !baselineKnown || !QFile::exists(stateFilePath);
    if (owesWhole ||
        journaledRecords + files.size() + folders.size() > recordsHeld(stateWriteLimits(), sourceFolder)) {
        // A report larger than what the journal is to hold is the whole
        // file at once.
        baselineChanged = true;
        return writeBaseline();
    }
    dropBelowRemovedFolders(&files, &folders);
    // Nothing that a side did not keep is recorded (a removal a power cut
    // undid would come back as the side's new file).
    if ((side && !commitSide(*side, true)) || (sourceSide && !commitSide(*sourceSide, true))) {
        LOG_ERROR << "a side could not keep its changes; the report is not recorded";
        restoreBaselines();
        return false;
    }
    using Record = StateJournal::Record;
    for (const QString &p : qAsConst(files)) {
        Record record;
        record.relPath = p;
        const auto it = sourceFolder.files.constFind(p);
        if (it == sourceFolder.files.cend() || it->state == Deleted) {
            record.kind = Record::FileForgotten;
        } else {
            record.kind = Record::FileRecorded;
            record.modified = it->modified;
            record.size = it->size;
            record.nsec = it->nsec;
        }
        journal.add(record);
    }
    for (const QString &p : qAsConst(folders)) {
        Record record;
        record.relPath = p;
        const auto it = sourceFolder.folders.constFind(p);
        if (it == sourceFolder.folders.cend() || it->state == Deleted) {
            record.kind = Record::FolderForgotten;
        } else {
            record.kind = Record::FolderRecorded;
            record.modified = it->modified;
        }
        journal.add(record);
    }
    // As the whole file keeps them: the source's seconds and the
    // destination's.
    SecondsSeen seconds = sourceFolder.unsettledSeconds;
    for (const auto &range : destinationFolder->unsettledSeconds.ranges())
        seconds.add(range.first, range.second);
    if (!(seconds == recordedSeconds))
        journal.addSeconds(seconds.ranges());
    if (!commitJournal()) {
        // The journal's error is on the page; the whole file is the other
        // way to keep the report.
        baselineChanged = true;
        return writeBaseline();
    }
    journaledRecords += files.size() + folders.size();
    settledInJournal += files.size() + folders.size();
    if (!settledSince.isValid())
        settledSince.start();
    recordedSeconds = seconds;
    baselineChanged = false;
    if (wholeStateDue())
        writeBaseline();
    return true;
}

void SyncEngine::scheduleStateWrite()
{
    // Answers sent together (an "All") are queued together; the write queued
    // behind the first one runs after all of them.
    if (stateWriteQueued)
        return;
    stateWriteQueued = true;
    QMetaObject::invokeMethod(this, "flushState", Qt::QueuedConnection);
}

void SyncEngine::flushState()
{
    // It says that the answers queued before it are carried out: one that
    // waits for the side is not yet.
    if (answering) {
        stateFlushHeld = true;
        return;
    }
    if (stateWriteQueued) {
        stateWriteQueued = false;
        writeBaseline();
    }
    emit deletionsSettled();
}

void SyncEngine::rememberIdentities()
{
    sourceSide->rememberIdentity();
    side->rememberIdentity();
}

void SyncEngine::restoreBaselines()
{
    // A report that stops here records nothing.
    recordingReport = false;
    loadBaseline(sourceFolder, false);
    if (side && side->traits().keepsBaseline) {
        loadBaseline(*destinationFolder, false);
        return;
    }
    // This database keeps no baseline: the next pass scans it afresh.
    destinationFolder->files.clear();
    destinationFolder->folders.clear();
    destinationFolder->initialised = false;
}
