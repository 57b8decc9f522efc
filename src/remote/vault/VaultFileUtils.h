#pragma once
// The file operations of a job whose destination is a vault: block copies
// into and out of the vault with an abort flag, conflict names that are free
// in the vault, folders, renames, removals and item times. Everything goes
// through the vault library's outward interface on the vault the engine
// opened. By default the index is saved after each operation that changes
// the vault; a caller that makes many changes (a pass) sets a save policy
// instead, so a large folder is not rewritten after every file, and saves
// what is left with saveNow. The library keeps what is on disk whole after a
// crash either way; a change not yet saved is then lost, never half-kept.
//
// Neither copy ever puts half a file under the final name. A copy into the
// vault writes a new item under a temporary name beside the target, stamps
// it, and only when every byte is in does it take the target's name, in one
// step of the library that also looks at what stands there (so another job
// of this program writing the same vault cannot slip an edit in between the
// look and the replace); a refused or failed step leaves the old content.
// A copy out writes a temporary file in the local target's folder, gives it
// the mode of the file it replaces, stamps it, flushes it to the disk and
// renames it over the target.
//
// Owned by the job's engine. The copies (and the looks they make) may run on
// several threads at once; with copiesDeferSaves set they leave every save
// to the caller, who saves (saveIfDue, saveNow) on a thread that runs no
// copy, once the copies of a run have ended: a save that ran beside a copy
// would name the copy's unfinished item. Everything else runs on the job's
// thread. The vault handle is not owned; the engine opens and closes the
// vault.

#include "core/FileUtils.h"
#include "core/Presence.h"
#include "vault/VaultAPI.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

class VaultFileUtils
{
public:
    // The most a copy moves per call: a block that stays in the processor's
    // cache between the read, the cipher and the write. With 1 MiB blocks
    // each of the three went to memory, and on a busy machine a copy out
    // of the vault cost several times the CPU of dd's 64 KiB.
    static constexpr int BlockSize = 64 * 1024;

    explicit VaultFileUtils(VaultHandle vault);

    // Save the index only once maxChanges changes (and at least as many as
    // the policy's saves took before) or maxSeconds seconds have gathered
    // (0 and 0: after every change, the default).
    void setSavePolicy(int maxChanges, int maxSeconds);
    // Saves whatever is unsaved; false when the save failed.
    bool saveNow();
    // Saves when the policy says a save is due; false when the save failed.
    bool saveIfDue() { return saveIndex(); }
    // The copies into and out of the vault save nothing themselves (they
    // may run on several threads while the caller saves between runs).
    void setCopiesDeferSaves(bool defer) { copiesDeferSaves = defer; }

    // What a copy into the vault may replace at its target.
    struct Replaces
    {
        enum Rule
        {
            Anything,
            Nothing,
            // Nothing, or the file of this size and time (as modified() gives it).
            Version
        };
        Rule rule = Anything;
        qint64 size = 0;
        QDateTime modified;
    };
    // What a copy into the vault wrote: the size and the time it stamped
    // (invalid where the item kept the time of writing).
    struct Written
    {
        qint64 size = 0;
        QDateTime modified;
    };

    // Both copies end with CopyWriteError also for a failed replacement or
    // index save.
    // Copies the local file into the vault at vaultPath, creating the folders
    // on the way, and replaces the item that stood there only when the whole
    // file arrived and that item is one `replaces` allows (otherwise
    // CopyOpenError, with the reason in why when given); the item's time (see
    // modified) becomes the local file's modification second. The abort flag
    // (may be null) is read before every block.
    // When written is given and the copy is done, it receives what the copy
    // wrote, so the caller records the item without a look.
    // A local file that changed while it was read is never put in place; it
    // is read again as it then stands, a few times
    // (FileUtils::retryWhileSourceMoves), and the item then carries that
    // version's bytes and time. One that never holds still ends the copy
    // with CopySourceMoving, the target untouched.
    FileUtils::CopyResult copyToVault(const QString &localPath, const QString &vaultPath,
                                      const std::atomic<bool> *abort, const Replaces &replaces,
                                      QString *why = nullptr, Written *written = nullptr);
    // The same, replacing whatever file stands at the target.
    FileUtils::CopyResult copyToVault(const QString &localPath, const QString &vaultPath,
                                      const std::atomic<bool> *abort);
    // Copies the vault file to localPath (an absolute path the caller has
    // checked against its root) and gives it the item's time.
    // Whether the vault file holds the bytes of the local file: Present (the
    // same bytes), Absent (others), or CannotTell when either cannot be read
    // whole. Compared block by block
    // in memory, so nothing of the vault's plain text reaches a disk.
    Presence sameContents(const QString &vaultPath, const QString &localPath);
    FileUtils::CopyResult copyFromVault(const QString &vaultPath, const QString &localPath,
                                        const std::atomic<bool> *abort);

    // True when an item exists at the path.
    bool fileInfo(const QString &vaultPath) const;
    // The item's time as the engine sees it: its creation date, which a copy
    // in sets to the local file's time (an item written by others carries the
    // time it was written), the same time the vault folder database records.
    // Invalid when the item cannot be found or carries no usable time, so it
    // is never stamped.
    QDateTime modified(const QString &vaultPath) const;
    // Moves the item's modification date forward to time (the library never
    // moves it back). False for an invalid time or one outside 32 bits.
    bool setModificationTime(const QString &vaultPath, const QDateTime &time);

    // The conflict name of path (a vault path, or a path relative to the
    // vault's top folder; the result is of the same kind), numbered when the
    // plain name is already taken in the vault.
    QString genConflictName(const QString &path) const;

    // Create the missing folders that hold the file at vaultPath (mkPath) or
    // the folder vaultPath and its parents (mkDir). False when a folder could
    // not be made or a file stands where a folder is needed.
    bool mkPath(const QString &vaultPath);
    bool mkDir(const QString &vaultPath);

    // Removes the file or the folder tree at the path; false when nothing was
    // there or the removal failed.
    bool remove(const QString &vaultPath);
    bool removePath(const QString &vaultPath);
    // Removes the file or the folder tree at the path in one step with the
    // look at it: only when mayGo says yes for the file, or for every file
    // below the folder (given its vault path and its listing); nothing at or
    // below it changes between the look and the removal. Saves after it.
    enum class Removal
    {
        Removed,
        Refused, // mayGo said no: nothing was removed
        Absent,  // nothing stood there
        Failed   // the removal or the save failed, or the vault could not look
    };
    using RemovalCheck = std::function<bool(const QString &vaultPath, const VaultEntryInfo &entry)>;
    Removal removeIf(const QString &vaultPath, const RemovalCheck &mayGo);
    // Renames the item within its folder; refused when the name is taken.
    bool rename(const QString &vaultPath, const QString &newName);

    // Helpers shared with the vault folder database.
    // True for "/" followed by a plain relative path (no empty, "." or ".."
    // segment, no "\\", no NUL).
    static bool isVaultPath(const QString &vaultPath);
    // The vault path of a key relative to the vault's top folder.
    static QString vaultPathOf(const QString &key);
    // Looks the item up and fills info when it is present. Only the
    // library's "no such item" is Absent; a folder on the way that cannot be
    // read, a lock time-out or a closed handle is CannotTell.
    static Presence lookUp(VaultHandle vault, const QString &vaultPath, VaultEntryInfo *info);
    // The same look with the item's revision (VaultItemRevision's bytes), or
    // none where nothing stands there.
    static Presence lookUp(VaultHandle vault, const QString &vaultPath, VaultEntryInfo *info,
                           QByteArray *revision);
    static QByteArray revisionBytes(const VaultItemRevision &revision);
    // The item's creation time from its record; invalid when the record has none.
    static QDateTime entryTime(const VaultEntryInfo &info);
    // The record's name; empty when it is not a plain single name.
    static QString entryName(const VaultEntryInfo &info);

private:
    // One try of copyToVault; moved is set when the local file changed
    // under it (nothing went in place).
    FileUtils::CopyResult copyToVaultOnce(const QString &localPath, const QString &vaultPath,
                                          const std::atomic<bool> *abort, const Replaces &replaces,
                                          QString *why, Written *written, bool *moved);
    bool makeFolders(const QString &vaultPath, bool withLast, bool save = true);
    bool removeItem(const QString &vaultPath, bool quiet);
    // Whether the vault can hold the local time (seconds since 1970 UTC);
    // says so when it cannot, and the item then keeps the time of writing.
    static bool stampable(const QString &localPath, qint64 seconds);
    bool saveIndex();

    VaultHandle vault;
    int saveAfterChanges = 0;
    int saveAfterSeconds = 0;
    // The changes the saves of the policy took so far.
    qint64 changesSaved = 0;
    bool copiesDeferSaves = false;
};
