// The job's state file (Folder::readState): a read that fails leaves the
// database as it was; one that succeeds gives UTC dates, entries each under
// its own path, a plain path below the root (no other writer made it, and
// joined to a root it could lead anywhere), the same tables as the general
// reader (the toolkit's stream and the entries' own readers, which decide
// for every file the quick reader does not take), and what it read writes
// back and reads back the same.

#include "FuzzEntries.h"
#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "core/Folder.h"

#include <QDir>

namespace {

// The file as the general reader sees it: false when that reader refuses it.
// From version 2 on each file entry is followed by its nanoseconds.
template <typename Entry> bool readGeneral(QDataStream &in, EntryTable<Entry> &table, bool withNanoseconds)
{
    quint32 count = 0;
    in >> count;
    QString key;
    Entry entry;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        in >> key >> entry;
        if constexpr (std::is_same_v<Entry, FileEntry>) {
            if (withNanoseconds)
                in >> entry.nsec;
        }
        if (in.status() == QDataStream::Ok)
            table.insert(key, entry);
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
