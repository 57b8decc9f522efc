#include "remote/cloud/DropboxMoveEntryRequest.h"

#include <QDebug>

DropboxMoveEntryRequest::DropboxMoveEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/move_v2"),
                     QStringLiteral("DropboxMoveEntryRequest"), parent)
{
}

bool DropboxMoveEntryRequest::moveEntry(const QString &fromPath, const QString &toPath, int type)
{
    if (type != CloudStorageEntryType::File && type != CloudStorageEntryType::Directory) {
        qWarning() << "Unknown entry type provided!" << Q_FUNC_INFO;
        return false;
    }
    QJsonObject object;
    object.insert(QStringLiteral("from_path"), fromPath);
    object.insert(QStringLiteral("to_path"), toPath);
    QVariantMap map;
    QString error;
    if (!parseReply(postJson(object), &map, &error)) {
        qWarning() << "DropboxMoveEntryRequest JSON parse error:" << error;
        return false;
    }
    const QVariantMap metadata = map.value(QStringLiteral("metadata")).toMap();
    if (type == CloudStorageEntryType::File)
        return DropboxMetadata::parseFileFields(metadata).exists;
    return DropboxMetadata::parseEntry(metadata).exists;
}
