#include "core/FileEntry.h"

#include <utility>

FileEntry::FileEntry(QString relPath, QDateTime modified, qint64 size, int state)
    : relPath(std::move(relPath)), modified(std::move(modified)), size(size), state(state)
{
}

QDataStream &operator<<(QDataStream &out, const FileEntry &entry)
{
    return out << entry.relPath << entry.modified << entry.size << qint32(entry.state);
}

QDataStream &operator>>(QDataStream &in, FileEntry &entry)
{
    qint32 state = 0;
    in >> entry.relPath >> entry.modified >> entry.size >> state;
    entry.state = state;
    return in;
}
