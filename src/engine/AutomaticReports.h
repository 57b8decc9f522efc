#pragma once
// The change reports of an automatic job: the heartbeat's rescans of an idle
// job with change reports, and every reported change carried over to the
// other side (AutomaticReports.cpp says how a report is kept from turning
// what only looks like a deletion into one). It works on its engine's
// databases and sides through what SyncEngine::ReportsAccess lets it reach
// (no more), and keeps its own bookkeeping between heartbeats: the change
// notices of local sides, the failed changes and when they are tried again,
// the pace of remote rescans.
//
// A child of the engine, made with it; runs on the job's thread.

#include "core/FileUtils.h"
#include "core/Folder.h"
#include "engine/CaseRenames.h"
#include "engine/SyncEngine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <vector>

class TreeWatcher;

class AutomaticReports : public QObject
{
public:
    explicit AutomaticReports(SyncEngine::ReportsAccess engine);

    // The heartbeat of an idle automatic job: rescans the sides that are
    // due, whose reports arrive through apply.
    void rescan();
    // A side became unreadable or was lost in a report: the report is
    // dropped, the tables go back to the last baseline and the job waits
    // (Stopped) for a full pass.
    void sideLost(const QString &why);
    // A side's report of its changes (Folder::folderChanged).
    void apply(const FileEntryList &files, const FolderEntryList &folders, bool fromSource);
    // The destination's report of a one-way job, which carries nothing
    // back: the destination's table goes on naming what was recorded, so a
    // later change of the source finds the destination changed since and
    // keeps its version beside, as a pass does.
    void keepRecorded(const FileEntryList &files, const FolderEntryList &folders);
    // The heartbeat's rescans or a report run (see AutomaticBusy).
    bool busy() const { return running; }

private:
    using Access = SyncEngine::ReportsAccess;

    void heartbeat();
    // False, with the reason, when a report must not be applied now.
    bool sidesReadable(bool fromSource, bool withDeletions, QString *why);
    void sendToPeers(const FileEntryList &files, const FolderEntryList &folders);
    void applyDeletion(const QString &relPath, bool isFolder, bool fromSource, const QDateTime &modified,
                       qint64 size);
    void applyFolder(const QString &relPath, bool fromSource);
    void applyFile(const QString &relPath, bool fromSource);
    void failed(const QString &relPath, bool fromSource, const QString &what);
    // A copy that did not go in place; false when the receiving side no
    // longer answers (the caller then drops the report).
    bool copyFailed(const QString &relPath, bool fromSource, FileUtils::CopyResult result);
    // Puts the complete copies of the report in place and records them
    // (ReportsAccess::settleCarried); false as copyFailed.
    bool settleCarried();
    void dropWatchers();
    // Case renames on the source (onSource) or on the destination.
    SidedCaseRename sidedCaseRename() const;

    const Access engine;
    bool running = false;
    // The report being applied carried a change (or found both sides in
    // step), which moves the page's "Last synced" once it is recorded.
    bool carriedAny = false;
    TreeWatcher *watchers[2] = {nullptr, nullptr};
    // The page was told that the system's limit of change notices left a
    // side unwatched; said once for the job.
    bool watchLimitSaid = false;
    int heartbeats = 0;
    int lastSafetyRescan = 0;
    // Failed changes by reporting side: path -> attempts in a row.
    QHash<QString, int> failures[2];
    // The heartbeat at which a reporting side is rescanned to try its failed
    // changes again; -1 when none is due.
    int retryAt[2] = {-1, -1};
    // Complete copies of the report that wait to go in place, all in one
    // direction, and since when.
    std::vector<Access::CarriedCopy> carried;
    bool carriedFromSource = true;
    QElapsedTimer carriedClock;
    // The journal's records of the copies of the report being applied.
    QHash<QString, StateJournal::Ticket> reportTickets;
    // When the share or the account was last scanned, and how long that took.
    QElapsedTimer remoteScanClock;
    qint64 remoteScanCost = 0;
};
