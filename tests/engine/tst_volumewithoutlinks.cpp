// Jobs onto volumes that have neither a rename that refuses to replace nor
// hard links, as FAT and exFAT in user space (fusefat, exfat-fuse) are: new
// files, conflict copies and kept versions are all made there, on a real
// mount where one can be made and, everywhere, with the process answering as
// such a volume does. An NTFS volume through ntfs-3g, which has links but
// not the rename, takes the other way and is run alike. On every volume in
// user space, a file copied in the second of the pass's own scan is no edit
// of the volume when the source alone is edited later, also after a restart.
// A FAT stick (fusefat: even seconds, and a rename stamps the time of the
// rename) keeps the copies' times as it can and sends nothing back, is
// still the job's folder when mounted again under another device and in
// another zone, and a file larger than FAT holds is named once and not
// written.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/USB.h"
#include "engine/SyncEngine.h"
#include "platform/MountTable.h"
#include "support/EngineFixture.h"
#include "support/FuseVolume.h"
#include "support/NoLinkVolume.h"

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// FAT keeps even seconds from 1980 on.
QDateTime at(qint64 offset)
{
    return TreeFixture::utc(1600000000 + 2 * offset);
}

// A file on the volume, written as another program there would.
bool writeOn(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const struct timespec times[2] = {{modified.toSecsSinceEpoch(), 0}, {modified.toSecsSinceEpoch(), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The device of path as the mount table names it ("0:57").
QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

// fusefat takes the same way as exfat-fuse but stamps a file with the time
// of any rename, so its times, not its placing, would decide a pass there.
enum class Volume
{
    Answered,
    ExfatFuse,
    Ntfs3g
};

std::atomic<qint64> clockNow{0};

qint64 testClock()
{
    return clockNow.load();
}

} // namespace

Q_DECLARE_METATYPE(Volume)

class tst_VolumeWithoutLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerSyncTypes();
        qRegisterMetaType<Volume>();
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    }

    void copiesConflictsAndVersionsArePlaced_data()
    {
        QTest::addColumn<Volume>("volume");
        QTest::newRow("answering as FAT in user space") << Volume::Answered;
        QTest::newRow("exfat-fuse") << Volume::ExfatFuse;
        QTest::newRow("ntfs-3g") << Volume::Ntfs3g;
    }

    void copiesConflictsAndVersionsArePlaced()
    {
        QFETCH(Volume, volume);
        std::unique_ptr<FuseVolume> mount;
        std::optional<ScopedNoLinkVolume> knob;
        EngineFixture f;
        if (volume == Volume::Answered) {
            knob.emplace();
        } else {
            mount = std::make_unique<FuseVolume>(volume == Volume::ExfatFuse ? FuseVolume::Driver::ExfatFuse
                                                                             : FuseVolume::Driver::Ntfs3g);
            if (!mount->isValid())
                QSKIP(qPrintable(mount->why()));
            f.job.destinationPath = mount->root();
        }
        const QString target = f.job.destinationPath;
        f.job.allowChangesBackToSource = true;
        f.job.keepVersionsOnDestination = true;
        f.job.destinationVersions = 3;
        QVERIFY(f.source.writeFile("a.txt", "first", at(1)));
        QVERIFY(f.source.writeFile("Docs/b.txt", "deep", at(1)));
        QVERIFY(f.start());

        // New files.
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(target + "/a.txt"), QByteArray("first"));
        QCOMPARE(EngineFixture::read(target + "/Docs/b.txt"), QByteArray("deep"));

        // An edit on each side: the older one is kept as a conflict copy,
        // on both sides once the next pass has carried it.
        QVERIFY(f.source.writeFile("a.txt", "source edit", at(3)));
        QVERIFY(writeOn(target + "/a.txt", "volume edit", at(2)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(target + "/a.txt"), QByteArray("source edit"));
        const QStringList copies = EngineFixture::conflictCopies(target, "a");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(EngineFixture::read(target + '/' + copies.first()), QByteArray("volume edit"));

        // A plain edit replaces the file and keeps the one it replaced.
        QVERIFY(f.source.writeFile("Docs/b.txt", "deeper", at(4)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(target + "/Docs/b.txt"), QByteArray("deeper"));
        QCOMPARE(EngineFixture::read(target + "/.TRASHBIN/1/Docs/b.txt"), QByteArray("deep"));

        QVERIFY2(!f.detailContains("tried again"), qPrintable(f.details.join('\n')));
        QCOMPARE(f.contentDifferences(f.source.root(), target), QStringList());
        if (knob)
            QVERIFY(knob->refusedCalls() > 0);
        f.stop();
    }

    void stickKeepsTheTimesItCan_data()
    {
        QTest::addColumn<FuseVolume::Driver>("driver");
        QTest::newRow("fusefat") << FuseVolume::Driver::Fusefat;
        QTest::newRow("exfat-fuse") << FuseVolume::Driver::ExfatFuse;
    }

    // Every file a two-way pass copied onto a fusefat stick came back over
    // the source at the next pass (the rename gave it the time of the
    // rename, and the stamp was set again one second past an odd second),
    // and the source lost its times.
    void stickKeepsTheTimesItCan()
    {
        QFETCH(FuseVolume::Driver, driver);
        FuseVolume stick(driver);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        EngineFixture f;
        f.job.destinationPath = stick.root();
        f.job.allowChangesBackToSource = true;
        QMap<QString, qint64> times;
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("d/f%1.txt").arg(i);
            QVERIFY(f.source.writeFile(name, name.toUtf8(), TreeFixture::utc(1600000000 + i, 250 * (i % 4))));
            times.insert(name, 1600000000 + i);
        }
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        for (int pass = 0; pass < 2; ++pass) {
            f.stop();
            f.details.clear();
            QVERIFY(f.start());
            QCOMPARE(f.runPass(), int(EngineState::Idle));
            QCOMPARE(f.details.filter(QRegularExpression("^Copy ")), QStringList());
        }
        for (auto it = times.cbegin(); it != times.cend(); ++it) {
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(f.source.path(it.key())).constData(), &st), 0);
            QCOMPARE(qint64(st.st_mtim.tv_sec), it.value());
            QCOMPARE(::stat(QFile::encodeName(stick.root() + '/' + it.key()).constData(), &st), 0);
            QVERIFY2(qAbs(qint64(st.st_mtim.tv_sec) - it.value()) <= 1, qPrintable(it.key()));
        }
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        f.stop();
    }

    // FAT keeps local times: mounted again in another zone (or after a
    // change of summer time) every time on the stick reads whole hours off.
    // Every file came back over the source, and the drive was said to be
    // formatted again.
    void stickInAnotherTimeZoneSendsNothingBack()
    {
        FuseVolume stick(FuseVolume::Driver::Fusefat);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        EngineFixture f;
        f.job.destinationPath = stick.root();
        f.job.allowChangesBackToSource = true;
        for (int i = 0; i < 4; ++i)
            QVERIFY(f.source.writeFile(QStringLiteral("f%1.txt").arg(i), "same",
                                       TreeFixture::utc(1600000000 + 2 * i)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();
        QVERIFY2(stick.remountInZone("UTC-3"), qPrintable(stick.why()));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(stick.root() + "/f0.txt").constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1600000000 - 3 * 3600));
        f.details.clear();
        QVERIFY(f.start());
        for (int pass = 0; pass < 2; ++pass)
            QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.details.filter(QRegularExpression("^Copy ")), QStringList());
        QVERIFY2(!f.noticeContains("formatted"), qPrintable(f.details.join('\n')));
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        QCOMPARE(::stat(QFile::encodeName(f.source.path("f0.txt")).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1600000000));

        // An edit of the source still goes over.
        QVERIFY(f.source.writeFile("f1.txt", "edited", TreeFixture::utc(1600000100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(stick.root() + "/f1.txt"), QByteArray("edited"));
        f.stop();
    }

    void stickMountedAgainIsTheJobsFolder_data()
    {
        QTest::addColumn<bool>("flashDrive");
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("folder, same zone") << false << qgetenv("TZ");
        QTest::newRow("folder, another zone") << false << QByteArray("UTC-3");
        QTest::newRow("flash drive, same zone") << true << qgetenv("TZ");
        QTest::newRow("flash drive, another zone") << true << QByteArray("UTC-3");
    }

    // A stick in user space has no file-system id, and one mounted again
    // under another device number is told by the files it holds (a flash
    // drive's folder too, before the page says it may have been formatted).
    // Those are at FAT's even second and, after a change of zone, all whole
    // hours off the record, and still the record's files.
    void stickMountedAgainIsTheJobsFolder()
    {
        QFETCH(bool, flashDrive);
        QFETCH(QByteArray, zone);
        FuseVolume stick(FuseVolume::Driver::Fusefat);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        auto volumes = std::make_shared<FixedVolumeSource>();
        const auto noVolumes = qScopeGuard([] { USB::setVolumeSource(nullptr); });
        auto plugIn = [&] {
            volumes->setVolumes({{stick.root() + "/", deviceOf(stick.root()), "SERIAL3"}});
            USB::instance()->refreshDrives();
        };
        EngineFixture f;
        if (flashDrive) {
            USB::setVolumeSource(volumes);
            plugIn();
            f.job.destinationKind = DestinationKind::FlashDrive;
            f.job.destinationPath = QStringLiteral("backup");
            f.job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("SERIAL3"));
            QVERIFY(QDir(stick.root()).mkdir("backup"));
        } else {
            f.job.destinationPath = stick.root();
        }
        f.job.allowChangesBackToSource = true;
        // Odd seconds, which FAT keeps as the even one below.
        for (int i = 0; i < 4; ++i)
            QVERIFY(f.source.writeFile(QStringLiteral("f%1.txt").arg(i), "same",
                                       TreeFixture::utc(1600000001 + 2 * i)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();
        const QString before = deviceOf(stick.root());
        // Mounts in between take the number the stick had, as another stick
        // in the port would; the kernel may free it only after a while.
        std::vector<std::unique_ptr<FuseVolume>> between;
        do {
            QVERIFY2(stick.unmount(), qPrintable(stick.why()));
            between.push_back(std::make_unique<FuseVolume>(FuseVolume::Driver::Fusefat, 2));
            QVERIFY2(between.back()->isValid(), qPrintable(between.back()->why()));
            QVERIFY2(stick.mountInZone(zone), qPrintable(stick.why()));
        } while (deviceOf(stick.root()) == before && between.size() < 4);
        between.clear();
        QVERIFY(deviceOf(stick.root()) != before);
        if (flashDrive)
            plugIn();
        f.details.clear();
        f.notices.clear();
        QVERIFY(f.start());
        const int ended = f.runPass();
        QString said = f.details.join(" | ");
        for (const auto &n : qAsConst(f.notices))
            said += QStringLiteral(" | %1: ").arg(n.first) + n.second;
        QVERIFY2(f.prompts.isEmpty(), qPrintable(said));
        QVERIFY2(!f.noticeContains("formatted") && !f.noticeContains("another folder"), qPrintable(said));
        QCOMPARE(ended, int(EngineState::Idle));
        QCOMPARE(f.details.filter(QRegularExpression("^Copy ")), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        f.stop();
    }

    void timesOutsideTheRangeAreComparedAsStored_data()
    {
        QTest::addColumn<FuseVolume::Driver>("driver");
        QTest::newRow("exfat-fuse") << FuseVolume::Driver::ExfatFuse;
        QTest::newRow("fusefat") << FuseVolume::Driver::Fusefat;
    }

    // FAT and exFAT hold 1980 to 2107: exfat-fuse clamps a time outside,
    // or wraps it (2110 reads as 1982), fusefat wraps 1970 to 2098; the
    // stick's time was then taken for an edit and copied over the source.
    void timesOutsideTheRangeAreComparedAsStored()
    {
        QFETCH(FuseVolume::Driver, driver);
        FuseVolume stick(driver);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        EngineFixture f;
        f.job.destinationPath = stick.root();
        f.job.allowChangesBackToSource = true;
        const QMap<QString, qint64> times{
            {"old.txt", 170000000}, {"far.txt", 4418064000}, {"now.txt", 1600000000}};
        for (auto it = times.cbegin(); it != times.cend(); ++it)
            QVERIFY(f.source.writeFile(it.key(), it.key().toUtf8(), TreeFixture::utc(it.value())));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        // What the volume stores shows once its daemon read it from the disk.
        f.stop();
        QVERIFY2(stick.remountInZone(qgetenv("TZ")), qPrintable(stick.why()));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(stick.root() + "/far.txt").constData(), &st), 0);
        QVERIFY(qint64(st.st_mtim.tv_sec) != times.value("far.txt"));
        for (int pass = 0; pass < 2; ++pass) {
            f.stop();
            f.details.clear();
            QVERIFY(f.start());
            QCOMPARE(f.runPass(), int(EngineState::Idle));
            QCOMPARE(f.details.filter(QRegularExpression("^Copy ")), QStringList());
        }
        for (auto it = times.cbegin(); it != times.cend(); ++it) {
            QCOMPARE(::stat(QFile::encodeName(f.source.path(it.key())).constData(), &st), 0);
            QCOMPARE(qint64(st.st_mtim.tv_sec), it.value());
        }
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        f.stop();
    }

    // A file over 4 GiB failed as "error 4, tried again" at every pass, each
    // writing 4 GiB first.
    void fileTooLargeForFatIsNamedOnce()
    {
        FuseVolume stick(FuseVolume::Driver::Fusefat);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        EngineFixture f;
        f.job.destinationPath = stick.root();
        QVERIFY(f.source.writeFile("small.txt", "small", TreeFixture::utc(1600000000)));
        QVERIFY(f.source.writeFile("big.bin", QByteArray(), TreeFixture::utc(1600000000)));
        QVERIFY(::truncate(QFile::encodeName(f.source.path("big.bin")).constData(), (qint64(1) << 32) + 1) ==
                0);
        QVERIFY(f.source.setModified("big.bin", TreeFixture::utc(1600000000)));
        QVERIFY(f.start());
        for (int pass = 0; pass < 2; ++pass)
            QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.details.filter("larger than the file system of the drive can hold").size(), 1);
        QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
        QVERIFY(f.noticeContains("big.bin is larger than the file system"));
        QCOMPARE(EngineFixture::read(stick.root() + "/small.txt"), QByteArray("small"));
        QVERIFY(!QFileInfo::exists(stick.root() + "/big.bin"));

        // Smaller now: it goes over.
        QVERIFY(f.source.writeFile("big.bin", "not so big", TreeFixture::utc(1600000100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(stick.root() + "/big.bin"), QByteArray("not so big"));
        f.stop();
    }

    // Many copies in one pass from several workers, each placed by a rename
    // onto a long name, into folders that outgrow a cluster: all arrive
    // whole, and no temporary stands. (On FAT16 fusefat failed a fifth of
    // them, or gave their names entries that point into the folder, with
    // any number of workers.)
    void stickTakesManyCopiesInOnePass()
    {
        FuseVolume stick(FuseVolume::Driver::Fusefat, 48);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        EngineFixture f;
        f.job.destinationPath = stick.root();
        QMap<QString, QByteArray> written;
        for (int i = 0; i < 240; ++i) {
            const QString rel =
                QStringLiteral("folder-%1/report-%2(conflicted copy of home@vm) (2).txt").arg(i % 4).arg(i);
            written.insert(rel, QByteArray(1000 + i, char('a' + i % 26)));
            QVERIFY(f.source.writeFile(rel, written.value(rel), at(i)));
        }
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
        QMap<QString, QByteArray> onStick = EngineFixture::snapshot(stick.root());
        for (int i = 0; i < 4; ++i)
            QCOMPARE(onStick.take(QStringLiteral("folder-%1").arg(i)), QByteArray("<dir>"));
        QStringList wrong;
        for (auto it = written.cbegin(); it != written.cend(); ++it) {
            if (onStick.take(it.key()) != it.value())
                wrong << it.key();
        }
        QCOMPARE(wrong, QStringList());
        QCOMPARE(onStick.keys(), QStringList());
        f.details.clear();
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.details.filter("Copy ").size(), 0);
        f.stop();
    }

    void copyInTheSecondOfTheScanIsNoEdit_data()
    {
        QTest::addColumn<FuseVolume::Driver>("driver");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("scannedAgain");
        QTest::addColumn<QByteArray>("zone");
        for (bool restart : {false, true}) {
            const char *when = restart ? ", after a restart" : "";
            QTest::addRow("bindfs%s", when) << FuseVolume::Driver::Bindfs << restart << false << QByteArray();
            QTest::addRow("ntfs-3g%s", when)
                << FuseVolume::Driver::Ntfs3g << restart << false << QByteArray();
            QTest::addRow("exfat-fuse%s", when)
                << FuseVolume::Driver::ExfatFuse << restart << false << QByteArray();
        }
        QTest::addRow("exfat-fuse, scanned in its second, after a restart")
            << FuseVolume::Driver::ExfatFuse << true << true << QByteArray();
        QTest::addRow("fusefat, scanned in its second, after a restart")
            << FuseVolume::Driver::Fusefat << true << true << QByteArray();
        QTest::addRow("fusefat in local times, scanned in its second, after a restart")
            << FuseVolume::Driver::Fusefat << true << true << QByteArray("UTC-3");
    }

    // The same on the stick's own side: a file the pass copied there and
    // then found in the second of its scan is settled by the bytes the copy
    // placed; a rewrite there within the second, at the same size, is still
    // an edit of the stick and is kept beside the source's.
    void rewriteOnTheStickInTheSecondIsKept()
    {
        FuseVolume mount(FuseVolume::Driver::ExfatFuse);
        if (!mount.isValid())
            QSKIP(qPrintable(mount.why()));
        struct Clock
        {
            Clock() { coreTestKnobs().clock.store(testClock); }
            ~Clock() { coreTestKnobs().clock.store(nullptr); }
        } clock;
        clockNow = 1600000000;
        EngineFixture f;
        f.job.destinationPath = mount.root();
        f.job.allowChangesBackToSource = true;
        QVERIFY(f.source.writeFile("a.txt", "first", TreeFixture::utc(clockNow)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.source.writeFile("other.txt", "other", TreeFixture::utc(clockNow - 100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();
        {
            QFile stick(mount.root() + "/a.txt");
            QVERIFY(stick.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(stick.write("FIRST"), qint64(5));
            QVERIFY(stick.flush());
            QVERIFY(stick.setFileTime(TreeFixture::utc(clockNow), QFileDevice::FileModificationTime));
        }
        clockNow += 10;
        QVERIFY(f.source.writeFile("a.txt", "edited in the source", TreeFixture::utc(clockNow)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
        for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
            kept << EngineFixture::read(f.source.path(copy));
        QCOMPARE(kept, (QSet<QByteArray>{"edited in the source", "FIRST"}));
        f.stop();
    }

    // The pass copied a file stamped in the second of its scan; the tree
    // keeps whole seconds to the scan, so the copy was looked at again as a
    // possible rewrite and, with the source's later edit, became a conflict
    // copy on both sides. The same where the next pass found the copies in
    // the second of its own scan of the stick (whole or 2-second times) and
    // the state kept that second: settled by the copies' bytes. A stick in
    // local times outside UTC lists them whole hours off the scan's seconds,
    // which never holds them unsettled: guarded all the same.
    void copyInTheSecondOfTheScanIsNoEdit()
    {
        QFETCH(FuseVolume::Driver, driver);
        QFETCH(bool, restart);
        QFETCH(bool, scannedAgain);
        QFETCH(QByteArray, zone);
        FuseVolume mount(driver);
        if (!mount.isValid())
            QSKIP(qPrintable(mount.why()));
        if (!zone.isEmpty())
            QVERIFY2(mount.remountInZone(zone), qPrintable(mount.why()));
        struct Clock
        {
            Clock() { coreTestKnobs().clock.store(testClock); }
            ~Clock() { coreTestKnobs().clock.store(nullptr); }
        } clock;
        clockNow = 1600000000;
        EngineFixture f;
        f.job.destinationPath = mount.root();
        f.job.allowChangesBackToSource = true;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            QVERIFY(f.source.writeFile(name, "first", TreeFixture::utc(clockNow)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        if (scannedAgain) {
            // The next pass, in the same second, finds the copies in its
            // scan of the destination and saves the state with another copy.
            QVERIFY(f.source.writeFile("other.txt", "other", TreeFixture::utc(clockNow - 100)));
            QCOMPARE(f.runPass(), int(EngineState::Idle));
        }
        clockNow += 10;
        if (restart) {
            f.stop();
            QVERIFY(f.start());
        }
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            QVERIFY(f.source.writeFile(name, "edited in the source", TreeFixture::utc(clockNow)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(mount.root()), QStringList());
        QCOMPARE(EngineFixture::read(mount.root() + "/b.txt"), QByteArray("edited in the source"));
        f.stop();
    }

    void sourceCopyInTheSecondOfTheScanIsNoEdit_data()
    {
        QTest::addColumn<FuseVolume::Driver>("driver");
        QTest::addColumn<bool>("rewrittenInSource");
        QTest::addRow("exfat-fuse") << FuseVolume::Driver::ExfatFuse << false;
        QTest::addRow("fusefat") << FuseVolume::Driver::Fusefat << false;
        QTest::addRow("exfat-fuse, rewritten there in the second") << FuseVolume::Driver::ExfatFuse << true;
    }

    // The source on such a stick: files the destination's user wrote came
    // back into it, and the next pass, in the same second, found them in its
    // scan of the source. After a restart, an edit made on the destination
    // alone is no conflict with the source. A rewrite in the source within
    // that second, at the same size, is still an edit and is kept beside it.
    void sourceCopyInTheSecondOfTheScanIsNoEdit()
    {
        QFETCH(FuseVolume::Driver, driver);
        QFETCH(bool, rewrittenInSource);
        FuseVolume mount(driver);
        if (!mount.isValid())
            QSKIP(qPrintable(mount.why()));
        struct Clock
        {
            Clock() { coreTestKnobs().clock.store(testClock); }
            ~Clock() { coreTestKnobs().clock.store(nullptr); }
        } clock;
        clockNow = 1600000000;
        EngineFixture f;
        f.job.sourcePath = mount.root();
        f.job.allowChangesBackToSource = true;
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            QVERIFY(f.destination.writeFile(name, "first", TreeFixture::utc(clockNow)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(mount.root() + "/b.txt"), QByteArray("first"));
        // The next pass, in the same second, finds the copies in its scan of
        // the source and saves the state with another copy.
        QVERIFY(f.destination.writeFile("other.txt", "other", TreeFixture::utc(clockNow - 100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();
        if (rewrittenInSource) {
            QFile stick(mount.root() + "/b.txt");
            QVERIFY(stick.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(stick.write("FIRST"), qint64(5));
            QVERIFY(stick.flush());
            QVERIFY(stick.setFileTime(TreeFixture::utc(clockNow), QFileDevice::FileModificationTime));
        }
        clockNow += 10;
        QVERIFY(f.start());
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            QVERIFY(f.destination.writeFile(name, "edited on the destination", TreeFixture::utc(clockNow)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        if (rewrittenInSource) {
            QSet<QByteArray> kept{EngineFixture::read(mount.root() + "/b.txt")};
            for (const QString &copy : EngineFixture::conflictCopies(mount.root(), "b"))
                kept << EngineFixture::read(mount.root() + "/" + copy);
            QCOMPARE(kept, (QSet<QByteArray>{"edited on the destination", "FIRST"}));
            QCOMPARE(EngineFixture::conflictCopies(mount.root()).size(), 1);
            f.stop();
            return;
        }
        QCOMPARE(EngineFixture::conflictCopies(mount.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(f.destination.root()), QStringList());
        QCOMPARE(EngineFixture::read(mount.root() + "/b.txt"), QByteArray("edited on the destination"));
        f.stop();
    }
};

QTEST_GUILESS_MAIN(tst_VolumeWithoutLinks)
#include "tst_volumewithoutlinks.moc"
