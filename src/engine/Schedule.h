#pragma once
// When a job's interval or schedule comes due. The engine asks once a
// heartbeat; the schedule answers whether a due moment fell since it last
// asked, judged on two clocks: the wall clock, whose readings name the due
// moments (an hour of a day, the interval's multiples since the job began),
// and a steady clock that no one sets, which says how much time truly went
// by. Where the two disagree the wall clock was moved or the computer slept:
// - a wall clock set forward, or a computer that woke up, gives one run for
//   the moments skipped, not one per moment;
// - a wall clock set back re-bases the schedule at the new time: the next due
//   moment is found from the new reading (the interval keeps its pace in
//   time truly gone by), rather than waiting until the clock reaches the
//   latest time it had shown. A step back of a few minutes only, after which
//   an hour of the day would come round a second time, is waited out.
//
// The clock is given to the schedule, so a test moves the wall clock where
// it wants. Used on the job's thread only.

#include "core/SyncEntry.h"

#include <QtGlobal>

#include <memory>

class ScheduleClock
{
public:
    virtual ~ScheduleClock();
    // Seconds since 1970 UTC as the machine's clock now reads; may be set
    // either way at any time.
    virtual qint64 wallSeconds() const = 0;
    // Milliseconds of a clock that only runs forward and is never set (it
    // may stand still while the computer sleeps).
    virtual qint64 steadyMs() const = 0;

    // The machine's clocks.
    static std::shared_ptr<ScheduleClock> system();
};

class Schedule
{
public:
    explicit Schedule(std::shared_ptr<ScheduleClock> clock = ScheduleClock::system());

    // Starts over on another clock, as a new engine would.
    void setClock(std::shared_ptr<ScheduleClock> clock);
    const ScheduleClock &clock() const { return *clockSource; }

    // A due moment of the record's trigger fell since the previous call (at
    // most one answer true per call).
    bool due(const SyncEntry &entry);
    // The moments up to now count as past without a run (a pass just ended;
    // what fell due while it ran is not caught up).
    void caughtUp();

    // The base of the Interval trigger on the wall clock.
    qint64 reference() const { return referenceTime; }

    // Whether a moment in (from, to] is due for the record's trigger, with
    // reference the base of the Interval trigger (seconds since 1970).
    static bool isDueBetween(const SyncEntry &entry, qint64 reference, qint64 from, qint64 to);
    // The hour of the day (0-23) that a record's hour and AM/PM choice stand for.
    static int scheduledHour(int hour, int amPm);

private:
    // Reads both clocks and settles a move of the wall clock since the last
    // reading; returns the wall reading.
    qint64 observe();

    std::shared_ptr<ScheduleClock> clockSource;
    qint64 referenceTime = 0;
    // The wall and steady readings of the last look.
    qint64 lastWall = 0;
    qint64 lastSteady = 0;
    // The latest wall second whose due moments have been counted, for the
    // interval and for the hours of a day (which wait out a short step back).
    qint64 countedInterval = 0;
    qint64 countedClockFace = 0;
};
