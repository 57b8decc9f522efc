/*
 * Fills the generic sign-in connection with Dropbox values, all taken from CloudSettings while the
 * object is being constructed.
 */
#include "remote/cloud/DropboxConnection.h"

#include "remote/cloud/CloudSettings.h"

DropboxConnection::DropboxConnection(QObject *parent)
    : CloudStorageConnection(
          CloudSettings::text(CloudSettings::DropboxClientId),
          CloudSettings::text(CloudSettings::DropboxClientSecret),
          CloudSettings::endpoint(CloudSettings::DropboxWebUrl, QStringLiteral("oauth2/authorize")),
          CloudSettings::endpoint(CloudSettings::DropboxApiUrl, QStringLiteral("oauth2/token")),
          CloudSettings::port(CloudSettings::DropboxRedirectPort), parent)
{
    // Inserted in the constructor, so the parameter is in place before a caller can start a
    // sign-in.
    authorizationParameters.insert(QStringLiteral("token_access_type"), QStringLiteral("offline"));
}
