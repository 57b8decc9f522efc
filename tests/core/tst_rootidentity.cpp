// The identity of a job's root: a folder made anew or a volume mounted over
// it is another folder; a flash-drive folder is the drive's only while it lies
// on the drive's mounted volume; the identities kept beside the state file
// read back exactly, and a damaged file is never trusted; the mount table is
// read again when a volume is mounted or unmounted, and only then.

#include "core/RootIdentity.h"
#include "core/USB.h"
#include "platform/MountTable.h"
#include "support/FaultKnobs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Checks when two looks at a folder count as the same folder, how those identities are stored, and
// how mount points are found. Real folders, tmpfs mounts and a replaceable list of USB volumes
// supply the situations; where a situation can't be produced, a copied identity has single fields
// changed. The store tests write whole files and read them back, good and damaged. initTestCase
// must come first, since it moves the process to its own mount namespace before anything reads the
// mount table, and cleanup takes the replaced volume list away after each test.
QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

// Succeeds just when write accepted all the bytes. The file is closed when the function returns,
// so a reader called next finds the content on disk and not in a buffer.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class TestRootIdentity : public QObject
{
    Q_OBJECT

private slots:
    // Mounts of other programs on this computer must not change the table
    // under the tests; before anything reads the table, so that its open
    // file is of this namespace.
    void initTestCase()
    {
        // Both steps are needed: a new namespace starts as a copy whose mounts may still share
        // events with the old one, and making them private from the root down stops that in both
        // directions. Without the rights for it the flag stays false, and the test that depends on
        // a quiet table is skipped.
        privateMounts =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    // The volume source is set for the whole process. QtTest runs this even after a check failed
    // and left the test early, so a fixed list can't reach the next test.
    void cleanup() { USB::setVolumeSource(nullptr); }

    void plainFolder()
    {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root));
        const RootIdentity first = RootIdentity::of(root);
        QVERIFY(first.isValid());
        // A trailing slash and a symbolic link are other spellings of the path, not other folders,
        // so the identity has to match through both.
        QVERIFY(first.sameFolder(RootIdentity::of(root + QLatin1Char('/'))));
        QVERIFY(QFile::link(root, tmp.filePath(QStringLiteral("link"))));
        QVERIFY(first.sameFolder(RootIdentity::of(tmp.filePath(QStringLiteral("link")))));

        // The same path, another folder: the old one moved aside.
        QVERIFY(QDir().rename(root, tmp.filePath(QStringLiteral("moved"))));
        // The first folder still exists under its new name, so the file system can't hand its
        // inode number to this one; had it been deleted, the number might be used again.
        QVERIFY(QDir().mkpath(root));
        QVERIFY(!first.sameFolder(RootIdentity::of(root)));
        QVERIFY(first.sameFolder(RootIdentity::of(tmp.filePath(QStringLiteral("moved")))));

        QVERIFY(!RootIdentity::of(tmp.filePath(QStringLiteral("missing"))).isValid());
        QVERIFY(!RootIdentity::of(QString()).isValid());
        // An identity without content matches no real folder, so a failed look can't pass for the
        // folder that was there before.
        QVERIFY(!first.sameFolder(RootIdentity()));
    }

    // The file system is known by its id, not by the device it is reached
    // through: the same disk back as another loop device, or sdc for sdb,
    // is the same folder; another file system, or the folder made anew, is
    // not, and the reason says which.
    void fileSystemOverDevice_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("same");
        // A piece of text that the explanation must contain. It is empty in the rows where the
        // folder is the same, where the explanation itself has to be empty.
        QTest::addColumn<QString>("reason");
        QTest::newRow("another device number alone") << "device" << true << "";
        QTest::newRow("another file system") << "fsid" << false << "another file system";
        QTest::newRow("another file system by its UUID") << "uuid" << false << "UUID";
        QTest::newRow("another inode") << "inode" << false << "made anew";
        QTest::newRow("kept before the file system was: the device decides")
            << "old device" << false << "another device";
        QTest::newRow("kept before the file system was, same device") << "old" << true << "";
    }
    void fileSystemOverDevice()
    {
        QFETCH(QString, change);
        QFETCH(bool, same);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        const RootIdentity now = RootIdentity::of(tmp.path());
        QVERIFY(now.isValid());
        // Without an id the comparison falls back to the device number, and the rows that change
        // the device or the id would no longer test what they say.
        if (now.fileSystemId.isEmpty())
            QSKIP("this file system has no id");
        RootIdentity was = now;
        if (change == QLatin1String("device")) {
            was.device = now.device + 1;
        } else if (change == QLatin1String("fsid")) {
            was.fileSystemId = QStringLiteral("0123456789abcdef");
            // With no UUID on this side the id is left to tell the two file systems apart.
            was.fileSystemUuid.clear();
        } else if (change == QLatin1String("uuid")) {
            was.fileSystemUuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
            was.fileSystemId = now.fileSystemId;
            RootIdentity withUuid = now;
            // Both UUIDs are set by hand, as the file system under the temporary folder may have
            // none. Id, device and inode stay equal, so the UUID alone must make the difference;
            // the comparison is with this copy and not with the real folder, hence the early
            // return.
            withUuid.fileSystemUuid = QStringLiteral("66666666-2222-3333-4444-555555555555");
            QVERIFY(!was.sameFolder(withUuid));
            QVERIFY2(was.whatChanged(withUuid).contains(reason), qPrintable(was.whatChanged(withUuid)));
            return;
        } else if (change == QLatin1String("inode")) {
            was.inode = now.inode + 1;
        } else {
            // An identity from before file systems were kept has neither field. The device number
            // then decides: one higher is another folder, unchanged is the same one.
            was.fileSystemUuid.clear();
            was.fileSystemId.clear();
            if (change == QLatin1String("old device"))
                was.device = now.device + 1;
        }
        QCOMPARE(was.sameFolder(now), same);
        // The two methods must agree: the explanation is empty exactly when the folders are the
        // same.
        QCOMPARE(was.whatChanged(now).isEmpty(), same);
        QVERIFY2(was.whatChanged(now).contains(reason), qPrintable(was.whatChanged(now)));
    }

    // A volume mounted on the root (or gone from it) makes it another folder.
    void mountOverTheRoot()
    {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root));
        const RootIdentity bare = RootIdentity::of(root);
        RootIdentity mounted;
        {
            // The volume is mounted for the length of this block, and the closing brace unmounts
            // it, so the checks after the block see the bare folder again.
            ScopedTmpfs tmpfs(root, 1024 * 1024);
            if (!tmpfs.isMounted())
                QSKIP(qPrintable(tmpfs.error()));
            mounted = RootIdentity::of(root);
            QVERIFY(!bare.sameFolder(mounted));
            // Mount points come back relative to the folder asked about, and the folder itself is
            // left out even when a volume is mounted on it, as the next line shows.
            QCOMPARE(mountPointsBelow(tmp.path()), QStringList{QStringLiteral("root")});
            QCOMPARE(mountPointsBelow(root), QStringList());
        }
        QVERIFY(!mounted.sameFolder(RootIdentity::of(root)));
        // The folder beneath kept its identity while it was covered, so the look taken before the
        // mount matches again.
        QVERIFY(bare.sameFolder(RootIdentity::of(root)));
        QCOMPARE(mountPointsBelow(tmp.path()), QStringList());
    }

    void flashDrive()
    {
        QTemporaryDir stick;
        QVERIFY(QDir().mkpath(stick.filePath(QStringLiteral("backup"))));
        const QString folder = stick.filePath(QStringLiteral("backup"));
        // The real device of the temporary folder goes into the volume list, so that the list and
        // the folder agree about where the folder lies.
        const QString device = deviceOf(stick.path());
        // The test keeps its own pointer to the source after handing it over, so it can change the
        // volumes later without setting a new source.
        auto volumes = std::make_shared<FixedVolumeSource>();
        USB::setVolumeSource(volumes);
        volumes->setVolumes({{stick.path() + QLatin1Char('/'), device, QStringLiteral("SERIAL1")}});

        const RootIdentity first = RootIdentity::ofFlashDrive(folder, QStringLiteral("SERIAL1"));
        QVERIFY(first.isValid());
        QCOMPARE(first.driveSerial, QStringLiteral("SERIAL1"));
        QCOMPARE(first.mountDevice, device);
        QVERIFY(first.sameFolder(RootIdentity::ofFlashDrive(folder, QStringLiteral("SERIAL1"))));
        // The same folder looked at without its drive is not a match: an identity tied to a serial
        // and a plain one don't stand in for each other.
        QVERIFY(!first.sameFolder(RootIdentity::of(folder)));
        QVERIFY(!RootIdentity::ofFlashDrive(folder, QStringLiteral("OTHER")).isValid());

        // The table's volume is another device than the folder's: the folder
        // is the bare mount point, not the drive.
        volumes->setVolumes(
            {{stick.path() + QLatin1Char('/'), QStringLiteral("250:99"), QStringLiteral("SERIAL1")}});
        QVERIFY(!RootIdentity::ofFlashDrive(folder, QStringLiteral("SERIAL1")).isValid());
        // An empty list is the drive pulled out: the folder still exists on disk, yet it gives no
        // valid identity as a drive's folder.
        volumes->setVolumes({});
        QVERIFY(!RootIdentity::ofFlashDrive(folder, QStringLiteral("SERIAL1")).isValid());

        // Plugged in again, on another device number or the same one: the
        // folder may be numbered anew either way.
        RootIdentity replugged = first;
        replugged.mountDevice = QStringLiteral("8:33");
        replugged.inode = first.inode + 1;
        // For a drive the serial decides; both the device and the inode differ here, and it is
        // still the same folder.
        QVERIFY(first.sameFolder(replugged));
        RootIdentity sameDeviceNumber = first;
        sameDeviceNumber.inode = first.inode + 1;
        QVERIFY(first.sameFolder(sameDeviceNumber));
        // Copied from the identity that just matched, with the serial alone changed, so the serial
        // must be the cause of the refusal.
        RootIdentity otherDrive = replugged;
        otherDrive.driveSerial = QStringLiteral("SERIAL2");
        QVERIFY(!first.sameFolder(otherDrive));
    }

    void storeReadsBackExactly()
    {
        QTemporaryDir tmp;
        const QString state = tmp.filePath(QStringLiteral("{job}.sync"));
        const QString path = RootIdentityStore::pathFor(state);
        QCOMPARE(path, state + QStringLiteral(".roots"));
        JobRoots roots;
        QVERIFY(!RootIdentityStore::read(path, &roots));
        QString error;
        QVERIFY(!RootIdentityStore::read(path, &roots, &error));
        // A store that does not exist yet fails to read but leaves no error text. That tells a
        // first run from a damaged file, for which the text is filled in.
        QVERIFY(error.isEmpty());

        // One root has the file system fields and the other the drive fields, so both filled and
        // empty fields pass through the file.
        roots.source = RootIdentity{64769,
                                    1234567,
                                    QString(),
                                    QString(),
                                    QStringLiteral("0b6f1d5e-8a3c-4f0e-9d1a-2c3b4a5d6e7f"),
                                    QStringLiteral("87b97e492d80775b")};
        // The file is made of lines with fields parted by spaces, so a serial with a space, a
        // percent sign and a newline would break its line if it were written as it is.
        roots.destination = RootIdentity{
            2049, 2, QStringLiteral("SER IAL%1\n"), QStringLiteral("8:17"), QString(), QString()};
        // The literal %20 must come back as those three characters and not as a space, while the
        // real space and newline in the same path must survive too.
        roots.sourceMounts = QStringList{QStringLiteral("d0"), QStringLiteral("a b/new\nline %20")};
        roots.destinationMounts = QStringList{QString::fromUtf8("caf\xc3\xa9")};
        QVERIFY(RootIdentityStore::write(path, roots, &error));
        // Neither the group nor others may read the file; the masked permissions have to be empty.
        QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        JobRoots back;
        QVERIFY(RootIdentityStore::read(path, &back, &error));
        QVERIFY(back == roots);

        QVERIFY(RootIdentityStore::remove(path));
        QVERIFY(!QFile::exists(path));
        // Removing a store that is already gone counts as success, so a caller need not look
        // first.
        QVERIFY(RootIdentityStore::remove(path));
    }

    // A file written before the file systems were kept still reads.
    void olderStoreReads()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.roots"));
        // The older lines hold four values after the root's name, and a dash stands for an empty
        // one. The fields that came later must then read as empty.
        QVERIFY(writeBytes(path, "tandrel-roots 1\nsource 1 2 - -\ndestination 3 4 S 8:1\n"));
        JobRoots roots;
        QVERIFY(RootIdentityStore::read(path, &roots));
        QCOMPARE(roots.source.inode, quint64(2));
        QCOMPARE(roots.destination.mountDevice, QStringLiteral("8:1"));
        QVERIFY(roots.source.fileSystemId.isEmpty() && roots.source.fileSystemUuid.isEmpty());
    }

    void damagedStoreIsNeverTrusted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // A complete file in the older form; most rows spoil one thing in it, so that the damage
        // named is the reason for the refusal.
        const QByteArray good = "tandrel-roots 1\nsource 1 2 - -\ndestination 3 4 - -\n";
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("other magic") << QByteArray("tandrel-roots 2\nsource 1 2 - -\ndestination 3 4 - -\n");
        // The last three bytes are a space, a dash and the newline, so the destination loses its
        // last value and its line end.
        QTest::newRow("cut short") << good.left(good.size() - 3);
        QTest::newRow("no destination") << QByteArray("tandrel-roots 1\nsource 1 2 - -\n");
        QTest::newRow("number that is none") << QByteArray(good).replace("3 4", "3 x4");
        QTest::newRow("missing field") << QByteArray(good).replace("3 4 - -", "3 4 -");
        QTest::newRow("unknown line") << good + "extra 1\n";
        QTest::newRow("root twice") << good + "source 1 2 - -\n";
        QTest::newRow("empty mount path") << good + "source-mount -\n";
        // Two mebibytes are appended (2 << 20 is 2097152 bytes), far more than a store of this
        // kind needs.
        QTest::newRow("too large") << good + QByteArray(2 << 20, '#');
        // The root's name and five values make the six: one more than the older form has, and not
        // accepted as something in between.
        QTest::newRow("six fields") << QByteArray(good).replace("3 4 - -", "3 4 - - -");
    }
    void damagedStoreIsNeverTrusted()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("job.sync.roots"));
        QVERIFY(writeBytes(path, bytes));
        JobRoots roots;
        // The stale entry shows that a failed read resets the result: the caller gets default
        // roots and neither old values nor those read before the damage was met.
        roots.sourceMounts = QStringList{QStringLiteral("stale")};
        QString error;
        QVERIFY(!RootIdentityStore::read(path, &roots, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(roots == JobRoots());
    }

    // A failed write keeps the old file.
    void failedWriteKeepsOldFile()
    {
        QTemporaryDir tmp;
        ScopedTmpfs tmpfs(tmp.filePath(QStringLiteral("small")), 64 * 1024);
        if (!tmpfs.isMounted())
            QSKIP(qPrintable(tmpfs.error()));
        const QString path = tmpfs.path() + QStringLiteral("/job.sync.roots");
        JobRoots roots;
        roots.source = RootIdentity{1, 2, QString(), QString(), QString(), QString()};
        roots.destination = RootIdentity{3, 4, QString(), QString(), QString(), QString()};
        QVERIFY(RootIdentityStore::write(path, roots));
        // The remaining room is used up after the small store is written, so the next write has no
        // space for a new file beside it.
        QVERIFY(fillFileSystem(tmpfs.path() + QStringLiteral("/filler")));
        JobRoots bigger = roots;
        // The names run from mount-0 to mount-19999 and come to 208890 characters in all, over
        // three times the 65536 bytes of the whole volume, so this store can't fit.
        for (int i = 0; i < 20000; ++i)
            bigger.sourceMounts.append(QStringLiteral("mount-%1").arg(i));
        QString error;
        QVERIFY(!RootIdentityStore::write(path, bigger, &error));
        QVERIFY(!error.isEmpty());
        JobRoots back;
        QVERIFY(RootIdentityStore::read(path, &back));
        // The small store must still be complete: the failed write may not have shortened or
        // replaced it.
        QVERIFY(back == roots);
    }

    // The table kept between two looks is the one the kernel has: a mount
    // and an unmount are seen at the next look, and while nothing changes
    // the table is not read again.
    void mountTableIsReadAgainOnlyAfterAChange()
    {
        if (!privateMounts)
            QSKIP("no mount namespace of its own here: other mounts would change the table");
        QTemporaryDir tmp;
        // The kernel lists mount points by their resolved paths, so a temporary folder reached
        // through a link has to be resolved before its path is compared with the table.
        const QString root = QDir(tmp.path()).canonicalPath();
        const QString point = root + QStringLiteral("/vol");
        const quint64 first = MountInfoCache::current()->generation;
        // Two looks with no change between them must give the same generation, which goes up when
        // the table is read anew.
        QCOMPARE(MountInfoCache::current()->generation, first);
        QCOMPARE(mountPointsBelow(root), QStringList());
        QCOMPARE(MountInfoCache::current()->generation, first);
        quint64 mounted = 0;
        {
            ScopedTmpfs tmpfs(point, 1024 * 1024);
            if (!tmpfs.isMounted())
                QSKIP(qPrintable(tmpfs.error()));
            // This is the first look after the mount, so it is the one that has to notice the
            // change and read the table; the looks that follow must keep the generation it
            // produced.
            QCOMPARE(mountPointsBelow(root), QStringList{QStringLiteral("vol")});
            mounted = MountInfoCache::current()->generation;
            QVERIFY(mounted > first);
            QCOMPARE(mountPointsBelow(root), QStringList{QStringLiteral("vol")});
            QCOMPARE(MountInfoCache::current()->generation, mounted);
        }
        QCOMPARE(mountPointsBelow(root), QStringList());
        // The unmount at the end of the block is a change as well, so the generation rises a
        // second time.
        QVERIFY(MountInfoCache::current()->generation > mounted);
        QVERIFY(MountInfoCache::current()->readable);
    }

    void mountPointsFromTheTable()
    {
        QTemporaryDir tmp;
        const QString info = tmp.filePath(QStringLiteral("mountinfo"));
        const QString root = QDir(tmp.path()).canonicalPath() + QStringLiteral("/root");
        QVERIFY(QDir().mkpath(root));
        const QByteArray r = QFile::encodeName(root);
        // The made-up table holds two volumes to be found and several lines to be dropped: the
        // root itself, a sibling whose path merely begins with the same letters, repeats of d0 and
        // a relative path. The \040 is the table's way of writing a space.
        QVERIFY(writeBytes(info, "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "30 21 0:40 / " +
                                     r +
                                     "/d0 rw - tmpfs tmpfs rw\n"
                                     "31 21 0:41 / " +
                                     r +
                                     "/a\\040b/deep rw - tmpfs tmpfs rw\n"
                                     "32 21 0:42 / " +
                                     r +
                                     "-sibling rw - tmpfs tmpfs rw\n"
                                     "33 21 0:43 / " +
                                     r +
                                     " rw - tmpfs tmpfs rw\n"
                                     "34 21 0:44 / " +
                                     r +
                                     "/d0 rw - tmpfs tmpfs rw\n"
                                     // Not as the kernel writes them: one mount
                                     // named twice, and a relative one.
                                     "35 21 0:45 / " +
                                     r +
                                     "/d0/ rw - tmpfs tmpfs rw\n"
                                     "36 21 0:46 / d1 rw - tmpfs tmpfs rw\n"));
        // The result is sorted, though the table names d0 first; three lines for d0 give one
        // entry, and the escaped space is decoded.
        QCOMPARE(mountPointsBelow(root, info),
                 (QStringList{QStringLiteral("a b/deep"), QStringLiteral("d0")}));
        // A folder that does not exist has no mount points, and asking about it is no error.
        QCOMPARE(mountPointsBelow(root + QStringLiteral("/missing"), info), QStringList());
    }

private:
    // Set by initTestCase when the process got a mount namespace of its own; while it is false,
    // mounts made by other programs could change the generation at any moment.
    bool privateMounts = false;
};

QTEST_GUILESS_MAIN(TestRootIdentity)
#include "tst_rootidentity.moc"
