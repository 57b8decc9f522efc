// The copies and conflict renames of the pass and of the automatic reports,
// over the two sides: a copy to the destination is the destination side's
// upload of the source file; a copy to the source is the source side taking
// in what the destination side's download writes. Either replaces what
// stands at the path only once the copy is complete, and keeps the old file
// as a trash version first when the receiving side keeps versions.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "engine/LocalSide.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Which root of a pass no longer is the folder it started on: 0 the source,
// 1 the destination, -1 neither. Only a local destination is looked at;
// the other kinds tell a lost share or account through their own calls.
int lostRootOf(LocalSide &source, DestinationSide &destination)
{
    if (!source.stillAnswers())
        return 0;
    return destination.traits().localTree && !destination.stillAnswers() ? 1 : -1;
}

} // namespace

// The conflict rename of the pass and of the automatic reports. The copy
// travels to the other side under the conflict name (or, in a one-way job,
// that side's file of the same name is mirrored over it), so the name must be
// free there too: by the other side's table (the pass's copy lists
// included) and by a look, whatever its kind. The rename refuses an existing
// name, so an earlier conflict copy is never overwritten.
bool SyncEngine::renameToFreeConflictName(bool onDestination, const QString &relPath, QString *conflict)
{
    DestinationSide &losing = sideOf(onDestination);
    DestinationSide &other = sideOf(!onDestination);
    const QStringList &otherCopies = onDestination ? filesToCopyToSource : filesToCopyToDestination;
    const DestinationSide::NameTaken takenOnOther = [&](const QString &candidate) {
        const Folder *table = other.database();
        if (table && (table->files.contains(candidate) || table->folders.contains(candidate)))
            return true;
        if (otherCopies.contains(candidate))
            return true;
        return other.lookUp(candidate).presence != Presence::Absent;
    };
    return losing.conflictRename(relPath, conflict, takenOnOther);
}

// Gives the losing copy its conflict name. False when the rename failed:
// the copy that would replace the losing version is then dropped.
bool SyncEngine::markConflict(bool onDestination, const QString &relPath)
{
    DestinationSide &losing = sideOf(onDestination);
    QString conflict;
    const bool renamed = renameToFreeConflictName(onDestination, relPath, &conflict);
    LOG_DEBUG << "need to mark conflict" << relPath << "into" << conflict << (renamed ? "" : "- failed");
    if (!renamed) {
        LOG_WARNING << "conflict rename failed" << losing.shown(relPath);
        emit print_detail(tr("Could not rename %1 to its conflict name; it is not overwritten.")
                              .arg(losing.shown(relPath)));
        (onDestination ? filesToCopyToDestination : filesToCopyToSource).removeAll(relPath);
        pass.copyFailures.append({relPath, onDestination});
        return false;
    }
    losing.database()->files.remove(relPath);
    losing.recordFile(conflict, New);
    (onDestination ? filesToCopyToSource : filesToCopyToDestination).append(conflict);
    return true;
}

FileUtils::CopyResult SyncEngine::transfer(DestinationSide::Transfer &t, bool toDestination)
{
    if (toDestination) {
        // Never read through a link below the root: what it leads to is
        // not the job's to send.
        t.localPath = sourceSide->sendPath(t);
        if (t.localPath.isEmpty())
            return FileUtils::CopySourceError;
        return side->upload(t);
    }
    // A download replaces whatever stands at the path it is given: it writes
    // a temporary name that the source side puts in place after its look.
    return sourceSide->receive(t, false, [this, &t](const LocalSide::Into &into) {
        t.localPath = into.path();
        return side->download(t);
    });
}

// The receiving side's entry after a good copy. Between two local trees the
// copy carries the sender's size and modification time to the nanosecond,
// as the scan saw them, so no second look at the disk is needed.
void SyncEngine::recordCopy(const QString &relPath, bool toDestination, const DestinationSide::Look &written)
{
    DestinationSide &receiving = sideOf(toDestination);
    if (side->traits().copiesKeepSenderTimes) {
        const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
        const auto it = sender.files.constFind(relPath);
        if (it != sender.files.cend() && it->modified.isValid()) {
            receiving.database()->files.insert(
                relPath, FileEntry(it->relPath, it->modified, it->size, Unchanged, it->nsec));
            return;
        }
    }
    receiving.recordFile(relPath, Unchanged, &written);
}

void SyncEngine::reportCopyFailure(const QString &relPath, bool toDestination, FileUtils::CopyResult result)
{
    const QString from = toDestination ? sourceRoot + relPath : side->shown(relPath);
    LOG_WARNING << "copy failed" << from << "result" << result;
    emit print_detail(
        (toDestination
             ? tr("Could not copy %1 to the destination (error %2); it is tried again at the next sync.")
             : tr("Could not copy %1 to the source (error %2); it is tried again at the next sync."))
            .arg(from)
            .arg(result));
    pass.copyFailures.append({relPath, toDestination});
}

namespace {

// A batch of copies is flushed to the disk, put in place and recorded once
// this many files or bytes were copied, or this long after it began: few
// flushes in a pass, and little that a kill leaves to be copied again.
constexpr int BatchFiles = 4096;
constexpr qint64 BatchBytes = qint64(256) << 20;
constexpr qint64 BatchNanoseconds = 2000000000;

} // namespace

FileUtils::ExpectedSource SyncEngine::expectedSender(const QString &relPath, bool toDestination) const
{
    // Only a local tree is read through its own descriptor by the copy,
    // which can then tell the version it opens.
    FileUtils::ExpectedSource expected;
    const bool localSender = toDestination || side->traits().localTree;
    if (!localSender)
        return expected;
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend() || !it->modified.isValid())
        return expected;
    expected.size = it->size;
    expected.seconds = it->modified.toSecsSinceEpoch();
    expected.nsec = sender.subSecondTimes ? it->nsec : -1;
    return expected;
}

bool SyncEngine::publishBatch(int from, int to, bool toDestination, int workers,
                              std::vector<FileUtils::CopyResult> &results, std::vector<QString> &errors,
                              std::vector<std::unique_ptr<DestinationSide::Staged>> &staged,
                              std::vector<Placed> &placed)
{
    // The bytes and times of every copy reach the disk before any copy takes
    // its name: a power cut then finds each target either as it was or
    // whole, never empty.
    FileUtils::FlushBatch data;
    for (int i = from; i < to; ++i) {
        if (staged[size_t(i)])
            data.addFile(staged[size_t(i)]->flushFolder(), staged[size_t(i)]->temporary());
    }
    QString flushError;
    if (!data.isEmpty() && !data.flush(&flushError)) {
        LOG_ERROR << "copies could not be flushed to the disk:" << flushError;
        for (int i = from; i < to; ++i) {
            if (!staged[size_t(i)])
                continue;
            results[size_t(i)] = FileUtils::CopyWriteError;
            errors[size_t(i)] = flushError;
            staged[size_t(i)].reset();
        }
    }
    // Then each goes in place, on as many threads as the copies ran on.
    std::atomic<int> next{from};
    auto publish = [&] {
        for (int i = next++; i < to; i = next++) {
            if (staged[size_t(i)])
                results[size_t(i)] = staged[size_t(i)]->publish(&errors[size_t(i)]);
        }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < qMin(workers, to - from); ++k)
        pool.emplace_back(publish);
    publish();
    for (std::thread &thread : pool)
        thread.join();
    // And the names, which the record relies on, reach the disk, with the
    // copies that went to free names at once.
    FileUtils::FlushBatch names;
    for (int i = from; i < to; ++i) {
        if (staged[size_t(i)] && results[size_t(i)] == FileUtils::CopyDone)
            names.addFolder(staged[size_t(i)]->flushFolder());
        const std::shared_ptr<Descriptor> &in = placed[size_t(i)].first;
        if (in && in->isValid() && results[size_t(i)] == FileUtils::CopyDone) {
            names.addFile(in->get(), placed[size_t(i)].second);
            names.addFolder(in->get());
        }
    }
    if (!names.isEmpty() && !names.flush(&flushError)) {
        // In place, but perhaps not after a power cut: not recorded, so the
        // next pass looks at them again.
        LOG_ERROR << "copied names could not be flushed to the disk:" << flushError;
        for (int i = from; i < to; ++i) {
            if ((staged[size_t(i)] || placed[size_t(i)].first) && results[size_t(i)] == FileUtils::CopyDone) {
                results[size_t(i)] = FileUtils::CopyWriteError;
                errors[size_t(i)] = flushError;
            }
        }
    }
    for (int i = from; i < to; ++i) {
        staged[size_t(i)].reset();
        placed[size_t(i)] = Placed();
    }

    // A side that keeps its changes itself (a vault's index) keeps them
    // before they are recorded.
    DestinationSide &receiving = sideOf(toDestination);
    bool anyDone = false;
    for (int i = from; i < to && !anyDone; ++i)
        anyDone = results[size_t(i)] == FileUtils::CopyDone;
    if (!anyDone || receiving.traits().localTree || commitSide(receiving))
        return true;
    for (int i = from; i < to; ++i) {
        if (results[size_t(i)] == FileUtils::CopyDone) {
            results[size_t(i)] = FileUtils::CopyWriteError;
            errors[size_t(i)] = receiving.commitError();
        }
    }
    return false;
}

bool SyncEngine::copyAll(QStringList &list, bool toDestination)
{
    const QStringList items = list;
    list.clear();
    const int count = items.size();
    if (count == 0)
        return true;
    const bool keep = toDestination ? syncEntry.keepVersionsOnDestination : syncEntry.keepVersionsOnSource;
    const int workers = side->copyWorkers(keep);
    const bool saysNoVersions = toDestination && keep && !side->traits().keepsVersions;
    const int noticeType = toDestination ? NoticeType::CopyingToDestination : NoticeType::CopyingToSource;
    // What each copy is meant to carry, read before the workers start.
    std::vector<FileUtils::ExpectedSource> expected(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        expected[size_t(i)] = expectedSender(items.at(i), toDestination);
    // A copy that never ran (the list ended early) is never reported.
    std::vector<FileUtils::CopyResult> results(size_t(count), FileUtils::CopyAborted);
    std::vector<DestinationSide::Look> written(static_cast<size_t>(count));
    // Why a copy failed, when the side could say (a link on the way, a file
    // where a folder goes).
    std::vector<QString> errors(static_cast<size_t>(count));
    // Complete copies that wait for the batch's flush to be put in place,
    // and those put at free names, which the flush covers.
    std::vector<std::unique_ptr<DestinationSide::Staged>> staged(static_cast<size_t>(count));
    std::vector<Placed> placed(static_cast<size_t>(count));
    std::atomic<int> next{0};
    // A copy that reports an abort ends the list as the abort flag does.
    std::atomic<bool> halted{false};
    // A local root that is no longer the folder the pass started on (a
    // volume unmounted meanwhile) ends it too, before anything is written
    // on the folder it was mounted on.
    std::atomic<int> lostRoot{-1};
    // One batch: the workers copy from `next` on until the batch is full or
    // the list ends; the job's thread is one of them unless it has other
    // work meanwhile (alongside).
    struct Batch
    {
        QElapsedTimer clock;
        std::atomic<int> files{0};
        std::atomic<qint64> bytes{0};
        std::atomic<bool> full{false};
    };
    auto copyBatch = [&](bool alongside) {
        // Outlives this call when the copies run alongside.
        const std::shared_ptr<Batch> batch = std::make_shared<Batch>();
        batch->clock.start();
        auto work = [&, batch] {
            DestinationSide::Transfer t;
            t.abort = &abortFlag;
            t.stage = true;
            while (!abortFlag && !halted && !batch->full) {
                const int i = next++;
                if (i >= count)
                    break;
                const QString &p = items.at(i);
                const int lost = lostRootOf(*sourceSide, *side);
                if (lost >= 0) {
                    lostRoot = lost;
                    halted = true;
                    break;
                }
                QString shown;
                if (toDestination) {
                    shown = sourceRoot + p;
                    LOG_DEBUG << "need to copy" << shown << "to destination";
                    emit print_detail(tr("Copy %1 from source to destination").arg(shown));
                } else {
                    shown = side->shown(p);
                    LOG_DEBUG << "need to copy" << shown << "from destination to source" << sourceRoot + p;
                    emit print_detail(tr("Copy %1 from destination to source %2").arg(shown, sourceRoot + p));
                }
                emit userrequest(noticeType, shown);
                if (saysNoVersions && side->lookUp(p).presence == Presence::Present)
                    qWarning().noquote() << QStringLiteral("SAVING FILES IN %1 TRASHBIN IS NOT IMPLEMENTED")
                                                .arg(QLatin1String(side->traits().label));
                t.relPath = p;
                t.written = DestinationSide::Look();
                t.error.clear();
                t.expected = expected[size_t(i)];
                t.staged.reset();
                t.placedIn.reset();
                t.placedName.clear();
                results[size_t(i)] = transfer(t, toDestination);
                written[size_t(i)] = t.written;
                errors[size_t(i)] = t.error;
                staged[size_t(i)] = std::move(t.staged);
                placed[size_t(i)] = Placed(std::move(t.placedIn), t.placedName);
                if (results[size_t(i)] == FileUtils::CopyAborted)
                    halted = true;
                emit userrequest(noticeType, QString());
                const qint64 bytes = batch->bytes += qMax<qint64>(expected[size_t(i)].size, 0);
                if (++batch->files >= BatchFiles || bytes >= BatchBytes ||
                    batch->clock.nsecsElapsed() >= BatchNanoseconds)
                    batch->full = true;
            }
        };
        std::vector<std::thread> pool;
        const int threads = qMin(workers, count - qMin(int(next), count));
        for (int k = alongside ? 0 : 1; k < threads; ++k)
            pool.emplace_back(work);
        if (!alongside)
            work();
        return pool;
    };
    auto finish = [](std::vector<std::thread> &pool) {
        for (std::thread &thread : pool)
            thread.join();
        pool.clear();
    };
    // A copy that passed its look at the roots and then met the unmount
    // wrote into the volume that is gone: once a batch's last copy has
    // ended, the roots are looked at again, and nothing waiting is put in
    // place or recorded when one is no longer the folder the pass started
    // on.
    auto rootsStillThere = [&] {
        if (lostRoot < 0 && !abortFlag && !halted) {
            lostRoot = lostRootOf(*sourceSide, *side);
            halted = lostRoot >= 0;
        }
        return lostRoot < 0;
    };
    // Records the copies of a batch; the journal goes to the disk with the
    // next batch's copies under way, or at the end of the list.
    auto record = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const QString &p = items.at(i);
            const FileUtils::CopyResult result = results[size_t(i)];
            if (result == FileUtils::CopyDone) {
                recordCopy(p, toDestination, written[size_t(i)]);
                journalFile(p);
            } else if (result != FileUtils::CopyAborted) {
                reportCopyFailure(p, toDestination, result);
                if (!errors[size_t(i)].isEmpty())
                    emit print_detail(tr("%1: %2").arg(p, errors[size_t(i)]));
            }
        }
    };

    // Into a local tree the next batch is copied while the job's thread
    // flushes and puts in place the one before (the tables are touched
    // only once both are done); a side that copies on the job's thread
    // takes one batch after the other.
    const bool overlapped = workers > 1 && sideOf(toDestination).traits().localTree;
    // Copied, and not yet put in place and recorded: from .. to - 1.
    int waitingFrom = 0;
    int waitingTo = 0;
    while (true) {
        const bool more = int(next) < count && !abortFlag && !halted;
        if (!overlapped) {
            if (!more)
                break;
            std::vector<std::thread> pool = copyBatch(false);
            finish(pool);
            const int taken = qMin(int(next), count);
            if (!rootsStillThere())
                break;
            // What was copied before a stop is put in place and recorded too.
            const bool kept =
                publishBatch(waitingTo, taken, toDestination, workers, results, errors, staged, placed);
            record(waitingTo, taken);
            commitJournal();
            if (!kept)
                return false;
            waitingFrom = waitingTo = taken;
            continue;
        }
        if (!more && waitingFrom == waitingTo)
            break;
        std::vector<std::thread> pool = more ? copyBatch(true) : std::vector<std::thread>();
        commitJournal();
        const bool kept = waitingFrom == waitingTo || publishBatch(waitingFrom, waitingTo, toDestination, 2,
                                                                   results, errors, staged, placed);
        finish(pool);
        const int taken = qMin(int(next), count);
        if (!rootsStillThere())
            break;
        record(waitingFrom, waitingTo);
        if (!kept) {
            commitJournal();
            return false;
        }
        waitingFrom = waitingTo;
        waitingTo = taken;
    }
    commitJournal();

    if (lostRoot >= 0) {
        const bool onDestination = lostRoot == 1;
        const QString root = onDestination ? side->root() : sourceRoot;
        LOG_WARNING << "root changed during the pass:" << root;
        const QString text =
            (onDestination
                 ? tr("The destination folder %1 changed during the sync (it may have been unmounted); "
                      "the sync stopped and is tried again once the folder is back.")
                 : tr("The source folder %1 changed during the sync (it may have been unmounted); the "
                      "sync stopped and is tried again once the folder is back."))
                .arg(root);
        emit print_detail(text);
        emit userrequest(NoticeType::Message, text);
        // The next test finds out whether the folder is back.
        unavailable = true;
    }
    return !abortFlag && !halted;
}

FileUtils::CopyResult SyncEngine::carryFile(CarriedCopy &copy, bool toDestination)
{
    DestinationSide::Transfer t;
    t.relPath = copy.relPath;
    t.abort = &abortFlag;
    t.stage = true;
    t.expected = expectedSender(copy.relPath, toDestination);
    FileUtils::CopyResult result = transfer(t, toDestination);
    // As in a pass: a copy that ended after a root went away is not on the
    // folder the job knows, and is tried again instead of recorded.
    if (result == FileUtils::CopyDone && lostRootOf(*sourceSide, *side) >= 0) {
        t.error = tr("the folder it was copied into is no longer there (it may have been unmounted)");
        t.staged.reset();
        t.placedIn.reset();
        result = FileUtils::CopyWriteError;
    }
    if (result != FileUtils::CopyDone)
        LOG_WARNING << "copy of" << copy.relPath << (toDestination ? "to the destination" : "to the source")
                    << "failed, result" << result << t.error;
    copy.result = result;
    copy.error = t.error;
    copy.written = t.written;
    copy.staged = std::move(t.staged);
    copy.placed = Placed(std::move(t.placedIn), t.placedName);
    return result;
}

bool SyncEngine::settleCarried(std::vector<CarriedCopy> &copies, bool toDestination)
{
    const int count = int(copies.size());
    std::vector<FileUtils::CopyResult> results(copies.size());
    std::vector<QString> errors(copies.size());
    std::vector<std::unique_ptr<DestinationSide::Staged>> staged(copies.size());
    std::vector<Placed> placed(copies.size());
    for (int i = 0; i < count; ++i) {
        results[size_t(i)] = copies[size_t(i)].result;
        errors[size_t(i)] = copies[size_t(i)].error;
        staged[size_t(i)] = std::move(copies[size_t(i)].staged);
        placed[size_t(i)] = std::move(copies[size_t(i)].placed);
    }
    const bool kept = publishBatch(0, count, toDestination, 1, results, errors, staged, placed);
    for (int i = 0; i < count; ++i) {
        CarriedCopy &copy = copies[size_t(i)];
        copy.result = results[size_t(i)];
        copy.error = errors[size_t(i)];
        if (copy.result != FileUtils::CopyDone)
            continue;
        sideOf(toDestination).recordFile(copy.relPath, Unchanged, &copy.written);
        journalFile(copy.relPath);
    }
    // Folders the report made went into the journal too; the side keeps
    // them before the journal names them.
    if (journal.hasPending() && !commitSide(sideOf(toDestination))) {
        journal.dropPending();
        return false;
    }
    commitJournal();
    return kept;
}
