#include "engine/CopyRun.h"

#include "core/LogDevice.h"
#include "engine/LocalSide.h"
#include "engine/SyncEngine.h"

#include <QDebug>

#include <algorithm>

namespace {

// The folder part of a relative path.
QStringRef folderOf(const QString &relPath)
{
    return relPath.leftRef(qMax(0, relPath.lastIndexOf(QLatin1Char('/'))));
}

// Which root of a pass no longer is the folder it started on: 0 the source,
// 1 the destination, -1 neither. Only a local destination is looked at; the
// other kinds tell a lost share or account through their own calls.
int lostRootOf(LocalSide &source, DestinationSide &destination)
{
    if (!source.stillAnswers())
        return 0;
    return destination.traits().localTree && !destination.stillAnswers() ? 1 : -1;
}

} // namespace

std::vector<CopyRun::Batch> CopyRun::plan(const QStringList &paths, const std::function<qint64(int)> &sizeOf)
{
    std::vector<Batch> batches;
    const int count = paths.size();
    int files = 0;
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        if (files == 0) {
            batches.emplace_back();
            batches.back().from = i;
        }
        Batch &batch = batches.back();
        bytes += qMax<qint64>(sizeOf(i), 0);
        const bool closesBatch = ++files >= BatchFiles || bytes >= BatchBytes || i == count - 1;
        if (closesBatch || folderOf(paths.at(i + 1)) != folderOf(paths.at(i)))
            batch.runEnds.push_back(i + 1);
        if (closesBatch) {
            batch.to = i + 1;
            files = 0;
            bytes = 0;
        }
    }
    return batches;
}

CopyRun::CopyRun(SyncEngine &engine, bool toDestination)
    : engine(engine), toDestination(toDestination), receiving(engine.sideOf(toDestination))
{
    const bool keep =
        toDestination ? engine.syncEntry.keepVersionsOnDestination : engine.syncEntry.keepVersionsOnSource;
    workers = engine.side->copyWorkers(keep);
    saysNoVersions = toDestination && keep && !engine.side->traits().keepsVersions;
    noticeType = toDestination ? NoticeType::CopyingToDestination : NoticeType::CopyingToSource;
    marksMade = receiving.copiesStandOnceMade();
}

std::vector<CopyRun::Copy> CopyRun::prepare(const QStringList &list, const Batch &batch) const
{
    // What each copy is meant to carry, read before the workers start.
    std::vector<Copy> copies(size_t(batch.to - batch.from));
    for (int i = batch.from; i < batch.to; ++i) {
        Copy &copy = copies[size_t(i - batch.from)];
        copy.relPath = list.at(i);
        copy.expected = engine.expectedSender(copy.relPath, toDestination);
    }
    return copies;
}

bool CopyRun::intend(std::vector<Copy> &copies)
{
    if (engine.stateWritesBlocked)
        return true;
    for (Copy &copy : copies) {
        const StateJournal::Record record = engine.journalRecord(copy.relPath, toDestination, false);
        if (!record.relPath.isEmpty() && record.modified.isValid())
            copy.ticket = engine.journal.add(record);
    }
    return engine.commitJournal();
}

void CopyRun::announce(const Copy &copy)
{
    const QString &p = copy.relPath;
    QString shown;
    if (toDestination) {
        shown = engine.sourceRoot + p;
        LOG_DEBUG << "need to copy" << shown << "to destination";
        emit engine.print_detail(SyncEngine::tr("Copy %1 from source to destination").arg(shown));
    } else {
        shown = engine.side->shown(p);
        LOG_DEBUG << "need to copy" << shown << "from destination to source" << engine.sourceRoot + p;
        emit engine.print_detail(
            SyncEngine::tr("Copy %1 from destination to source %2").arg(shown, engine.sourceRoot + p));
    }
    emit engine.userrequest(noticeType, shown);
    if (saysNoVersions && engine.side->lookUp(p).presence == Presence::Present)
        qWarning().noquote() << QStringLiteral("SAVING FILES IN %1 TRASHBIN IS NOT IMPLEMENTED")
                                    .arg(QLatin1String(engine.side->traits().label));
}

void CopyRun::copyBatch(std::vector<Copy> &copies, const Batch &batch, HelperThreads &pool, bool alongside)
{
    if (lostRoot < 0) {
        // A local root that is no longer the folder the pass started on (a
        // volume unmounted meanwhile) ends the list before anything is
        // written on the folder it was mounted on. The roots are looked at
        // before each batch and once its last copy has ended, not before
        // each copy: every copy reads and writes through the root
        // descriptors its worker opened, which the local side compares with
        // the folders the pass started on.
        lostRoot = lostRootOf(*engine.sourceSide, *engine.side);
        if (lostRoot >= 0)
            halted = true;
    }
    if (halted)
        return;
    const int count = int(copies.size());
    // Run ends relative to the batch.
    auto next = std::make_shared<std::atomic<int>>(0);
    auto runEnds = std::make_shared<std::vector<int>>();
    for (int end : batch.runEnds)
        runEnds->push_back(end - batch.from);
    // Where each copy's run ends.
    auto runEndOf = std::make_shared<std::vector<int>>(size_t(count));
    {
        int at = 0;
        for (int end : *runEnds) {
            std::fill(runEndOf->begin() + at, runEndOf->begin() + end, end);
            at = end;
        }
    }
    const int share = workers;
    auto work = [this, &copies, next, runEndOf, count, share] {
        DestinationSide::Transfer t;
        t.abort = &engine.abortFlag;
        t.stage = true;
        int i = 0;
        int runEnd = 0;
        while (!engine.abortFlag && !halted) {
            if (i >= runEnd) {
                // The rest of the next run, or near the batch's end a share
                // of what is left, so no worker is left with a long run
                // while the others wait at the end.
                i = *next;
                do {
                    if (i >= count)
                        break;
                    runEnd = qMin((*runEndOf)[size_t(i)], i + qMax(1, (count - i) / share));
                } while (!next->compare_exchange_weak(i, runEnd));
                if (i >= count)
                    break;
            }
            Copy &copy = copies[size_t(i++)];
            announce(copy);
            t.relPath = copy.relPath;
            t.written = DestinationSide::Look();
            t.error.clear();
            t.expected = copy.expected;
            t.carried = FileUtils::ExpectedSource();
            t.staged.reset();
            t.placed = DestinationSide::Placed();
            copy.result = engine.transfer(t, toDestination);
            copy.carried = t.carried;
            copy.written = t.written;
            copy.error = t.error;
            copy.staged = std::move(t.staged);
            copy.placed = std::move(t.placed);
            emit engine.userrequest(noticeType, QString());
            // Said before the next copy begins: a kill from now on leaves
            // it recorded as made. Not of a copy that holds a later version
            // than its record: one the receiving side's user changed since
            // is what a made record that the copy does not match means.
            if (copy.result == FileUtils::CopyDone && !copy.staged && marksMade && !carriedLater(copy))
                engine.journal.madeNow(copy.ticket);
            if (copy.result == FileUtils::CopyAborted) {
                halted = true;
            } else if (copy.result != FileUtils::CopyDone && toDestination && !halted &&
                       !engine.side->refusesCopiesIn().isEmpty()) {
                // Every further copy into it would be refused the same way
                // (a full account), each after sending its bytes.
                refused = true;
                halted = true;
            } else if (copy.result != FileUtils::CopyDone && !engine.side->traits().localTree && !halted &&
                       !(toDestination && copy.result == FileUtils::CopySourceError) &&
                       !engine.side->stillAnswers()) {
                // A remote side that stopped answering (a share whose server
                // went away, an account whose network did): every further
                // copy would fail the same way, each after its own
                // time-out, so the list ends as at a Stop, with one notice
                // instead of a line per file.
                sideLost = true;
                halted = true;
            }
        }
    };
    const int threads = qMin(workers, count);
    const int started = pool.start(alongside ? threads : threads - 1, work);
    if (!alongside || started == 0)
        work();
}

void CopyRun::secure(std::vector<Copy> &copies, bool &vouched)
{
    std::vector<const DestinationSide::Placed *> placed;
    std::vector<const DestinationSide::Staged *> staged;
    bool any = false;
    for (const Copy &copy : copies) {
        if (copy.result != FileUtils::CopyDone)
            continue;
        any = true;
        if (copy.staged)
            staged.push_back(copy.staged.get());
        else if (copy.placed.isValid())
            placed.push_back(&copy.placed);
    }
    if (!any) {
        vouched = false;
        return;
    }
    QString error;
    switch (receiving.secureCopies(placed, staged, &error)) {
    case DestinationSide::Secured::Yes:
        vouched = true;
        return;
    case DestinationSide::Secured::NotYet:
        vouched = false;
        return;
    case DestinationSide::Secured::Lost:
        break;
    }
    vouched = false;
    // The journal stops calling them made before they go, so that the next
    // pass does not take them for removed by the user.
    for (const Copy &copy : copies) {
        if (copy.result == FileUtils::CopyDone && copy.placed.isValid())
            engine.journal.withdrawn(copy.ticket);
    }
    // Should the journal not take that, they stay: the next pass copies
    // over them, as over every copy that is not vouched for.
    QString why;
    if (engine.journal.hasPending() && !engine.journal.commit(&why))
        LOG_WARNING << "the journal could not take back the copies it names:" << why;
    else
        receiving.removeLost(placed);
    for (Copy &copy : copies) {
        if (copy.result != FileUtils::CopyDone || (!copy.staged && !copy.placed.isValid()))
            continue;
        copy.result = FileUtils::CopyWriteError;
        copy.error = error;
        copy.staged.reset();
    }
}

void CopyRun::publish(std::vector<Copy> &copies, int threads, bool &vouched)
{
    std::vector<Copy *> waiting;
    for (Copy &copy : copies) {
        if (copy.result == FileUtils::CopyDone && copy.staged)
            waiting.push_back(&copy);
    }
    if (waiting.empty())
        return;
    std::atomic<size_t> next{0};
    HelperThreads::runShared(qMin(threads, int(waiting.size())) - 1, [&] {
        for (size_t i = next++; i < waiting.size(); i = next++)
            waiting[i]->result = waiting[i]->staged->publish(&waiting[i]->error);
    });
    std::vector<const DestinationSide::Staged *> published;
    for (const Copy *copy : waiting) {
        if (copy->result == FileUtils::CopyDone)
            published.push_back(copy->staged.get());
    }
    if (!receiving.securePublished(published))
        vouched = false;
    for (Copy *copy : waiting)
        copy->staged.reset();
}

bool CopyRun::carriedLater(const Copy &copy)
{
    const FileUtils::ExpectedSource &seen = copy.expected;
    const FileUtils::ExpectedSource &held = copy.carried;
    return seen.isValid() && held.isValid() &&
           (seen.size != held.size || seen.seconds != held.seconds ||
            (seen.nsec >= 0 && held.nsec >= 0 && seen.nsec != held.nsec));
}

void CopyRun::recordDone(Copy &copy, bool vouched)
{
    engine.copiedWhole(copy.relPath, toDestination);
    if (!carriedLater(copy)) {
        if (vouched)
            engine.journal.arrived(copy.ticket);
        return;
    }
    // The record names what the scan saw; a later record of the path, of
    // what the copy holds, takes its place (arrived with the batch, else
    // checked again after a crash).
    engine.takeCarried(copy.relPath, toDestination, copy.carried);
    if (engine.stateWritesBlocked)
        return;
    StateJournal::Record record = engine.journalRecord(copy.relPath, toDestination, false);
    if (record.relPath.isEmpty() || !record.modified.isValid())
        return;
    record.arrived = vouched;
    engine.journal.add(record);
}

void CopyRun::record(std::vector<Copy> &copies, bool vouched)
{
    for (Copy &copy : copies) {
        const QString &p = copy.relPath;
        if (copy.result == FileUtils::CopyDone) {
            recordDone(copy, vouched);
            engine.recordCopy(p, toDestination, copy.written);
        } else if (refused || (copy.result != FileUtils::CopyAborted && sideLost)) {
            // Told once, by the notice that the side stopped answering or
            // refuses copies; with the pass going on, what the refusal left
            // undone is no more synced than what it refused.
            engine.pass.copyFailures.append({p, toDestination});
        } else if (copy.result != FileUtils::CopyAborted) {
            engine.reportCopyFailure(p, toDestination, copy.result);
            if (!copy.error.isEmpty())
                emit engine.print_detail(SyncEngine::tr("%1: %2").arg(p, copy.error));
        }
    }
    // Should this fail, the copies stand unvouched: the next pass that
    // meets them after a crash checks them again.
    if (engine.journal.hasPending()) {
        QString error;
        if (!engine.journal.commit(&error, false))
            LOG_WARNING << "the journal could not say which copies arrived:" << error;
    }
}

bool CopyRun::land(std::vector<Copy> &copies, int threads)
{
    bool vouched = false;
    secure(copies, vouched);
    publish(copies, threads, vouched);
    return vouched;
}

void CopyRun::finish(std::vector<Copy> &copies, int threads)
{
    record(copies, land(copies, threads));
    copies.clear();
}

bool CopyRun::rootsStillThere()
{
    // A copy that passed its look at the roots and then met the unmount
    // wrote into the volume that is gone: once a batch's last copy has
    // ended, the roots are looked at again, and nothing of it is put in
    // place or recorded when one is no longer the folder the pass started
    // on.
    if (lostRoot < 0 && !engine.abortFlag && !halted) {
        lostRoot = lostRootOf(*engine.sourceSide, *engine.side);
        if (lostRoot >= 0)
            halted = true;
    }
    return lostRoot < 0;
}

bool CopyRun::copyList(const QStringList &list)
{
    if (list.isEmpty())
        return true;
    const Folder &sender = toDestination ? engine.sourceFolder : *engine.destinationFolder;
    const std::vector<Batch> batches = plan(list, [&](int i) { return sender.files.value(list.at(i)).size; });
    // Into a local tree the next batch is copied while the job's thread
    // secures and publishes the one before; a side that copies on the job's
    // thread takes one batch after the other. The batch before is recorded
    // only once the workers have ended: they read the receiving table.
    const bool overlapped = workers > 1 && receiving.traits().localTree;
    std::vector<Copy> waiting;
    bool journalRefused = false;
    size_t batch = 0;
    for (; batch < batches.size() && !engine.abortFlag && !halted; ++batch) {
        std::vector<Copy> copies = prepare(list, batches[batch]);
        if (!intend(copies)) {
            journalRefused = true;
            break;
        }
        HelperThreads pool;
        copyBatch(copies, batches[batch], pool, overlapped);
        const bool vouched = overlapped && land(waiting, 2);
        pool.join();
        if (overlapped) {
            record(waiting, vouched);
            waiting.clear();
        }
        if (!rootsStillThere())
            break;
        if (overlapped)
            waiting = std::move(copies);
        else
            finish(copies, workers);
    }
    // What was copied before a stop is put in place too.
    if (lostRoot < 0)
        finish(waiting, workers);

    if (refused) {
        for (size_t b = batch; b < batches.size(); ++b) {
            for (int i = batches[b].from; i < batches[b].to; ++i)
                engine.pass.copyFailures.append({list.at(i), toDestination});
        }
        const QString text = engine.side->refusesCopiesIn();
        LOG_WARNING << "the destination refuses further copies:" << text;
        emit engine.print_detail(text);
        engine.pass.notice =
            engine.pass.notice.isEmpty() ? text : engine.pass.notice + QLatin1Char('\n') + text;
    }
    if (journalRefused) {
        // Nothing is copied that no record would name; what is left of the
        // list is tried again at the next sync.
        for (size_t b = batch; b < batches.size(); ++b) {
            for (int i = batches[b].from; i < batches[b].to; ++i)
                engine.pass.copyFailures.append({list.at(i), toDestination});
        }
        const QString text =
            SyncEngine::tr("What the sync would copy cannot be recorded (%1); the rest of the "
                           "copies is left for the next sync.")
                .arg(engine.journalError);
        emit engine.print_detail(text);
        engine.pass.notice =
            engine.pass.notice.isEmpty() ? text : engine.pass.notice + QLatin1Char('\n') + text;
    }
    if (lostRoot >= 0) {
        const bool onDestination = lostRoot == 1;
        const QString root = onDestination ? engine.side->root() : engine.sourceRoot;
        LOG_WARNING << "root changed during the pass:" << root;
        const QString text =
            (onDestination
                 ? SyncEngine::tr("The destination folder %1 changed during the sync (it may have been "
                                  "unmounted); the sync stopped and is tried again once the folder is back.")
                 : SyncEngine::tr(
                       "The source folder %1 changed during the sync (it may have been unmounted); "
                       "the sync stopped and is tried again once the folder is back."))
                .arg(root);
        emit engine.print_detail(text);
        emit engine.userrequest(NoticeType::Message, text);
        // The next test finds out whether the folder is back.
        engine.unavailable = true;
    }
    if (sideLost && !engine.abortFlag) {
        const QString text = engine.side->lostText();
        LOG_WARNING << "the destination stopped answering during the pass:" << text;
        emit engine.print_detail(text);
        engine.pass.notice =
            engine.pass.notice.isEmpty() ? text : engine.pass.notice + QLatin1Char('\n') + text;
        // The next test finds out whether it is back.
        engine.unavailable = true;
    }
    // A refusal ends this list alone.
    return !engine.abortFlag && (!halted || (refused && !sideLost && lostRoot < 0));
}

FileUtils::CopyResult CopyRun::carry(Copy &copy)
{
    DestinationSide::Transfer t;
    t.relPath = copy.relPath;
    t.abort = &engine.abortFlag;
    t.stage = true;
    t.expected = engine.expectedSender(copy.relPath, toDestination);
    copy.expected = t.expected;
    FileUtils::CopyResult result = engine.transfer(t, toDestination);
    // As in a pass: a copy that ended after a root went away is not on the
    // folder the job knows, and is tried again instead of recorded.
    if (result == FileUtils::CopyDone && lostRootOf(*engine.sourceSide, *engine.side) >= 0) {
        t.error =
            SyncEngine::tr("the folder it was copied into is no longer there (it may have been unmounted)");
        t.staged.reset();
        result = FileUtils::CopyWriteError;
    }
    if (result != FileUtils::CopyDone)
        LOG_WARNING << "copy of" << copy.relPath << (toDestination ? "to the destination" : "to the source")
                    << "failed, result" << result << t.error;
    if (result == FileUtils::CopySourceMoving)
        engine.tellSourceMoving(copy.relPath, toDestination, true);
    copy.result = result;
    copy.carried = t.carried;
    copy.error = t.error;
    copy.written = t.written;
    copy.staged = std::move(t.staged);
    copy.placed = std::move(t.placed);
    return result;
}

void CopyRun::settle(std::vector<Copy> &copies)
{
    bool vouched = false;
    secure(copies, vouched);
    publish(copies, 1, vouched);
    for (Copy &copy : copies) {
        if (copy.result != FileUtils::CopyDone)
            continue;
        recordDone(copy, vouched);
        receiving.recordFile(copy.relPath, Unchanged, &copy.written);
    }
    if (engine.journal.hasPending()) {
        QString error;
        if (!engine.journal.commit(&error, false))
            LOG_WARNING << "the journal could not say which copies arrived:" << error;
    }
}
