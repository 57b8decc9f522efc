// The job's state file: format version (qint32 2), the folder table, then the
// file table, in the toolkit's hash stream form at stream version 17, each
// file entry followed by the nanoseconds of its time within the second
// (qint32, -1 when not known). Version 1, which a reader still takes, has no
// nanoseconds. Version 3 is version 2 with the unsettled seconds of a side
// that keeps whole seconds (Folder::unsettledSeconds) after the version: a
// count (quint32, at most SecondsSeen::MaxRanges) and that many ranges of two
// qint64 (first, last; sorted, apart, from 0 on); it is written only when
// there are such seconds, so every other job's file stays at version 2.
// Every key is a plain relative path and the path of its own
// entry; a file with any other pair is damaged. The file
// is replaced whole through a temporary file, and a file that does not read
// back cleanly is refused, so a crash or a full disk never turns into an empty
// baseline (which would make every file "new" on both sides).
//
// Both directions go through the file in blocks by hand, since the toolkit's
// stream reads and writes every field through a device call and grows each
// string it reads in steps, which made the state file cost as much as a
// rescan at every start. The hand reader takes only the form this writer
// makes (UTC times, even string lengths, sizes of zero or more, the four
// marks, nothing after the tables); any other file, a damaged one included,
// is read again through the toolkit's stream and the entries' own readers,
// which decide. So both readers accept exactly the same files, with the
// same tables.
//
// Both databases of a job keep the same baseline, from the same file: the
// second takes the first one's image of it (takeState) rather than parsing
// it again, as long as the file has not been replaced since.

#include "core/CheckedSave.h"
#include "core/DataStream.h"
#include "core/Folder.h"
#include "core/LogDevice.h"

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint32 FormatWithSeconds = 3;
constexpr qint32 FormatVersion = 2;
constexpr qint32 FormatWithoutNanoseconds = 1;
// The smallest pair of a table (a folder entry with empty strings), the
// bound on what a count may reserve.
constexpr qint64 SmallestPair = 25;
constexpr qint64 BlockBytes = 256 * 1024;
constexpr qint64 JulianDayOfEpoch = 2440588;
constexpr qint64 MSecsPerDay = 86400000;

bool validNanoseconds(qint32 nsec)
{
    return nsec >= -1 && nsec < 1000000000;
}

bool knownVersion(qint32 version)
{
    return version == FormatWithSeconds || version == FormatVersion || version == FormatWithoutNanoseconds;
}

// The ranges as the writer leaves them: sorted, apart, from 0 on.
bool takeRanges(const QVector<QPair<qint64, qint64>> &ranges, SecondsSeen &seconds)
{
    if (ranges.size() > SecondsSeen::MaxRanges)
        return false;
    // Far past any clock, and so past any sum below.
    constexpr qint64 Latest = qint64(1) << 40;
    for (int i = 0; i < ranges.size(); ++i) {
        const auto &r = ranges.at(i);
        if (r.first < 0 || r.first > r.second || r.second > Latest ||
            (i > 0 && r.first - 1 <= ranges.at(i - 1).second))
            return false;
    }
    seconds.clear();
    for (const auto &r : ranges)
        seconds.add(r.first, r.second);
    return true;
}

bool readSeconds(QDataStream &in, SecondsSeen &seconds)
{
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count > quint32(SecondsSeen::MaxRanges))
        return false;
    QVector<QPair<qint64, qint64>> ranges;
    for (quint32 i = 0; i < count; ++i) {
        qint64 first = 0;
        qint64 last = 0;
        in >> first >> last;
        if (in.status() != QDataStream::Ok)
            return false;
        ranges.append(qMakePair(first, last));
    }
    return takeRanges(ranges, seconds);
}

// A pair whose key is not its entry's path, or not a plain path below the
// root, cannot come from this writer: joined to a root it could lead
// anywhere.
// The path guard's test of a plain relative path, without the lists it
// builds: a state file holds a key per entry.
bool plainRelativePath(const QString &key)
{
    const QChar *c = key.constData();
    const int n = key.size();
    if (n == 0 || (n >= 2 && c[1] == QLatin1Char(':') && c[0].isLetter()))
        return false;
    int segment = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < n && c[i] != QLatin1Char('/')) {
            if (c[i] == QLatin1Char('\\') || c[i].unicode() == 0)
                return false;
            continue;
        }
        const int length = i - segment;
        if (length == 0 || (c[segment] == QLatin1Char('.') &&
                            (length == 1 || (length == 2 && c[segment + 1] == QLatin1Char('.')))))
            return false;
        segment = i + 1;
    }
    return true;
}

template <typename Entry> bool validPair(const QString &key, const Entry &entry)
{
    return entry.relPath == key && plainRelativePath(key);
}

bool readNanoseconds(QDataStream &, FolderEntry &)
{
    return true;
}

bool readNanoseconds(QDataStream &in, FileEntry &entry)
{
    qint32 nsec = -1;
    in >> nsec;
    if (in.status() != QDataStream::Ok || !validNanoseconds(nsec))
        return false;
    entry.nsec = nsec;
    return true;
}

// Reads one table; false when the data ends early or is corrupt. Unlike the
// toolkit's reader it never builds duplicate keys from a damaged file.
template <typename Entry> bool readTable(QDataStream &in, EntryTable<Entry> &table, bool withNanoseconds)
{
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // A pair takes at least 25 bytes, so a damaged count cannot make the
    // reservation larger than the data.
    const qint64 available = in.device() ? in.device()->bytesAvailable() : 0;
    table.reserve(int(qMin<qint64>(count, available / 25)));
    QString key;
    Entry entry;
    for (quint32 i = 0; i < count; ++i) {
        in >> key >> entry;
        if (in.status() != QDataStream::Ok || (withNanoseconds && !readNanoseconds(in, entry)) ||
            !validPair(key, entry))
            return false;
        entry.relPath = key; // one shared string for both
        table.insert(key, entry);
    }
    return true;
}

// The file in blocks, for the hand reader: need(n) makes the next n bytes
// readable at p, and fails when the file holds fewer (or a read failed).
class BlockReader
{
public:
    explicit BlockReader(QFile &file) : file(file), left(file.size()) {}

    bool need(qint64 n)
    {
        const qint64 have = end - p;
        if (have >= n)
            return true;
        if (n - have > left || n > (qint64(1) << 30))
            return false;
        const qint64 capacity = qMax(BlockBytes, n);
        if (buffer.size() < capacity) {
            QByteArray bigger(int(capacity), Qt::Uninitialized);
            if (have > 0)
                memcpy(bigger.data(), p, size_t(have));
            buffer.swap(bigger);
        } else if (have > 0) {
            memmove(buffer.data(), p, size_t(have));
        }
        char *at = buffer.data() + have;
        const qint64 room = qMin(capacity - have, left);
        qint64 got = 0;
        while (got < room) {
            const qint64 n = file.read(at + got, room - got);
            if (n <= 0) {
                readFailed = true;
                return false;
            }
            got += n;
        }
        left -= got;
        p = buffer.constData();
        end = at + got;
        return true;
    }
    qint64 bytesLeft() const { return (end - p) + left; }

    quint32 u32()
    {
        const quint32 v = qFromBigEndian<quint32>(p);
        p += 4;
        return v;
    }
    qint64 s64()
    {
        const qint64 v = qFromBigEndian<qint64>(p);
        p += 8;
        return v;
    }
    quint8 u8() { return quint8(*p++); }

    // A string of the stream form; false for an odd length or too few bytes.
    bool string(QString &s)
    {
        if (!need(4))
            return false;
        const quint32 bytes = u32();
        if (bytes == 0xFFFFFFFFu) {
            s = QString();
            return true;
        }
        if ((bytes & 1) != 0 || !need(bytes))
            return false;
        if (bytes == 0) {
            s = QLatin1String("");
            return true;
        }
        s = QString(int(bytes / 2), Qt::Uninitialized);
        qFromBigEndian<quint16>(p, qsizetype(bytes / 2), s.data());
        p += bytes;
        return true;
    }
    // The same, sharing other's text when it is the same (an entry's path and
    // its key).
    bool string(QString &s, const QString &other)
    {
        if (!need(4))
            return false;
        const quint32 bytes = qFromBigEndian<quint32>(p);
        if (bytes == quint32(other.size()) * 2 && bytes > 0 && need(4 + qint64(bytes))) {
            const char *text = p + 4;
            const QChar *o = other.constData();
            int i = 0;
            while (i < other.size() && qFromBigEndian<quint16>(text + 2 * i) == o[i].unicode())
                ++i;
            if (i == other.size()) {
                s = other;
                p += 4 + qint64(bytes);
                return true;
            }
        }
        return string(s);
    }
    // A time in UTC as the writer makes it; false for any other.
    bool utcTime(QDateTime &t)
    {
        if (!need(13))
            return false;
        const qint64 day = s64();
        const quint32 msecs = u32();
        const quint8 timeSpec = u8();
        if (timeSpec != Qt::UTC || msecs >= MSecsPerDay || day < JulianDayOfEpoch - 100000000 ||
            day > JulianDayOfEpoch + 100000000)
            return false;
        t = QDateTime::fromMSecsSinceEpoch((day - JulianDayOfEpoch) * MSecsPerDay + msecs, Qt::UTC);
        return true;
    }
    // A mark of the four an entry can carry; false for any other.
    bool state(int &state)
    {
        if (!need(4))
            return false;
        state = qint32(u32());
        return state == Unchanged || state == New || state == Deleted || state == Modified;
    }

    bool readFailed = false;

private:
    QFile &file;
    qint64 left;
    QByteArray buffer;
    const char *p = nullptr;
    const char *end = nullptr;
};

bool readFast(BlockReader &in, const QString &key, FolderEntry &e, bool)
{
    return in.string(e.relPath, key) && in.utcTime(e.modified) && in.state(e.state);
}

bool readFast(BlockReader &in, const QString &key, FileEntry &e, bool withNanoseconds)
{
    if (!in.string(e.relPath, key) || !in.utcTime(e.modified) || !in.need(8))
        return false;
    e.size = in.s64();
    if (e.size < 0 || !in.state(e.state))
        return false;
    e.nsec = -1;
    if (!withNanoseconds)
        return true;
    if (!in.need(4))
        return false;
    e.nsec = qint32(in.u32());
    return validNanoseconds(e.nsec);
}

bool readSecondsFast(BlockReader &in, SecondsSeen &seconds)
{
    if (!in.need(4))
        return false;
    const quint32 count = in.u32();
    if (count > quint32(SecondsSeen::MaxRanges) || !in.need(16 * qint64(count)))
        return false;
    QVector<QPair<qint64, qint64>> ranges;
    for (quint32 i = 0; i < count; ++i) {
        const qint64 first = in.s64();
        ranges.append(qMakePair(first, in.s64()));
    }
    return takeRanges(ranges, seconds);
}

template <typename Entry> bool readTableFast(BlockReader &in, EntryTable<Entry> &table, bool withNanoseconds)
{
    if (!in.need(4))
        return false;
    const quint32 count = in.u32();
    table.reserve(int(qMin<qint64>(count, in.bytesLeft() / SmallestPair)));
    QString key;
    Entry entry;
    for (quint32 i = 0; i < count; ++i) {
        if (!in.string(key) || !readFast(in, key, entry, withNanoseconds) || !validPair(key, entry))
            return false;
        table.insert(key, entry);
    }
    return true;
}

// The file in blocks, for writeState. A failed write is remembered; the
// caller reads the file's error.
class BlockWriter
{
public:
    explicit BlockWriter(QSaveFile &file) : file(file) { buffer.resize(int(BlockBytes)); }

    void u32(quint32 v) { qToBigEndian(v, room(4)); }
    void s64(qint64 v) { qToBigEndian(v, room(8)); }
    void u8(quint8 v) { *room(1) = char(v); }
    void string(const QString &s)
    {
        if (s.isNull()) {
            u32(0xFFFFFFFFu);
            return;
        }
        u32(quint32(s.size()) * 2);
        qToBigEndian<quint16>(s.utf16(), qsizetype(s.size()), room(qint64(s.size()) * 2));
    }
    void time(const QDateTime &t)
    {
        if (t.isValid() && t.timeSpec() == Qt::UTC) {
            const qint64 msecs = t.toMSecsSinceEpoch();
            qint64 days = msecs / MSecsPerDay;
            if (msecs % MSecsPerDay < 0)
                --days;
            s64(days + JulianDayOfEpoch);
            u32(quint32(msecs - days * MSecsPerDay));
            u8(Qt::UTC);
            return;
        }
        // Any other time in the stream's own form.
        QByteArray bytes;
        DataStream out(&bytes, QIODevice::WriteOnly);
        out << t;
        memcpy(room(bytes.size()), bytes.constData(), size_t(bytes.size()));
    }
    void entry(const FolderEntry &e)
    {
        string(e.relPath);
        time(e.modified);
        u32(quint32(e.state));
    }
    void entry(const FileEntry &e)
    {
        string(e.relPath);
        time(e.modified);
        s64(e.size);
        u32(quint32(e.state));
        u32(quint32(e.nsec));
    }
    template <typename Entry> void table(const EntryTable<Entry> &t)
    {
        u32(quint32(t.size()));
        for (auto it = t.cbegin(); it != t.cend(); ++it) {
            string(it.key());
            entry(*it);
        }
    }
    bool flush()
    {
        if (used > 0 && !failed)
            failed = file.write(buffer.constData(), used) != used;
        used = 0;
        return !failed;
    }

    bool failed = false;

private:
    char *room(qint64 n)
    {
        if (used + n > buffer.size()) {
            flush();
            if (n > buffer.size())
                buffer.resize(int(n));
        }
        char *at = buffer.data() + used;
        used += n;
        return at;
    }

    QSaveFile &file;
    QByteArray buffer;
    qint64 used = 0;
};

// True when key lies in or below an excluded path and no include path lies
// below that excluded path.
bool droppedByExcludes(const QString &key, const QSet<QString> &excludeList, const QSet<QString> &includeList)
{
    for (const QString &excluded : excludeList) {
        if (key == excluded)
            return true;
        const QString prefix = excluded.endsWith(QLatin1Char('/')) ? excluded : excluded + QLatin1Char('/');
        if (!key.startsWith(prefix))
            continue;
        bool includedBelow = false;
        for (const QString &included : includeList) {
            if (included.startsWith(prefix)) {
                includedBelow = true;
                break;
            }
        }
        if (!includedBelow)
            return true;
    }
    return false;
}

template <typename Entry>
void dropExcluded(EntryTable<Entry> &table, const QSet<QString> &excludeList,
                  const QSet<QString> &includeList)
{
    // Looked for first without changing the table, which may be shared with
    // a state image: the copy is made only when an entry goes.
    auto first = table.cbegin();
    while (first != table.cend() && !droppedByExcludes(first.key(), excludeList, includeList))
        ++first;
    if (first == table.cend())
        return;
    for (auto it = table.begin(); it != table.end();) {
        if (droppedByExcludes(it.key(), excludeList, includeList))
            it = table.erase(it);
        else
            ++it;
    }
}

// What tells one version of the file from another: it is only ever replaced
// whole, by a rename, which gives it another inode and change time.
void identify(const struct stat &st, Folder::StateImage &image)
{
    image.device = quint64(st.st_dev);
    image.inode = quint64(st.st_ino);
    image.size = qint64(st.st_size);
    image.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    image.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// The tables as a read of the state file leaves them in db: the exclusions
// applied, marked as read, and the file kept for later writes on request.
void install(Folder &db, FolderEntryList folders, FileEntryList files, const SecondsSeen &seconds,
             const QString &path, bool keepWriting)
{
    db.unsettledSeconds = seconds;
    if (!db.excludeList.isEmpty()) {
        dropExcluded(folders, db.excludeList, db.includeList);
        dropExcluded(files, db.excludeList, db.includeList);
    }
    db.folders.swap(folders);
    db.files.swap(files);
    db.initialised = true;
    if (keepWriting) {
        db.statePath = path;
        db.persistent = true;
    }
}

int load(Folder &db, const QString &path, bool keepWriting, Folder::StateImage *image)
{
    QFile file(path);
    if (!file.exists()) {
        db.files.clear();
        db.folders.clear();
        db.unsettledSeconds.clear();
        LOG_DEBUG << "no database file to initialise from. Path:" << path;
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR << "opening of" << path << "failed with error" << file.errorString();
        return file.error();
    }
    // The identity of the file opened, not of whatever the path names later.
    struct stat st;
    const bool identified = image && ::fstat(file.handle(), &st) == 0;

    FolderEntryList loadedFolders;
    FileEntryList loadedFiles;
    SecondsSeen loadedSeconds;
    bool loaded = false;
    {
        BlockReader in(file);
        const qint32 version = in.need(4) ? qint32(in.u32()) : 0;
        const bool withNanoseconds = version != FormatWithoutNanoseconds;
        loaded = knownVersion(version) &&
                 (version != FormatWithSeconds || readSecondsFast(in, loadedSeconds)) &&
                 readTableFast(in, loadedFolders, withNanoseconds) &&
                 readTableFast(in, loadedFiles, withNanoseconds) && in.bytesLeft() == 0;
        if (in.readFailed) {
            LOG_ERROR << "reading of" << path << "failed with error" << file.errorString();
            return file.error();
        }
    }
    if (!loaded) {
        LOG_DEBUG << "state file" << path << "is read through the general reader";
        loadedFolders.clear();
        loadedFiles.clear();
        loadedSeconds.clear();
        if (!file.seek(0)) {
            LOG_ERROR << "reading of" << path << "failed with error" << file.errorString();
            return file.error();
        }
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            LOG_ERROR << "reading of" << path << "failed with error" << file.errorString();
            return file.error();
        }
        DataStream in(bytes);
        qint32 version = 0;
        in >> version;
        if (in.status() != QDataStream::Ok || !knownVersion(version)) {
            LOG_ERROR << "file" << path << "has an invalid format";
            return 1;
        }
        const bool withNanoseconds = version != FormatWithoutNanoseconds;
        if ((version == FormatWithSeconds && !readSeconds(in, loadedSeconds)) ||
            !readTable(in, loadedFolders, false) || !readTable(in, loadedFiles, withNanoseconds) ||
            !in.atEnd()) {
            LOG_ERROR << "file" << path
                      << "has an invalid format: damaged or cut short, the baseline is kept";
            return 1;
        }
    }
    file.close();

    if (identified) {
        identify(st, *image);
        image->path = path;
        image->folders = loadedFolders;
        image->files = loadedFiles;
        image->unsettledSeconds = loadedSeconds;
    }
    install(db, std::move(loadedFolders), std::move(loadedFiles), loadedSeconds, path, keepWriting);
    return 0;
}

} // namespace

int Folder::readState(const QString &path, bool keepWriting)
{
    return load(*this, path, keepWriting, nullptr);
}

int Folder::readState(const QString &path, bool keepWriting, StateImage &image)
{
    image.clear();
    return load(*this, path, keepWriting, &image);
}

bool Folder::droppedByLists(const QString &relPath) const
{
    return !excludeList.isEmpty() && droppedByExcludes(relPath, excludeList, includeList);
}

bool Folder::takeState(const StateImage &image, const QString &path, bool keepWriting)
{
    if (image.isEmpty() || path != image.path)
        return false;
    struct stat st;
    StateImage now;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    identify(st, now);
    if (now.device != image.device || now.inode != image.inode || now.size != image.size ||
        now.modifiedNs != image.modifiedNs || now.changedNs != image.changedNs)
        return false;
    install(*this, image.folders, image.files, image.unsettledSeconds, path, keepWriting);
    // The taker's tables become its own now, while nothing else runs: left
    // shared, the scans of both sides, which start together, would each see
    // the table shared and each copy it, three tables at once.
    files.detach();
    folders.detach();
    return true;
}

int Folder::writeState(const QString &path)
{
    return writeState(path, {});
}

int Folder::writeState(const QString &path, const std::function<bool(int fd, QString *error)> &beforeRename)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        LOG_ERROR << "could not write folder state" << path << "error=" << file.errorString();
        return file.error();
    }
    // The temporary file takes over an existing file's mode; the state file
    // is the owner's alone in any case.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    BlockWriter out(file);
    if (unsettledSeconds.isEmpty()) {
        out.u32(quint32(FormatVersion));
    } else {
        out.u32(quint32(FormatWithSeconds));
        out.u32(quint32(unsettledSeconds.ranges().size()));
        for (const auto &range : unsettledSeconds.ranges()) {
            out.s64(range.first);
            out.s64(range.second);
        }
    }
    out.table(folders);
    out.table(files);
    QString why;
    bool wrote = out.flush();
    // Flushed first, so that what the hook sees of the file (its size and
    // time) is what takes the name.
    if (wrote && beforeRename) {
        wrote = file.flush() && ::fsync(int(file.handle())) == 0;
        if (wrote && !beforeRename(int(file.handle()), &why)) {
            LOG_ERROR << "folder state" << path << "not written:" << why;
            file.cancelWriting();
            return int(QFileDevice::WriteError);
        }
    }
    if (!CheckedSave::commit(file, &why, wrote)) {
        LOG_ERROR << "could not write folder state" << path << "error=" << why;
        return file.error() != QFileDevice::NoError ? int(file.error()) : int(QFileDevice::WriteError);
    }
    return 0;
}
