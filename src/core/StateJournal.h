#pragma once
// The copies and new folders a pass or an automatic report is about to make,
// in a file beside the job's state file (its path with ".journal"). The
// state file is written whole once a pass ends; a pass that is killed,
// stopped or cut off by a power failure before then would leave copies on
// the other side that no record names, and the next comparison would take
// them for that side's own new files (a file the user deleted meanwhile
// would come back). So before each batch of copies the engine adds what
// each copy will carry (the path, the side that receives it, the sender's
// size and time) and flushes the journal; the next pass, once it has
// scanned both sides, takes every entry whose copy stands whole on the
// receiving side (that size, that time) as synced, and drops the others.
// A record never says more than the disk: an entry of a copy that did not
// arrive, or that a power cut left short, names a version the receiving
// side does not hold. Writing the state file anew ends the journal.
//
// The file starts with the identity of the state file it adds to (inode,
// size and modification time, or none); a journal whose state file has been
// replaced since is not read. After that come frames, one per commit: the
// payload's length (quint32), its CRC-16 (quint16), then the payload in the
// stream form at version 17: a count (quint32) and that many records of a
// kind (quint8, Record::Kind), the path, the modification time in UTC, the
// size (qint64) and the nanoseconds of the time (qint32, -1 when not known).
// A frame cut short or damaged (a power cut in the middle of a commit) ends
// the journal: what came before it is read.
//
// The writer belongs to one engine and is used on its job's thread; read is
// stateless.

#include <QByteArray>
#include <QDateTime>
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

    // One copy or new folder, with the version the receiving side is to
    // hold (a folder's size is 0 and its time is recorded, never compared).
    struct Record
    {
        enum Kind : quint8
        {
            FileToDestination = 1,
            FolderOnDestination = 2,
            FileToSource = 3,
            FolderOnSource = 4
        };
        Kind kind = FileToDestination;
        QString relPath;
        QDateTime modified;
        qint64 size = 0;
        qint32 nsec = -1;

        bool isFolder() const { return kind == FolderOnDestination || kind == FolderOnSource; }
        bool toDestination() const { return kind == FileToDestination || kind == FolderOnDestination; }
        bool operator==(const Record &other) const
        {
            return kind == other.kind && relPath == other.relPath && modified == other.modified &&
                   size == other.size && nsec == other.nsec;
        }
    };

    StateJournal() = default;
    ~StateJournal();
    StateJournal(const StateJournal &) = delete;
    StateJournal &operator=(const StateJournal &) = delete;

    static QString pathFor(const QString &statePath);
    // The state file as it stands now (size -1 when there is none).
    static Identity identityOf(const QString &statePath);

    // The state file the journal belongs to; a change closes the open one.
    void setStatePath(const QString &statePath);
    // A record for the next commit.
    void add(const Record &record);
    bool hasPending() const { return pendingRecords > 0; }
    // Appends what was added since the last commit as one frame and flushes
    // it to the disk; a journal that belongs to another state file (or none)
    // is started anew, its name flushed with its folder. False with the
    // reason in error when that failed: what was added is dropped then.
    bool commit(QString *error);
    // The state file was written anew with everything the journal held: the
    // journal's file goes.
    void clear();

    // The records of the journal beside statePath, when it belongs to the
    // state file of identity base; none when there is no journal, it is
    // empty or it belongs to another state file.
    static QVector<Record> read(const QString &statePath, const Identity &base);

private:
    bool open(QString *error);
    void closeFile();

    QString state;
    int fd = -1;
    Identity openFor;
    QByteArray pending;
    int pendingRecords = 0;
};
