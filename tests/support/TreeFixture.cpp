/*
 * Builds and changes real entries on disk below one temporary folder, which the QTemporaryDir
 * member owns. Callers give relative paths, and path() makes them absolute before any call to Qt
 * or the system. The helpers report failure through their bool result and do not throw it
 * themselves.
 */
#include "TreeFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

TreeFixture::TreeFixture() = default;

TreeFixture::TreeFixture(const QString &parent) : dir(parent + QStringLiteral("/tree-XXXXXX")) {}

bool TreeFixture::makeFolder(const QString &relPath)
{
    return QDir().mkpath(path(relPath));
}

bool TreeFixture::writeFile(const QString &relPath, const QByteArray &content, const QDateTime &modified)
{
    const QString target = path(relPath);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return false;
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // Closing flushes the buffered bytes first; a flush after setModified would move the time
    // again.
    file.close();
    return !modified.isValid() || setModified(relPath, modified);
}

bool TreeFixture::makeSymLink(const QString &relPath, const QString &target)
{
    const QString link = path(relPath);
    return QDir().mkpath(QFileInfo(link).absolutePath()) && QFile::link(target, link);
}

bool TreeFixture::setModified(const QString &relPath, const QDateTime &modified)
{
    const qint64 ms = modified.toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = ms / 1000;
    // The rest below a second, in nanoseconds: 1600000000123 ms gives 1600000000 s and 123000000
    // ns.
    times[0].tv_nsec = (ms % 1000) * 1000000;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path(relPath)).constData(), times, AT_SYMLINK_NOFOLLOW) ==
           0;
}

bool TreeFixture::remove(const QString &relPath)
{
    const QString target = path(relPath);
    const QFileInfo info(target);
    // isDir() follows links, so without the second test a link to a folder would have its target
    // emptied.
    if (info.isDir() && !info.isSymLink())
        return QDir(target).removeRecursively();
    return QFile::remove(target);
}

QDateTime TreeFixture::utc(qint64 seconds, int milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + milliseconds, Qt::UTC);
}
