/*
 * Feeds the Google sign-in settings to the shared connection class, which is given everything but
 * the scope through its constructor.
 */
#include "remote/cloud/GoogleDriveConnection.h"

#include "remote/cloud/CloudSettings.h"

namespace {

QString clientId()
{
    const QString id = CloudSettings::text(CloudSettings::GoogleClientId);
    // An unset id stays empty, so that the suffix alone never looks like a configured client.
    return id.isEmpty() ? id : id + CloudSettings::text(CloudSettings::GoogleClientIdSuffix);
}

} // namespace

GoogleDriveConnection::GoogleDriveConnection(QObject *parent)
    : CloudStorageConnection(
          clientId(), CloudSettings::text(CloudSettings::GoogleClientSecret),
          CloudSettings::endpoint(CloudSettings::GoogleAccountsUrl, QStringLiteral("o/oauth2/auth")),
          CloudSettings::endpoint(CloudSettings::GoogleAccountsUrl, QStringLiteral("o/oauth2/token")),
          CloudSettings::port(CloudSettings::GoogleRedirectPort), parent)
{
    // Google scopes are written as URLs, hence the endpoint helper.
    flow.setScope(
        CloudSettings::endpoint(CloudSettings::GoogleApiUrl, QStringLiteral("auth/drive")).toString());
}
