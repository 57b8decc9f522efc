/*
 * Formats and mounts a file system served by a user-space driver inside a temporary folder. The
 * constructor picks the tools, checks for them, then makes, formats and mounts an image, by way of
 * a loop device for exFAT; bindfs instead shows a plain folder at a second place. The mount
 * command is kept, so that mountInZone() can repeat it unchanged. A mount counts only once root()
 * reports a FUSE file system, not when the command merely succeeded.
 */
#include "support/FuseVolume.h"

#include "support/RunTool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>

FuseVolume::FuseVolume(Driver driver, int megabytes)
{
    QString makeTool;
    QStringList makeOptions;
    bool needsLoop = false;
    switch (driver) {
    case Driver::ExfatFuse:
        makeTool = QStringLiteral("mkfs.exfat");
        mountTool = QStringLiteral("mount.exfat-fuse");
        needsLoop = true;
        break;
    case Driver::Fusefat:
        // FAT32, as sticks are sold: fusefat garbles a FAT12 or FAT16
        // subfolder that a rename makes outgrow two clusters (creates fail
        // with ENOENT, long names are cut, a file's entry points into a
        // folder), from one thread as from several; on FAT32 it does not.
        makeTool = QStringLiteral("mkfs.vfat");
        makeOptions = QStringList{QStringLiteral("-F"), QStringLiteral("32")};
        mountTool = QStringLiteral("fusefat");
        break;
    case Driver::Ntfs3g:
        makeTool = QStringLiteral("mkntfs");
        // mkntfs needs -F because its target is a plain file and not a block device; -Q leaves out
        // the zeroing and the check for bad sectors.
        makeOptions = QStringList{QStringLiteral("-F"), QStringLiteral("-Q")};
        mountTool = QStringLiteral("ntfs-3g");
        break;
    case Driver::Bindfs:
        // There is nothing to format here; naming bindfs twice lets the check below run the same
        // for all drivers.
        makeTool = mountTool = QStringLiteral("bindfs");
        break;
    }
    // All tools are looked for before anything is made, so a missing one leaves nothing to undo.
    // The sbin folders are searched as well, since PATH may lack them.
    for (const QString &tool : {makeTool, mountTool, QStringLiteral("losetup"), QStringLiteral("umount")}) {
        if (QStandardPaths::findExecutable(tool).isEmpty() &&
            QStandardPaths::findExecutable(tool, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty()) {
            problem = QStringLiteral("%1 is not installed").arg(tool);
            return;
        }
    }
    if (!dir.isValid() || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        problem = QStringLiteral("no temporary folder or no /dev/fuse");
        return;
    }
    if (driver == Driver::Bindfs) {
        const QString below = dir.filePath(QStringLiteral("below"));
        mountArguments = QStringList{below, root()};
        // The chain stops at the first step that fails, and the type is asked last, when the mount
        // can be there.
        mounted = QDir(dir.path()).mkdir(QStringLiteral("below")) &&
                  QDir(dir.path()).mkdir(QStringLiteral("mnt")) && run(mountTool, mountArguments) &&
                  QStorageInfo(root()).fileSystemType().startsWith("fuse");
        // Fills in a reason only where none was left, so the message of a failed tool is kept.
        if (!mounted && problem.isEmpty())
            problem = QStringLiteral("the volume does not show as mounted");
        return;
    }
    const QString image = dir.filePath(QStringLiteral("volume.img"));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) * 1024 * 1024)) {
        problem = QStringLiteral("cannot make the image file");
        return;
    }
    file.close();
    if (!QDir(dir.path()).mkdir(QStringLiteral("mnt")) || !run(makeTool, makeOptions + QStringList{image}))
        return;
    QString source = image;
    if (needsLoop) {
        QString loop;
        if (!run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &loop))
            return;
        // From here on the mount uses the loop device in place of the image. The name is kept in
        // device for the destructor and trimmed of its line end.
        device = source = loop.trimmed();
    }
    mountArguments = QStringList{source, root()};
    // fusefat mounts for reading alone unless it is given rw+.
    if (driver == Driver::Fusefat)
        mountArguments << QStringLiteral("-o") << QStringLiteral("rw+");
    if (!run(mountTool, mountArguments))
        return;
    // The daemon serves the mount once the call returns; its file system
    // shows then.
    mounted = QStorageInfo(root()).fileSystemType().startsWith("fuse");
    if (!mounted)
        problem = QStringLiteral("the volume does not show as mounted");
}

// The mount goes before the loop device it stands on. The temporary folder, a member, is removed
// after this body has run.
FuseVolume::~FuseVolume()
{
    if (mounted)
        run(QStringLiteral("umount"), {root()});
    if (!device.isEmpty())
        run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
}

bool FuseVolume::remountInZone(const QByteArray &tz)
{
    return unmount() && mountInZone(tz);
}

// Leaves the loop device attached, so the kept mount arguments still name the right source for
// mountInZone().
bool FuseVolume::unmount()
{
    if (!mounted || !run(QStringLiteral("umount"), {root()}))
        return false;
    mounted = false;
    return true;
}

bool FuseVolume::mountInZone(const QByteArray &tz)
{
    // A second mount would cover the first at the same place, so the volume has to be unmounted
    // before.
    if (mounted)
        return false;
    // The driver takes its time zone from the environment it starts in, so TZ is changed just
    // around the start. qgetenv gives an empty value both for an unset and for an empty TZ, which
    // mean different zones (the system's own and UTC); hadZone keeps them apart for the way back.
    const QByteArray before = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", tz);
    const bool ran = run(mountTool, mountArguments);
    if (hadZone)
        qputenv("TZ", before);
    else
        qunsetenv("TZ");
    mounted = ran && QStorageInfo(root()).fileSystemType().startsWith("fuse");
    return mounted;
}

QString FuseVolume::root() const
{
    return dir.filePath(QStringLiteral("mnt"));
}

bool FuseVolume::run(const QString &program, const QStringList &arguments, QString *output)
{
    return runTool(program, arguments, &problem, output);
}
