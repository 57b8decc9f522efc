/*
 * Sends one piece of an upload session and judges the answer strictly. If the service refuses
 * because its session stands at another offset, that offset is kept for correctOffset, from which
 * the caller can learn where the session really ends.
 */
#include "remote/cloud/DropboxSessionAppendRequest.h"

#include "remote/cloud/DropboxMetadata.h"

#include <QDebug>

DropboxSessionAppendRequest::DropboxSessionAppendRequest(QNetworkAccessManager *manager, const QString &token,
                                                         QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxContentUrl,
                     QStringLiteral("2/files/upload_session/append_v2"),
                     QStringLiteral("DropboxSessionAppendRequest"), parent)
{
}

bool DropboxSessionAppendRequest::append(const QString &sessionId, qint64 offset, const QByteArray &data)
{
    QJsonObject cursor;
    cursor.insert(QStringLiteral("session_id"), sessionId);
    cursor.insert(QStringLiteral("offset"), offset);
    QJsonObject argument;
    argument.insert(QStringLiteral("cursor"), cursor);
    // Leaves the session open for further pieces.
    argument.insert(QStringLiteral("close"), false);
    const QByteArray reply = postContent(argument, data);
    // A refusal (409, say) may carry a body that reads like success.
    if (httpCode == 200 && networkError == 0 && reply.trimmed() == "null")
        return true;
    const QJsonObject error =
        QJsonDocument::fromJson(reply).object().value(QStringLiteral("error")).toObject();
    qint64 at = -1;
    // readSize takes a missing offset as 0, so contains must confirm that it was sent. If a piece
    // sent at 0 is refused with a correct_offset of 4194304, that number is kept; a damaged one
    // leaves -1.
    if (httpCode == 409 &&
        error.value(QStringLiteral(".tag")).toString() == QLatin1String("incorrect_offset") &&
        DropboxMetadata::readSize(error.value(QStringLiteral("correct_offset")), &at) &&
        error.contains(QStringLiteral("correct_offset")))
        correct = at;
    return false;
}
