#include "core/FileUtils.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/SystemIdentity.h"
#include "core/TempNames.h"
#include "platform/FileTimes.h"
#include "platform/FolderDescriptors.h"
#include "platform/VolumeProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileUtils {

bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

namespace {

// A file name may have at most 255 bytes; the temporary name adds a prefix,
// so the final name inside it is cut to what is left.
constexpr int MaxNameBytes = 255;

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

bool renameNoReplaceAt(int fromDir, const QByteArray &from, int toDir, const QByteArray &to)
{
    // Where the file system cannot rename that way, a hard link fails the
    // same way. One that has neither (FAT or exFAT in user space) is looked
    // at just before a plain rename: nothing else guards the name there.
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0) {
        ::unlinkat(fromDir, from.constData(), 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    struct stat st;
    if (::fstatat(toDir, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return ::renameat(fromDir, from.constData(), toDir, to.constData()) == 0;
}

// Puts the finished entry `from` of the folder dirFd at `to`. With keep
// set, nothing that stands at `to` is replaced (EEXIST). Otherwise what
// stands there is looked at once more just before: when check refuses it
// (it changed since the scan), it stays and the result is false with errno
// EEXIST as well.
namespace {

bool publishWithin(int dirFd, const QByteArray &from, const QByteArray &to, bool keep,
                   const ReplaceCheck &check)
{
    if (keep)
        return renameNoReplaceAt(dirFd, from, dirFd, to);
    struct stat st;
    if (::fstatat(dirFd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return false;
        // Gone since the scan: the name is free, and stays so for this copy.
        return renameNoReplaceAt(dirFd, from, dirFd, to);
    }
    if (check && !check(st)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dirFd, from.constData(), dirFd, to.constData()) == 0;
}

} // namespace

bool publishAt(int dirFd, const QByteArray &from, const QByteArray &to, bool keep, const ReplaceCheck &check)
{
    // A volume whose rename stamps the file with the time of the rename
    // (fusefat) gets the file's own time back after it: a copy's time is
    // the sender's, and a conflict copy keeps the time it had.
    struct stat before;
    const bool restamp = VolumeProbe::renameStampsTime(dirFd) &&
                         ::fstatat(dirFd, from.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (!publishWithin(dirFd, from, to, keep, check))
        return false;
    if (restamp) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (::utimensat(dirFd, to.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            LOG_WARNING << "the time of" << QFile::decodeName(to)
                        << "could not be set again after its rename:" << errnoText(errno);
    }
    return true;
}

QString temporaryNameFor(QString name)
{
    return temporaryCopyName(name);
}

namespace {

int setSeconds(const QString &path, qint64 seconds)
{
    QString error;
    if (FileTimes::setTimes(path, seconds, &error))
        return 0;
    LOG_WARNING << "error setting time" << path << error;
    return -1;
}

// A time read back by whole hours off what was set: a volume that converts
// through another zone. Any other difference is what the volume keeps of the
// time (FAT the even second below, a volume's range its nearest end), which
// a second stamp would only move past the sender's time.
bool offByHours(qint64 wanted, qint64 stored)
{
    const qint64 diff = wanted - stored;
    return diff % 3600 == 0 && qAbs(diff) <= 24 * 3600;
}

// Sets the time and reads it back; a volume that stores it by whole hours
// off is set once more with the difference. Works on whole seconds, so no
// time-zone lookup happens per file.
int stampSeconds(const QString &path, qint64 wanted)
{
    if (setSeconds(path, wanted) != 0)
        return -1;
    qint64 stored = 0;
    if (!FileTimes::modificationSeconds(path, &stored)) {
        LOG_ERROR << "cannot read back the modification time of" << path;
        return -1;
    }
    if (stored == wanted || !offByHours(wanted, stored))
        return 0;
    const qint64 diff = wanted - stored;
    LOG_DEBUG << "retry with diff" << diff;
    return setSeconds(path, wanted + diff);
}

} // namespace

// The same on an open file, before it gets its name, with the sender's
// nanoseconds: a file system that keeps them gets them, one that keeps less
// rounds them itself. Only a differing second is set again, and only a mode
// other than the sender's is set.
void stampDescriptor(int fd, const struct timespec &wantedTime, mode_t wantedMode, const QString &path)
{
    const qint64 wanted = wantedTime.tv_sec;
    QString error;
    const bool timeSet = FileTimes::setTimes(fd, wanted, wantedTime.tv_nsec, &error);
    // One look at the written file serves both checks; a mode change leaves
    // the modification time alone.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        LOG_WARNING << "error setting time" << path << errnoText(errno);
        return;
    }
    if (mode_t(st.st_mode & 0777) != wantedMode && ::fchmod(fd, wantedMode) != 0)
        LOG_DEBUG << "permission bits not kept on" << path << errnoText(errno);
    if (!timeSet) {
        LOG_WARNING << "error setting time" << path << error;
        return;
    }
    const qint64 stored = qint64(st.st_mtim.tv_sec);
    if (stored == wanted || !offByHours(wanted, stored))
        return;
    const qint64 diff = wanted - stored;
    LOG_DEBUG << "retry with diff" << diff;
    if (!FileTimes::setTimes(fd, wanted + diff, &error))
        LOG_WARNING << "error setting time" << path << error;
}

bool copySymLink(const QString &from, const QString &to)
{
    QString target;
    if (!readSymLink(from, target)) {
        LOG_ERROR << "error reading symlink from" << from;
        return false;
    }
    if (!createSymLink(to, target)) {
        LOG_ERROR << "error setting symlink" << to;
        return false;
    }
    return true;
}

bool move(const QString &from, const QString &to)
{
    mkPath(QFileInfo(to).absolutePath());
    const QByteArray toName = QFile::encodeName(to);
    struct stat st;
    if (::lstat(toName.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        LOG_ERROR << "rename failed on" << from << "a folder stands at" << to;
        return false;
    }
    // rename() replaces a file or a link at the target in one step and
    // moves a link itself, never what it points to.
    const QByteArray fromName = QFile::encodeName(from);
    if (::rename(fromName.constData(), toName.constData()) == 0)
        return true;
    const int renameError = errno;
    if (renameError == EXDEV && ::lstat(fromName.constData(), &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        if (copy(from, to, nullptr) == CopyDone) {
            if (::unlink(fromName.constData()) != 0)
                LOG_WARNING << "moved by copy, the original stays" << from << errnoText(errno);
            return true;
        }
    }
    LOG_ERROR << "rename failed on" << from << errnoText(renameError);
    return false;
}

namespace {

int nameBytes(const QString &name)
{
    return QFile::encodeName(name).size();
}

void chopCharacter(QString &text)
{
    text.chop(text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() ? 2 : 1);
}

const QLatin1String ConflictMarkerStart("(conflicted copy of ");

} // namespace

QString genConflictName(const QString &path, const std::function<bool(const QString &)> &isTaken)
{
    if (!isTaken)
        return freeConflictName(path, std::function<Presence(const QString &)>());
    return freeConflictName(path, [&isTaken](const QString &candidate) {
        return isTaken(candidate) ? Presence::Present : Presence::Absent;
    });
}

QString freeConflictName(const QString &path, const std::function<Presence(const QString &)> &presence)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString dir = path.left(path.size() - name.size());
    const int dot = name.indexOf(QLatin1Char('.'));
    QString base = dot < 0 ? name : name.left(dot);
    QString rest = dot < 0 ? QString() : name.mid(dot);
    LOG_DEBUG << path << name << base << rest;

    const QString marker = QStringLiteral("(conflicted copy of %1@%2)")
                               .arg(currentUserName(), 0, QLatin1Char(' '))
                               .arg(localHostName(), 0, QLatin1Char(' '));
    // Room for the longest number below; the same cut for every candidate
    // keeps the numbered names next to the plain one.
    const int room = MaxNameBytes - nameBytes(marker) - nameBytes(QStringLiteral(" (9999)"));
    while (nameBytes(base) + nameBytes(rest) > room && !base.isEmpty())
        chopCharacter(base);
    while (nameBytes(rest) > room && !rest.isEmpty())
        chopCharacter(rest);

    const QString plain = dir + base + marker + rest;
    if (!presence)
        return plain;
    switch (presence(plain)) {
    case Presence::Absent:
        return plain;
    case Presence::CannotTell:
        return QString();
    case Presence::Present:
        break;
    }
    // A later conflict of the same file must not meet an earlier copy.
    constexpr int MaxNumber = 9999;
    for (int number = 2; number <= MaxNumber; ++number) {
        const QString numbered = dir + base + marker + QStringLiteral(" (%1)").arg(number) + rest;
        const Presence found = presence(numbered);
        if (found == Presence::Absent)
            return numbered;
        if (found == Presence::CannotTell)
            return QString();
    }
    return dir + base + marker + QStringLiteral(" (%1)").arg(generateId().left(4)) + rest;
}

QString genConflictName(const QString &path, const QString &root)
{
    if (QDir::isAbsolutePath(path))
        return genConflictName(path, entryExists);
    if (root.isEmpty())
        return genConflictName(path, std::function<bool(const QString &)>());
    return genConflictName(path, QStringList{root});
}

QString genConflictName(const QString &relPath, const QStringList &roots)
{
    QStringList prefixes;
    for (const QString &root : roots)
        prefixes.append(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
    return genConflictName(relPath, [&prefixes](const QString &candidate) {
        for (const QString &prefix : qAsConst(prefixes)) {
            if (entryExists(prefix + candidate))
                return true;
        }
        return false;
    });
}

bool isConflictCopyName(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int start = name.indexOf(ConflictMarkerStart);
    return start >= 0 && name.indexOf(QLatin1Char('@'), start) > 0 &&
           name.indexOf(QLatin1Char(')'), start) > 0;
}

int setModificationTime(const QString &path, const QDateTime &time)
{
    if (!time.isValid()) {
        LOG_ERROR << "no valid modification time for" << path;
        return -1;
    }
    return stampSeconds(path, time.toSecsSinceEpoch());
}

int setFileTime(const QString &path, const QDateTime &time, int offsetSeconds)
{
    if (!time.isValid())
        return -1;
    return setSeconds(path, time.toSecsSinceEpoch() + offsetSeconds);
}

bool remove(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isFile())
        return QFile::remove(path);
    return removeDir(path);
}

bool removeDir(const QString &path)
{
    // The tree goes through descriptors from its parent: a folder inside it
    // swapped for a link meanwhile loses the link, never what it points to.
    const QString clean = QDir::cleanPath(path);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash == clean.size() - 1)
        return false;
    const Descriptor parent(
        ::open(QFile::encodeName(slash == 0 ? QStringLiteral("/") : clean.left(slash)).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isValid())
        return false;
    const QByteArray name = QFile::encodeName(clean.mid(slash + 1));
    struct stat st;
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return FolderDescriptors::removeEntry(parent.get(), name);
}

bool rename(const QString &from, const QString &to)
{
    return QFile::rename(from, to);
}

bool mkPath(const QString &path, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString clean = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(clean))
        return fail(QStringLiteral("not an absolute path: %1").arg(path));
    // Walks down from the top so that a file in the way is named as such.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (int i = 0; i < parts.size(); ++i) {
        current += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(current);
        struct stat st;
        if (::lstat(name.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            // A link to a folder counts as that folder here; the passes keep
            // their keys off links through the path guard before they get here.
            if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            return fail(QStringLiteral("a file stands where the folder %1 goes").arg(current));
        }
        if (errno != ENOENT)
            return fail(QStringLiteral("cannot examine %1: %2").arg(current, errnoText(errno)));
        if (::mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
            return fail(QStringLiteral("cannot make the folder %1: %2").arg(current, errnoText(errno)));
        if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(QStringLiteral("a file stands where the folder %1 goes").arg(current));
    }
    return true;
}

bool makeFolderBelow(const QString &root, const QString &relPath, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    struct stat st;
    if (!PathGuard::isUsableRoot(root) || ::stat(QFile::encodeName(root).constData(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return fail(QStringLiteral("the folder %1 is not there").arg(root));
    if (!PathGuard::isSafeRelativePath(relPath, PathGuard::Names::Posix))
        return fail(QStringLiteral("%1 refused: unsafe relative path").arg(relPath));
    // Each step is looked at before anything is made: a folder that stands
    // is taken as it is (never through a link), a missing one is made.
    QString current = root.endsWith(QLatin1Char('/')) ? root.left(root.size() - 1) : root;
    const QStringList parts = relPath.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        current += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(current);
        if (::lstat(name.constData(), &st) != 0) {
            if (errno != ENOENT)
                return fail(QStringLiteral("cannot make the folder %1: %2").arg(current, errnoText(errno)));
            if (::mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
                return fail(QStringLiteral("cannot make the folder %1: %2").arg(current, errnoText(errno)));
            // What stands there now, made by us or by another meanwhile.
            if (::lstat(name.constData(), &st) != 0)
                return fail(QStringLiteral("cannot make the folder %1: %2").arg(current, errnoText(errno)));
        }
        if (S_ISLNK(st.st_mode))
            return fail(QStringLiteral("%1 refused: %2 is a symbolic link")
                            .arg(relPath, QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/'))));
        if (!S_ISDIR(st.st_mode))
            return fail(QStringLiteral("a file stands where the folder %1 goes").arg(current));
    }
    return true;
}

bool isCarriableName(const QByteArray &localName)
{
    return !localName.isEmpty() && QFile::encodeName(QFile::decodeName(localName)) == localName;
}

QDateTime lastModified(const QString &path)
{
    return FileTimes::modificationTime(path);
}

bool listsEmpty(const QString &path)
{
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return false;
    bool empty = true;
    while (const struct dirent *d = ::readdir(dir)) {
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        empty = false;
        break;
    }
    ::closedir(dir);
    return empty;
}

bool isLeftoverTemporary(const QString &path)
{
    TemporaryWriter writer;
    if (!temporaryCopyWriter(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), &writer))
        return false;
    // Ids above the largest the kernel hands out name no process.
    if (writer.pid == 0 || writer.pid > quint32(INT_MAX))
        return true;
    if (::kill(pid_t(writer.pid), 0) != 0 && errno == ESRCH)
        return true;
    if (writer.checked) {
        // The writer is the process of that id only while it carries the
        // check: another one given the id later (ids come round fast on a
        // busy machine), this one included, or any after a restart, does
        // not. A process whose check cannot be read is never taken for
        // gone.
        quint32 check = 0;
        return temporaryWriterCheck(writer.pid, &check) && check != writer.check;
    }
    // A name of an older version: the process of that id, while one runs.
    return false;
}

bool removeIfLeftover(const QByteArray &nativePath)
{
    const QString path = QFile::decodeName(nativePath);
    if (!isLeftoverTemporary(path))
        return false;
    if (::unlink(nativePath.constData()) == 0)
        return true;
    LOG_WARNING << "cannot remove the leftover" << path << errnoText(errno);
    return false;
}

namespace {

QString slashed(const QString &root)
{
    return root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

// Removes the entry name of the folder dirFd when it is a leftover (never a
// folder); shown names it for the log.
bool removeLeftoverAt(int dirFd, const QByteArray &name, const QString &shown)
{
    if (!isLeftoverTemporary(QFile::decodeName(name)))
        return false;
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return false;
    if (::unlinkat(dirFd, name.constData(), 0) == 0)
        return true;
    LOG_WARNING << "cannot remove the leftover" << shown << errnoText(errno);
    return false;
}

// Every folder is entered through the descriptor of its parent without
// following a link, so a folder swapped for a link meanwhile is not entered,
// and every removal names its entry relative to its folder's descriptor.
void sweepFolder(int fd, const QByteArray &shown, dev_t device, int &count, QStringList *removed)
{
    const int listing = ::dup(fd);
    if (listing < 0)
        return;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    QList<QByteArray> files;
    QList<QByteArray> subfolders;
    while (const struct dirent *d = ::readdir(dir)) {
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        const bool ours =
            std::strncmp(n, TemporaryCopyPrefix.data(), size_t(TemporaryCopyPrefix.size())) == 0;
        if (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN)
            subfolders.append(QByteArray(n));
        if (ours && d->d_type != DT_DIR)
            files.append(QByteArray(n));
    }
    ::closedir(dir);
    for (const QByteArray &name : qAsConst(files)) {
        const QByteArray path = shown + '/' + name;
        if (removeLeftoverAt(fd, name, QFile::decodeName(path))) {
            ++count;
            if (removed)
                removed->append(QFile::decodeName(path));
        }
    }
    for (const QByteArray &name : qAsConst(subfolders)) {
        const Descriptor sub(::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // A volume mounted below is not the tree's.
        if (!sub.isValid() || ::fstat(sub.get(), &st) != 0 || st.st_dev != device)
            continue;
        sweepFolder(sub.get(), shown + '/' + name, device, count, removed);
    }
}

} // namespace

int sweepTemporaries(const QString &root, QStringList *removed)
{
    const QString top = QDir::cleanPath(root);
    if (top.isEmpty() || top == QLatin1String("/"))
        return 0;
    const Descriptor fd = FolderDescriptors::openRoot(top);
    struct stat st;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
        return 0;
    int count = 0;
    sweepFolder(fd.get(), QFile::encodeName(top), st.st_dev, count, removed);
    if (count > 0)
        LOG_INFO << "removed" << count << "leftover temporary copies below" << root;
    return count;
}

int sweepTemporariesBelow(const QString &root, const QString &relFolder, QStringList *removed)
{
    FolderWalker walker(root);
    QString error;
    const int fd = walker.folder(relFolder, false, &error);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return 0;
    int count = 0;
    const QString shown = slashed(root) + relFolder;
    sweepFolder(fd, QFile::encodeName(QDir::cleanPath(shown)), st.st_dev, count, removed);
    if (count > 0)
        LOG_INFO << "removed" << count << "leftover temporary copies below" << shown;
    return count;
}

int removeLeftoversBelow(const QString &root, const QStringList &relPaths, QStringList *removed)
{
    FolderWalker walker(root);
    int count = 0;
    for (const QString &rel : relPaths) {
        if (!PathGuard::isSafeRelativePath(rel, PathGuard::Names::Posix))
            continue;
        QString leaf;
        walker.trim();
        QString error;
        const int fd = walker.parentOf(rel, false, &leaf, &error);
        const QString shown = slashed(root) + rel;
        if (fd >= 0 && removeLeftoverAt(fd, QFile::encodeName(leaf), shown)) {
            ++count;
            if (removed)
                removed->append(shown);
        }
    }
    return count;
}

bool isSymLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

bool readSymLink(const QString &path, QString &target)
{
    const QByteArray name = QFile::encodeName(path);
    QByteArray buffer(256, Qt::Uninitialized);
    while (true) {
        const ssize_t n = ::readlink(name.constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0)
            return false;
        if (n < buffer.size()) {
            buffer.truncate(int(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    target = QFile::decodeName(buffer);
    return !target.isEmpty();
}

bool createSymLink(const QString &linkPath, const QString &target)
{
    if (target.isEmpty())
        return false;
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()) == 0;
}

Presence sameContents(const QString &a, const QString &b)
{
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return Presence::CannotTell;
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        ::close(fa);
        return Presence::CannotTell;
    }
    struct stat sa;
    struct stat sb;
    Presence answer = Presence::Present;
    if (::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode))
        answer = Presence::CannotTell;
    else if (sa.st_size != sb.st_size)
        answer = Presence::Absent;
    constexpr size_t Chunk = 64 * 1024;
    std::vector<char> ba(Chunk);
    std::vector<char> bb(Chunk);
    // Both are read block by block to the end of the shorter, a block of one
    // filled to the length of the other's.
    auto readFull = [](int fd, char *into, size_t wanted) -> ssize_t {
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::read(fd, into + got, wanted - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += size_t(n);
        }
        return ssize_t(got);
    };
    while (answer == Presence::Present) {
        const ssize_t na = readFull(fa, ba.data(), Chunk);
        const ssize_t nb = readFull(fb, bb.data(), Chunk);
        if (na < 0 || nb < 0)
            answer = Presence::CannotTell;
        else if (na != nb || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            answer = Presence::Absent;
        else if (na == 0)
            break;
    }
    ::close(fa);
    ::close(fb);
    return answer;
}

} // namespace FileUtils
