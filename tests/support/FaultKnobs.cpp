/*
 * Brings about storage faults with the system's own means: a file size limit for the process, a
 * small tmpfs, and a file that uses up the space left. The two scoped types undo in the destructor
 * what their constructor achieved, and do nothing there if it failed.
 */
#include "support/FaultKnobs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

ScopedFileSizeLimit::ScopedFileSizeLimit(qint64 maxBytes)
{
    if (::getrlimit(RLIMIT_FSIZE, &previous) != 0)
        return;
    // By default SIGXFSZ ends the process. Ignored, it lets a write beyond the limit fail with
    // EFBIG instead, and it has to be ignored before the limit applies.
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    // Lowers the soft limit alone; with the hard limit unchanged, the destructor may raise it
    // again without special rights. The limit holds for all threads of the process.
    limited.rlim_cur = rlim_t(maxBytes);
    active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    if (!active)
        std::signal(SIGXFSZ, previousHandler);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
    if (!active)
        return;
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Put back after the limit, so that no write meets the low limit with the former handling of
    // the signal.
    std::signal(SIGXFSZ, previousHandler);
}

ScopedTmpfs::ScopedTmpfs(const QString &mountPoint, qint64 sizeBytes) : mountPoint(mountPoint)
{
    QDir().mkpath(mountPoint);
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) == 0) {
        mounted = true;
    } else {
        errorText = QStringLiteral("cannot mount a tmpfs on %1: %2")
                        .arg(mountPoint, QString::fromLocal8Bit(std::strerror(errno)));
    }
}

// MNT_DETACH takes the mount out of the tree even while files on it are open; the kernel drops it
// once they are closed.
ScopedTmpfs::~ScopedTmpfs()
{
    if (mounted)
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
}

bool fillFileSystem(const QString &fillerPath)
{
    const int fd =
        ::open(QFile::encodeName(fillerPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'f');
    bool full = false;
    while (true) {
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n < 0) {
            // Just a full file system counts as success; another error, such as EFBIG under a size
            // limit, gives false.
            full = errno == ENOSPC;
            break;
        }
        if (n < block.size()) {
            // A short write is the last bit of space; the next one fails.
            continue;
        }
    }
    ::close(fd);
    // The filler file is left in place, since removing it would free the space again.
    return full;
}
