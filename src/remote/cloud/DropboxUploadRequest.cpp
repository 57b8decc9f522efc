/*
 * Uploads a file from a device in a single POST and turns the reply into a record. The same parser
 * serves success and failure, so the caller reads the outcome from exists and the reason from
 * errorSummary.
 */
#include "remote/cloud/DropboxUploadRequest.h"

#include <QIODevice>

DropboxUploadRequest::DropboxUploadRequest(QNetworkAccessManager *manager, const QString &token,
                                           QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxContentUrl, QStringLiteral("2/files/upload"),
                     QStringLiteral("DropboxUploadRequest"), parent)
{
}

DropboxFileMetadata DropboxUploadRequest::upload(const QString &path, QIODevice *content,
                                                 const QDateTime &clientModified, const QString &replacing)
{
    QJsonObject argument;
    argument.insert(QStringLiteral("path"), path);
    argument.insert(QStringLiteral("mode"), writeMode(replacing));
    argument.insert(QStringLiteral("autorename"), false);
    // An invalid time is left out of the argument instead of being sent as a malformed date.
    if (clientModified.isValid())
        argument.insert(QStringLiteral("client_modified"), formatCloudDateTime(clientModified));
    argument.insert(QStringLiteral("mute"), true);
    // Sets the same headers as postContent, which takes a byte array, whereas here the body is the
    // device itself.
    request.setRawHeader("Dropbox-API-Arg", apiArgument(argument));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    const QByteArray reply = startRequestPOST(content);
    if (httpCode != 200 || networkError != 0) {
        DropboxFileMetadata failed =
            DropboxMetadata::parseFileFields(QJsonDocument::fromJson(reply).object().toVariantMap());
        // A failed call must not pass for a written file, even if its body reads like an entry.
        // Without a summary from the service, the request's own error text is used.
        failed.exists = false;
        if (failed.errorSummary.isEmpty())
            failed.errorSummary = errorString();
        return failed;
    }
    return DropboxMetadata::parseFileFields(QJsonDocument::fromJson(reply).object().toVariantMap());
}
