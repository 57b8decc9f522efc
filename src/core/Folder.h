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

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QVector>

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
    // The folders (relative paths) that the last scan found holding an entry
    // the exclude list or the patterns leave out, or one the job never
    // carries (a fifo, a socket, a device, a dangling link), at any depth:
    // deleting one would delete what the job never carries.
    QSet<QString> foldersHoldingExcluded;
    // Adds the folders above an excluded relPath to such a set.
    static void noteExcluded(const QString &relPath, QSet<QString> &holding);

    virtual void setup(const QString &root, const QSet<QString> &includeList,
                       const QSet<QString> &excludeList, const QSet<QString> &excludePatterns);
    virtual void updateFolder(const QString &relPath, int state);
    virtual void updateFile(const QString &relPath, int state);
    virtual void removeFolder(const QString &relPath);
    virtual void removeFile(const QString &relPath);
    // 0 when written, otherwise the file error code; a failed write keeps the
    // previous file.
    virtual int writeState(const QString &path);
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

    // Creates the folder when missing and makes it owner-only (0700); for the
    // application's data folder, which holds the state files.
    static bool makeOwnerOnlyFolder(const QString &path);

    // Fault knob for tests: listing any of these absolute folder paths fails as
    // if the folder could not be read. Empty in normal runs.
    static void setFailingListingsForTesting(const QSet<QString> &absoluteFolders);

public slots:
    // Rescan. With signals, changes are reported in one folderChanged, Deleted
    // entries are dropped, the rest become Unchanged and a persistent database
    // rewrites its state file.
    virtual void update(bool withSignals);
    void update();

signals:
    void folderChanged(FileEntryList files, FolderEntryList folders);

protected:
    // Writes the state file when the database keeps one.
    void writeStateIfPersistent();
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
