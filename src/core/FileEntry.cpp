#include "core/FileEntry.h"

#include <utility>

FileEntry::FileEntry(QString relPath, QDateTime modified, qint64 size, int state)
    : relPath(std::move(relPath)), modified(std::move(modified)), size(size), state(state)
{
}

bool matchesRecord(const FileEntryList &files, const QString &relPath, qint64 size, const QDateTime &modified)
{
    const auto it = files.constFind(relPath);
    return it != files.cend() && it->size == size && it->modified.toTime_t() == modified.toTime_t();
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
