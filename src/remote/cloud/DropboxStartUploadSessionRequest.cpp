/*
 * Opens an upload session with an empty body and hands back the id that the later appends must
 * quote.
 */
#include "remote/cloud/DropboxStartUploadSessionRequest.h"

#include <QDebug>

DropboxStartUploadSessionRequest::DropboxStartUploadSessionRequest(QNetworkAccessManager *manager,
                                                                   const QString &token, QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxContentUrl,
                     QStringLiteral("2/files/upload_session/start"),
                     QStringLiteral("DropboxStartUploadSessionRequest"), parent)
{
}

QString DropboxStartUploadSessionRequest::startSession()
{
    QJsonObject argument;
    argument.insert(QStringLiteral("close"), false);
    // No content goes along, so the first append starts at offset 0.
    const QByteArray reply = postContent(argument, QByteArray());
    const QVariantMap map = QJsonDocument::fromJson(reply).object().toVariantMap();
    qDebug() << "StartUploadSession Response:" << map;
    // The id is taken only from a clean 200; a reply without one, or one that is not JSON, also
    // ends as an empty string.
    if (httpCode != 200 || networkError != 0)
        return QString();
    return map.value(QStringLiteral("session_id")).toString();
}
