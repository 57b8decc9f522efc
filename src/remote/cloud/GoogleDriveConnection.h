#pragma once
// The Google Drive account: sign-in settings of the provider (client
// identifier with its fixed suffix, secret, the accounts host's authorisation
// and token endpoints), the registered redirect port (a setting, 8090) and
// the full-drive scope. Its folders and files are not implemented. Made by
// the cloud factories; thread and ownership as for every
// CloudStorageConnection.

#include "remote/cloud/CloudStorageConnection.h"

class GoogleDriveConnection : public CloudStorageConnection
{
    Q_OBJECT

public:
    explicit GoogleDriveConnection(QObject *parent = nullptr);
};
