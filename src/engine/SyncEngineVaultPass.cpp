// Jobs whose destination is a vault: opening the vault with its database and
// file operations, its availability (index saved when it has unsaved
// changes, reopened when closed, closed when its folder disappears), the end
// of an aborted pass (SyncEngineRemotePass.cpp) and the deletion answers in
// the vault.
//
// The vault database starts every session with a first scan, so nothing is
// read from the state file into it; a vault that cannot be read whole leaves
// its table as it was.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "remote/vault/VaultFileUtils.h"
#include "remote/vault/VaultFolderWrapper.h"

#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <cstdlib>

namespace {

// A vault that would not open is tried again every this many heartbeats.
const int ReopenHeartbeats = 10;

// Every file below the vault folder is still what the table recorded; false
// also when a folder on the way cannot be listed.
bool folderMatchesRecord(VaultHandle vault, const FileEntryList &files, const QString &relFolder)
{
    QStringList pending{relFolder};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        VaultEntryInfo *entries = nullptr;
        unsigned int count = 0;
        if (vapiGetDirectoryList(vault, VaultFileUtils::vaultPathOf(folder).toUtf8().constData(), &entries,
                                 &count) != 0) {
            std::free(entries);
            return false;
        }
        bool ok = true;
        for (unsigned int i = 0; i < count && ok; ++i) {
            const QString name = VaultFileUtils::entryName(entries[i]);
            if (name.isEmpty() || isTemporaryCopyName(name))
                continue;
            const QString key = folder + QLatin1Char('/') + name;
            if (entries[i].isFolder)
                pending.append(key);
            else
                ok = matchesRecord(files, key, entries[i].size, VaultFileUtils::entryTime(entries[i]));
        }
        std::free(entries);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool SyncEngine::connectToCoffrex()
{
    const QString password = syncEntry.destinationOption(DestinationOption::Password).toString();
    LOG_DEBUG << "Open Coffrex at" << syncEntry.destinationPath;
    VaultHandle handle = nullptr;
    const int result =
        vapiOpenVault(&handle, syncEntry.destinationPath.toUtf8().constData(), password.toUtf8().constData());
    if (result == 0 && handle) {
        auto *database = new VaultFolderWrapper(handle);
        database->setup(syncEntry.destinationPath, folderSets(syncEntry.includeList),
                        folderSets(syncEntry.excludeList), patternSet(syncEntry));
        // The database, the file operations and the handle are replaced together.
        VaultHandle oldHandle = vaultHandle;
        VaultFileUtils *oldUtils = vaultFileUtils;
        installDestination(database);
        vaultFileUtils = new VaultFileUtils(handle);
        vaultHandle = handle;
        delete oldUtils;
        if (oldHandle)
            vapiCloseVault(oldHandle);
        destinationRoot = QStringLiteral("/");
        LOG_DEBUG << "Open Coffrex on location " << destinationRoot << " succesful";
        emit print_detail(tr("Open Coffrex successful"));
        return true;
    }
    LOG_ERROR << "Open Coffrex on location " << destinationRoot << "failled" << result;
    emit print_detail(QStringLiteral("Open Coffrex on location %1 failled").arg(destinationRoot));
    if (vaultHandle)
        closeVault();
    if (state != EngineState::Running)
        state = EngineState::Stopped;
    return false;
}

void SyncEngine::closeVault()
{
    if (!vaultHandle)
        return;
    if (vapiNeedsSaving(vaultHandle)) {
        const int saved = vapiSaveVaultIndex(vaultHandle);
        if (saved != 0)
            LOG_ERROR << "could not save the vault index" << syncEntry.destinationPath << saved;
    }
    const int closed = vapiCloseVault(vaultHandle);
    if (closed != 0)
        LOG_ERROR << "could not close the vault" << syncEntry.destinationPath << closed;
    vaultHandle = nullptr;
}

bool SyncEngine::vaultDestinationAvailable()
{
    const QString folder = syncEntry.destinationPath;
    if (!PathGuard::isUsableRoot(folder) || !QFileInfo(folder).isDir()) {
        if (vaultHandle) {
            LOG_INFO << "vault folder" << folder << "disappeared, closing the vault";
            closeVault();
        }
        unavailableWhy = tr("The vault folder %1 is not available.").arg(folder);
        return false;
    }
    if (!vaultHandle) {
        const bool fromHeartbeat = heartbeatTimer && sender() == heartbeatTimer;
        if (fromHeartbeat && reconnectCountdown > 0) {
            --reconnectCountdown;
            unavailableWhy = tr("The vault at %1 could not be opened.").arg(folder);
            return false;
        }
        reconnectCountdown = ReopenHeartbeats;
        if (!connectToCoffrex()) {
            unavailableWhy = tr("The vault at %1 could not be opened.").arg(folder);
            return false;
        }
    }
    if (vapiNeedsSaving(vaultHandle)) {
        const int saved = vapiSaveVaultIndex(vaultHandle);
        if (saved != 0)
            LOG_ERROR << "could not save the vault index" << folder << saved;
    }
    return true;
}

void SyncEngine::abortVaultPass()
{
    state = EngineState::Stopped;
    loadBaseline(sourceFolder, false);
    // The vault database keeps no baseline: the next pass scans it afresh.
    destinationFolder->files.clear();
    destinationFolder->folders.clear();
    destinationFolder->initialised = false;
    lastTriggerCheck = QDateTime::currentDateTime().toTime_t();
    emit userrequest(0, QString());
    emit processstep_changed(tr("Aborted"));
    emit print_detail(tr("done"));
    emit passFinished(state);
}

// A removal in the vault is carried out only when the item is still the kind
// and the content the destination table recorded; a failed removal or a
// vault that cannot say keeps both tables as they were.
void SyncEngine::answerVaultDelete(const DeleteRequest &request)
{
    if (!vaultHandle || !vaultFileUtils || !PathGuard::isSafeRelativePath(request.path)) {
        LOG_WARNING << "delete in the vault refused:" << request.path;
        reportFailedDelete(request.path);
        return;
    }
    const QString vaultPath = VaultFileUtils::vaultPathOf(request.path);
    const bool isFolderRequest = request.type != DeleteRequest::File;
    VaultEntryInfo info;
    switch (VaultFileUtils::lookUp(vaultHandle, vaultPath, &info)) {
    case VaultFileUtils::Unknown:
        LOG_WARNING << "look-up of" << vaultPath << "failed, not removed";
        reportFailedDelete(vaultPath);
        return;
    case VaultFileUtils::Absent:
        break;
    case VaultFileUtils::Present: {
        if (bool(info.isFolder) != isFolderRequest) {
            LOG_WARNING << "delete request for" << vaultPath << "names the wrong kind of entry, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(
                tr("%1 is no longer what was proposed for deletion; it was not deleted.").arg(vaultPath));
            return;
        }
        const bool synced = isFolderRequest
                                ? folderMatchesRecord(vaultHandle, destinationFolder->files, request.path)
                                : matchesRecord(destinationFolder->files, request.path, info.size,
                                                VaultFileUtils::entryTime(info));
        if (!synced) {
            LOG_WARNING << "delete of" << vaultPath << "would remove unsynced data, skipped";
            lastDeleteOutcome = DeleteRefused;
            emit print_detail(
                tr("%1 holds changes that were never synced; it was not deleted.").arg(vaultPath));
            return;
        }
        if (!vaultFileUtils->removePath(vaultPath)) {
            qWarning() << "ERROR:" << vaultPath << "was not removed";
            reportFailedDelete(vaultPath);
            return;
        }
        break;
    }
    }
    forgetDeletedEntry(request);
}
