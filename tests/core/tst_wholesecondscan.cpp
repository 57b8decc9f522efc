// The rule of the sides that keep only whole seconds (a share, a cloud
// account, a vault): a listed file against its record, with or without the
// side's revision, and a file stamped in a second that the last scan or a
// recording spent on the side, which is looked at again once; the seconds
// as the scans and recordings leave them, and through the state file, which
// keeps them at version 3 and stays at version 2 (byte for byte) without;
// and the same rule in the scan of a local tree that keeps whole seconds (a
// FAT or exFAT drive, a user-space file system).

#include "core/CoreTestKnobs.h"
#include "core/Folder.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr qint64 Base = 1700000500;
std::atomic<qint64> clockNow{Base};

qint64 testClock()
{
    return clockNow.load();
}

QDateTime at(qint64 seconds, int msecs = 0)
{
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + msecs, Qt::UTC);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

bool writeStamped(const QString &path, const QByteArray &bytes, qint64 seconds, long nsec)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const struct timespec times[2] = {{seconds, nsec}, {seconds, nsec}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class tst_WholeSecondScan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { coreTestKnobs().clock.store(testClock); }
    void cleanupTestCase() { coreTestKnobs().clock.store(nullptr); }
    void init() { clockNow = Base; }

    void listedFileAgainstItsRecord_data();
    void listedFileAgainstItsRecord();
    void seconds();
    void scansAndRecordingsLeaveTheirSeconds();
    void recordKeepsTheNanoseconds();
    void localTreeInWholeSeconds_data();
    void localTreeInWholeSeconds();
    void stateFileKeepsTheSeconds();
    void damagedSecondsAreRefused_data();
    void damagedSecondsAreRefused();
};

void tst_WholeSecondScan::listedFileAgainstItsRecord_data()
{
    using R = WholeSecondScan::Revision;
    QTest::addColumn<QDateTime>("listed");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("revision");
    QTest::addColumn<bool>("unsettled"); // the record's second was spent by the last scan
    QTest::addColumn<int>("state");
    const QDateTime recorded = at(Base, 300);
    QTest::newRow("as recorded") << recorded << qint64(5) << int(R::Unknown) << false << int(Unchanged);
    QTest::newRow("same second, later")
        << at(Base, 900) << qint64(5) << int(R::Unknown) << false << int(Unchanged);
    QTest::newRow("other size") << recorded << qint64(6) << int(R::Same) << false << int(Modified);
    QTest::newRow("other second") << at(Base + 1) << qint64(5) << int(R::Same) << false << int(Modified);
    QTest::newRow("as recorded, in an unsettled second")
        << recorded << qint64(5) << int(R::Unknown) << true << int(Modified);
    QTest::newRow("as recorded, the revision says the same")
        << recorded << qint64(5) << int(R::Same) << true << int(Unchanged);
    QTest::newRow("as recorded, the revision says another")
        << recorded << qint64(5) << int(R::Changed) << false << int(Modified);
}

void tst_WholeSecondScan::listedFileAgainstItsRecord()
{
    QFETCH(QDateTime, listed);
    QFETCH(qint64, size);
    QFETCH(int, revision);
    QFETCH(bool, unsettled);
    QFETCH(int, state);
    Folder db;
    if (unsettled)
        db.unsettledSeconds.add(Base);
    // A record that came from the source's baseline carries its nanoseconds.
    db.files.insert("f.txt", FileEntry("f.txt", at(Base, 300), 5, Unchanged, 300000000));
    FileEntryList working = db.files;
    WholeSecondScan scan(db);
    scan.file(working, false, "f.txt", listed, size, WholeSecondScan::Revision(revision));
    const FileEntry e = working.value("f.txt");
    QCOMPARE(e.state, state);
    if (state == Modified) {
        QCOMPARE(e.modified, listed);
        QCOMPARE(e.size, size);
        QCOMPARE(e.nsec, -1);
    }
    // New names are New after a first scan, Unchanged in it.
    scan.file(working, false, "new.txt", listed, 1);
    QCOMPARE(working.value("new.txt").state, int(New));
    scan.file(working, true, "first.txt", listed, 1);
    QCOMPARE(working.value("first.txt").state, int(Unchanged));
}

void tst_WholeSecondScan::seconds()
{
    SecondsSeen s;
    QVERIFY(s.isEmpty() && !s.contains(Base));
    s.add(Base, Base + 2);
    s.add(Base + 3);  // touches: one range
    s.add(Base + 10); // apart
    s.add(Base - 5, Base - 5);
    QCOMPARE(s.ranges().size(), 3);
    QVERIFY(s.contains(Base + 3) && s.contains(Base + 10) && s.contains(Base - 5));
    QVERIFY(!s.contains(Base + 4) && !s.contains(Base + 9) && !s.contains(-1));
    // Past the bound the closest ranges join: seconds are only ever added.
    for (int i = 0; i < 3 * SecondsSeen::MaxRanges; ++i)
        s.add(Base + 100 + 3 * i);
    QCOMPARE(s.ranges().size(), SecondsSeen::MaxRanges);
    for (int i = 0; i < 3 * SecondsSeen::MaxRanges; ++i)
        QVERIFY(s.contains(Base + 100 + 3 * i));
    QVERIFY(s.contains(Base + 10) && s.contains(Base - 5));
}

// A completed scan leaves the seconds it ran in that files it found were
// stamped in (any other rewrite after the look carries a later second); what
// was unsettled before it has been looked at. A look at a file stamped in
// its own second adds that second, a record of a file gone or of the side's
// own write adds none; a tree that keeps nanoseconds notes none. A scan
// that does not commit changes nothing.
void tst_WholeSecondScan::scansAndRecordingsLeaveTheirSeconds()
{
    QTemporaryDir dir;
    Folder db;
    db.setup(dir.path(), {}, {}, {});
    db.unsettledSeconds.add(Base - 50);
    {
        WholeSecondScan failed(db);
        clockNow = Base + 1;
    }
    QVERIFY(db.unsettledSeconds.contains(Base - 50));
    WholeSecondScan scan(db);
    scan.file(db.files, true, "in.txt", QDateTime::fromSecsSinceEpoch(Base + 2, Qt::UTC), 1);
    scan.file(db.files, true, "older.txt", QDateTime::fromSecsSinceEpoch(Base - 7, Qt::UTC), 1);
    clockNow = Base + 3;
    scan.commit();
    QCOMPARE(db.unsettledSeconds.ranges(), (QVector<QPair<qint64, qint64>>{{Base + 2, Base + 2}}));

    clockNow = Base + 20;
    db.updateFile("gone.txt", Unchanged);
    QCOMPARE(db.unsettledSeconds.ranges(), (QVector<QPair<qint64, qint64>>{{Base + 2, Base + 2}}));
    QVERIFY(writeStamped(dir.filePath("now.txt"), "x", Base + 20, 0));
    db.updateFile("now.txt", Unchanged);
    QVERIFY(db.unsettledSeconds.contains(Base + 20));

    Folder local;
    local.subSecondTimes = true;
    local.setup(dir.path(), {}, {}, {});
    local.updateFile("now.txt", Unchanged);
    QVERIFY(local.unsettledSeconds.isEmpty());
}

// A file recorded after a copy, on a tree that keeps nanoseconds: the record
// carries them, so a rewrite within that second to the same size shows at
// the next scan.
void tst_WholeSecondScan::recordKeepsTheNanoseconds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f.txt");
    auto stamp = [&](const QByteArray &data, long nsec) {
        writeAll(path, data);
        const struct timespec times[2] = {{Base, nsec}, {Base, nsec}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    stamp("received", 0);
    Folder db;
    db.setup(dir.path(), {}, {}, {});
    db.update(false);
    QVERIFY(db.subSecondTimes);
    db.updateFile("f.txt", Unchanged);
    QCOMPARE(db.files.value("f.txt").nsec, 0);

    stamp("rewrite!", 500000000);
    db.update(false);
    QCOMPARE(db.files.value("f.txt").state, int(Modified));
}

void tst_WholeSecondScan::localTreeInWholeSeconds_data()
{
    QTest::addColumn<bool>("wholeSeconds");
    QTest::addColumn<qint64>("stamped"); // from the second of the scan that recorded the file
    QTest::addColumn<bool>("rescanFails");
    QTest::addColumn<int>("state");
    QTest::newRow("in the scan's second") << true << qint64(0) << false << int(Modified);
    // FAT stamps the even second below: a rewrite at T+1.5 reads as T.
    QTest::newRow("in the second before it") << true << qint64(-1) << false << int(Modified);
    QTest::newRow("two seconds before it") << true << qint64(-2) << false << int(Unchanged);
    QTest::newRow("in the second after it") << true << qint64(1) << false << int(Unchanged);
    QTest::newRow("in the scan's second, the rescan fails") << true << qint64(0) << true << int(Modified);
    // The nanoseconds tell; no second is left unsettled.
    QTest::newRow("on a tree that keeps nanoseconds") << false << qint64(0) << false << int(Modified);
}

// A file recorded by the scan of second T, rewritten to the same size and
// stamped in the same second: the next scan counts it Modified once, the
// one after it Unchanged. A rescan that fails leaves the seconds for the
// next one.
void tst_WholeSecondScan::localTreeInWholeSeconds()
{
    QFETCH(bool, wholeSeconds);
    QFETCH(qint64, stamped);
    QFETCH(bool, rescanFails);
    QFETCH(int, state);
    QTemporaryDir dir;
    const QString path = dir.filePath("f.txt");
    if (wholeSeconds)
        coreTestKnobs().wholeSecondRoots.set({dir.path()});
    auto cleanup = qScopeGuard([] {
        coreTestKnobs().wholeSecondRoots.set({});
        coreTestKnobs().failingListings.set({});
    });
    QVERIFY(writeStamped(path, "version A", Base + stamped, 200000000));
    Folder db;
    db.setup(dir.path(), {}, {}, {});
    db.update(false);
    QCOMPARE(db.subSecondTimes, !wholeSeconds);
    QCOMPARE(db.files.value("f.txt").state, int(Unchanged));
    const SecondsSeen recorded = db.unsettledSeconds;

    QVERIFY(writeStamped(path, "version B", Base + stamped, 700000000));
    clockNow = Base + 5;
    if (rescanFails) {
        coreTestKnobs().failingListings.set({dir.path() + "/"});
        db.update(false);
        QCOMPARE(db.unreadFolders, QStringList{QString()});
        QCOMPARE(db.files.value("f.txt").state, int(Unchanged));
        QCOMPARE(db.unsettledSeconds, recorded);
        coreTestKnobs().failingListings.set({});
        clockNow = Base + 6;
    }
    db.update(false);
    QCOMPARE(db.files.value("f.txt").state, state);
    // No file is stamped in the seconds the rescan ran in.
    QVERIFY(db.unsettledSeconds.isEmpty());

    clockNow = Base + 10;
    db.update(false);
    QCOMPARE(db.files.value("f.txt").state, int(Unchanged));
}

void tst_WholeSecondScan::stateFileKeepsTheSeconds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("job.sync");
    Folder db;
    db.files.insert("a.txt", FileEntry("a.txt", at(Base), 3, Unchanged, 5));
    db.folders.insert("d", FolderEntry("d", at(Base - 10), Unchanged));
    QCOMPARE(db.writeState(path), 0);
    const QByteArray version2 = readAll(path);
    QCOMPARE(version2.left(4), QByteArray("\0\0\0\2", 4));

    db.unsettledSeconds.add(Base, Base + 2);
    db.unsettledSeconds.add(Base + 40);
    QCOMPARE(db.writeState(path), 0);
    const QByteArray version3 = readAll(path);
    QCOMPARE(version3.left(8), QByteArray("\0\0\0\3\0\0\0\2", 8));
    // The rest is version 2's body.
    QCOMPARE(version3.mid(8 + 32), version2.mid(4));

    Folder back;
    Folder::StateImage image;
    QCOMPARE(back.readState(path, false, image), 0);
    QCOMPARE(back.unsettledSeconds, db.unsettledSeconds);
    QCOMPARE(back.files.value("a.txt").nsec, 5);
    QVERIFY(back.folders.contains("d"));
    Folder taker;
    QVERIFY(taker.takeState(image, path, false));
    QCOMPARE(taker.unsettledSeconds, db.unsettledSeconds);

    // A version 2 file leaves no seconds, whatever the database held.
    writeAll(path, version2);
    QCOMPARE(back.readState(path, false), 0);
    QVERIFY(back.unsettledSeconds.isEmpty());
    QCOMPARE(back.files.size(), 1);
}

void tst_WholeSecondScan::damagedSecondsAreRefused_data()
{
    QTest::addColumn<QByteArray>("seconds");
    auto s64 = [](qint64 v) {
        QByteArray b(8, '\0');
        qToBigEndian(v, b.data());
        return b;
    };
    auto u32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToBigEndian(v, b.data());
        return b;
    };
    QTest::newRow("first after last") << u32(1) + s64(Base + 1) + s64(Base);
    QTest::newRow("before 1970") << u32(1) + s64(-5) + s64(Base);
    QTest::newRow("out of order") << u32(2) + s64(Base + 10) + s64(Base + 10) + s64(Base) + s64(Base);
    QTest::newRow("touching ranges") << u32(2) + s64(Base) + s64(Base) + s64(Base + 1) + s64(Base + 1);
    QTest::newRow("past any clock") << u32(1) + s64(Base) + s64(std::numeric_limits<qint64>::max());
    QTest::newRow("too many ranges") << u32(SecondsSeen::MaxRanges + 1);
    QTest::newRow("cut short") << u32(1) + s64(Base);
}

// A damaged file is refused whole, by both readers, and the tables and
// seconds stay as they were.
void tst_WholeSecondScan::damagedSecondsAreRefused()
{
    QFETCH(QByteArray, seconds);
    QTemporaryDir dir;
    const QString path = dir.filePath("job.sync");
    Folder db;
    db.files.insert("a.txt", FileEntry("a.txt", at(Base), 3, Unchanged));
    QCOMPARE(db.writeState(path), 0);
    const QByteArray body = readAll(path).mid(4);
    writeAll(path, QByteArray("\0\0\0\3", 4) + seconds + body);

    Folder back;
    back.unsettledSeconds.add(Base - 7);
    back.files.insert("kept.txt", FileEntry("kept.txt", at(Base), 1, Unchanged));
    QCOMPARE(back.readState(path, false), 1);
    QVERIFY(back.files.contains("kept.txt") && !back.files.contains("a.txt"));
    QVERIFY(back.unsettledSeconds.contains(Base - 7));
}

QTEST_GUILESS_MAIN(tst_WholeSecondScan)
#include "tst_wholesecondscan.moc"
