/*
 * Wraps POSIX and Qt file calls on local paths and reports failure through return values. The
 * removal functions classify a path with lstat first, so a symbolic link is unlinked as an entry
 * and its target stays untouched. Folders are emptied recursively before they are removed, and
 * wipe can overwrite a regular file's bytes before the unlink. The sync functions open a path just
 * to flush it and count a failed close as a failure too.
 */
#include "vault/FileUtils.h"

#include "core/LogDevice.h"
#include "vault/VaultTestKnobs.h"

#include <openssl/rand.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Coffrex {
namespace FileUtils {

namespace {
constexpr int WipeBufferSize = 4096;

// lstat describes the link itself, where stat would describe its target. A path that cannot be
// examined counts as false.
bool isSymLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool unlinkPath(const QString &path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}
} // namespace

// Not every file system records a birth time; the modification time stands in when Qt reports
// none.
QDateTime created(const QString &path)
{
    const QFileInfo info(path);
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}

QDateTime lastModified(const QString &path)
{
    return QFileInfo(path).lastModified();
}

qint64 size(const QString &path)
{
    return QFileInfo(path).size();
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString absolutePath(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

bool makePath(const QString &path)
{
    QDir().mkpath(path);
    // Judged by what stands at the path now, so a folder that already existed counts as success.
    return QFileInfo(path).isDir();
}

int getFileSystemType(const QString &path, bool &notFat32)
{
    // Two steps with their own codes: the path does not lead to a volume (3),
    // or the volume does not answer (2).
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        LOG_ERROR << "GetVolumePathName failed with error" << errno;
        return 3;
    }
    struct statfs fs;
    if (vaultTestKnobs().failVolumeQueries || ::statfs(name.constData(), &fs) != 0) {
        LOG_DEBUG << "GetVolumeInformation error" << errno;
        return 2;
    }
    notFat32 = fs.f_type != MSDOS_SUPER_MAGIC;
    return 0;
}

bool isValidFileName(const QString &name)
{
    QString rest = name;
    // Dots are dropped before the tests: ".." leaves nothing and is refused, while "a.txt" is
    // measured as four characters.
    rest.remove(QLatin1Char('.'));
    if (rest.isEmpty() || rest.size() > 255)
        return false;
    static const QString forbidden = QStringLiteral("/\\:*?<>|\"");
    for (const QChar c : rest)
        if (forbidden.contains(c))
            return false;
    return true;
}

void removeDelayed(const QString &path, bool wipeFirst)
{
    LOG_DEBUG << "FileUtils::removeDelayed" << path;
    removeFile(path, wipeFirst);
}

bool removeFile(const QString &path, bool wipeFirst)
{
    LOG_DEBUG << "FileUtils::removeFile " << path;
    if (isSymLink(path))
        return unlinkPath(path);
    if (isRegularFile(path)) {
        if (wipeFirst)
            wipe(path);
        return unlinkPath(path);
    }
    return removeDir(path, false);
}

bool removeDir(const QString &path, bool wipeFirst)
{
    LOG_DEBUG << "FileUtils::removeDir" << path;
    // Has to precede the listing, which would otherwise show the entries of the folder the link
    // points to and delete them.
    if (isSymLink(path))
        return unlinkPath(path);
    const QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Subfolders go first, each emptied by its own call. A link to a folder fails this lstat test
    // and is unlinked in the second loop.
    for (const QFileInfo &entry : entries) {
        const QString child = entry.absoluteFilePath();
        if (isDirectory(child))
            removeDir(child, wipeFirst);
    }
    for (const QFileInfo &entry : entries) {
        const QString child = entry.absoluteFilePath();
        if (isDirectory(child))
            continue;
        if (wipeFirst && isRegularFile(child))
            wipe(child);
        unlinkPath(child);
    }
    // rmdir refuses a folder that still holds entries, so a child that could not be removed makes
    // the result false here.
    return ::rmdir(QFile::encodeName(path).constData()) == 0;
}

bool wipe(const QString &path)
{
    LOG_DEBUG << "FileUtils::wipeFile " << path;
    if (!isRegularFile(path))
        return false;
    unsigned char buffer[WipeBufferSize];
    if (RAND_bytes(buffer, WipeBufferSize) != 1) {
        LOG_ERROR << "Could not create random bytes.";
        return false;
    }
    // Without O_TRUNC the file keeps its length and is overwritten in place. O_NOFOLLOW makes the
    // open fail if a link has replaced the file since the test above.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    const off_t length = ok ? st.st_size : 0;
    // One random block is reused along the file: 10000 bytes take pieces of 4096, 4096 and 1808. A
    // short write advances by what was written.
    for (off_t done = 0; ok && done < length;) {
        const size_t piece = size_t(qMin<off_t>(length - done, WipeBufferSize));
        const ssize_t n = ::pwrite(fd, buffer, piece, done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    // The calls stand left of && so that flush and close run even after a failed write; otherwise
    // the descriptor would leak.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool replaceFile(const QString &source, const QString &target)
{
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    // The rename is a change to the folder's entries, hence this flush. It has already taken
    // effect, so a failure here leaves the result true.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

namespace {
bool syncPath(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}
} // namespace

bool syncFolder(const QString &path)
{
    return syncPath(path, O_RDONLY | O_DIRECTORY);
}

bool syncFile(const QString &path)
{
    return syncPath(path, O_RDONLY | O_NOFOLLOW);
}

bool syncFileSystem(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    return ::close(fd) == 0 && ok;
}

int setModificationTime(const QString &path, const QDateTime &time)
{
    const QByteArray name = QFile::encodeName(path);
    const qint64 wanted = time.toSecsSinceEpoch();
    auto stamp = [&name](qint64 seconds) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time_t(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        return ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0 ? 0 : errno;
    };
    if (const int rc = stamp(wanted))
        return rc;
    struct stat st;
    if (::stat(name.constData(), &st) != 0)
        return errno;
    // A file system may store a rounded or shifted time. The difference is added once: wanted 1001
    // but read back as 1000 gives a second stamp of 1002.
    if (qint64(st.st_mtime) != wanted)
        return stamp(wanted + (wanted - qint64(st.st_mtime)));
    return 0;
}

} // namespace FileUtils
} // namespace Coffrex
