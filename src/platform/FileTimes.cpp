/*
 * Stamps and reads file times through the POSIX calls with nanosecond fields. The setTimes
 * overloads without nanoseconds pass 0 to the fuller ones, which build the time pair with fill and
 * hand errors to failed.
 */
#include "platform/FileTimes.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace FileTimes {

namespace {

// Reads errno, so it must run directly after the call that failed.
bool failed(QString *error)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

void fill(struct timespec *times, qint64 secondsSinceEpoch, long nanoseconds)
{
    times[0].tv_sec = static_cast<time_t>(secondsSinceEpoch);
    // A value outside 0 to 999999999 becomes 0. Otherwise the system call would reject it or take
    // it as one of its special markers for "now" or "leave unchanged".
    times[0].tv_nsec = nanoseconds >= 0 && nanoseconds < 1000000000L ? nanoseconds : 0;
    times[1] = times[0];
}

} // namespace

bool setTimes(const QString &path, qint64 secondsSinceEpoch, QString *error)
{
    return setTimes(path, secondsSinceEpoch, 0, error);
}

bool setTimes(const QString &path, qint64 secondsSinceEpoch, long nanoseconds, QString *error)
{
    struct timespec times[2];
    fill(times, secondsSinceEpoch, nanoseconds);
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    return failed(error);
}

bool setTimes(int fd, qint64 secondsSinceEpoch, QString *error)
{
    return setTimes(fd, secondsSinceEpoch, 0, error);
}

bool setTimes(int fd, qint64 secondsSinceEpoch, long nanoseconds, QString *error)
{
    struct timespec times[2];
    fill(times, secondsSinceEpoch, nanoseconds);
    if (::futimens(fd, times) == 0)
        return true;
    return failed(error);
}

QDateTime modificationTime(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QDateTime();
    // Nanoseconds are cut, not rounded: 10 s and 987654321 ns give 10987 ms.
    const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// On failure *seconds is left as it was; the pointer must not be null.
bool modificationSeconds(const QString &path, qint64 *seconds)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *seconds = st.st_mtim.tv_sec;
    return true;
}

} // namespace FileTimes
