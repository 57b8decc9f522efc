// Where every pass starts: the refusals and the dispatch to the pass, and the
// comparison that turns the two folder tables into the ten work lists
// (compareFolders, which reads the tables only and touches no disk). Between
// two local trees, the files of one size that the tables cannot tell apart
// are then read on both sides.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "engine/CaseRenames.h"
#include "engine/FolderCompare.h"
#include "engine/LocalSide.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Both paths name regular files with the same bytes. A link, or a file that
// cannot be read, is not known to be the same.
bool sameContents(const QString &a, const QString &b)
{
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return false;
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    struct stat sa;
    struct stat sb;
    bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
                S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
    constexpr int Chunk = 64 * 1024;
    std::vector<char> ba(Chunk);
    std::vector<char> bb(Chunk);
    while (same) {
        const ssize_t na = ::read(fa, ba.data(), Chunk);
        qint64 nb = 0;
        while (na > 0 && nb < na) {
            const ssize_t n = ::read(fb, bb.data() + nb, size_t(na - nb));
            if (n <= 0)
                break;
            nb += n;
        }
        if (na < 0 || nb != qMax<ssize_t>(na, 0) || memcmp(ba.data(), bb.data(), size_t(nb)) != 0) {
            same = false;
            break;
        }
        if (na == 0)
            break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

void removeAll(QStringList &list, const QSet<QString> &paths)
{
    if (paths.isEmpty())
        return;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const QString &p) { return paths.contains(p); }),
               list.end());
}

} // namespace

void SyncEngine::getInSync()
{
    LOG_DEBUG << "getInSync" << QThread::currentThread();
    if (stopMark) {
        LOG_DEBUG << "engine stopping, no further pass";
        return;
    }
    if (answering) {
        LOG_DEBUG << "pass held until the answers under way end";
        passHeld = true;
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
    // A stop of the last pass concerns this one no more; one asked for from
    // here on ends the looks before the pass as well as the pass.
    abortFlag = stopMark.load();
    if (!processCheckAvailability()) {
        LOG_INFO << "source or destination not available" << unavailableWhy;
        emit userrequest(NoticeType::Message, unavailableWhy.isEmpty()
                                                  ? tr("Source or destination folder not available...")
                                                  : tr("Source or destination folder not available...") +
                                                        QLatin1Char('\n') + unavailableWhy);
        return;
    }
    // The peer link runs its pass between the computers of the group.
    if (side->traits().ordersToGroup)
        getInSyncNetwork();
    else
        runPass();
}

void SyncEngine::folderCompare(Folder *source, Folder *destination)
{
    const bool receivedTree = side && side->traits().holdsReceivedTree;
    if (side && !receivedTree && (side->traits().ignoresCase || destination->volume.foldsCase)) {
        carryCaseRenames(*source, *destination,
                         [this](const QString &from, const QString &to, bool isFolder) {
                             return side->renameCase(from, to, isFolder);
                         });
        carryCaseRenamesOfSide(*source, *destination, syncEntry.allowChangesBackToSource,
                               [this](const QString &from, const QString &to, bool isFolder, bool onSource) {
                                   if (onSource)
                                       return sourceSide && sourceSide->renameCase(from, to, isFolder);
                                   return side->renameCase(from, to, isFolder);
                               });
    }
    // The peer link's table starts every session afresh; its pass keeps the
    // source's baseline.
    Comparison result = compareFolders(*source, *destination, syncEntry.allowChangesBackToSource,
                                       baselineKnown || receivedTree);
    WorkLists &w = result.lists;
    // From a side that keeps whole seconds and names no revision onto a
    // source that keeps more, at one size and second, the times cannot tell
    // the destination's edit from the source's own version (a rewrite that
    // kept its time, or the pass's own copy after a restart): the source's
    // file is kept under a conflict name unless the bytes tell the two are one.
    if (side && !receivedTree && !side->traits().revisionsTellEdits && !destination->subSecondTimes &&
        source->subSecondTimes) {
        for (const QString &p : qAsConst(w.filesToCopyToSource)) {
            const auto a = source->files.constFind(p);
            const auto b = destination->files.constFind(p);
            if (a == source->files.cend() || b == destination->files.cend() || a->state != Unchanged ||
                b->state != Modified || a->size != b->size ||
                compareAsKept(*a, *b, false, qMax(source->secondsStep, destination->secondsStep),
                              source->volume.localTimes || destination->volume.localTimes) != 0 ||
                w.conflictsToMarkOnSource.contains(p))
                continue;
            // A listing with a part of the second (a share on a file system
            // that keeps one) tells its own rewrite from the source's version.
            if (a->nsec >= 0 && b->nsec >= 0)
                continue;
            w.conflictsToMarkOnSource.append(p);
            result.equalIfSameContents.append(p);
        }
    }
    // One size on both sides: what the times cannot tell, the bytes do, where
    // the side can tell them (a local tree by reading both, a cloud account
    // by its content hash); a side that cannot keeps the times' verdict.
    const bool local = side && side->traits().localTree;
    const auto same = [&](const QString &p) {
        return local ? sameContents(source->root + p, destination->root + p)
                     : side->sameContents(p, source->root + p) == DestinationSide::Answer::Yes;
    };
    const auto other = [&](const QString &p) {
        return local ? !sameContents(source->root + p, destination->root + p)
                     : side->sameContents(p, source->root + p) == DestinationSide::Answer::No;
    };
    if (side && !receivedTree) {
        const bool nanoseconds = source->subSecondTimes && destination->subSecondTimes;
        QSet<QString> noConflict;
        QSet<QString> noCopy;
        for (const QString &p : qAsConst(result.equalIfSameContents)) {
            if (!same(p))
                continue;
            LOG_DEBUG << p << "holds the same bytes on both sides, no conflict copy";
            noConflict.insert(p);
            const auto a = source->files.constFind(p);
            const auto b = destination->files.constFind(p);
            if (a != source->files.cend() && b != destination->files.cend() &&
                compareAsKept(*a, *b, nanoseconds, qMax(source->secondsStep, destination->secondsStep),
                              source->volume.localTimes || destination->volume.localTimes) == 0)
                noCopy.insert(p);
        }
        removeAll(w.conflictsToMarkOnSource, noConflict);
        removeAll(w.conflictsToMarkOnDestination, noConflict);
        removeAll(w.filesToCopyToSource, noCopy);
        removeAll(w.filesToCopyToDestination, noCopy);
        for (const QString &p : qAsConst(result.differentIfOtherContents)) {
            if (!other(p))
                continue;
            LOG_DEBUG << p << "same time and size on both sides, other contents: conflict";
            w.conflictsToMarkOnDestination.append(p);
            w.filesToCopyToDestination.append(p);
        }
    }
    comparisonCounts = w.counts();
    // A one-way job's pass drops what the lists ask of the source: no work
    // it will do, so none that it counts (the peer link sends them on as
    // orders).
    if (!syncEntry.allowChangesBackToSource && !(side && side->traits().ordersToGroup)) {
        for (const char *list : {"filesToCopyToSource", "conflictsToMarkOnSource", "filesToDeleteOnSource",
                                 "foldersToMakeOnSource", "foldersToDeleteOnSource"})
            comparisonCounts[QLatin1String(list)] = 0;
    }
    leftOutCount = 0;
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
