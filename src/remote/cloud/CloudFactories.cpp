/*
 * Turns a provider number or a job's destination kind into the matching connection, folder or file
 * object. The three provider switches do the choosing and answer null for a number they don't
 * know. The functions that take a kind first map it to a provider and then go through those same
 * switches, so a new provider needs a case in each switch and in the mapping. No state is kept
 * between calls; a connection is made first, since folder and file objects are constructed with
 * it.
 */
#include "remote/cloud/CloudFactories.h"

#include "remote/cloud/DropboxConnection.h"
#include "remote/cloud/DropboxDirectory.h"
#include "remote/cloud/DropboxFile.h"
#include "remote/cloud/GoogleDriveConnection.h"
#include "remote/cloud/GoogleDriveDirectory.h"
#include "remote/cloud/GoogleDriveFile.h"
#include "remote/cloud/OneDriveConnection.h"
#include "remote/cloud/OneDriveDirectory.h"
#include "remote/cloud/OneDriveFile.h"

namespace {

// Destination kinds 4 and 5; every other kind falls to OneDrive.
int providerOfKind(int destinationKind)
{
    switch (destinationKind) {
    case 4:
        return CloudProvider::Dropbox;
    case 5:
        return CloudProvider::GoogleDrive;
    default:
        return CloudProvider::OneDrive;
    }
}

} // namespace

CloudStorageConnection *createCloudConnection(int provider)
{
    switch (provider) {
    case CloudProvider::Dropbox:
        return new DropboxConnection;
    case CloudProvider::GoogleDrive:
        return new GoogleDriveConnection;
    case CloudProvider::OneDrive:
        return new OneDriveConnection;
    default:
        return nullptr;
    }
}

// The class follows provider alone, and connection is passed on as its base type, so the caller
// has to pair the two.
CloudStorageDirectory *createCloudDirectory(int provider, CloudStorageConnection *connection,
                                            const QString &name, const QString &path)
{
    switch (provider) {
    case CloudProvider::Dropbox:
        return new DropboxDirectory(connection, name, path);
    case CloudProvider::GoogleDrive:
        return new GoogleDriveDirectory(connection, name, path);
    case CloudProvider::OneDrive:
        return new OneDriveDirectory(connection, name, path);
    default:
        return nullptr;
    }
}

CloudStorageFile *createCloudFile(int provider, CloudStorageConnection *connection, const QString &path)
{
    switch (provider) {
    case CloudProvider::Dropbox:
        return new DropboxFile(connection, path);
    case CloudProvider::GoogleDrive:
        return new GoogleDriveFile(connection, path);
    case CloudProvider::OneDrive:
        return new OneDriveFile(connection, path);
    default:
        return nullptr;
    }
}

CloudStorageConnection *createCloudConnectionForKind(int destinationKind)
{
    // Never null, because the mapping yields only providers that have a case: kind 0, say, becomes
    // OneDrive.
    return createCloudConnection(providerOfKind(destinationKind));
}

CloudStorageDirectory *createCloudDirectoryForKind(int destinationKind, CloudStorageConnection *connection,
                                                   const QString &name, const QString &path)
{
    return createCloudDirectory(providerOfKind(destinationKind), connection, name, path);
}

CloudStorageFile *createCloudFileForKind(int destinationKind, CloudStorageConnection *connection,
                                         const QString &path)
{
    return createCloudFile(providerOfKind(destinationKind), connection, path);
}

CloudStorageFile *createCloudFileForUpload(int destinationKind, CloudStorageConnection *connection,
                                           const QString &path)
{
    // Dropbox is singled out because its constructor takes the flag that skips the request; other
    // kinds get the ordinary file object.
    if (providerOfKind(destinationKind) == CloudProvider::Dropbox)
        return new DropboxFile(connection, path, DropboxFile::NoLookUp);
    return createCloudFileForKind(destinationKind, connection, path);
}

int cloudProviderForKind(int destinationKind)
{
    // The subtraction relies on both numberings keeping the same order: 6 gives 3, OneDrive.
    // Unlike the factories, which treat kind 7 as OneDrive, this answers None for it.
    return destinationKind >= 4 && destinationKind <= 6 ? destinationKind - 3 : CloudProvider::None;
}
