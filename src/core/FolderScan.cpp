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
// A large tree is listed by a few threads at once (one stat call per entry
// is most of a rescan, and the kernel serves several in parallel). Each
// entry is classified by the thread that listed its folder: an entry already
// in the tables is marked in place, while what adds to the tables or takes
// from them is collected and applied once every thread is done, so the
// tables never change shape under a lookup.
//
// A failed read is not a deletion. A folder counts as unreadable when its
// parent's listing showed it but opening it fails (whatever the errno: a
// folder that vanished in between is found missing by the next rescan), or
// when readdir stops with an error; the root counts as unreadable when it is
// no longer a folder after the walk (unmounted or removed meanwhile). Entries
// below an unreadable folder keep the state they had before the rescan. An
// entry the listing shows whose own look fails other than as not there
// (ENOENT, ENOTDIR: it went in between) is unread too: a disk that answers
// EIO for one file, a network file system that answers ESTALE. It keeps its
// state, and so does all below it when it was a folder.
//
// Folders are opened from their parent's descriptor wherever the path would
// not fit in PATH_MAX, as the copies write them, so a tree deeper than that
// reads back whole.
//
// A tree that keeps whole seconds only (VolumeProbe) takes the rule
// of the remote sides (WholeSecondScan): a file that matches its record but
// is stamped in a second the last scan or a copy spent on the tree counts as
// Modified once; a rescan that read every folder makes its own seconds the
// unsettled ones, one that did not leaves them.

#include "core/ContentDigests.h"
#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/Folder.h"
#include "core/FolderChanges.h"
#include "core/HelperThreads.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "platform/Processors.h"
#include "platform/VolumeProbe.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool listingFailsForTesting(const QString &absoluteFolder)
{
    const TestKnob<QSet<QString>> &knob = coreTestKnobs().failingListings;
    return knob.isSet() && knob.get().contains(absoluteFolder);
}

QString withoutFinalSlash(const QString &path)
{
    return path.size() > 1 && path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
}

bool keepsWholeSecondsForTesting(const QString &root)
{
    const TestKnob<QSet<QString>> &knob = coreTestKnobs().wholeSecondRoots;
    if (!knob.isSet())
        return false;
    const QString wanted = withoutFinalSlash(root);
    const QSet<QString> roots = knob.get();
    return std::any_of(roots.cbegin(), roots.cend(),
                       [&](const QString &given) { return withoutFinalSlash(given) == wanted; });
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
        File,
        // Something the job never carries: a fifo, a socket, a device, a
        // link whose target is gone.
        Uncarried,
        // The look failed other than as not there; error says how.
        Unreadable
    } kind = Absent;
    int error = 0;
    bool dangling = false;
    qint64 msecs = 0;
    qint32 nsec = 0; // of the second
    qint64 size = 0;
    quint64 inode = 0;
};

// A look that found nothing there: the entry went between the listing and
// the look, or a part of the path is no folder.
bool notThere(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// dirFd and name as for fstatat; dirFd AT_FDCWD with an absolute name.
Probe probe(int dirFd, const char *name)
{
    Probe p;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!notThere(errno)) {
            p.kind = Probe::Unreadable;
            p.error = errno;
        }
        return p;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link is copied as a link, stamped with its own time, so it is
        // compared by its own time and size, not its target's (a folder's
        // time moves with its contents). One whose target is gone (or that
        // leads round in a loop) is left out, as before; one whose target
        // cannot be looked at is unread.
        struct stat target;
        if (::fstatat(dirFd, name, &target, 0) != 0) {
            if (!notThere(errno) && errno != ELOOP) {
                p.kind = Probe::Unreadable;
                p.error = errno;
                return p;
            }
            p.kind = Probe::Uncarried;
            p.dangling = true;
            return p;
        }
        p.kind = Probe::File;
    } else if (S_ISDIR(st.st_mode)) {
        p.kind = Probe::Directory;
    } else if (S_ISREG(st.st_mode)) {
        p.kind = Probe::File;
    } else {
        p.kind = Probe::Uncarried;
        return p;
    }
    p.msecs = toMSecs(st.st_mtim);
    p.nsec = qint32(st.st_mtim.tv_nsec);
    p.size = qint64(st.st_size);
    p.inode = quint64(st.st_ino);
    return p;
}

QDateTime utcTime(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// A name whose bytes are not valid in the file-name encoding, for the page:
// its valid UTF-8 sequences as they read, every other byte (and a
// backslash) as a backslash and three octal digits, "caf\351.txt", so
// that two such names never look alike.
QString escapedName(const char *name)
{
    QString out;
    const auto *b = reinterpret_cast<const unsigned char *>(name);
    while (*b) {
        int length = *b < 0x80             ? 1
                     : (*b & 0xE0) == 0xC0 ? 2
                     : (*b & 0xF0) == 0xE0 ? 3
                     : (*b & 0xF8) == 0xF0 ? 4
                                           : 0;
        for (int k = 1; k < length; ++k) {
            if ((b[k] & 0xC0) != 0x80) {
                length = 0;
                break;
            }
        }
        const QString decoded =
            length > 0 ? QString::fromUtf8(reinterpret_cast<const char *>(b), length) : QString();
        if (length == 0 || *b == '\\' || (length == 1 && *b < 0x20) ||
            decoded.contains(QChar::ReplacementCharacter)) {
            out += QStringLiteral("\\%1").arg(uint(*b), 3, 8, QLatin1Char('0'));
            ++b;
            continue;
        }
        out += decoded;
        b += length;
    }
    return out;
}

// The folder at native (absolute, below a root of rootBytes bytes with its
// final "/") opened for listing. A path too long for the kernel is reached
// from the longest part of it that fits, one folder at a time without
// following a link; null with errno set when it cannot be opened.
DIR *openListing(const QByteArray &native, int rootBytes)
{
    constexpr int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = -1;
    if (native.size() < PATH_MAX) {
        fd = ::open(native.constData(), Flags);
    } else {
        const int cut = qMax(native.lastIndexOf('/', PATH_MAX - 1), rootBytes - 1);
        fd = ::open(cut <= 0 ? "/" : native.left(cut).constData(), Flags);
        int from = cut + 1;
        while (fd >= 0 && from < native.size()) {
            int to = native.indexOf('/', from);
            if (to < 0)
                to = native.size();
            const int next = ::openat(fd, native.mid(from, to - from).constData(), Flags | O_NOFOLLOW);
            const int error = errno;
            ::close(fd);
            fd = next;
            errno = error;
            from = to + 1;
        }
    }
    if (fd < 0)
        return nullptr;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return dir;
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
    FolderScan(Folder &folder, bool firstScan)
        : f(folder), firstScan(firstScan), patterns(f.compiledPatterns()), volume(VolumeProbe::of(f.root)),
          subSecond(volume.keepsSubSecond && !keepsWholeSecondsForTesting(f.root)),
          times(folder, WholeSecondScan::Stamps::RoundedDown), rootBytes(QFile::encodeName(f.root).size())
    {
        // What the volume keeps, as a probe of it found: FAT keeps two
        // seconds, exFAT ten milliseconds, a user-space file system what its
        // daemon keeps. A tree that keeps no part of the second is compared
        // in whole seconds, as the remote sides.
        f.volume = volume;
        f.subSecondTimes = subSecond;
        f.windowsNamesOnly = volume.windowsNamesOnly;
        f.secondsStep = volume.secondsStep;
    }

    void run()
    {
        // The walkers look entries up and mark them in place, each entry by
        // one walker, while nothing is inserted or removed; so the tables
        // must be the database's own, not shared with a copy handed on.
        f.files.detach();
        f.folders.detach();
        found.emplace_back();
        if (!f.excludeList.isEmpty())
            includePass(found.front());
        stack.append(QString());
        walk(found.front());
        helpers.join();
        apply();
        if (!isRealFolder(f.root)) {
            LOG_WARNING << "root" << f.root << "vanished during the scan";
            failedFolders.append(QString());
        }
        // A tree that keeps nanoseconds has no second to look at again; what
        // the state file brought (the other side's seconds) goes.
        if (subSecond)
            f.unsettledSeconds.clear();
        else if (failedFolders.isEmpty() && unreadEntries.isEmpty())
            times.commit();
    }

    // Relative paths of folders that could not be read ("" for the root).
    QStringList failedFolders;
    // Relative paths of entries whose own look failed.
    QStringList unreadEntries;
    // Relative paths of our own temporary copies met on the way.
    QStringList temporaries;

private:
    // What one walker found that adds to the tables or takes from them; the
    // tables change only once every walker is done.
    struct Found
    {
        struct Entry
        {
            QString relPath;
            qint64 msecs;
            qint64 size;
            qint32 nsec;
            quint64 inode = 0;
        };
        std::vector<Entry> files;
        std::vector<Entry> folders;
        QStringList excluded;
        // Our own temporary copies (relative paths), never entries.
        QStringList temporaries;
        QStringList failed;
        QStringList unread;
        QStringList uncarriable;
        // Entries the job never carries, and the dangling links among them.
        QStringList uncarried;
        QStringList dangling;
        // The walker's last entries found: a folder lists in the same order
        // as at the scan that recorded it, so the next entry usually
        // follows in the table.
        FileEntryList::const_iterator lastFile;
        FolderEntryList::const_iterator lastFolder;
    };

    // The folders still to list (last in, first out) are shared by the
    // walkers. The calling thread walks; helpers join in while more folders
    // wait than walkers are idle, up to MaxWalkers in all, because listing a
    // large tree is mostly one stat call per entry, which several threads
    // overlap. A tree whose folders come one at a time never starts one.
    static constexpr int MaxWalkers = 4;

    void walk(Found &out)
    {
        std::unique_lock<std::mutex> lock(mutex);
        QString scratch;
        while (true) {
            if (!stack.isEmpty()) {
                const QString rel = stack.takeLast();
                ++busy;
                lock.unlock();
                list(rel, out, scratch);
                lock.lock();
                --busy;
                continue;
            }
            if (busy == 0) {
                finished = true;
                wake.notify_all();
                return;
            }
            ++idle;
            wake.wait(lock, [this] { return finished || !stack.isEmpty(); });
            --idle;
            if (finished)
                return;
        }
    }

    // Called by a walker with the subfolders of the folder it listed.
    void push(std::vector<QString> &folders)
    {
        if (folders.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        for (QString &rel : folders)
            stack.append(std::move(rel));
        folders.clear();
        if (idle > 0)
            wake.notify_all();
        const int waiting = stack.size() - idle;
        if (waiting > 1 && int(helpers.size()) + 1 < qMin(MaxWalkers, processors)) {
            Found &theirs = found.emplace_back();
            helpers.start([this, &theirs] { walk(theirs); });
        }
    }

    void includePass(Found &out)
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
            if (p.kind == Probe::Unreadable) {
                unreadable(rel, absolute, p.error, out);
                continue;
            }
            if (p.kind == Probe::Absent || p.kind == Probe::Uncarried)
                continue;
            if (!firstScan)
                LOG_INFO << "check for" << rel;
            const int cut = rel.lastIndexOf(QLatin1Char('/'));
            if (excluded(rel, cut < 0 ? QStringView(rel) : QStringView(rel).mid(cut + 1), out))
                continue;
            classified.insert(rel);
            std::vector<QString> folder;
            classify(rel, p, out, folder);
            for (const QString &below : folder)
                stack.append(below);
        }
    }

    // Lists one folder and classifies what it holds. scratch is the
    // walker's buffer for the paths of the entries, so that looking an
    // entry up allocates nothing.
    void list(const QString &rel, Found &out, QString &scratch)
    {
        const QString absolute = f.root + rel;
        if (!f.foldersLeftUnlisted.isEmpty() && f.foldersLeftUnlisted.contains(rel)) {
            LOG_INFO << "folder" << absolute << "left unlisted - entries below it keep their state";
            out.failed.append(rel);
            return;
        }
        const QByteArray native = QFile::encodeName(absolute);
        errno = EIO;
        DIR *dir = listingFailsForTesting(absolute) ? nullptr : openListing(native, rootBytes);
        if (!dir) {
            const int error = errno;
            LOG_WARNING << "could not list folder" << absolute
                        << "error=" << QString::fromLocal8Bit(strerror(error))
                        << "- entries below it keep their state";
            out.failed.append(rel);
            return;
        }
        const int fd = ::dirfd(dir);
        scratch.truncate(0);
        scratch.append(rel);
        if (!rel.isEmpty())
            scratch.append(QLatin1Char('/'));
        const int prefix = scratch.size();
        std::vector<QString> subfolders;
        while (true) {
            errno = 0;
            const struct dirent *d = ::readdir(dir);
            if (!d) {
                if (errno != 0) {
                    LOG_WARNING << "listing of" << absolute
                                << "broke off, error=" << QString::fromLocal8Bit(strerror(errno))
                                << "- entries below it keep their state";
                    out.failed.append(rel);
                }
                break;
            }
            const char *n = d->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                continue;
            if (!carriable(n)) {
                out.uncarriable.append(scratch.left(prefix) + escapedName(n));
                continue;
            }
            const Probe p = probe(fd, n);
            if (p.kind == Probe::Absent)
                continue;
            scratch.truncate(prefix);
            appendName(scratch, n);
            if (p.kind == Probe::Unreadable) {
                unreadable(scratch, f.root + scratch, p.error, out);
                continue;
            }
            if (p.kind == Probe::Uncarried) {
                // Never an entry; but its folder holds more than the tables
                // say, and removing it would take this along.
                out.uncarried.append(scratch);
                if (p.dangling)
                    out.dangling.append(scratch);
                continue;
            }
            if (!classified.isEmpty() && classified.contains(scratch))
                continue;
            if (excluded(scratch, QStringView(scratch).mid(prefix), out))
                continue;
            classify(scratch, p, out, subfolders);
        }
        ::closedir(dir);
        push(subfolders);
    }

    // An entry whose look failed: neither there nor gone. rel may be the
    // walker's buffer.
    void unreadable(const QString &rel, const QString &shown, int error, Found &out)
    {
        out.unread.append(QString(rel.constData(), rel.size()));
        if (unreadLines.take())
            LOG_WARNING << "could not look at" << shown << "error=" << QString::fromLocal8Bit(strerror(error))
                        << "- it keeps its state";
    }

    // Whether the name decodes to a text that encodes back to the same bytes;
    // names in plain ASCII, the most, without a trip through the codec.
    static bool carriable(const char *name)
    {
        const char *c = name;
        while (*c > 0)
            ++c;
        return *c == 0 || FileUtils::isCarriableName(QByteArray(name));
    }

    // A name as the toolkit decodes file names; names in plain ASCII, the
    // most, without a trip through the locale's codec.
    static void appendName(QString &path, const char *name)
    {
        const char *c = name;
        while (*c > 0)
            ++c;
        if (*c == 0)
            path.append(QLatin1String(name, int(c - name)));
        else
            path.append(QFile::decodeName(name));
    }

    bool excluded(const QString &rel, QStringView name, Found &out)
    {
        const bool byList = !f.excludeList.isEmpty() && f.excludeList.contains(rel);
        if (!byList && !Folder::isExcludedByPattern(patterns, name))
            return false;
        if (name.startsWith(TemporaryCopyPrefix)) {
            out.temporaries.append(QString(rel.constData(), rel.size()));
            return true;
        }
        out.excluded.append(QString(rel.constData(), rel.size()));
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

    // rel may be the walker's buffer: whatever is kept is a copy of it.
    void classify(const QString &rel, const Probe &p, Found &out, std::vector<QString> &subfolders)
    {
        if (p.kind == Probe::Directory) {
            subfolders.emplace_back(rel.constData(), rel.size());
            const auto it = firstScan ? f.folders.cend() : f.folders.constFind(rel, out.lastFolder);
            if (it != f.folders.cend()) {
                entryToMark(it).state = Unchanged;
                out.lastFolder = it;
            } else {
                out.folders.push_back({subfolders.back(), p.msecs, 0, -1});
            }
            return;
        }
        const qint32 nsec = subSecond ? p.nsec : -1;
        const auto it = firstScan ? f.files.cend() : f.files.constFind(rel, out.lastFile);
        if (it == f.files.cend()) {
            out.files.push_back({QString(rel.constData(), rel.size()), p.msecs, p.size, nsec, p.inode});
            return;
        }
        out.lastFile = it;
        FileEntry &e = entryToMark(it);
        e.inode = p.inode;
        // Compared at the precision both the record and the file system
        // keep. A record that knows only the second (an older state file, a
        // copy recorded from another side's listing) takes the precise time
        // once it matches, so the next rewrite in the same second shows.
        // Where the tree keeps whole seconds, a file stamped in a second the
        // last scan or a copy spent here is looked at again once.
        const uint second = toTimeT(p.msecs);
        // A record of the other side's time (a copy's, or any after a
        // restart) is compared as this volume keeps it: FAT the even second
        // below. A match takes the volume's own time.
        // On a volume that keeps local times, every time reads whole hours
        // off once the zone or summer time changed: no edit either.
        const int step = f.secondsStep;
        const qint64 recordKept = keptSecond(e.modified, step);
        // A time outside FAT's range is compared as the volume stores it
        // (clamped or wrapped).
        const bool asKept =
            e.modified.isValid() && e.modified.toTime_t() != second &&
            ((step > 1 && recordKept == keptSecond(qint64(second), step)) ||
             (volume.localTimes && !subSecond && wholeHoursApart(recordKept, qint64(second))) ||
             (volume.localTimes && VolumeProbe::outsideFatRange(e.modified.toSecsSinceEpoch()) &&
              VolumeProbe::mayStoreAs(e.modified.toSecsSinceEpoch(), qint64(second))));
        if ((e.modified.toTime_t() == second || asKept) && e.size == p.size &&
            (e.nsec < 0 || nsec < 0 || e.nsec == nsec) && (subSecond || !times.unsettled(qint64(second)))) {
            e.state = Unchanged;
            if ((e.nsec < 0 && nsec >= 0) || asKept) {
                e.modified = utcTime(p.msecs);
                e.nsec = nsec;
            }
        } else {
            e.modified = utcTime(p.msecs);
            e.size = p.size;
            e.nsec = nsec;
            e.state = Modified;
        }
    }

    // The walkers find entries without detaching (the tables are the
    // database's own, see run()) and mark the one they found.
    static FolderEntry &entryToMark(FolderEntryList::const_iterator it)
    {
        return const_cast<FolderEntry &>(*it);
    }
    static FileEntry &entryToMark(FileEntryList::const_iterator it) { return const_cast<FileEntry &>(*it); }

    // The tables' new entries and removals, once the walk is over.
    void apply()
    {
        const int state = firstScan ? Unchanged : New;
        size_t newFiles = 0;
        size_t newFolders = 0;
        for (const Found &out : found) {
            newFiles += out.files.size();
            newFolders += out.folders.size();
        }
        f.uncarriableNames.clear();
        f.danglingLinks.clear();
        f.foldersHoldingExcluded.clear();
        f.foldersHoldingUncarried.clear();
        f.files.reserve(f.files.size() + int(newFiles));
        f.folders.reserve(f.folders.size() + int(newFolders));
        for (const Found &out : found) {
            for (const QString &rel : out.excluded) {
                if (!firstScan) {
                    f.files.remove(rel);
                    f.folders.remove(rel);
                }
                Folder::noteExcluded(rel, f.foldersHoldingExcluded);
            }
            for (const Found::Entry &e : out.folders)
                f.folders.insert(e.relPath, FolderEntry(e.relPath, utcTime(e.msecs), state));
            for (const Found::Entry &e : out.files) {
                FileEntry entry(e.relPath, utcTime(e.msecs), e.size, state, e.nsec);
                entry.inode = e.inode;
                f.files.insert(e.relPath, entry);
            }
            failedFolders += out.failed;
            unreadEntries += out.unread;
            temporaries += out.temporaries;
            f.uncarriableNames += out.uncarriable;
            for (const QString &rel : out.uncarried) {
                Folder::noteExcluded(rel, f.foldersHoldingExcluded);
                Folder::noteExcluded(rel, f.foldersHoldingUncarried);
            }
            f.danglingLinks += out.dangling;
        }
        f.uncarriableNames.sort();
        f.danglingLinks.sort();
        unreadEntries.sort();
    }

    Folder &f;
    const bool firstScan;
    const QVector<Folder::Pattern> &patterns;
    const VolumeProbe::Answer volume;
    const bool subSecond;
    // The whole-second rule, asked only where the tree keeps whole seconds.
    // Stamps as FAT rounds them; on exFAT or a user-space file system that
    // costs one look more at most.
    WholeSecondScan times;
    // Paths the include pass classified; the walk skips them so nothing is
    // classified or listed twice.
    QSet<QString> classified;
    LogLineBudget excludedLines{"excluded entry"};
    LogLineBudget unreadLines{"unread entry"};
    const int rootBytes;

    std::mutex mutex;
    std::condition_variable wake;
    QVector<QString> stack;
    bool finished = false;
    int busy = 0;
    int idle = 0;
    std::deque<Found> found; // the calling thread's first, then one per helper
    HelperThreads helpers;
    // The processors this process may use, counted once a scan.
    const int processors = Processors::usable();
};

void Folder::noteExcluded(const QString &relPath, QSet<QString> &holding)
{
    for (int cut = relPath.lastIndexOf(QLatin1Char('/')); cut > 0;
         cut = relPath.lastIndexOf(QLatin1Char('/'), cut - 1)) {
        const QString folder = relPath.left(cut);
        if (holding.contains(folder))
            break;
        holding.insert(folder);
    }
}

void Folder::removeLeftovers(const QStringList &temporaries)
{
    QStringList removed;
    FileUtils::removeLeftoversBelow(root, temporaries, &removed);
    if (!removed.isEmpty())
        LOG_INFO << "removed leftover temporary copies:" << removed;
}

void Folder::init()
{
    LOG_INFO << "init Folder structure";
    if (isRealFolder(root)) {
        FolderScan scan(*this, true);
        scan.run();
        removeLeftovers(scan.temporaries);
        // What the first scan could not read is not in the tables; the pass
        // leaves it out all the same, so nothing is copied over it.
        unreadFolders = scan.failedFolders;
        unreadEntries = scan.unreadEntries;
    }
    initialised = true;
}

namespace {

// Whether key lies below one of the paths, or (with orAt) is one of them.
bool below(const QString &key, const QStringList &paths, bool orAt)
{
    for (const QString &path : paths) {
        if (path.isEmpty() || (orAt && key == path))
            return true;
        if (key.size() > path.size() && key.at(path.size()) == QLatin1Char('/') && key.startsWith(path))
            return true;
    }
    return false;
}

// Entries below a folder that could not be read, and those whose own look
// failed with what lies below them, go back to the state they had before
// the rescan marked them: only those the marking step turned Deleted.
template <typename Table>
void restoreUnread(Table &table, const QStringList &failed, const QStringList &unread,
                   const QSet<QString> &deletedBefore)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->state == Deleted && !deletedBefore.contains(it.key()) &&
            (below(it.key(), failed, false) || below(it.key(), unread, true)))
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
    if (!isRealFolder(root)) {
        unreadFolders = QStringList{QString()};
        unreadEntries.clear();
        return;
    }
    unreadFolders.clear();
    unreadEntries.clear();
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
    removeLeftovers(scan.temporaries);
    unreadFolders = scan.failedFolders;
    unreadEntries = scan.unreadEntries;
    if (!unreadFolders.isEmpty() || !unreadEntries.isEmpty()) {
        restoreUnread(folders, unreadFolders, unreadEntries, foldersDeletedBefore);
        restoreUnread(files, unreadFolders, unreadEntries, filesDeletedBefore);
    }
    if (contentDigests && !subSecondTimes)
        contentDigests->settle(files, secondsStep,
                               [this](const QString &key) { return ContentDigests::hashBelow(root, key); });

    if (withSignals)
        reportChanges();
    logMarkedEntries("file", "folder");
}
