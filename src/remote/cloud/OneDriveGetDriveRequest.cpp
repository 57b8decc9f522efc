/*
 * Asks for the drive of the signed-in user below the configured Graph endpoint and turns the
 * outcome into one getDriveResponse signal, emitted from onResponse.
 */
#include "remote/cloud/OneDriveGetDriveRequest.h"

#include "remote/cloud/CloudSettings.h"

#include <QDebug>

OneDriveGetDriveRequest::OneDriveGetDriveRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : HttpRequest(manager,
                  CloudSettings::endpoint(CloudSettings::OneDriveGraphUrl, QStringLiteral("v1.0/me/drive")),
                  Get, token.toLocal8Bit(), QStringLiteral("OneDriveGetDriveRequest"), parent)
{
}

void OneDriveGetDriveRequest::onResponse(int networkError, int httpCode, bool redirected)
{
    qDebug() << logPrefix() << "NetworkResponse:" << networkError << "HTTPCODE:" << httpCode
             << "IsRedirected:" << (redirected ? "true" : "false");
    // The network error alone decides between success and failure; httpCode and redirected only go
    // to the log line above.
    if (networkError == 0)
        emit getDriveResponse(true, QStringLiteral("Success"));
    else
        emit getDriveResponse(false, errorString());
}
