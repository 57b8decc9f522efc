#pragma once
// The comparison that turns the tables of two folder-state databases into the
// ten work lists of a pass: which files are copied in which direction, which
// are kept as conflict copies first, which folders are made, and which
// deletions are proposed. A free function of the two tables and the job's
// direction; it reads the tables only and touches no disk, so it runs on any
// thread (the engine calls it on the job's thread).

#include "core/Folder.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVector>

// The ten work lists, named as the engine names its lists. Paths are keys of
// the two tables: relative, "/" separated.
struct WorkLists
{
    QStringList filesToCopyToSource;
    QStringList filesToCopyToDestination;
    QStringList filesToDeleteOnSource;
    QStringList filesToDeleteOnDestination;
    QStringList conflictsToMarkOnSource;
    QStringList conflictsToMarkOnDestination;
    QStringList foldersToMakeOnSource;
    QStringList foldersToMakeOnDestination;
    QStringList foldersToDeleteOnSource;
    QStringList foldersToDeleteOnDestination;

    // List name -> length, for the benchmark and tests.
    QHash<QString, int> counts() const;
};

struct Comparison
{
    WorkLists lists;
    // Folders deleted on one side whose deletion is not proposed because
    // something below them on the other side was never synced; they stay in
    // the baseline.
    QSet<QString> keptFolders;
    // A file whose copies differ only in time: the newer side wins. One note
    // per such file, for the pass's detail lines.
    struct Newer
    {
        QString path;
        QDateTime sourceTime;
        QDateTime destinationTime;
        bool onDestination; // the destination copy is the newer one
    };
    QVector<Newer> newer;
};

// Compares source with destination; twoWay is the job's switch for changes
// back to the source (a one-way job never renames on the source).
Comparison compareFolders(const Folder &source, const Folder &destination, bool twoWay);
