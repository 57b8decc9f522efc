#include "remote/cloud/CloudTransfer.h"

#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageFile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

bool aborted(const std::atomic<bool> *abort)
{
    return abort && abort->load();
}

} // namespace

int CloudTransfer::download(CloudStorageFile *file, const QString &localPath, const std::atomic<bool> *abort)
{
    if (!file->open(0)) {
        qWarning() << "Download of" << file->path() << "failed to open, network error"
                   << file->networkErrorCode();
        return SourceError;
    }
    const int slash = localPath.lastIndexOf(QLatin1Char('/'));
    const QString temporary = localPath.left(slash + 1) + temporaryCopyName(localPath.mid(slash + 1));
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning() << "Download: cannot create" << temporary << out.errorString();
        file->close();
        return OpenError;
    }
    int result = Done;
    while (!file->atEnd()) {
        if (aborted(abort)) {
            result = Aborted;
            break;
        }
        const QByteArray block = file->read(DownloadBlockBytes);
        if (!block.isEmpty() && out.write(block) != block.size()) {
            result = WriteError;
            break;
        }
    }
    if (result == Done && !file->isComplete()) {
        qWarning() << "Download of" << file->path() << "ended early after" << file->pos() << "of"
                   << file->streamSize() << "bytes, network error" << file->networkErrorCode();
        result = ReadError;
    }
    file->close();
    if (result == Done && (!out.flush() || ::fsync(out.handle()) != 0))
        result = WriteError;
    out.close();
    if (result == Done && file->lastModified().isValid() &&
        FileUtils::setModificationTime(temporary, file->lastModified()) != 0)
        result = WriteError;
    if (result == Done && !FileUtils::move(temporary, localPath))
        result = WriteError;
    if (result != Done)
        QFile::remove(temporary);
    return result;
}

int CloudTransfer::upload(const QString &localPath, CloudStorageFile *file, const QDateTime &modified,
                          qint64 pieceBytes, const std::atomic<bool> *abort, CloudStorageEntry *written)
{
    if (pieceBytes <= 0)
        pieceBytes = CloudSettings::number(CloudSettings::UploadPieceBytes);
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        return SourceError;
    if (aborted(abort))
        return Aborted;
    const qint64 limit = file->singleUploadLimit();
    int result = Done;
    if (limit > 0 && in.size() <= limit) {
        if (!file->uploadWhole(&in, modified.toUTC())) {
            qWarning() << "Upload of" << file->path() << "failed:" << file->errorString();
            result = WriteError;
        }
    } else {
        result = uploadInPieces(in, file, modified, pieceBytes, abort);
    }
    if (result == Done && written)
        *written = CloudStorageEntry(file->name(), file->path(), file->lastModified(), file->size(),
                                     CloudStorageEntryType::File);
    return result;
}

int CloudTransfer::uploadInPieces(QFile &in, CloudStorageFile *file, const QDateTime &modified,
                                  qint64 pieceBytes, const std::atomic<bool> *abort)
{
    if (!file->openForWrite())
        return OpenError;
    while (!in.atEnd()) {
        if (aborted(abort))
            return Aborted;
        const QByteArray piece = in.read(pieceBytes);
        if (piece.isEmpty() && in.error() != QFile::NoError)
            return ReadError;
        if (file->write(piece) < 0) {
            qWarning() << "Upload of" << file->path() << "refused a piece:" << file->errorString()
                       << "- left unfinished";
            return WriteError;
        }
    }
    if (aborted(abort))
        return Aborted;
    return file->flushWithModificationTime(modified.toUTC()) ? Done : WriteError;
}
