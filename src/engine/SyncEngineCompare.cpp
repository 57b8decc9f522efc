// Where every pass starts: the refusals and the dispatch to the pass, and the
// comparison that turns the two folder tables into the ten work lists
// (compareFolders, which reads the tables only and touches no disk).

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "engine/CaseRenames.h"
#include "engine/FolderCompare.h"

#include <QThread>

void SyncEngine::getInSync()
{
    LOG_DEBUG << "getInSync" << QThread::currentThread();
    if (stopMark) {
        LOG_DEBUG << "engine stopping, no further pass";
        return;
    }
    if (state == EngineState::Running) {
        LOG_DEBUG << "engine already running";
        return;
    }
    if (state != EngineState::Stopped && syncEntry.trigger == SyncTrigger::Automatic) {
        LOG_DEBUG << "Sync trigger set to automatic, so aborting this engine";
        return;
    }
    if (!processCheckAvailability()) {
        LOG_INFO << "source or destination not available" << unavailableWhy;
        emit userrequest(NoticeType::Message, unavailableWhy.isEmpty()
                                                  ? tr("Source or destination folder not available...")
                                                  : tr("Source or destination folder not available...") +
                                                        QLatin1Char('\n') + unavailableWhy);
        return;
    }
    // The peer link runs its pass between the computers of the group.
    if (peerLink())
        getInSyncNetwork();
    else
        runPass();
}

void SyncEngine::folderCompare(Folder *source, Folder *destination)
{
    if (side && !peerLink() && side->traits().ignoresCase)
        carryCaseRenames(*source, *destination,
                         [this](const QString &from, const QString &to, bool isFolder) {
                             return side->renameCase(from, to, isFolder);
                         });
    Comparison result = compareFolders(*source, *destination, syncEntry.allowChangesBackToSource);
    WorkLists &w = result.lists;
    comparisonCounts = w.counts();
    filesToCopyToSource = std::move(w.filesToCopyToSource);
    filesToCopyToDestination = std::move(w.filesToCopyToDestination);
    filesToDeleteOnSource = std::move(w.filesToDeleteOnSource);
    filesToDeleteOnDestination = std::move(w.filesToDeleteOnDestination);
    conflictsToMarkOnSource = std::move(w.conflictsToMarkOnSource);
    conflictsToMarkOnDestination = std::move(w.conflictsToMarkOnDestination);
    foldersToMakeOnSource = std::move(w.foldersToMakeOnSource);
    foldersToMakeOnDestination = std::move(w.foldersToMakeOnDestination);
    foldersToDeleteOnSource = std::move(w.foldersToDeleteOnSource);
    foldersToDeleteOnDestination = std::move(w.foldersToDeleteOnDestination);
    keptFolders.unite(result.keptFolders);
    for (const Comparison::Newer &n : qAsConst(result.newer)) {
        const QString source = n.sourceTime.toString(Qt::TextDate);
        const QString destination = n.destinationTime.toString(Qt::TextDate);
        emit print_detail(n.onDestination ? tr("%1 newer on dst %2 < %3").arg(n.path, source, destination)
                                          : tr("%1 newer on src %2 > %3").arg(n.path, source, destination));
    }
}
