// When a job's interval or schedule is due: a table of (trigger, previous
// heartbeat, this heartbeat) rows in local time. A due moment counts once,
// in the first heartbeat after it, even when no heartbeat landed in its
// second.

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
};

namespace {

// 2026-03-02 is a Monday.
uint local(int day, int h, int m, int s)
{
    return QDateTime(QDate(2026, 3, day), QTime(h, m, s)).toTime_t();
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
    QCOMPARE(SyncEngine::isDueBetween(job, local(2, 10, 0, 0), from, to), expected);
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
    QCOMPARE(SyncEngine::scheduledHour(hour, amPm), expected);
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
        runs += SyncEngine::isDueBetween(job, start, t, t + 7) ? 1 : 0;

    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
    QCOMPARE(runs, 1);
}

QTEST_GUILESS_MAIN(tst_Schedule)
#include "tst_schedule.moc"
