#pragma once
// Local file operations of the sync: moving with replacement, conflict
// names, modification times with a read-back check, removal of files and folder trees, link
// helpers and the restore of a trash version. Free functions without state;
// they run on the caller's thread (a job's thread, or the GUI thread for the
// main window, the wizard and the restore dialog).
//
// Every path is an absolute local path with "/" separators unless said
// otherwise. The copies are in FileCopy.h and the flushes that make writes
// durable in FileFlush.h, which this header includes.

#include "core/FileCopy.h"
#include "core/FileFlush.h"
#include "core/Presence.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

struct stat;
struct timespec;

namespace FileUtils {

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
// The same where a look can fail: Present is a used name, Absent a free one.
// The first look that cannot tell ends the search with an empty name, so a
// side that stopped answering is not asked about thousands of numbers and a
// name it may hold is never taken for free.
QString freeConflictName(const QString &path, const std::function<Presence(const QString &)> &presence);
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
// Gives the open file fd, a copy before it gets its name, the sender's
// modification time (its nanoseconds where the file system keeps them) and
// permission bits; a volume that stores the time by whole hours off is set
// once more with the difference. Failures are logged, never fatal.
void stampDescriptor(int fd, const struct timespec &wantedTime, mode_t wantedMode, const QString &path);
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
