/*
 * Deletes one entry by path and judges success by whether the reply's metadata describes an entry
 * of the kind the caller named.
 */
#include "remote/cloud/DropboxDeleteEntryRequest.h"

#include <QDebug>

DropboxDeleteEntryRequest::DropboxDeleteEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                     QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/delete_v2"),
                     QStringLiteral("DropboxDeleteEntryRequest"), parent)
{
    // Carried out before the server fault, a second try would fail for it.
    repeatAfterServerFault = false;
}

bool DropboxDeleteEntryRequest::deleteEntry(const QString &path, int type, const QString &parentRev)
{
    // The type is needed although it is not sent: it decides whether a revision may be named and
    // which parser reads the reply.
    if (type != CloudStorageEntryType::File && type != CloudStorageEntryType::Directory) {
        qWarning() << "Unknown entry type provided!" << Q_FUNC_INFO;
        return false;
    }
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    // A revision passed along with a folder is dropped silently, and the folder is deleted
    // whatever its state.
    if (!parentRev.isEmpty() && type == CloudStorageEntryType::File)
        object.insert(QStringLiteral("parent_rev"), parentRev);
    QVariantMap map;
    QString error;
    if (!parseReply(postJson(object), &map, &error)) {
        qWarning() << "DropboxDeleteEntryRequest JSON parse error:" << error;
        return false;
    }
    // Set once a reply was parsed, so after a failed parse refusal() still gives what it held
    // before.
    summary = map.value(QStringLiteral("error_summary")).toString();
    const QVariantMap metadata = map.value(QStringLiteral("metadata")).toMap();
    if (type == CloudStorageEntryType::File)
        return DropboxMetadata::parseFileFields(metadata).exists;
    return DropboxMetadata::parseEntry(metadata).exists;
}
