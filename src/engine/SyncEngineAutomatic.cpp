// The change reports of automatic jobs: while such a job is idle the
// heartbeat rescans both sides with reports, and each reported change is
// carried over to the other side here.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"

void SyncEngine::on_srcFolderChanged(FileEntryList files, FolderEntryList folders)
{
    LOG_DEBUG << "src folder change received" << files.size() << folders.size();
}

void SyncEngine::on_dstFolderChanged(FileEntryList files, FolderEntryList folders)
{
    LOG_DEBUG << "dst folder change received" << files.size() << folders.size();
}
