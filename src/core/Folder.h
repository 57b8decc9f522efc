#pragma once
// The folder-state database of one side of a sync job: the file and folder
// tables of the tree under one root, the scans that build and re-mark them,
// the job's include list, exclude list and name patterns, and the job's state
// file. The engine owns two (source and destination) and uses them only on its
// job's thread; the SMB, cloud and vault back-ends derive from it.
//
// Scans (Folder.cpp, FolderScan.cpp) mark each entry New, Modified, Deleted or
// Unchanged against the tables; the state file (FolderState.cpp) keeps the
// tables as they stood after the last pass.

#include "core/FileEntry.h"
#include "core/FolderEntry.h"
#include "platform/VolumeProbe.h"

#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QVector>

#include <functional>

// A set of whole seconds (since 1970, UTC), kept as a few sorted ranges. Past
// MaxRanges the two closest ranges become one, which only adds seconds.
class ContentDigests;

class SecondsSeen
{
public:
    void add(qint64 first, qint64 last);
    void add(qint64 second) { add(second, second); }
    bool contains(qint64 second) const;
    bool isEmpty() const { return spans.isEmpty(); }
    void clear() { spans.clear(); }
    const QVector<QPair<qint64, qint64>> &ranges() const { return spans; }
    bool operator==(const SecondsSeen &other) const { return spans == other.spans; }

    static constexpr int MaxRanges = 64;

private:
    QVector<QPair<qint64, qint64>> spans;
};

class Folder : public QObject
{
    Q_OBJECT

public:
    explicit Folder(QObject *parent = nullptr);
    ~Folder() override;

    FileEntryList files;
    FolderEntryList folders;
    // Absolute, "/" separated, ending with "/" once set up; empty when the
    // given root was empty or relative (such a side is never scanned).
    QString root;
    int rootLength = 0;
    bool initialised = false;
    // The tree's file system keeps the nanoseconds of modification times, as
    // its last scan found; its entries then carry them (FileEntry::nsec). A
    // side that never scans a local tree keeps false.
    bool subSecondTimes = false;
    // The tree lies on FAT or exFAT (through the kernel or FUSE), which holds
    // Windows names only, as its last scan found.
    bool windowsNamesOnly = false;
    // The side keeps modification times in steps of this many seconds, as
    // a probe of it found (2 on FAT, and on a share that lists FAT's times);
    // a time recorded from the other side is compared as this side keeps it.
    int secondsStep = 1;
    // The rest of what a probe of a local tree's volume found (its case
    // rule, the names it refuses, its largest file); a side that never
    // scans a local tree keeps the answer of a volume that needs none.
    VolumeProbe::Answer volume;
    // On a side that keeps only whole seconds (a share, a cloud account, a
    // vault, a local tree on FAT, exFAT or a user-space file system): the
    // seconds in which its last scan read it and in which entries were
    // recorded since. A file stamped in one of them may have been rewritten
    // after the look, in the same second and to the same size, and would
    // read as unchanged for ever: the next scan looks at it again
    // (WholeSecondScan). Kept in the state file.
    SecondsSeen unsettledSeconds;
    // On a local tree of such a volume, the bytes the job carried into it
    // (not owned; null where none are kept): a file a rescan marks only for
    // its unsettled second is settled by them (ContentDigests::settle).
    ContentDigests *contentDigests = nullptr;
    QString statePath;
    bool persistent = false;
    QSet<QString> includeList;
    QSet<QString> excludeList;
    QSet<QString> excludePatterns;
    // Names the last scan of a local tree left out because they are not
    // valid in the file-name encoding (two such names would read as one
    // key): shown on the page, never copied, never proposed for deletion.
    QStringList uncarriableNames;
    // Symbolic links below the root whose target is gone, as the last scan
    // of a local tree found them: never copied, named on the page.
    QStringList danglingLinks;
    // Folders (relative paths) the next rescans leave unlisted, as if they
    // could not be read: the empty mount point of a volume that is not
    // mounted lists nothing, which must not read as deletions.
    QSet<QString> foldersLeftUnlisted;
    // The folders the last rescan could not read or left unlisted ("" for
    // the root); the entries below them kept the state they had.
    QStringList unreadFolders;
    // The entries (files or folders) whose own look failed at the last scan
    // of a local tree other than as not there (EIO, ESTALE): they, and what
    // lies below such a folder, kept the state they had. Neither there nor
    // gone, they are left out of the pass.
    QStringList unreadEntries;
    // The folders (relative paths) that the last scan found holding an entry
    // the exclude list or the patterns leave out, or one the job never
    // carries (a fifo, a socket, a device, a dangling link), at any depth:
    // deleting one would delete what the job never carries.
    QSet<QString> foldersHoldingExcluded;
    // Those of them that hold one the job never carries (a local scan's).
    QSet<QString> foldersHoldingUncarried;
    // Adds the folders above an excluded relPath to such a set.
    static void noteExcluded(const QString &relPath, QSet<QString> &holding);

    virtual void setup(const QString &root, const QSet<QString> &includeList,
                       const QSet<QString> &excludeList, const QSet<QString> &excludePatterns);
    virtual void updateFolder(const QString &relPath, int state);
    virtual void updateFile(const QString &relPath, int state);
    // Records a file this side just wrote, as the write left it (its time
    // to the nanosecond where the tree keeps them, -1 otherwise): a look
    // taken later could already see another program's edit of it.
    void recordWritten(const QString &relPath, const QDateTime &modified, qint64 size, int state,
                       qint32 nsec);
    virtual void removeFolder(const QString &relPath);
    virtual void removeFile(const QString &relPath);
    // 0 when written, otherwise the file error code; a failed write keeps the
    // previous file.
    virtual int writeState(const QString &path);
    // The same, with beforeRename called once the new file is written and
    // flushed under its temporary name (its descriptor given), just before
    // it takes the name: a false from it cancels the write (the previous
    // file stays), with the reason in error.
    int writeState(const QString &path, const std::function<bool(int fd, QString *error)> &beforeRename);
    // 0 when loaded or when no file exists, 1 for a wrong format version or a
    // damaged body, otherwise the file error code. On any failure the tables
    // and marks stay as they were.
    virtual int readState(const QString &path, bool keepWriting);

    // What one read of a state file found: the tables (before the reading
    // database's exclusions) and the file as it was then. A second database
    // of the job takes them instead of reading and parsing the same file
    // again; the two share the tables' memory until either changes them.
    struct StateImage
    {
        FolderEntryList folders;
        FileEntryList files;
        SecondsSeen unsettledSeconds;
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;

        bool isEmpty() const { return path.isEmpty(); }
        void clear() { *this = StateImage(); }
    };
    // As readState(path, keepWriting); a successful read of an existing file
    // also leaves its image in image, any other outcome clears it.
    int readState(const QString &path, bool keepWriting, StateImage &image);
    // The tables of image, with this database's exclusions, when path still
    // names the very file the image was read from (same file, size, and
    // modification and change times): then true, as readState would have
    // been read. Otherwise false and nothing changes; the caller reads.
    bool takeState(const StateImage &image, const QString &path, bool keepWriting);
    // First scan: puts every entry into its table as Unchanged.
    virtual void init();

    // True when the name (a last path component) matches one of the job's
    // patterns, or is the trash folder or an in-progress copy, which are
    // excluded on every side whatever the patterns say.
    bool isExcludedByPattern(const QString &name) const;
    // The rule a read of the state file drops entries by: relPath lies in or
    // below an entry of the exclude list below which no include list entry
    // lies. For entries recorded elsewhere than in the file (the journal).
    bool droppedByLists(const QString &relPath) const;

    // Creates the folder when missing and makes it owner-only (0700); for the
    // application's data folder, which holds the state files.
    static bool makeOwnerOnlyFolder(const QString &path);

    // The current whole second, as the whole-second rule reads it; tests may
    // give a clock of their own (CoreTestKnobs).
    static qint64 currentSecond();

public slots:
    // Rescan. With signals, changes are reported in one folderChanged, Deleted
    // entries are dropped, the rest become Unchanged and a persistent database
    // rewrites its state file.
    virtual void update(bool withSignals);
    void update();

signals:
    void folderChanged(FileEntryList files, FolderEntryList folders);

protected:
    // After a single entry was recorded or removed: on a side that keeps
    // only whole seconds the second is noted (unsettledSeconds), and a
    // database that keeps a state file writes it.
    void writeStateIfPersistent();
    // The same after a look at a file stamped so: its second is at risk
    // only when the file was stamped in the second of the look (or, on a
    // side that rounds down to even seconds, the one before it), since a
    // rewrite after the look carries the time it is made at.
    void writeStateIfPersistent(const QDateTime &lookedAtStamp);
    // After recording what the side itself just wrote: settled in any
    // second, so no second is noted (a rewrite by another program after it
    // in the same second cannot be told from it, on any such side).
    void persistOwnWrite();
    // After a rescan: logs the entries it marked (within the line budget),
    // with the labels of the database's lines.
    void logMarkedEntries(const char *fileLabel, const char *folderLabel) const;
    // With change reports: takes the marked entries out of the tables, hands
    // them on in folderChanged and writes the state file; nothing when no
    // entry changed.
    void reportChanges();
    // Removes the temporary copies (relative paths) a scan met whose writer
    // is gone: what a killed pass left half-written.
    void removeLeftovers(const QStringList &temporaries);

private:
    friend class FolderScan;

    struct Pattern
    {
        QString text;
        QString part; // the text before or after the one "*"
        enum Kind
        {
            Exact,
            Suffix,
            Prefix,
            Invalid
        } kind;
    };
    const QVector<Pattern> &compiledPatterns() const;
    // The test of isExcludedByPattern with patterns compiled beforehand;
    // safe from several threads at once.
    static bool isExcludedByPattern(const QVector<Pattern> &patterns, QStringView name);

    // Compiled form of excludePatterns; rebuilt when the set changed.
    mutable QSet<QString> patternSource;
    mutable QVector<Pattern> patterns;
    mutable bool patternsCompiled = false;
};

// The classification of the listed entries of one scan of a side that keeps
// only whole seconds of its modification times, into the scan's working
// tables: the one rule of the share, cloud and vault scans.
//
// A file whose size or second differs from its record is Modified (with its
// nanoseconds unknown). A file whose record it matches is Unchanged, unless
// its second is one of the database's unsettled seconds from before this
// scan: it may have been rewritten unseen within that second, so it is
// looked at again. Where the side names the file's revision, the revision
// decides (a side's own change mark cannot miss a rewrite); otherwise the
// file counts as Modified this once, so the comparison carries it as a
// change of that side: copied again, or kept as a conflict copy beside the
// other side's edit, never overwritten unseen.
//
// Made when the scan starts; commit, once the scan's tables went into the
// database, makes the seconds of this scan the unsettled ones (what was
// unsettled before has now been looked at). A scan that fails commits
// nothing, and the unsettled seconds stay for the next one.
//
// The scan of a local tree that keeps whole seconds (FolderScan) asks
// unsettled from its walker threads and commits as the others do.
class WholeSecondScan
{
public:
    // What the side says of a listed file beyond its time and size: its
    // revision is the one recorded (Same), another one (Changed), or it
    // cannot tell (Unknown: no revision known on one side or the other).
    enum class Revision
    {
        Unknown,
        Same,
        Changed
    };

    // How the side stamps a write. FAT rounds down to an even second: a
    // rewrite in the second after a look reads as stamped in the second
    // before it, so each unsettled second also unsettles the one below.
    enum class Stamps
    {
        InTheSecond,
        RoundedDown
    };

    explicit WholeSecondScan(Folder &database, Stamps stamps = Stamps::InTheSecond);

    // Whether a file stamped in second (-1 for no time) that matches its
    // record is to be looked at again. Reads only the copy taken when the
    // scan started, so several threads may ask at once.
    bool unsettled(qint64 second) const;

    // time is in UTC or invalid. The first scan records every entry
    // Unchanged; later ones record new entries New.
    void file(FileEntryList &files, bool firstScan, const QString &key, const QDateTime &time, qint64 size,
              Revision revision = Revision::Unknown) const;
    void folder(FolderEntryList &folders, bool firstScan, const QString &key, const QDateTime &time) const;
    void commit();

private:
    Folder *database;
    SecondsSeen before;
    qint64 started;
    Stamps stamps;
};
