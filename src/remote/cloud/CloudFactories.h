#pragma once
// The one place that names the provider classes: connection, folder and file
// objects made by CloudProvider code (the wizard, the folder dialog and the
// cloud folder database) or by the job's destination kind (the engine). Each
// returns a new object without a parent that the caller owns and deletes;
// the folder and file objects point to the connection and do not own it.
// Creating a Dropbox folder other than the root, or a Dropbox file, costs one
// metadata request on the calling thread.

#include "remote/cloud/CloudStorageEntry.h"

class CloudStorageConnection;
class CloudStorageDirectory;
class CloudStorageFile;

// 1 Dropbox, 2 Google Drive, 3 OneDrive; any other value null.
CloudStorageConnection *createCloudConnection(int provider);
CloudStorageDirectory *createCloudDirectory(int provider, CloudStorageConnection *connection,
                                            const QString &name, const QString &path);
CloudStorageFile *createCloudFile(int provider, CloudStorageConnection *connection, const QString &path);

// 4 Dropbox, 5 Google Drive, any other value OneDrive; never null.
CloudStorageConnection *createCloudConnectionForKind(int destinationKind);
CloudStorageDirectory *createCloudDirectoryForKind(int destinationKind, CloudStorageConnection *connection,
                                                   const QString &name, const QString &path);
CloudStorageFile *createCloudFileForKind(int destinationKind, CloudStorageConnection *connection,
                                         const QString &path);
// A file object that serves only an upload to path: made without the
// metadata request, since an upload overwrites whatever stands there and
// brings back the record of what it wrote.
CloudStorageFile *createCloudFileForUpload(int destinationKind, CloudStorageConnection *connection,
                                           const QString &path);

// The provider of a destination kind: 4, 5, 6 give 1, 2, 3; others None.
int cloudProviderForKind(int destinationKind);
