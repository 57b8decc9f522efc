#pragma once
// The OneDrive account: sign-in settings of the provider (client identifier,
// secret, the sign-in host's authorisation and token endpoints), the
// registered redirect port (a setting, 8100) and the scope "files.readwrite".
// Its folders and files are not implemented. Made by the cloud factories;
// thread and ownership as for every CloudStorageConnection.

#include "remote/cloud/CloudStorageConnection.h"

class OneDriveConnection : public CloudStorageConnection
{
    Q_OBJECT

public:
    explicit OneDriveConnection(QObject *parent = nullptr);
};
