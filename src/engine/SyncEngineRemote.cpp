// The destination kinds that are not local folders: availability and
// deletion answers by kind. SMB shares and vaults have their passes in
// SyncEngineSmbPass.cpp and SyncEngineVaultPass.cpp; the kinds whose
// back-end is not part of this build (the peer link, cloud accounts) keep
// their place here and are never available, so no pass of theirs starts.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"

bool SyncEngine::remoteDestinationAvailable()
{
    switch (syncEntry.destinationKind) {
    case DestinationKind::NetworkPeer:
        unavailableWhy = tr("Jobs with other computers are not supported by this version.");
        return false;
    case DestinationKind::SmbShare:
        return smbDestinationAvailable();
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        unavailableWhy = tr("Jobs with a cloud account are not supported by this version.");
        return false;
    case DestinationKind::Vault:
        return vaultDestinationAvailable();
    default:
        return false;
    }
}

void SyncEngine::getInSyncNetwork()
{
    LOG_WARNING << "peer-link pass not available in this build";
}

void SyncEngine::getInSyncCloudStorage()
{
    LOG_WARNING << "cloud pass not available in this build";
}

void SyncEngine::answerRemoteDelete(const DeleteRequest &request)
{
    if (syncEntry.destinationKind == DestinationKind::SmbShare)
        return answerSmbDelete(request);
    if (syncEntry.destinationKind == DestinationKind::Vault)
        return answerVaultDelete(request);
    // Nothing is deleted and both databases keep the entry.
    LOG_WARNING << "deletion on this kind of destination not available in this build:" << request.path;
}
