#pragma once
// The one gate for relative paths that come from outside (share and cloud
// listings, vault folders, a peer's tree or orders, deletion requests, include
// lists): nothing reaches the disk until it has passed here.

#include <QString>

namespace PathGuard {

// True when the text is a plain relative path: not empty, "/" separated, no
// empty, "." or ".." segment, no leading "/", no "\\", no NUL, no drive letter.
bool isSafeRelativePath(const QString &relativePath);

// A root that may be used: not empty and absolute ("/" alone is refused).
bool isUsableRoot(const QString &root);

// Joins root and relative path. Returns an empty string when the relative path
// is unsafe, the root is not usable, or the canonical form of the nearest
// existing parent lies outside the canonical root (a symbolic link inside the
// root pointing elsewhere). The result uses the root as given, "/" separated.
QString join(const QString &root, const QString &relativePath, QString *error = nullptr);

// join for a path that is about to be written (a copy, a new folder, a
// rename, a version move) or read to be sent: also refuses a path with a
// symbolic link in any segment below the root, even one that points inside
// the root, so nothing is ever written or read through a link. The last
// segment may be a link (a copy or rename replaces the link itself) unless
// linkAtEnd is false, as for a folder about to be made. The root itself may
// be reached through links.
QString joinForWrite(const QString &root, const QString &relativePath, QString *error = nullptr,
                     bool linkAtEnd = true);

// True when the absolute path lies inside the root (or is the root itself when
// allowRoot is set), comparing canonical paths of the nearest existing parents.
bool isInside(const QString &root, const QString &absolutePath, bool allowRoot = false);

// True when the two folders are the same, or one lies inside the other, once
// the links of their existing parts are resolved (parts that do not exist
// yet count as given). A job between two such folders would copy itself into
// itself on every pass. A path of which nothing exists counts as overlapping.
bool foldersOverlap(const QString &a, const QString &b);

} // namespace PathGuard
