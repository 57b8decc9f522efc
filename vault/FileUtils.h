#pragma once
// The vault library's own file-system helpers: dates, sizes and names of local
// files, the item-name rule, folder creation, removal with optional wiping,
// the atomic replacement of an index file and modification times. Stateless
// free functions, callable from any thread; none throws.

#include <QDateTime>
#include <QString>

namespace Coffrex {
namespace FileUtils {

QDateTime created(const QString &path);
QDateTime lastModified(const QString &path);
qint64 size(const QString &path);
QString fileName(const QString &path);
QString absolutePath(const QString &path);
bool makePath(const QString &path);

// 0 and notFat32 set (true unless the volume is FAT), 3 when the path leads
// to no volume, 2 when the volume cannot be asked; notFat32 is left untouched
// on failure.
int getFileSystemType(const QString &path, bool &notFat32);

// Without its dots the name has 1 to 255 characters and none of / \ : * ? < > | "
bool isValidFileName(const QString &name);

void removeDelayed(const QString &path, bool wipe);
// A symbolic link is removed itself; removal never follows one out of the folder.
bool removeFile(const QString &path, bool wipe);
bool removeDir(const QString &path, bool wipe);
// Overwrites a regular file's bytes once with random bytes and flushes them to
// the disk; false when the generator, the open or a write fails.
bool wipe(const QString &path);

// Renames source over target in one step (the target is never missing in
// between) and flushes the folder; false leaves the target as it was.
bool replaceFile(const QString &source, const QString &target);

// Flushes a folder's entries, or a file's bytes, to the disk; false when
// the open or the flush fails.
bool syncFolder(const QString &path);
bool syncFile(const QString &path);
// Flushes everything written to the file system that holds path.
bool syncFileSystem(const QString &path);

// 0, or the errno of the failed call.
int setModificationTime(const QString &path, const QDateTime &time);

} // namespace FileUtils
} // namespace Coffrex
