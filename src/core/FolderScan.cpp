// The scans of a local folder tree: the first scan that fills the tables and
// the rescan that marks every entry against them.
//
// The walk lists folders with opendir/readdir and reads each entry with one
// fstatat (a second stat only for symbolic links), which gives what the
// toolkit's folder listing gives with the hidden filter on: dot-files are
// ordinary files here, while sockets, fifos, devices and dangling links are
// never listed. A link is never entered; it is a file with its target's time
// and size.
//
// A failed read is not a deletion. A folder counts as unreadable when its
// parent's listing showed it but opendir on it fails (whatever the errno: a
// folder that vanished in between is found missing by the next rescan), or
// when readdir stops with an error; the root counts as unreadable when it is
// no longer a folder after the walk (unmounted or removed meanwhile). Entries
// below an unreadable folder keep the state they had before the rescan.

#include "core/Folder.h"
#include "core/FolderChanges.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"

#include <QAtomicInteger>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QMutex failingListingsMutex;
QSet<QString> failingListings;
QAtomicInteger<int> failingListingsSet(0);

bool listingFailsForTesting(const QString &absoluteFolder)
{
    if (!failingListingsSet.loadRelaxed())
        return false;
    QMutexLocker lock(&failingListingsMutex);
    return failingListings.contains(absoluteFolder);
}

// The toolkit's toTime_t of a time in milliseconds since 1970: whole seconds,
// all bits set for anything outside the unsigned 32-bit range.
uint toTimeT(qint64 msecs)
{
    const qint64 seconds = msecs / 1000;
    if (quint64(seconds) >= Q_UINT64_C(0xFFFFFFFF))
        return uint(-1);
    return uint(seconds);
}

qint64 toMSecs(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Probe
{
    enum Kind
    {
        Absent,
        Directory,
        File
    } kind = Absent;
    qint64 msecs = 0;
    qint64 size = 0;
};

// dirFd and name as for fstatat; dirFd AT_FDCWD with an absolute name.
Probe probe(int dirFd, const char *name)
{
    Probe p;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return p;
    if (S_ISLNK(st.st_mode)) {
        if (::fstatat(dirFd, name, &st, 0) != 0)
            return p;
        p.kind = Probe::File;
    } else if (S_ISDIR(st.st_mode)) {
        p.kind = Probe::Directory;
    } else if (S_ISREG(st.st_mode)) {
        p.kind = Probe::File;
    } else {
        return p;
    }
    p.msecs = toMSecs(st.st_mtim);
    p.size = qint64(st.st_size);
    return p;
}

QDateTime utcTime(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

bool isRealFolder(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// One walk over the tree of a Folder; see the file comment.
class FolderScan
{
public:
    FolderScan(Folder &folder, bool firstScan) : f(folder), firstScan(firstScan) {}

    void run()
    {
        if (!f.excludeList.isEmpty())
            includePass();
        stack.append(QString());
        while (!stack.isEmpty()) {
            const QString rel = stack.takeLast();
            list(rel);
        }
        if (!isRealFolder(f.root)) {
            LOG_WARNING << "root" << f.root << "vanished during the scan";
            failedFolders.append(QString());
        }
    }

    // Relative paths of folders that could not be read ("" for the root).
    QStringList failedFolders;

private:
    void includePass()
    {
        for (const QString &rel : qAsConst(f.includeList)) {
            QString error;
            const QString absolute = PathGuard::join(f.root, rel, &error);
            if (absolute.isEmpty()) {
                LOG_WARNING << "include path refused:" << rel << error;
                continue;
            }
            if (!firstScan)
                LOG_INFO << "include" << absolute;
            const Probe p = probe(AT_FDCWD, QFile::encodeName(absolute).constData());
            if (p.kind == Probe::Absent)
                continue;
            if (!firstScan)
                LOG_INFO << "check for" << rel;
            const int cut = rel.lastIndexOf(QLatin1Char('/'));
            if (excluded(rel, cut < 0 ? rel : rel.mid(cut + 1)))
                continue;
            classified.insert(rel);
            classify(rel, p);
        }
    }

    void list(const QString &rel)
    {
        const QString absolute = f.root + rel;
        const QByteArray native = QFile::encodeName(absolute);
        DIR *dir = listingFailsForTesting(absolute) ? nullptr : ::opendir(native.constData());
        if (!dir) {
            const int error = errno;
            LOG_WARNING << "could not list folder" << absolute
                        << "error=" << QString::fromLocal8Bit(strerror(error))
                        << "- entries below it keep their state";
            failedFolders.append(rel);
            return;
        }
        const int fd = ::dirfd(dir);
        const QString prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');
        while (true) {
            errno = 0;
            const struct dirent *d = ::readdir(dir);
            if (!d) {
                if (errno != 0) {
                    LOG_WARNING << "listing of" << absolute
                                << "broke off, error=" << QString::fromLocal8Bit(strerror(errno))
                                << "- entries below it keep their state";
                    failedFolders.append(rel);
                }
                break;
            }
            const char *n = d->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                continue;
            const Probe p = probe(fd, n);
            if (p.kind == Probe::Absent)
                continue;
            const QString name = QFile::decodeName(n);
            const QString childRel = prefix + name;
            if (!classified.isEmpty() && classified.contains(childRel))
                continue;
            if (excluded(childRel, name))
                continue;
            classify(childRel, p);
        }
        ::closedir(dir);
    }

    bool excluded(const QString &rel, const QString &name)
    {
        const bool byList = !f.excludeList.isEmpty() && f.excludeList.contains(rel);
        if (!byList && !f.isExcludedByPattern(name))
            return false;
        if (!firstScan) {
            f.files.remove(rel);
            f.folders.remove(rel);
        }
        if (!excludedLines.take())
            return true;
        if (!firstScan)
            LOG_DEBUG << "excluded by file and folder excludelist or pattern match" << rel;
        else if (byList)
            LOG_DEBUG << "excluded by file and folder excludelist" << rel;
        else
            LOG_DEBUG << "excluded by file and folder excluded pattern match" << rel;
        return true;
    }

    void classify(const QString &rel, const Probe &p)
    {
        if (p.kind == Probe::Directory) {
            stack.append(rel);
            if (firstScan) {
                f.folders.insert(rel, FolderEntry(rel, utcTime(p.msecs), Unchanged));
                return;
            }
            auto it = f.folders.find(rel);
            if (it != f.folders.end())
                it->state = Unchanged;
            else
                f.folders.insert(rel, FolderEntry(rel, utcTime(p.msecs), New));
            return;
        }
        if (firstScan) {
            f.files.insert(rel, FileEntry(rel, utcTime(p.msecs), p.size, Unchanged));
            return;
        }
        auto it = f.files.find(rel);
        if (it == f.files.end()) {
            f.files.insert(rel, FileEntry(rel, utcTime(p.msecs), p.size, New));
        } else if (it->modified.toTime_t() == toTimeT(p.msecs) && it->size == p.size) {
            it->state = Unchanged;
        } else {
            it->modified = utcTime(p.msecs);
            it->size = p.size;
            it->state = Modified;
        }
    }

    Folder &f;
    const bool firstScan;
    QVector<QString> stack;
    // Paths the include pass classified; the walk skips them so nothing is
    // classified or listed twice.
    QSet<QString> classified;
    LogLineBudget excludedLines{"excluded entry"};
};

void Folder::setFailingListingsForTesting(const QSet<QString> &absoluteFolders)
{
    QMutexLocker lock(&failingListingsMutex);
    failingListings = absoluteFolders;
    failingListingsSet.storeRelaxed(absoluteFolders.isEmpty() ? 0 : 1);
}

void Folder::init()
{
    LOG_INFO << "init Folder structure";
    if (isRealFolder(root)) {
        FolderScan scan(*this, true);
        scan.run();
    }
    initialised = true;
}

namespace {

bool below(const QString &key, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            return true;
        if (key.size() > folder.size() && key.at(folder.size()) == QLatin1Char('/') && key.startsWith(folder))
            return true;
    }
    return false;
}

// Entries below a folder that could not be read go back to the state they had
// before the rescan marked them: only those the marking step turned Deleted.
template <typename Table>
void restoreUnread(Table &table, const QStringList &failed, const QSet<QString> &deletedBefore)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->state == Deleted && !deletedBefore.contains(it.key()) && below(it.key(), failed))
            it->state = Unchanged;
    }
}

template <typename Table> void markDeleted(Table &table, QSet<QString> &deletedBefore)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->state == Unchanged)
            it->state = Deleted;
        else if (it->state == Deleted)
            deletedBefore.insert(it.key());
    }
}

} // namespace

void Folder::update(bool withSignals)
{
    // An unplugged drive or a vanished root must not turn into deletions.
    if (!isRealFolder(root))
        return;
    if (!initialised) {
        LOG_DEBUG << "update, need init";
        init();
        return;
    }

    QSet<QString> foldersDeletedBefore;
    QSet<QString> filesDeletedBefore;
    markDeleted(folders, foldersDeletedBefore);
    markDeleted(files, filesDeletedBefore);

    for (const QString &path : qAsConst(includeList))
        LOG_DEBUG << "includeList" << path;
    for (const QString &path : qAsConst(excludeList))
        LOG_DEBUG << "excludeList" << path;

    FolderScan scan(*this, false);
    scan.run();
    if (!scan.failedFolders.isEmpty()) {
        restoreUnread(folders, scan.failedFolders, foldersDeletedBefore);
        restoreUnread(files, scan.failedFolders, filesDeletedBefore);
    }

    if (withSignals)
        reportChanges();
    logMarkedEntries("file", "folder");
}
