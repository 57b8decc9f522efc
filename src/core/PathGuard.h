#pragma once
// The one gate for relative paths that come from outside (share and cloud
// listings, vault folders, a peer's tree or orders, deletion requests, include
// lists): nothing reaches the disk until it has passed here.

#include <QString>

namespace PathGuard {

// Which names a place can hold. A local tree takes any name but "/" and NUL;
// a name from outside (a listing, a peer's tree, a vault) passes the
// portable rules, since the other end may read "\\" as a separator and
// "c:" as a drive; a share or a FAT volume holds Windows names only.
enum class Names
{
    Posix,
    // Also no "\\" anywhere and no letter and ":" at the start.
    Portable,
    // Also none of : * ? " < > | or a control character, no segment ending
    // in "." or a blank, and no device name (CON, PRN, AUX, NUL, COM1-9,
    // LPT1-9, with or without an extension), which such a side refuses, or
    // shows only under another (8.3) name.
    Windows
};

// True when the text is a plain relative path: not empty, "/" separated, no
// empty, "." or ".." segment, no leading "/", no NUL, and a name the place
// can hold (see Names). Posix is the least a path must be to be joined to a
// root: it then stays inside the root whatever the other rules say.
bool isSafeRelativePath(const QString &relativePath, Names names = Names::Portable);

// The name for the page and the log: characters that do not show
// (control characters) and a backslash as a backslash and three octal
// digits of each byte, "back\134slash.txt", so that two names never look
// alike.
QString escapedName(const QString &relativePath);

// Whether a name has the form a Windows server gives a name it cannot show
// (an 8.3 name: at most eight characters with a "~" in them, and an
// extension of at most three), "AQZNE5~G", "N9H3ZF~1.TXT".
bool looksLikeShortName(const QString &name);

// A root that may be used: not empty and absolute ("/" alone is refused).
bool isUsableRoot(const QString &root);

// Joins root and relative path. Returns an empty string when the relative path
// is unsafe, the root is not usable, or the canonical form of the nearest
// existing parent lies outside the canonical root (a symbolic link inside the
// root pointing elsewhere). The result uses the root as given, "/" separated.
// The relative path passes isSafeRelativePath with Names::Posix: the root is
// a local folder.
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
