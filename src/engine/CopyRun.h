#pragma once
// The copies of one direction, as the journal's write-ahead protocol makes
// them: the pass's copy list (copyList) and the automatic reports' copies
// (carry, then settle), one record per copy. The stages, in their order:
//
// - plan (job's thread): the list cut into batches of at most BatchFiles
//   files or BatchBytes of the sender's bytes, and each batch into runs of
//   one folder, which one worker takes in a row (names made in one folder
//   wait for each other on its lock; workers in folders of their own do
//   not).
// - intend (job's thread): a batch's records go into the journal and are
//   flushed before its first copy begins. A batch the journal cannot take
//   is not copied: a copy that nothing records would come back as the
//   receiving side's own file.
// - copy (copy workers, and the job's thread among them unless it secures
//   the batch before meanwhile): each copy writes its own record only. A
//   worker calls, through SyncEngine::transfer and announce, only the
//   members each side's header names for copy workers: the sending side's
//   sendPath or download, the receiving side's upload or receive, shown,
//   traits, stillAnswers, and lookUp where versions are asked of a side that
//   keeps none. Those touch the disk, the connection's locked sessions and
//   the sides' settings, and read the sides' tables; they write no table.
// - secure (job's thread): the receiving side makes the batch durable (a
//   local tree flushes the files and folders it wrote, one by one or with
//   one flush of its file system for a large batch; a vault saves its
//   index); a batch whose flush failed counts as failed whole.
// - publish (job's thread, and helper threads for a large batch): staged
//   copies, which replace a file, go to their names once their bytes are on
//   the disk.
// - record (job's thread): the journal says which copies arrived (only
//   those vouch for a copy after a power cut), and the tables record them;
//   failures are reported.
// A worker also says in the journal each copy that went to its name, at
// once and without a flush (that holds until the system restarts), so that
// a copy a kill left and its user removed is known as removed.
//
// Into a local tree, a batch is secured and published while the next one is
// copied, and recorded once that one's workers have ended. That is the rule
// that keeps the workers' reads safe: only the job's thread writes the
// tables, and never while a worker runs (the stages that overlap the
// workers, secure and publish, touch the disk and the journal alone). The
// journal's writer is the job's thread's, but for madeNow, which it locks.

#include "core/FileUtils.h"
#include "core/HelperThreads.h"
#include "core/StateJournal.h"
#include "engine/DestinationSide.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SyncEngine;

class CopyRun
{
public:
    // A batch holds at most this many files, or this many of the sender's
    // bytes (a batch whose first file is larger holds that file alone).
    static constexpr int BatchFiles = 4096;
    static constexpr qint64 BatchBytes = qint64(256) << 20;

    // One copy: what it is to carry, how it ended, and what it left.
    struct Copy
    {
        QString relPath;
        FileUtils::ExpectedSource expected;
        // What the copy holds, where the copier said (see carriedLater).
        FileUtils::ExpectedSource carried;
        StateJournal::Ticket ticket;
        FileUtils::CopyResult result = FileUtils::CopyAborted;
        DestinationSide::Look written;
        // Why it failed, when the side could say.
        QString error;
        // Complete, waiting under a temporary name for its batch's flush.
        std::unique_ptr<DestinationSide::Staged> staged;
        // Gone to its name at once (a local tree), for the batch's flush.
        DestinationSide::Placed placed;
    };

    // Indexes into the list: a batch from .. to-1, and where each run of
    // it ends (one value per run, the last one to).
    struct Batch
    {
        int from = 0;
        int to = 0;
        std::vector<int> runEnds;
    };
    // The batches of paths, sizeOf(i) being the sender's size of paths[i].
    static std::vector<Batch> plan(const QStringList &paths, const std::function<qint64(int)> &sizeOf);

    CopyRun(SyncEngine &engine, bool toDestination);

    // Every copy of the list; false when the list ended early (a Stop, a
    // root or a side lost). Copies the journal could not take are not made,
    // nor those after the receiving side refused one for good (a full
    // account; the list ends, the pass goes on): they count as failed, and
    // the pass's notice says why.
    bool copyList(const QStringList &list);

    // One copy of an automatic report, on the job's thread: complete, and
    // staged where the receiving side is a local tree. ticket: its record
    // in the journal.
    FileUtils::CopyResult carry(Copy &copy);
    // Secures, publishes and records copies made by carry; each copy's
    // result says how it ended.
    void settle(std::vector<Copy> &copies);

    // The copy's source moved under it and it went again: it holds a later
    // version than the scan saw (and its record names), which the tables
    // and the journal take instead.
    static bool carriedLater(const Copy &copy);

private:
    // The journal's and the tables' part of a copy that ended well, once its
    // batch is secured (vouched) or not.
    void recordDone(Copy &copy, bool vouched);
    std::vector<Copy> prepare(const QStringList &list, const Batch &batch) const;
    bool intend(std::vector<Copy> &copies);
    // Starts the workers on copies; with alongside the job's thread does
    // not take part (it has a batch to secure meanwhile) unless no worker
    // could be started.
    void copyBatch(std::vector<Copy> &copies, const Batch &batch, HelperThreads &pool, bool alongside);
    // The detail line and the page's notice of a copy about to begin.
    void announce(const Copy &copy);
    void secure(std::vector<Copy> &copies, bool &vouched);
    void publish(std::vector<Copy> &copies, int threads, bool &vouched);
    void record(std::vector<Copy> &copies, bool vouched);
    // secure and publish; whether the journal may vouch for the copies.
    bool land(std::vector<Copy> &copies, int threads);
    // land and record.
    void finish(std::vector<Copy> &copies, int threads);
    // A local root is still the folder the pass started on; false (and the
    // list halted) when not.
    bool rootsStillThere();

    SyncEngine &engine;
    const bool toDestination;
    DestinationSide &receiving;
    int workers = 1;
    bool saysNoVersions = false;
    int noticeType = 0;
    // A copy that reports an abort ends the list as the abort flag does,
    // and so does a side that stopped answering or a lost root.
    std::atomic<bool> halted{false};
    std::atomic<bool> sideLost{false};
    // The receiving side took no further copy (DestinationSide::
    // refusesCopiesIn): this list ends, the pass goes on.
    std::atomic<bool> refused{false};
    // Which root of the pass is no longer the folder it started on: 0 the
    // source, 1 the destination, -1 neither.
    std::atomic<int> lostRoot{-1};
    // The receiving side's copies stand once made (DestinationSide).
    bool marksMade = false;
};
