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

bool DropboxListFolderRequest::fail(const QString &why)
{
    valid = false;
    failureText = why;
    folderPaths.clear();
    unsure.clear();
    held.clear();
    return false;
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
    CloudStorageEntryList result;
    if (!listFolder(path, recursive, [&result](const CloudStorageEntry &entry) { result.append(entry); }))
        return CloudStorageEntryList();
    return result;
}

bool DropboxListFolderRequest::listFolder(const QString &path, bool recursive, const EntrySink &take)
{
    requestedPath = servicePath(path);
    while (requestedPath.endsWith(QLatin1Char('/')))
        requestedPath.chop(1);
    requestedLower = requestedPath.toLower();
    folderPaths.clear();
    unsure.clear();
    held.clear();

    QJsonObject object;
    object.insert(QStringLiteral("path"), servicePath(path));
    object.insert(QStringLiteral("recursive"), recursive);
    Page page;
    QString why;
    {
        const QByteArray reply = postJson(object);
        if (!readPage(httpCode, networkError, errorString(), reply, &page, &why))
            return fail(why);
    }
    takeEntries(page.entries, take);
    // A page's document goes as soon as its entries are handed on, before
    // the next one arrives.
    page.entries = QJsonArray();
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
        {
            DropboxListFolderContinueRequest request(manager, token);
            const QByteArray body = request.continueListFolder(page.cursor);
            page = Page();
            if (!readPage(request.httpStatus(), request.networkErrorCode(), request.errorString(), body,
                          &page, &why))
                return fail(why);
        }
        takeEntries(page.entries, take);
        page.entries = QJsonArray();
    }
    placeHeld(take);
    folderPaths.clear();
    unsure.clear();
    return true;
}

void DropboxListFolderRequest::takeEntries(const QJsonArray &entries, const EntrySink &take)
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
        bool sure = true;
        if (parentLower == requestedLower) {
            parentPath = requestedPath;
        } else {
            const auto known = folderPaths.constFind(parentLower);
            if (known != folderPaths.constEnd()) {
                parentPath = *known;
                sure = !unsure.contains(parentLower);
            } else {
                sure = false;
                parentPath = display.left(qMax(0, display.lastIndexOf(QLatin1Char('/'))));
            }
        }
        const QString entryPath = parentPath + QLatin1Char('/') + name;
        if (!isFile) {
            folderPaths.insert(lower, entryPath);
            if (!sure)
                unsure.insert(lower);
        }
        const QJsonValue size = map.value(QStringLiteral("size"));
        const QJsonValue modified = map.value(QStringLiteral("client_modified"));
        CloudStorageEntry entry(
            name, entryPath, modified.isString() ? parseCloudDateTime(modified.toString()) : QDateTime(),
            size.isDouble() ? qint64(size.toDouble()) : 0,
            isFile ? CloudStorageEntryType::File : CloudStorageEntryType::Directory,
            isFile ? CloudRevision::fromText(map.value(QStringLiteral("rev")).toString()) : CloudRevision());
        if (sure)
            take(entry);
        else
            held.append(Held{entry, lower});
    }
}

// The entries held back, once the listing has ended: shallowest first, each
// takes its parent's path as the parent's own entry has it now (a parent
// that never came keeps the path the entry displayed).
void DropboxListFolderRequest::placeHeld(const EntrySink &take)
{
    const auto depth = [](const Held &h) { return h.lower.count(QLatin1Char('/')); };
    std::stable_sort(held.begin(), held.end(),
                     [&depth](const Held &a, const Held &b) { return depth(a) < depth(b); });
    for (const Held &h : qAsConst(held)) {
        CloudStorageEntry entry = h.entry;
        const QString parentLower = h.lower.left(qMax(0, h.lower.lastIndexOf(QLatin1Char('/'))));
        const auto parent = folderPaths.constFind(parentLower);
        if (parent != folderPaths.constEnd()) {
            entry = CloudStorageEntry(entry.name(), *parent + QLatin1Char('/') + entry.name(),
                                      entry.lastModified(), entry.size(), entry.type(), entry.revision());
            if (entry.isDir())
                folderPaths.insert(h.lower, entry.path());
        }
        take(entry);
    }
    held.clear();
}
