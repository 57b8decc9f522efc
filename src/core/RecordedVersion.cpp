/*
 * Builds the recorded version of a file from a table entry and compares a found file with it, from
 * coarse to fine: size and second, then inode, then the part within the second. The helpers for
 * whole seconds allow for volumes that round times or keep local ones.
 */
#include "core/RecordedVersion.h"

#include "core/Folder.h"

bool RecordedVersion::holds(qint64 otherSize, qint64 otherSecond, qint32 otherNsec, qint32 step,
                            quint64 otherInode) const
{
    if (!present || otherSize != size || otherSecond != second)
        return false;
    if (inode != 0 && otherInode != 0 && inode != otherInode)
        return false;
    if (step <= 0 || nsec < 0 || otherNsec <= 0)
        return true;
    // With a step of 100, 150 and 199 both give 1 and match, while 200 gives 2 and does not.
    return otherNsec / step == nsec / step;
}

bool RecordedVersion::holds(qint64 otherSize, const QDateTime &modified, qint32 otherNsec, qint32 step,
                            quint64 otherInode) const
{
    return modified.isValid() && holds(otherSize, modified.toSecsSinceEpoch(), otherNsec, step, otherInode);
}

qint64 keptSecond(qint64 second, int step)
{
    if (step <= 1)
        return second;
    // The remainder takes the sign of second, so times before 1970 need the correction: -3 with
    // step 2 leaves -1, made 1, and gives -4, not -2.
    const qint64 below = second % step;
    return second - (below < 0 ? below + step : below);
}

qint64 keptSecond(const QDateTime &time, int step)
{
    return time.isValid() ? keptSecond(time.toSecsSinceEpoch(), step) : -1;
}

bool wholeHoursApart(qint64 a, qint64 b)
{
    // 7200 passes; 5400 is no whole hour, and 0 is no shift at all.
    const qint64 diff = a - b;
    return diff != 0 && diff % 3600 == 0 && qAbs(diff) <= 26 * 3600;
}

RecordedVersion recordedVersion(const Folder *table, const QString &relPath, bool anyState)
{
    RecordedVersion version;
    if (!table)
        return version;
    const auto it = table->files.constFind(relPath);
    if (it == table->files.cend() || (!anyState && it->state == Deleted))
        return version;
    return recordedVersion(*it);
}

RecordedVersion recordedVersion(const FileEntry &entry)
{
    RecordedVersion version;
    // Without a valid time present stays false, and holds then refuses whatever is found.
    if (!entry.modified.isValid())
        return version;
    version.present = true;
    version.size = entry.size;
    version.second = entry.modified.toSecsSinceEpoch();
    version.nsec = entry.nsec;
    version.inode = entry.inode;
    return version;
}

namespace Refusal {

QString changed()
{
    return QStringLiteral("the file there changed since the scan; it is not replaced");
}

QString appeared()
{
    return QStringLiteral("a file that the scan did not see stands there; it is not replaced");
}

QString cannotLook()
{
    return QStringLiteral("what stands there cannot be looked at; it is not replaced");
}

QString notRemoved()
{
    return QStringLiteral("the file there changed since the scan; it is not removed");
}

} // namespace Refusal
