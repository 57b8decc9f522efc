#include "remote/cloud/DropboxListFolderRequest.h"

#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/DropboxListFolderContinueRequest.h"

#include <QDebug>
#include <QJsonParseError>
#include <QSet>

#include <algorithm>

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
    folderPaths.clear();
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
    page->entries = entries.toArray();
    page->more = more.toBool();
    page->cursor = cursor.toString();
    return true;
}

CloudStorageEntryList DropboxListFolderRequest::listFolder(const QString &path, bool recursive)
{
    requestedPath = servicePath(path);
    while (requestedPath.endsWith(QLatin1Char('/')))
        requestedPath.chop(1);
    requestedLower = requestedPath.toLower();
    folderPaths.clear();
    parentCameLater = false;

    QJsonObject object;
    object.insert(QStringLiteral("path"), servicePath(path));
    object.insert(QStringLiteral("recursive"), recursive);
    const QByteArray reply = postJson(object);
    Page page;
    QString why;
    if (!readPage(httpCode, networkError, errorString(), reply, &page, &why))
        return fail(why);

    CloudStorageEntryList result;
    takeEntries(page.entries, &result);
    const int pageLimit = CloudSettings::number(CloudSettings::ListPageLimit);
    QSet<QString> cursorsFollowed;
    for (int pages = 1; page.more; ++pages) {
        // A service (or something posing as one) whose listing never ends
        // would hold the pass for ever: a cursor met again, a listing longer
        // than any account holds, or a stop of the job ends it unfinished.
        if (CloudStorageConnection::aborted(manager))
            return fail(QStringLiteral("the listing was stopped"));
        if (pages >= pageLimit)
            return fail(QStringLiteral("the listing did not end after %1 pages").arg(pageLimit));
        if (cursorsFollowed.contains(page.cursor))
            return fail(QStringLiteral("the listing handed back a cursor it had handed out before"));
        cursorsFollowed.insert(page.cursor);
        DropboxListFolderContinueRequest request(manager, token);
        const QByteArray body = request.continueListFolder(page.cursor);
        page = Page();
        if (!readPage(request.httpStatus(), request.networkErrorCode(), request.errorString(), body, &page,
                      &why))
            return fail(why);
        takeEntries(page.entries, &result);
    }
    if (parentCameLater)
        placeAfterParents(&result);
    folderPaths.clear();
    return result;
}

void DropboxListFolderRequest::takeEntries(const QJsonArray &entries, CloudStorageEntryList *result)
{
    for (const QJsonValue &element : entries) {
        const QJsonObject map = element.toObject();
        const QString tag = map.value(QStringLiteral(".tag")).toString().toLower();
        const bool isFile = tag == QLatin1String("file");
        if (!isFile && tag != QLatin1String("folder"))
            continue;
        const QString display = map.value(QStringLiteral("path_display")).toString();
        QString lower = map.value(QStringLiteral("path_lower")).toString();
        if (lower.isEmpty())
            lower = display.toLower();
        if (lower == requestedLower || lower.isEmpty())
            continue;
        QString name = map.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            name = display.mid(display.lastIndexOf(QLatin1Char('/')) + 1);
        const QString parentLower = lower.left(qMax(0, lower.lastIndexOf(QLatin1Char('/'))));
        QString parentPath;
        if (parentLower == requestedLower) {
            parentPath = requestedPath;
        } else {
            const auto known = folderPaths.constFind(parentLower);
            if (known != folderPaths.constEnd()) {
                parentPath = *known;
            } else {
                parentCameLater = true;
                parentPath = display.left(qMax(0, display.lastIndexOf(QLatin1Char('/'))));
            }
        }
        const QString entryPath = parentPath + QLatin1Char('/') + name;
        if (!isFile)
            folderPaths.insert(lower, entryPath);
        const QJsonValue size = map.value(QStringLiteral("size"));
        const QJsonValue modified = map.value(QStringLiteral("client_modified"));
        result->append(CloudStorageEntry(
            name, entryPath, modified.isString() ? parseCloudDateTime(modified.toString()) : QDateTime(),
            size.isDouble() ? qint64(size.toDouble()) : 0,
            isFile ? CloudStorageEntryType::File : CloudStorageEntryType::Directory,
            isFile ? CloudRevision::fromText(map.value(QStringLiteral("rev")).toString()) : CloudRevision()));
    }
}

// Entries that came before their parent folder's entry: walked shallowest
// first, each takes its parent's path as the parent's own entry has it now.
void DropboxListFolderRequest::placeAfterParents(CloudStorageEntryList *result)
{
    QVector<int> order(result->size());
    for (int i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto depth = [result](int i) { return result->at(i).path().count(QLatin1Char('/')); };
    std::stable_sort(order.begin(), order.end(), [&depth](int a, int b) { return depth(a) < depth(b); });
    QHash<QString, QString> placed;
    for (int i : qAsConst(order)) {
        CloudStorageEntry &entry = (*result)[i];
        const QString path = entry.path();
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const auto parent = placed.constFind(path.left(qMax(0, slash)).toLower());
        if (parent != placed.constEnd())
            entry = CloudStorageEntry(entry.name(), *parent + path.mid(slash), entry.lastModified(),
                                      entry.size(), entry.type(), entry.revision());
        if (entry.isDir())
            placed.insert(path.toLower(), entry.path());
    }
}
