// When a job's interval or schedule comes due (Schedule.h).

#include "engine/Schedule.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace {

// A step back of the wall clock at most this long (seconds) is waited out by
// the triggers of an hour of the day: a run that came due just before it
// does not come due again. Longer ones re-base them at the new time.
constexpr qint64 WaitedOutSeconds = 5 * 60;
// Readings of whole seconds taken a moment apart differ by up to a second
// from the steady clock's count; a wall clock that runs slow by more than
// this between two looks was set back.
constexpr qint64 Rounding = 2;

class SystemClock : public ScheduleClock
{
public:
    SystemClock() { steady.start(); }
    qint64 wallSeconds() const override { return QDateTime::currentSecsSinceEpoch(); }
    qint64 steadyMs() const override { return steady.elapsed(); }

private:
    // CLOCK_MONOTONIC: slewed as the wall clock is, never stepped.
    QElapsedTimer steady;
};

} // namespace

ScheduleClock::~ScheduleClock() = default;

std::shared_ptr<ScheduleClock> ScheduleClock::system()
{
    static const std::shared_ptr<ScheduleClock> clock = std::make_shared<SystemClock>();
    return clock;
}

Schedule::Schedule(std::shared_ptr<ScheduleClock> clock)
{
    setClock(std::move(clock));
}

void Schedule::setClock(std::shared_ptr<ScheduleClock> clock)
{
    clockSource = std::move(clock);
    lastWall = clockSource->wallSeconds();
    lastSteady = clockSource->steadyMs();
    referenceTime = lastWall;
    countedInterval = countedClockFace = lastWall;
}

qint64 Schedule::observe()
{
    const qint64 wall = clockSource->wallSeconds();
    const qint64 steady = clockSource->steadyMs();
    const qint64 elapsed = qMax<qint64>(0, steady - lastSteady) / 1000;
    const qint64 drift = wall - (lastWall + elapsed);
    lastWall = wall;
    lastSteady = steady;
    if (drift <= -Rounding) {
        // Set back: the interval keeps its pace in time truly gone by, so
        // its base and what it counted move with the clock. The hours of a
        // day are readings of the clock: after a long step back the next
        // one is the next the new clock shows.
        referenceTime += drift;
        countedInterval += drift;
        if (-drift > WaitedOutSeconds)
            countedClockFace += drift;
    }
    // Set forward, or a computer that slept: nothing moves, and the moments
    // skipped are due once, in the look that finds them.
    return wall;
}

bool Schedule::due(const SyncEntry &entry)
{
    const qint64 wall = observe();
    const qint64 from = entry.trigger == SyncTrigger::Interval ? countedInterval : countedClockFace;
    countedInterval = qMax(countedInterval, wall);
    countedClockFace = qMax(countedClockFace, wall);
    return isDueBetween(entry, referenceTime, from, wall);
}

void Schedule::caughtUp()
{
    const qint64 wall = observe();
    countedInterval = qMax(countedInterval, wall);
    countedClockFace = qMax(countedClockFace, wall);
}

int Schedule::scheduledHour(int hour, int amPm)
{
    // An hour past 12 was entered as a 24-hour value; 12 AM is midnight.
    if (hour > 12)
        return hour % 24;
    return hour % 12 + (amPm == 1 ? 12 : 0);
}

bool Schedule::isDueBetween(const SyncEntry &e, qint64 reference, qint64 from, qint64 to)
{
    if (to <= from)
        return false;
    switch (e.trigger) {
    case SyncTrigger::Interval: {
        if (e.intervalMinutes <= 0)
            return false;
        const qint64 period = 60ll * e.intervalMinutes;
        // The last due moment at or before `to`, counted from the reference.
        if (to < reference)
            return false;
        const qint64 last = to - (to - reference) % period;
        return last > from;
    }
    case SyncTrigger::Hourly:
    case SyncTrigger::Daily:
    case SyncTrigger::Weekly: {
        // A week is the longest cycle; an older start adds nothing.
        const qint64 week = 7 * 24 * 3600;
        if (to - from > week)
            from = to - week;
        const qint64 first = (qMax<qint64>(from, 0) / 60 + 1) * 60;
        if (e.trigger == SyncTrigger::Hourly) {
            for (qint64 t = first; t <= to; t += 60) {
                if (QDateTime::fromSecsSinceEpoch(t).time().minute() == e.minute)
                    return true;
            }
            return false;
        }
        // A day's run is due at the first moment of that day whose clock
        // reads the scheduled time or later: on the day the clock skips
        // that hour it runs as the clock jumps past it, and on the day the
        // hour comes twice only the first time.
        const QTime scheduled(scheduledHour(e.hour, e.amPm), e.minute);
        if (!scheduled.isValid())
            return false;
        auto localAt = [](qint64 t) { return QDateTime::fromSecsSinceEpoch(t); };
        for (qint64 t = first; t <= to; t += 60) {
            const QDateTime local = localAt(t);
            if (local.time() < scheduled)
                continue;
            const QDateTime before = localAt(t - 60);
            if (before.date() == local.date() && before.time() >= scheduled)
                continue;
            // The clock went back past the scheduled time earlier that day
            // (the hour that comes twice): the day has had its run.
            bool ranToday = false;
            for (qint64 back = 2; back <= 3 * 60 && !ranToday; ++back) {
                const QDateTime earlier = localAt(t - 60 * back);
                if (earlier.date() != local.date())
                    break;
                ranToday = earlier.time() >= scheduled;
            }
            if (ranToday)
                continue;
            if (e.trigger == SyncTrigger::Daily || (e.weekdays & (1 << (local.date().dayOfWeek() - 1))))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}
