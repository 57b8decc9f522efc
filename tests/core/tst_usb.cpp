// The flash-drive table, fed with fixed volume lists, and the Linux layer
// under it: the mountinfo parser and, on a real tmpfs mount, the mount-table
// watcher and the live mount check.

#include "core/USB.h"
#include "platform/MountTable.h"

#include <QtTest>

#include <QTemporaryDir>

#include <atomic>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

// Drives the process-wide drive table from a volume list held in memory, so a plug or unplug is a
// call to setVolumes. Building a USB object or calling refreshDrives takes that list into the
// table, while the static lookups also consult the source at the moment of the call. Results are
// read back through those lookups and through a log of the emitted signals. The last two tests
// bypass the fixed list: one parses literal mountinfo text, the other mounts a tmpfs and waits in
// the event loop for the watcher.
typedef QHash<QString, QString> DriveHash;
// Lets the volume list travel in a QVariant, which the test data columns use for storage.
Q_DECLARE_METATYPE(QList<MountedVolume>)

namespace {

// The serial comes before the device here, the reverse of the order in MountedVolume. Volumes made
// without a third argument all share device 8:17, so a test that depends on distinct devices must
// pass its own.
MountedVolume volume(const QString &mountPoint, const QString &serial, const QString &device = "8:17")
{
    return MountedVolume{mountPoint, device, serial};
}

// Every signal of the table as one line, in emission order.
QStringList *recordSignals(USB *usb)
{
    auto *log = new QStringList;
    QObject::connect(usb, &USB::driveAdded, usb,
                     [log](const QString &s, const QString &m) { log->append("added " + s + " " + m); });
    QObject::connect(usb, &USB::driveRemoved, usb,
                     [log](const QString &s, const QString &m) { log->append("removed " + s + " " + m); });
    QObject::connect(usb, &USB::driveChanged, usb, [log] { log->append("changed"); });
    // The log belongs to the USB object: it is freed when that object emits destroyed, and the
    // returned pointer must not be used afterwards.
    QObject::connect(usb, &QObject::destroyed, [log] { delete log; });
    return log;
}

} // namespace

class TestUsb : public QObject
{
    Q_OBJECT

    std::shared_ptr<FixedVolumeSource> source;

private slots:
    void init()
    {
        // A fresh source for each test and each data row, so no volumes carry over from the one
        // before.
        source = std::make_shared<FixedVolumeSource>();
        USB::setVolumeSource(source);
    }

    void cleanup() { USB::setVolumeSource(nullptr); }

    void scan_data()
    {
        QTest::addColumn<QList<MountedVolume>>("volumes");
        QTest::addColumn<DriveHash>("expected");

        QTest::newRow("no drive: empty table") << QList<MountedVolume>{} << DriveHash{};
        // The table has one entry per serial: S1 is first stored with /media/u/A/, then
        // overwritten with /media/u/B/.
        QTest::newRow("two partitions of one disk: the later volume wins")
            << QList<MountedVolume>{volume("/media/u/A/", "S1", "8:17"), volume("/media/u/B/", "S1", "8:18")}
            << DriveHash{{"S1", "/media/u/B/"}};
        QTest::newRow("disk without serial (not on USB): absent")
            << QList<MountedVolume>{volume("/media/u/SATA/", ""), volume("/media/u/K/", "S2")}
            << DriveHash{{"S2", "/media/u/K/"}};
        QTest::newRow("made-up serial with '&': absent")
            << QList<MountedVolume>{volume("/media/u/X/", "7&1a2b3c&0")} << DriveHash{};
        QTest::newRow("serials differing in case are two drives")
            << QList<MountedVolume>{volume("/m/a/", "abc"), volume("/m/b/", "ABC", "8:33")}
            << DriveHash{{"abc", "/m/a/"}, {"ABC", "/m/b/"}};
        // Both volumes carry a usable serial, so only the relative path and the empty path can be
        // what excludes them.
        QTest::newRow("a mount point that is not an absolute folder: absent")
            << QList<MountedVolume>{volume("media/u/R/", "S3"), volume("", "S4")} << DriveHash{};
    }

    void scan()
    {
        QFETCH(QList<MountedVolume>, volumes);
        // The DriveHash typedef is needed here: the comma in QHash<QString, QString> would split
        // it into two macro arguments.
        QFETCH(DriveHash, expected);
        source->setVolumes(volumes);

        // The stale entry proves that a scan replaces the table's content. If it only added
        // entries, "/old/" would survive and every row would fail, the empty ones included.
        DriveHash table{{"stale", "/old/"}};
        USB::scanDrives(table);
        QCOMPARE(table, expected);

        // No refreshDrives follows: the constructor alone has to fill the static table.
        USB usb;
        QCOMPARE(USB::drives(), expected);
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            QVERIFY(USB::isPresent(it.key()));
            QCOMPARE(USB::mountPoint(it.key()), it.value());
        }
    }

    void lookupIsExactAndLive()
    {
        source->setVolumes({volume("/media/u/STICK/", "AbC123")});
        USB usb;
        QVERIFY(USB::isPresent("AbC123"));
        QCOMPARE(USB::mountPoint("AbC123"), QString("/media/u/STICK/"));
        // Two differences in case, a mere prefix and the empty serial: none may match.
        for (const QString &other : QStringList{"abc123", "ABC123", "AbC12", ""}) {
            QVERIFY2(!USB::isPresent(other), qPrintable(other));
            QCOMPARE(USB::mountPoint(other), QString());
        }

        // Unmounted but not yet refreshed: the folder may still exist, the
        // drive is gone all the same.
        source->setVolumes({});
        QVERIFY(!USB::isPresent("AbC123"));
        QCOMPARE(USB::mountPoint("AbC123"), QString());
        // The table itself still holds its one entry, as nothing has refreshed it; the two answers
        // above come from asking the source.
        QCOMPARE(USB::drives().size(), 1);

        // Another volume mounted on the same folder is not the drive.
        source->setVolumes({volume("/media/u/STICK/", "AbC123", "8:49")});
        // Folder and serial both match the table's entry, but the device is now 8:49 instead of
        // 8:17, and that alone makes the drive absent.
        QVERIFY(!USB::isPresent("AbC123"));
    }

    void plugAndUnplugSignals()
    {
        USB usb;
        QStringList *log = recordSignals(&usb);

        source->setVolumes({volume("/media/u/A/", "S1")});
        usb.refreshDrives();
        QCOMPARE(*log, (QStringList{"added S1 /media/u/A/", "changed"}));

        // S1 moves to another folder while S2 arrives: only S2 is new.
        log->clear();
        source->setVolumes({volume("/media/u/A1/", "S1"), volume("/media/u/B/", "S2", "8:33")});
        usb.refreshDrives();
        // A move to another folder gets no signal of its own; it shows only in "changed" and in
        // the new mount point.
        QCOMPARE(*log, (QStringList{"added S2 /media/u/B/", "changed"}));
        QCOMPARE(USB::mountPoint("S1"), QString("/media/u/A1/"));

        log->clear();
        usb.refreshDrives();
        // A refresh emits "changed" even when the list is the same as before.
        QCOMPARE(*log, QStringList{"changed"});

        log->clear();
        source->setVolumes({volume("/media/u/B/", "S2", "8:33")});
        usb.refreshDrives();
        // The removal reports the last known folder, A1, not the one S1 was first added with.
        QCOMPARE(*log, (QStringList{"removed S1 /media/u/A1/", "changed"}));
        QVERIFY(!USB::isPresent("S1"));
        QVERIFY(USB::isPresent("S2"));
    }

    void instanceFollowsTheRegisteredObject()
    {
        auto *first = new USB;
        QCOMPARE(USB::instance(), first);
        delete first;
        // With the first object deleted, instance() must make a new one rather than return the old
        // pointer, and the next call must return that same object.
        QPointer<USB> created = USB::instance();
        QVERIFY(created);
        QCOMPARE(USB::instance(), created.data());
        delete created;
    }

    // Job threads keep asking while the window destroys the table's object
    // and after: the table must stay usable for the whole process.
    void readersOutliveTheObject()
    {
        source->setVolumes({volume("/media/u/A/", "S1")});
        std::atomic<bool> stop{false};
        std::atomic<int> wrongAnswers{0};
        std::thread reader([&] {
            while (!stop) {
                const QString mp = USB::mountPoint("S1");
                // An empty answer is allowed, since the reader may ask before the first object has
                // filled the table. Only a different, non-empty path counts as wrong.
                if (!mp.isEmpty() && mp != QLatin1String("/media/u/A/"))
                    ++wrongAnswers;
                USB::isPresent("S2");
            }
        });
        for (int i = 0; i < 200; ++i) {
            auto *usb = new USB;
            usb->refreshDrives();
            delete usb;
        }
        QVERIFY(USB::isPresent("S1"));
        stop = true;
        reader.join();
        QCOMPARE(wrongAnswers.load(), 0);
    }

    void parsesMountInfo()
    {
        // The valid lines have one, two and no optional fields before the " - ", so the file
        // system and source can be found only by looking for that separator, not at a fixed
        // position.
        const QByteArray text =
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "36 22 8:17 / /media/u/MY\\040STICK rw,nosuid shared:2 master:1 - vfat /dev/sdb1 rw,uid=1000\n"
            "37 22 8:18 /sub /mnt/back\\134slash\\011tab rw - exfat /dev/sdb2 rw\n"
            "broken line without separator\n"
            "\n";
        const QList<MountInfoEntry> entries = MountTable::parse(text);
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.at(0).mountPoint, QString("/"));
        QCOMPARE(entries.at(0).fileSystem, QString("ext4"));
        QCOMPARE(entries.at(1).deviceId, QString("8:17"));
        QCOMPARE(entries.at(1).mountPoint, QString("/media/u/MY STICK"));
        QCOMPARE(entries.at(1).fileSystem, QString("vfat"));
        QCOMPARE(entries.at(1).source, QString("/dev/sdb1"));
        QCOMPARE(entries.at(2).root, QString("/sub"));
        // The escapes are octal: \134 is 92, the backslash, and \011 is 9, the tab.
        QCOMPARE(entries.at(2).mountPoint, QString("/mnt/back\\slash\ttab"));
        // An escape needs three octal digits; one cut short stays as it is.
        QCOMPARE(MountTable::unescape("end\\04"), QString("end\\04"));
    }

    // The real layer on a real mount: the kernel's escaping, the watcher's
    // POLLPRI and the live check after an unmount.
    void realMountTableFollowsAMount()
    {
        // Other tests mount file systems at the same time; in a mount
        // namespace of its own this test sees only its own changes.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP("cannot make a private mount namespace here");
        QTemporaryDir base;
        QVERIFY(base.isValid());
        // The space makes the kernel write \040 in its table, so the lookup below works only if
        // the path is unescaped.
        const QString point = base.path() + "/MY STICK";
        QVERIFY(QDir().mkpath(point));

        // Created before the mount, so that the mount counts as a change.
        MountTableWatcher watcher;
        QVERIFY(watcher.isWatching());
        QSignalSpy changed(&watcher, &MountTableWatcher::changed);

        if (mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", 0, "size=1m") != 0)
            QSKIP("cannot mount a tmpfs here");
        bool isMountedHere = true;
        // Covers the early returns of failed checks. Declared after base, it runs first, so the
        // tmpfs is gone before the temporary folder is deleted. The flag keeps it from unmounting
        // a second time.
        auto unmount = qScopeGuard([&] {
            if (isMountedHere)
                umount(QFile::encodeName(point).constData());
        });
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
        // One change is reported once, not on every turn of the event loop.
        QTest::qWait(200);
        QVERIFY2(changed.count() <= 2, qPrintable(QString::number(changed.count())));

        MountTable table;
        MountedVolume mounted;
        for (const MountedVolume &v : table.volumes()) {
            // Volume mount points end in "/". If none matches, mounted stays empty and the next
            // check fails.
            if (v.mountPoint == point + "/")
                mounted = v;
        }
        QVERIFY(!mounted.mountPoint.isEmpty());
        // A tmpfs has no USB disk behind it, yet volumes() lists it; leaving out volumes without a
        // serial is up to the drive scan.
        QVERIFY(mounted.usbSerial.isEmpty());
        QVERIFY(table.isMounted(mounted));

        // Resets the count so that the wait below can end only on the unmount.
        changed.clear();
        QCOMPARE(umount(QFile::encodeName(point).constData()), 0);
        isMountedHere = false;
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
        // The folder outlives the unmount, so isMounted cannot get its answer from the folder's
        // existence.
        QVERIFY(QDir(point).exists());
        QVERIFY(!table.isMounted(mounted));
    }
};

// Provides an event loop without needing a display, which the waits for the watcher's signal rely
// on.
QTEST_GUILESS_MAIN(TestUsb)
#include "tst_usb.moc"
