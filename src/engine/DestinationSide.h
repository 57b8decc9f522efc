#pragma once
// One side of a sync job as the engine's passes, deletion answers and
// automatic reports use it: the destination of the job's kind (a local
// folder, a flash drive, an SMB share, a vault, a cloud account, the peer
// link), or the source folder, which is served by the local class. The
// engine holds the source side and one destination side, made by
// makeDestinationSide when the engine starts or the job's kind changes; each
// side owns its connection and its folder-state database (the source side
// uses the engine's source database) and replaces them together.
//
// Everything here runs on the job's thread, except what the copy workers of
// a pass call (CopyRun, where the side's copyWorkers is more than 1): of the
// side of the job's kind, upload, download, shown, traits and stillAnswers,
// and lookUp where versions are asked of a side that keeps none; of the
// source side (LocalSide) sendPath and receive. Those may use the side's
// settings, its connection's locked sessions and the disk, and read the
// side's table (the look before a replace compares with its record), which
// the job's thread never writes while a worker runs (CopyRun's rule); they
// write no table, and no member of the side but under a lock of its own.
// Each side's header says what its own do. A side that cannot serve them
// from several threads at once keeps copyWorkers at 1: its copies run on
// the job's thread. A side never opens dialogs; it reports through its
// signals, which the engine passes on to the page.
//
// Answers that a side cannot always give come as "cannot tell" (CannotTell):
// a share that stopped answering, a vault folder whose index cannot be read,
// a cloud request that failed. The engine never reads such an answer as
// "absent", so a side that cannot be read never turns into deletions.

#include "core/FileUtils.h"
#include "core/Folder.h"
#include "core/PathGuard.h"
#include "core/Presence.h"
#include "core/SyncEntry.h"
#include "engine/NoticeType.h"
#include "platform/FolderDescriptors.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FolderWalker;
class Network;

class DestinationSide : public QObject
{
    Q_OBJECT

public:
    // What stands at a path of the side.
    struct Look
    {
        Presence presence = Presence::Absent;
        bool isDir = false;
        qint64 size = 0;
        QDateTime modified;
        // The nanoseconds of modified within its second, where the side
        // keeps them and the look read them; -1 otherwise.
        qint32 nsec = -1;
        // Why the look could not tell, where the side says.
        QString error;
    };

    enum class Answer
    {
        No,
        Yes,
        CannotTell
    };

    // Where a relative path of a deletion request leads.
    enum class PathCheck
    {
        Inside,
        Outside,   // it would leave the side's root: an illegal delete
        CannotTell // the side cannot be reached to say
    };

    // How the side's changes reach an automatic job.
    enum class ChangeWatch
    {
        // The heartbeat rescans the side with change reports.
        ReportsChanges,
        // Only the job writes the side; a two-way job looks at it through a
        // full pass now and then (a vault).
        FullPassNowAndThen,
        // The side sends its changes itself (the peer link).
        SendsItsOwn
    };

    // The differences between the kinds that the passes keep, each for the
    // reason given.
    struct Traits
    {
        // The pass's first line on the toolkit's debug output, when the kind
        // has one.
        const char *passNote = nullptr;
        // The kind's name in the pass's debug and warning lines ("SMB
        // MKPATH SUCCESS:", "SAVING FILES IN SMB TRASHBIN IS NOT
        // IMPLEMENTED"); null for a local side, which writes neither.
        const char *label = nullptr;
        // The pass prunes the source's trash versions at its start. The
        // share and cloud passes prune no trash folder at all.
        bool prunesSourceTrash = true;
        // A tree of the local file system: its scan may run on a thread of
        // its own beside the source's (a remote scan waits for its replies
        // on the job's thread), change notices watch it, and its root may
        // move to another mount point between two heartbeats.
        bool localTree = false;
        // The share, vault and cloud passes propose destination deletions
        // only when the job allows deletions there, files and folders of one
        // side together, naming the path inside the job's folder, and leave
        // a one-way job's source lists alone; the direct pass proposes every
        // destination deletion and names full paths.
        bool remoteProposals = false;
        // The side keeps trash versions of the files it replaces or deletes
        // when the job asks for them (a local tree). On other sides a file
        // is replaced, and the pass only says that no version was kept.
        bool keepsVersions = false;
        // The job's state file is the side's baseline when the side is
        // installed and after an abort. The peer link's database starts
        // every session with a first scan instead.
        bool keepsBaseline = true;
        // A copy between the side and the source carries the sender's size
        // and modification second, so after a good copy the receiving entry
        // is the sender's, without a second look (a local tree, like the
        // source). Other sides are looked at again.
        bool copiesKeepSenderTimes = false;
        // The step, in nanoseconds, at which the look before a replace
        // compares a time's part of the second with the record (0: whole
        // seconds, the precision of a side that keeps no more).
        qint32 timeStep = 0;
        // The side names a revision of each file, by which its scan tells an
        // edit that kept the time and size (a cloud account).
        bool revisionsTellEdits = false;
        // Requests wait for their replies in nested event loops on the job's
        // thread (a cloud account), so deletion answers and new settings that
        // arrive meanwhile are held until the pass or the report has ended.
        bool requestsWaitInEventLoop = false;
        // Names that differ only in case are one name on the side (a share
        // with Samba's default, a cloud account): the pass leaves such names
        // out instead of letting one file overwrite the other.
        bool ignoresCase = false;
        // The engine never writes the side itself: the work for it goes as
        // orders to the computers of a group, which carry them out (the peer
        // link). Its pass trades trees and orders over the link, and the
        // automatic reports go to the group the same way.
        bool ordersToGroup = false;
        // The side's table holds a tree that another computer sent, with no
        // file of this computer behind it (the peer link). The comparison
        // renames nothing on it for case and reads no bytes through it, and
        // it always compares against the source's baseline: the table starts
        // afresh every session, the source's baseline does not.
        bool holdsReceivedTree = false;
        // The names the side can hold (PathGuard::Names): a local tree any
        // name, a share Windows names only, the rest names that read alike
        // on every system. A name one side of a job cannot hold is left out
        // of the pass; a local tree on FAT holds Windows names only, as its
        // scan finds (Folder::windowsNamesOnly).
        PathGuard::Names names = PathGuard::Names::Portable;
        ChangeWatch changes = ChangeWatch::ReportsChanges;
    };

    // A copy that replaces a file, complete and stamped under a temporary
    // name in the target's folder and not yet at its own name: the pass
    // flushes the batch's copies to stable storage first and only then puts
    // each in place, so that a power cut never leaves a replaced file empty.
    // Dropped unpublished, it takes its temporary file with it.
    class Staged
    {
    public:
        // flushThrough: a descriptor on the copy's file system through which
        // the batch flushes it (the side's root, shared by many copies),
        // or null to flush it through its own folder.
        Staged(std::shared_ptr<Descriptor> folder, QByteArray temporary, QByteArray finalName,
               std::function<FileUtils::CopyResult(int folder, QString *error)> publish,
               std::shared_ptr<Descriptor> flushThrough = nullptr);
        ~Staged();
        Staged(const Staged &) = delete;
        Staged &operator=(const Staged &) = delete;
        // The descriptor of the copy's folder, open while this lives.
        int folder() const { return folderFd->get(); }
        // Where the batch's flushes reach the copy (flushThrough, or the
        // folder), and whether that is the side's root.
        int flushFolder() const { return through ? through->get() : folderFd->get(); }
        bool sharesRoot() const { return bool(through); }
        const QByteArray &temporary() const { return name; }
        const QByteArray &target() const { return finalName; }
        // Puts the copy in place, with the look at the target just before;
        // any result but CopyDone leaves the target as it was.
        FileUtils::CopyResult publish(QString *error);

    private:
        std::shared_ptr<Descriptor> folderFd;
        std::shared_ptr<Descriptor> through;
        QByteArray name;
        QByteArray finalName;
        std::function<FileUtils::CopyResult(int folder, QString *error)> put;
        bool done = false;
    };

    // A copy that went to its name at once in a local tree (it replaced
    // nothing), as it stood then: the flush of its batch reaches it by its
    // path, and a batch whose flush failed removes it while it is still as
    // made, so that the next pass copies it again.
    struct Placed
    {
        QString relPath;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 seconds = 0;
        qint64 nsec = 0;
        bool isValid() const { return !relPath.isEmpty(); }
    };

    // One whole-file transfer between a local file and the side.
    struct Transfer
    {
        QString relPath;
        // The local file read by an upload, or written by a download (a path
        // the caller has checked against its root).
        QString localPath;
        const std::atomic<bool> *abort = nullptr;
        // What the side wrote, when the transfer could tell without another
        // request (presence Present); the engine records it as it stands.
        Look written;
        QString error;
        // The folders this worker has checked or made on the side, so a
        // folder of many files is looked at once. A list comes in hash
        // order, so its files rarely come folder by folder.
        QSet<QString> foldersSeen;
        // The folders of a local tree this worker writes in and reads from,
        // reached from the root's descriptor and kept open for the next file
        // of the same folder (made and used by a local side).
        std::shared_ptr<FolderWalker> writing;
        std::shared_ptr<FolderWalker> reading;
        // The version of the sending file the scan saw (invalid: not known).
        FileUtils::ExpectedSource expected;
        // The version of the sending file the copy holds, where the copier
        // tells it: a copy whose source moved under it goes again as the
        // source then stands, and the record names what it carried.
        FileUtils::ExpectedSource carried;
        // Asked by the pass: a local receiving side leaves a complete copy
        // that replaces a file staged instead of putting it in place (a copy
        // to a free name goes there at once). A side that writes elsewhere
        // leaves staged null.
        bool stage = false;
        std::unique_ptr<Staged> staged;
        // Set by a local receiving side for a copy that went to its name at
        // once.
        Placed placed;
        // The folders of this worker's copies (relative to the receiving
        // root) that lie on the root's file system, as the receiving local
        // side found them.
        QHash<QString, bool> foldersOnRoot;
    };

    DestinationSide(const SyncEntry &entry, const Traits &traits, QObject *parent = nullptr);
    ~DestinationSide() override;

    virtual const Traits &traits() const { return kindTraits; }
    // The side's folder-state database; null until the side installed one.
    virtual Folder *database() const { return table; }
    // The root as the engine's lines show it, ending in "/" (a vault's is
    // "/", a cloud account's the job's folder in the account).
    virtual QString root() const = 0;
    // A path of the side as the page shows it.
    virtual QString shown(const QString &relPath) const = 0;
    // The record's destination path as the side uses it (a flash drive's
    // without a leading "/"); the engine keeps its record in step.
    virtual QString destinationPath() const { return job.destinationPath; }

    // Life. open makes the connection and installs the database; it is
    // called once, after the engine has connected the side's signals.
    virtual void open() = 0;
    // New settings of the same kind; old is the record before.
    virtual void applySettings(const SyncEntry &old, const SyncEntry &entry);
    // The end of the job's thread: connections close, a vault saves and
    // closes.
    virtual void close() {}
    // The start of a pass (a flash drive's database follows its mount point).
    virtual void preparePass() {}
    // Removes old trash versions beyond what the job keeps; nothing on a side
    // that keeps no versions.
    virtual void pruneVersions() {}

    // The emptiness and identity check: the side can be used now. baseline
    // holds the tables both sides agreed on; a side that lists empty while
    // the baseline holds entries, or that is no longer the folder it was at
    // the last completed pass, is not available. why receives the reason for
    // the page (empty for the common "not available"). fromHeartbeat: the
    // heartbeat asks, and a side that reconnects may do so at a modest rate.
    virtual bool available(bool fromHeartbeat, const Folder &baseline, QString *why) = 0;
    // After a completed pass: this is the folder the baseline belongs to.
    virtual void rememberIdentity() {}
    virtual void forgetIdentity() {}
    // Makes the side's changes durable before any record of the job names
    // them (a vault saves its index, a local tree flushes its file system);
    // false when that failed: the changes since the last commit are then
    // not recorded (the engine puts its tables back to the last record, so
    // nothing the side did not keep counts as done), and commitError() says
    // why for the page.
    virtual bool commitChanges() { return true; }
    // The same before a change report's records go into the state journal
    // (the state file itself waits for a later write): what the side keeps
    // whole beside the state file may wait for that write too.
    virtual bool commitReport() { return commitChanges(); }
    virtual QString commitError() const { return QString(); }
    // Whether a batch's copies are on stable storage, so that the journal
    // may vouch for them.
    enum class Secured
    {
        Yes,
        // They stand, but are not yet kept (a vault that could not save):
        // the journal does not vouch for them, and the side's commit before
        // the state is written decides.
        NotYet,
        // They may not have reached the disk: every copy of the batch
        // counts as failed, the staged ones are dropped, and those that
        // went to their names go with removeLost.
        Lost
    };
    // Makes the copies of one batch durable: placed went to their names at
    // once, staged wait under temporary names for publish. A side whose
    // copies are whole where they stand once the transfer returned (a
    // share, an account) has nothing to do. Job's thread, with no copy of
    // the side running.
    virtual Secured secureCopies(const std::vector<const Placed *> &placed,
                                 const std::vector<const Staged *> &staged, QString *error)
    {
        Q_UNUSED(placed);
        Q_UNUSED(staged);
        Q_UNUSED(error);
        return Secured::Yes;
    }
    // Removes the copies of a batch that could not be secured, while each
    // is still as made, so that the next pass copies them again.
    virtual void removeLost(const std::vector<const Placed *> &placed) { Q_UNUSED(placed); }
    // A copy stands, for every later look, once the transfer returned; a
    // vault's is named by no index until a save.
    virtual bool copiesStandOnceMade() const { return true; }
    // The staged copies that went to their names: their names reach the
    // disk where a later flush would not carry them. False when that failed.
    virtual bool securePublished(const std::vector<const Staged *> &published)
    {
        Q_UNUSED(published);
        return true;
    }
    // Before every rescan of the side's table, in a pass or between two;
    // true when what the rescans leave out changed since the last call.
    virtual bool prepareScan() { return false; }
    // The last scan read the whole side (a failed listing is no deletion).
    virtual bool scannedWhole() const = 0;
    // For the page: why the last scan could not read the side, or what a
    // scan that completed left out (folders it could not list); empty when
    // there is nothing to say.
    virtual QString scanNote() const { return QString(); }
    // A side that lists nothing at all, as the empty mount point of an
    // unmounted volume does.
    virtual Answer listsEmpty() = 0;
    // After a failed transfer: the side still answers at all. A share or a
    // cloud account is reached anew for the answer (a fresh session, a new
    // request), so a "no" means that a reconnect failed too.
    virtual bool stillAnswers() { return true; }
    // For the page, when a pass stops because the side no longer answers:
    // what stopped answering, by name, and that the rest comes later.
    virtual QString lostText() const;
    // Why the side takes no further copy into it while it still lists and
    // hands out files (a full cloud account); empty while it takes them. At
    // the first refusal the copies into it stop, and the rest of the pass
    // (the copies out of it, the questions) goes on.
    virtual QString refusesCopiesIn() const { return QString(); }

    virtual Look lookUp(const QString &relPath) = 0;
    // Makes the folder and its missing parents; true when a folder stands
    // there afterwards.
    virtual bool makeFolder(const QString &relPath) = 0;
    // Whether a name is used somewhere else: Present, Absent, or CannotTell
    // with the reason in why.
    using NameTaken = std::function<Presence(const QString &relPath, QString *why)>;
    // Renames the file to a conflict name that is free on the side and, by
    // takenElsewhere (may be empty), on the other side of the job, so the
    // copy it names never meets another file when it travels; the name
    // taken, relative to the root, goes into conflict. A name that one of
    // the looks cannot tell free ends the attempt: false, with the look's
    // reason in why (where given).
    virtual bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                                QString *why) = 0;
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere)
    {
        return conflictRename(relPath, conflict, takenElsewhere, nullptr);
    }
    bool conflictRename(const QString &relPath, QString *conflict)
    {
        return conflictRename(relPath, conflict, NameTaken(), nullptr);
    }
    // A candidate's use by a look of this side, then (where free here) by
    // takenElsewhere; a look that cannot tell gives its reason to why.
    static Presence nameUse(const Look &here, const QString &candidate, const NameTaken &takenElsewhere,
                            QString *why)
    {
        if (here.presence == Presence::CannotTell) {
            if (why)
                *why = here.error;
            return Presence::CannotTell;
        }
        if (here.presence == Presence::Present || !takenElsewhere)
            return here.presence;
        return takenElsewhere(candidate, why);
    }
    // Copies t.localPath onto the side at t.relPath, replacing what stands
    // there only when the whole file arrived.
    virtual FileUtils::CopyResult upload(Transfer &t) = 0;
    // Copies t.relPath of the side into t.localPath, the same way.
    virtual FileUtils::CopyResult download(Transfer &t) = 0;
    // How many copies of a list may run at once (each on a thread of its
    // own); 1 runs them one after another on the job's thread. More than 1
    // promises that the members named at the top of this file may run on
    // that many threads at once.
    virtual int copyWorkers(bool keepVersions) const;

    // Deletion answers. A path is checked first; then the entry found is
    // compared with the table; remove deletes what stands there (a file may
    // first go into the side's trash) and is true once nothing is left.
    virtual PathCheck checkPath(const QString &relPath) const = 0;
    // Every file below the folder is what the side's table recorded.
    virtual Answer folderMatchesRecord(const QString &relFolder) = 0;
    virtual bool remove(const QString &relPath, bool isFolder) = 0;
    // What removeIfSynced found and did.
    enum class Removal
    {
        Removed,    // it stood and is gone, or nothing stood there
        WrongKind,  // a folder stands where a file was proposed, or the reverse
        Unsynced,   // it is not what the table recorded (changed since the scan)
        CannotTell, // the side could not look, or could not read a folder whole
        Failed      // the removal itself failed
    };
    // A deletion answer's whole work on the side: the look, the comparison
    // with the table and the removal (with the version kept where the job
    // keeps them). Here through lookUp, folderMatchesRecord and remove; a
    // side that can look and remove in one step (a local tree) does, so an
    // answered deletion costs one look and the removal.
    virtual Removal removeIfSynced(const QString &relPath, bool isFolder);
    // A file of a run of allowed removals and what became of it: its path
    // check, and (for a path inside the root) what the removal found and
    // did. Untried: the run stopped before it, nothing was done.
    struct FileRemoval
    {
        QString relPath;
        bool tried = false;
        PathCheck check = PathCheck::Inside;
        Removal removal = Removal::CannotTell;
    };
    // Checks and removes each of files as checkPath and then
    // removeIfSynced(relPath, false) do, until stop (may be empty) says to
    // stop, and leaves the results in files. Touches no table but to read
    // the side's own on the job's thread before it starts, so the caller
    // records the results afterwards. Here one after another; a local tree
    // spreads the folders over worker threads.
    virtual void removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop);
    // A run of answers (those carried out in one turn of the job's event
    // loop) begins and ends: a local side keeps the root's descriptor and
    // walks a folder once for the answers in it meanwhile.
    virtual void beginAnswers() {}
    virtual void endAnswers() {}

    // Records the entry in the side's database as it now stands (one more
    // look), or as written when the transfer said what it wrote.
    virtual void recordFile(const QString &relPath, int state, const Look *written = nullptr);
    virtual void recordFolder(const QString &relPath, int state);
    // The engine recorded a copy into this side from the sender's entry
    // (copiesKeepSenderTimes) rather than through recordFile.
    virtual void recordedFromSender(const QString &relPath) {}
    // A copy of relPath from this side was recorded on the other side.
    virtual void carriedAway(const QString &relPath) {}

    // Copies of this job's own that the journal could not vouch for (their
    // batch never reached the disk, or a power cut left them short): what
    // stands there, while it stays as scanned, is no one's version, so a
    // copy over it or a deletion of it keeps no trash version of it. Set on
    // the job's thread before any copy or removal runs; read by workers.
    virtual void markUnvouched(const QString &relPath, const FileEntry &asScanned);
    bool isUnvouched(const QString &relPath, const struct stat &st) const;

    // Just before a copy replaces relPath: what stands there is the version
    // the side's table recorded (size and modification time, at the side's
    // precision), or nothing stands there. Anything else (changed or appeared since the scan, or a
    // look that cannot tell) is not the comparison's to replace: false, with
    // the reason in why.
    bool targetIsAsScanned(const QString &relPath, QString *why);

    // The file at relPath holds the same bytes as the local file (for the
    // comparison of two files of one size and second); CannotTell where the
    // side cannot say without a copy, which keeps what the times decide.
    virtual Answer sameContents(const QString &relPath, const QString &localPath)
    {
        Q_UNUSED(relPath)
        Q_UNUSED(localPath)
        return Answer::CannotTell;
    }

    // The link of a side whose work goes as orders (Traits::ordersToGroup);
    // null for every other kind.
    virtual Network *peerLink() const { return nullptr; }
    // Renames an entry to a name that differs from it only in case, on a
    // side that ignores case; false when the side cannot (or did not).
    virtual bool renameCase(const QString &from, const QString &to, bool isFolder)
    {
        Q_UNUSED(from)
        Q_UNUSED(to)
        Q_UNUSED(isFolder)
        return false;
    }
    // The engine's stop flag, which a side whose scan runs request after
    // request reads between them.
    virtual void setStopFlag(const std::atomic<bool> *flag) { stopFlag = flag; }

signals:
    void detail(QString text);
    // type: a NoticeType.
    void notice(int type, QString text);
    void info(QString text);
    // The side installed a new database (the old one goes once the signal
    // has been handled); withBaseline: load the job's state file into it.
    void databaseInstalled(Folder *database, bool withBaseline);
    // Load the job's state file into the database (it was set up anew).
    void baselineWanted(Folder *database);
    // The side lost what its database knew (a vault reopened): the next pass
    // must be a full one.
    void wantsFullPass();

protected:
    // Takes ownership of database, drops the previous one and reports it.
    void install(Folder *database, bool withBaseline = true);
    // Drops the database without a report (a side that ends).
    void releaseDatabase();
    // Uses a database that someone else owns (the engine's source database).
    void useDatabase(Folder *database) { table = database; }

    SyncEntry job;
    const std::atomic<bool> *stopFlag = nullptr;

private:
    Traits kindTraits;
    Folder *table = nullptr;
    std::unique_ptr<Folder> owned;
    mutable std::mutex unvouchedLock;
    QHash<QString, FileEntry> unvouched;
};

// The destination side of the record's kind; null for a kind this build does
// not know, which is never available.
std::unique_ptr<DestinationSide> makeDestinationSide(const SyncEntry &entry);
using DestinationSideFactory = std::function<std::unique_ptr<DestinationSide>(const SyncEntry &)>;

// Sets up a database of the job with root and the record's include list,
// exclude list and name patterns: the one place where the record's filters
// reach the folder databases of both sides.
void setUpDatabase(Folder &database, const QString &root, const SyncEntry &entry);

// "/" appended unless the path ends with one (an empty path gives "/").
QString withSlash(const QString &path);

// The emptiness guard of a side whose every look costs a request (a share, a
// cloud account): a job folder that lists nothing although the baseline holds
// entries is not the folder that was synchronised, and reading it would
// propose every source file for deletion. While the guard holds, the
// heartbeat looks again every `rate` heartbeats; once the side lists its
// files it asks nothing more of the heartbeat. A pass asked for looks at once.
class EmptinessGuard
{
public:
    explicit EmptinessGuard(int rate) : rate(rate) {}
    // True when the side may be read. Otherwise *why receives the reason,
    // which describe makes from the side's answer when it looks.
    bool passes(bool fromHeartbeat, const Folder &baseline,
                const std::function<DestinationSide::Answer()> &look,
                const std::function<QString(DestinationSide::Answer)> &describe, QString *why);

private:
    const int rate;
    bool emptied = false;
    int countdown = 0;
    QString reason;
};
