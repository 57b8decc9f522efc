// A power cut soon after a pass, simulated: the job's two folders and the
// engine's data folder (its state file) lie on an ext4 file system in an
// image file mounted through a loop device; once the pass has ended and the
// file system has committed its journal, the image is copied while still
// mounted, which keeps what the disk holds and loses what only the memory
// held, and the copy is mounted in its place for the next pass. Nothing the record calls synced may then be
// empty or cut short, and no file may be replaced by a damaged copy: after the next pass both folders hold
// every version whole.
//
// A power cut inside a pass, on the faulty disk: once the pass has copied
// into its second batch, the disk keeps nothing more of what it is given
// (as a disk loses its cache), the pass goes on to its end, and the disk is
// brought back with what reached it before the cut. The job's folder and
// its state lie on that disk, as on a home disk.
//
// Needs root and loop devices (CI has both; the faulty disk /dev/fuse too);
// skips with the reason where any is missing.

#include "core/FileUtils.h"
#include "core/Folder.h"
#include "core/StateJournal.h"
#include "core/TempNames.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/EngineFixture.h"
#include "support/FaultyDisk.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int NewFiles = 20;
constexpr int EditedFiles = 10;
constexpr int FileBytes = 200 * 1024;

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// A content of its own for every name and version.
QByteArray content(const QString &name, int version)
{
    QByteArray bytes = QStringLiteral("%1 version %2\n").arg(name).arg(version).toUtf8();
    bytes.reserve(FileBytes);
    while (bytes.size() < FileBytes)
        bytes.append(char('a' + (bytes.size() * 7 + version) % 26));
    return bytes;
}

bool run(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("%1 does not start").arg(program);
        return false;
    }
    p.waitForFinished(60000);
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    *error = QStringLiteral("%1 %2: %3")
                 .arg(program, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed());
    return false;
}

bool writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
        !file.flush())
        return false;
    // Both times given: bindfs 1.14 sets both to the present when one of
    // them is left as it is.
    const struct timespec times[2] = {{time_t(modified.toSecsSinceEpoch()), 0},
                                      {time_t(modified.toSecsSinceEpoch()), 0}};
    return ::futimens(file.handle(), times) == 0;
}

// Why an ext4 image cannot be made and mounted here, or null.
const char *whyNoExt4Image()
{
    if (::geteuid() != 0)
        return "needs root to mount a loop device (CI runs as root)";
    if (QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4")).isEmpty() &&
        !QFileInfo::exists(QStringLiteral("/usr/sbin/mkfs.ext4")) &&
        !QFileInfo::exists(QStringLiteral("/sbin/mkfs.ext4")))
        return "mkfs.ext4 is not installed (e2fsprogs)";
    return nullptr;
}

// An image file with an ext4 file system, mounted at a folder while it lives.
class MountedImage
{
public:
    MountedImage(const QString &image, const QString &mountPoint) : imagePath(image), point(mountPoint) {}
    ~MountedImage() { unmount(); }

    bool make(QString *error)
    {
        QFile file(imagePath);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(64) << 20)) {
            *error = QStringLiteral("cannot make %1").arg(imagePath);
            return false;
        }
        file.close();
        return run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), imagePath},
                   error);
    }
    bool mount(QString *error)
    {
        QDir().mkpath(point);
        mounted = run(QStringLiteral("mount"),
                      {QStringLiteral("-o"), QStringLiteral("loop"), imagePath, point}, error);
        return mounted;
    }
    void unmount()
    {
        if (!mounted)
            return;
        QString error;
        if (!run(QStringLiteral("umount"), {point}, &error))
            qWarning() << error;
        mounted = false;
    }

private:
    QString imagePath;
    QString point;
    bool mounted = false;
};

// bindfs shows the folder `from` at `to` while it lives.
class BindMount
{
public:
    BindMount(const QString &from, const QString &to) : from(from), to(to) {}
    ~BindMount()
    {
        QString error;
        if (mounted && !run(QStringLiteral("umount"), {to}, &error))
            qWarning() << error;
    }
    bool mount(QString *error)
    {
        mounted = run(QStringLiteral("bindfs"), {from, to}, error);
        return mounted;
    }

private:
    QString from;
    QString to;
    bool mounted = false;
};

} // namespace

class tst_PowerCut : public QObject
{
    Q_OBJECT

private slots:
    void cutInsideAPassLeavesEveryCopyWhole_data();
    void cutInsideAPassLeavesEveryCopyWhole();
    void nothingRecordedIsEmptyAfterAPowerCut_data();
    void nothingRecordedIsEmptyAfterAPowerCut();
    void vaultOnAUserSpaceFileSystemIsWholeAfterAPowerCut();
    void cutCopiesAreNoVersions();
    void removedFilesStayRemovedAfterAPowerCut_data();
    void removedFilesStayRemovedAfterAPowerCut();
    void copiesAreWholeOnceThePassEnded_data();
    void copiesAreWholeOnceThePassEnded();
    void journalOutlivesACutAroundAStateWrite_data();
    void journalOutlivesACutAroundAStateWrite();
};

void tst_PowerCut::cutInsideAPassLeavesEveryCopyWhole_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("firstPass");
    // The copies of the batch before the cut stand at their full size and
    // time with what the disk kept of their bytes (zeros, or nothing): the
    // record must not take them as synced, nor as the other side's edits.
    QTest::newRow("one-way, first pass") << false << true;
    QTest::newRow("two-way, first pass") << true << true;
    QTest::newRow("two-way, with a baseline") << true << false;
}

void tst_PowerCut::cutInsideAPassLeavesEveryCopyWhole()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, firstPass);
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device (CI runs as root)");
    FaultyDisk disk(192, FaultyDisk::Journal::Kept);
    QVERIFY2(disk.isValid(), qPrintable(disk.why()));
    const QString destination = disk.root() + QStringLiteral("/destination");
    QVERIFY(QDir().mkpath(destination));
    // The engine's state file lies on the same disk.
    qputenv("XDG_DATA_HOME", QFile::encodeName(disk.root() + QStringLiteral("/data")));

    // More than one batch of copies, in folders of 100 files.
    constexpr int Files = 4400;
    auto bytesOf = [](int i) {
        QByteArray bytes(3000 + (i % 7) * 150, char('a' + i % 26));
        bytes.replace(0, 8, QByteArray::number(i).rightJustified(8, '0'));
        return bytes;
    };
    auto nameOf = [](int i) { return QStringLiteral("d%1/f%2.bin").arg(i / 100).arg(i); };
    EngineFixture f;
    f.job.destinationPath = destination;
    f.job.allowChangesBackToSource = twoWay;
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    if (!firstPass)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < Files; ++i)
        QVERIFY(f.source.writeFile(nameOf(i), bytesOf(i), at(200000 + i)));
    ::sync();

    std::atomic<int> uploads{0};
    std::atomic<bool> cut{false};
    f.faults->beforeEachUpload([&](const QString &) {
        if (++uploads == 4300 && !cut.exchange(true))
            disk.cutPower();
    });
    f.runPass(120000);
    f.faults->beforeEachUpload(nullptr);
    QVERIFY(cut);
    f.stop();
    QVERIFY2(disk.restorePower(), qPrintable(disk.why()));

    EngineFixture next;
    next.job = f.job;
    QVERIFY(next.start());
    QCOMPARE(next.runPass(120000), int(EngineState::Idle));
    next.stop();
    // Every file stands whole on both sides, the user's source as it was,
    // and no conflict copy was made of what the cut left.
    QStringList wrong;
    for (int i = 0; i < Files; ++i) {
        for (const QString &root : {f.source.root(), destination}) {
            const QString path = root + QLatin1Char('/') + nameOf(i);
            if (EngineFixture::read(path) != bytesOf(i))
                wrong << QStringLiteral("%1 (%2 bytes)").arg(path).arg(QFileInfo(path).size());
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 not whole, first %2")
                                             .arg(wrong.size())
                                             .arg(wrong.mid(0, 5).join(QStringLiteral(", ")))));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
    QCOMPARE(EngineFixture::conflictCopies(destination), QStringList());
}

// What a cut pass left at the names of its copies is no one's version: the
// pass after it copies over it or deletes it without keeping it in the
// trash, where the user would find bytes nobody wrote.
void tst_PowerCut::cutCopiesAreNoVersions()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device (CI runs as root)");
    FaultyDisk disk(192, FaultyDisk::Journal::Kept);
    QVERIFY2(disk.isValid(), qPrintable(disk.why()));
    const QString destination = disk.root() + QStringLiteral("/destination");
    QVERIFY(QDir().mkpath(destination));
    qputenv("XDG_DATA_HOME", QFile::encodeName(disk.root() + QStringLiteral("/data")));

    constexpr int Files = 4400;
    auto bytesOf = [](int i, int version) {
        QByteArray bytes(3000 + (i % 7) * 150, char('a' + (i + version) % 26));
        bytes.replace(0, 10, QByteArray::number(i * 10 + version).rightJustified(10, '0'));
        return bytes;
    };
    auto nameOf = [](int i) { return QStringLiteral("d%1/f%2.bin").arg(i / 100).arg(i); };
    EngineFixture f;
    f.job.destinationPath = destination;
    f.job.allowChangesBackToSource = true;
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 30;
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < Files; ++i)
        QVERIFY(f.source.writeFile(nameOf(i), bytesOf(i, 1), at(200000 + i)));
    ::sync();
    std::atomic<int> uploads{0};
    std::atomic<bool> cut{false};
    f.faults->beforeEachUpload([&](const QString &) {
        if (++uploads != 4300 || cut.exchange(true))
            return;
        // Another program's flush commits the file system's journal: the
        // names and times of the copies so far reach the disk, their bytes
        // (not yet given blocks) do not.
        QFile other(disk.root() + QStringLiteral("/other.txt"));
        if (other.open(QIODevice::WriteOnly) && other.write("x") == 1 && other.flush())
            ::fsync(other.handle());
        disk.cutPower();
    });
    f.runPass(120000);
    f.faults->beforeEachUpload(nullptr);
    QVERIFY(cut);
    f.stop();
    QVERIFY2(disk.restorePower(), qPrintable(disk.why()));

    // Of the copies the cut left short, the source's user removes the
    // folder of the first one whole, deletes every other one of the rest and
    // writes the others anew.
    QSet<int> deleted;
    QSet<int> rewritten;
    int folderGone = -1;
    for (int i = 0; i < Files; ++i) {
        const QString path = destination + QLatin1Char('/') + nameOf(i);
        if (!QFileInfo::exists(path) || EngineFixture::read(path) == bytesOf(i, 1))
            continue;
        if (folderGone < 0) {
            folderGone = i / 100;
            QVERIFY(QDir(f.source.root() + QStringLiteral("/d%1").arg(folderGone)).removeRecursively());
        }
        const QString inSource = f.source.root() + QLatin1Char('/') + nameOf(i);
        if (i / 100 == folderGone) {
            deleted.insert(i);
        } else if ((deleted.size() + rewritten.size()) % 2 == 0) {
            QVERIFY(QFile::remove(inSource));
            deleted.insert(i);
        } else {
            QVERIFY(f.source.writeFile(nameOf(i), bytesOf(i, 2), at(300000 + i)));
            rewritten.insert(i);
        }
    }
    QVERIFY2(deleted.size() + rewritten.size() >= 2, "the cut left no copy short");

    EngineFixture next;
    next.job = f.job;
    QVERIFY(next.start());
    QCOMPARE(next.runPass(120000), int(EngineState::Idle));
    next.answerPrompts(true);
    QCOMPARE(next.runPass(120000), int(EngineState::Idle));
    next.stop();
    for (int i = 0; i < Files; ++i) {
        const QString path = destination + QLatin1Char('/') + nameOf(i);
        if (deleted.contains(i) || i / 100 == folderGone)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        else
            QCOMPARE(EngineFixture::read(path), bytesOf(i, rewritten.contains(i) ? 2 : 1));
    }
    // The trash holds only versions someone had: whole copies of the first
    // version (none of the cut ones).
    QStringList wrong;
    QDirIterator it(destination + QLatin1Char('/') + TrashFolderName, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        const int i = name.mid(1, name.indexOf(QLatin1Char('.')) - 1).toInt();
        if (EngineFixture::read(path) != bytesOf(i, 1))
            wrong << QStringLiteral("%1 (%2 bytes)").arg(path).arg(QFileInfo(path).size());
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 trash versions no one wrote, first %2")
                                             .arg(wrong.size())
                                             .arg(wrong.mid(0, 5).join(QStringLiteral(", ")))));
}

void tst_PowerCut::nothingRecordedIsEmptyAfterAPowerCut_data()
{
    QTest::addColumn<bool>("throughUserSpace");
    QTest::newRow("folders on the disk") << false;
    // A flush of the whole file system does not reach the files behind it.
    QTest::newRow("folders through a user-space file system") << true;
}

void tst_PowerCut::nothingRecordedIsEmptyAfterAPowerCut()
{
    QFETCH(bool, throughUserSpace);
    const char *const missing = whyNoExt4Image();
    if (missing)
        QSKIP(missing);
    if (throughUserSpace && QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
        QSKIP("bindfs is not installed");
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString mountPoint = work.path() + QStringLiteral("/disk");
    const QString image = work.path() + QStringLiteral("/disk.img");
    const QString cut = work.path() + QStringLiteral("/cut.img");
    QString error;
    MountedImage disk(image, mountPoint);
    QVERIFY2(disk.make(&error), qPrintable(error));
    if (!disk.mount(&error))
        QSKIP(qPrintable(QStringLiteral("loop devices are not available here: ") + error));

    // The folders on the disk itself, or seen through bindfs at another
    // place (the state file always on the disk itself).
    const QString onDisk = mountPoint + QStringLiteral("/folders");
    const QString folders = throughUserSpace ? work.path() + QStringLiteral("/through") : onDisk;
    QVERIFY(QDir().mkpath(onDisk) && QDir().mkpath(folders));
    std::unique_ptr<BindMount> through;
    if (throughUserSpace) {
        through = std::make_unique<BindMount>(onDisk, folders);
        if (!through->mount(&error))
            QSKIP(qPrintable(QStringLiteral("a user-space file system cannot be mounted here: ") + error));
    }
    const QString source = folders + QStringLiteral("/source");
    const QString destination = folders + QStringLiteral("/destination");
    QVERIFY(QDir().mkpath(source) && QDir().mkpath(destination));
    // The engine's state file lies on the same disk.
    qputenv("XDG_DATA_HOME", QFile::encodeName(mountPoint + QStringLiteral("/data")));

    EngineFixture f;
    f.job.sourcePath = source;
    f.job.destinationPath = destination;
    f.job.allowChangesBackToSource = true;
    for (int i = 0; i < EditedFiles; ++i) {
        const QString name = QStringLiteral("edited%1.bin").arg(i);
        QVERIFY(writeFile(source + QLatin1Char('/') + name, content(name, 1), at(100000 + i)));
    }
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // The user's work reaches the disk before the cut: files edited on the
    // destination, new ones on the source.
    for (int i = 0; i < EditedFiles; ++i) {
        const QString name = QStringLiteral("edited%1.bin").arg(i);
        QVERIFY(writeFile(destination + QLatin1Char('/') + name, content(name, 2), at(200000 + i)));
    }
    for (int i = 0; i < NewFiles; ++i) {
        const QString name = QStringLiteral("new/new%1.bin").arg(i);
        QVERIFY(writeFile(source + QLatin1Char('/') + name, content(name, 1), at(300000 + i)));
    }
    ::sync();

    // The pass copies both ways; the power fails soon after it has ended:
    // once the file system has committed its journal (every few seconds; a
    // flush of a small file of its own makes it commit now), before the
    // kernel has written back what waits in memory (half a minute).
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        QFile marker(mountPoint + QStringLiteral("/marker"));
        QVERIFY(marker.open(QIODevice::WriteOnly) && marker.write("m") == 1 && marker.flush());
        QCOMPARE(::fsync(marker.handle()), 0);
    }
    QVERIFY2(run(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), image, cut}, &error),
             qPrintable(error));
    f.stop();
    through.reset();
    disk.unmount();

    MountedImage afterCut(cut, mountPoint);
    QVERIFY2(afterCut.mount(&error), qPrintable(error));
    std::unique_ptr<BindMount> throughAfterCut;
    if (throughUserSpace) {
        throughAfterCut = std::make_unique<BindMount>(onDisk, folders);
        QVERIFY2(throughAfterCut->mount(&error), qPrintable(error));
        // A user-space mount takes whichever device number is free, so the
        // job may meet its folders as other folders than at the last pass
        // (another program's mount meanwhile is enough); this row is about
        // what reached the disk, not about the folders' identity.
        QDirIterator roots(mountPoint + QStringLiteral("/data"), {QStringLiteral("*.roots")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (roots.hasNext())
            QVERIFY(QFile::remove(roots.next()));
    }
    EngineFixture next;
    next.job = f.job;
    QVERIFY(next.start());
    QCOMPARE(next.runPass(), int(EngineState::Idle));
    next.stop();

    // Every version the user wrote stands whole on both sides: nothing the
    // record called synced was taken for an edit, and no copy cut short
    // went over a file.
    QStringList wrong;
    auto expect = [&](const QString &rel, const QByteArray &wanted) {
        for (const QString &root : {source, destination}) {
            QFile file(root + QLatin1Char('/') + rel);
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != wanted)
                wrong << QStringLiteral("%1 (%2 bytes)")
                             .arg(root + QLatin1Char('/') + rel)
                             .arg(QFileInfo(file).size());
        }
    };
    for (int i = 0; i < EditedFiles; ++i) {
        const QString name = QStringLiteral("edited%1.bin").arg(i);
        expect(name, content(name, 2));
    }
    for (int i = 0; i < NewFiles; ++i) {
        const QString name = QStringLiteral("new/new%1.bin").arg(i);
        expect(name, content(name, 1));
    }
    QVERIFY2(wrong.isEmpty(),
             qPrintable(QStringLiteral("not whole after the cut: ") + wrong.join(QStringLiteral(", "))));
}

// A vault reached through a user-space file system (bindfs over the image),
// as a vault on a FUSE mount is: a flush of the whole file system does not
// reach the files behind it, so a save must flush each file it relies on.
// After the cut, every file the saved index names reads back whole.
void tst_PowerCut::vaultOnAUserSpaceFileSystemIsWholeAfterAPowerCut()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device and a user-space file system (CI runs as root)");
    if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
        QSKIP("bindfs is not installed");
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString mountPoint = work.path() + QStringLiteral("/disk");
    const QString image = work.path() + QStringLiteral("/disk.img");
    const QString cut = work.path() + QStringLiteral("/cut.img");
    const QString through = work.path() + QStringLiteral("/through");
    QString error;
    MountedImage disk(image, mountPoint);
    QVERIFY2(disk.make(&error), qPrintable(error));
    if (!disk.mount(&error))
        QSKIP(qPrintable(QStringLiteral("loop devices are not available here: ") + error));
    QVERIFY(QDir().mkpath(mountPoint + QStringLiteral("/vaults")) && QDir().mkpath(through));
    auto bind = std::make_unique<BindMount>(mountPoint + QStringLiteral("/vaults"), through);
    if (!bind->mount(&error))
        QSKIP(qPrintable(QStringLiteral("a user-space file system cannot be mounted here: ") + error));
    const QString password = QStringLiteral("fuse vault password");
    const QString folder = through + QStringLiteral("/vault");
    VaultFixture::writeVault(folder, password, QByteArray(128, 'f'), 1, {}, QStringLiteral("fuse"));
    ::sync();

    constexpr int Files = 20;
    {
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, QFile::encodeName(folder).constData(),
                                         password.toUtf8().constData()),
                 0);
        VaultFileUtils utils(vault);
        utils.setSavePolicy(1000000, 1000000);
        for (int i = 0; i < Files; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            const QString local = work.path() + QLatin1Char('/') + name;
            QVERIFY(writeFile(local, content(name, 1), at(400000 + i)));
            QCOMPARE(int(utils.copyToVault(local, QStringLiteral("/docs/") + name, nullptr)), 0);
        }
        QVERIFY(utils.saveNow());
        // The cut comes before the close, which would save again.
        QVERIFY2(run(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), image, cut}, &error),
                 qPrintable(error));
        vapiCloseVault(vault);
    }
    bind.reset();
    disk.unmount();

    MountedImage afterCut(cut, mountPoint);
    QVERIFY2(afterCut.mount(&error), qPrintable(error));
    VaultHandle vault = nullptr;
    QCOMPARE(vapiOpenVault(&vault,
                           QFile::encodeName(mountPoint + QStringLiteral("/vaults/vault")).constData(),
                           password.toUtf8().constData()),
             0);
    QStringList wrong;
    for (int i = 0; i < Files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        const QString out = work.path() + QStringLiteral("/read-") + name;
        if (VaultFileUtils(vault).copyFromVault(QStringLiteral("/docs/") + name, out, nullptr) != 0) {
            wrong << name + QStringLiteral(" (unreadable)");
            continue;
        }
        QFile file(out);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != content(name, 1))
            wrong << name + QStringLiteral(" (not whole)");
    }
    vapiCloseVault(vault);
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("the saved index names files the cut lost: ") +
                                         wrong.join(QStringLiteral(", "))));
}

void tst_PowerCut::removedFilesStayRemovedAfterAPowerCut_data()
{
    QTest::addColumn<bool>("wholeRun");
    QTest::newRow("answers one by one") << false;
    QTest::newRow("the page's All") << true;
}

// The destination on a disk of its own (a backup drive), the state file on
// another: allowed removals of files (their folder stays) are cut by the
// power right after the state is written, before the drive commits its
// journal. The record no longer names the files, so any that stood again
// would be taken for new ones and copied back to the source.
void tst_PowerCut::removedFilesStayRemovedAfterAPowerCut()
{
    QFETCH(bool, wholeRun);
    const char *const missing = whyNoExt4Image();
    if (missing)
        QSKIP(missing);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString mountPoint = work.path() + QStringLiteral("/disk");
    const QString image = work.path() + QStringLiteral("/disk.img");
    const QString cut = work.path() + QStringLiteral("/cut.img");
    QString error;
    MountedImage disk(image, mountPoint);
    QVERIFY2(disk.make(&error), qPrintable(error));
    if (!disk.mount(&error))
        QSKIP(qPrintable(QStringLiteral("loop devices are not available here: ") + error));
    const QString source = work.path() + QStringLiteral("/source");
    const QString destination = mountPoint + QStringLiteral("/destination");
    QVERIFY(QDir().mkpath(source + QStringLiteral("/kept")) && QDir().mkpath(destination));
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.path() + QStringLiteral("/data")));

    constexpr int Files = 40;
    EngineFixture f;
    f.job.sourcePath = source;
    f.job.destinationPath = destination;
    f.job.allowChangesBackToSource = true;
    for (int i = 0; i < Files; ++i) {
        const QString name = QStringLiteral("kept/gone%1.bin").arg(i);
        QVERIFY(writeFile(source + QLatin1Char('/') + name, content(name, 1), at(100000 + i)));
    }
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < Files; ++i)
        QVERIFY(QFile::remove(source + QStringLiteral("/kept/gone%1.bin").arg(i)));
    ::sync();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), Files);
    const int settled = f.settled;
    if (wholeRun) {
        QList<DeleteRequest> run;
        for (DeleteRequest r : qAsConst(f.prompts)) {
            r.skip = 0;
            run << r;
        }
        f.onEngineThread([&] { f.engine()->onAnswerDeletes(run); });
        f.onEngineThread([] {});
    } else {
        f.answerPrompts(true);
    }
    QTRY_VERIFY(f.settled > settled);
    QCOMPARE(QDir(destination + QStringLiteral("/kept")).entryList(QDir::Files), QStringList());
    QVERIFY2(run(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), image, cut}, &error),
             qPrintable(error));
    f.stop();
    disk.unmount();

    MountedImage afterCut(cut, mountPoint);
    QVERIFY2(afterCut.mount(&error), qPrintable(error));
    EngineFixture next;
    next.job = f.job;
    QVERIFY(next.start());
    QCOMPARE(next.runPass(), int(EngineState::Idle));
    next.stop();
    QCOMPARE(QDir(destination + QStringLiteral("/kept")).entryList(QDir::Files), QStringList());
    QCOMPARE(QDir(source + QStringLiteral("/kept")).entryList(QDir::Files), QStringList());
}

void tst_PowerCut::copiesAreWholeOnceThePassEnded_data()
{
    QTest::addColumn<bool>("intoSource");
    QTest::addColumn<bool>("replacing");
    // A copy into the source (two-way) goes through a temporary name, which
    // a copy to a free name renames at once: its bytes must still reach
    // the disk before the record calls it synced.
    QTest::newRow("into the source, new names") << true << false;
    QTest::newRow("into the source, replacing") << true << true;
    QTest::newRow("into the destination, new names") << false << false;
    QTest::newRow("into the destination, replacing") << false << true;
}

// The receiving folder and the state on the faulty disk, the sending folder
// elsewhere; the power goes right after a pass that copied into it ended.
// Everything the state calls synced must stand whole.
void tst_PowerCut::copiesAreWholeOnceThePassEnded()
{
    QFETCH(bool, intoSource);
    QFETCH(bool, replacing);
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device (CI runs as root)");
    FaultyDisk disk(64, FaultyDisk::Journal::Kept);
    QVERIFY2(disk.isValid(), qPrintable(disk.why()));
    const QString receiving = disk.root() + QStringLiteral("/receiving");
    QVERIFY(QDir().mkpath(receiving));
    qputenv("XDG_DATA_HOME", QFile::encodeName(disk.root() + QStringLiteral("/data")));
    constexpr int Files = 6;
    auto nameOf = [](int i) { return QStringLiteral("d%1/f%2.bin").arg(i % 2).arg(i); };
    EngineFixture f;
    (intoSource ? f.job.sourcePath : f.job.destinationPath) = receiving;
    TreeFixture &sending = intoSource ? f.destination : f.source;
    f.job.allowChangesBackToSource = true;
    f.job.keepVersionsOnSource = f.job.keepVersionsOnDestination = true;
    f.job.sourceVersions = f.job.destinationVersions = 30;
    QVERIFY(sending.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    for (int i = 0; replacing && i < Files; ++i)
        QVERIFY(sending.writeFile(nameOf(i), content(nameOf(i), 1), at(150000 + i)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    ::sync();
    for (int i = 0; i < Files; ++i)
        QVERIFY(sending.writeFile(nameOf(i), content(nameOf(i), 2), at(200000 + i)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(disk.cutPower());
    f.stop();
    QVERIFY2(disk.restorePower(), qPrintable(disk.why()));
    QStringList wrong;
    for (int i = 0; i < Files; ++i) {
        const QString path = receiving + QLatin1Char('/') + nameOf(i);
        if (EngineFixture::read(path) != content(nameOf(i), 2))
            wrong << QStringLiteral("%1 (%2 bytes)").arg(nameOf(i)).arg(QFileInfo(path).size());
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
}

void tst_PowerCut::journalOutlivesACutAroundAStateWrite_data()
{
    QTest::addColumn<int>("cutAt");
    QTest::addColumn<bool>("carried");
    // The steps of a state write that carries records no pass has looked at
    // (read at a start, then a Stop) or holds every record (a pass's end).
    const char *const steps[] = {"in the hook", "after the rename", "after the folder's flush",
                                 "after the journal started anew", "after the next batch"};
    for (int step = 0; step < 5; ++step) {
        QTest::addRow("carried, cut %s", steps[step]) << step << true;
        QTest::addRow("held, cut %s", steps[step]) << step << false;
    }
}

// Wherever the power goes while the state file is replaced, the journal and
// the state file that stand afterwards agree: the records the state file in
// place does not hold are read, those it holds may be read again, none is
// lost.
void tst_PowerCut::journalOutlivesACutAroundAStateWrite()
{
    QFETCH(int, cutAt);
    QFETCH(bool, carried);
    if (::geteuid() != 0)
        QSKIP("needs root to mount a loop device (CI runs as root)");
    FaultyDisk disk(32, FaultyDisk::Journal::Kept);
    QVERIFY2(disk.isValid(), qPrintable(disk.why()));
    const QString state = disk.root() + QStringLiteral("/job.sync");
    auto record = [](const QString &path) {
        StateJournal::Record r;
        r.relPath = path;
        r.modified = at(100000);
        r.size = 10;
        return r;
    };
    Folder tables;
    tables.files.insert(QStringLiteral("a"), FileEntry(QStringLiteral("a"), at(1000), 1, Unchanged));
    QCOMPARE(tables.writeState(state), 0);
    QVERIFY(FileUtils::syncFolder(disk.root()));
    const StateJournal::Identity first = StateJournal::identityOf(state);
    QString error;
    {
        StateJournal journal;
        journal.setStatePath(state);
        journal.add(record(QStringLiteral("old")));
        QVERIFY2(journal.commit(&error), qPrintable(error));
    }
    // The next start reads the record; the state file written next holds it
    // or carries it on.
    const QVector<StateJournal::Record> read = StateJournal::read(state, first);
    QCOMPARE(read.size(), 1);
    const QVector<StateJournal::Record> carrying = carried ? read : QVector<StateJournal::Record>();
    StateJournal journal;
    journal.setStatePath(state);
    tables.files.insert(QStringLiteral("b"), FileEntry(QStringLiteral("b"), at(2000), 2, Unchanged));
    const int written = tables.writeState(state, [&](int fd, QString *why) {
        const bool ok = journal.beforeStateReplaced(StateJournal::identityOfOpen(fd), carrying, why);
        if (cutAt == 0)
            disk.cutPower();
        return ok;
    });
    QCOMPARE(written, 0);
    if (cutAt == 1)
        disk.cutPower();
    QVERIFY(FileUtils::syncFolder(disk.root()));
    if (cutAt == 2)
        disk.cutPower();
    journal.stateReplaced(carrying);
    if (cutAt == 3)
        disk.cutPower();
    journal.add(record(QStringLiteral("new")));
    QVERIFY2(journal.commit(&error), qPrintable(error));
    disk.cutPower();
    // The journal's file is let go before the disk goes.
    journal.setStatePath(QString());
    QVERIFY2(disk.restorePower(), qPrintable(disk.why()));

    const StateJournal::Identity standing = StateJournal::identityOf(state);
    QStringList names;
    for (const StateJournal::Record &r : StateJournal::read(state, standing))
        names << r.relPath;
    // The new state file stands once its folder was flushed, never before
    // it was written.
    if (cutAt == 0)
        QVERIFY(standing == first);
    if (cutAt >= 2)
        QVERIFY(standing != first);
    // The record is read wherever the state file in place does not hold it.
    if (standing == first || carried)
        QVERIFY2(names.contains(QStringLiteral("old")), qPrintable(names.join(QLatin1Char(','))));
    // The batch after the write reached the disk only where no cut came
    // before it.
    QCOMPARE(names.contains(QStringLiteral("new")), cutAt == 4);
}

QTEST_GUILESS_MAIN(tst_PowerCut)

#include "tst_powercut.moc"
