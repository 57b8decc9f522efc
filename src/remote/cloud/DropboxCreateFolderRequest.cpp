/*
 * Posts the path as JSON and judges success by the metadata in the reply, not by the HTTP status.
 */
#include "remote/cloud/DropboxCreateFolderRequest.h"

#include <QDebug>

DropboxCreateFolderRequest::DropboxCreateFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                                       QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/create_folder_v2"),
                     QStringLiteral("DropboxCreateFolderRequest"), parent)
{
    // Carried out before the server fault, a second try would fail for it.
    repeatAfterServerFault = false;
}

bool DropboxCreateFolderRequest::createFolder(const QString &path, bool autorename)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("autorename"), autorename);
    QVariantMap map;
    QString error;
    // False here means that no reply could be parsed; a refusal that arrives as valid JSON goes on
    // to the metadata check below.
    if (!parseReply(postJson(object), &map, &error)) {
        qWarning() << "DropboxCreateFolderRequest JSON parse error:" << error;
        return false;
    }
    // An error reply has no "metadata", so an empty map is parsed.
    return DropboxMetadata::parseEntry(map.value(QStringLiteral("metadata")).toMap()).exists;
}
