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
    // Files of one size on both sides whose fate their contents decide, for
    // a caller that can read both. equalIfSameContents: proposed as a
    // conflict (in a conflict list), which equal contents make a plain
    // copy of the newer, or nothing when both have one time.
    // differentIfOtherContents: taken as one file, which other contents make
    // a conflict as for two sizes (new on both, or changed on both within
    // one tick of the clock).
    QStringList equalIfSameContents;
    QStringList differentIfOtherContents;
};

// Orders two times as the coarser of the two sides keeps them (step: the
// larger of their Folder::secondsStep): where one side keeps steps of several
// seconds (FAT, a share listing FAT's times), the other side's time counts
// as the one it would store there, so a copy's time is no edit and neither
// side is newer. Where one keeps local times (localTimes: FAT, exFAT), two
// times whole hours apart are one time read in two zones. Otherwise
// compareModified.
int compareAsKept(const FileEntry &a, const FileEntry &b, bool nanoseconds, int step,
                  bool localTimes = false);

// Compares source with destination; twoWay is the job's switch for changes
// back to the source (a one-way job never renames on the source).
// withBaseline is false for a job's first pass (no state of an earlier one):
// then no file counts as unchanged on either side. Times are compared in
// nanoseconds when both tables keep them (Folder::subSecondTimes), in whole
// seconds otherwise.
Comparison compareFolders(const Folder &source, const Folder &destination, bool twoWay,
                          bool withBaseline = true);
