#include "remote/cloud/DropboxListFolderRequest.h"

#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/DropboxListFolderContinueRequest.h"
#include "remote/cloud/DropboxMetadata.h"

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
    // A reset ends the listing like any failure; only its cause differs.
    valid = false;
    failureText = why;
    folderPaths.clear();
    assumed.clear();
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

CloudStorageEntryList DropboxListFolderRequest::listFolder(const QString &path, bool recursive, Order order)
{
    CloudStorageEntryList result;
    if (!listFolder(
            path, recursive, [&result](const CloudStorageEntry &entry) { result.append(entry); }, order))
        return CloudStorageEntryList();
    return result;
}

bool DropboxListFolderRequest::listFolder(const QString &path, bool recursive, const EntrySink &take,
                                          Order order)
{
    requestedPath = servicePath(path);
    while (requestedPath.endsWith(QLatin1Char('/')))
        requestedPath.chop(1);
    requestedLower = requestedPath.toLower();
    folderPaths.clear();
    assumed.clear();
    held.clear();
    holdEarly = order == ParentsFirst;
    reset = false;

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
    if (!takeEntries(page.entries, take))
        return fail(takeFailure);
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
                          &page, &why)) {
                // The service no longer knows the cursor: what was handed
                // on says nothing, and the listing must start again.
                reset = QJsonDocument::fromJson(body)
                            .object()
                            .value(QStringLiteral("error"))
                            .toObject()
                            .value(QStringLiteral(".tag"))
                            .toString() == QLatin1String("reset");
                return fail(why);
            }
        }
        if (!takeEntries(page.entries, take))
            return fail(takeFailure);
        page.entries = QJsonArray();
    }
    placeHeld(take);
    folderPaths.clear();
    assumed.clear();
    return true;
}

bool DropboxListFolderRequest::answers(const QString &path)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), servicePath(path));
    object.insert(QStringLiteral("recursive"), false);
    object.insert(QStringLiteral("limit"), 1);
    Page page;
    QString why;
    const QByteArray reply = postJson(object);
    if (readPage(httpCode, networkError, errorString(), reply, &page, &why))
        return true;
    failureText = why;
    return false;
}

bool DropboxListFolderRequest::takeEntries(const QJsonArray &entries, const EntrySink &take)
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
        qint64 size = 0;
        if (!DropboxMetadata::readSize(map.value(QStringLiteral("size")), &size)) {
            takeFailure = QStringLiteral("a listed size is no byte count");
            return false;
        }
        const QJsonValue modified = map.value(QStringLiteral("client_modified"));
        const QDateTime time = modified.isString() ? parseCloudDateTime(modified.toString()) : QDateTime();
        const CloudRevision revision =
            isFile ? CloudRevision::fromText(map.value(QStringLiteral("rev")).toString()) : CloudRevision();
        // Only a file the service will not hand out says so.
        const bool downloadable = map.value(QStringLiteral("is_downloadable")).toBool(true);
        const int cut = lower.lastIndexOf(QLatin1Char('/'));
        const QString parentLower = lower.left(qMax(0, cut));
        QString parentPath;
        if (parentLower == requestedLower) {
            parentPath = requestedPath;
        } else {
            const auto known = folderPaths.constFind(parentLower);
            if (known != folderPaths.constEnd()) {
                parentPath = *known;
            } else {
                const QString shownParent = display.left(qMax(0, display.lastIndexOf(QLatin1Char('/'))));
                if (holdEarly) {
                    hold(parentLower, shownParent, name, isFile ? QString() : lower.mid(cut + 1), time, size,
                         revision, isFile, downloadable);
                    continue;
                }
                parentPath = assume(parentLower, shownParent);
            }
        }
        const QString entryPath = parentPath + QLatin1Char('/') + name;
        if (!isFile && !assumed.isEmpty()) {
            const auto taken = assumed.find(lower);
            if (taken != assumed.end()) {
                // Entries below this folder were handed on under its path as
                // they displayed it, and its own entry shows another: the
                // listing must be read again, each entry after its folder's.
                if (folderPaths.value(lower) != entryPath) {
                    reset = true;
                    takeFailure =
                        QStringLiteral("the listing named a folder otherwise than the entries before it");
                    return false;
                }
                assumed.erase(taken);
            }
        }
        CloudStorageEntry entry(name, entryPath, time, size,
                                isFile ? CloudStorageEntryType::File : CloudStorageEntryType::Directory,
                                revision);
        entry.setDownloadable(downloadable);
        take(entry);
        if (!isFile) {
            folderPaths.insert(lower, entryPath);
            // What came before this folder's entry can be placed now.
            placeHeldBelow(lower, take);
        }
    }
    return true;
}

void DropboxListFolderRequest::hold(const QString &parentLower, const QString &shownParent,
                                    const QString &name, const QString &lowerName, const QDateTime &time,
                                    qint64 size, const CloudRevision &revision, bool isFile,
                                    bool downloadable)
{
    HeldFolder &folder = held[parentLower];
    if (folder.entries.isEmpty())
        folder.shownParent = shownParent;
    HeldEntry entry;
    entry.size = size;
    entry.modifiedMs = time.isValid() ? time.toMSecsSinceEpoch() : NoTime;
    entry.revision = revision;
    entry.isFile = isFile;
    entry.downloadable = downloadable;
    const QByteArray nameBytes = name.toUtf8();
    const QByteArray lowerBytes = lowerName.toUtf8();
    entry.nameAt = quint32(folder.names.size());
    entry.nameBytes = quint32(nameBytes.size());
    entry.lowerBytes = quint32(lowerBytes.size());
    folder.names += nameBytes;
    folder.names += lowerBytes;
    folder.entries.append(entry);
}

// The entries held for the folder, which has its path now, and then those
// held below each folder among them: each comes after its parent's.
void DropboxListFolderRequest::placeHeldBelow(const QString &folderLower, const EntrySink &take)
{
    QStringList waiting{folderLower};
    while (!waiting.isEmpty()) {
        const QString parentLower = waiting.takeLast();
        auto found = held.find(parentLower);
        if (found == held.end())
            continue;
        const HeldFolder folder = std::move(*found);
        held.erase(found);
        const QString parentPath = folderPaths.value(parentLower);
        for (const HeldEntry &e : folder.entries) {
            const QString name = QString::fromUtf8(folder.names.constData() + e.nameAt, int(e.nameBytes));
            const QString path = parentPath + QLatin1Char('/') + name;
            CloudStorageEntry entry(
                name, path,
                e.modifiedMs == NoTime ? QDateTime() : QDateTime::fromMSecsSinceEpoch(e.modifiedMs, Qt::UTC),
                e.size, e.isFile ? CloudStorageEntryType::File : CloudStorageEntryType::Directory,
                e.revision);
            entry.setDownloadable(e.downloadable);
            take(entry);
            if (!e.isFile) {
                const QString lower =
                    parentLower + QLatin1Char('/') +
                    QString::fromUtf8(folder.names.constData() + e.nameAt + e.nameBytes, int(e.lowerBytes));
                folderPaths.insert(lower, path);
                waiting.append(lower);
            }
        }
    }
}

// The path of a folder whose entry has not come, as an entry below it
// displays it under its nearest folder whose path is known; the folders
// between them are taken as displayed too, until their own entries confirm
// them.
QString DropboxListFolderRequest::assume(const QString &folderLower, const QString &shown)
{
    QStringList missing{folderLower};
    QString known = folderLower.left(qMax(0, folderLower.lastIndexOf(QLatin1Char('/'))));
    while (known != requestedLower && !known.isEmpty() && !folderPaths.contains(known)) {
        missing.prepend(known);
        known = known.left(qMax(0, known.lastIndexOf(QLatin1Char('/'))));
    }
    if (known != requestedLower && !folderPaths.contains(known)) {
        // Not below the listed folder at all: taken as displayed.
        folderPaths.insert(folderLower, shown);
        assumed.insert(folderLower);
        return shown;
    }
    const QStringList parts = shown.split(QLatin1Char('/'));
    QString path = known == requestedLower ? requestedPath : folderPaths.value(known);
    for (int i = 0; i < missing.size(); ++i) {
        // A display that does not match the lower-case path gives way to it.
        const QString lowerName = missing.at(i).mid(missing.at(i).lastIndexOf(QLatin1Char('/')) + 1);
        const int at = parts.size() - missing.size() + i;
        const bool matches = at >= 0 && parts.at(at).toLower() == lowerName;
        path += QLatin1Char('/') + (matches ? parts.at(at) : lowerName);
        folderPaths.insert(missing.at(i), path);
        assumed.insert(missing.at(i));
    }
    return path;
}

// Once the listing has ended: the entries whose folder never came, shallowest
// first, each under the nearest folder above it whose path is known, with the
// rest of the path as the entry displayed it.
void DropboxListFolderRequest::placeHeld(const EntrySink &take)
{
    while (!held.isEmpty()) {
        QString shallowest;
        int depth = -1;
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            const int d = it.key().count(QLatin1Char('/'));
            if (depth < 0 || d < depth || (d == depth && it.key() < shallowest)) {
                depth = d;
                shallowest = it.key();
            }
        }
        const QString shown = held.value(shallowest).shownParent;
        QString known = shallowest;
        int missing = 0;
        while (known != requestedLower && !known.isEmpty() && !folderPaths.contains(known)) {
            known = known.left(qMax(0, known.lastIndexOf(QLatin1Char('/'))));
            ++missing;
        }
        QString base = known == requestedLower ? requestedPath : folderPaths.value(known);
        QString path = shown;
        if (known == requestedLower || folderPaths.contains(known)) {
            const QStringList parts = shown.split(QLatin1Char('/'));
            path = base;
            for (int i = qMax(0, parts.size() - missing); i < parts.size(); ++i)
                path += QLatin1Char('/') + parts.at(i);
        }
        folderPaths.insert(shallowest, path);
        placeHeldBelow(shallowest, take);
    }
}
