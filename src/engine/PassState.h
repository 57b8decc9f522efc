#pragma once
// What one pass of a job needs only while it runs: the copies that failed,
// the notice for the page, and the clock and times of its steps. The engine
// owns one, on the job's thread; beginPass makes it anew, so nothing of a
// pass reaches the next, and what a pass left stays readable until the next
// begins (SyncEngine::lastPassTimings). The master browser's answer to a
// member's tree is a pass without a beginning of its own and drops the copy
// failures of the last one itself. What outlives a pass stays in the engine:
// the baseline, the deletions kept for their answers (the automatic reports
// read them), the notice on the page and the names already reported there.

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QVector>

// Where a pass spent its time, in nanoseconds: loading the baseline (the
// state file read since the pass before, at start-up, after new settings or
// at the pass's start), the scans of both sides, the comparison, the copies
// (with conflict renames, new folders and the deletion proposals), the state
// write, and the pass from start to end.
struct PassTimings
{
    qint64 load = 0;
    qint64 scan = 0;
    qint64 compare = 0;
    qint64 copy = 0;
    qint64 write = 0;
    qint64 total = 0;
};

struct PassState
{
    struct CopyFailure
    {
        QString path;
        bool toDestination;
    };
    // Kept out of the new baseline, so the next pass tries them again.
    QVector<CopyFailure> copyFailures;
    // What a one-way job left as the destination holds it (the copies to the
    // source it does not make): no agreed version of both sides.
    QSet<QString> leftOnDestination;
    // Why the pass failed, or what a completed pass left out; endPass puts
    // it on the page.
    QString notice;
    PassTimings timings;
    QElapsedTimer clock;
    qint64 lapStart = 0;

    // Nanoseconds since the previous lap, or since the pass began.
    qint64 lap()
    {
        const qint64 now = clock.nsecsElapsed();
        const qint64 spent = now - lapStart;
        lapStart = now;
        return spent;
    }
};
