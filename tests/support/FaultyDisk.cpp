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
    while (!QFileInfo::exists(served(QStringLiteral("disk"))) && !deadline.hasExpired() &&
           server.state() == QProcess::Running)
        QThread::msleep(20);
    if (!QFileInfo::exists(served(QStringLiteral("disk")))) {
        problem = QStringLiteral("the disk image is not served");
        return;
    }
    QString loop;
    if (!run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), served("disk")},
             &loop))
        return;
    device = loop.trimmed();
    const QStringList withJournal{QStringLiteral("-q"), QStringLiteral("-F"), device};
    const QStringList withoutJournal{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"),
                                     QStringLiteral("^has_journal"), device};
    if (!run(QStringLiteral("mkfs.ext4"), journal == Journal::With ? withJournal : withoutJournal) ||
        !run(QStringLiteral("mount"), {device, root()}))
        return;
    mounted = true;
}

FaultyDisk::~FaultyDisk()
{
    // A test that failed half-way may leave a file open: the mount then
    // goes once it is let go.
    if (mounted && !run(QStringLiteral("umount"), {root()}))
        run(QStringLiteral("umount"), {QStringLiteral("-l"), root()});
    if (!device.isEmpty())
        run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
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
    QFile control(served(QStringLiteral("armed")));
    return control.open(QIODevice::WriteOnly) && control.write(on ? "1" : "0") == 1;
}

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

bool FaultyDisk::cutPower()
{
    QFile control(served(QStringLiteral("cut")));
    return control.open(QIODevice::WriteOnly) && control.write("1") == 1;
}

bool FaultyDisk::restorePower()
{
    // What the memory still held of the writes after the cut goes with the
    // unmount, unwritten.
    if (mounted && !run(QStringLiteral("umount"), {root()}))
        return false;
    mounted = false;
    QFile control(served(QStringLiteral("cut")));
    if (!control.open(QIODevice::WriteOnly) || control.write("0") != 1)
        return false;
    control.close();
    // As at a start after a power loss: the journal replayed, what it does
    // not cover repaired (exit 1 and 2 mean repaired).
    QProcess check;
    check.start(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), device});
    if (!check.waitForFinished(60000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() > 2) {
        problem = QStringLiteral("e2fsck failed: ") + QString::fromLocal8Bit(check.readAllStandardOutput());
        return false;
    }
    mounted = run(QStringLiteral("mount"), {device, root()});
    return mounted;
}

bool FaultyDisk::run(const QString &program, const QStringList &arguments, QString *output)
{
    return runTool(program, arguments, &problem, output);
}
