#pragma once
// The Dropbox account: the sign-in settings of the provider (client
// identifier and secret, the authorisation page on the web host, the token
// endpoint on the API host) and the registered redirect port (a setting,
// 40180). No scope is asked for; the sign-in asks for offline access, so
// that the token exchange also yields a refresh token. Made by the cloud
// factories; thread and ownership as for every CloudStorageConnection.

#include "remote/cloud/CloudStorageConnection.h"

class DropboxConnection : public CloudStorageConnection
{
    Q_OBJECT

public:
    explicit DropboxConnection(QObject *parent = nullptr);
};
