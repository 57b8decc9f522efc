#pragma once

// Helpers that more than one of the peer link's transfer files uses;
// nothing outside them includes this.

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NetworkTransferInternal {

inline int percent(qint64 done, qint64 total)
{
    if (total <= 0)
        return -1;
    // In floating point: done * 100 overflows for totals a member announced.
    return int(qBound(0.0, double(done) * 100.0 / double(total), 100.0));
}

inline QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

inline QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

inline QDateTime modifiedOf(const struct stat &st)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                          Qt::UTC);
}

// Opens the entry name of the folder dirFd into file, never through a link
// at name; false with errno set.
inline bool openAt(QFile &file, int dirFd, const QByteArray &name, int flags, QIODevice::OpenMode mode)
{
    const int fd = ::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    errno = EIO;
    return false;
}

} // namespace NetworkTransferInternal
