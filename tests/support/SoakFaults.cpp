/*
 * Makes a volume run out of space on demand. The constructor mounts a tmpfs of a fixed size, fill
 * writes a filler file there until nothing more fits, and empty removes it to give the space back.
 * Both rest on helpers that take the filler's path and so work on other volumes too.
 */
#include "support/SoakFaults.h"

#include "support/RunTool.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

SoakSmallDisk::SoakSmallDisk(const QString &mountPoint, int megabytes) : point(mountPoint)
{
    if (!QDir().mkpath(point)) {
        problem = QStringLiteral("cannot make %1").arg(point);
        return;
    }
    mounted =
        runTool(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("size=%1m,mode=0755").arg(megabytes), QStringLiteral("soakdisk"), point},
                &problem);
}

SoakSmallDisk::~SoakSmallDisk()
{
    QString ignored;
    // A plain umount fails while a file there is still open; the lazy one detaches the mount at
    // once.
    if (mounted && !runTool(QStringLiteral("umount"), {point}, &ignored))
        runTool(QStringLiteral("umount"), {QStringLiteral("-l"), point}, &ignored);
}

bool SoakSmallDisk::fill()
{
    full = fillVolume(point + QStringLiteral("/.soak-filler"));
    return full;
}

bool SoakSmallDisk::empty()
{
    full = false;
    return emptyVolume(point + QStringLiteral("/.soak-filler"));
}

bool SoakSmallDisk::fillVolume(const QString &fillerPath)
{
    const QByteArray name = QFile::encodeName(fillerPath);
    // Appending lets a repeated fill extend the filler already there.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Written rather than allocated: a volume in user space may not
    // allocate, and a tmpfs counts written pages alone.
    static char block[1 << 16];
    for (char &c : block)
        c = 'f';
    // What is left at the end is smaller than a block.
    for (const size_t piece : {sizeof block, size_t(512), size_t(1)}) {
        // A partial write counts as progress; each size repeats until a write fails, then a
        // smaller one is tried.
        while (::write(fd, block, piece) > 0) {
        }
    }
    ::fsync(fd);
    ::close(fd);
    return true;
}

bool SoakSmallDisk::emptyVolume(const QString &fillerPath)
{
    // A missing filler counts as success.
    return !QFile::exists(fillerPath) || QFile::remove(fillerPath);
}
