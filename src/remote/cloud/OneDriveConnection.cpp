/*
 * Hands the OneDrive sign-in values to the base connection. Each is looked up in CloudSettings
 * while the object is being made, so a setting changed later reaches only connections made after
 * it.
 */
#include "remote/cloud/OneDriveConnection.h"

#include "remote/cloud/CloudSettings.h"

OneDriveConnection::OneDriveConnection(QObject *parent)
    : CloudStorageConnection(CloudSettings::text(CloudSettings::OneDriveClientId),
                             CloudSettings::text(CloudSettings::OneDriveClientSecret),
                             CloudSettings::endpoint(CloudSettings::OneDriveLoginUrl,
                                                     QStringLiteral("common/oauth2/v2.0/authorize")),
                             CloudSettings::endpoint(CloudSettings::OneDriveLoginUrl,
                                                     QStringLiteral("common/oauth2/v2.0/token")),
                             CloudSettings::port(CloudSettings::OneDriveRedirectPort), parent)
{
    // Set in the body because flow is inherited and exists only once the base constructor has run.
    flow.setScope(QStringLiteral("files.readwrite"));
}
