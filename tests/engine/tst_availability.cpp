// Availability of the two sides and the heartbeat: the start-up notice, roots
// that must not be used (empty, relative, unmounted, on another device), a
// real disk image back through another loop device, a flash-drive job that
// follows its drive through the drive table, and an automatic job whose
// first pass did not complete.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"

#include "core/FileUtils.h"
#include "core/RootIdentity.h"
#include "core/USB.h"

#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

class tst_Availability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void firstHeartbeatClearsNotice();
    void unusableRootIsNotAvailable_data();
    void unusableRootIsNotAvailable();
    void emptiedRootIsNotAvailable();
    void lostIdentityVouchesForNoOtherFolder_data();
    void lostIdentityVouchesForNoOtherFolder();
    void otherDeviceIsNotAvailable();
    void sameFileSystemUnderAnotherDevice();
    void diskImageThroughAnotherLoopDevice();
    void bindMountOfTheOtherRootIsRefused_data();
    void bindMountOfTheOtherRootIsRefused();
    void flashDriveFollowsItsDrive();
    void flashDriveFormattedAgainIsSaidBeforeDeletions();
    void userSpaceFileSystemMountedAgain();
    void automaticJobRetriesStoppedPass();
};

namespace {

// The device of a folder as the mount table names it: a volume of the fake
// drive table must be the one the folder lies on.
QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

QString stateFileOf(const SyncEntry &job)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/" + job.id.toString() +
           ".sync";
}

void requestPass(EngineFixture &f)
{
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
}

// Runs a tool; its output, or a null array when it failed (why says how).
QByteArray run(const QString &tool, const QStringList &args, QString *why)
{
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("%1 %2: %3")
                   .arg(tool, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAllStandardError()));
        return QByteArray();
    }
    const QByteArray out = p.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

// Disk images attached to loop devices and mounted, all undone at the end.
class LoopDisks
{
public:
    ~LoopDisks()
    {
        for (const QString &point : mounted)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
        for (const QString &device : attached) {
            QString unused;
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), device}, &unused);
        }
    }

    // Why loop devices cannot be used here; empty when they can.
    static QString unavailable()
    {
        for (const char *tool : {"losetup", "mkfs.ext4"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        }
        if (!QFileInfo::exists(QStringLiteral("/dev/loop-control")))
            return QStringLiteral("no /dev/loop-control");
        return QString();
    }

    // A new ext4 image of 16 MiB (a file system with a UUID of its own).
    bool makeImage(const QString &path, QString *why)
    {
        QFile image(path);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(16 << 20)) {
            *why = image.errorString();
            return false;
        }
        image.close();
        return !run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), path}, why)
                    .isNull();
    }

    // Attaches the image to a free loop device; the device, or empty.
    QString attach(const QString &image, QString *why)
    {
        const QString device =
            QString::fromLocal8Bit(
                run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, why))
                .trimmed();
        if (!device.isEmpty())
            attached.append(device);
        return device;
    }

    void detach(const QString &device)
    {
        QString unused;
        if (attached.removeAll(device) > 0)
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), device}, &unused);
    }

    bool mount(const QString &device, const QString &point, QString *why)
    {
        QDir().mkpath(point);
        if (::mount(QFile::encodeName(device).constData(), QFile::encodeName(point).constData(), "ext4", 0,
                    nullptr) != 0) {
            *why = QStringLiteral("mount %1 on %2: %3")
                       .arg(device, point, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        mounted.append(point);
        return true;
    }

    bool unmount(const QString &point)
    {
        mounted.removeAll(point);
        return ::umount(QFile::encodeName(point).constData()) == 0;
    }

private:
    QStringList attached;
    QStringList mounted;
};

quint64 deviceNumberOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_dev) : 0;
}

} // namespace

void tst_Availability::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_Availability::cleanup()
{
    USB::setVolumeSource(nullptr);
}

void tst_Availability::firstHeartbeatClearsNotice()
{
    EngineFixture f;
    QVERIFY(f.start());
    QTRY_VERIFY(f.noticeContains("Source or destination folder not available..."));
    QTRY_VERIFY_WITH_TIMEOUT(!f.notices.isEmpty() && f.notices.last() == qMakePair(0, QString()), 5000);
}

void tst_Availability::unusableRootIsNotAvailable_data()
{
    QTest::addColumn<QString>("destination");
    // An empty root must never become "/".
    QTest::newRow("empty") << QString();
    QTest::newRow("relative") << QStringLiteral("some/folder");
    QTest::newRow("the file system root") << QStringLiteral("/");
}

void tst_Availability::unusableRootIsNotAvailable()
{
    QFETCH(QString, destination);
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    f.job.destinationPath = destination;
    QVERIFY(f.start());
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("absolute path"));
    f.onEngineThread([] {});
    QVERIFY(f.passEnds.isEmpty());
    QVERIFY(!QFileInfo::exists("/a.txt"));
}

void tst_Availability::emptiedRootIsNotAvailable()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("d/b.txt", "b", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    // A job synced before its folders' identities were kept: an empty
    // folder may be an unmounted mount point.
    QVERIFY(QFile::remove(RootIdentityStore::pathFor(stateFileOf(f.job))));
    QVERIFY(f.destination.remove("a.txt"));
    QVERIFY(f.destination.remove("d"));
    EngineFixture again;
    again.job = f.job;
    QVERIFY(again.start());
    requestPass(again);
    QTRY_VERIFY(again.noticeContains("is empty although it held synchronised files"));
    again.onEngineThread([] {});
    QVERIFY(again.passEnds.isEmpty());
    QVERIFY(again.prompts.isEmpty());
}

void tst_Availability::lostIdentityVouchesForNoOtherFolder_data()
{
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("otherFolder");
    QTest::addColumn<bool>("onSource");
    QTest::newRow("damaged, another destination folder") << false << true << false;
    QTest::newRow("removed, another destination folder") << true << true << false;
    QTest::newRow("damaged, another source folder") << false << true << true;
    QTest::newRow("damaged, the job's own folders") << false << false << false;
}

// The record of the roots' identities beside the state, damaged or gone: a
// non-empty folder that now stands at a root's path is not taken for the
// job's (which would propose every file of the other side for deletion,
// copy the stranger's files over and keep the stranger's identity), unless
// it holds the synchronised files as they were.
void tst_Availability::lostIdentityVouchesForNoOtherFolder()
{
    QFETCH(bool, removed);
    QFETCH(bool, otherFolder);
    QFETCH(bool, onSource);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("f%1.txt").arg(i), "synced", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    const QString store = RootIdentityStore::pathFor(stateFileOf(f.job));
    if (removed) {
        QVERIFY(QFile::remove(store));
    } else {
        QFile file(store);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes[0] = char(bytes.at(0) ^ 0x20);
        QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
    }
    TreeFixture &moved = onSource ? f.source : f.destination;
    TreeFixture &kept = onSource ? f.destination : f.source;
    TreeFixture aside;
    if (otherFolder) {
        // Another folder at the same path: the job's went elsewhere.
        QVERIFY(QDir().rename(moved.root(), aside.path(QStringLiteral("away"))));
        QVERIFY(moved.writeFile(QStringLiteral("stray.txt"), "stray", at(2000)));
    }
    const RootIdentity stranger = RootIdentity::of(moved.root());

    EngineFixture again;
    again.job = f.job;
    QVERIFY(again.start());
    requestPass(again);
    if (!otherFolder) {
        QTRY_COMPARE(again.passEnds.size(), 1);
        QCOMPARE(again.passEnds.first(), int(EngineState::Idle));
        JobRoots roots;
        QVERIFY(RootIdentityStore::read(store, &roots));
        QVERIFY(roots.destination.sameFolder(RootIdentity::of(f.destination.root())));
        return;
    }
    QTRY_VERIFY(again.noticeContains(QStringLiteral("cannot be told whether")) || !again.passEnds.isEmpty());
    again.onEngineThread([] {});
    QCOMPARE(again.prompts.size(), 0);
    QVERIFY(again.passEnds.isEmpty());
    QVERIFY2(again.noticeContains(QStringLiteral("cannot be told whether")),
             qPrintable(again.details.join('\n')));
    QVERIFY(!QFileInfo::exists(kept.path(QStringLiteral("stray.txt"))));
    QCOMPARE(EngineFixture::snapshot(kept.root()).size(), 20);
    again.stop();
    JobRoots roots;
    RootIdentityStore::read(store, &roots);
    QVERIFY(!(onSource ? roots.source : roots.destination).sameFolder(stranger));
}

void tst_Availability::otherDeviceIsNotAvailable()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    ScopedTmpfs other(f.destination.root(), 1 << 20);
    if (!other.isMounted())
        QSKIP(qPrintable("no tmpfs: " + other.error()));
    QVERIFY(f.destination.writeFile("unrelated.txt", "u", at(1000)));
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("another file system"));
    f.onEngineThread([] {});
    QCOMPARE(f.passEnds.size(), 1);
    QVERIFY(f.prompts.isEmpty());
}

// The same disk back through another device (another loop device, sdc for
// sdb): its file system and the root's inode are the same, so the job goes
// on and keeps the new device.
void tst_Availability::sameFileSystemUnderAnotherDevice()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    const QString store = RootIdentityStore::pathFor(stateFileOf(f.job));
    JobRoots roots;
    QVERIFY(RootIdentityStore::read(store, &roots));
    if (roots.destination.fileSystemId.isEmpty() && roots.destination.fileSystemUuid.isEmpty())
        QSKIP("the file system here has no id");
    roots.destination.device += 1;
    QVERIFY(RootIdentityStore::write(store, roots));

    EngineFixture again;
    again.job = f.job;
    QVERIFY(again.source.writeFile("b.txt", "b", at(2000)));
    again.job.sourcePath = f.job.sourcePath;
    QVERIFY(again.start());
    QCOMPARE(again.runPass(), int(EngineState::Idle));
    QVERIFY(!again.noticeContains("another folder"));
    QVERIFY(QFileInfo::exists(f.destination.path("a.txt")));
    again.stop();
    QVERIFY(RootIdentityStore::read(store, &roots));
    QCOMPARE(roots.destination.device, RootIdentity::of(f.destination.root()).device);
}

// The same on a real disk: one ext4 image attached to one loop device, synced,
// then attached to another one (another device number, the same file system
// and inode) is the same root; another file system mounted at the same
// place, with the same folder made on it, is refused, and the notice says
// what changed.
void tst_Availability::diskImageThroughAnotherLoopDevice()
{
    const QString notHere = LoopDisks::unavailable();
    if (!notHere.isEmpty())
        QSKIP(qPrintable(notHere));
    QTemporaryDir images;
    QVERIFY(images.isValid());
    LoopDisks disks;
    QString why;
    const QString image = images.filePath(QStringLiteral("disk.img"));
    const QString other = images.filePath(QStringLiteral("other.img"));
    if (!disks.makeImage(image, &why) || !disks.makeImage(other, &why))
        QSKIP(qPrintable(why));
    const QString first = disks.attach(image, &why);
    if (first.isEmpty())
        QSKIP(qPrintable(why));
    const QString point = images.filePath(QStringLiteral("mnt"));
    if (!disks.mount(first, point, &why))
        QSKIP(qPrintable(why));

    EngineFixture f;
    f.job.destinationPath = point + QStringLiteral("/backup");
    QVERIFY(QDir().mkpath(f.job.destinationPath));
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.job.destinationPath + "/a.txt"), QByteArray("a"));
    f.stop();
    const quint64 firstDevice = deviceNumberOf(f.job.destinationPath);
    QVERIFY(disks.unmount(point));

    // The first device stays attached meanwhile, so the second is another.
    const QString second = disks.attach(image, &why);
    QVERIFY2(!second.isEmpty(), qPrintable(why));
    QVERIFY(second != first);
    disks.detach(first);
    QVERIFY2(disks.mount(second, point, &why), qPrintable(why));
    QVERIFY(deviceNumberOf(f.job.destinationPath) != firstDevice);
    {
        EngineFixture again;
        again.job = f.job;
        QVERIFY(f.source.writeFile("b.txt", "b", at(2000)));
        QVERIFY(again.start());
        QCOMPARE(again.runPass(), int(EngineState::Idle));
        QVERIFY(!again.noticeContains("another folder"));
        QCOMPARE(EngineFixture::read(f.job.destinationPath + "/b.txt"), QByteArray("b"));
        QVERIFY(again.prompts.isEmpty());
    }
    QVERIFY(disks.unmount(point));

    // Another file system in the same place, the same folder made on it.
    const QString third = disks.attach(other, &why);
    QVERIFY2(!third.isEmpty(), qPrintable(why));
    QVERIFY2(disks.mount(third, point, &why), qPrintable(why));
    QVERIFY(QDir().mkpath(f.job.destinationPath));
    QVERIFY(QFile(f.job.destinationPath + "/unrelated.txt").open(QIODevice::WriteOnly));
    EngineFixture replaced;
    replaced.job = f.job;
    QVERIFY(f.source.writeFile("c.txt", "c", at(3000)));
    QVERIFY(replaced.start());
    requestPass(replaced);
    QTRY_VERIFY(replaced.noticeContains("It lies on another file system"));
    replaced.onEngineThread([] {});
    QVERIFY(replaced.passEnds.isEmpty());
    QVERIFY(replaced.prompts.isEmpty());
    QVERIFY(!QFileInfo::exists(f.job.destinationPath + "/c.txt"));
    replaced.stop();
}

void tst_Availability::bindMountOfTheOtherRootIsRefused_data()
{
    QTest::addColumn<bool>("destinationInSource");
    QTest::addColumn<bool>("parent");
    QTest::newRow("destination bound inside the source") << true << false;
    QTest::newRow("source bound inside the destination") << false << false;
    QTest::newRow("the destination's parent bound inside the source") << true << true;
}

// Paths apart, trees not: a pass would copy the destination into itself,
// one level deeper each time.
void tst_Availability::bindMountOfTheOtherRootIsRefused()
{
    QFETCH(bool, destinationInSource);
    QFETCH(bool, parent);
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    TreeFixture &outer = destinationInSource ? f.source : f.destination;
    const TreeFixture &inner = destinationInSource ? f.destination : f.source;
    QVERIFY(QDir().mkpath(outer.path("mnt")));
    const QString bound = parent ? QFileInfo(inner.root()).absolutePath() : inner.root();
    if (::mount(QFile::encodeName(bound).constData(), QFile::encodeName(outer.path("mnt")).constData(),
                nullptr, MS_BIND, nullptr) != 0)
        QSKIP("no bind mount here");
    struct Unmount
    {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{outer.path("mnt")};
    QVERIFY(f.start());
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("lie inside one another"));
    f.onEngineThread([] {});
    QVERIFY(f.passEnds.isEmpty());
    QVERIFY(!QFileInfo::exists(f.destination.path("a.txt")));
}

void tst_Availability::flashDriveFollowsItsDrive()
{
    TreeFixture stick, otherPort;
    auto volumes = std::make_shared<FixedVolumeSource>();
    USB::setVolumeSource(volumes);
    volumes->setVolumes({{stick.root() + "/", deviceOf(stick.root()), "SERIAL1"}});
    USB::instance()->refreshDrives();

    EngineFixture f;
    f.job.destinationKind = DestinationKind::FlashDrive;
    f.job.destinationPath = QStringLiteral("/backup");
    f.job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("SERIAL1"));
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(stick.makeFolder("backup"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(stick.path("backup/a.txt")), QByteArray("a"));
    // The leading "/" of the stored folder is dropped from the record.
    QCOMPARE(f.engine()->entry().destinationPath, QString("backup"));

    volumes->setVolumes({});
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("Source or destination folder not available..."));
    f.onEngineThread([] {});
    QCOMPARE(f.passEnds.size(), 1);

    // Plugged in elsewhere: the same drive content under a new mount point.
    QVERIFY(otherPort.writeFile("backup/a.txt", "a", at(1000)));
    volumes->setVolumes({{otherPort.root() + "/", deviceOf(otherPort.root()), "SERIAL1"}});
    USB::instance()->refreshDrives();
    QVERIFY(f.source.writeFile("b.txt", "b", at(1000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(otherPort.path("backup/b.txt")), QByteArray("b"));
    QVERIFY(f.prompts.isEmpty());
}

// The drive with the job's serial comes back formatted, the job's folder
// made anew on it: the page says so before the first deletion question.
void tst_Availability::flashDriveFormattedAgainIsSaidBeforeDeletions()
{
    TreeFixture stick, formatted;
    auto volumes = std::make_shared<FixedVolumeSource>();
    USB::setVolumeSource(volumes);
    volumes->setVolumes({{stick.root() + "/", deviceOf(stick.root()), "SERIAL2"}});
    USB::instance()->refreshDrives();

    EngineFixture f;
    f.job.destinationKind = DestinationKind::FlashDrive;
    f.job.destinationPath = QStringLiteral("backup");
    f.job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("SERIAL2"));
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("b.txt", "b", at(1000)));
    QVERIFY(stick.makeFolder("backup"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(stick.path("backup/b.txt")), QByteArray("b"));
    QVERIFY(!f.detailContains("formatted"));

    QVERIFY(formatted.makeFolder("backup"));
    volumes->setVolumes({{formatted.root() + "/", deviceOf(formatted.root()), "SERIAL2"}});
    USB::instance()->refreshDrives();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 2);
    const QStringList said = f.details.filter("holds none of the files of the last sync");
    QCOMPARE(said.size(), 1);
    QVERIFY(said.first().contains("formatted again"));
    const int firstQuestion = f.details.indexOf(QRegularExpression("delete from source .*"));
    QVERIFY2(firstQuestion >= 0, qPrintable(f.details.join('\n')));
    QVERIFY(f.details.indexOf(said.first()) < firstQuestion);
    QVERIFY(f.noticeContains("formatted again"));
    QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("a"));
}

// A root on a FUSE file system (bindfs here), which has neither a UUID nor
// a file-system id, unmounted and mounted again under another device: the
// same folder, told by what it holds. Another folder mounted there is not.
void tst_Availability::userSpaceFileSystemMountedAgain()
{
    if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
        QSKIP("bindfs is not installed");
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString under = base.filePath("under"), other = base.filePath("other"),
                  point = base.filePath("mnt"), spare = base.filePath("spare");
    for (const QString &d : {under, other, point, spare})
        QVERIFY(QDir().mkpath(d));
    QStringList mounted;
    auto unmountAll = qScopeGuard([&] {
        for (const QString &m : qAsConst(mounted))
            ::umount2(QFile::encodeName(m).constData(), MNT_DETACH);
    });
    auto bind = [&](const QString &from, const QString &to) {
        QString why;
        if (run(QStringLiteral("bindfs"), {from, to}, &why).isNull())
            return false;
        mounted.prepend(to);
        return true;
    };
    auto unbind = [&](const QString &at) {
        // Lazily: the job may hold the root open, as it may on a user's
        // computer when the volume goes.
        mounted.removeAll(at);
        return ::umount2(QFile::encodeName(at).constData(), MNT_DETACH) == 0;
    };
    if (!bind(under, point))
        QSKIP("bindfs cannot mount here");
    EngineFixture f;
    f.job.destinationPath = point;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    if (RootIdentity::of(point).fileSystemId.size() > 0)
        QSKIP("this FUSE keeps a file-system id");
    const quint64 firstDevice = deviceNumberOf(point);
    QVERIFY(unbind(point));
    // The device number the first mount had goes to another mount.
    QVERIFY(QDir().mkpath(base.filePath("spare1")));
    QVERIFY(bind(spare, base.filePath("spare1")));
    QVERIFY(bind(under, point));
    QVERIFY(deviceNumberOf(point) != firstDevice);
    QVERIFY(f.source.writeFile("b.txt", "b", at(2000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(point + "/b.txt"), QByteArray("b"));
    QVERIFY2(!f.noticeContains("another folder"), qPrintable(f.details.join('\n')));
    // And again: the identity of the pass before is the one kept.
    QVERIFY(unbind(point));
    QVERIFY(QDir().mkpath(base.filePath("spare2")));
    QVERIFY(bind(spare, base.filePath("spare2")));
    QVERIFY(bind(under, point));
    QVERIFY(f.source.writeFile("c.txt", "c", at(3000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(point + "/c.txt"), QByteArray("c"));

    // Another folder in its place is refused, and the page says why.
    QVERIFY(unbind(point));
    QVERIFY(QFile(other + "/unrelated.txt").open(QIODevice::WriteOnly));
    QVERIFY(bind(other, point));
    QVERIFY(f.source.writeFile("d.txt", "d", at(4000)));
    const int ends = f.passEnds.size();
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("does not hold the files of the last sync"));
    f.onEngineThread([] {});
    QCOMPARE(f.passEnds.size(), ends);
    QVERIFY(!QFileInfo::exists(other + "/d.txt"));
}

void tst_Availability::automaticJobRetriesStoppedPass()
{
    EngineFixture f;
    f.job.trigger = SyncTrigger::Automatic;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    f.faults->failUpload("a.txt", FileUtils::CopyAborted);
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(!f.passEnds.isEmpty(), 10000);
    QCOMPARE(f.passEnds.first(), int(EngineState::Stopped));
    f.faults->clear();
    // The sides stayed available; the heartbeat tries the first pass again.
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 10000);
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("a"));
}

QTEST_GUILESS_MAIN(tst_Availability)
#include "tst_availability.moc"
