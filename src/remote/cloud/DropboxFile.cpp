/*
 * Reads, uploads, moves and deletes one file of the account. An upload goes either through
 * uploadWhole, or through openForWrite, then write for the pieces in order, then flush or
 * flushWithModificationTime. Both ways end in committed, which accepts the service's record or,
 * when the answer may have been lost, compares the stored file with what was sent. takeMetadata
 * copies a record into the object and sets replacing, the revision the next upload may replace, so
 * successive uploads through one object build on each other.
 */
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
    // The download address is the same for all files; the path travels in the Dropbox-API-Arg
    // header.
    url = CloudSettings::endpoint(CloudSettings::DropboxContentUrl, QStringLiteral("2/files/download"));
    QJsonObject argument;
    argument.insert(QStringLiteral("path"), path);
    extraHeaders = {qMakePair(QByteArray("Dropbox-API-Arg"), DropboxRequest::apiArgument(argument))};
    // Without ReadMetadata no request is made, and the object knows no size or revision until a
    // record is taken.
    if (lookUp == ReadMetadata)
        refreshFileMetadata();
}

qint64 DropboxFile::singleUploadLimit() const
{
    // CloudTransfer sends a file of exactly this size whole and a larger one in pieces; a limit of
    // zero or less sends everything in pieces.
    return CloudSettings::number(CloudSettings::SingleUploadLimitBytes);
}

bool DropboxFile::uploadWhole(QIODevice *content, const QDateTime &time)
{
    DropboxUploadRequest request(connection->networkAccessManager(), connection->token());
    const DropboxFileMetadata record = request.upload(entryPath, content, time, replacing);
    const bool ok = record.exists && record.type == CloudStorageEntryType::File;
    QString hash;
    // The request may have read the content to some point, so it is rewound before hashing. The
    // hash is needed only after a failure; if rewinding fails it stays empty and committed does
    // not look at the stored file.
    if (!ok && content->seek(0))
        hash = DropboxMetadata::contentHash(*content);
    return committed(record, ok, request.errorString(), request.httpStatus(), hash, content->size());
}

// Settles an upload of either kind. For example, status 503 with a hash leads to a look at the
// file, while status 409 with a summary not starting with "lookup_failed" returns false at once. A
// 409 that does start with it is looked at too, unless it counts as a conflict or a full account.
bool DropboxFile::committed(const DropboxFileMetadata &record, bool ok, const QString &transferError,
                            int status, const QString &sentHash, qint64 sentSize)
{
    refusedAsConflict = !ok && DropboxMetadata::isWriteConflict(record.errorSummary);
    accountFull = !ok && DropboxMetadata::isInsufficientSpace(record.errorSummary);
    if (ok) {
        takeMetadata(record, false);
        return true;
    }
    // The service's own summary is preferred; the transport error stands in when no summary came.
    errorText = record.errorSummary.isEmpty() ? transferError : record.errorSummary;
    // A refusal the service answered was not carried out. Otherwise the
    // answer may have been lost after the service committed the file (a
    // closed connection, a fault answered after the work, a session the
    // repeated finish no longer finds): the file tells.
    const bool refused =
        status >= 400 && status < 500 && !record.errorSummary.startsWith(QLatin1String("lookup_failed"));
    if (refused || refusedAsConflict || accountFull || sentHash.isEmpty())
        return false;
    DropboxEntryMetadataRequest look(connection->networkAccessManager(), connection->token());
    const DropboxFileMetadata now = look.fileMetadata(entryPath);
    // Size and content hash must both match what was sent. The revision cannot be compared,
    // because the answer that would have named it was lost.
    if (!now.exists || now.type != CloudStorageEntryType::File || now.size != sentSize ||
        now.contentHash != sentHash)
        return false;
    qDebug() << "the commit of" << entryPath << "was carried out although its answer was lost";
    // Taking the record also replaces the errorText set above and moves replacing to the revision
    // just stored.
    takeMetadata(now, false);
    return true;
}

bool DropboxFile::openForWrite()
{
    DropboxStartUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    sessionId = request.startSession();
    // An empty session identifier is how a failed start shows. Offset, hash and failure flag are
    // reset together, so an object can begin another upload after a failed one.
    sessionOpen = !sessionId.isEmpty();
    uploadOffset = 0;
    sent.reset();
    writeFailed = !sessionOpen;
    errorText = sessionOpen ? QString() : request.errorString();
    return sessionOpen;
}

bool DropboxFile::remove()
{
    // Only the revision the look read goes; one written since is kept.
    const QString seen = rev.isEmpty() ? QString() : rev.text();
    DropboxDeleteEntryRequest request(connection->networkAccessManager(), connection->token());
    refusedAsConflict = false;
    if (request.deleteEntry(entryPath, CloudStorageEntryType::File, seen)) {
        errorText.clear();
        return true;
    }
    errorText = request.refusal().isEmpty() ? request.errorString() : request.refusal();
    if (seen.isEmpty() || DropboxMetadata::isPathNotFound(request.refusal()))
        return false;
    // The service does not say how it words a revision that no longer
    // matches: the file tells whether it changed, or went meanwhile.
    DropboxEntryMetadataRequest look(connection->networkAccessManager(), connection->token());
    const DropboxFileMetadata now = look.fileMetadata(entryPath);
    // The file went between the refused deletion and this look, so what the caller wanted is
    // reached.
    if (!now.exists && DropboxMetadata::isPathNotFound(now.errorSummary))
        return true;
    // A conflict is reported only when another revision stands there. If the revision is
    // unchanged, the deletion was refused for some other reason.
    refusedAsConflict = now.exists && now.rev != seen;
    return false;
}

// Sends one piece at uploadOffset and recovers once from a lost answer. With uploadOffset 100 and
// 50 bytes of data, end is 150. A correct offset of 150 means all is stored; 130 means 30 bytes
// are stored and the last 20 are sent from there. An offset of 100 or less, or above 150, does not
// fit this piece and fails. The caller moves uploadOffset, not this method.
bool DropboxFile::appendAt(const QByteArray &data)
{
    DropboxSessionAppendRequest request(connection->networkAccessManager(), connection->token());
    if (request.append(sessionId, uploadOffset, data))
        return true;
    errorText = request.errorString();
    // The session holds more than was acknowledged: an append stored while
    // its answer was lost. Within this piece, the rest goes from there.
    const qint64 at = request.correctOffset();
    const qint64 end = uploadOffset + data.size();
    if (at == end)
        return true;
    if (at <= uploadOffset || at > end)
        return false;
    DropboxSessionAppendRequest rest(connection->networkAccessManager(), connection->token());
    if (rest.append(sessionId, at, data.mid(int(at - uploadOffset))))
        return true;
    errorText = rest.errorString();
    return false;
}

qint64 DropboxFile::write(const QByteArray &data)
{
    // A failure sticks until the next openForWrite: later pieces are refused and both flush
    // methods return false, so a file with a gap is not committed.
    if (!sessionOpen || writeFailed) {
        writeFailed = true;
        return -1;
    }
    if (!appendAt(data)) {
        writeFailed = true;
        return -1;
    }
    // Hash and offset advance together and only after the piece was accepted. committed compares
    // both with the stored file, so they must describe the same bytes.
    sent.addData(data);
    uploadOffset += data.size();
    return data.size();
}

bool DropboxFile::flush()
{
    if (!sessionOpen || writeFailed)
        return false;
    DropboxFinishUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    // The offset passed is the total number of bytes accepted, and replacing limits the commit to
    // the revision it may overwrite.
    const bool ok = request.finish(sessionId, uploadOffset, entryPath, replacing);
    return committed(request.written(), ok, request.errorString(), request.httpStatus(), sent.result(),
                     uploadOffset);
}

// Works as flush does but also hands the service a modification time; CloudTransfer finishes its
// uploads in pieces this way.
bool DropboxFile::flushWithModificationTime(const QDateTime time)
{
    if (!sessionOpen || writeFailed)
        return false;
    DropboxFinishUploadSessionRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.finish(sessionId, uploadOffset, entryPath, time, replacing);
    return committed(request.written(), ok, request.errorString(), request.httpStatus(), sent.result(),
                     uploadOffset);
}

bool DropboxFile::rename(const QString &newName)
{
    // A slash would turn the rename into a move to another folder, so it is refused before a
    // request is made.
    if (newName.isEmpty() || newName.contains(QLatin1Char('/')))
        return false;
    if (newName == entryName)
        return true;
    DropboxMoveEntryRequest request(connection->networkAccessManager(), connection->token());
    // No separator is added here, so parentPath() has to end with a slash.
    const bool ok = request.moveEntry(entryPath, parentPath() + newName, CloudStorageEntryType::File);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

// The destination is a full path in the account, unlike the bare name that rename takes.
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
    // There are three outcomes: a file found, a file known to be missing, and no usable answer.
    // Only the last counts as a failed look-up, and it leaves replacing as it was, so a network
    // fault does not change what the next upload may overwrite.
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
        downloadable = record.downloadable;
    } else {
        // For a missing file the name, path and size stay as they were, but the revision is
        // cleared, so a later remove names none.
        rev = CloudRevision();
    }
}
