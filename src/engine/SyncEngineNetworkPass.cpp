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
#include "peer/Network.h"

#include <QFileInfo>

void SyncEngine::connectPeerLink(Network *network)
{
    connect(network, &Network::treedataRequest, this, &SyncEngine::on_treedataRequest);
    connect(network, &Network::treedataAvailable, this, &SyncEngine::on_treedataAvailable);
    connect(network, &Network::sendFileBegin, this, &SyncEngine::on_sendFileBegin);
    connect(network, &Network::sendFileUpdate, this, &SyncEngine::on_sendFileUpdate);
    connect(network, &Network::sendFileCompleted, this, &SyncEngine::on_sendFileCompleted);
    connect(network, &Network::receiveFileBegin, this, &SyncEngine::on_receiveFileBegin);
    connect(network, &Network::receiveFileUpdate, this, &SyncEngine::on_receiveFileUpdate);
    connect(network, &Network::receiveFileCompleted, this, &SyncEngine::on_receiveFileCompleted);
    connect(network, &Network::abortReceived, this, &SyncEngine::on_abortReceived);
    connect(network, &Network::newFileReceived, this, &SyncEngine::onNewFileReceived);
    connect(network, &Network::newFolderReceived, this, &SyncEngine::onNewFolderReceived);
    connect(network, &Network::delFileReceived, this, &SyncEngine::onDelFileReceived);
    connect(network, &Network::delFolderReceived, this, &SyncEngine::onDelFolderReceived);
    connect(network, &Network::markFileReceived, this, &SyncEngine::onMarkFileReceived);
    connect(network, &Network::info, this, &SyncEngine::on_Info);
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
    if (!network || network->myAddress == network->masterBrowser) {
        LOG_DEBUG << "I am master browser, standing down";
        return;
    }
    sourceFolder.update(false);
    network->sendUObject(network->masterBrowser, NetworkMessageId::TreeData,
                         writeTreeData(sourceFolder.files, sourceFolder.folders));
    LOG_DEBUG << "waiting for masterbrowser to give orders";
}

void SyncEngine::on_treedataRequest(QUuid addr, QByteArray data)
{
    Network *network = peerLink();
    if (!network || network->myAddress.isNull() || network->myAddress != network->masterBrowser) {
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
    copyFailures.clear();
    keptFiles.clear();
    keptFolders.clear();
    sourceFolder.update(false);
    folderCompare(&sourceFolder, destinationFolder);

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
        network->sendFile(p, addr);
        auto it = sourceFolder.files.find(p);
        if (it != sourceFolder.files.end())
            it->state = Unchanged;
    }

    network->sendUObject(addr, NetworkMessageId::Orders,
                         writeOrders({filesToDeleteOnSource, foldersToDeleteOnSource, foldersToMakeOnSource,
                                      filesToCopyToSource, conflictsToMarkOnSource}));
    baselineChanged = true;
    finishBaseline();
    writeBaseline();
    state = EngineState::Idle;
    emit processstep_changed(tr("Done"));
    emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
    emit userrequest(NoticeType::Clear, QString());
    emit passFinished(state);
}

void SyncEngine::on_treedataAvailable(QByteArray data)
{
    LOG_DEBUG << "received sync data " << data.size();
    Network *network = peerLink();
    if (!network || network->myAddress == network->masterBrowser) {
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

    auto carryOut = [this, network](const QStringList &list, const char *what,
                                    void (Network::*send)(const QString &, const QUuid &)) {
        for (const QString &p : list) {
            LOG_DEBUG << what << p;
            if (peerPath(p).isEmpty()) {
                LOG_WARNING << "order refused, not a path inside the source folder:" << p;
                continue;
            }
            (network->*send)(p, QUuid());
        }
    };
    carryOut(conflictsToMarkOnSource, "mark conflict", &Network::sendMarkFile);
    carryOut(filesToDeleteOnSource, "del", &Network::sendDelFile);
    carryOut(foldersToDeleteOnSource, "del", &Network::sendDelFolder);
    carryOut(foldersToMakeOnSource, "create", &Network::sendNewFolder);
    carryOut(filesToCopyToSource, "send file", &Network::sendFile);

    // The baseline: a deletion announced to the group stays marked until
    // the master browser no longer has the path, so it is announced again
    // rather than sent back; everything else is settled.
    const QSet<QString> announcedFiles(filesToDeleteOnSource.begin(), filesToDeleteOnSource.end());
    const QSet<QString> announcedFolders(foldersToDeleteOnSource.begin(), foldersToDeleteOnSource.end());
    auto settle = [](auto &table, const QSet<QString> &announced) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->state == Deleted && !announced.contains(it.key())) {
                it = table.erase(it);
                continue;
            }
            if (it->state != Deleted)
                it->state = Unchanged;
            ++it;
        }
    };
    settle(sourceFolder.files, announcedFiles);
    settle(sourceFolder.folders, announcedFolders);
    baselineChanged = true;
    writeBaseline();
    state = EngineState::Idle;
    emit passFinished(state);
}

void SyncEngine::onDelFileReceived(QString filename)
{
    LOG_DEBUG << "received a del file announce for" << filename;
    if (!syncEntry.allowChangesBackToSource)
        return;
    emit print_detail(tr("delete from source %1").arg(sourceRoot + filename));
    const DeleteRequest request{filename, DeleteRequest::File, 0, 0};
    if (syncEntry.trigger == SyncTrigger::Automatic)
        onAnswerDelete(request);
    else
        emit promptDelete(request);
}

void SyncEngine::onDelFolderReceived(QString foldername)
{
    LOG_DEBUG << "received a del folder announce for" << foldername;
    if (!syncEntry.allowChangesBackToSource)
        return;
    LOG_DEBUG << "need to delete path from source" << sourceRoot + foldername;
    emit print_detail(tr("delete from source %1").arg(sourceRoot + foldername));
    const DeleteRequest request{foldername, DeleteRequest::Folder, 0, 0};
    if (syncEntry.trigger == SyncTrigger::Automatic)
        onAnswerDelete(request);
    else
        emit promptDelete(request);
}

void SyncEngine::onMarkFileReceived(QString filename)
{
    LOG_DEBUG << "received a mark file announce for" << filename;
    if (!syncEntry.allowChangesBackToSource)
        return;
    const QString full = peerPath(filename);
    if (full.isEmpty()) {
        LOG_WARNING << "mark refused, not a path inside the source folder:" << filename;
        return;
    }
    const QString conflict = FileUtils::genConflictName(filename, sourceRoot);
    LOG_DEBUG << "need to mark conflict" << sourceRoot + filename << "into" << sourceRoot + conflict;
    // A file that could not be renamed keeps its name and its entry; no
    // conflict copy is announced.
    if (!QFileInfo(full).isFile() || !FileUtils::rename(full, sourceRoot + conflict)) {
        LOG_WARNING << "conflict rename failed" << full;
        emit print_detail(tr("Could not rename %1 to its conflict name; it is not overwritten.").arg(full));
        return;
    }
    sourceFolder.files.remove(filename);
    sourceFolder.updateFile(conflict, Unchanged);
    baselineChanged = true;
    scheduleStateWrite();
    if (Network *network = peerLink())
        network->sendFile(conflict, QUuid());
}

void SyncEngine::onNewFileReceived(QString filename)
{
    LOG_DEBUG << "received a new file announce for" << filename;
    if (!syncEntry.allowChangesBackToSource)
        return;
    if (peerPath(filename).isEmpty()) {
        LOG_WARNING << "received file refused, not a path inside the source folder:" << filename;
        return;
    }
    sourceFolder.updateFile(filename, Unchanged);
    baselineChanged = true;
    scheduleStateWrite();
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
    FileUtils::mkPath(full);
    if (!QFileInfo(full).isDir())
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
