// The shared readers of outside bytes: the one date reader (every date comes
// out in UTC; zone specs that would crash the next write are refused) and
// the count and list readers, through the entry operators that use them.

#include "core/DataStream.h"
#include "core/FileEntry.h"
#include "core/FolderEntry.h"

#include <QTimeZone>
#include <QtTest>

namespace {

// Builds a date by hand in the layout QDataStream uses for QDateTime: 8 bytes of Julian day, 4 of
// milliseconds since midnight, 1 of timeSpec, 13 in all. This allows combinations that a QDateTime
// object would never write. The tail holds what follows timeSpec 2 (an offset in seconds) or 3 (a
// zone name).
QByteArray dateBytes(qint64 julianDay, quint32 msecs, qint8 timeSpec, const QByteArray &tail = QByteArray())
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << julianDay << msecs << timeSpec;
    return bytes + tail;
}

// The bytes keep the time's own spec, so one instant gives different bytes as UTC, local time or
// offset.
QByteArray streamed(const QDateTime &time)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << time;
    return bytes;
}

// A valid day, so that a refused row fails for the field it changes and not for its date.
const qint64 Day2020 = QDate(2020, 5, 30).toJulianDay();

} // namespace

// Qt Test runs each test slot once per row of the slot with the same name plus _data; QFETCH picks
// up the columns by name.
class TestReaders : public QObject
{
    Q_OBJECT

private slots:
    // Runs before any row is built. Berlin is two hours ahead of UTC in May, so the "local" row
    // holds 12:00 for 10:00 UTC, and a reader that skipped the conversion would fail even on a
    // machine set to UTC.
    void initTestCase() { qputenv("TZ", "Europe/Berlin"); }

    void datesComeOutInUtc_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime utc(QDate(2020, 5, 30), QTime(10, 0), Qt::UTC);
        QTest::newRow("utc") << streamed(utc) << utc;
        // Vault indexes of other writers hold local times.
        QTest::newRow("local") << streamed(utc.toLocalTime()) << utc;
        // The same instant written as 05:00 at five hours behind UTC.
        QTest::newRow("offset") << streamed(utc.toOffsetFromUtc(-5 * 3600)) << utc;
        QTest::newRow("null") << streamed(QDateTime()) << QDateTime();
        // About 4.6e18 ms, half of what qint64 holds: very late, yet still countable in
        // milliseconds, unlike the "beyond milliseconds" row below.
        const QDateTime last =
            QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::max() / 2, Qt::UTC);
        QTest::newRow("far future") << streamed(last) << last;
    }

    void datesComeOutInUtc()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QDateTime, expected);
        DataStream in(bytes);
        // Starts from a valid time, so the "null" row passes only if the reader really overwrites
        // it.
        QDateTime read = QDateTime::currentDateTime();
        QVERIFY(DataStream::readDateTime(in, read));
        QCOMPARE(in.status(), QDataStream::Ok);
        // The offset after the timeSpec must be consumed too, or the next field in a stream would
        // start in the wrong place.
        QVERIFY(in.atEnd());
        QCOMPARE(read, expected);
        // QDateTime compares instants, so the comparison above would also accept a local time; the
        // spec needs its own check. The null date is exempt.
        QVERIFY(!read.isValid() || read.timeSpec() == Qt::UTC);
        // Written back, it reads the same (a zone timeSpec crashed here).
        DataStream again(streamed(read));
        QDateTime back;
        QVERIFY(DataStream::readDateTime(again, back));
        QCOMPARE(back, read);
    }

    void impossibleDatesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray zone;
        {
            DataStream out(&zone, QIODevice::WriteOnly);
            out << QString(QStringLiteral("Nowhere/Zone"));
        }
        // The toolkit reads the timeSpec byte modulo 4: 64 values mean "zone".
        QTest::newRow("unknown zone") << dateBytes(Day2020, 0, 3, zone);
        // The low two bits of both -1 and 127 are 3, the zone spec; those of 4 below are 0, local
        // time.
        QTest::newRow("zone alias -1") << dateBytes(Day2020, 0, -1, zone);
        QTest::newRow("zone alias 127") << dateBytes(Day2020, 0, 127, zone);
        QTest::newRow("local alias 4") << dateBytes(Day2020, 0, 4);
        // 0x00020000 is 131072 seconds, more than 36 hours.
        QTest::newRow("offset beyond any zone") << dateBytes(Day2020, 0, 2, QByteArray::fromHex("00020000"));
        // A day has 86400000 ms, so the last valid value is 86399999.
        QTest::newRow("time past midnight") << dateBytes(Day2020, 86400000, 1);
        QTest::newRow("null date, a time") << dateBytes(std::numeric_limits<qint64>::min(), 5, 1);
        QTest::newRow("a date, null time") << dateBytes(Day2020, 0xFFFFFFFFu, 1);
        // 2e11 days of 86400000 ms make about 1.7e19 ms, past the qint64 limit of about 9.2e18.
        QTest::newRow("beyond milliseconds") << dateBytes(Q_INT64_C(200000000000), 0, 1);
        // Drops the last of the 13 bytes, the timeSpec.
        QTest::newRow("cut short") << dateBytes(Day2020, 0, 1).left(12);
    }

    void impossibleDatesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        const QDateTime before(QDate(2001, 1, 1), QTime(1, 1), Qt::UTC);
        QDateTime read = before;
        DataStream in(bytes);
        QVERIFY(!DataStream::readDateTime(in, read));
        QVERIFY(in.status() != QDataStream::Ok);
        // A refusal must leave the caller's value as it was, besides returning false and marking
        // the stream as failed.
        QCOMPARE(read, before);
    }

    // The state file and the peer tree data read their entries through these.
    void entriesRefuseWhatNoWriterProduces_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("accepted");
        const QDateTime utc(QDate(2020, 5, 30), QTime(10, 0), Qt::UTC);
        const auto file = [](const QDateTime &time, qint64 size, qint32 state) {
            QByteArray bytes;
            DataStream out(&bytes, QIODevice::WriteOnly);
            out << QStringLiteral("a/b.txt") << time << size << state;
            return bytes;
        };
        // Takes the time as raw bytes, so that a row can pass one made by dateBytes.
        const auto folder = [](const QByteArray &time, qint32 state) {
            QByteArray bytes;
            DataStream out(&bytes, QIODevice::WriteOnly);
            out << QStringLiteral("a");
            bytes += time;
            // A second stream opened for appending: the first one's position is still just after
            // the path, so writing the state through it would overwrite the time.
            DataStream tail(&bytes, QIODevice::Append);
            tail << state;
            return bytes;
        };
        QTest::newRow("file") << file(utc, 5, Modified) << false << true;
        QTest::newRow("local file time") << file(utc.toLocalTime(), 5, New) << false << true;
        QTest::newRow("negative size") << file(utc, -1, Unchanged) << false << false;
        QTest::newRow("unknown file state") << file(utc, 5, 3) << false << false;
        QTest::newRow("folder") << folder(streamed(utc), Deleted) << true << true;
        QTest::newRow("unknown folder state") << folder(streamed(utc), 8) << true << false;
        QTest::newRow("folder time in a zone")
            << folder(dateBytes(Day2020, 0, 3, QByteArray::fromHex("00000000")), New) << true << false;
    }

    void entriesRefuseWhatNoWriterProduces()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, folder);
        QFETCH(bool, accepted);
        DataStream in(bytes);
        if (folder) {
            // The placeholder values show whether a refused read has touched the entry.
            FolderEntry entry(QStringLiteral("kept"), QDateTime(), Unchanged);
            in >> entry;
            QCOMPARE(in.status() == QDataStream::Ok, accepted);
            QCOMPARE(entry.relPath, accepted ? QStringLiteral("a") : QStringLiteral("kept"));
            QVERIFY(!entry.modified.isValid() || entry.modified.timeSpec() == Qt::UTC);
        } else {
            FileEntry entry(QStringLiteral("kept"), QDateTime(), 1, Unchanged);
            in >> entry;
            QCOMPARE(in.status() == QDataStream::Ok, accepted);
            QCOMPARE(entry.relPath, accepted ? QStringLiteral("a/b.txt") : QStringLiteral("kept"));
            // Size 1 is the placeholder and 5 the written size, so the "negative size" row must
            // leave 1.
            QCOMPARE(entry.size, accepted ? qint64(5) : qint64(1));
            QVERIFY(!entry.modified.isValid() || entry.modified.timeSpec() == Qt::UTC);
        }
    }

    void textsAreCheckedAgainstTheBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        QByteArray written;
        {
            DataStream out(&written, QIODevice::WriteOnly);
            out << QStringLiteral("Größe ✓") << QString() << QString(QLatin1String(""));
        }
        QTest::newRow("texts as written") << written << true;
        // The toolkit's reader allocated a megabyte for this before failing.
        QTest::newRow("length beyond the data") << QByteArray::fromHex("7ffffffe0041") << false;
        // The length counts bytes of UTF-16, two to a unit, so 3 can't be a whole text.
        QTest::newRow("odd length") << QByteArray::fromHex("000000030041") << false;
    }

    void textsAreCheckedAgainstTheBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        DataStream ours(bytes);
        DataStream toolkit(bytes);
        // Both streams walk the same bytes in step, with Qt's own reader as the reference for each
        // accepted text.
        while (!ours.atEnd() && ours.status() == QDataStream::Ok) {
            QString mine = QStringLiteral("kept");
            QString theirs;
            const bool read = DataStream::readString(ours, mine);
            toolkit >> theirs;
            QCOMPARE(read, accepted);
            if (!read) {
                QCOMPARE(mine, QStringLiteral("kept"));
                break;
            }
            QCOMPARE(mine, theirs);
            // QString treats null and empty as equal, so the difference has to be checked
            // separately.
            QCOMPARE(mine.isNull(), theirs.isNull());
        }
    }

    void listCountsAreCheckedAgainstTheBytes()
    {
        // Two strings declared, one present: refused, the list unchanged.
        QByteArray bytes;
        {
            DataStream out(&bytes, QIODevice::WriteOnly);
            // "x" takes 6 bytes, 4 of length and 2 of text, which leaves nothing for the second
            // string.
            out << quint32(2) << QStringLiteral("x");
        }
        QStringList list{QStringLiteral("kept")};
        DataStream in(bytes);
        QVERIFY(!DataStream::readStringList(in, list));
        QCOMPARE(list, QStringList{QStringLiteral("kept")});

        // A count no data could fill is refused before anything is read.
        DataStream huge(QByteArray::fromHex("7fffffff00000000"));
        quint32 count = 0;
        // The count is 2147483647 and only four bytes follow it. The caller's count must stay 0,
        // so it can't be used by mistake to reserve memory.
        QVERIFY(!DataStream::readCount(huge, count, 4));
        QCOMPARE(count, 0u);
    }
};

// Supplies main(). The class is declared in a source file, so its moc output has to be included
// here, after the declaration.
QTEST_MAIN(TestReaders)
#include "tst_readers.moc"
