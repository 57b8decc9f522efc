// The destination kinds that are not local folders: availability and
// deletion answers by kind. SMB shares and vaults have their passes in
// SyncEngineSmbPass.cpp and SyncEngineVaultPass.cpp, cloud accounts in
// SyncEngineCloudPass.cpp and the peer link in SyncEngineNetworkPass.cpp.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "peer/Network.h"

bool SyncEngine::remoteDestinationAvailable()
{
    switch (syncEntry.destinationKind) {
    case DestinationKind::NetworkPeer:
        if (network && network->partnersPresent)
            return true;
        unavailableWhy = tr("No other computer of the group is connected.");
        return false;
    case DestinationKind::SmbShare:
        return smbDestinationAvailable();
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        return cloudDestinationAvailable();
    case DestinationKind::Vault:
        return vaultDestinationAvailable();
    default:
        return false;
    }
}

void SyncEngine::answerRemoteDelete(const DeleteRequest &request)
{
    if (syncEntry.destinationKind == DestinationKind::SmbShare)
        return answerSmbDelete(request);
    if (syncEntry.destinationKind == DestinationKind::Vault)
        return answerVaultDelete(request);
    if (DestinationKind::isCloud(syncEntry.destinationKind))
        return answerCloudDelete(request);
    // Nothing is deleted and both databases keep the entry.
    LOG_WARNING << "deletion on this kind of destination not available in this build:" << request.path;
}
