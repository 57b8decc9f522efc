#pragma once
// The root of an opened vault's tree: the folder that stands for the vault
// folder on disk. Holds the vault's master key and cipher id, reads
// "index.dat" when the vault is loaded and writes it (with every folder index
// that changed) when it is saved, and creates file items by path. Owned by the
// outward interface from open to close; used by the threads that hold its handle.
//
// What is on disk always reads back whole after a crash: the files an index
// names are removed only after a save has published indexes without them (the
// pending removals), and the data files written since the last save are
// flushed to the disk, with their folders, before a save publishes indexes
// that name them. A save that fails part-way removes nothing. Files no index names (left
// by a crash) are swept when the vault is opened for writing.

#include "vault/BackgroundFlush.h"
#include "vault/XELItemContainer.h"
#include "vault/XELKey.h"

#include <QElapsedTimer>
#include <QSet>
#include <QStringList>
#include <mutex>

#include <atomic>

namespace Coffrex {

class XELCryptoFile;
class XELFile;

class XELVault : public XELItemContainer
{
    Q_OBJECT

public:
    static constexpr int IndexVersion = 3;

    XELVault(QObject *parent, const QString &name, const QString &folder, int cipherId, const XELKey &key);
    ~XELVault() override;

    int type() const override { return VaultType; }
    QString getVaultPath() override { return QString(); }
    QString getVaultPath_imp() override { return QString(); }
    bool canAddItems() const override { return loaded; }
    // 0 when index.dat and every changed folder index were written; 1 keeps
    // the unsaved flag and the old files.
    int save() override;
    int load_imp() override;
    virtual int cipherId() const { return cipher; }
    virtual bool indexExists() const;

    // Drops the tree from memory; 13 (tree kept) when an item stays held.
    int unload();
    // Marks the vault as changed; a flag of its own, which needs no lock.
    void setSaveNeeded_imp();
    // A new file item named name in folder, which the caller holds for
    // writing; it stays unfinished (no save names it) until its first write
    // open closes. Throws 3 for a name not allowed, 9 when folder is no
    // folder, 4 for a name taken; null when the vault is not loaded.
    XELFile *createFileIn_imp(XELItemContainer *folder, const QString &name);
    // The folder that the outward listing names by path (every one-character
    // path is the root, the first part of a longer path is skipped), held
    // in held for reading with every folder above it.
    XELItemContainer *findFolder(const QString &path, LockedPath &held);
    // The write opens of files under way: their data files are named by no
    // index until they close, so the sweep leaves the data files alone.
    void writerOpened() { ++openWriters; }
    void writerClosed() { --openWriters; }
    QString directory();
    QString directory_imp() const { return folder; }
    QString indexPath() const;
    // A copy of the master key. Each copy builds its own cipher schedule,
    // and threads that work in one vault at once (two jobs, a job and the
    // window) must not share one: a schedule carries the counter of the
    // call in progress.
    XELKey key() const { return vaultKey; }
    int indexVersion() const { return IndexVersion; }

    // Writes a compressed block as an encrypted index file: a temporary file,
    // flushed to the disk, renamed over target in one step. On failure the old
    // target stays and the temporary file is removed.
    bool writeIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                        const QString &headerName);
    // Opens the index file for writing and writes the compressed block: 0
    // written, 1 written in part (still to be closed), -1 not opened. The
    // caller flushes, closes and removes the temporary file on failure.
    int writeIndexBlock(XELCryptoFile &file, const QByteArray &block, const QString &headerName);
    // The folder indexes of one save: each is written to its temporary file
    // now; the save then flushes them all together, renames them over their
    // targets from the deepest folders up and flushes the folder of index
    // files once per depth, so a parent's new index never reaches the disk
    // before those of the folders it names. A folder whose write failed
    // stays marked and nothing of the save is renamed.
    bool stageIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                        const QString &headerName, XELItemContainer *folder);

    // A data file or folder index that the saved indexes may still name: it
    // is removed after the next save that writes every index that needs it.
    void removeAfterSave(const QString &path);
    // A data file was written: it, its folder and the vault folder (which
    // may hold that folder new) reach the disk before the next save publishes
    // an index. Flushed together at the save, many files cost little more
    // than one. Every so many of them, a thread of the vault's starts the
    // flush of its file system meanwhile, so that the save, which still
    // flushes and decides, finds little left to write.
    void syncBeforeSave(const QString &dataFile);
    // Counted by every change that marks the tree as needing a save.
    void noteChange();
    int unsavedChanges() const { return changes.load(); }
    // Saves when at least maxChanges changes are unsaved or the oldest unsaved
    // change is maxSeconds old; 0 when nothing was due or the save succeeded.
    int saveIfDue(int maxChanges, int maxSeconds);

    // A folder whose index file was missing (not damaged) reads as empty; its
    // vault path is kept until the caller takes the list.
    void noteMissingIndex(const QString &vaultPath);
    QStringList takeMissingIndexes();
    // A file whose data file holds fewer bytes than it was given (cut or
    // removed on the disk) is listed with what it holds; its vault path is
    // kept until the caller takes the list.
    void noteShortFile(const QString &vaultPath);
    QStringList takeShortFiles();

    // The marks of folders whose index went missing (XELItemContainer::isLost):
    // an empty file, flushed with its folder; a vault only read writes none.
    void writeLostMark(const QString &path);
    bool removeLostMark(const QString &path);
    // The vault paths of the loaded folders marked lost.
    QStringList lostFolders();

    // Removes our temporary files and the data and index files no index
    // names. Runs only on a vault whose tree matches the disk (nothing unsaved,
    // nothing waiting for removal) and whose every folder index reads; 0, or
    // the code that kept it from running (nothing is removed then).
    int sweep();

    // The one-writer rule between programs: the file "lock" in the vault
    // folder, made anew (O_EXCL) by the holder, naming it (host, boot,
    // process, this object), and flocked; taken before the vault is read and
    // held until this object ends. The flock keeps out the programs that
    // reach the folder through the same mount, and goes with its process; the
    // name keeps out those that come through another mount (where a flock
    // is not seen), and a lock whose holder on this host has ended is taken
    // over. A holder on another host cannot be asked and keeps its lock
    // until it lets go. 0 (also when already held),
    // XEL_VAULT_IN_USE when another program holds it, XEL_LOCK_UNUSABLE when a folder, a
    // link or another kind of file stands at its name, 1 when the lock file
    // cannot be opened. Without it the vault is read-only: saves and the
    // sweep are refused with XEL_VAULT_IN_USE.
    int takeWriterLock();
    bool holdsWriterLock() const;
    void releaseWriterLock();
    // The lock is on the lock file that was opened, and every write goes by
    // the folder's path: once that path leads to another folder (the vault
    // moved aside and another put in its place) or to another lock file, the
    // lock keeps no other program out of what the writes would reach. True
    // while the lock file at the path is the one held; otherwise the lock is
    // let go (the other folder's lock file is left alone) and the vault is
    // read-only from then on.
    bool holdsItsFolder();
    // index.dat is still the file this object loaded (a vault read while
    // another program wrote may be out of date once that program is gone).
    bool indexUnchangedSinceLoad();
    // index.dat is the file this object loaded or last wrote (none, when it
    // loaded none): no other program wrote the vault since. Checked before
    // every save, whatever the lock says.
    bool indexIsOurs();

private:
    struct StagedIndex
    {
        QString temp;
        QString target;
        int depth = 0;
        XELItemContainer *folder = nullptr;
    };
    // wholeFileSystem: flushed with one flush of the file system, which also
    // took every file written before the call.
    bool syncWritten(bool &wholeFileSystem);
    bool commitStaged();
    void dropStaged();
    void collectNames(XELItemContainer *container, QSet<QString> &dataFiles, QSet<QString> &indexFiles,
                      bool &anyLost);
    void collectLost(XELItemContainer *container, QStringList &paths);

    XELKey vaultKey;
    int cipher;
    QString folder;
    qint32 reserved = 0;

    // Guards the lists below, which threads working in different folders of
    // one vault fill at once.
    std::mutex listMutex;
    QStringList pendingRemovals;
    QSet<QString> filesToSync;
    QStringList missingIndexes;
    QStringList shortFiles;
    std::atomic<int> changes{0};
    QElapsedTimer firstUnsavedChange;
    // Guards lockFd and lockIdentity, which any thread may let go.
    mutable std::mutex lockMutex;
    int lockFd = -1;
    QByteArray lockIdentity;
    // Names this object in the lock file it holds.
    QByteArray lockToken;
    const QByteArray lockPath;
    // Whether lockFd is held, for the asks that need no look at the file.
    std::atomic<bool> writerLockHeld{false};
    std::atomic<int> openWriters{0};
    int closedSinceWriteBehind = 0; // guarded by listMutex
    // A flush of the whole file system that failed (behind the writes, or
    // a save's): the kernel told the error to that flush alone, and it may
    // be about a file a later save names, so the saves from then on flush
    // file by file, which the error of each file's own data still reaches.
    std::atomic<bool> fileSystemFlushFailed{false};
    // The flush of the file system behind the writes, every WriteBehindFiles
    // data files closed. A save holds it while it chooses how to flush.
    bool flushBehindTheWrites();
    BackgroundFlush writeBehind{[this] { return flushBehindTheWrites(); }};
    // Data files whose flush failed (guarded by listMutex). Their bytes may
    // not be on the disk, and a second flush would not say so: no save
    // names them until they are on their way out.
    QSet<QString> unflushed;
    // One save at a time: saves run under the read lock, and two would
    // write the same temporary files.
    std::mutex saveMutex;
    QList<StagedIndex> staged;
    QByteArray loadedIndexIdentity;
};

} // namespace Coffrex
