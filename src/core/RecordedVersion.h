#pragma once
// The version of a file a side's table recorded at a path: what a write may
// replace, and what a removal may remove. Every side builds it here from its
// table and compares what stands there with it here, so the rule and its
// refusal read the same on every kind; each side keeps only its own last
// step (a rename aside on a share, the locked replace in the vault, the
// revision on a cloud account).

#include <QDateTime>
#include <QString>

class FileEntry;
class Folder;

struct RecordedVersion
{
    bool present = false; // false: the scan saw no file there
    qint64 size = 0;
    qint64 second = 0; // whole seconds since 1970, UTC
    // Within the second, where the side keeps it; -1 where it keeps whole
    // seconds or the record does not say.
    qint32 nsec = -1;
    quint64 inode = 0; // 0: none known

    // Whether a file of this size and time (and inode, where both know one)
    // is the recorded version. Times compare at the side's precision: the
    // nanoseconds in steps of step where both carry them (0: whole seconds).
    // A time that lists exactly on the second matches a record within it,
    // for a server that keeps whole seconds lists every time so.
    bool holds(qint64 size, qint64 second, qint32 nsec, qint32 step, quint64 inode = 0) const;
    bool holds(qint64 size, const QDateTime &modified, qint32 nsec, qint32 step, quint64 inode = 0) const;
};

// A time's whole second as a side that keeps steps of step seconds stores
// it (rounded down, as FAT and a share listing FAT's times do).
qint64 keptSecond(qint64 second, int step);
// The same for a valid time; -1 for an invalid one.
qint64 keptSecond(const QDateTime &time, int step);

// Two whole seconds whole hours apart, within the span of the world's time
// zones: what a volume that keeps local times (FAT, exFAT) shows of one
// time after a change of the zone or of summer time.
bool wholeHoursApart(qint64 a, qint64 b);

// What table recorded at relPath. Without anyState, nothing for a record the
// last scan marked Deleted: a file found there now is not the scan's to
// replace, and a share's upload, which checks its target that way just
// before its rename, refuses it as appeared. With anyState, the record
// whatever its state: the looks before a write on shares, vaults and
// accounts (DestinationSide::targetIsAsScanned, a vault's upload,
// CloudSide::targetMatchesRecord) and a share's removal take it, so a file
// standing again exactly as the table last knew it may be replaced, and
// anything else there is refused as changed.
RecordedVersion recordedVersion(const Folder *table, const QString &relPath, bool anyState = false);
RecordedVersion recordedVersion(const FileEntry &entry);

// The refusals of a write or removal that meets something other than the
// recorded version: one text each, on every kind.
namespace Refusal {
QString changed();    // another version stands there
QString appeared();   // a file stands where the scan saw none
QString cannotLook(); // the look failed
QString notRemoved(); // the removal's form of changed()
} // namespace Refusal
