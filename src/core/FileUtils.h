#pragma once
// Local file operations of the sync: the block copy with its abort flag and
// numbered results, moving with replacement, conflict names, modification
// times with a read-back check, removal of files and folder trees, link
// helpers and the restore of a trash version. Free functions without state;
// they run on the caller's thread (a job's thread, or the GUI thread for the
// main window, the wizard and the restore dialog).
//
// Every path is an absolute local path with "/" separators unless said
// otherwise. A copy never exposes a half-written file under the final name:
// it writes a temporary file in the target's folder and renames it over the
// target only when every byte arrived. The flushes that make writes durable
// are in FileFlush.h, which this header includes.

#include "core/FileFlush.h"
#include "core/Presence.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

struct stat;

namespace FileUtils {

// Results of every whole-file copy: copy here, and the transfers of the SMB,
// vault and cloud back-ends (SMBFile, VaultFileUtils, CloudTransfer).
enum CopyResult
{
    CopyDone = 0,        // copied (or a link recreated), modification time applied
    CopySourceError = 1, // the source could not be opened, or a link could not be read or made
    CopyOpenError = 2,   // the destination could not be opened for writing
    CopyReadError = 3,   // a read of the source failed
    CopyWriteError = 4,  // a write of the destination failed (also the final rename)
    CopyAborted = 5,     // the abort flag was set
    // The source changed under each of the copy's tries: it is being written
    // all the time (a log, a mail store, a database, a virtual disk), and
    // nothing of it went in place.
    CopySourceMoving = 6
};

// How often a copier takes up a source that moved under its copy, within
// one transfer, before it gives up with CopySourceMoving.
constexpr int SourceMovingAttempts = 4;
// The tries of one copy: attempt sets moved when the source changed under
// it (and then left nothing in place); it is called again, after a wait
// that grows each time, until it ends without that, or SourceMovingAttempts
// tries have all met a moving source (CopySourceMoving). The abort flag
// (may be null) ends the waits (CopyAborted). Every copier that guards its
// source (SourceGuard) tries this way where what it records of the copy is
// what it wrote.
CopyResult retryWhileSourceMoves(const std::function<CopyResult(bool *moved)> &attempt,
                                 const std::atomic<bool> *abort);

// Whether a copy may replace what stands at its target.
enum class ExistingTarget
{
    Replace,
    // Something at the target (also one that appears while the copy runs)
    // is never replaced: the copy ends with CopyOpenError and leaves it.
    Keep
};

// Looks at what stands at a copy's target just before the copy replaces it
// (the entry itself, never what a link points to); false keeps it, and the
// copy ends with CopyOpenError: a file changed since the scan is not the
// version the comparison decided to replace.
using ReplaceCheck = std::function<bool(const struct stat &)>;

// The version of a source file a copy is meant to carry, as the scan saw it:
// a source that stands otherwise when the copy opens it is not copied (the
// record would name a version the copy does not hold). nsec -1: the second
// alone is compared.
struct ExpectedSource
{
    qint64 size = -1;
    qint64 seconds = 0;
    qint32 nsec = -1;
    bool isValid() const { return size >= 0; }
};

// Copies a file or a symbolic link from src to dst and gives dst the source's
// modification time (with its nanoseconds where dst's file system keeps
// them) and permission bits. The abort flag (may be null) is read before
// every block read and every block write, never written. On any result but
// CopyDone the previous dst is untouched and no temporary file is left.
//
// A copy is put in place only when it holds the source whole as it was
// when the copy began: after the last read the source is looked at again,
// and one whose size or modification time moved meanwhile (an edit in the
// middle of the copy) is not put in place. Such a copy is made again, as
// the source then stands (retryWhileSourceMoves), unless it is bound to the
// expected version: then it ends with CopyReadError, or CopySourceMoving
// when the source goes on changing, and the next pass tries again.
//
// With expected valid and carried null, a source that is not that version
// at the open is not copied (CopyReadError). With carried given, the copy
// may carry a later version than expected (the record then names carried,
// which a CopyDone fills with the size and time of the version it holds).
CopyResult copy(const QString &src, const QString &dst, const std::atomic<bool> *abort,
                ExistingTarget existing = ExistingTarget::Replace,
                const ExpectedSource &expected = ExpectedSource(), ExpectedSource *carried = nullptr);

// The same into the entry name of the folder dirFd: the target's folder is
// never reached by a path, so a folder swapped for a link cannot lead the
// copy elsewhere. With Replace, check (when given) decides about what stands
// at the target at the moment it would be replaced. expected and carried
// as for copy.
CopyResult copyAt(const QString &src, int dirFd, const QString &name, const std::atomic<bool> *abort,
                  ExistingTarget existing, const ReplaceCheck &check = ReplaceCheck(),
                  const ExpectedSource &expected = ExpectedSource(), ExpectedSource *carried = nullptr);

// The look at a source file when its copy began, and the look again after
// its last read: every copier (local, share, vault, account, peer link)
// publishes a copy only when the two agree and the bytes read are the size
// it began with. Any thread.
class SourceGuard
{
public:
    // False (errno set) when the open file cannot be examined.
    bool begin(int fd);
    // The same from a look the caller has just taken of the open file.
    void begin(const struct stat &atOpen);
    qint64 size() const { return sizeAtBegin; }
    // After the last read of the file at path, open as fd: true when it
    // still has the size and modification time it began with and bytesRead
    // is that size; otherwise false with the reason in why.
    bool stillAsBegun(const QString &path, int fd, qint64 bytesRead, QString *why) const;

    // The version the last guard of this thread found whole after the last
    // read of path (stillAsBegun true): what a copier that guards its source
    // on the caller's thread carried, for a caller that records it without
    // the copier's help. Invalid when none did since forgetCarried.
    static ExpectedSource lastCarried(const QString &path);
    static void forgetCarried();

private:
    qint64 sizeAtBegin = -1;
    qint64 seconds = 0;
    long nsec = 0;
};

// Fault knob for tests: called with the source's path after the last read of
// every copy, just before the source is looked at again (a test changes the
// source there, as an edit in the middle of a copy would). Null in normal
// runs. Copiers that look at a remote source again call noteLastRead.
void setAfterLastReadForTesting(std::function<void(const QString &source)> hook);
void noteLastRead(const QString &source);

// Renames `from` in the folder fromDir to `to` in the folder toDir, never
// over an existing `to` (false with errno EEXIST), on every file system
// (see the .cpp for those without a no-replace rename).
bool renameNoReplaceAt(int fromDir, const QByteArray &from, int toDir, const QByteArray &to);
// Puts the entry `from` of the folder dirFd at `to` in the same folder. With
// keep set, nothing that stands at `to` is replaced; otherwise what stands
// there is looked at just before and kept when check refuses it. False with
// errno set (EEXIST for a target kept).
bool publishAt(int dirFd, const QByteArray &from, const QByteArray &to, bool keep,
               const ReplaceCheck &check = ReplaceCheck());
// The temporary name (a name, not a path) a copy to name is written under.
QString temporaryNameFor(QString name);

// Makes at `to` a link with the target of the link `from`; neither replaces
// an existing `to` nor sets a time.
bool copySymLink(const QString &from, const QString &to);

// Moves a file or a link (a folder only to a free name), creating the
// folders that hold `to`. An existing file or link at `to` is replaced in one
// step; a folder at `to` is never replaced.
bool move(const QString &from, const QString &to);

// The conflict name of path ("docs/report(conflicted copy of user@host).txt"),
// of the same kind as path (relative or absolute). When isTaken reports the
// name as used, a number is added before the suffix until it is free, so a
// second conflict of the same file never meets the first one's copy. A name
// that would pass 255 bytes is shortened in its name part (then in its
// suffix), so the copy can always be made.
QString genConflictName(const QString &path, const std::function<bool(const QString &)> &isTaken);
// The same against the local disk: an absolute path is tested as it stands, a
// relative path below root when root is given; a relative path without root
// gets the plain conflict name.
QString genConflictName(const QString &path, const QString &root = QString());
// A conflict name for the relative path that is free below every one of the
// roots, so the copy it names can travel to the other side without meeting
// a file of the same name there.
QString genConflictName(const QString &relPath, const QStringList &roots);
// Whether the last segment of path has the form of a conflict copy (of any
// user and computer), so a pass can refuse to overwrite one.
bool isConflictCopyName(const QString &path);

// Sets the times of path and reads them back; when the stored second differs
// (a volume that rounds, such as FAT), sets once more with the difference.
// 0 on success, -1 on failure; an invalid time is never stamped.
int setModificationTime(const QString &path, const QDateTime &time);
// Sets access and modification time to time's whole seconds plus offset,
// on the entry itself (a link is not followed). 0 or -1.
int setFileTime(const QString &path, const QDateTime &time, int offsetSeconds);

// A file or a link is removed itself; anything else goes to removeDir.
bool remove(const QString &path);
// Removes a folder tree; links inside it are removed, never followed.
bool removeDir(const QString &path);
// Renames; fails when `to` exists.
bool rename(const QString &from, const QString &to);
// Creates the folder and all missing parents. False when it could not, with
// the reason in error; a file standing where a folder of the path goes is
// reported as such (a link to a folder counts as the folder).
bool mkPath(const QString &path, QString *error = nullptr);
// Makes the folder relPath below root, and the missing folders on the way,
// for a pass: the root itself is never made (a root that is missing, such as
// an unmounted volume, fails), no folder is made through a link, and a file
// in the way is reported as such. False with the reason in error.
bool makeFolderBelow(const QString &root, const QString &relPath, QString *error = nullptr);
// Whether a file name as the file system holds it (bytes) survives the
// conversion to text and back, so that a pass can name it again. A name
// that is not valid UTF-8 does not: two such names could become one key.
bool isCarriableName(const QByteArray &localName);
// True when the folder can be opened and lists no entry at all, as the
// empty mount point of an unmounted volume does.
bool listsEmpty(const QString &path);
// Anything at all stands at path, a dangling link included (one lstat).
bool entryExists(const QString &path);

// True for a temporary copy (by its name) whose writing process is gone:
// what a copy left behind when its process was killed, also when another
// process (this one included) has its id now, or the system was restarted
// since. A copy that a live process writes, this one included, is never a
// leftover.
bool isLeftoverTemporary(const QString &path);
// Removes the file at nativePath (the file system's bytes) when it is such a
// leftover; true when removed.
bool removeIfLeftover(const QByteArray &nativePath);
// Removes every such leftover below root, in the trash too; links are not
// followed and file systems mounted below root are not entered. Every folder
// is entered through its parent's descriptor and every removal is made in
// its folder's descriptor, so a folder swapped for a link meanwhile never
// leads the sweep out of the tree. Returns how many were removed; their
// paths go to removed when given.
int sweepTemporaries(const QString &root, QStringList *removed = nullptr);
// The same for the folder relFolder below root, reached from the root's
// descriptor without following a link (nothing when it is one).
int sweepTemporariesBelow(const QString &root, const QString &relFolder, QStringList *removed = nullptr);
// Removes each of the relative paths below root that is such a leftover,
// reached through folder descriptors as above. How many; their full paths
// go to removed when given.
int removeLeftoversBelow(const QString &root, const QStringList &relPaths, QStringList *removed = nullptr);
// The modification time of the entry itself (a link's own time), local time.
QDateTime lastModified(const QString &path);
bool isSymLink(const QString &path);
// The link's target as stored in the link (relative targets stay relative).
bool readSymLink(const QString &path, QString &target);
// Creates a link at linkPath to target; fails when linkPath exists.
bool createSymLink(const QString &linkPath, const QString &target);

// Whether two local files hold the same bytes, read through: Present when
// they do, Absent when they differ, CannotTell when either is no regular
// file (a link is not followed) or cannot be read.
Presence sameContents(const QString &a, const QString &b);

// Makes version n (1 newest) of file the live file again. file is the path
// below root with a leading "/", root the side's root (with or without a
// final "/"). The live file becomes version 1 and the versions 1 … n-1 shift
// to 2 … n. The live path always holds a file while this runs: the live
// content goes into version 1 first, then the chosen version is renamed over
// it. Any failed step is undone; false then, with nothing changed.
// The reason of a failure goes to error when given, in words for the user.
bool recoverFile(const QString &file, const QString &root, int n, QString *error = nullptr);

} // namespace FileUtils
