// When a job's interval or schedule is due: a table of (trigger, previous
// heartbeat, this heartbeat) rows in local time. A due moment counts once,
// in the first heartbeat after it, even when no heartbeat landed in its
// second. A wall clock moved either way, or a computer that slept, never
// stops a schedule nor runs it more than once for the moments it skipped.

#include "engine/Schedule.h"
#include "engine/SyncEngine.h"

#include <QtTest>

#include <ctime>

class tst_Schedule : public QObject
{
    Q_OBJECT

private slots:
    void due_data();
    void due();
    void hours_data();
    void hours();
    void onceOnDaysTheClockChanges_data();
    void onceOnDaysTheClockChanges();
    void clockMoves_data();
    void clockMoves();
    void engineAsksItsClock();
};

namespace {

// 2026-03-02 is a Monday.
uint local(int day, int h, int m, int s)
{
    return QDateTime(QDate(2026, 3, day), QTime(h, m, s)).toTime_t();
}

// Clocks a test sets: the wall clock where the test puts it, the steady clock
// counting the seconds the heartbeats tick.
class SteppedClock : public ScheduleClock
{
public:
    explicit SteppedClock(qint64 wall) : wall(wall) {}
    qint64 wallSeconds() const override { return wall; }
    qint64 steadyMs() const override { return steady; }
    void tick()
    {
        ++wall;
        steady += 1000;
    }
    qint64 wall;
    qint64 steady = 0;
};

SyncEntry scheduledJob(int trigger)
{
    SyncEntry job;
    job.trigger = trigger;
    job.intervalMinutes = 10;
    job.minute = 15;
    job.hour = 3;
    job.amPm = 1;     // 15:00
    job.weekdays = 1; // Monday
    return job;
}

} // namespace

void tst_Schedule::due_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<int>("interval");
    QTest::addColumn<uint>("from");
    QTest::addColumn<uint>("to");
    QTest::addColumn<bool>("expected");

    const uint ref = local(2, 10, 0, 0);
    QTest::newRow("interval: due second") << 8 << 1 << ref + 59 << ref + 60 << true;
    // Timer jitter: no heartbeat in the due second, the next one catches it.
    QTest::newRow("interval: due second skipped") << 8 << 1 << ref + 59 << ref + 61 << true;
    QTest::newRow("interval: not twice") << 8 << 1 << ref + 60 << ref + 61 << false;
    QTest::newRow("interval: between moments") << 8 << 2 << ref + 60 << ref + 61 << false;
    QTest::newRow("interval: the creation second is not due") << 8 << 1 << ref << ref + 1 << false;
    QTest::newRow("interval: invalid") << 8 << 0 << ref + 59 << ref + 60 << false;
    QTest::newRow("hourly: at :15") << 16 << 0 << local(2, 9, 14, 59) << local(2, 9, 15, 0) << true;
    QTest::newRow("hourly: :15 skipped") << 16 << 0 << local(2, 9, 14, 59) << local(2, 9, 15, 1) << true;
    QTest::newRow("hourly: not twice") << 16 << 0 << local(2, 9, 15, 0) << local(2, 9, 15, 1) << false;
    QTest::newRow("hourly: other minute") << 16 << 0 << local(2, 9, 15, 1) << local(2, 9, 16, 0) << false;
    QTest::newRow("daily: its hour") << 32 << 0 << local(2, 15, 14, 59) << local(2, 15, 15, 0) << true;
    QTest::newRow("daily: other hour") << 32 << 0 << local(2, 3, 14, 59) << local(2, 3, 15, 0) << false;
    QTest::newRow("weekly: Monday") << 64 << 0 << local(2, 15, 14, 59) << local(2, 15, 15, 0) << true;
    QTest::newRow("weekly: Tuesday") << 64 << 0 << local(3, 15, 14, 59) << local(3, 15, 15, 0) << false;
    QTest::newRow("manual never") << 1 << 0 << local(2, 15, 14, 59) << local(2, 15, 15, 0) << false;
}

void tst_Schedule::due()
{
    QFETCH(int, trigger);
    QFETCH(int, interval);
    QFETCH(uint, from);
    QFETCH(uint, to);
    QFETCH(bool, expected);

    SyncEntry job;
    job.trigger = trigger;
    job.intervalMinutes = interval;
    job.minute = 15;
    job.hour = 3;
    job.amPm = 1;     // 15:00
    job.weekdays = 1; // Monday
    QCOMPARE(Schedule::isDueBetween(job, local(2, 10, 0, 0), from, to), expected);
}

void tst_Schedule::hours_data()
{
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("amPm");
    QTest::addColumn<int>("expected");
    QTest::newRow("12 AM is midnight") << 12 << 0 << 0;
    QTest::newRow("12 PM is noon") << 12 << 1 << 12;
    QTest::newRow("3 PM") << 3 << 1 << 15;
    QTest::newRow("0 AM") << 0 << 0 << 0;
    QTest::newRow("entered as 24-hour value") << 15 << 0 << 15;
}

void tst_Schedule::hours()
{
    QFETCH(int, hour);
    QFETCH(int, amPm);
    QFETCH(int, expected);
    QCOMPARE(Schedule::scheduledHour(hour, amPm), expected);
}

void tst_Schedule::onceOnDaysTheClockChanges_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    // In Berlin 02:00-03:00 is skipped on 2026-03-29 and comes twice on
    // 2026-10-25; 2026-03-29 and 2026-10-25 are Sundays.
    const QDate spring(2026, 3, 29), autumn(2026, 10, 25);
    QTest::newRow("daily, skipped hour") << 32 << spring << 2 << 30;
    QTest::newRow("daily, hour that comes twice") << 32 << autumn << 2 << 30;
    QTest::newRow("daily, on the hour that comes twice") << 32 << autumn << 2 << 0;
    QTest::newRow("daily, after the change") << 32 << autumn << 3 << 0;
    QTest::newRow("weekly, skipped hour") << 64 << spring << 2 << 30;
    QTest::newRow("weekly, hour that comes twice") << 64 << autumn << 2 << 30;
}

void tst_Schedule::onceOnDaysTheClockChanges()
{
    QFETCH(int, trigger);
    QFETCH(QDate, day);
    QFETCH(int, hour);
    QFETCH(int, minute);
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();

    SyncEntry job;
    job.trigger = trigger;
    job.hour = hour;
    job.amPm = 0;
    job.minute = minute;
    job.weekdays = 1 << 6; // Sunday
    // Heartbeats every few seconds across the whole day, as the engine
    // asks: each asks for the moments since the one before.
    const uint start = QDateTime(day, QTime(0, 0)).toTime_t();
    const uint end = QDateTime(day.addDays(1), QTime(0, 0)).toTime_t();
    int runs = 0;
    for (uint t = start; t < end; t += 7)
        runs += Schedule::isDueBetween(job, start, t, t + 7) ? 1 : 0;

    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
    QCOMPARE(runs, 1);
}

void tst_Schedule::clockMoves_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QDateTime>("moveAt");
    QTest::addColumn<int>("move");
    QTest::addColumn<QDateTime>("expected");

    // Every job began at Monday 15:14:00 and ran at its moments before the
    // move: the interval (10 minutes) at 15:24, the others at 15:15.
    const auto at = [](int day, int h, int m, int s) {
        return QDateTime::fromSecsSinceEpoch(local(day, h, m, s));
    };
    const QDateTime moveAt = at(2, 15, 30, 30);
    const int hour = 3600;
    const int day = 24 * hour;
    // Set back (a clock that was ahead put right): the next due moment of
    // the new clock; the interval keeps its pace in time gone by.
    QTest::newRow("interval, back an hour") << 8 << moveAt << -hour << at(2, 14, 34, 0);
    QTest::newRow("hourly, back an hour") << 16 << moveAt << -hour << at(2, 15, 15, 0);
    QTest::newRow("daily, back an hour") << 32 << moveAt << -hour << at(2, 15, 15, 0);
    QTest::newRow("weekly, back an hour") << 64 << moveAt << -hour << at(2, 15, 15, 0);
    QTest::newRow("interval, back a day") << 8 << moveAt << -day << at(1, 15, 34, 0);
    QTest::newRow("hourly, back a day") << 16 << moveAt << -day << at(1, 16, 15, 0);
    QTest::newRow("daily, back a day") << 32 << moveAt << -day << at(2, 15, 15, 0);
    QTest::newRow("weekly, back a day") << 64 << moveAt << -day << at(2, 15, 15, 0);
    // A few minutes back just after a run: that moment does not come again.
    QTest::newRow("hourly, back 2 minutes after its run")
        << 16 << at(2, 15, 15, 30) << -120 << at(2, 16, 15, 0);
    QTest::newRow("interval, back 2 minutes") << 8 << moveAt << -120 << at(2, 15, 32, 0);
    // Forward, or asleep for three days (a suspended computer's steady clock
    // stands still, as for a clock set forward): one run for what was
    // skipped, in the first look after it, then the moments as before.
    QTest::newRow("interval, forward an hour") << 8 << moveAt << hour << at(2, 16, 30, 30);
    QTest::newRow("hourly, three days asleep") << 16 << moveAt << 3 * day << at(5, 15, 30, 30);
    QTest::newRow("weekly, three days asleep, no Monday") << 64 << moveAt << 3 * day << at(9, 15, 15, 0);
}

void tst_Schedule::clockMoves()
{
    QFETCH(int, trigger);
    QFETCH(QDateTime, moveAt);
    QFETCH(int, move);
    QFETCH(QDateTime, expected);

    const SyncEntry job = scheduledJob(trigger);
    auto clock = std::make_shared<SteppedClock>(local(2, 15, 14, 0));
    Schedule schedule(clock);
    // A heartbeat every second; each asks once.
    int runs = 0;
    while (clock->wall < moveAt.toSecsSinceEpoch()) {
        clock->tick();
        runs += schedule.due(job) ? 1 : 0;
    }
    QCOMPARE(runs, 1);

    // The wall clock is set, or the computer sleeps: the steady clock does
    // not count the move.
    clock->wall += move;
    const qint64 end = expected.toSecsSinceEpoch() + 2 * 3600;
    QDateTime first;
    runs = 0;
    for (bool ran = schedule.due(job); clock->wall <= end; clock->tick(), ran = schedule.due(job)) {
        if (!ran)
            continue;
        if (!first.isValid())
            first = QDateTime::fromSecsSinceEpoch(clock->wall);
        if (clock->wall <= expected.toSecsSinceEpoch() + 60)
            ++runs;
    }
    QCOMPARE(first, expected);
    // Once, not again in the next minute.
    QCOMPARE(runs, 1);
}

void tst_Schedule::engineAsksItsClock()
{
    // The engine's trigger test reads the clock it is given.
    SyncEntry job = scheduledJob(8);
    job.intervalMinutes = 1;
    SyncEngine engine(job);
    auto clock = std::make_shared<SteppedClock>(local(2, 15, 14, 0));
    engine.setScheduleClock(clock);
    int runs = 0;
    for (int s = 0; s < 90; ++s) {
        clock->tick();
        runs += engine.ShouldSync() ? 1 : 0;
    }
    QCOMPARE(runs, 1);
    clock->wall -= 3600;
    for (int s = 0; s < 30; ++s) {
        clock->tick();
        runs += engine.ShouldSync() ? 1 : 0;
    }
    // 120 s after its start, an hour earlier on the new clock.
    QCOMPARE(runs, 2);
}

QTEST_GUILESS_MAIN(tst_Schedule)
#include "tst_schedule.moc"
