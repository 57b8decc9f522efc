#pragma once
// What a volume keeps of names and times, found by trying it rather than
// guessed from its file system's name: exFAT through exfat-fuse shows as
// plain "fuseblk" like NTFS, and a user-space file system keeps whatever its
// daemon keeps. The probe makes one file under a temporary name in the
// tree's root (which scans never record), stamps it, renames it, tries two
// names on it and removes it again.
//
// Answers are kept per device and root, so a volume is probed once while it
// stays mounted; a volume mounted again (a new device number) is probed
// again. Callable from any thread.

#include <QString>

namespace VolumeProbe {

struct Answer
{
    // False when the root could not be written (read-only, full, gone): the
    // rest is then the guess from the file system's type.
    bool probed = false;
    // Two names that differ only in case name one file.
    bool foldsCase = false;
    // Names Windows cannot hold (":", "?", a trailing dot) are refused.
    bool windowsNamesOnly = false;
    // Names outside ASCII are refused (fusefat).
    bool asciiNamesOnly = false;
    // A part of the second stamped reads back (to the step the volume keeps,
    // 100 ns on NTFS, 10 ms on exFAT, the nanosecond on most Linux file
    // systems).
    bool keepsSubSecond = true;
    // Modification times are kept in steps of this many seconds (2 on FAT).
    int secondsStep = 1;
    // A rename gives the file the time of the rename (fusefat), so a copy
    // placed under its name is stamped again there.
    bool renameStampsTime = false;
    // Times are kept in local time (FAT and exFAT): a change of the time zone
    // or of summer time moves every time by whole hours.
    bool localTimes = false;
    // The largest file the volume's file system holds, -1 when it sets no
    // limit a copy need know of (4 GiB less one byte on FAT32).
    qint64 largestFile = -1;
};

// The answer for the volume that holds root (a folder).
Answer of(const QString &root);

// Whether a whole second lies outside what FAT and exFAT can store
// (1980-2107 in local time, with the span of the zones to spare).
bool outsideFatRange(qint64 second);

// Whether a FAT-like volume may show a time stamped at second outside its
// range as listed: clamped to the range's nearer end, or wrapped by a
// multiple of 128 years into it (the 7 bits of the year; exfat-fuse clamps
// times before 1980 and wraps those after 2107, fusefat wraps both), in any
// zone and at 2-second steps. What it stores is read back only once the
// daemon let the file go, so it is known by these rules, not by a stamp.
bool mayStoreAs(qint64 second, qint64 listed);

// Whether the volume of the open folder dirFd stamps a renamed file with
// the time of the rename, as a probe of it found; costs nothing until a
// probe has found such a volume.
bool renameStampsTime(int dirFd);

} // namespace VolumeProbe
