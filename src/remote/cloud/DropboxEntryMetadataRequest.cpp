/*
 * Looks up one path and returns the reply as a file or folder record. Both readers send the same
 * request and differ in the parser they apply.
 */
#include "remote/cloud/DropboxEntryMetadataRequest.h"

#include <QDebug>

DropboxEntryMetadataRequest::DropboxEntryMetadataRequest(QNetworkAccessManager *manager, const QString &token,
                                                         QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/get_metadata"),
                     QStringLiteral("DropboxEntryMetadataRequest"), parent)
{
}

// The request does not say which kind is expected, so a caller that depends on it must check the
// record's type, as DropboxFile does after a lost commit answer.
QByteArray DropboxEntryMetadataRequest::requestMetadata(const QString &path)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    return postJson(object);
}

DropboxFileMetadata DropboxEntryMetadataRequest::fileMetadata(const QString &path)
{
    QVariantMap map;
    QString error;
    const QByteArray reply = requestMetadata(path);
    // An error reply that is valid JSON passes this test and reaches the parser, which is how its
    // summary gets into the record.
    if (!parseReply(reply, &map, &error)) {
        qWarning() << "DropboxFileMetadata JSON parse error:" << error;
        return DropboxFileMetadata();
    }
    qDebug().noquote() << "DropboxFileMetadata JSON response:" << QString::fromUtf8(reply);
    return DropboxMetadata::parseFileFields(map);
}

DropboxFolderMetadata DropboxEntryMetadataRequest::folderMetadata(const QString &path)
{
    QVariantMap map;
    QString error;
    // Callers tell a missing folder from a failed look-up by the summary, not by exists alone.
    if (!parseReply(requestMetadata(path), &map, &error)) {
        qWarning() << "DropboxFolderMetadata JSON parse error:" << error;
        return DropboxFolderMetadata();
    }
    return DropboxMetadata::parseEntry(map);
}
