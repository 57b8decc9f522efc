#pragma once
// Older versions of the files a pass overwrites or deletes on a local side,
// kept in numbered version folders of a trash folder inside the side's root
// (root/trash/1/rel is the newest version of rel). Stateless; runs on the
// job's thread. The restore of a version is FileUtils::recoverFile.

#include <QString>

class FolderWalker;

namespace TrashBin {

// Moves file (an absolute path inside root) into version 1, shifting the
// older versions up to keep (at most the count the job page offers) and
// dropping the oldest. A folder is never
// versioned. True when the file is now version 1; false for a folder, a
// missing file, a path outside root or a failed move, in which case the file
// stays where it was.
bool moveToTrash(const QString &root, const QString &trashName, const QString &file, int keep);
// The same for relPath below the walker's root, every folder reached through
// the root's descriptor and every move made between folder descriptors, so a
// folder swapped for a link meanwhile never leads a version out of the root.
bool moveToTrash(FolderWalker &root, const QString &trashName, const QString &relPath, int keep);

// Makes the version folders 1 … keep (none for keep 0), keep never above the
// count the job page offers. Versions are never
// removed here: another job may share the trash folder and keep more, or
// other files, so a job with versions off leaves the trash folder alone, and
// a surplus folder above keep goes only when it holds no file.
void prune(const QString &root, const QString &trashName, int keep);

} // namespace TrashBin
