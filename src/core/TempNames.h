#pragma once
// Names the scanner never records and the sync never copies: the trash folder
// that holds replaced versions, and the temporary files a copy writes in the
// target's folder before it renames them over the target. The copy code and
// the folder scanner both use these, so the convention lives in one place.

#include <QLatin1String>
#include <QRandomGenerator>
#include <QString>

// The folder of trash versions on each local side of a job.
static const QLatin1String TrashFolderName(".TRASHBIN");

// Every in-progress copy is named "<prefix><16 hex digits>-<final name>".
static const QLatin1String TemporaryCopyPrefix(".~tandrel-part-");

// True for a file name (the last segment, not a path) made by temporaryCopyName.
inline bool isTemporaryCopyName(const QString &name)
{
    return name.startsWith(TemporaryCopyPrefix);
}

// A fresh temporary name for a copy that will end as finalName (a file name,
// not a path); it lives in the same folder as the final file so the rename
// never crosses a file system.
inline QString temporaryCopyName(const QString &finalName)
{
    const quint64 token = QRandomGenerator::global()->generate64();
    return TemporaryCopyPrefix + QStringLiteral("%1-").arg(token, 16, 16, QLatin1Char('0')) + finalName;
}

// True for a file or folder name the scanner skips on every side.
inline bool isReservedEntryName(const QString &name)
{
    return name == TrashFolderName || isTemporaryCopyName(name);
}
