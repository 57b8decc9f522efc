#include "remote/vault/VaultFileUtils.h"

#include "core/RecordedVersion.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "vault/FlushBehind.h"
#include "vault/VaultAPI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A vault name may have at most 255 characters; the temporary prefix takes 32.
constexpr int MaxTemporaryLeaf = 200;
// A local file name may have at most 255 bytes.
constexpr int MaxLocalTemporaryLeafBytes = 255 - 32;

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

bool aborted(const std::atomic<bool> *abort)
{
    return abort && abort->load(std::memory_order_relaxed);
}

// The block loop of both copies: read fills at most `block` bytes and gives
// the bytes read (0 at the end, -1 on failure), write takes them all or
// fails; the abort flag is read before each read and each write. A copy
// result; total, when given, receives the bytes moved.
FileUtils::CopyResult copyBlocks(std::vector<char> &buffer, int block,
                                 const std::function<qint64(char *, int)> &read,
                                 const std::function<bool(const char *, qint64)> &write,
                                 const std::atomic<bool> *abort, qint64 *total)
{
    if (buffer.size() < size_t(block))
        buffer.resize(size_t(block));
    qint64 moved = 0;
    FileUtils::CopyResult result = FileUtils::CopyDone;
    while (true) {
        if (aborted(abort)) {
            result = FileUtils::CopyAborted;
            break;
        }
        const qint64 n = read(buffer.data(), block);
        if (n < 0) {
            result = FileUtils::CopyReadError;
            break;
        }
        if (n == 0)
            break;
        if (aborted(abort)) {
            result = FileUtils::CopyAborted;
            break;
        }
        if (!write(buffer.data(), n)) {
            result = FileUtils::CopyWriteError;
            break;
        }
        moved += n;
    }
    if (total)
        *total = moved;
    return result;
}

QString leafOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The folder part of a vault path, ending with "/".
QString folderOf(const QString &vaultPath)
{
    return vaultPath.left(vaultPath.lastIndexOf(QLatin1Char('/')) + 1);
}

// The block of the copies on this thread, kept from one copy to the next: a
// fresh one per small file cost more than the file's own bytes. One per
// thread, as copies run on several at once.
std::vector<char> &copyBuffer()
{
    thread_local std::vector<char> buffer;
    return buffer;
}

// The block of a copy of `size` bytes: a small file takes no large buffer.
int blockFor(qint64 size)
{
    return int(qBound<qint64>(4096, size + 1, VaultFileUtils::BlockSize));
}

// The source of a copy into the vault, closed when the copy ends.
struct LocalFile
{
    explicit LocalFile(int fd) : fd(fd) {}
    ~LocalFile() { close(); }
    LocalFile(const LocalFile &) = delete;
    LocalFile &operator=(const LocalFile &) = delete;
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd;
};

QString temporaryVaultPath(const QString &vaultPath)
{
    return folderOf(vaultPath) + temporaryCopyName(leafOf(vaultPath).left(MaxTemporaryLeaf));
}

QString temporaryLocalPath(const QString &localPath)
{
    const int slash = localPath.lastIndexOf(QLatin1Char('/'));
    QString name = localPath.mid(slash + 1);
    while (QFile::encodeName(name).size() > MaxLocalTemporaryLeafBytes)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return localPath.left(slash + 1) + temporaryCopyName(name);
}

} // namespace

VaultFileUtils::VaultFileUtils(VaultHandle vault) : vault(vault) {}

bool VaultFileUtils::isVaultPath(const QString &vaultPath)
{
    return vaultPath.size() > 1 && vaultPath.startsWith(QLatin1Char('/')) &&
           PathGuard::isSafeRelativePath(vaultPath.mid(1));
}

QString VaultFileUtils::vaultPathOf(const QString &key)
{
    return QLatin1Char('/') + key;
}

QDateTime VaultFileUtils::entryTime(const VaultEntryInfo &info)
{
    const quint32 seconds = quint32(info.created & 0xFFFFFFFFu);
    if (seconds == 0xFFFFFFFFu) // the interface's mark for a date it cannot give
        return QDateTime();
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
}

QString VaultFileUtils::entryName(const VaultEntryInfo &info)
{
    const QString name = QString::fromUtf8(info.name, int(qstrnlen(info.name, sizeof info.name)));
    if (name.contains(QLatin1Char('/')) || !PathGuard::isSafeRelativePath(name))
        return QString();
    return name;
}

QByteArray VaultFileUtils::revisionBytes(const VaultItemRevision &revision)
{
    return QByteArray(reinterpret_cast<const char *>(revision.id), int(sizeof revision.id));
}

Presence VaultFileUtils::lookUp(VaultHandle vault, const QString &vaultPath, VaultEntryInfo *info,
                                QByteArray *revision)
{
    VaultEntryInfo record;
    VaultItemRevision mark;
    const int rc = vapiGetFileRevision(vault, utf8(vaultPath).constData(), &record, &mark);
    if (revision)
        *revision = rc == 0 ? revisionBytes(mark) : QByteArray();
    if (rc == 0) {
        if (info)
            *info = record;
        return Presence::Present;
    }
    return rc == Coffrex::XEL_ITEM_NOT_FOUND ? Presence::Absent : Presence::CannotTell;
}

Presence VaultFileUtils::lookUp(VaultHandle vault, const QString &vaultPath, VaultEntryInfo *info)
{
    VaultEntryInfo record;
    const int rc = vapiGetFileInfo(vault, utf8(vaultPath).constData(), &record);
    if (rc == 0) {
        if (info)
            *info = record;
        return Presence::Present;
    }
    // Only the vault's own "nothing there" is absent: any other failure (a
    // damaged index, an unexpected error, a bad handle) hides what stands
    // there, and an absent item is what the engine turns into a deletion.
    return rc == Coffrex::XEL_ITEM_NOT_FOUND ? Presence::Absent : Presence::CannotTell;
}

void VaultFileUtils::setSavePolicy(int maxChanges, int maxSeconds)
{
    saveAfterChanges = qMax(0, maxChanges);
    saveAfterSeconds = qMax(0, maxSeconds);
}

bool VaultFileUtils::saveNow()
{
    if (!vapiNeedsSaving(vault))
        return true;
    const int rc = vapiSaveVaultIndex(vault);
    if (rc != 0) {
        LOG_ERROR << "the vault index could not be saved, code" << rc
                  << "- the changes are kept in memory for the next save";
        return false;
    }
    return true;
}

bool VaultFileUtils::saveIndex()
{
    const bool deferred = saveAfterChanges > 0 || saveAfterSeconds > 0;
    // Each save rewrites the whole index of every folder that changed, so
    // saves a fixed number of changes apart cost the square of a long run's
    // length. Waiting for as many changes as the saves so far took keeps the
    // whole run's saves within about twice its changes; the age limit still
    // bounds what a crash sends back to be copied again.
    const unsigned dueAt = saveAfterChanges > 0
                               ? unsigned(qMax<qint64>(saveAfterChanges, qMin<qint64>(changesSaved, INT_MAX)))
                               : unsigned(INT_MAX);
    const unsigned before = deferred ? vapiUnsavedChanges(vault) : 0;
    const int rc = deferred ? vapiSaveVaultIndexIfDue(
                                  vault, dueAt, unsigned(saveAfterSeconds > 0 ? saveAfterSeconds : INT_MAX))
                            : vapiSaveVaultIndex(vault);
    if (rc == 0 && deferred && vapiUnsavedChanges(vault) < before)
        changesSaved += before;
    if (rc != 0) {
        LOG_ERROR << "the vault index could not be saved, code" << rc
                  << "- the change is kept in memory for the next save";
        return false;
    }
    return true;
}

bool VaultFileUtils::fileInfo(const QString &vaultPath) const
{
    return isVaultPath(vaultPath) && vapiGetFileInfo(vault, utf8(vaultPath).constData(), nullptr) == 0;
}

QDateTime VaultFileUtils::modified(const QString &vaultPath) const
{
    VaultEntryInfo info;
    if (!isVaultPath(vaultPath) || vapiGetFileInfo(vault, utf8(vaultPath).constData(), &info) != 0) {
        LOG_WARNING << "failed to get fileinfo on" << vaultPath;
        return QDateTime();
    }
    return entryTime(info);
}

bool VaultFileUtils::setModificationTime(const QString &vaultPath, const QDateTime &time)
{
    if (!isVaultPath(vaultPath) || !time.isValid()) {
        LOG_WARNING << "no valid time for" << vaultPath;
        return false;
    }
    const qint64 seconds = time.toSecsSinceEpoch();
    if (seconds < 0 || seconds >= qint64(0xFFFFFFFFu)) {
        LOG_WARNING << "time out of the vault's range for" << vaultPath << time;
        return false;
    }
    const int rc = vapiSetFileTime(vault, utf8(vaultPath).constData(), quint32(seconds));
    if (rc != 0) {
        LOG_WARNING << "could not set the time of" << vaultPath << "code" << rc;
        return false;
    }
    return saveIndex();
}

QString VaultFileUtils::genConflictName(const QString &path) const
{
    const bool isAbsolute = path.startsWith(QLatin1Char('/'));
    const VaultHandle handle = vault;
    return FileUtils::genConflictName(path, [handle, isAbsolute](const QString &candidate) {
        const QString vaultPath = isAbsolute ? candidate : vaultPathOf(candidate);
        return vapiGetFileInfo(handle, utf8(vaultPath).constData(), nullptr) == 0;
    });
}

bool VaultFileUtils::makeFolders(const QString &vaultPath, bool withLast, bool save)
{
    if (!isVaultPath(vaultPath)) {
        LOG_ERROR << "not a vault path:" << vaultPath;
        return false;
    }
    const QStringList parts = vaultPath.mid(1).split(QLatin1Char('/'));
    const int count = withLast ? parts.size() : parts.size() - 1;
    if (count <= 0)
        return true;
    // Most copies go into a folder that stands, and folders are made
    // parents first: the look starts at the deepest folder and moves up
    // only as far as folders are missing.
    auto prefixOf = [&parts](int levels) {
        return QLatin1Char('/') + QStringList(parts.mid(0, levels)).join(QLatin1Char('/'));
    };
    int standing = count;
    for (; standing > 0; --standing) {
        VaultEntryInfo info;
        const QString prefix = prefixOf(standing);
        const Presence found = lookUp(vault, prefix, &info);
        if (found == Presence::Present && info.isFolder)
            break;
        if (found == Presence::Present) {
            LOG_ERROR << "a file stands where a folder is needed:" << prefix;
            return false;
        }
        if (found == Presence::CannotTell) {
            LOG_ERROR << "cannot tell whether" << prefix << "exists in the vault";
            return false;
        }
    }
    bool ok = true;
    bool created = false;
    for (int levels = standing + 1; levels <= count; ++levels) {
        const QString prefix = prefixOf(levels);
        const int rc = vapiCreateDirectory(vault, utf8(prefix).constData());
        if (rc != 0) {
            LOG_ERROR << "could not create the vault folder" << prefix << "code" << rc;
            ok = false;
            break;
        }
        created = true;
    }
    if (created && save && !saveIndex())
        ok = false;
    return ok;
}

bool VaultFileUtils::mkPath(const QString &vaultPath)
{
    return makeFolders(vaultPath, false);
}

bool VaultFileUtils::mkDir(const QString &vaultPath)
{
    return makeFolders(vaultPath, true);
}

bool VaultFileUtils::removeItem(const QString &vaultPath, bool quiet)
{
    VaultEntryInfo info;
    if (!isVaultPath(vaultPath) || vapiGetFileInfo(vault, utf8(vaultPath).constData(), &info) != 0) {
        if (!quiet)
            LOG_DEBUG << "nothing to remove at" << vaultPath;
        return false;
    }
    const QByteArray path = utf8(vaultPath);
    const int rc = info.isFolder ? vapiDeleteDirectory(vault, path.constData())
                                 : vapiDeleteFile(vault, path.constData());
    if (rc != 0) {
        LOG_WARNING << "could not remove" << vaultPath << "code" << rc;
        return false;
    }
    return true;
}

bool VaultFileUtils::remove(const QString &vaultPath)
{
    const bool removed = removeItem(vaultPath, false);
    const bool saved = saveIndex();
    return removed && saved;
}

VaultFileUtils::Removal VaultFileUtils::removeIf(const QString &vaultPath, const RemovalCheck &mayGo)
{
    if (!isVaultPath(vaultPath))
        return Removal::Failed;
    struct Context
    {
        const RemovalCheck &mayGo;
    } context{mayGo};
    const VaultRemovalCheck check = [](void *data, const char *path, const VaultEntryInfo *entry) {
        return static_cast<Context *>(data)->mayGo(QString::fromUtf8(path), *entry) ? 1 : 0;
    };
    const int rc = vapiDeleteItemIf(vault, utf8(vaultPath).constData(), check, &context);
    if (rc == Coffrex::XEL_ITEM_NOT_FOUND)
        return Removal::Absent;
    if (rc == Coffrex::XEL_TARGET_CHANGED)
        return Removal::Refused;
    if (rc != 0) {
        LOG_WARNING << "could not remove" << vaultPath << "code" << rc;
        return Removal::Failed;
    }
    return saveIndex() ? Removal::Removed : Removal::Failed;
}

bool VaultFileUtils::removePath(const QString &vaultPath)
{
    return remove(vaultPath);
}

bool VaultFileUtils::rename(const QString &vaultPath, const QString &newName)
{
    if (!isVaultPath(vaultPath) || newName.contains(QLatin1Char('/')) ||
        !PathGuard::isSafeRelativePath(newName)) {
        LOG_ERROR << "refused to rename" << vaultPath << "to" << newName;
        return false;
    }
    // The library refuses a name that a sibling already has, so a rename
    // never hides another item.
    const int rc = vapiRenameItem(vault, utf8(vaultPath).constData(), utf8(newName).constData());
    if (rc != 0) {
        LOG_WARNING << "could not rename" << vaultPath << "to" << newName << "code" << rc;
        return false;
    }
    return saveIndex();
}

// The item's time as the engine reads it (its creation date) becomes the
// local file's, as a share or a cloud file keeps the sender's time: the job's
// baseline then holds for both sides across a restart, and a copy in is never
// mistaken for an edit made in the vault. The modification date moves only
// forward, so after the write (which dated it now) its stamp seldom changes
// anything.
bool VaultFileUtils::stampable(const QString &localPath, qint64 seconds)
{
    if (seconds >= 0 && seconds < qint64(NoVaultTime))
        return true;
    LOG_WARNING << "the time of" << localPath
                << "is outside the vault's range; the item keeps the time of writing";
    return false;
}

FileUtils::CopyResult VaultFileUtils::copyToVault(const QString &localPath, const QString &vaultPath,
                                                  const std::atomic<bool> *abort)
{
    return copyToVault(localPath, vaultPath, abort, Replaces());
}

FileUtils::CopyResult VaultFileUtils::copyToVault(const QString &localPath, const QString &vaultPath,
                                                  const std::atomic<bool> *abort, const Replaces &replaces,
                                                  QString *why, Written *written)
{
    // What the caller records of the item is what was written, so a later
    // version of the local file may go in as well as the one its scan saw.
    const FileUtils::CopyResult result = FileUtils::retryWhileSourceMoves(
        [&](bool *moved) {
            return copyToVaultOnce(localPath, vaultPath, abort, replaces, why, written, moved);
        },
        abort);
    if (result == FileUtils::CopySourceMoving) {
        const QString reason = QStringLiteral("the file is being written all the time; it was not copied");
        LOG_WARNING << "not replacing" << vaultPath << "-" << reason;
        if (why)
            *why = reason;
    }
    return result;
}

FileUtils::CopyResult VaultFileUtils::copyToVaultOnce(const QString &localPath, const QString &vaultPath,
                                                      const std::atomic<bool> *abort,
                                                      const Replaces &replaces, QString *why,
                                                      Written *written, bool *moved)
{
    if (!isVaultPath(vaultPath)) {
        LOG_ERROR << "error opening" << vaultPath << "- not a vault path";
        return FileUtils::CopyOpenError;
    }
    // One look at the open file gives its kind, size and time. Opened without
    // waiting, so a pipe put in the file's place does not hold the copy up.
    const int fd = ::open(QFile::encodeName(localPath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat atOpen;
    if (fd < 0 || ::fstat(fd, &atOpen) != 0 || !S_ISREG(atOpen.st_mode)) {
        LOG_ERROR << "error opening" << localPath << "- no file that can be read stands there";
        if (fd >= 0)
            ::close(fd);
        return FileUtils::CopySourceError;
    }
    LocalFile local(fd);
    // Read from start to end: a larger readahead keeps the disk ahead of the cipher.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The item's time is the file's second, which needs no time zone, taken
    // from the look at the open file: the version the bytes are read from,
    // which the look after the last read then vouches for.
    const qint64 localSeconds = qint64(atOpen.st_mtim.tv_sec);
    FileUtils::SourceGuard source;
    source.begin(atOpen);
    if (!makeFolders(vaultPath, false, !copiesDeferSaves)) {
        LOG_ERROR << "error opening" << vaultPath << "- its folders cannot be made";
        return FileUtils::CopyOpenError;
    }
    const QString temporary = temporaryVaultPath(vaultPath);
    VaultFileHandle file = nullptr;
    const int opened = vapiOpenFile(vault, utf8(temporary).constData(), int(QIODevice::WriteOnly), &file);
    if (opened != 0) {
        LOG_ERROR << "error opening" << vaultPath << opened;
        return FileUtils::CopyOpenError;
    }

    qint64 read = 0;
    qint64 taken = 0;
    bool stamped = false;
    FileUtils::CopyResult result = copyBlocks(
        copyBuffer(), blockFor(source.size()),
        [&](char *data, int block) {
            // No more than the size the file was opened with: one that grows
            // faster than it is read would otherwise be chased without end,
            // and the look after the last read finds the other size.
            const qint64 left = source.size() - taken;
            if (left <= 0)
                return qint64(0);
            qint64 n;
            do
                n = ::read(local.fd, data, size_t(std::min<qint64>(block, left)));
            while (n < 0 && errno == EINTR);
            if (n < 0)
                LOG_ERROR << "error reading" << localPath << QString::fromLocal8Bit(std::strerror(errno));
            else
                taken += n;
            return n;
        },
        [&](const char *data, qint64 n) {
            const qint64 written = vapiWriteFile(file, data, int(n));
            if (written != n)
                LOG_ERROR << "error writing" << vaultPath << "wrote" << written << "of" << n;
            return written == n;
        },
        abort, &read);
    // The new item takes the target's name only as the whole of the version
    // the copy began with.
    QString changed;
    if (result == FileUtils::CopyDone && !source.stillAsBegun(localPath, local.fd, read, &changed)) {
        LOG_WARNING << "not replacing" << vaultPath << "-" << changed;
        if (why)
            *why = changed;
        result = FileUtils::CopyReadError;
        *moved = true;
    }
    local.close();
    const int closed = vapiCloseFile(file);
    if (result == FileUtils::CopyDone && closed != 0) {
        LOG_ERROR << "error writing" << vaultPath << "- closing gave code" << closed;
        result = FileUtils::CopyWriteError;
    }
    if (result == FileUtils::CopyDone) {
        stamped = stampable(localPath, localSeconds);
        VaultEntryInfo expected;
        std::memset(&expected, 0, sizeof expected);
        int rule = VaultReplaceAnything;
        if (replaces.rule == Replaces::Nothing) {
            rule = VaultReplaceNothing;
        } else if (replaces.rule == Replaces::Version) {
            rule = VaultReplaceVersion;
            expected.size = replaces.size;
            const qint64 seconds = replaces.modified.isValid() ? replaces.modified.toSecsSinceEpoch() : -1;
            expected.created = seconds >= 0 && seconds < qint64(0xFFFFFFFFu) ? quint64(seconds) : 0xFFFFFFFFu;
        }
        // Stamped and put in place in one step of the library.
        const int rc = vapiPlaceFile(vault, utf8(temporary).constData(), utf8(vaultPath).constData(), rule,
                                     rule == VaultReplaceVersion ? &expected : nullptr,
                                     stamped ? quint32(localSeconds) : NoVaultTime);
        if (rc == Coffrex::XEL_TARGET_CHANGED || rc == Coffrex::XEL_FILE_EXISTS) {
            const QString reason = rc == Coffrex::XEL_FILE_EXISTS
                                       ? QStringLiteral("a folder stands there; it is not replaced")
                                       : Refusal::changed();
            LOG_WARNING << "not replacing" << vaultPath << "-" << reason;
            if (why)
                *why = reason;
            result = FileUtils::CopyOpenError;
        } else if (rc != 0) {
            LOG_ERROR << "error writing" << vaultPath << "- the new item cannot take its name, code" << rc;
            result = FileUtils::CopyWriteError;
        }
    }
    if (result != FileUtils::CopyDone) {
        if (result == FileUtils::CopyAborted)
            LOG_DEBUG << "operation aborted";
        removeItem(temporary, true);
        if (!copiesDeferSaves)
            saveIndex();
        return result;
    }
    if (!copiesDeferSaves && !saveIndex())
        return FileUtils::CopyWriteError;
    if (written) {
        written->size = read;
        written->modified = stamped ? QDateTime::fromSecsSinceEpoch(localSeconds, Qt::UTC) : QDateTime();
    }
    return FileUtils::CopyDone;
}

Presence VaultFileUtils::sameContents(const QString &vaultPath, const QString &localPath)
{
    QFile local(localPath);
    VaultEntryInfo info;
    if (!isVaultPath(vaultPath) || lookUp(vault, vaultPath, &info) != Presence::Present || info.isFolder ||
        !local.open(QIODevice::ReadOnly))
        return Presence::CannotTell;
    if (qint64(info.size) != local.size())
        return Presence::Absent;
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, utf8(vaultPath).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return Presence::CannotTell;
    constexpr int Block = 64 * 1024;
    QByteArray theirs(Block, Qt::Uninitialized);
    Presence answer = Presence::Present;
    for (;;) {
        const qint64 n = vapiReadFile(file, theirs.data(), Block);
        if (n < 0) {
            answer = Presence::CannotTell;
            break;
        }
        const QByteArray mine = local.read(Block);
        if (n == 0) {
            if (!mine.isEmpty() || !local.atEnd())
                answer = Presence::Absent;
            break;
        }
        if (mine.size() != n || std::memcmp(mine.constData(), theirs.constData(), size_t(n)) != 0) {
            answer = Presence::Absent;
            break;
        }
    }
    vapiCloseFile(file);
    return answer;
}

FileUtils::CopyResult VaultFileUtils::copyFromVault(const QString &vaultPath, const QString &localPath,
                                                    const std::atomic<bool> *abort)
{
    if (!QDir::isAbsolutePath(localPath) || localPath.endsWith(QLatin1Char('/')) ||
        QFileInfo(localPath).isDir()) {
        LOG_ERROR << "error opening" << vaultPath << "- no file can be written at" << localPath;
        return FileUtils::CopyOpenError;
    }
    const QString temporary = temporaryLocalPath(localPath);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        LOG_ERROR << "error opening" << vaultPath << out.errorString();
        return FileUtils::CopyOpenError;
    }
    VaultEntryInfo info;
    VaultFileHandle file = nullptr;
    const QByteArray path = utf8(vaultPath);
    int opened = isVaultPath(vaultPath) ? vapiGetFileInfo(vault, path.constData(), &info) : -1;
    if (opened == 0)
        opened = vapiOpenFile(vault, path.constData(), int(QIODevice::ReadOnly), &file);
    if (opened != 0) {
        LOG_ERROR << "error opening" << vaultPath << opened;
        out.close();
        out.remove();
        return FileUtils::CopySourceError;
    }

    qint64 total = 0;
    // The disk takes what was written while the copy goes on, and the flush
    // at its end waits for the last stretch only.
    Coffrex::FlushBehind flushBehind(out.handle());
    FileUtils::CopyResult result = copyBlocks(
        copyBuffer(), blockFor(info.size),
        [&](char *data, int block) {
            const qint64 n = vapiReadFile(file, data, block);
            if (n < 0)
                LOG_ERROR << "error reading" << vaultPath << out.errorString();
            return n;
        },
        [&](const char *data, qint64 n) {
            if (out.write(data, n) != n) {
                LOG_ERROR << "error writing" << localPath << out.errorString();
                return false;
            }
            flushBehind.wrote(out.pos());
            return true;
        },
        abort, &total);
    const bool flushedBehind = flushBehind.finish();
    const int closed = vapiCloseFile(file);
    if (closed != 0)
        LOG_WARNING << "closing" << vaultPath << "gave code" << closed;
    // A data file cut short reads as a clean end; the item's size tells.
    if (result == FileUtils::CopyDone && total != info.size) {
        LOG_ERROR << "error reading" << vaultPath << "- got" << total << "of" << info.size << "bytes";
        result = FileUtils::CopyReadError;
    }
    // Another job of this program may have replaced the item meanwhile.
    if (result == FileUtils::CopyDone) {
        FileUtils::noteLastRead(vaultPath);
        VaultEntryInfo again;
        if (vapiGetFileInfo(vault, path.constData(), &again) != 0 || again.size != info.size ||
            again.created != info.created || again.modified != info.modified) {
            LOG_WARNING << "not copying" << vaultPath << "- it changed in the vault while it was copied";
            result = FileUtils::CopyReadError;
        }
    }
    if (result == FileUtils::CopyDone) {
        // The copy takes the place of the file it replaces with that file's
        // mode, and is on the disk before the rename puts it there.
        struct stat replaced;
        if (::lstat(QFile::encodeName(localPath).constData(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
            ::fchmod(out.handle(), replaced.st_mode & 07777) != 0)
            LOG_WARNING << "could not give" << localPath << "the mode of the file it replaces";
        if (!flushedBehind || !out.flush() || out.error() != QFileDevice::NoError ||
            ::fsync(out.handle()) != 0) {
            LOG_ERROR << "error writing" << localPath << out.errorString();
            result = FileUtils::CopyWriteError;
        }
    }
    out.close();
    if (result == FileUtils::CopyDone && out.error() != QFileDevice::NoError) {
        LOG_ERROR << "error writing" << localPath << out.errorString();
        result = FileUtils::CopyWriteError;
    }
    if (result == FileUtils::CopyDone) {
        const QDateTime time = entryTime(info);
        if (!time.isValid())
            LOG_WARNING << "no usable time for" << vaultPath << "- the copy keeps the time of writing";
        else if (FileUtils::setModificationTime(temporary, time) != 0)
            LOG_WARNING << "could not stamp" << localPath;
        if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(localPath).constData()) !=
            0) {
            LOG_ERROR << "error writing" << localPath << QString::fromLocal8Bit(std::strerror(errno));
            result = FileUtils::CopyWriteError;
        }
    }
    if (result != FileUtils::CopyDone) {
        if (result == FileUtils::CopyAborted)
            LOG_DEBUG << "operation aborted";
        QFile::remove(temporary);
    }
    return result;
}
