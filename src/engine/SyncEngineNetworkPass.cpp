// Jobs between the computers of a group on a relay server: the engine's ends
// of the peer link (PeerLinkSide owns the link), the pass, the master
// browser's comparison and the orders, the announcements received from other
// members and the transfer reports.
//
// A member that is not the master browser sends its tree and returns; the
// master browser compares, sends that member its own share of the work and
// answers with orders, which the member carries out by announcing to the
// whole group. Every member applies what it receives to its source folder
// only when the job allows changes back to the source.
//
// Everything a member sends is outside input: a tree or orders that do not
// read back whole are refused, and every path from them or from an
// announcement passes the path guard before it touches the disk or is sent.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "engine/LocalSide.h"
#include "peer/IncomingFilePolicy.h"
#include "peer/Network.h"
#include "peer/ReceivedNames.h"
#include "platform/FolderDescriptors.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// A received deletion that would take the files deleted without asking
// within the window past this is asked about on the page even in an
// automatic job: any member, and the relay, can send deletion orders, and
// may send them as slowly as it likes.
constexpr int MaxUnaskedReceivedDeletions = 100;
constexpr qint64 UnaskedDeletionWindow = 3600 * 1000;

bool atOrBelow(const QString &relPath, const QString &folder)
{
    return relPath == folder || (relPath.size() > folder.size() &&
                                 relPath.at(folder.size()) == QLatin1Char('/') && relPath.startsWith(folder));
}

// Folders of a table as they stand: its folder entries and every folder
// above a file.
QSet<QString> standingFolders(const Folder &table)
{
    QSet<QString> folders;
    for (auto it = table.folders.cbegin(); it != table.folders.cend(); ++it) {
        if (it->state != Deleted)
            folders.insert(it.key());
    }
    for (auto it = table.files.cbegin(); it != table.files.cend(); ++it) {
        if (it->state == Deleted)
            continue;
        int cut = it.key().lastIndexOf(QLatin1Char('/'));
        while (cut > 0) {
            const QString folder = it.key().left(cut);
            if (folders.contains(folder))
                break;
            folders.insert(folder);
            cut = folder.lastIndexOf(QLatin1Char('/'));
        }
    }
    return folders;
}

void addFileClashes(const Folder &files, const QSet<QString> &folders, QSet<QString> &clashes)
{
    for (auto it = files.files.cbegin(); it != files.files.cend(); ++it) {
        if (it->state != Deleted && folders.contains(it.key()))
            clashes.insert(it.key());
    }
}

} // namespace

void SyncEngine::connectPeerLink(Network *network)
{
    connect(network, &Network::treedataRequest, this, &SyncEngine::on_treedataRequest);
    connect(network, &Network::treedataAvailable, this, &SyncEngine::on_treedataAvailable);
    connect(network, &Network::sendFileBegin, this, &SyncEngine::on_sendFileBegin);
    connect(network, &Network::sendFileUpdate, this, &SyncEngine::on_sendFileUpdate);
    connect(network, &Network::sendFileCompleted, this, &SyncEngine::on_sendFileCompleted);
    // A file the link could not send whole: the pass that queued it has
    // ended, so the page hears of it now. One that is written all the time
    // is named there once, until it goes out whole; the next pass sends it
    // again, as its scan finds it changed.
    auto toldMoving = std::make_shared<QSet<QString>>();
    connect(network, &Network::sendFileFailed, this, [this, toldMoving](const QString &name, int result) {
        emit userrequest(NoticeType::CopyingToDestination, QString());
        if (result != FileUtils::CopySourceMoving) {
            emit print_detail(
                tr("Could not send %1 to the other computers (error %2); it is tried again at the next sync.")
                    .arg(sourceRoot + name)
                    .arg(result));
            return;
        }
        const QString text =
            tr("%1 is being written all the time and was not sent to the other computers; it "
               "is tried again at the next sync.")
                .arg(sourceRoot + name);
        emit print_detail(text);
        if (!toldMoving->contains(name)) {
            toldMoving->insert(name);
            emit userrequest(NoticeType::Message, text);
        }
    });
    connect(network, &Network::sendFileCompleted, this,
            [toldMoving](const QString &name) { toldMoving->remove(name); });
    connect(network, &Network::receiveFileBegin, this, &SyncEngine::on_receiveFileBegin);
    connect(network, &Network::receiveFileUpdate, this, &SyncEngine::on_receiveFileUpdate);
    connect(network, &Network::receiveFileCompleted, this, &SyncEngine::on_receiveFileCompleted);
    connect(network, &Network::abortReceived, this, &SyncEngine::on_abortReceived);
    connect(network, &Network::receivedFilePlaced, this,
            [this](const QString &filename, qint64 size, qint64 seconds, int nsec) {
                receivedPlaced.insert(filename, PlacedFile{size, seconds, nsec});
            });
    connect(network, &Network::newFileReceived, this, &SyncEngine::onNewFileReceived);
    connect(network, &Network::newFolderReceived, this, &SyncEngine::onNewFolderReceived);
    connect(network, &Network::delFileReceived, this, &SyncEngine::onDelFileReceived);
    connect(network, &Network::delFolderReceived, this, &SyncEngine::onDelFolderReceived);
    // The master browser marks this member's edit for a conflict copy when
    // another member's file of that path is on its way. When that file came
    // first and met the edit, the link kept both already: the mark would
    // only rename one of them once more.
    connect(network, &Network::markFileReceived, this, [this](const QString &filename) {
        if (linkConflictsSinceTree.contains(filename)) {
            LOG_INFO << "mark for" << filename
                     << "dropped: the received file and the local one are both kept";
            return;
        }
        onMarkFileReceived(filename);
    });
    // A mark sent to the group names the master browser's file; another
    // member's file of that name is whatever version it holds, maybe an
    // older one, and the file that follows the mark finds it as the link's
    // rules say: kept when it is an edit not yet synchronised, else
    // replaced, while the master browser sends its own copy to the group.
    connect(network, &Network::groupMarkReceived, this, [this](const QString &filename) {
        Network *link = peerLink();
        if (link && !link->ownAddress().isNull() && link->ownAddress() == link->masterBrowser()) {
            onMarkFileReceived(filename);
            return;
        }
        LOG_DEBUG << "mark for the master browser's" << filename << "left to it";
    });
    connect(network, &Network::info, this, &SyncEngine::on_Info);
    connect(network, &Network::notice, this, [this](const QString &text) {
        emit print_detail(text);
        emit userrequest(NoticeType::Message, text);
    });
    // The master browser did not answer the tree of this member: the pass
    // ends as an aborted one, and the next starts afresh.
    connect(network, &Network::ordersAbandoned, this, [this] {
        LOG_WARNING << "the pass ends without orders";
        state = EngineState::Stopped;
        emit processstep_changed(tr("Stopped"));
        emit passFinished(state);
    });
    // A received file took the place of a local one that was kept under its
    // conflict name: this member keeps that copy, and so does the group.
    connect(network, &Network::conflictCopyMade, this,
            [this](const QString &name, const QString &conflictName) {
                emit print_detail(tr("%1 received; the local file is kept as %2").arg(name, conflictName));
                linkConflictsSinceTree.insert(name);
                if (peerPath(conflictName).isEmpty())
                    return;
                // Not synchronised yet: another computer's copy that comes
                // under the same name (computers whose user and computer
                // names are alike name theirs alike) stands beside it.
                sourceFolder.updateFile(conflictName, New);
                baselineChanged = true;
                scheduleStateWrite();
                saveVersionsSoon();
                if (Network *link = peerLink())
                    link->sendFile(conflictName, QUuid());
            });

    // What becomes of a received file: nothing without changes back to the
    // source; over a local file that is not the one of the last completed
    // pass (edited since, or never synchronised), the local one is kept as
    // a conflict copy; otherwise it becomes a trash version when the job
    // keeps them, or is replaced.
    auto policy = std::make_unique<IncomingFilePolicyFunctions>();
    policy->accepts = [this](const QString &, QString *reason) {
        if (syncEntry.allowChangesBackToSource)
            return true;
        *reason = tr("this job takes no changes from the other computers");
        return false;
    };
    // The decision is about the local file as the link sees it in the folder
    // it writes in, never what the path shows through a link.
    policy->place = [this](const QString &relPath, const QDateTime &announced,
                           const IncomingFilePolicy::Standing &local) {
        IncomingFilePolicy::Decision decision;
        // The master browser asked for the local file's conflict name and
        // it could not be given: the received file must not take its place
        // without it, whatever the table says since.
        if (unmarkedConflicts.remove(relPath)) {
            decision.action = IncomingFilePolicy::Action::KeepLocalAsConflict;
            return decision;
        }
        const auto entry = sourceFolder.files.constFind(relPath);
        const QDateTime localTime = local.modified;
        const bool asRecorded = entry != sourceFolder.files.cend() && entry->state == Unchanged &&
                                matchesRecord(sourceFolder.files, relPath, local.size, localTime);
        const bool newerHere = localTime.isValid() && announced.isValid() &&
                               localTime.toSecsSinceEpoch() > announced.toSecsSinceEpoch();
        // A local file as the group last agreed on it gives way to the
        // received one whatever their times: a version brought back from
        // the trash keeps its old time, and another member's clock may be
        // hours off. A transfer recorded and sent again is the link's to
        // refuse, by its nonce, before it gets here.
        if (!asRecorded && newerHere) {
            // The newest edit keeps the name, whichever member passed first.
            decision.action = IncomingFilePolicy::Action::KeepIncomingAsConflict;
        } else if (!asRecorded) {
            decision.action = IncomingFilePolicy::Action::KeepLocalAsConflict;
        } else if (syncEntry.keepVersionsOnSource && syncEntry.sourceVersions > 0) {
            decision.action = IncomingFilePolicy::Action::MoveLocalToTrash;
            decision.versions = syncEntry.sourceVersions;
        } else {
            decision.action = IncomingFilePolicy::Action::Replace;
        }
        return decision;
    };
    network->setIncomingFilePolicy(std::move(policy));
    // The member's file came but stands beside this computer's own: it is
    // no longer on its way, and the two are not one version.
    connect(network, &Network::placedBeside, this, [this](const QString &name, const QString &) {
        linkConflictsSinceTree.insert(name);
        peerVersions.arrived(name, {});
    });

    // Kept beside the state file, as the job's own: transfers never taken
    // twice, and what each member last agreed on.
    network->rememberTransfersIn(stateFilePath + QLatin1String(".transfers"));
    const QString versionsFile = stateFilePath + QLatin1String(".members");
    const QFileInfo versionsInfo(versionsFile);
    const QFileInfo stateInfo(stateFilePath);
    const bool stateIsNewer =
        versionsInfo.exists() && stateInfo.exists() && stateInfo.lastModified() > versionsInfo.lastModified();
    QString error;
    if (!peerVersions.load(versionsFile, sourceFolder.files, stateIsNewer,
                           QDeadlineTimer::current().deadline(), &error))
        LOG_ERROR << "versions of the group's members not read, kept aside:" << error;
}

void SyncEngine::saveVersionsSoon()
{
    // Queued behind the state write the caller asked for: the file says
    // what differs from the table that write holds.
    if (!peerVersions.askSave())
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            peerVersions.saveDone();
            QString error;
            if (!peerVersions.save(sourceFolder.files, &error))
                LOG_ERROR << "versions of the group's members not written:" << error;
        },
        Qt::QueuedConnection);
}

QString SyncEngine::peerPath(const QString &relPath) const
{
    if (!PathGuard::isSafeRelativePath(relPath))
        return QString();
    return PathGuard::join(sourceRoot, relPath);
}

void SyncEngine::getInSyncNetwork()
{
    Network *network = peerLink();
    LOG_DEBUG << "starting network sync";
    // The master browser stands down, unless a member list names another
    // master that has yet to show itself: the tree asks that one too.
    if (!network || !network->hasMasterToAsk()) {
        LOG_DEBUG << "I am master browser, standing down";
        return;
    }
    sourceFolder.update(false);
    network->setHeldFiles(sourceFolder.files.size());
    linkConflictsSinceTree.clear();
    network->sendTree(writeTreeData(sourceFolder.files, sourceFolder.folders));
    LOG_DEBUG << "waiting for masterbrowser to give orders";
}

void SyncEngine::on_treedataRequest(QUuid addr, QByteArray data)
{
    Network *network = peerLink();
    if (!network || network->ownAddress().isNull() || network->ownAddress() != network->masterBrowser()) {
        LOG_WARNING << "tree data from" << addr.toString() << "but this member is not the master browser";
        return;
    }
    // An unmounted or vanished source would read as a member that deleted
    // everything; the request is left unanswered until the folder is back.
    if (!processCheckAvailability()) {
        LOG_WARNING << "tree data from" << addr.toString() << "not answered, source not available"
                    << unavailableWhy;
        return;
    }
    FileEntryList files;
    FolderEntryList folders;
    if (!readTreeData(data, files, folders)) {
        LOG_WARNING << "tree data from" << addr.toString() << "of" << data.size()
                    << "bytes does not read back whole, refused";
        emit print_detail(tr("The folder list of another computer arrived damaged; it was not used."));
        return;
    }
    // A key that is no plain relative path could make this member send a
    // file from outside its folder; such entries are left out.
    for (auto it = files.begin(); it != files.end();) {
        if (PathGuard::isSafeRelativePath(it.key()) && it->relPath == it.key()) {
            ++it;
            continue;
        }
        LOG_WARNING << "tree entry refused:" << it.key();
        it = files.erase(it);
    }
    for (auto it = folders.begin(); it != folders.end();) {
        if (PathGuard::isSafeRelativePath(it.key()) && it->relPath == it.key()) {
            ++it;
            continue;
        }
        LOG_WARNING << "tree entry refused:" << it.key();
        it = folders.erase(it);
    }
    destinationFolder->files = files;
    destinationFolder->folders = folders;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        LOG_DEBUG << "file" << it.key();
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        LOG_DEBUG << "folder" << it.key();

    emit processstep_changed(tr("Synchronizing..."));
    pass.copyFailures.clear();
    keptFiles.clear();
    keptFolders.clear();
    // Only a member's own tree makes them matter; the master browser never
    // sends one.
    linkConflictsSinceTree.clear();
    // A state that starts over (other folders, a lost state file) starts
    // over with every member too.
    if (!baselineKnown)
        peerVersions.clear();
    sourceFolder.update(false);
    network->setHeldFiles(sourceFolder.files.size());
    const qint64 now = QDeadlineTimer::current().deadline();
    peerVersions.expire(now, [network](const QString &p) { return network->isReceiving(p); });
    // The states say what changed since each side's last scan; what this
    // member saw is what it and this computer last agreed on.
    const PeerVersions::View view = peerVersions.prepare(addr, sourceFolder.files, destinationFolder->files);
    folderCompare(&sourceFolder, destinationFolder);
    peerVersions.restore(view, sourceFolder.files);
    leaveOutAwaited(view);
    const QString clashNotice = leaveOutTypeClashes(addr.toString());
    // One outstanding tree per member: what the last one queued and has not
    // begun to send is replaced by what this one asks for.
    network->dropQueuedFor(addr);

    while (!conflictsToMarkOnDestination.isEmpty()) {
        const QString p = conflictsToMarkOnDestination.takeFirst();
        LOG_DEBUG << "need to mark conflict" << p;
        emit print_detail(tr("mark conflict on destination %1").arg(p));
        network->sendMarkFile(p, addr);
    }
    while (!filesToDeleteOnDestination.isEmpty()) {
        const QString p = filesToDeleteOnDestination.takeFirst();
        LOG_DEBUG << "need to delete file from destination" << p;
        emit print_detail(tr("delete from destination %1").arg(p));
        // Kept in the baseline while the member still has it.
        keptFiles.insert(p);
        network->sendDelFile(p, addr);
    }
    while (!foldersToDeleteOnDestination.isEmpty()) {
        const QString p = foldersToDeleteOnDestination.takeFirst();
        LOG_DEBUG << "need to delete path from destination" << p;
        emit print_detail(tr("delete from destination %1").arg(p));
        keptFolders.insert(p);
        network->sendDelFolder(p, addr);
    }
    while (!foldersToMakeOnDestination.isEmpty()) {
        const QString p = foldersToMakeOnDestination.takeFirst();
        LOG_DEBUG << "need to make path on destination" << p;
        network->sendNewFolder(p, addr);
        auto it = sourceFolder.folders.find(p);
        if (it != sourceFolder.folders.end())
            it->state = Unchanged;
    }
    while (!filesToCopyToDestination.isEmpty()) {
        const QString p = filesToCopyToDestination.takeFirst();
        LOG_DEBUG << "need to copy" << sourceRoot + p << "to destination";
        // A file the link did not take counts as a failed copy: the next
        // tree of the member asks for it again.
        if (!network->sendFile(p, addr)) {
            pass.copyFailures.append({p, true});
            continue;
        }
        auto it = sourceFolder.files.find(p);
        if (it != sourceFolder.files.end()) {
            peerVersions.sending(addr, p, PeerVersions::versionOf(*it));
            it->state = Unchanged;
        }
    }
    // What the member is told to send is on its way here, and to the rest
    // of the group in the same broadcast.
    for (const QString &p : qAsConst(filesToCopyToSource)) {
        const auto theirs = destinationFolder->files.constFind(p);
        if (theirs != destinationFolder->files.cend())
            peerVersions.ordered(addr, p, PeerVersions::versionOf(*theirs), now);
    }

    network->sendOrders(addr,
                        writeOrders({filesToDeleteOnSource, foldersToDeleteOnSource, foldersToMakeOnSource,
                                     filesToCopyToSource, conflictsToMarkOnSource}));
    baselineChanged = true;
    finishBaseline();
    const bool saved = savePeerBaseline();
    peerVersions.prune(sourceFolder.files);
    QString error;
    if (!peerVersions.save(sourceFolder.files, &error))
        LOG_ERROR << "versions of the group's members not written:" << error;
    state = EngineState::Idle;
    if (saved) {
        emit processstep_changed(tr("Done"));
        emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
        emit userrequest(NoticeType::Clear, QString());
        if (!clashNotice.isEmpty())
            emit userrequest(NoticeType::Message, clashNotice);
    }
    emit passFinished(state);
}

void SyncEngine::on_treedataAvailable(QByteArray data)
{
    LOG_DEBUG << "received sync data " << data.size();
    Network *network = peerLink();
    if (!network || network->ownAddress() == network->masterBrowser()) {
        LOG_WARNING << "orders for a member, but this member is the master browser; dropped";
        return;
    }
    filesToDeleteOnSource.clear();
    foldersToDeleteOnSource.clear();
    foldersToMakeOnSource.clear();
    filesToCopyToSource.clear();
    conflictsToMarkOnSource.clear();
    conflictsToMarkOnDestination.clear();
    QList<QStringList> lists;
    if (!readOrders(data, lists)) {
        LOG_WARNING << "orders of" << data.size() << "bytes do not read back whole, refused";
        emit print_detail(tr("The orders of the master computer arrived damaged; they were not used."));
        return;
    }
    filesToDeleteOnSource = lists.at(0);
    foldersToDeleteOnSource = lists.at(1);
    foldersToMakeOnSource = lists.at(2);
    filesToCopyToSource = lists.at(3);
    conflictsToMarkOnSource = lists.at(4);

    // The orders name entries of the tree this member sent: a path that is
    // not one (a file of an excluded folder, a trash version, a file behind
    // a link, one made up) is neither sent nor announced.
    auto carryOut = [this, network](const QStringList &list, bool folders, const char *what, auto send) {
        for (const QString &p : list) {
            LOG_DEBUG << what << p;
            if (peerPath(p).isEmpty() || !ReceivedNames::isAcceptable(p) ||
                !(folders ? sourceFolder.folders.contains(p) : sourceFolder.files.contains(p))) {
                LOG_WARNING << "order refused, not an entry of this member's folder:" << p;
                continue;
            }
            (network->*send)(p, QUuid());
        }
    };
    carryOut(conflictsToMarkOnSource, false, "mark conflict", &Network::sendMarkFile);
    carryOut(filesToDeleteOnSource, false, "del", &Network::sendDelFile);
    carryOut(foldersToDeleteOnSource, true, "del", &Network::sendDelFolder);
    carryOut(foldersToMakeOnSource, true, "create", &Network::sendNewFolder);
    carryOut(filesToCopyToSource, false, "send file", &Network::sendFile);

    // The baseline: a deletion announced to the group stays marked until
    // the master browser no longer has the path, so it is announced again
    // rather than sent back; a conflict copy made here during the pass (a
    // mark, a received file that met an edit) is not one the master browser
    // saw, and another computer's copy of the same name stands beside it
    // until the next scan; everything else is settled.
    const QSet<QString> announcedFiles(filesToDeleteOnSource.begin(), filesToDeleteOnSource.end());
    const QSet<QString> announcedFolders(foldersToDeleteOnSource.begin(), foldersToDeleteOnSource.end());
    auto settle = [](auto &table, const QSet<QString> &announced) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->state == Deleted && !announced.contains(it.key())) {
                it = table.erase(it);
                continue;
            }
            if (it->state != Deleted && !(it->state == New && FileUtils::isConflictCopyName(it.key())))
                it->state = Unchanged;
            ++it;
        }
    };
    settle(sourceFolder.files, announcedFiles);
    settle(sourceFolder.folders, announcedFolders);
    baselineChanged = true;
    savePeerBaseline();
    state = EngineState::Idle;
    emit passFinished(state);
}

// A pass between the computers of a group that could not record what it did
// is no sync that ended: the next pass does it or asks about it again, and
// the page says why instead of "Done" and a new "Last synced".
bool SyncEngine::savePeerBaseline()
{
    stateSaveFailure.clear();
    if (writeBaseline() || stateWritesBlocked) {
        rememberIdentities();
        return true;
    }
    const QString why =
        stateSaveFailure.isEmpty()
            ? tr("The state of the job could not be saved; what the sync did is done again or "
                 "asked about again at the next sync.")
            : stateSaveFailure;
    emit processstep_changed(tr("Failed"));
    emit userrequest(NoticeType::Message, why);
    return false;
}

void SyncEngine::leaveOutAwaited(const PeerVersions::View &view)
{
    if (view.awaited.isEmpty())
        return;
    // Neither a copy nor a deletion nor a mark: the file on its way settles
    // the path on this computer and on the member alike. Nothing is kept
    // back from the baseline, as nothing was tried.
    for (QStringList *list :
         {&filesToCopyToSource, &filesToCopyToDestination, &filesToDeleteOnSource,
          &filesToDeleteOnDestination, &conflictsToMarkOnSource, &conflictsToMarkOnDestination}) {
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [&view](const QString &p) { return view.awaited.contains(p); }),
                    list->end());
    }
    for (const QString &p : view.keepAsConflict) {
        LOG_INFO << p
                 << "edited on the member while another member's file is on its way; kept as a conflict copy";
        conflictsToMarkOnDestination.append(p);
    }
}

QString SyncEngine::leaveOutTypeClashes(const QString &member)
{
    QSet<QString> clashes;
    addFileClashes(sourceFolder, standingFolders(*destinationFolder), clashes);
    addFileClashes(*destinationFolder, standingFolders(sourceFolder), clashes);
    if (clashes.isEmpty())
        return QString();
    // Sent anyway, the file would land beside the folder as one more
    // conflict copy at every pass, and the folder's files never arrive.
    leaveOut([&clashes](const QString &relPath) {
        for (int cut = relPath.size(); cut > 0; cut = relPath.lastIndexOf(QLatin1Char('/'), cut - 1)) {
            if (clashes.contains(relPath.left(cut)))
                return true;
        }
        return false;
    });
    QStringList fresh;
    for (const QString &path : qAsConst(clashes)) {
        if (!typeClashesShown.contains(path))
            fresh << path;
    }
    if (fresh.isEmpty())
        return QString();
    fresh.sort();
    typeClashesShown.unite(QSet<QString>(fresh.cbegin(), fresh.cend()));
    LOG_WARNING << "file and folder of one name with" << member << ":" << fresh;
    const QString text =
        fresh.size() == 1
            ? tr("%1 is a file on one computer and a folder on another; it is not synchronised until one of "
                 "them is renamed.")
                  .arg(fresh.first())
            : tr("%1 paths, the first %2, are a file on one computer and a folder on another; they are not "
                 "synchronised until one of each is renamed.")
                  .arg(fresh.size())
                  .arg(fresh.first());
    emit print_detail(text);
    return text;
}

void SyncEngine::onDelFileReceived(QString filename)
{
    LOG_DEBUG << "received a del file announce for" << filename;
    if (!syncEntry.allowChangesBackToSource)
        return;
    receivedDeletion(DeleteRequest{filename, DeleteRequest::File, 0, 0, deleteGeneration});
}

void SyncEngine::onDelFolderReceived(QString foldername)
{
    LOG_DEBUG << "received a del folder announce for" << foldername;
    if (!syncEntry.allowChangesBackToSource)
        return;
    receivedDeletion(DeleteRequest{foldername, DeleteRequest::Folder, 0, 0, deleteGeneration});
}

void SyncEngine::receivedDeletion(const DeleteRequest &request)
{
    const bool folder = request.type != DeleteRequest::File;
    const QString full = peerPath(request.path);
    // A path below a link is no entry of this folder: dropped here, with one
    // line, rather than asked about and refused with a box. So is one this
    // member never synchronised or no longer has: there is nothing to ask.
    if (full.isEmpty()) {
        LOG_WARNING << "deletion refused, not a path inside the source folder:" << request.path;
        return;
    }
    // An entry the scan before this member's tree found anew (New) was never
    // synchronised either: the order names another computer's file.
    auto stateOf = [&request](const auto &table) {
        const auto it = table.constFind(request.path);
        return it == table.cend() ? int(New) : it->state;
    };
    const int recorded = folder ? stateOf(sourceFolder.folders) : stateOf(sourceFolder.files);
    const QFileInfo standing(full);
    if (recorded == New || (!standing.exists() && !standing.isSymLink())) {
        LOG_INFO << "deletion of" << request.path << "dropped: not here or never synchronised";
        return;
    }
    if (folder)
        LOG_DEBUG << "need to delete path from source" << sourceRoot + request.path;
    emit print_detail(tr("delete from source %1").arg(sourceRoot + request.path));

    int files = 1;
    if (folder) {
        files = 0;
        for (auto it = sourceFolder.files.cbegin(); it != sourceFolder.files.cend(); ++it)
            files += atOrBelow(it.key(), request.path) ? 1 : 0;
    }
    const qint64 now = QDeadlineTimer::current().deadline();
    while (!unaskedDeletions.isEmpty() && now - unaskedDeletions.first().first > UnaskedDeletionWindow)
        unaskedDeletionFiles -= unaskedDeletions.takeFirst().second;
    if (syncEntry.trigger != SyncTrigger::Automatic ||
        unaskedDeletionFiles + files > MaxUnaskedReceivedDeletions) {
        if (syncEntry.trigger == SyncTrigger::Automatic)
            LOG_WARNING << "received deletions of" << unaskedDeletionFiles + files
                        << "files within the hour; asking first:" << request.path;
        emit promptDelete(DeleteRequest{request.path, request.type, 0, 1, request.generation});
        return;
    }
    if (files > 0) {
        unaskedDeletions.append(qMakePair(now, files));
        unaskedDeletionFiles += files;
    }
    // The source side keeps a version of every file below a folder it
    // removes, when the job keeps versions.
    onAnswerDelete(request);
}

void SyncEngine::onMarkFileReceived(QString filename)
{
    LOG_DEBUG << "received a mark file announce for" << filename;
    if (!syncEntry.allowChangesBackToSource)
        return;
    if (!PathGuard::isSafeRelativePath(filename)) {
        LOG_WARNING << "mark refused, not a path inside the source folder:" << filename;
        return;
    }
    const QString full = sourceRoot + filename;
    // Only a regular file is marked, looked at and renamed in its folder
    // reached without a link; a file that could not be renamed keeps its
    // name and its entry, no conflict copy is announced, and a synced file
    // is kept from being replaced by the received one.
    QString leaf;
    FolderWalker walker(sourceRoot);
    QString why;
    const int dir = walker.parentOf(filename, false, &leaf, &why);
    struct stat st;
    QString conflict;
    if (dir < 0 || ::fstatat(dir, QFile::encodeName(leaf).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !sourceSide || !sourceSide->conflictRename(filename, &conflict, {})) {
        LOG_WARNING << "conflict rename failed" << full << why;
        emit print_detail(tr("Could not rename %1 to its conflict name; it is not overwritten.").arg(full));
        if (sourceFolder.files.contains(filename))
            unmarkedConflicts.insert(filename);
        return;
    }
    unmarkedConflicts.remove(filename);
    LOG_DEBUG << "marked conflict" << sourceRoot + filename << "as" << sourceRoot + conflict;
    sourceFolder.files.remove(filename);
    // As a copy the link made: not synchronised until a pass saw it.
    sourceFolder.updateFile(conflict, New);
    baselineChanged = true;
    scheduleStateWrite();
    saveVersionsSoon();
    if (Network *network = peerLink())
        network->sendFile(conflict, QUuid());
}

void SyncEngine::onNewFileReceived(QString filename)
{
    LOG_DEBUG << "received a new file announce for" << filename;
    const auto placedAs = receivedPlaced.find(filename);
    std::optional<PlacedFile> placedFile;
    if (placedAs != receivedPlaced.end()) {
        placedFile = *placedAs;
        receivedPlaced.erase(placedAs);
    }
    if (!syncEntry.allowChangesBackToSource)
        return;
    if (peerPath(filename).isEmpty()) {
        LOG_WARNING << "received file refused, not a path inside the source folder:" << filename;
        return;
    }
    // Recorded as it was placed: a user's edit right after it is an edit.
    if (placedFile)
        sourceFolder.recordWritten(
            filename,
            QDateTime::fromMSecsSinceEpoch(placedFile->seconds * 1000 + placedFile->nsec / 1000000, Qt::UTC),
            placedFile->size, Unchanged, placedFile->nsec);
    else
        sourceFolder.updateFile(filename, Unchanged);
    // On a volume of whole or 2-second times, the bytes as placed tell a
    // later scan in their second that this computer did not rewrite them.
    if (sourceSide)
        sourceSide->recordedFromSender(filename);
    const auto placed = sourceFolder.files.constFind(filename);
    if (placed != sourceFolder.files.cend())
        peerVersions.arrived(filename, PeerVersions::versionOf(*placed));
    baselineChanged = true;
    scheduleStateWrite();
    saveVersionsSoon();
}

void SyncEngine::onNewFolderReceived(QString foldername)
{
    LOG_DEBUG << "received a new folder announce for" << foldername;
    if (!syncEntry.allowChangesBackToSource)
        return;
    const QString full = peerPath(foldername);
    if (full.isEmpty()) {
        LOG_WARNING << "folder refused, not a path inside the source folder:" << foldername;
        return;
    }
    LOG_DEBUG << "need to make path on source" << sourceRoot + foldername;
    // Made from the root's descriptor, never through a link.
    if (!sourceSide || !sourceSide->makeFolder(foldername))
        return;
    sourceFolder.updateFolder(foldername, Unchanged);
    baselineChanged = true;
    scheduleStateWrite();
}

void SyncEngine::on_sendFileBegin(QString filename, qlonglong size)
{
    LOG_DEBUG << "sending file" << filename << size;
    emit print_detail(tr("Copy %1 from source to destination").arg(filename));
    emit userrequest(NoticeType::CopyingToDestination, filename);
}

void SyncEngine::on_sendFileCompleted(QString, qlonglong)
{
    emit userrequest(NoticeType::CopyingToDestination, QString());
}

void SyncEngine::on_receiveFileBegin(QString filename, qlonglong size)
{
    LOG_DEBUG << "receiving file" << filename << size;
    emit print_detail(tr("Copy from destination to source %1").arg(filename));
    emit userrequest(NoticeType::CopyingToSource, filename);
}

void SyncEngine::on_receiveFileCompleted(QString, qlonglong)
{
    emit userrequest(NoticeType::CopyingToSource, QString());
}

void SyncEngine::on_sendFileUpdate(int progress)
{
    sendProgress = progress;
    emit sendprogress_changed(progress);
    reportProgress();
}

void SyncEngine::on_receiveFileUpdate(int progress)
{
    receiveProgress = progress;
    emit receiveprogress_changed(progress);
    reportProgress();
}

void SyncEngine::reportProgress()
{
    int sum = 0;
    int count = 0;
    for (int value : {sendProgress, receiveProgress}) {
        if (value != 0) {
            sum += value;
            ++count;
        }
    }
    emit progress_changed(count ? sum / count : 0);
}

void SyncEngine::on_abortReceived() {}

void SyncEngine::on_finishedReceived() {}
