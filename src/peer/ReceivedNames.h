#pragma once
// The names the peer link takes from other members and the names it writes
// for them: a path in a path order or a file announce must be a plain
// relative path that names nothing reserved (the trash folder, temporary
// copies), and every received file is written under a temporary name of its
// own beside its target until it is complete. Those temporary names carry a
// mark of their own among the reserved copy names, so the ones a crash left
// behind can be told from another copy's and removed at start.
//
// Free functions without state; any thread.

#include <QString>

namespace ReceivedNames {

// Why the path may not come from another member, or empty when it may: it
// must be a plain relative path, no segment a reserved name (in any case of
// its letters, for a folder that ignores case, where ".trashbin" is the
// trash), none longer than a file system takes.
QString problem(const QString &relativePath, bool ignoringCase = false);
inline bool isAcceptable(const QString &relativePath, bool ignoringCase = false)
{
    return problem(relativePath, ignoringCase).isEmpty();
}

// Whether the file system of root takes names that differ only in case for
// one (FAT, exFAT, most user-space file systems of a flash drive): a probe
// file is made in root, looked for under its upper-case name and removed.
// False with known false when root cannot tell (it cannot be written).
bool ignoresCase(const QString &root, bool *known);

// The temporary name (a name, not a path) a file received under the name
// target is written under, in the target's folder.
QString temporaryNameFor(const QString &target);
// The same beside target given as a path.
QString temporaryPathBeside(const QString &target);
// True for a file name (the last segment) that temporaryPathBeside makes.
bool isTemporaryName(const QString &name);

// Removes, below root, every file a received transfer left under its
// temporary name; every folder is reached from the root's descriptor without
// following a link, and every removal names its entry in its folder's
// descriptor. Returns how many went.
int removeStale(const QString &root);

} // namespace ReceivedNames
