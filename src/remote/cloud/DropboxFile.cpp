#include "remote/cloud/DropboxFile.h"

#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/DropboxCopyEntryRequest.h"
#include "remote/cloud/DropboxDeleteEntryRequest.h"
#include "remote/cloud/DropboxEntryMetadataRequest.h"
#include "remote/cloud/DropboxFinishUploadSessionRequest.h"
#include "remote/cloud/DropboxMoveEntryRequest.h"
#include "remote/cloud/DropboxSessionAppendRequest.h"
#include "remote/cloud/DropboxStartUploadSessionRequest.h"
#include "remote/cloud/DropboxUploadRequest.h"

DropboxFile::DropboxFile(CloudStorageConnection *connection, const QString &path, LookUp lookUp,
                         QObject *parent)
    : CloudStorageFile(connection, path, 1, parent), connection(connection)
{
    url = CloudSettings::endpoint(CloudSettings::DropboxContentUrl, QStringLiteral("2/files/download"));
    QJsonObject argument;
    argument.insert(QStringLiteral("path"), path);
    extraHeaders = {qMakePair(QByteArray("Dropbox-API-Arg"), DropboxRequest::apiArgument(argument))};
    if (lookUp == ReadMetadata)
        refreshFileMetadata();
}

qint64 DropboxFile::singleUploadLimit() const
{
    return CloudSettings::number(CloudSettings::SingleUploadLimitBytes);
}

bool DropboxFile::uploadWhole(QIODevice *content, const QDateTime &time)
{
    DropboxUploadRequest request(connection->networkAccessManager(), connection->token());
    const DropboxFileMetadata record = request.upload(entryPath, content, time, replacing);
    return committed(record, record.exists && record.type == CloudStorageEntryType::File,
                     request.errorString());
}

bool DropboxFile::committed(const DropboxFileMetadata &record, bool ok, const QString &transferError)
{
    refusedAsConflict = !ok && DropboxMetadata::isWriteConflict(record.errorSummary);
    if (!ok) {
        errorText = record.errorSummary.isEmpty() ? transferError : record.errorSummary;
        return false;
    }
    takeMetadata(record, false);
    return true;
}

bool DropboxFile::openForWrite()
{
    DropboxStartUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    sessionId = request.startSession();
    sessionOpen = !sessionId.isEmpty();
    uploadOffset = 0;
    writeFailed = !sessionOpen;
    errorText = sessionOpen ? QString() : request.errorString();
    return sessionOpen;
}

bool DropboxFile::remove()
{
    DropboxDeleteEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.deleteEntry(entryPath, CloudStorageEntryType::File);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

qint64 DropboxFile::write(const QByteArray &data)
{
    if (!sessionOpen || writeFailed) {
        writeFailed = true;
        return -1;
    }
    DropboxSessionAppendRequest request(connection->networkAccessManager(), connection->token());
    if (!request.append(sessionId, uploadOffset, data)) {
        errorText = request.errorString();
        writeFailed = true;
        return -1;
    }
    uploadOffset += data.size();
    return data.size();
}

bool DropboxFile::flush()
{
    if (!sessionOpen || writeFailed)
        return false;
    DropboxFinishUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.finish(sessionId, uploadOffset, entryPath, replacing);
    return committed(request.written(), ok, request.errorString());
}

bool DropboxFile::flushWithModificationTime(const QDateTime time)
{
    if (!sessionOpen || writeFailed)
        return false;
    DropboxFinishUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.finish(sessionId, uploadOffset, entryPath, time, replacing);
    return committed(request.written(), ok, request.errorString());
}

bool DropboxFile::rename(const QString &newName)
{
    if (newName.isEmpty() || newName.contains(QLatin1Char('/')))
        return false;
    if (newName == entryName)
        return true;
    DropboxMoveEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.moveEntry(entryPath, parentPath() + newName, CloudStorageEntryType::File);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

bool DropboxFile::copy(const QString &path)
{
    if (path == entryPath)
        return true;
    DropboxCopyEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.copyEntry(entryPath, path, CloudStorageEntryType::File);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

void DropboxFile::refreshFileMetadata()
{
    DropboxEntryMetadataRequest request(connection->networkAccessManager(), connection->token());
    const DropboxFileMetadata record = request.fileMetadata(entryPath);
    takeMetadata(record, !record.exists && !DropboxMetadata::isPathNotFound(record.errorSummary));
    if (unknown && errorText.isEmpty())
        errorText = request.errorString();
}

void DropboxFile::takeMetadata(const DropboxFileMetadata &record, bool lookUpFailed)
{
    entryExists = record.exists;
    errorText = record.errorSummary;
    id = record.id;
    entryType = record.type;
    unknown = lookUpFailed;
    // What the next upload through this object may replace: the file just
    // read or written, or nothing when none stands there.
    if (!lookUpFailed)
        replacing = record.exists ? record.rev : QString();
    if (record.exists) {
        entryName = record.name;
        entryPath = record.pathDisplay;
        fileSize = record.size;
        hash = record.contentHash;
        modified = record.clientModified;
        rev = CloudRevision::fromText(record.rev);
    } else {
        rev = CloudRevision();
    }
}
