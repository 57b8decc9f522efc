#pragma once

// Helpers that more than one of LocalSide's source files uses; nothing
// outside them includes this.

#include <QString>

#include <sys/stat.h>

namespace LocalSideInternal {

inline QString folderPartOf(const QString &relPath)
{
    const int slash = relPath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relPath.left(slash);
}

// What the receiving table recorded of a target, as the look just before a
// replace compares it: nsec -1 and inode 0 are not compared.
struct Recorded
{
    qint64 second;
    qint64 size;
    qint32 nsec;
    quint64 inode;

    // Size and time as the scan compares them.
    bool hidesFromScan(const struct stat &st) const
    {
        return !S_ISDIR(st.st_mode) && qint64(st.st_size) == size && qint64(st.st_mtim.tv_sec) == second &&
               (nsec < 0 || qint32(st.st_mtim.tv_nsec) == nsec);
    }
    bool matches(const struct stat &st) const
    {
        return hidesFromScan(st) && (inode == 0 || quint64(st.st_ino) == inode);
    }
};

} // namespace LocalSideInternal
