/*
 * Sets up the GET for the Drive file list and reports how it ended. The constructor fixes address,
 * method and token; onResponse logs the codes and emits the signal.
 */
#include "remote/cloud/GDriveListFilesRequest.h"

#include "remote/cloud/CloudSettings.h"

#include <QDebug>

GDriveListFilesRequest::GDriveListFilesRequest(QNetworkAccessManager *manager, const QString &token,
                                               QObject *parent)
    : HttpRequest(manager,
                  CloudSettings::endpoint(CloudSettings::GoogleApiUrl, QStringLiteral("drive/v3/files")), Get,
                  token.toLocal8Bit(), QStringLiteral("GDriveListFilesRequest"), parent)
{
}

void GDriveListFilesRequest::onResponse(int networkError, int httpCode, bool redirected)
{
    qDebug() << logPrefix() << "NetworkResponse:" << networkError << "HTTPCODE:" << httpCode
             << "IsRedirected:" << (redirected ? "true" : "false");
    // The signal's verdict follows the network error alone, and a failure carries the request's
    // error text.
    if (networkError == 0)
        emit listAllFilesResponse(true, QStringLiteral("Success"));
    else
        emit listAllFilesResponse(false, errorString());
}
