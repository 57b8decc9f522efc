#pragma once
// Names the scanner never records and the sync never copies: the trash folder
// that holds replaced versions, and the temporary files a copy writes in the
// target's folder before it renames them over the target. The copy code and
// the folder scanner both use these, so the convention lives in one place.

#include <QLatin1String>
#include <QRandomGenerator>
#include <QString>

#include <unistd.h>

// The folder of trash versions on each local side of a job.
static const QLatin1String TrashFolderName(".TRASHBIN");

// Every in-progress copy is named "<prefix><16 hex digits>-<final name>"; the
// first 8 digits are the id of the process that writes it, so a leftover of
// a process that is gone can be told from a copy in progress.
static const QLatin1String TemporaryCopyPrefix(".~tandrel-part-");

// True for a file name (the last segment, not a path) made by temporaryCopyName.
inline bool isTemporaryCopyName(const QString &name)
{
    return name.startsWith(TemporaryCopyPrefix);
}

// A fresh temporary name for a copy that will end as finalName (a file name,
// not a path); it lives in the same folder as the final file so the rename
// never crosses a file system. The random half comes from a generator of the
// calling thread's own, seeded from the global one: copies on several
// threads each ask for a name, and the global generator serves them one at
// a time under its lock.
inline QString temporaryCopyName(const QString &finalName)
{
    thread_local QRandomGenerator names(QRandomGenerator::global()->generate());
    const quint64 token = (quint64(quint32(::getpid())) << 32) | names.generate();
    return TemporaryCopyPrefix + QStringLiteral("%1-").arg(token, 16, 16, QLatin1Char('0')) + finalName;
}

// The id of the process that wrote a temporary copy name; false for a name
// not made by temporaryCopyName. Names of older versions carry 8 random
// digits there instead, which name no live process.
inline bool temporaryCopyWriter(const QString &name, quint32 *pid)
{
    if (!isTemporaryCopyName(name) || name.size() < TemporaryCopyPrefix.size() + 17 ||
        name.at(TemporaryCopyPrefix.size() + 16) != QLatin1Char('-'))
        return false;
    bool ok = false;
    *pid = name.mid(TemporaryCopyPrefix.size(), 8).toUInt(&ok, 16);
    return ok;
}

// True for a file or folder name the scanner skips on every side.
inline bool isReservedEntryName(const QString &name)
{
    return name == TrashFolderName || isTemporaryCopyName(name);
}
