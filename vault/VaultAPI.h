#pragma once
// The outward interface of the vault library: plain functions over opaque
// vault and file handles, UTF-8 texts and a caller-provided record. Every
// function answers with one of the result codes below (XEL_NO_ERROR on
// success); reads and writes return a byte count or -1. Handles are checked against the
// ones this interface handed out, so an unknown or closed handle is an error.
// One vault object serves each vault folder in the process: a second open of
// the same folder with the right password returns a counted handle to it, and
// only the last close saves and unloads it, once the calls still running on
// it have ended. Callable from any thread: an item that a call finds stays
// until the call ends, whatever other threads delete meanwhile. A file handle
// is used by one thread at a time; each open is a handle of its own, with its
// own position, so several threads may read one file at once.

#include <QtGlobal>

#include <cstddef>

namespace Coffrex {
class XELVault;
class XELOpenFile;

// The result codes. Every failure inside the library, an unexpected one too,
// reaches the caller as one of them; only XEL_ITEM_NOT_FOUND says that nothing
// stands at a path, so a caller may read every other failure as "cannot tell",
// never as "absent".
enum XELErrorCode
{
    XEL_NO_ERROR = 0,
    // Also every failure the library did not name (an unexpected exception).
    XEL_GENERAL_ERROR = 1,
    XEL_DISK_FULL = 2,
    XEL_INVALID_FILENAME = 3,
    XEL_FILE_EXISTS = 4,
    XEL_CANNOT_ENCRYPT = 5,
    XEL_CANNOT_COPY = 7,
    // No item stands at the path (nor at a folder on the way to it), and
    // every index on the way was read.
    XEL_ITEM_NOT_FOUND = 8,
    XEL_DESTINATION_MISSING = 9,
    // An unknown or closed handle, or a null out-pointer.
    XEL_INVALID_POINTER = 10,
    XEL_WRITE_PROTECTED = 11,
    XEL_WRONG_KEY = 12,
    XEL_ITEM_LOCKED = 13,
    XEL_CANNOT_WRITE = 14,
    XEL_CANNOT_READ = 15,
    XEL_CANCELLED = 16,
    XEL_VAULT_NOT_FOUND = 17,
    XEL_ENCRYPTION_ERROR = 18,
    XEL_ACCESS_DENIED = 19,
    XEL_FILE_NOT_FOUND = 20,
    // Another program holds the vault open for writing.
    XEL_VAULT_IN_USE = 21,
    // A folder index that the vault's key opens no longer reads back (the
    // vault's own index proved the key, so this is no wrong password).
    XEL_DAMAGED_INDEX = 22,
    // What stands at the target of a replace is not what the caller expected
    // there (it changed, or appeared, since the caller looked).
    XEL_TARGET_CHANGED = 23,
    // The vault's lock file is no plain file (a folder or a link stands at
    // its name), so no program can hold the vault for writing.
    XEL_LOCK_UNUSABLE = 24,
};
} // namespace Coffrex

using VaultHandle = Coffrex::XELVault *;
using VaultFileHandle = Coffrex::XELOpenFile *;

// One folder entry, 544 bytes in the machine's (little-endian) order.
struct VaultEntryInfo
{
    char name[512]; // UTF-8, NUL-terminated, cut to at most 511 bytes on a whole character
    quint8 isFolder;
    quint8 padding[7];
    qint64 size;
    quint64 modified; // seconds since 1970 UTC, 4294967295 when invalid or out of 32 bits
    quint64 created;
};
static_assert(sizeof(VaultEntryInfo) == 544, "VaultEntryInfo is 544 bytes");
static_assert(offsetof(VaultEntryInfo, isFolder) == 512, "isFolder at 512");
static_assert(offsetof(VaultEntryInfo, size) == 520, "size at 520");
static_assert(offsetof(VaultEntryInfo, modified) == 528, "modified at 528");
static_assert(offsetof(VaultEntryInfo, created) == 536, "created at 536");

// One program writes a vault at a time: the first open of a folder in this
// process takes the vault's writer lock (a flock that its process holds until
// the last close, and that goes with the process if it dies). An open that
// finds the lock held by another program still reads, but every change, save
// and write open on that handle is refused with XEL_VAULT_IN_USE.
int vapiOpenVault(VaultHandle *vault, const char *folder, const char *password);
// The open of a caller that will write: XEL_VAULT_IN_USE and nothing touched
// when another program holds the vault. Also removes what crashes left behind (our
// temporary files, data and index files no index names), when the vault on
// disk can be read whole. A sweep that cannot run is only logged.
int vapiOpenVaultForWriting(VaultHandle *vault, const char *folder, const char *password);
int vapiCloseVault(VaultHandle vault);
// Whether this program still holds the vault's writer lock at its folder's
// path. False for a vault only read, and from the moment the folder at that
// path is no longer the vault that was opened (moved aside and another put in
// its place, or its lock file removed): nothing more is written or saved
// there through this handle, whose holder closes it and opens what stands
// there now. A close of such a vault saves nothing.
bool vapiHoldsItsFolder(VaultHandle vault);
bool vapiNeedsSaving(VaultHandle vault);
int vapiSaveVaultIndex(VaultHandle vault);
// Saves only once at least maxChanges changes wait or the oldest has waited
// maxSeconds; XEL_NO_ERROR when nothing was due or the save succeeded. Whatever is not yet
// saved is lost in a crash, but what is on disk always reads back whole.
int vapiSaveVaultIndexIfDue(VaultHandle vault, unsigned int maxChanges, unsigned int maxSeconds);
// The number of changes made since the last save (0 for an unknown handle).
unsigned int vapiUnsavedChanges(VaultHandle vault);
// The vault paths of folders whose index file was missing and that therefore
// read as empty, each reported once: a malloc'ed block of NUL-terminated
// UTF-8 paths, then one more NUL, released by the caller with free.
int vapiTakeMissingIndexes(VaultHandle vault, char **paths, unsigned int *count);
// The vault paths of files listed since the last call with fewer bytes than
// were written to them, because their data file was cut short or removed on
// the disk (a listing and a read give what is left). Packed as for
// vapiTakeMissingIndexes.
int vapiTakeShortFiles(VaultHandle vault, char **paths, unsigned int *count);
// The vault paths of the folders marked lost: their index was missing, so
// what they held is unknown (they list only what was put back since). The
// mark stays on the disk across opens, no empty index replaces the missing
// one and the sweep removes no data file while any folder is marked. Packed
// as for vapiTakeMissingIndexes.
int vapiGetLostFolders(VaultHandle vault, char **paths, unsigned int *count);
// The caller has put back everything it has for the lost folder at path:
// the next save writes its index, even an empty one, and then drops the mark.
// XEL_NO_ERROR also for a folder not marked; XEL_ITEM_NOT_FOUND when no folder
// is at the path.
int vapiFolderRefilled(VaultHandle vault, const char *path);
// Whether every character of the password reaches the key: the key is made
// from the password's Latin-1 bytes, and other characters all become "?",
// so two such passwords can open the same vault. Callers say so where the
// password is entered; the derivation stays, as vaults depend on it.
bool vapiPasswordKeepsEveryCharacter(const char *password);
// The array is allocated with malloc and released by the caller with free.
int vapiGetDirectoryList(VaultHandle vault, const char *path, VaultEntryInfo **entries, unsigned int *count);
// The record of the item at path (info may be null for a look only):
// XEL_ITEM_NOT_FOUND when nothing stands there, any other failure when the
// way to it could not be read (a damaged index is no missing item).
int vapiGetFileInfo(VaultHandle vault, const char *path, VaultEntryInfo *info);
// What tells one version of an item from another: the id of its data file.
// Every write that replaces a file's contents (a truncating open, a file put
// in place) makes a new one, and an append changes the size; a rename keeps
// it. The times cannot tell: the creation time is what the writer stamps,
// and both keep whole seconds only.
struct VaultItemRevision
{
    quint8 id[16];
};
// vapiGetDirectoryList with each entry's revision (the same index) from the
// same look; both arrays are allocated with malloc and released with free.
int vapiGetDirectoryRevisions(VaultHandle vault, const char *path, VaultEntryInfo **entries,
                              VaultItemRevision **revisions, unsigned int *count);
// vapiGetFileInfo with the item's revision (either may be null).
int vapiGetFileRevision(VaultHandle vault, const char *path, VaultEntryInfo *info,
                        VaultItemRevision *revision);
int vapiCreateDirectory(VaultHandle vault, const char *path);
int vapiDeleteDirectory(VaultHandle vault, const char *path);
int vapiDeleteFile(VaultHandle vault, const char *path);
// The caller's judgement of a file about to be removed: non-zero when it may
// go. Given the file's vault path (UTF-8) and its entry as a listing gives
// it; called while the library holds the item, so it must not call the
// library itself.
typedef int (*VaultRemovalCheck)(void *context, const char *path, const VaultEntryInfo *entry);
// Removes the file or folder at path in one step with the look at it: a file
// only when check says yes for it, a folder (with all it holds) only when
// check says yes for every file below it; nothing at or below it changes
// between the look and the removal. XEL_TARGET_CHANGED, and nothing removed,
// when check says no; XEL_ITEM_NOT_FOUND when nothing stands there;
// XEL_ITEM_LOCKED when a file at or below it is open.
int vapiDeleteItemIf(VaultHandle vault, const char *path, VaultRemovalCheck check, void *context);
int vapiRenameItem(VaultHandle vault, const char *path, const char *newName);
// What vapiReplaceFile may find at its target.
enum VaultReplaceRule
{
    VaultReplaceAnything = 0, // whatever file stands there goes
    VaultReplaceNothing = 1,  // only when nothing stands there
    VaultReplaceVersion = 2   // nothing, or the file of expected's size and creation second
};
// Gives the file at fromPath the name of toPath, in the same folder, in one
// step under that folder's lock, so nothing can change the target between
// the caller's look and the replace. A file there that the rule allows goes
// (its data file waits for the next save, as for any deleted item); anything
// else keeps the target and leaves the file under fromPath: XEL_TARGET_CHANGED
// when the target is not what the rule allows, XEL_FILE_EXISTS for a folder
// there, XEL_ITEM_LOCKED for a file open there.
int vapiReplaceFile(VaultHandle vault, const char *fromPath, const char *toPath, int rule,
                    const VaultEntryInfo *expected);
// The last step of a copy into the vault: gives the closed file at fromPath
// the times of its source (as vapiSetFileTime and vapiSetCreationTime do
// with seconds, unless seconds is NoVaultTime) and then the name of toPath
// as vapiReplaceFile does, in one step under the folder's lock. A target
// the rule refuses (XEL_TARGET_CHANGED, XEL_FILE_EXISTS, XEL_ITEM_LOCKED)
// leaves fromPath's item with the times set; the other refusals change
// nothing.
static const quint32 NoVaultTime = 0xFFFFFFFFu;
int vapiPlaceFile(VaultHandle vault, const char *fromPath, const char *toPath, int rule,
                  const VaultEntryInfo *expected, quint32 seconds);
int vapiSetFileTime(VaultHandle vault, const char *path, quint32 seconds);
// Sets the item's creation date to the given seconds since 1970 UTC, earlier
// or later (folders above move up to it when theirs is earlier).
int vapiSetCreationTime(VaultHandle vault, const char *path, quint32 seconds);
// Any number of opens for reading, or one for writing, stand on one file at a
// time: an open that would break that is refused with XEL_ITEM_LOCKED, as is
// a delete of an open file (or of a folder above one). A writer's contents,
// size and time become the item's at its close; a save before that names the
// item as it was.
int vapiOpenFile(VaultHandle vault, const char *path, int mode, VaultFileHandle *file);
qint64 vapiReadFile(VaultFileHandle file, char *buffer, int length);
qint64 vapiWriteFile(VaultFileHandle file, const char *buffer, int length);
int vapiCloseFile(VaultFileHandle file);

// The version of this vault library.
int vaultLibraryVersion();
