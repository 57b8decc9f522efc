#include "core/FileCopy.h"

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/TempNames.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace FileUtils {

namespace {

// The kernel copies in steps of this size when it can do the copy itself;
// the read/write path uses the smaller buffer. Both keep the abort flag
// responsive on slow media.
constexpr size_t KernelCopyBlock = 1 << 20;
constexpr size_t BufferSize = 128 * 1024;

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool isAborted(const std::atomic<bool> *abort)
{
    return abort && abort->load(std::memory_order_relaxed);
}

// The file a copy writes. Where the file system allows, it has no name until
// it is complete (O_TMPFILE), and a copy to a free name then costs a single
// link; otherwise, and to replace an existing target, it goes through a
// temporary name beside the target that is renamed over it. Everything is
// named relative to the descriptor of the target's folder. Whatever is not
// committed disappears with this object.
class CopyTarget
{
public:
    CopyTarget(int dirFd, const QString &name) : dirFd(dirFd), name(name), dstName(QFile::encodeName(name)) {}
    ~CopyTarget()
    {
        if (fd >= 0)
            ::close(fd);
        if (!tmpName.isEmpty())
            ::unlinkat(dirFd, tmpName.constData(), 0);
    }
    CopyTarget(const CopyTarget &) = delete;
    CopyTarget &operator=(const CopyTarget &) = delete;

    int descriptor() const { return fd; }

    // False with errno set when no file can be made in the target's folder.
    bool open(mode_t mode, bool keep)
    {
        // A copy into a temporary name of its own that replaces nothing
        // (one staged to be put in place later) is written there directly.
        if (keep && isTemporaryCopyName(name)) {
            fd = ::openat(dirFd, dstName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0)
                return false;
            tmpName = dstName;
            direct = true;
            return true;
        }
        fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            anonymous = true;
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
        tmpName = QFile::encodeName(temporaryNameFor(name));
        fd = ::openat(dirFd, tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            tmpName.clear();
        return fd >= 0;
    }

    // Puts the finished file at the target's name in one step. With keep
    // set, a target that appeared meanwhile is never replaced (EEXIST);
    // otherwise check decides about what stands there (EEXIST when it
    // refuses).
    bool commit(bool keep, const ReplaceCheck &check, QString *error)
    {
        bool atTarget = direct;
        if (anonymous) {
            if (linkTo(dstName)) {
                atTarget = true;
            } else if (errno == EEXIST && !keep) {
                const QByteArray temporary = QFile::encodeName(temporaryNameFor(name));
                if (!linkTo(temporary))
                    return fail(error);
                tmpName = temporary;
            } else {
                return fail(error);
            }
        }
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            const QString text = errnoText(errno);
            if (atTarget)
                ::unlinkat(dirFd, dstName.constData(), 0);
            tmpName.clear();
            *error = text;
            return false;
        }
        if (atTarget) {
            tmpName.clear();
            return true;
        }
        if (!publishAt(dirFd, tmpName, dstName, keep, check))
            return fail(error);
        tmpName.clear();
        return true;
    }

private:
    bool linkTo(const QByteArray &target)
    {
        // Naming the file by its descriptor itself spares the walk through
        // /proc that costs as much as the rest of a small copy's link, where
        // the process may do so (it needs CAP_DAC_READ_SEARCH; whether it
        // can is found once).
        static std::atomic<int> byDescriptor{-1};
        if (byDescriptor.load() != 0) {
            if (::linkat(fd, "", dirFd, target.constData(), AT_EMPTY_PATH) == 0) {
                byDescriptor = 1;
                return true;
            }
            if (errno != ENOENT && errno != EPERM)
                return false;
            if (byDescriptor.load() < 0)
                byDescriptor = 0;
        }
        char self[40];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        return ::linkat(AT_FDCWD, self, dirFd, target.constData(), AT_SYMLINK_FOLLOW) == 0;
    }

    static bool fail(QString *error)
    {
        *error = errnoText(errno);
        return false;
    }

    const int dirFd;
    const QString name;
    const QByteArray dstName;
    QByteArray tmpName;
    int fd = -1;
    bool anonymous = false;
    bool direct = false;
};

char *threadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer.reset(new char[BufferSize]);
    return buffer.get();
}

ssize_t readRetrying(int fd, char *data, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

CopyResult copyLink(const QString &src, int dirFd, const QString &dst, bool keep, const ReplaceCheck &check)
{
    QString target;
    if (!readSymLink(src, target)) {
        LOG_ERROR << "error reading symlink" << src;
        return CopySourceError;
    }
    const QByteArray tmpName = QFile::encodeName(temporaryNameFor(dst));
    if (::symlinkat(QFile::encodeName(target).constData(), dirFd, tmpName.constData()) != 0) {
        LOG_ERROR << "error setting symlink" << dst << errnoText(errno);
        return CopySourceError;
    }
    struct stat st;
    if (::lstat(QFile::encodeName(src).constData(), &st) == 0) {
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        if (::utimensat(dirFd, tmpName.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            LOG_WARNING << "error setting time" << dst << errnoText(errno);
    }
    if (!publishAt(dirFd, tmpName, QFile::encodeName(dst), keep, check)) {
        const int code = errno;
        LOG_ERROR << "error setting symlink" << dst << errnoText(code);
        ::unlinkat(dirFd, tmpName.constData(), 0);
        return code == EEXIST ? CopyOpenError : CopySourceError;
    }
    return CopyDone;
}

} // namespace

namespace {

// Opens src; a path through a folder's descriptor (/proc/self/fd/N/name, as
// the local side hands its files to read) is opened relative to that
// descriptor, which reaches the same entry without the walk through /proc.
int openSource(const QString &src, int flags)
{
    static const QString through = QStringLiteral("/proc/self/fd/");
    if (src.startsWith(through)) {
        const int slash = src.indexOf(QLatin1Char('/'), through.size());
        bool number = false;
        const int folder = slash > 0 ? src.midRef(through.size(), slash - through.size()).toInt(&number) : -1;
        if (number && folder >= 0 && src.indexOf(QLatin1Char('/'), slash + 1) < 0 && slash + 1 < src.size())
            return ::openat(folder, QFile::encodeName(src.mid(slash + 1)).constData(), flags);
    }
    return ::open(QFile::encodeName(src).constData(), flags);
}

} // namespace

namespace {

// The version of a file as a look finds it.
bool sameVersion(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file open as fd changes again within a few looks spaced over
// a third of a second: one that does is being written all the time, one
// that does not was edited once.
bool keepsMoving(int fd)
{
    struct stat first;
    if (::fstat(fd, &first) != 0)
        return false;
    for (int look = 0; look < 3; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        struct stat now;
        if (::fstat(fd, &now) != 0 || !sameVersion(first, now))
            return true;
    }
    return false;
}

// One try of copyAt. moved is set when the source was not the version the
// copy took up: not the expected one at the open (with carried null), or
// changed between the open and the last read.
CopyResult copyOnce(const QString &src, int dirFd, const QString &name, const std::atomic<bool> *abort,
                    ExistingTarget existing, const ReplaceCheck &check, const ExpectedSource &expected,
                    ExpectedSource *carried, bool *moved, bool *movingStill)
{
    const QString &dst = name;
    // With keep set, a target that stands (or appears meanwhile) is found
    // when the copy is put in place, which never replaces it.
    const bool keep = existing == ExistingTarget::Keep;
    // O_NOFOLLOW makes a link fail with ELOOP, which sends it to the link
    // copy without a separate stat; O_NONBLOCK keeps a FIFO from hanging the
    // open until the type check below refuses it.
    const int in = openSource(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0 && errno == ELOOP)
        return copyLink(src, dirFd, name, keep, check);
    if (in < 0) {
        LOG_ERROR << "error opening" << src << errnoText(errno);
        return CopySourceError;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR << "error opening" << src << "not a regular file";
        ::close(in);
        return CopySourceError;
    }
    if (expected.isValid() && !carried &&
        (qint64(st.st_size) != expected.size || qint64(st.st_mtim.tv_sec) != expected.seconds ||
         (expected.nsec >= 0 && st.st_mtim.tv_nsec != expected.nsec))) {
        // The version the record would name is not the one that stands now;
        // the next scan sees the change and the next pass copies it.
        LOG_WARNING << "not copying" << src << "- it changed since the scan";
        ::close(in);
        return CopyReadError;
    }
    SourceGuard guard;
    guard.begin(st);

    CopyTarget target(dirFd, name);
    if (!target.open(st.st_mode & 0777, keep)) {
        LOG_ERROR << "error opening" << dst << errnoText(errno);
        ::close(in);
        return CopyOpenError;
    }
    const int out = target.descriptor();

    CopyResult result = CopyDone;
    qint64 copied = 0;
    bool kernelCopy = st.st_size > 0;
    while (!isAborted(abort)) {
        if (kernelCopy && copied < st.st_size) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, KernelCopyBlock, 0);
            if (n > 0) {
                copied += n;
                continue;
            }
            // Not supported here, or a real error: the plain loop goes on
            // from the same offsets and tells a read error from a write error.
        } else if (kernelCopy) {
            // Every byte the open saw is copied. A source that grew since
            // has another size, which the look after the last read finds,
            // so no read to its end is needed.
            break;
        }
        kernelCopy = false;
        char *buffer = threadBuffer();
        const ssize_t n = readRetrying(in, buffer, BufferSize);
        if (n < 0) {
            LOG_ERROR << "error reading" << src << errnoText(errno);
            result = CopyReadError;
            break;
        }
        if (n == 0 || isAborted(abort))
            break;
        if (!writeAll(out, buffer, size_t(n))) {
            const int error = errno;
            LOG_ERROR << "error writing" << dst << errnoText(error);
            result = error == EFBIG ? CopyTooLarge : CopyWriteError;
            break;
        }
        copied += n;
    }
    QString why;
    if (result == CopyDone && !isAborted(abort) && !guard.stillAsBegun(src, in, copied, &why)) {
        LOG_WARNING << "not publishing the copy of" << src << "-" << why;
        result = CopyReadError;
        *moved = true;
        // A copy bound to one version cannot go on with another: it only
        // finds out what kind of change that was.
        if (expected.isValid() && !carried)
            *movingStill = keepsMoving(in);
    }
    ::close(in);
    if (isAborted(abort)) {
        LOG_DEBUG << "operation aborted";
        return CopyAborted;
    }
    if (result != CopyDone)
        return result;

    // The mode given to open() passed through the umask (or a folder's
    // default ACL); the copy keeps the sender's permission bits as they are
    // (set-id bits are not carried, as the copy belongs to whoever runs the
    // job).
    stampDescriptor(out, st.st_mtim, st.st_mode & 0777, dst);
    QString error;
    if (!target.commit(keep, check, &error)) {
        if (errno == EEXIST) {
            LOG_WARNING << "not replacing" << dst;
            return CopyOpenError;
        }
        LOG_ERROR << "error writing" << dst << error;
        return CopyWriteError;
    }
    if (carried) {
        carried->size = qint64(st.st_size);
        carried->seconds = qint64(st.st_mtim.tv_sec);
        carried->nsec = qint32(st.st_mtim.tv_nsec);
    }
    return CopyDone;
}

} // namespace

CopyResult retryWhileSourceMoves(const std::function<CopyResult(bool *moved)> &attempt,
                                 const std::atomic<bool> *abort)
{
    for (int tried = 1;; ++tried) {
        bool moved = false;
        const CopyResult result = attempt(&moved);
        if (!moved)
            return result;
        if (tried == SourceMovingAttempts)
            return CopySourceMoving;
        // Longer each time: a file written in bursts may rest in between.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 << (tried - 1));
        while (std::chrono::steady_clock::now() < until) {
            if (isAborted(abort))
                return CopyAborted;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

CopyResult copyAt(const QString &src, int dirFd, const QString &name, const std::atomic<bool> *abort,
                  ExistingTarget existing, const ReplaceCheck &check, const ExpectedSource &expected,
                  ExpectedSource *carried)
{
    // Bound to the expected version (carried null), a copy cannot try
    // another one: a source that moved under it fails it, told apart as
    // being written all the time or not. Otherwise a source that moved is
    // copied again, as it then stands, a few times within the pass.
    if (expected.isValid() && !carried) {
        bool moved = false;
        bool movingStill = false;
        const CopyResult result =
            copyOnce(src, dirFd, name, abort, existing, check, expected, nullptr, &moved, &movingStill);
        return moved && movingStill ? CopySourceMoving : result;
    }
    return retryWhileSourceMoves(
        [&](bool *moved) {
            bool unused = false;
            return copyOnce(src, dirFd, name, abort, existing, check, expected, carried, moved, &unused);
        },
        abort);
}

CopyResult copy(const QString &src, const QString &dst, const std::atomic<bool> *abort,
                ExistingTarget existing, const ExpectedSource &expected, ExpectedSource *carried)
{
    const int slash = dst.lastIndexOf(QLatin1Char('/'));
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : QFile::encodeName(dst.left(slash));
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        LOG_ERROR << "error opening" << dst << errnoText(errno);
        return CopyOpenError;
    }
    const CopyResult result =
        copyAt(src, dirFd, dst.mid(slash + 1), abort, existing, ReplaceCheck(), expected, carried);
    ::close(dirFd);
    return result;
}

bool SourceGuard::begin(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    begin(st);
    return true;
}

void SourceGuard::begin(const struct stat &atOpen)
{
    sizeAtBegin = qint64(atOpen.st_size);
    seconds = qint64(atOpen.st_mtim.tv_sec);
    nsec = atOpen.st_mtim.tv_nsec;
}

void noteLastRead(const QString &source)
{
    const TestKnob<std::function<void(const QString &)>> &knob = coreTestKnobs().afterLastRead;
    if (!knob.isSet())
        return;
    if (const std::function<void(const QString &)> hook = knob.get())
        hook(source);
}

namespace {

struct CarriedSource
{
    QString path;
    ExpectedSource version;
};

CarriedSource &carriedOnThisThread()
{
    thread_local CarriedSource carried;
    return carried;
}

} // namespace

ExpectedSource SourceGuard::lastCarried(const QString &path)
{
    const CarriedSource &carried = carriedOnThisThread();
    return carried.path == path ? carried.version : ExpectedSource();
}

void SourceGuard::forgetCarried()
{
    carriedOnThisThread() = CarriedSource();
}

bool SourceGuard::stillAsBegun(const QString &path, int fd, qint64 bytesRead, QString *why) const
{
    noteLastRead(path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *why = QStringLiteral("the source cannot be examined: %1").arg(errnoText(errno));
        return false;
    }
    if (qint64(st.st_size) != sizeAtBegin || qint64(st.st_mtim.tv_sec) != seconds ||
        st.st_mtim.tv_nsec != nsec) {
        *why = QStringLiteral("the source changed while it was copied; it is copied again at the next sync");
        return false;
    }
    if (bytesRead != sizeAtBegin) {
        *why = QStringLiteral("%1 bytes read of the %2 the source holds").arg(bytesRead).arg(sizeAtBegin);
        return false;
    }
    CarriedSource &carried = carriedOnThisThread();
    carried.path = path;
    carried.version.size = sizeAtBegin;
    carried.version.seconds = seconds;
    carried.version.nsec = qint32(nsec);
    return true;
}

} // namespace FileUtils
