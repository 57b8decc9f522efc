#pragma once
// Which folder a job's root really is: the file system it lies on (its UUID,
// or the kernel's file-system id), its inode and device, and for a folder on
// a flash drive the drive's mount from the flash-drive table.
// A pass takes the identity of both roots at its start and compares it
// around each batch of copies (and with each root descriptor a copy worker
// opens), so a volume unmounted under a running pass stops it; the
// engine keeps the identities of the last completed pass, with the mount
// points found below each root then, in a small file of its own beside the
// job's state file (RootIdentityStore), so that a bare mount-point folder met
// after a restart is not taken for a folder the user emptied.
//
// Value types and free functions without state; any thread (the engine uses
// them on the job's thread).

#include "core/FileEntry.h"

#include <QString>
#include <QStringList>

struct RootIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    // A folder on a flash drive: the drive's serial and the device of its
    // mount ("major:minor") from the table when the identity was taken;
    // both empty for a plain folder.
    QString driveSerial;
    QString mountDevice;
    // The file system: its UUID as udev knows it, and the statfs id (in
    // hex); each empty when not known (or for an identity kept before they
    // were recorded). A disk that comes back under another device (another
    // loop device, sdc for sdb) keeps them.
    QString fileSystemUuid;
    QString fileSystemId;

    bool isValid() const { return inode != 0; }

    // The folder at path now (links to it followed); invalid when there is
    // no folder.
    static RootIdentity of(const QString &path);
    // A folder on the flash drive with this serial; invalid unless the drive
    // is in the table, mounted, and the folder lies on its volume (not on the
    // folder the volume is mounted on).
    static RootIdentity ofFlashDrive(const QString &path, const QString &serial);

    // Whether now names the same folder as this identity, taken earlier. A
    // plain folder: the same inode on the same file system (by its id where
    // both identities know it, by the device otherwise). A flash-drive
    // folder: the same
    // drive, its folder on the mounted volume (ofFlashDrive vouches for
    // that). Neither device nor inode is compared there: a drive plugged in
    // again may get the device number it had, while its file system (FAT)
    // numbers the folders anew at each mount, so a mount cannot be told
    // from the next one by them.
    bool sameFolder(const RootIdentity &now) const;
    // Whether now can be told from this identity only by what the folder
    // holds: a plain folder on a file system with neither a UUID nor an id
    // of its own (FUSE) gets another device at every mount, and one that
    // numbers its own nodes another inode for the folder too, so neither
    // tells a mount of the same folder from another folder.
    bool toldByHoldingsOnly(const RootIdentity &now) const;
    // A flash-drive folder now on another file system than at the last sync
    // (the drive formatted again), by the UUIDs where both are known.
    bool onOtherFileSystem(const RootIdentity &now) const;
    bool operator==(const RootIdentity &other) const;
    bool operator!=(const RootIdentity &other) const { return !(*this == other); }

    // For log lines: "device 8:1 inode 1234" (and the file system, the drive).
    QString describe() const;
    // What tells now from this identity, for the page: the file system, the
    // folder (made anew), the drive; empty when sameFolder.
    QString whatChanged(const RootIdentity &now) const;
};

// What a root holds of a record's files: of at most limit of them (those
// with the lowest paths), how many stand below root as recorded (a file of
// the recorded size and modification second, as the volume keeps the
// second: FAT's even one, whole hours off where it keeps local times) and
// how many were looked at.
struct RootHoldings
{
    int looked = 0;
    int asRecorded = 0;
    // None of those looked at is there as recorded.
    bool holdsNone() const { return looked > 0 && asRecorded == 0; }
    // Most of them are there as recorded (or the record holds no file).
    bool holdsMost() const { return looked == 0 || asRecorded * 2 > looked; }
};
RootHoldings holdingsOf(const QString &root, const FileEntryList &files, int limit = 16);

// What the engine keeps of its two roots between passes.
struct JobRoots
{
    RootIdentity source;
    RootIdentity destination;
    // Folders below each root (relative, "/" separated) that were mount
    // points of their own at the last completed pass.
    QStringList sourceMounts;
    QStringList destinationMounts;

    bool operator==(const JobRoots &other) const;
    bool operator!=(const JobRoots &other) const { return !(*this == other); }
};

namespace RootIdentityStore {

// The file beside the state file: the state file's path with ".roots".
QString pathFor(const QString &stateFile);

// Reads the file into roots. False when there is none (roots left empty,
// error empty) or when it does not read back cleanly (roots left empty,
// error says why; such a file is never trusted).
bool read(const QString &path, JobRoots *roots, QString *error = nullptr);
// Writes the file (owner-only) to a temporary name and renames it over the
// old one; on failure the old file stays and error says why.
bool write(const QString &path, const JobRoots &roots, QString *error = nullptr);
// Removes the file (the job starts again as a new job); true when none is left.
bool remove(const QString &path);

} // namespace RootIdentityStore

// The mount points strictly below folder, relative to it, from the kernel's
// mount table (mountInfo): a volume mounted inside a job's root. Sorted.
QStringList mountPointsBelow(const QString &folder,
                             const QString &mountInfo = QStringLiteral("/proc/self/mountinfo"));
