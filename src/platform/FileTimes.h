#pragma once
// Modification times of local files. The times are set and read on the entry
// itself, never on the target of a symbolic link, so a link is stamped and
// compared like a file of its own. Stateless; callable from any thread.

#include <QDateTime>
#include <QString>

namespace FileTimes {

// Sets the access and the modification time of path to the given second since
// 1970-01-01 UTC. False (with the system's error text) when the call fails.
bool setTimes(const QString &path, qint64 secondsSinceEpoch, QString *error = nullptr);

// The same for an open file.
bool setTimes(int fd, qint64 secondsSinceEpoch, QString *error = nullptr);
// The same with the nanoseconds of the second, for copies that keep the
// sender's sub-second time where the file system stores one.
bool setTimes(int fd, qint64 secondsSinceEpoch, long nanoseconds, QString *error = nullptr);
bool setTimes(const QString &path, qint64 secondsSinceEpoch, long nanoseconds, QString *error = nullptr);

// The modification time of the entry at path, in local time, to the
// millisecond; an invalid time when the entry cannot be examined.
QDateTime modificationTime(const QString &path);

// The whole second of the entry's modification time since 1970-01-01 UTC;
// false when the entry cannot be examined. Needs no time-zone lookup.
bool modificationSeconds(const QString &path, qint64 *seconds);

} // namespace FileTimes
