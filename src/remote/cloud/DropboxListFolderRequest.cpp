#include "remote/cloud/DropboxListFolderRequest.h"

#include "remote/cloud/DropboxListFolderContinueRequest.h"

#include <QDebug>

DropboxListFolderRequest::DropboxListFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                                   QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/list_folder"),
                     QStringLiteral("DropboxListFolderRequest"), parent),
      token(token)
{
}

CloudStorageEntryList DropboxListFolderRequest::fail(const QString &why)
{
    valid = false;
    failureText = why;
    return CloudStorageEntryList();
}

CloudStorageEntryList DropboxListFolderRequest::listFolder(const QString &path, bool recursive)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), servicePath(path));
    object.insert(QStringLiteral("recursive"), recursive);
    const QByteArray reply = postJson(object);
    QVariantMap first;
    QString error;
    if (!parseReply(reply, &first, &error)) {
        qDebug() << "ERROR: Json response is not valid:" << error;
        return fail(errorString().isEmpty() ? error : errorString());
    }
    if (first.contains(QStringLiteral("error")))
        return fail(first.value(QStringLiteral("error_summary")).toString());
    if (httpCode != 200 || networkError != 0)
        return fail(errorString());

    QVariantList entries;
    bool more = first.value(QStringLiteral("has_more")).toBool();
    QString cursor = first.value(QStringLiteral("cursor")).toString();
    while (more) {
        DropboxListFolderContinueRequest page(manager, token);
        QVariantMap map;
        if (!parseReply(page.continueListFolder(cursor), &map, &error))
            return fail(page.errorString().isEmpty() ? error : page.errorString());
        if (map.contains(QStringLiteral("error")))
            return fail(map.value(QStringLiteral("error_summary")).toString());
        if (!page.succeeded())
            return fail(page.errorString());
        entries.append(map.value(QStringLiteral("entries")).toList());
        more = map.value(QStringLiteral("has_more")).toBool();
        cursor = map.value(QStringLiteral("cursor")).toString();
    }
    entries.append(first.value(QStringLiteral("entries")).toList());

    CloudStorageEntryList result;
    parseEntries(entries, path, &result);
    return result;
}

void DropboxListFolderRequest::parseEntries(const QVariantList &entries, const QString &requestedPath,
                                            CloudStorageEntryList *result)
{
    for (const QVariant &element : entries) {
        const QVariantMap map = element.toMap();
        const CloudStorageEntryType::Value type =
            map.value(QStringLiteral(".tag")).toString().toLower() == QLatin1String("file")
                ? CloudStorageEntryType::File
                : CloudStorageEntryType::Directory;
        const QString pathDisplay = map.value(QStringLiteral("path_display")).toString();
        if (pathDisplay == requestedPath)
            continue;
        const qint64 size =
            map.contains(QStringLiteral("size")) ? map.value(QStringLiteral("size")).toLongLong() : 0;
        const QDateTime modified =
            map.contains(QStringLiteral("client_modified"))
                ? parseCloudDateTime(map.value(QStringLiteral("client_modified")).toString())
                : QDateTime();
        result->append(CloudStorageEntry(map.value(QStringLiteral("name")).toString(), pathDisplay, modified,
                                         size, type));
    }
}
