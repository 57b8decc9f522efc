#pragma once
// One file of a folder-state database: its path below the database's root,
// its modification time and size as the last scan saw them, and the change
// mark of that scan. A value type, copied freely between the tables, the
// change reports and the peer link's tree data.

#include "core/EntryTable.h"

#include <QDataStream>
#include <QDateTime>
#include <QMetaType>
#include <QString>

// The change mark of an entry. Distinct values tested by equality, never
// combined; folders are never Modified.
enum EntryState : int
{
    Unchanged = 0,
    New = 1,
    Deleted = 2,
    Modified = 4
};

class FileEntry
{
public:
    FileEntry() = default;
    FileEntry(QString relPath, QDateTime modified, qint64 size, int state, qint32 nsec = -1);

    QString relPath;    // "/" separated, no leading separator; the key in its table
    QDateTime modified; // UTC, milliseconds kept
    qint64 size = 0;
    int state = Unchanged;
    // The nanoseconds of the modification time within its second, where the
    // side keeps them (a local file system); -1 where only modified is known
    // (a remote side, a peer's tree, an older state file, a file system
    // that keeps whole seconds).
    qint32 nsec = -1;
    // The inode the last scan of a local tree found (0 unknown): in memory
    // only, never in the state file or on the wire, for the look just
    // before a copy replaces the file.
    quint64 inode = 0;
    // A remote side recorded this entry from its own write (what it
    // stamped), not from a look: on a side that keeps whole seconds, a file
    // the pass wrote in the second of a look is no edit of that side. In
    // memory only. A local tree keeps looking again at such a second: there
    // it is how a copy that a power cut left short is found.
    bool ownWrite = false;
};

// Orders two modification times at the precision both keep: the nanoseconds
// when both entries carry them, whole seconds otherwise. An invalid time or
// one before 1970 counts as the newest. Negative, zero or positive as a is
// older, as old as or newer than b.
int compareModified(const FileEntry &a, const FileEntry &b, bool nanoseconds);

// Keyed by relPath.
using FileEntryList = EntryTable<FileEntry>;

// The table records the file at relPath with this size and modification
// second: what a scan would call unchanged. foldCase, for a side that takes
// names of one fold for one: a record under another case of the name counts
// where the table has none under the name itself and only the one of that
// fold (a one-way job keeps the case the side's user gave a file, and its
// table names the file as the source does).
bool matchesRecord(const FileEntryList &files, const QString &relPath, qint64 size, const QDateTime &modified,
                   bool foldCase = false);
// The record of relPath, as matchesRecord finds it; cend() where none.
FileEntryList::const_iterator findRecord(const FileEntryList &files, const QString &relPath, bool foldCase);

// relPath, modified, size, state (qint32): the peer link's form, without
// the nanoseconds.
QDataStream &operator<<(QDataStream &out, const FileEntry &entry);
QDataStream &operator>>(QDataStream &in, FileEntry &entry);

Q_DECLARE_METATYPE(FileEntry)
