#pragma once
// The copies and new folders a pass or an automatic report is about to make,
// and what reports settled since, in a file beside the job's state file (its
// path with ".journal"): a write-ahead log of the state file. The state file is written whole once a
// pass ends; a pass that is killed, stopped or cut off by a power failure
// before then would leave copies on the other side that no record names,
// and the next comparison would take them for that side's own new files (a
// file the user deleted meanwhile would come back).
//
// So before each batch of copies the engine adds what each copy will carry
// (the path, the side that receives it, the sender's size and time) and
// flushes the journal; once the batch's copies are on stable storage (its
// flush ended, or the receiving side kept them), it adds which of them
// arrived. Only such a record vouches for a copy: one whose batch never got
// that far may stand empty or cut short (a power cut), and the next pass
// checks it again. The next pass, once it has scanned both sides, folds the
// records into the tables (SyncEngine::applyJournal).
//
// Between two writes of the whole state file, what an automatic job's change
// report settled goes here too, once its changes are on the disk: the entry
// the record now holds for each path the report touched (FileRecorded,
// FolderRecorded) or that it holds none (FileForgotten, FolderForgotten),
// and the set of whole seconds to look at again when it changed. Such a
// record vouches by itself: the state file read, then these records in
// their order, is the record of both sides (SyncEngine::loadBaseline), so
// a change costs a few hundred bytes instead of the whole file.
//
// No record leaves the disk before a state file that holds it is there: the
// journal is never started anew while it belongs to the state file in place,
// only appended to, and the records that no pass has looked at yet (read at
// start, kept across a state write) go into the journal, flushed, before the
// new state file takes the old one's name. Any number of kills, Stops and
// power cuts in a row leave the two agreeing.
//
// The file starts with the identity of the state file it adds to (inode,
// size and modification time, or none); a journal of another state file is
// not read. After that come frames: the payload's length (quint32), its
// CRC-16 (quint16), then the payload in the stream form at version 17:
// - a batch: a count (quint32) and that many records of a kind (quint8,
//   Record::Kind, with 0x80 added when the record vouches by itself), the
//   path, the modification time in UTC, the size (qint64) and the
//   nanoseconds of the time (qint32, -1 when not known);
// - 0xFFFFFFFF, then a control byte: 1 "arrived": the number of a batch
//   frame (quint32, batch frames counted from 0 in the file), a count of bits
//   (quint32) and the bits, one per record of that batch, set for each copy
//   that is on stable storage; 2 "successor": the identity of a state file
//   (as in the header) that holds every record before this frame, so that
//   after it has replaced the state file in the header only the records
//   that follow still add to it; 3 "made": the boot id of the system
//   (16 bytes), then as "arrived", for copies that went to their names
//   while their bytes may still be in the memory alone. Written without a
//   flush, it counts only while the system has not been restarted since:
//   a kill loses nothing the kernel holds, a power cut may; 4 "withdrawn":
//   as "arrived", for copies the job took away again; 5 "seconds": a count
//   (quint32) and that many ranges of whole seconds (two qint64, first and
//   last), the set the state file keeps of them as of this frame.
// A frame cut short or damaged (a power cut in the middle of a commit) ends
// the journal: what came before it is read, and the next commit writes over
// it.
//
// The writer belongs to one engine and is used on its job's thread (but
// madeNow, which the copy workers call); read is stateless.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <mutex>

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
            FolderOnSource = 4,
            // What the record of both sides holds for the path from now on:
            // the file of this version, no file, the folder, no folder.
            FileRecorded = 5,
            FileForgotten = 6,
            FolderRecorded = 7,
            FolderForgotten = 8
        };
        Kind kind = FileToDestination;
        QString relPath;
        QDateTime modified;
        qint64 size = 0;
        qint32 nsec = -1;
        // The copy arrived and its bytes were on stable storage (its
        // batch's "arrived" frame names it): it stands whole unless someone
        // changed or removed it since.
        bool arrived = false;
        // The copy went to its name since the system last started (its
        // bytes may not be on the disk yet, but nothing took it away but
        // a user): arrived, or a "made" frame of this boot names it.
        bool made = false;

        bool isFolder() const
        {
            return kind == FolderOnDestination || kind == FolderOnSource || kind == FolderRecorded ||
                   kind == FolderForgotten;
        }
        // A record of the state itself, not of a copy under way.
        bool isSettled() const { return kind >= FileRecorded; }
        bool toDestination() const { return kind == FileToDestination || kind == FolderOnDestination; }
        bool operator==(const Record &other) const
        {
            return kind == other.kind && relPath == other.relPath && modified == other.modified &&
                   size == other.size && nsec == other.nsec && arrived == other.arrived;
        }
    };

    // Names a record added to the journal, so that its arrival can be said
    // later; invalid when the record was not added.
    // Whole seconds since 1970, first and last of each range.
    using Seconds = QVector<QPair<qint64, qint64>>;

    struct Ticket
    {
        qint64 batch = -1;
        int index = -1;
        bool isValid() const { return batch >= 0; }
    };

    StateJournal() = default;
    ~StateJournal();
    StateJournal(const StateJournal &) = delete;
    StateJournal &operator=(const StateJournal &) = delete;

    static QString pathFor(const QString &statePath);
    // The state file as it stands now (size -1 when there is none).
    static Identity identityOf(const QString &statePath);
    // The same of an open file (a state file not yet under its name).
    static Identity identityOfOpen(int fd);

    // The state file the journal belongs to; a change closes the open one.
    void setStatePath(const QString &statePath);
    // A record for the next commit; one with arrived set vouches by itself
    // (a copy on stable storage before its record was written).
    Ticket add(const Record &record);
    // The copy of a record added before arrived and is on stable storage;
    // said with the next commit. A ticket of a batch whose commit failed is
    // ignored.
    void arrived(const Ticket &ticket);
    // The copy of a record made before was taken away again by the job (its
    // bytes may not have reached the disk): it neither arrived nor stands.
    // Said with the next commit, which must end before the copy goes.
    void withdrawn(const Ticket &ticket);
    // The copy of a committed record went to its name: said at once,
    // without waiting for the disk (a kill loses nothing of it). Any
    // thread: the copy workers say it of their own copies.
    void madeNow(const Ticket &ticket);
    // The set of whole seconds the state keeps from now on, for the next
    // commit (its last frame).
    void addSeconds(const Seconds &seconds);
    bool hasPending() const;
    // The id of the running system's boot (16 bytes; empty when unknown).
    static QByteArray bootId();
    // Appends what was added since the last commit (a batch, then what
    // arrived) and flushes it to the disk. A journal of another state file
    // (or none) is started anew, carrying the records that still add to the
    // state file in place, and its name is flushed with its folder. False
    // with the reason in error when that failed: what was added is dropped
    // then, and nothing may be done that it was to record. Without flush,
    // a commit that adds no records (only what arrived or was withdrawn)
    // does not wait for the disk: the next flushed commit, or the state
    // file, takes it there, and until then a kill leaves it readable; a
    // power cut that takes it leaves copies to check again, nothing worse.
    bool commit(QString *error, bool flush = true);

    // The state file is about to take its name with identity next: records
    // (those no pass has looked at yet) follow a successor frame naming it,
    // flushed, so that they outlive the old state file. Called with the new
    // file written and flushed, before its rename; false (with error) when
    // the journal cannot say it, and then the new file must not go in place.
    bool beforeStateReplaced(const Identity &next, const QVector<Record> &records, QString *error);
    // The state file was written anew with everything the journal held but
    // records: the journal holds those alone from now on (or goes, when
    // there are none).
    void stateReplaced(const QVector<Record> &records);
    // The state file went: the journal goes too.
    void clear();

    // The records of the journal beside statePath that add to the state
    // file of identity base; none when there is no journal, it is empty or
    // it belongs to another state file. seconds, when given, receives the
    // set of the last "seconds" frame among them, secondsKnown whether there
    // was one.
    static QVector<Record> read(const QString &statePath, const Identity &base, Seconds *seconds = nullptr,
                                bool *secondsKnown = nullptr);

private:
    bool open(QString *error);
    // Writes header and records as the whole journal, through a temporary
    // file renamed over it; leaves it open for appending.
    bool startAnew(const Identity &base, const QVector<Record> &records, QString *error,
                   const Seconds *seconds = nullptr);
    // Appends frames; with flush, waits for the disk with the lock let go,
    // so that the workers' "made" frames are not held up by it.
    bool append(std::unique_lock<std::mutex> &hold, const QByteArray &frames, QString *error,
                bool flush = true);
    void closeFile();

    QString state;
    int fd = -1;
    Identity openFor;
    // Batch frames in the open file; the next one written gets this number.
    quint32 batches = 0;
    // Counts the files started anew.
    quint64 generation = 0;
    QByteArray pending;
    int pendingRecords = 0;
    bool pendingSecondsSet = false;
    Seconds pendingSeconds;
    // The serial of the batch being added, and the frame each committed
    // batch went to.
    qint64 pendingBatch = 0;
    QHash<qint64, quint32> frameOfBatch;
    // Arrivals to say: batch frame -> indexes.
    QHash<quint32, QVector<int>> pendingArrivals;
    QHash<quint32, QVector<int>> pendingWithdrawals;
    // A "made" frame could not be written whole: the file is opened again
    // (which cuts it off) before the next commit, on the job's thread.
    bool damaged = false;
    // The writer's state, for madeNow on the workers beside the job's
    // thread.
    mutable std::mutex lock;
};
