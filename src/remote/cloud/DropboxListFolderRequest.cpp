#include "remote/cloud/DropboxListFolderRequest.h"

#include "remote/cloud/DropboxListFolderContinueRequest.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonParseError>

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

// A page counts only as the service defines it: status 200, an object with
// an "entries" list and a "has_more" flag, and a cursor whenever more pages
// follow. Anything else (a proxy's empty 200, a truncated document) would
// otherwise read as a folder with fewer entries, and the missing ones as
// deleted.
bool DropboxListFolderRequest::readPage(int status, int transferError, const QString &transferText,
                                        const QByteArray &reply, Page *page, QString *why)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &parseError);
    const QJsonObject object = document.object();
    if (object.contains(QStringLiteral("error"))) {
        *why = object.value(QStringLiteral("error_summary")).toString();
        if (why->isEmpty())
            *why = QStringLiteral("the service answered with an error");
        return false;
    }
    if (status != 200 || transferError != 0) {
        *why = transferText.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : transferText;
        return false;
    }
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qDebug() << "ERROR: Json response is not valid:" << parseError.errorString();
        *why = QStringLiteral("the listing is not a JSON object");
        return false;
    }
    const QJsonValue entries = object.value(QStringLiteral("entries"));
    const QJsonValue more = object.value(QStringLiteral("has_more"));
    const QJsonValue cursor = object.value(QStringLiteral("cursor"));
    if (!entries.isArray() || !more.isBool()) {
        *why = QStringLiteral("a listing page without its entries or has_more");
        return false;
    }
    if (more.toBool() && (!cursor.isString() || cursor.toString().isEmpty())) {
        *why = QStringLiteral("a listing page announces more without a cursor");
        return false;
    }
    page->entries = entries.toArray().toVariantList();
    page->more = more.toBool();
    page->cursor = cursor.toString();
    return true;
}

CloudStorageEntryList DropboxListFolderRequest::listFolder(const QString &path, bool recursive)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), servicePath(path));
    object.insert(QStringLiteral("recursive"), recursive);
    const QByteArray reply = postJson(object);
    Page first;
    QString why;
    if (!readPage(httpCode, networkError, errorString(), reply, &first, &why))
        return fail(why);

    QVariantList entries;
    bool more = first.more;
    QString cursor = first.cursor;
    while (more) {
        DropboxListFolderContinueRequest request(manager, token);
        const QByteArray body = request.continueListFolder(cursor);
        Page page;
        if (!readPage(request.httpStatus(), request.networkErrorCode(), request.errorString(), body, &page,
                      &why))
            return fail(why);
        entries.append(page.entries);
        more = page.more;
        cursor = page.cursor;
    }
    entries.append(first.entries);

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
