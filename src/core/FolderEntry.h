#pragma once
// One folder of a folder-state database: its path below the root, its
// modification time (recorded and stored, never compared) and the change mark
// of the last scan. A value type like FileEntry.

#include "core/FileEntry.h"

class FolderEntry
{
public:
    FolderEntry() = default;
    FolderEntry(QString relPath, QDateTime modified, int state);

    QString relPath;
    QDateTime modified; // UTC
    int state = Unchanged;
};

// Keyed by relPath.
using FolderEntryList = EntryTable<FolderEntry>;

// relPath, modified, state (qint32).
QDataStream &operator<<(QDataStream &out, const FolderEntry &entry);
QDataStream &operator>>(QDataStream &in, FolderEntry &entry);

Q_DECLARE_METATYPE(FolderEntry)
