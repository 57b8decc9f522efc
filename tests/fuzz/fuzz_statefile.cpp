// The job's state file (Folder::readState): a read that fails leaves the
// database as it was; one that succeeds gives UTC dates, entries each under
// its own path, a plain path below the root (no other writer made it, and
// joined to a root it could lead anywhere), the same tables as the general
// reader (the toolkit's stream and the entries' own readers, which decide
// for every file the quick reader does not take), and what it read writes
// back and reads back the same.
//
// The general reader here shares nothing with the program's readers: it
// reads every field with the toolkit's stream, and decodes each date itself
// (UTC, an offset from UTC, or local time in the fixed zone the target runs
// in, 5 h 30 min east of UTC without daylight saving), so a date reader that
// takes a local time for UTC, or drops an offset, breaks the check.

#include "FuzzEntries.h"
#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "core/Folder.h"

#include <QDir>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// The zone the target runs in, and its distance from UTC.
constexpr char Zone[] = "<+0530>-5:30";
constexpr qint64 ZoneOffsetMs = (5 * 3600 + 30 * 60) * 1000;

// A date as the stream holds it (Julian day, milliseconds of the day, the
// kind of zone: 0 local, 1 UTC, 2 an offset in seconds that follows), as the
// instant it names.
bool readDate(QDataStream &in, QDateTime &out)
{
    qint64 julianDay = 0;
    quint32 msecs = 0;
    qint8 zoneKind = 0;
    qint32 offset = 0;
    in >> julianDay >> msecs >> zoneKind;
    if (zoneKind == 2)
        in >> offset;
    if (in.status() != QDataStream::Ok)
        return false;
    if (julianDay == std::numeric_limits<qint64>::min() && msecs == 0xFFFFFFFFu) {
        out = QDateTime();
        return true;
    }
    if (zoneKind < 0 || zoneKind > 2 || msecs >= 86400000u)
        return false;
    const __int128 shift = zoneKind == 2 ? __int128(offset) * 1000 : zoneKind == 0 ? ZoneOffsetMs : 0;
    const __int128 sinceEpoch = (__int128(julianDay) - 2440588) * 86400000 + msecs - shift;
    if (sinceEpoch < std::numeric_limits<qint64>::min() || sinceEpoch > std::numeric_limits<qint64>::max())
        return false;
    out = QDateTime::fromMSecsSinceEpoch(qint64(sinceEpoch), Qt::UTC);
    return true;
}

// The file as the general reader sees it: false when that reader refuses it.
// From version 2 on each file entry is followed by its nanoseconds.
template <typename Entry> bool readGeneral(QDataStream &in, EntryTable<Entry> &table, bool withNanoseconds)
{
    constexpr bool isFile = std::is_same_v<Entry, FileEntry>;
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QString relPath;
        QDateTime modified;
        qint64 size = 0;
        qint32 state = 0;
        qint32 nsec = -1;
        in >> key >> relPath;
        if (!readDate(in, modified))
            return false;
        if (isFile)
            in >> size;
        in >> state;
        if (isFile && withNanoseconds)
            in >> nsec;
        if (in.status() != QDataStream::Ok)
            return false;
        if constexpr (isFile)
            table.insert(key, FileEntry(relPath, modified, size, state, nsec));
        else
            table.insert(key, FolderEntry(relPath, modified, state));
    }
    return in.status() == QDataStream::Ok;
}

// Version 3 carries the seconds a whole-second side looks at again: a count
// and that many (first, last) ranges.
bool readGeneralSeconds(QDataStream &in, QVector<QPair<qint64, qint64>> &ranges)
{
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && i <= quint32(SecondsSeen::MaxRanges) && in.status() == QDataStream::Ok;
         ++i) {
        qint64 first = 0;
        qint64 last = 0;
        in >> first >> last;
        ranges.append(qMakePair(first, last));
    }
    return in.status() == QDataStream::Ok && count <= quint32(SecondsSeen::MaxRanges);
}

bool readGeneral(const QByteArray &bytes, FileEntryList &files, FolderEntryList &folders,
                 QVector<QPair<qint64, qint64>> &seconds)
{
    DataStream in(bytes);
    qint32 version = 0;
    in >> version;
    if (in.status() != QDataStream::Ok || version < 1 || version > 3)
        return false;
    return (version != 3 || readGeneralSeconds(in, seconds)) && readGeneral(in, folders, false) &&
           readGeneral(in, files, version >= 2) && in.atEnd();
}

// Every entry is filed under its own path, a relative path without empty,
// "." or ".." segments.
template <typename Table> bool filedUnderOwnPath(const Table &table)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString &key = it.key();
        if (it->relPath != key || key.isEmpty() || key.startsWith(QLatin1Char('/')) ||
            QDir::cleanPath(key) != key || key == QLatin1String("..") || key.startsWith(QLatin1String("../")))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool zoned = [] {
        qputenv("TZ", Zone);
        ::tzset();
        return true;
    }();
    FUZZ_CHECK(zoned);
    Fuzz::application();
    const QByteArray input = Fuzz::bytes(data, size);
    const QString path = Fuzz::writeScratchFile(QStringLiteral("state.sync"), input);

    Folder folder;
    folder.files = Fuzz::markerFiles();
    folder.folders = Fuzz::markerFolders();
    if (folder.readState(path, false) != 0) {
        FUZZ_CHECK(Fuzz::sameTable(folder.files, Fuzz::markerFiles()));
        FUZZ_CHECK(Fuzz::sameTable(folder.folders, Fuzz::markerFolders()));
        FUZZ_CHECK(!folder.initialised);
        return 0;
    }
    FUZZ_CHECK(folder.initialised);
    FUZZ_CHECK(Fuzz::datesInUtc(folder.files));
    FUZZ_CHECK(Fuzz::datesInUtc(folder.folders));
    FUZZ_CHECK(filedUnderOwnPath(folder.files));
    FUZZ_CHECK(filedUnderOwnPath(folder.folders));
    FileEntryList files;
    FolderEntryList folders;
    QVector<QPair<qint64, qint64>> seconds;
    FUZZ_CHECK(readGeneral(input, files, folders, seconds));
    FUZZ_CHECK(Fuzz::sameTable(files, folder.files));
    FUZZ_CHECK(Fuzz::sameTable(folders, folder.folders));
    FUZZ_CHECK(seconds == folder.unsettledSeconds.ranges());

    const QString again = Fuzz::scratch() + QStringLiteral("/again.sync");
    FUZZ_CHECK(folder.writeState(again) == 0);
    Folder back;
    FUZZ_CHECK(back.readState(again, false) == 0);
    FUZZ_CHECK(Fuzz::sameTable(back.files, folder.files));
    FUZZ_CHECK(Fuzz::sameTable(back.folders, folder.folders));
    FUZZ_CHECK(back.unsettledSeconds == folder.unsettledSeconds);
    return 0;
}
