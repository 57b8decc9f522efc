#pragma once
// Names the scanner never records and the sync never copies: the trash folder
// that holds replaced versions, and the temporary files a copy writes in the
// target's folder before it renames them over the target. The copy code and
// the folder scanner both use these, so the convention lives in one place.

#include <QLatin1String>
#include <QString>

// The folder of trash versions on each local side of a job.
static const QLatin1String TrashFolderName(".TRASHBIN");

// Every in-progress copy is named "<prefix><24 hex digits>-<final name>":
// the id of the process that writes it (8 digits), a check of that process
// (8 digits: a hash of the system's boot id and the process's start time,
// so that another process given the same id later, or the same id after a
// restart, is not taken for the writer), and 8 random digits. So a
// leftover of a process that is gone can be told from a copy in progress,
// however fast ids come round. Names of older versions carry 16 digits: the
// id and 8 random ones.
static const QLatin1String TemporaryCopyPrefix(".~tandrel-part-");

// True for a file name (the last segment, not a path) made by temporaryCopyName.
inline bool isTemporaryCopyName(const QString &name)
{
    return name.startsWith(TemporaryCopyPrefix);
}

// A fresh temporary name for a copy that will end as finalName (a file name,
// not a path); it lives in the same folder as the final file so the rename
// never crosses a file system. Whatever the final name, the temporary one
// fits in 255 bytes: the final name's part of it is shortened where needed
// (it only helps a person to tell what the file was to become).
QString temporaryCopyName(const QString &finalName);

// Who wrote a temporary copy name.
struct TemporaryWriter
{
    quint32 pid = 0;
    // The check of the writing process; false for a name of an older
    // version, which carries none.
    bool checked = false;
    quint32 check = 0;
};
// False for a name not made by temporaryCopyName (of this version or an
// older one).
bool temporaryCopyWriter(const QString &name, TemporaryWriter *writer);
// The check of the running process pid (see above); false when no such
// process runs or it cannot be read.
bool temporaryWriterCheck(quint32 pid, quint32 *check);

// True for a file or folder name the scanner skips on every side.
inline bool isReservedEntryName(const QString &name)
{
    return name == TrashFolderName || isTemporaryCopyName(name);
}
