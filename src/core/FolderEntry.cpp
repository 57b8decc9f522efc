/*
 * Writes a folder record to a data stream and reads it back in the same field order, which both
 * operators must keep.
 */
#include "core/FolderEntry.h"

#include "core/DataStream.h"

#include <utility>

FolderEntry::FolderEntry(QString relPath, QDateTime modified, int state)
    : relPath(std::move(relPath)), modified(std::move(modified)), state(state)
{
}

QDataStream &operator<<(QDataStream &out, const FolderEntry &entry)
{
    return out << entry.relPath << entry.modified << qint32(entry.state);
}

// As for files. A failed read leaves the entry as it was.
QDataStream &operator>>(QDataStream &in, FolderEntry &entry)
{
    // Locals hold the fields because a later one can fail after an earlier one was read.
    QString relPath;
    QDateTime modified;
    qint32 state = 0;
    if (!DataStream::readString(in, relPath) || !DataStream::readDateTime(in, modified))
        return in;
    in >> state;
    if (in.status() != QDataStream::Ok)
        return in;
    // takeChanges reports whatever is not Unchanged, so an unknown number let in here would pass
    // as a change.
    if (state != Unchanged && state != New && state != Deleted && state != Modified) {
        DataStream::refuse(in);
        return in;
    }
    entry.relPath = relPath;
    entry.modified = modified;
    entry.state = state;
    return in;
}
