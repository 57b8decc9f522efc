// The destination kinds whose back-end is not part of this build: the peer
// link, SMB shares, cloud accounts and vaults. Each kind has its place here
// (availability, pass, deletion answer); until its back-end exists its
// destination is never available, so no pass of that kind starts.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"

bool SyncEngine::remoteDestinationAvailable()
{
    switch (syncEntry.destinationKind) {
    case DestinationKind::NetworkPeer:
        unavailableWhy = tr("Jobs with other computers are not supported by this version.");
        return false;
    case DestinationKind::SmbShare:
        unavailableWhy = tr("Jobs with a network share are not supported by this version.");
        return false;
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        unavailableWhy = tr("Jobs with a cloud account are not supported by this version.");
        return false;
    case DestinationKind::Vault:
        unavailableWhy = tr("Jobs with a vault are not supported by this version.");
        return false;
    default:
        return false;
    }
}

void SyncEngine::getInSyncNetwork()
{
    LOG_WARNING << "peer-link pass not available in this build";
}

void SyncEngine::getInSyncSMBShare()
{
    LOG_WARNING << "SMB pass not available in this build";
}

void SyncEngine::getInSyncCloudStorage()
{
    LOG_WARNING << "cloud pass not available in this build";
}

void SyncEngine::getInSyncCoffrex()
{
    LOG_WARNING << "vault pass not available in this build";
}

void SyncEngine::answerRemoteDelete(const DeleteRequest &request)
{
    // Nothing is deleted and both databases keep the entry.
    LOG_WARNING << "deletion on this kind of destination not available in this build:" << request.path;
}
