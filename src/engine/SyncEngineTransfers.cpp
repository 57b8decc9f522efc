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
#include <QScopeGuard>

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

// Copies go in batches of this many files or bytes: the journal names a
// batch before its copies begin, and the copies of a batch that replace a
// file wait for one flush of the disk before they go in place.
constexpr int BatchFiles = 4096;
constexpr qint64 BatchBytes = qint64(256) << 20;
// The folder part of a relative path.
QStringRef folderOf(const QString &relPath)
{
    return relPath.leftRef(qMax(0, relPath.lastIndexOf(QLatin1Char('/'))));
}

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

void SyncEngine::publishStaged(int from, int to, int workers, std::vector<FileUtils::CopyResult> &results,
                               std::vector<QString> &errors,
                               std::vector<std::unique_ptr<DestinationSide::Staged>> &staged)
{
    // The bytes and times of every copy that replaces a file reach the disk
    // before it takes the file's name: a power cut then finds the file
    // either as it was or as the copy, never empty.
    FileUtils::FlushBatch data;
    if (fileSystemFlushFailed)
        data.flushEachFile();
    for (int i = from; i < to; ++i) {
        if (staged[size_t(i)])
            data.addFile(staged[size_t(i)]->folder(), staged[size_t(i)]->temporary(),
                         staged[size_t(i)]->flushFolder());
    }
    if (data.isEmpty())
        return;
    QString flushError;
    const bool flushed = data.flush(&flushError);
    if (data.fileSystemFlushFailed())
        fileSystemFlushFailed = true;
    if (!flushed) {
        LOG_ERROR << "copies could not be flushed to the disk:" << flushError;
        for (int i = from; i < to; ++i) {
            if (!staged[size_t(i)])
                continue;
            results[size_t(i)] = FileUtils::CopyWriteError;
            errors[size_t(i)] = flushError;
            staged[size_t(i)].reset();
        }
        return;
    }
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
    // Names on a file system that the side's own flush does not reach (a
    // volume mounted below the root, one flushed file by file) are flushed
    // here; the rest go with the flush before the state is written. Where
    // files are flushed one by one, a flush of the renamed file carries its
    // rename when one of the folder may reach nothing.
    FileUtils::FlushBatch names;
    if (fileSystemFlushFailed)
        names.flushEachFile();
    for (int i = from; i < to; ++i) {
        const DestinationSide::Staged *copy = staged[size_t(i)].get();
        if (copy && results[size_t(i)] == FileUtils::CopyDone && !copy->sharesRoot()) {
            names.addFile(copy->folder(), copy->target());
            names.addFolder(copy->folder());
        }
    }
    if (!names.isEmpty() && !names.flush(&flushError))
        LOG_WARNING << "copied names could not be flushed to the disk:" << flushError;
    if (names.fileSystemFlushFailed())
        fileSystemFlushFailed = true;
    for (int i = from; i < to; ++i)
        staged[size_t(i)].reset();
}

StateJournal::Record SyncEngine::journalRecord(const QString &relPath, bool toDestination,
                                               bool isFolder) const
{
    using Record = StateJournal::Record;
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    Record record;
    record.relPath = relPath;
    if (isFolder) {
        record.kind = toDestination ? Record::FolderOnDestination : Record::FolderOnSource;
        const auto it = sender.folders.constFind(relPath);
        if (it != sender.folders.cend())
            record.modified = it->modified;
        return record;
    }
    record.kind = toDestination ? Record::FileToDestination : Record::FileToSource;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend())
        return Record();
    record.modified = it->modified;
    record.size = it->size;
    record.nsec = sender.subSecondTimes ? it->nsec : -1;
    return record;
}

void SyncEngine::journalIntents(const QStringList &paths, int from, int to, bool toDestination, bool folders)
{
    if (stateWritesBlocked)
        return;
    for (int i = from; i < to; ++i) {
        const StateJournal::Record record = journalRecord(paths.at(i), toDestination, folders);
        if (!record.relPath.isEmpty() && (folders || record.modified.isValid()))
            journal.add(record);
    }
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
    // What each copy is meant to carry, read before the workers start, and
    // the batches by the sender's sizes.
    std::vector<FileUtils::ExpectedSource> expected(static_cast<size_t>(count));
    std::vector<int> batchEnds;
    // Where the run of files that holds each one ends: a worker takes the
    // files of one folder in a row, within one batch. Names made in one
    // folder wait for each other on its lock; workers in folders of their
    // own do not.
    std::vector<int> runEnds(static_cast<size_t>(count));
    {
        const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
        int files = 0;
        qint64 bytes = 0;
        int runStart = 0;
        for (int i = 0; i < count; ++i) {
            expected[size_t(i)] = expectedSender(items.at(i), toDestination);
            bytes += qMax<qint64>(sender.files.value(items.at(i)).size, 0);
            const bool closesBatch = ++files >= BatchFiles || bytes >= BatchBytes || i == count - 1;
            if (closesBatch || folderOf(items.at(i + 1)) != folderOf(items.at(i))) {
                std::fill(runEnds.begin() + runStart, runEnds.begin() + i + 1, i + 1);
                runStart = i + 1;
            }
            if (closesBatch) {
                batchEnds.push_back(i + 1);
                files = 0;
                bytes = 0;
            }
        }
    }
    // A copy that never ran (the list ended early) is never reported.
    std::vector<FileUtils::CopyResult> results(size_t(count), FileUtils::CopyAborted);
    std::vector<DestinationSide::Look> written(static_cast<size_t>(count));
    // Why a copy failed, when the side could say (a link on the way, a file
    // where a folder goes).
    std::vector<QString> errors(static_cast<size_t>(count));
    // Complete copies that replace a file, waiting for their batch's flush.
    std::vector<std::unique_ptr<DestinationSide::Staged>> staged(static_cast<size_t>(count));
    std::atomic<int> next{0};
    // A copy that reports an abort ends the list as the abort flag does.
    std::atomic<bool> halted{false};
    // A local root that is no longer the folder the pass started on (a
    // volume unmounted meanwhile) ends it too, before anything is written
    // on the folder it was mounted on. The roots are looked at before each
    // batch and once its last copy has ended, not before each copy: every
    // copy reads and writes through the root descriptors its worker opened
    // for the batch, which the local side compares with the folders the
    // pass started on, so a copy never lands outside them.
    std::atomic<int> lostRoot{-1};

    // A remote side that stopped answering (a share whose server went away,
    // a cloud account whose network did): once a copy failed and a fresh
    // session cannot reach the side either, every further copy would fail
    // the same way, each after its own time-out, so the list ends as at a
    // Stop, with one notice instead of a line per file.
    std::atomic<bool> sideLost{false};

    // The copies of one batch (from `next` to end); the job's thread is one
    // of the workers unless it has other work meanwhile (alongside).
    auto copyBatch = [&](int end, bool alongside) {
        auto work = [&, end] {
            DestinationSide::Transfer t;
            t.abort = &abortFlag;
            t.stage = true;
            int i = 0;
            int runEnd = 0;
            while (!abortFlag && !halted) {
                if (i >= runEnd) {
                    // The rest of the next run, or near the batch's end a
                    // share of what is left, so no worker is left with a
                    // long run while the others wait at the end. The next
                    // batch starts where this one ends.
                    i = next;
                    do {
                        if (i >= end)
                            break;
                        runEnd = qMin(runEnds[size_t(i)], i + qMax(1, (end - i) / workers));
                    } while (!next.compare_exchange_weak(i, runEnd));
                    if (i >= end)
                        break;
                }
                const int at = i++;
                const QString &p = items.at(at);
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
                t.expected = expected[size_t(at)];
                t.staged.reset();
                results[size_t(at)] = transfer(t, toDestination);
                written[size_t(at)] = t.written;
                errors[size_t(at)] = t.error;
                staged[size_t(at)] = std::move(t.staged);
                const FileUtils::CopyResult result = results[size_t(at)];
                if (result == FileUtils::CopyAborted) {
                    halted = true;
                } else if (result != FileUtils::CopyDone && !side->traits().localTree && !halted &&
                           !(toDestination && result == FileUtils::CopySourceError) &&
                           !side->stillAnswers()) {
                    sideLost = true;
                    halted = true;
                }
                emit userrequest(noticeType, QString());
            }
        };
        std::vector<std::thread> pool;
        if (lostRoot < 0) {
            lostRoot = lostRootOf(*sourceSide, *side);
            halted = lostRoot >= 0;
        }
        if (halted)
            return pool;
        const int threads = qMin(workers, end - qMin(int(next), end));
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
    // ended, the roots are looked at again, and nothing of it is put in
    // place or recorded when one is no longer the folder the pass started
    // on.
    auto rootsStillThere = [&] {
        if (lostRoot < 0 && !abortFlag && !halted) {
            lostRoot = lostRootOf(*sourceSide, *side);
            halted = lostRoot >= 0;
        }
        return lostRoot < 0;
    };
    auto record = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const QString &p = items.at(i);
            const FileUtils::CopyResult result = results[size_t(i)];
            if (result == FileUtils::CopyDone) {
                recordCopy(p, toDestination, written[size_t(i)]);
            } else if (result != FileUtils::CopyAborted && sideLost) {
                // Told once, by the notice that the side stopped answering.
                pass.copyFailures.append({p, toDestination});
            } else if (result != FileUtils::CopyAborted) {
                reportCopyFailure(p, toDestination, result);
                if (!errors[size_t(i)].isEmpty())
                    emit print_detail(tr("%1: %2").arg(p, errors[size_t(i)]));
            }
        }
    };
    // Each batch is in the journal before its first copy begins.
    auto intend = [&](size_t batch) {
        if (batch >= batchEnds.size())
            return;
        journalIntents(items, batch == 0 ? 0 : batchEnds[batch - 1], batchEnds[batch], toDestination, false);
        commitJournal();
    };

    // Into a local tree the next batch is copied while the job's thread
    // puts the one before in place (the tables are touched only once both
    // are done); a side that copies on the job's thread takes one batch
    // after the other.
    const bool overlapped = workers > 1 && sideOf(toDestination).traits().localTree;
    // What a batch wrote goes to the disk while the next one is copied, one
    // batch at a time, so that the flush before the state is written finds
    // little left to do.
    std::thread writer;
    std::atomic<bool> writing{false};
    auto writeBehind = [&] {
        if (!overlapped || writing.exchange(true))
            return;
        if (writer.joinable())
            writer.join();
        writer = std::thread([this, &writing, toDestination] {
            if (!sideOf(toDestination).writeBehind())
                fileSystemFlushFailed = true;
            writing = false;
        });
    };
    // The flush behind the copies ends before a batch's own flush of staged
    // copies chooses its way, so that an error it met is known there. A
    // batch of new files alone has no flush of its own (the commit before
    // the state is written vouches for them), and does not wait.
    auto joinWriter = [&] {
        if (writer.joinable())
            writer.join();
    };
    auto joinWriterBeforeStaged = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (staged[size_t(i)]) {
                joinWriter();
                return;
            }
        }
    };
    const auto joinWriterAtEnd = qScopeGuard(joinWriter);
    intend(0);
    int waitingFrom = 0;
    int waitingTo = 0;
    for (size_t batch = 0; batch < batchEnds.size() && !abortFlag && !halted; ++batch) {
        const int from = batch == 0 ? 0 : batchEnds[batch - 1];
        const int end = batchEnds[batch];
        next = from;
        std::vector<std::thread> pool = copyBatch(end, overlapped);
        intend(batch + 1);
        if (overlapped) {
            joinWriterBeforeStaged(waitingFrom, waitingTo);
            publishStaged(waitingFrom, waitingTo, 2, results, errors, staged);
            finish(pool);
            if (!rootsStillThere())
                break;
            writeBehind();
            record(waitingFrom, waitingTo);
        } else {
            finish(pool);
            if (!rootsStillThere())
                break;
        }
        waitingFrom = from;
        waitingTo = qMin(int(next), end);
        if (!overlapped) {
            // What was copied before a stop is put in place too.
            publishStaged(waitingFrom, waitingTo, workers, results, errors, staged);
            record(waitingFrom, waitingTo);
            waitingFrom = waitingTo;
        }
    }
    if (lostRoot < 0) {
        joinWriterBeforeStaged(waitingFrom, waitingTo);
        publishStaged(waitingFrom, waitingTo, workers, results, errors, staged);
        record(waitingFrom, waitingTo);
    }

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
    if (sideLost && !abortFlag) {
        const QString text = side->lostText();
        LOG_WARNING << "the destination stopped answering during the pass:" << text;
        emit print_detail(text);
        pass.notice = pass.notice.isEmpty() ? text : pass.notice + QLatin1Char('\n') + text;
        // The next test finds out whether it is back.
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
        result = FileUtils::CopyWriteError;
    }
    if (result != FileUtils::CopyDone)
        LOG_WARNING << "copy of" << copy.relPath << (toDestination ? "to the destination" : "to the source")
                    << "failed, result" << result << t.error;
    copy.result = result;
    copy.error = t.error;
    copy.written = t.written;
    copy.staged = std::move(t.staged);
    return result;
}

void SyncEngine::settleCarried(std::vector<CarriedCopy> &copies, bool toDestination)
{
    const int count = int(copies.size());
    std::vector<FileUtils::CopyResult> results(copies.size());
    std::vector<QString> errors(copies.size());
    std::vector<std::unique_ptr<DestinationSide::Staged>> staged(copies.size());
    for (int i = 0; i < count; ++i) {
        results[size_t(i)] = copies[size_t(i)].result;
        errors[size_t(i)] = copies[size_t(i)].error;
        staged[size_t(i)] = std::move(copies[size_t(i)].staged);
    }
    publishStaged(0, count, 1, results, errors, staged);
    for (int i = 0; i < count; ++i) {
        CarriedCopy &copy = copies[size_t(i)];
        copy.result = results[size_t(i)];
        copy.error = errors[size_t(i)];
        if (copy.result == FileUtils::CopyDone)
            sideOf(toDestination).recordFile(copy.relPath, Unchanged, &copy.written);
    }
}
