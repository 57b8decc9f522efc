// inotify behind TreeWatcher. The mask covers every way a scan result can
// change: contents written in place (IN_MODIFY, IN_CLOSE_WRITE), times and
// modes set (IN_ATTRIB, as touch does), entries made, removed and renamed
// (IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO) and the watched folder
// itself removed or moved (IN_DELETE_SELF, IN_MOVE_SELF). IN_Q_OVERFLOW and
// IN_UNMOUNT come without asking.

#include "platform/TreeWatcher.h"

#include "core/LogDevice.h"
#include "core/TempNames.h"
#include "platform/PlatformTestKnobs.h"

#include <QFile>
#include <QVector>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t WatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool isDotOrDotDot(const char *n)
{
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

bool isTrashName(const char *n)
{
    return QLatin1String(n) == TrashFolderName;
}

std::atomic<int> liveWatches{0};

// The limits of inotify: watches per user (ENOSPC), instances per user
// (EMFILE), the kernel's memory (ENOMEM).
bool isLimit(int error)
{
    return error == ENOSPC || error == EMFILE || error == ENOMEM;
}

} // namespace

TreeWatcher::TreeWatcher(const QString &root, QObject *parent) : QObject(parent)
{
    rootPath = root.endsWith(QLatin1Char('/')) && root.size() > 1 ? root.left(root.size() - 1) : root;
    nativeRoot = QFile::encodeName(rootPath);
    open();
}

TreeWatcher::~TreeWatcher()
{
    close();
}

void TreeWatcher::open()
{
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        if (!atLimit)
            LOG_WARNING << "no change notices for" << rootPath << QString::fromLocal8Bit(strerror(errno));
        atLimit = atLimit || isLimit(errno);
        complete = false;
        return;
    }
    complete = true;
    lost = false;
    lastError = 0;
    addTree(nativeRoot);
    rootWatch = -1;
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        if (it.value() == nativeRoot)
            rootWatch = it.key();
    }
    // A root the limit left unwatched is still there; only one that is gone
    // is lost.
    if (rootWatch < 0 && (lastError == 0 || lastError == ENOENT || lastError == ENOTDIR))
        lost = true;
}

void TreeWatcher::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    rootWatch = -1;
    liveWatches -= paths.size();
    paths.clear();
}

bool TreeWatcher::addWatch(const QByteArray &folder)
{
    const int limit = platformTestKnobs().watchLimit;
    int wd = -1;
    if (limit >= 0 && liveWatches >= limit)
        errno = ENOSPC;
    else
        wd = ::inotify_add_watch(fd, folder.constData(), WatchMask);
    if (wd < 0) {
        lastError = errno;
        // A folder that vanished meanwhile needs no watch; anything else
        // (the watch limit above all) leaves part of the tree unwatched,
        // which is said once for as long as the watcher lives.
        if (errno != ENOENT && errno != ENOTDIR) {
            if (complete && !atLimit)
                LOG_WARNING << "could not watch" << QFile::decodeName(folder)
                            << QString::fromLocal8Bit(strerror(errno))
                            << "- the tree is rescanned every time";
            atLimit = atLimit || isLimit(errno);
            complete = false;
        }
        return false;
    }
    // A folder renamed inside the tree keeps its descriptor; the path
    // follows. The same folder reached twice (moved while the tree was
    // walked) has one watch.
    if (!paths.contains(wd))
        ++liveWatches;
    paths.insert(wd, folder);
    return true;
}

void TreeWatcher::addTree(const QByteArray &top)
{
    QVector<QByteArray> stack{top};
    while (!stack.isEmpty()) {
        const QByteArray folder = stack.takeLast();
        if (!addWatch(folder))
            continue;
        DIR *dir = ::opendir(folder.constData());
        if (!dir)
            continue;
        const int dfd = ::dirfd(dir);
        while (const struct dirent *d = ::readdir(dir)) {
            const char *n = d->d_name;
            if (isDotOrDotDot(n) || isTrashName(n))
                continue;
            bool isDir = d->d_type == DT_DIR;
            if (d->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir)
                stack.append(folder + '/' + n);
        }
        ::closedir(dir);
    }
}

TreeWatcher::Result TreeWatcher::poll()
{
    if (fd < 0)
        return Changed;
    bool changed = false;
    bool overflow = false;
    alignas(struct inotify_event) char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        for (ssize_t offset = 0; offset < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            offset += ssize_t(sizeof(struct inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            if (event->mask & IN_UNMOUNT) {
                lost = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                if (event->wd == rootWatch)
                    lost = true;
                liveWatches -= paths.remove(event->wd);
                continue;
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event->wd == rootWatch) {
                lost = true;
                continue;
            }
            changed = true;
            const char *name = event->len > 0 ? event->name : "";
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && name[0] &&
                !isTrashName(name)) {
                const auto it = paths.constFind(event->wd);
                if (it != paths.cend())
                    addTree(it.value() + '/' + name);
            }
        }
    }
    if (lost)
        return Lost;
    if (overflow) {
        // Notices were dropped, folders made meanwhile may lack a watch:
        // start over with a fresh set.
        LOG_INFO << "change notices overflowed for" << rootPath << "- watching anew";
        close();
        open();
        return lost ? Lost : Changed;
    }
    return changed || !complete ? Changed : Quiet;
}
