#include "core/FileFlush.h"

#include "core/LogDevice.h"
#include "platform/FolderDescriptors.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace FileUtils {

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

std::atomic<quint64> flushCount{0};

bool syncDescriptor(int fd, bool dataOnly)
{
    flushCount.fetch_add(1, std::memory_order_relaxed);
    int result;
    do {
        result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // A folder of a file system that cannot flush folders has nothing
    // more to flush.
    return result == 0 || errno == EINVAL;
}

} // namespace

bool flushesEachFile(int fd)
{
    // The process that serves a user-space file system sees a flush of a
    // file, not one of the whole file system.
    struct statfs fs;
    constexpr long FuseMagic = 0x65735546;
    return ::fstatfs(fd, &fs) == 0 && long(fs.f_type) == FuseMagic;
}

FlushBatch::OnFileSystem &FlushBatch::of(int dirFd)
{
    // Folders held for a batch are few and named many times.
    auto known = devices.constFind(dirFd);
    if (known == devices.cend()) {
        struct stat st;
        known = devices.insert(dirFd, ::fstat(dirFd, &st) == 0 ? quint64(st.st_dev) : ~quint64(0));
    }
    const quint64 device = *known;
    auto it = fileSystems.find(device);
    if (it == fileSystems.end()) {
        it = fileSystems.insert(device, OnFileSystem());
        it->anyFd = dirFd;
        it->eachFile = eachFileAlways || device == ~quint64(0) || flushesEachFile(dirFd);
    }
    return *it;
}

void FlushBatch::addFile(int dirFd, const QByteArray &name, int flushVia)
{
    of(flushVia >= 0 ? flushVia : dirFd).files.append(qMakePair(dirFd, name));
}

void FlushBatch::addFolder(int dirFd)
{
    of(dirFd).folders.insert(dirFd);
}

bool FlushBatch::flush(QString *error)
{
    bool ok = true;
    wholeFlushFailed = false;
    for (const OnFileSystem &fs : qAsConst(fileSystems)) {
        if (!fs.eachFile) {
            flushCount.fetch_add(1, std::memory_order_relaxed);
            if (::syncfs(fs.anyFd) == 0)
                continue;
            wholeFlushFailed = true;
            if (wholeFileSystems) {
                if (error)
                    *error =
                        QStringLiteral("the disk did not take what was written: %1").arg(errnoText(errno));
                ok = false;
                break;
            }
            LOG_WARNING << "could not flush a file system at once:" << errnoText(errno)
                        << "- flushing each file";
        }
        for (const auto &file : fs.files) {
            const Descriptor fd(
                ::openat(file.first, file.second.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // A file removed since it was written is named by nothing to
            // come; a link holds no data, and its entry goes with the
            // folder's flush.
            if (!fd.isValid() && (errno == ENOENT || errno == ELOOP))
                continue;
            if (!fd.isValid() || !syncDescriptor(fd.get(), true)) {
                if (error)
                    *error = QStringLiteral("%1 could not be flushed to the disk: %2")
                                 .arg(QFile::decodeName(file.second), errnoText(errno));
                ok = false;
                break;
            }
        }
        for (int folder : fs.folders) {
            if (!ok)
                break;
            if (!syncDescriptor(folder, false)) {
                if (error)
                    *error =
                        QStringLiteral("a folder could not be flushed to the disk: %1").arg(errnoText(errno));
                ok = false;
            }
        }
        if (!ok)
            break;
    }
    fileSystems.clear();
    devices.clear();
    return ok;
}

quint64 FlushBatch::flushesMade()
{
    return flushCount.load();
}

bool syncFolder(const QString &path)
{
    const Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isValid() && syncDescriptor(fd.get(), false);
}

} // namespace FileUtils
