/*
 * Builds a mounted volume in steps that each need the one before: an image file, an exFAT file
 * system in it, a loop device over it and a FUSE mount of that device. A failed step ends the
 * constructor with a reason in problem. The destructor undoes what device and mounted say was
 * reached, in reverse order.
 */
#include "support/ExfatVolume.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>

ExfatVolume::ExfatVolume(int megabytes)
{
    for (const char *tool : {"mkfs.exfat", "losetup", "mount.exfat-fuse", "umount"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            problem = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
            return;
        }
    }
    if (!dir.isValid() || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        problem = QStringLiteral("no temporary folder or no /dev/fuse");
        return;
    }
    const QString image = dir.filePath(QStringLiteral("volume.img"));
    QFile file(image);
    // Widened before the multiplication, which would overflow an int from 2048 megabytes on. The
    // default of 16 gives 16777216 bytes.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) * 1024 * 1024)) {
        problem = QStringLiteral("cannot make the image file");
        return;
    }
    file.close();
    QString loop;
    if (!QDir(dir.path()).mkdir(QStringLiteral("mnt")) || !run(QStringLiteral("mkfs.exfat"), {image}) ||
        !run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &loop))
        return;
    // losetup prints the device's name with a line end, which must not become part of the
    // argument. Kept in the member before the mount is tried, so that the destructor detaches the
    // device even if mounting fails.
    device = loop.trimmed();
    if (!run(QStringLiteral("mount.exfat-fuse"), {device, root()}))
        return;
    // The daemon serves the mount once the call returns; its file system
    // shows then.
    mounted = QStorageInfo(root()).fileSystemType() == "fuseblk";
    if (!mounted)
        problem = QStringLiteral("the volume does not show as mounted");
}

ExfatVolume::~ExfatVolume()
{
    // Unmounted first, as the mount still uses the loop device.
    if (mounted)
        run(QStringLiteral("umount"), {root()});
    if (!device.isEmpty())
        run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
}

QString ExfatVolume::root() const
{
    return dir.filePath(QStringLiteral("mnt"));
}

bool ExfatVolume::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished() also returns false when the program could not be started, so a missing
    // program, a timeout, a crash and a non-zero exit code all end here.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        problem = QStringLiteral("%1 failed: %2")
                      .arg(program, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return true;
}
