#pragma once
// What a pass or an automatic report put on a side since the job's state file
// was last written: the entries of the copies it published and of the
// folders it made, in a file beside the state file (its path with
// ".journal"). The state file is written whole once a pass ends; a pass
// that is killed, stopped or cut off by a power failure before then would
// leave copies on the other side that no record names, and the next
// comparison would take them for that side's own new files (a file the user
// deleted meanwhile would come back). So the engine adds each batch of
// published copies here, flushed to the disk after the copies themselves,
// and every read of the state file folds the journal in (Folder::readState).
// Writing the state file anew ends the journal.
//
// The file starts with the identity of the state file it adds to (inode,
// size and modification time, or none); a journal whose state file has been
// replaced since is not folded in. After that come frames, one per commit:
// the payload's length (quint32), its CRC-16 (quint16), then the payload in
// the stream form at version 17: a count (quint32) and that many records of
// a kind (quint8: 1 a file, 2 a folder), the path, the modification time in
// UTC and, for a file, its size (qint64) and the nanoseconds of its time
// (qint32, -1 when not known). A frame cut short or damaged (a power cut in
// the middle of a commit) ends the journal: what came before it is folded
// in.
//
// The writer belongs to one engine and is used on its job's thread; fold is
// stateless.

#include "core/FileEntry.h"
#include "core/FolderEntry.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class StateJournal
{
public:
    // Which state file a journal adds to.
    struct Identity
    {
        quint64 inode = 0;
        // -1: there was no state file.
        qint64 size = -1;
        qint64 modifiedNs = 0;
        bool operator==(const Identity &other) const
        {
            return inode == other.inode && size == other.size && modifiedNs == other.modifiedNs;
        }
        bool operator!=(const Identity &other) const { return !(*this == other); }
    };

    StateJournal() = default;
    ~StateJournal();
    StateJournal(const StateJournal &) = delete;
    StateJournal &operator=(const StateJournal &) = delete;

    static QString pathFor(const QString &statePath);
    // The state file as it stands now (size -1 when there is none).
    static Identity identityOf(const QString &statePath);
    // A journal stands beside the state file.
    static bool exists(const QString &statePath);

    // The state file the journal belongs to; a change closes the open one.
    void setStatePath(const QString &statePath);
    // Entries to add with the next commit (their marks are not kept: an
    // entry in the journal is one both sides agree on).
    void addFile(const FileEntry &entry);
    void addFolder(const FolderEntry &entry);
    bool hasPending() const { return !pending.isEmpty(); }
    int pendingCount() const { return pendingEntries; }
    // Appends what was added since the last commit as one frame and flushes
    // it to the disk; a journal that belongs to another state file (or none)
    // is started anew, its name flushed with its folder. False with the
    // reason in error when that failed: what was added is dropped then, and
    // the caller must not count it as recorded.
    bool commit(QString *error);
    // Drops what was added and not committed.
    void dropPending();
    // The state file was written anew with everything the journal held: the
    // journal's file goes.
    void clear();

    // Adds the entries of the journal beside statePath to the tables, when
    // the journal belongs to the state file of identity base (read at the
    // same time as the tables). The number of entries added; 0 when there is
    // no journal, it is empty or it belongs to another state file.
    static int fold(const QString &statePath, const Identity &base, FolderEntryList &folders,
                    FileEntryList &files);

private:
    bool open(QString *error);
    void closeFile();

    QString state;
    int fd = -1;
    Identity openFor;
    QByteArray pending;
    int pendingEntries = 0;
};
