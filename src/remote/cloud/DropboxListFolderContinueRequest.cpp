/*
 * Wraps a listing cursor in a JSON object and posts it, leaving the status and error code on the
 * request for the caller to check.
 */
#include "remote/cloud/DropboxListFolderContinueRequest.h"

#include <QDebug>

DropboxListFolderContinueRequest::DropboxListFolderContinueRequest(QNetworkAccessManager *manager,
                                                                   const QString &token, QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl,
                     QStringLiteral("2/files/list_folder/continue"),
                     QStringLiteral("DropboxListFolderContinueRequest"), parent)
{
}

QByteArray DropboxListFolderContinueRequest::continueListFolder(const QString &cursor)
{
    QJsonObject object;
    // The cursor goes alone: path and recursive were settled by the request that began the
    // listing.
    object.insert(QStringLiteral("cursor"), cursor);
    return postJson(object);
}
