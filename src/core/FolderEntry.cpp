#include "core/FolderEntry.h"

#include <utility>

FolderEntry::FolderEntry(QString relPath, QDateTime modified, int state)
    : relPath(std::move(relPath)), modified(std::move(modified)), state(state)
{
}

QDataStream &operator<<(QDataStream &out, const FolderEntry &entry)
{
    return out << entry.relPath << entry.modified << qint32(entry.state);
}

QDataStream &operator>>(QDataStream &in, FolderEntry &entry)
{
    qint32 state = 0;
    in >> entry.relPath >> entry.modified >> state;
    entry.state = state;
    return in;
}
