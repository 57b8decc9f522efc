/*
 * Works on folder trees through open descriptors, so that a path swapped for a link midway cannot
 * lead an operation elsewhere. Descriptor owns one descriptor and closes it. The functions in
 * FolderDescriptors open, list and remove entries relative to such a folder, one path component at
 * a time. FolderWalker builds on them: it opens its root on first use and keeps the folders it has
 * reached by relative path, so the numbers it returns stay its own and are valid only until trim,
 * forget or its destruction closes them.
 */
#include "platform/FolderDescriptors.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

Descriptor::~Descriptor()
{
    reset();
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    // Without this test a self-move would close the descriptor and lose it. Setting the other side
    // to -1 leaves one owner to close it.
    if (this != &other) {
        reset(other.fd);
        other.fd = -1;
    }
    return *this;
}

// Closes the held descriptor first, so newFd must not be that same one. A negative value means
// none is held.
void Descriptor::reset(int newFd)
{
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}

namespace FolderDescriptors {

// Appends to names without clearing it. False means the listing could not be started.
bool listNames(int dirFd, QList<QByteArray> *names)
{
    // The listing reads from a descriptor of its own, so dirFd's offset and
    // life stay the caller's.
    const int listing = ::dup(dirFd);
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        // fdopendir takes the descriptor over only when it succeeds, and closedir then closes it;
        // after a failure it must be closed here.
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    while (const struct dirent *d = ::readdir(dir)) {
        const char *n = d->d_name;
        // Skips exactly "." and "..": names such as ".a" or "..a" differ at the second or third
        // character and are kept.
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        names->append(QByteArray(n));
    }
    ::closedir(dir);
    return true;
}

namespace {

// With these flags an open fails on a symbolic link in the last component and on anything that is
// not a folder.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The contents of the folder fd, never following a link and never entering
// another file system; true when it is empty afterwards.
bool emptyFolder(int fd, dev_t device)
{
    QList<QByteArray> names;
    if (!listNames(fd, &names))
        return false;
    // A failure is noted but does not end the loop, so as much as possible is removed.
    bool all = true;
    for (const QByteArray &name : qAsConst(names)) {
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing counts as removed.
            all = all && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // The removal stands left of "&& all" so that it still runs when an earlier entry has
            // failed.
            all = (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT) && all;
            continue;
        }
        // A volume mounted below is not the tree's to empty.
        if (st.st_dev != device) {
            all = false;
            continue;
        }
        Descriptor sub(::openat(fd, name.constData(), FolderFlags));
        // Swapped for a link since the look: the link goes, not its target.
        if (!sub.isValid()) {
            all = (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT) && all;
            continue;
        }
        all = emptyFolder(sub.get(), device) && all;
        all = (::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
    }
    return all;
}

} // namespace

// O_NOFOLLOW is absent here, so the root itself may be a symbolic link; the rule against links
// starts below it.
Descriptor openRoot(const QString &root)
{
    if (root.isEmpty())
        return Descriptor();
    return Descriptor(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Descriptor openBelow(int dirFd, const QString &relFolder, bool make, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return Descriptor();
    };
    // Opening "." gives a descriptor separate from dirFd, so the walk can close it at the next
    // step and the caller's stays open.
    Descriptor current(::openat(dirFd, ".", FolderFlags));
    if (!current.isValid())
        return fail(QStringLiteral("cannot open the folder: %1").arg(errnoText(errno)));
    if (relFolder.isEmpty())
        return current;
    const QStringList parts = relFolder.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        // Empty parts come from a leading, trailing or doubled slash, as in "a//b"; ".." would
        // climb out of the folder.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return fail(QStringLiteral("%1 refused: unsafe relative path").arg(relFolder));
        const QByteArray name = QFile::encodeName(part);
        // One openat per component makes O_NOFOLLOW hold for each of them; a single open of the
        // whole path would check just the last.
        int fd = ::openat(current.get(), name.constData(), FolderFlags);
        if (fd < 0 && errno == ENOENT && make) {
            // EEXIST is accepted because someone else may have made the folder in between. The
            // open that follows still refuses a link or a file of that name.
            if (::mkdirat(current.get(), name.constData(), 0777) != 0 && errno != EEXIST)
                return fail(
                    QStringLiteral("cannot make the folder %1: %2")
                        .arg(QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/')), errnoText(errno)));
            fd = ::openat(current.get(), name.constData(), FolderFlags);
        }
        if (fd < 0) {
            // Kept because the calls below may change errno.
            const int code = errno;
            const QString shown = QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/'));
            struct stat st;
            // Looks at the entry itself to give a more exact reason. errno is set after the text
            // is built, so the caller finds ELOOP for a link and ENOTDIR for a file.
            if (::fstatat(current.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    fail(QStringLiteral("%1 refused: %2 is a symbolic link").arg(relFolder, shown));
                    errno = ELOOP;
                    return Descriptor();
                }
                if (!S_ISDIR(st.st_mode)) {
                    fail(QStringLiteral("a file stands where the folder %1 goes").arg(shown));
                    errno = ENOTDIR;
                    return Descriptor();
                }
            }
            fail(QStringLiteral("cannot open the folder %1: %2").arg(shown, errnoText(code)));
            errno = code;
            return Descriptor();
        }
        // Closes the level above: for "a/b/c" only the descriptor of c is open at the end.
        current.reset(fd);
    }
    return current;
}

// True means the name is gone afterwards, including when it was never there.
bool removeEntry(int dirFd, const QByteArray &name)
{
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT;
    Descriptor folder(::openat(dirFd, name.constData(), FolderFlags));
    if (!folder.isValid())
        return ::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT;
    // The result can be ignored, since removing the folder below fails if anything is left in it.
    emptyFolder(folder.get(), st.st_dev);
    return ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes name only if it holds nothing but folders, however deep. A file fails the open with
// O_DIRECTORY and stops everything; empty folders handled before that stay removed.
bool removeEmptyTree(int dirFd, const QByteArray &name)
{
    const Descriptor folder(::openat(dirFd, name.constData(), FolderFlags));
    struct stat st;
    struct stat parent;
    // A volume mounted below is not the tree's: its mount point stays.
    if (!folder.isValid() || ::fstat(folder.get(), &st) != 0 || ::fstat(dirFd, &parent) != 0 ||
        st.st_dev != parent.st_dev)
        return false;
    QList<QByteArray> names;
    if (!listNames(folder.get(), &names))
        return false;
    for (const QByteArray &sub : qAsConst(names)) {
        if (!removeEmptyTree(folder.get(), sub))
            return false;
    }
    return ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
}

// For calls that accept only a path. The result works only in this process and while dirFd is
// open.
QString pathThrough(int dirFd, const QString &name)
{
    return QStringLiteral("/proc/self/fd/%1/%2").arg(dirFd).arg(name);
}

QString pathOfDescriptor(int fd)
{
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

void split(const QString &relPath, QString *folder, QString *name)
{
    // "a/b/c" gives "a/b" and "c"; for "c" the index is -1, so the folder is empty and mid(0)
    // takes the whole name.
    const int slash = relPath.lastIndexOf(QLatin1Char('/'));
    *folder = slash < 0 ? QString() : relPath.left(slash);
    *name = relPath.mid(slash + 1);
}

} // namespace FolderDescriptors

FolderWalker::~FolderWalker()
{
    dropAll();
}

// Closes the kept folders but not the root, which rootFd owns.
void FolderWalker::dropAll()
{
    for (const int fd : qAsConst(folders))
        ::close(fd);
    folders.clear();
}

int FolderWalker::rootFolder(QString *error)
{
    // Only success is remembered, so a root that was unavailable is tried again on the next call.
    if (rootFd.isValid())
        return rootFd.get();
    Descriptor opened = FolderDescriptors::openRoot(rootPath);
    if (!opened.isValid()) {
        if (error)
            *error = QStringLiteral("the folder %1 is not available: %2")
                         .arg(rootPath, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    rootFd = std::move(opened);
    return rootFd.get();
}

int FolderWalker::parentOf(const QString &relPath, bool make, QString *leaf, QString *error)
{
    QString relFolder;
    FolderDescriptors::split(relPath, &relFolder, leaf);
    return folder(relFolder, make, error);
}

int FolderWalker::folder(const QString &relFolder, bool make, QString *error)
{
    const int top = rootFolder(error);
    if (top < 0)
        return -1;
    if (relFolder.isEmpty())
        return top;
    const auto kept = folders.constFind(relFolder);
    if (kept != folders.cend())
        return *kept;
    // From the nearest folder already open, so a deep tree costs one step
    // per new folder.
    int from = top;
    QString rest = relFolder;
    // For "a/b/c/d" with "a/b" kept, "a/b/c" is looked up and missed, then "a/b" is found and rest
    // becomes "c/d". Stopping at 0 also keeps the search start from becoming -1, which Qt reads as
    // the last character.
    for (int slash = relFolder.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = relFolder.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        const auto parent = folders.constFind(relFolder.left(slash));
        if (parent != folders.cend()) {
            from = *parent;
            rest = relFolder.mid(slash + 1);
            break;
        }
    }
    Descriptor opened = FolderDescriptors::openBelow(from, rest, make, error);
    if (!opened.isValid())
        return -1;
    // The map takes over the closing. Only the requested folder is kept, not the ones passed on
    // the way.
    const int fd = opened.release();
    folders.insert(relFolder, fd);
    return fd;
}

// Closes descriptors handed out earlier, so call it only when none of them is still in use.
void FolderWalker::trim()
{
    if (folders.size() > MaxKept)
        dropAll();
}

void FolderWalker::forget(const QString &relFolder)
{
    if (relFolder.isEmpty()) {
        dropAll();
        return;
    }
    // The added slash limits the match to real descendants: forgetting "a/b" closes "a/b/c" but
    // leaves "a/bc".
    const QString below = relFolder + QLatin1Char('/');
    for (auto it = folders.begin(); it != folders.end();) {
        if (it.key() == relFolder || it.key().startsWith(below)) {
            ::close(*it);
            it = folders.erase(it);
        } else
            ++it;
    }
}
