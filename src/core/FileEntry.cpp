#include "core/FileEntry.h"

#include "core/DataStream.h"

#include <utility>

namespace {
bool isEntryState(qint32 state)
{
    return state == Unchanged || state == New || state == Deleted || state == Modified;
}
} // namespace

FileEntry::FileEntry(QString relPath, QDateTime modified, qint64 size, int state, qint32 nsec)
    : relPath(std::move(relPath)), modified(std::move(modified)), size(size), state(state), nsec(nsec)
{
}

namespace {
// toTime_t's whole second: all bits set for an invalid time or one before
// 1970 (or past 2106), so such a time counts as the newest.
quint64 wholeSecond(const QDateTime &time)
{
    return time.isValid() ? time.toTime_t() : uint(-1);
}
} // namespace

int compareModified(const FileEntry &a, const FileEntry &b, bool nanoseconds)
{
    const quint64 sa = wholeSecond(a.modified);
    const quint64 sb = wholeSecond(b.modified);
    if (sa != sb)
        return sa < sb ? -1 : 1;
    if (!nanoseconds || a.nsec < 0 || b.nsec < 0 || sa == uint(-1))
        return 0;
    return a.nsec == b.nsec ? 0 : (a.nsec < b.nsec ? -1 : 1);
}

FileEntryList::const_iterator findRecord(const FileEntryList &files, const QString &relPath, bool foldCase)
{
    auto it = files.constFind(relPath);
    if (it != files.cend() || !foldCase)
        return it;
    for (auto other = files.cbegin(); other != files.cend(); ++other) {
        if (other.key().size() != relPath.size() || other.key().compare(relPath, Qt::CaseInsensitive) != 0)
            continue;
        // Two records of one fold: neither vouches for the side's file.
        if (it != files.cend())
            return files.cend();
        it = other;
    }
    return it;
}

bool matchesRecord(const FileEntryList &files, const QString &relPath, qint64 size, const QDateTime &modified,
                   bool foldCase)
{
    const auto it = findRecord(files, relPath, foldCase);
    return it != files.cend() && it->size == size && it->modified.toTime_t() == modified.toTime_t();
}

QDataStream &operator<<(QDataStream &out, const FileEntry &entry)
{
    return out << entry.relPath << entry.modified << entry.size << qint32(entry.state);
}

// The bytes come from a state file or another computer: the date goes through
// the one date reader, and a negative size or an unknown mark is refused. A
// failed read leaves the entry as it was.
QDataStream &operator>>(QDataStream &in, FileEntry &entry)
{
    QString relPath;
    QDateTime modified;
    qint64 size = 0;
    qint32 state = 0;
    if (!DataStream::readString(in, relPath) || !DataStream::readDateTime(in, modified))
        return in;
    in >> size >> state;
    if (in.status() != QDataStream::Ok)
        return in;
    if (size < 0 || !isEntryState(state)) {
        DataStream::refuse(in);
        return in;
    }
    entry.relPath = relPath;
    entry.modified = modified;
    entry.size = size;
    entry.state = state;
    return in;
}
