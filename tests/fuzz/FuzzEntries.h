#pragma once
// Comparisons of folder-state tables for the targets that read them (state
// file, peer tree data): the entry types have no equality of their own.

#include "core/FileEntry.h"
#include "core/FolderEntry.h"

namespace Fuzz {

inline bool sameEntry(const FileEntry &a, const FileEntry &b)
{
    return a.relPath == b.relPath && a.modified == b.modified && a.size == b.size && a.state == b.state &&
           a.nsec == b.nsec;
}

inline bool sameEntry(const FolderEntry &a, const FolderEntry &b)
{
    return a.relPath == b.relPath && a.modified == b.modified && a.state == b.state;
}

template <typename Table> bool sameTable(const Table &a, const Table &b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto other = b.constFind(it.key());
        if (other == b.cend() || !sameEntry(*it, *other))
            return false;
    }
    return true;
}

// Every date a reader hands on is UTC or null: a zone of the input could
// crash the next write.
template <typename Table> bool datesInUtc(const Table &table)
{
    for (const auto &entry : table)
        if (entry.modified.isValid() && entry.modified.timeSpec() != Qt::UTC)
            return false;
    return true;
}

// A table a failed read must leave as it was.
inline FileEntryList markerFiles()
{
    return {
        {QStringLiteral("kept.txt"),
         FileEntry(QStringLiteral("kept.txt"), QDateTime::fromSecsSinceEpoch(1000, Qt::UTC), 7, Unchanged)}};
}

inline FolderEntryList markerFolders()
{
    return {{QStringLiteral("kept"), FolderEntry(QStringLiteral("kept"), QDateTime(), Unchanged)}};
}

} // namespace Fuzz
