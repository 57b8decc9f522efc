/*
 * Builds a stack of four layers in a temporary folder: an image file, a user-space server that
 * shows it as served/disk, a loop device on that, and an ext4 file system mounted at mnt. The
 * constructor climbs the stack and stops at the first step that fails; the destructor goes back
 * down from the top, told by mounted, device and the server's state what there is to undo. Faults
 * are steered through small files the server shows beside the disk, so they need the server
 * running.
 */
#include "support/FaultyDisk.h"

#include "support/RunTool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

FaultyDisk::FaultyDisk(int megabytes, Journal journal)
{
    if (!dir.isValid() || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        problem = QStringLiteral("no temporary folder or no /dev/fuse");
        return;
    }
    const QString image = dir.filePath(QStringLiteral("disk.img"));
    QFile file(image);
    // The cast comes before the product, which is thus worked out in 64 bits: 64 gives 67108864
    // bytes, while 2048 would already overflow an int.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) * 1024 * 1024)) {
        problem = QStringLiteral("cannot make the image file");
        return;
    }
    file.close();
    if (!QDir(dir.path()).mkdir(QStringLiteral("served")) || !QDir(dir.path()).mkdir(QStringLiteral("mnt"))) {
        problem = QStringLiteral("cannot make the mount points");
        return;
    }
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(TANDREL_FAULTDISK), {image, dir.filePath(QStringLiteral("served"))});
    if (!server.waitForStarted(10000)) {
        problem = QStringLiteral("tandrel_faultdisk does not start: %1").arg(server.errorString());
        return;
    }
    // The image shows once the server answers the mount.
    const QDeadlineTimer deadline(10000);
    // The wait ends when the image is there, when ten seconds are over or when the server has
    // exited; the check after it tells the first case from the other two.
    while (!QFileInfo::exists(served(QStringLiteral("disk"))) && !deadline.hasExpired() &&
           server.state() == QProcess::Running)
        QThread::msleep(20);
    if (!QFileInfo::exists(served(QStringLiteral("disk")))) {
        problem = QStringLiteral("the disk image is not served");
        return;
    }
    if (!attach())
        return;
    QStringList make{QStringLiteral("-q"), QStringLiteral("-F")};
    if (journal == Journal::None)
        make << QStringLiteral("-O") << QStringLiteral("^has_journal");
    if (!run(QStringLiteral("mkfs.ext4"), make << device) || !run(QStringLiteral("mount"), {device, root()}))
        return;
    mounted = true;
}

// losetup prints the name of the free loop device it took, with a line end that must go before the
// name can be an argument. device is set only on success, so a device that is not empty is one to
// detach.
bool FaultyDisk::attach()
{
    QString loop;
    if (!run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), served("disk")},
             &loop))
        return false;
    device = loop.trimmed();
    return true;
}

bool FaultyDisk::control(const QString &name, const char *value)
{
    QFile file(served(name));
    return file.open(QIODevice::WriteOnly) && file.write(value) == qint64(qstrlen(value));
}

bool FaultyDisk::cutPower()
{
    return control(QStringLiteral("cut"), "1");
}

bool FaultyDisk::restorePower()
{
    // The loop device goes with what its cache held; the disk then drops
    // what its memory held, and the file system is mounted from what the
    // image kept.
    if (mounted && !run(QStringLiteral("umount"), {root()}))
        return false;
    // Cleared at once, so that a failure in the steps below leaves the disk not valid and the
    // destructor does not unmount a second time.
    mounted = false;
    if (!device.isEmpty() && !run(QStringLiteral("losetup"), {QStringLiteral("-d"), device}))
        return false;
    // Forgotten before attach(), which may fail: the destructor would otherwise detach a device
    // that is already gone.
    device.clear();
    if (!control(QStringLiteral("cut"), "0") || !attach())
        return false;
    mounted = run(QStringLiteral("mount"), {device, root()});
    return mounted;
}

FaultyDisk::~FaultyDisk()
{
    // A test that failed half-way may leave a file open: the mount then
    // goes once it is let go.
    if (mounted && !run(QStringLiteral("umount"), {root()}))
        run(QStringLiteral("umount"), {QStringLiteral("-l"), root()});
    if (!device.isEmpty())
        run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
    // Unmounting its folder is what asks the server to end, lazily if the folder is still busy. It
    // is killed only when it has not ended after ten seconds.
    if (server.state() != QProcess::NotRunning) {
        const QString servedFolder = dir.filePath(QStringLiteral("served"));
        if (!run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), servedFolder}))
            run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), servedFolder});
        if (!server.waitForFinished(10000)) {
            server.kill();
            server.waitForFinished(10000);
        }
    }
}

QString FaultyDisk::root() const
{
    return dir.filePath(QStringLiteral("mnt"));
}

QString FaultyDisk::served(const QString &name) const
{
    return dir.filePath(QStringLiteral("served/") + name);
}

bool FaultyDisk::arm(bool on)
{
    return control(QStringLiteral("armed"), on ? "1" : "0");
}

// Gives -1 when the count cannot be read, so that a server that is gone is not mistaken for a disk
// that refused nothing.
int FaultyDisk::refusedWrites() const
{
    QFile count(served(QStringLiteral("failed")));
    return count.open(QIODevice::ReadOnly) ? count.readAll().trimmed().toInt() : -1;
}

bool FaultyDisk::remount()
{
    mounted = run(QStringLiteral("umount"), {root()}) && run(QStringLiteral("mount"), {device, root()});
    return mounted;
}

bool FaultyDisk::run(const QString &program, const QStringList &arguments, QString *output)
{
    return runTool(program, arguments, &problem, output);
}
