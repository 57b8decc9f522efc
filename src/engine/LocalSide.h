#pragma once
// A side that is a folder of the local file system: the destination of a
// local-folder job, and the source folder of every job. Files arrive through
// a temporary copy in the target's folder that replaces the target only when
// complete, and only while the target is still what the side's table
// recorded; with versions kept, the old file moves into the side's trash only
// after that. Every write, rename and removal is made relative to the
// descriptor of its folder, reached from the root's descriptor without
// following a link (FolderWalker), so a folder swapped for a link during a
// pass never leads one out of the root.
//
// Lives on the job's thread. upload, download, receive, sendPath, shown and
// stillAnswers also run on the direct pass's copy workers, several at once.
// They touch the disk through the walkers each Transfer carries, the side's
// settings and members locked for them (the folders changed since the last
// flush, the unseen edits, the root's flush descriptor), and read, without
// a lock, the identity the last availability test found and the table (the
// target's record, whether the tree keeps sub-second times): the job's
// thread writes neither while they run (CopyRun). Nothing else here is for
// a worker: lookUp, the tables' writers, the identity's tests and the
// deletion answers are the job's thread's.

#include "core/ContentDigests.h"
#include "core/FileUtils.h"
#include "core/RootIdentity.h"
#include "engine/DestinationSide.h"

#include <QMap>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct stat;

class LocalSide : public DestinationSide
{
    Q_OBJECT

public:
    enum Role
    {
        Source,
        Destination
    };

    // The destination side makes its own database; the source side uses the
    // engine's (database given).
    LocalSide(const SyncEntry &entry, Role role, Folder *database = nullptr);
    ~LocalSide() override;

    QString root() const override { return rootPath; }
    QString shown(const QString &relPath) const override { return rootPath + relPath; }

    void open() override;
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override;
    void pruneVersions() override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;
    void rememberIdentity() override;
    void forgetIdentity() override;
    // The root is still the folder that the last availability test found:
    // checked before and after each batch of copies, so a volume unmounted
    // under a pass stops it before anything of the batch is put in place or
    // recorded; the copies themselves go through root descriptors that are
    // compared with the same folder when opened. Any thread.
    bool stillAnswers() override;
    // Flushes the folders whose entries changed since the last flush
    // (folders made, names changed, entries removed), one by one, or the
    // file system at once where they are many; the copies' bytes went with
    // their batches.
    bool commitChanges() override;
    QString commitError() const override;
    // The batch's files (placed under their names, staged under temporary
    // ones) and the folders changed since the last flush, each flushed
    // itself (fdatasync, fsync of each folder), or, from FlushWholeFrom
    // entries on, with one flush of the file system; never that flush
    // behind a user-space file system, which it does not reach, nor after
    // one failed (the kernel told its error to that flush alone).
    Secured secureCopies(const std::vector<const Placed *> &placed, const std::vector<const Staged *> &staged,
                         QString *error) override;
    bool securePublished(const std::vector<const Staged *> &published) override;
    void removeLost(const std::vector<const Placed *> &placed) override;
    // A copy this side received is recorded as the copy left it (written,
    // set by receive), not by a look after the batch.
    void recordFile(const QString &relPath, int state, const Look *written = nullptr) override;
    void recordedFromSender(const QString &relPath) override;
    // A folder below the root that holds entries in the table and is a mount
    // point that lists nothing, or is a mount point now and was none at the
    // last completed pass, or the reverse, is left unlisted: its entries keep
    // their state, nothing below it is copied or deleted, and scanNote names
    // it.
    bool prepareScan() override;
    bool scannedWhole() const override;
    QString scanNote() const override;
    Answer listsEmpty() override;

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override;
    using DestinationSide::conflictRename;
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                        QString *why) override;
    // On a volume that folds case (as its probe found): the one entry under
    // both names takes the new one.
    bool renameCase(const QString &from, const QString &to, bool isFolder) override;
    FileUtils::CopyResult upload(Transfer &t) override;
    FileUtils::CopyResult download(Transfer &t) override;
    int copyWorkers(bool keepVersions) const override;

    void beginAnswers() override;
    void endAnswers() override;
    PathCheck checkPath(const QString &relPath) const override;
    Answer folderMatchesRecord(const QString &relFolder) override;
    // Reads both files through.
    Answer sameContents(const QString &relPath, const QString &localPath) override;
    bool remove(const QString &relPath, bool isFolder) override;
    Removal removeIfSynced(const QString &relPath, bool isFolder) override;
    // The folders of the run go to copyWorkers threads, whole folders
    // each, every folder opened from the root's descriptor without
    // following a link and every file compared with the version the table
    // recorded (read here before the threads start) by the look that
    // precedes its unlink, or with versions kept its move into the trash
    // (which shifts the versions of that name alone).
    void removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop) override;

    // Where a fetch writes: the entry name of the folder descriptor, which
    // it replaces only as existing says and only while check agrees.
    struct Into
    {
        int folder = -1;
        QString name;
        FileUtils::ExistingTarget existing = FileUtils::ExistingTarget::Keep;
        FileUtils::ReplaceCheck check;
        // The same entry as a path that goes through the folder's descriptor.
        QString path() const;
    };
    // Brings t.relPath onto this side through fetch. A target that stands
    // and is not the version the table recorded (changed or appeared since
    // the scan) is never replaced: the copy fails, and the next pass sees the
    // conflict. A fetch that honours Into's existing and check writes the
    // target itself; any other (one that replaces whatever stands at its
    // path) gets a temporary name that the side then puts in place.
    FileUtils::CopyResult receive(Transfer &t, bool fetchHonoursCheck,
                                  const std::function<FileUtils::CopyResult(const Into &into)> &fetch);
    // A path of relPath to read and send to the other side, through the
    // descriptor of its folder (kept in t.reading); empty (and t.error set)
    // when it would be read through a link below the root.
    QString sendPath(Transfer &t);

protected:
    // The traits of a local tree, for the kinds built on this class.
    static Traits localTraits();
    LocalSide(const SyncEntry &entry, Role role, const Traits &traits);
    void takeSettings(const SyncEntry &entry);
    // The root as the record gives it, before the side knows its mount.
    void setRoot(const QString &path) { rootPath = withSlash(path); }
    // The availability test of a folder that exists or not; checkIdentity
    // compares the folder's device with the one of the last completed pass.
    bool folderAvailable(const Folder &baseline, QString *why);
    // A flash drive whose folder holds another file system, or none of the
    // record's files: said on the page once.
    void noteDriveChange(const RootIdentity &now, const Folder &baseline);
    // The root's identity as it stands now (a flash drive's: on the drive).
    virtual RootIdentity identityNow() const;
    // A new table of the destination, with the digests of the copies the
    // job placed there (read from their file once).
    Folder *withDigests(Folder *database);

    Role role;

private:
    // The walker of this root kept in slot, made anew for another root;
    // null (error set) when the root it opens is not the folder the last
    // availability test found.
    FolderWalker *walkerIn(std::shared_ptr<FolderWalker> &slot, QString *error) const;
    // The root walker opened is the folder the last availability test
    // found (or none was tested); error says why not.
    bool rootIsChecked(FolderWalker &walker, QString *error) const;

    // The identity of the last completed pass, kept in a file beside the
    // job's state file so that a restart still knows it.
    void loadIdentity();
    // Why prepareScan leaves a folder unlisted.
    enum class Unlisted
    {
        ListsNothing,
        MountedSince,
        UnmountedSince
    };
    // The folders prepareScan leaves unlisted, with the reason.
    QMap<QString, Unlisted> foldersToLeaveUnlisted(const Folder &table) const;
    void storeIdentity();
    QString identityFile() const;
    // A side on a volume that keeps whole or 2-second times keeps the
    // digests of the copies the job placed there, beside the job's
    // state file (ContentDigests); the scans settle by them.
    std::unique_ptr<ContentDigests> digests;
    QString digestsFile() const;
    // The digest of the copy at relPath as the table now records it.
    void noteDigest(const QString &relPath);
    // The descriptor of relFolder for a deletion answer or a look: from the
    // walker of a run of answers, or from own (made for this call) outside
    // one. -1 with errno and error set as FolderWalker::folder says.
    int answerFolder(const QString &relFolder, std::unique_ptr<FolderWalker> &own, QString *error) const;
    // The same for the folder of relPath, whose last name goes to name.
    int answerFolderOf(const QString &relPath, QByteArray *name, std::unique_ptr<FolderWalker> &own,
                       QString *error) const;
    // The walker for trash moves: the run's, or own outside a run.
    FolderWalker &trashWalker(std::unique_ptr<FolderWalker> &own);
    // The entry st of relPath is the version the table recorded, at the
    // precision of the look before a replace.
    bool asRecorded(const QString &relPath, const struct stat &st) const;
    // Calls visit with the path (relative to the root) and the look of every
    // entry but folders below the folder name of dirFd, which is relFolder,
    // each folder entered through its parent's descriptor without following
    // a link. False when visit stopped it, or with the reason when a folder
    // below cannot be read or is another volume's.
    bool walkFilesBelow(int dirFd, const QByteArray &name, const QString &relFolder,
                        const std::function<bool(const QString &, const struct stat &)> &visit,
                        QString *error) const;
    // A copy was refused for a change that the next scan cannot see (the
    // same size and time, another inode). Any thread.
    void noteUnseenEdit(const QString &relPath);

    QString rootPath;
    // The source's root for a destination: a conflict name is free there too
    // when the caller says nothing of the other side.
    QString partnerRoot;
    bool keepVersions = false;
    int versions = 0;
    RootIdentity identity;
    QStringList mountsBelow;
    // What prepareScan left unlisted.
    QMap<QString, Unlisted> unlistedMounts;
    bool identityKnown = false;
    // The identity the last availability test found, for stillAnswers and
    // the walkers' roots.
    RootIdentity checked;
    // What noteDriveChange said last, so it is said once.
    QString driveChangeSaid;
    // A run of deletion answers (beginAnswers … endAnswers): the walker
    // that keeps the root's descriptor and the folder of the last answer
    // (answerFolderPath), walked anew from the root when an answer names
    // another folder; and the walker of the trash moves. Null outside a run.
    mutable std::unique_ptr<FolderWalker> answerWalker;
    mutable QString answerFolderPath;
    std::unique_ptr<FolderWalker> answerTrash;
    // What noteUnseenEdit collected, for the next prepareScan.
    std::mutex unseenLock;
    QSet<QString> unseenEdits;
    // The root's descriptor for the flushes of the pass's copies, with its
    // device and whether its file system is flushed file by file; opened
    // on first use by any worker, anew for each pass.
    struct RootFlush
    {
        std::shared_ptr<Descriptor> descriptor;
        quint64 device = 0;
        bool eachFile = false;
    };
    RootFlush rootFlush();
    std::mutex rootFlushLock;
    RootFlush flushRoot;
    QString commitFailure;
    // Folders (relative to the root) whose entries changed since the last
    // flush that reached them. Any thread.
    std::mutex dirtyLock;
    QSet<QString> dirtyFolders;
    void noteChangedIn(const QString &relFolder);
    QSet<QString> takeChangedFolders();
    void keepChangedFolders(const QSet<QString> &folders);
    // A flush of the whole file system failed: the kernel told its error to
    // that flush alone, so every later flush goes file by file.
    std::atomic<bool> eachFileFromNow{false};
    bool flushWholeFileSystem(int rootFd, QString *error);
    // placed, staged and folders flushed each itself; with rootFileSystem
    // false only those on other file systems than the root's.
    bool flushOneByOne(const std::vector<const Placed *> &placed, const std::vector<const Staged *> &staged,
                       const QSet<QString> &folders, bool rootFileSystem, QString *error);
    // The copy name of the folder dirFd as it stands now.
    Placed placedAt(int dirFd, const QByteArray &name, const QString &relPath) const;
    // A copy that went to its name: placed for the batch's flush, or flushed
    // now outside a batch.
    FileUtils::CopyResult placedNow(Transfer &t, int dir, const QByteArray &name, const QString &folder);
};
