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

FileUtils::CopyResult CloudTransfer::download(CloudStorageFile *file, const QString &localPath,
                                              const std::atomic<bool> *abort)
{
    if (!file->open(0)) {
        qWarning() << "Download of" << file->path() << "failed to open, network error"
                   << file->networkErrorCode();
        return FileUtils::CopySourceError;
    }
    const int slash = localPath.lastIndexOf(QLatin1Char('/'));
    const QString temporary = localPath.left(slash + 1) + temporaryCopyName(localPath.mid(slash + 1));
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning() << "Download: cannot create" << temporary << out.errorString();
        file->close();
        return FileUtils::CopyOpenError;
    }
    FileUtils::CopyResult result = FileUtils::CopyDone;
    while (!file->atEnd()) {
        if (aborted(abort)) {
            result = FileUtils::CopyAborted;
            break;
        }
        const QByteArray block = file->read(DownloadBlockBytes);
        if (!block.isEmpty() && out.write(block) != block.size()) {
            result = FileUtils::CopyWriteError;
            break;
        }
    }
    if (result == FileUtils::CopyDone && !file->isComplete()) {
        qWarning() << "Download of" << file->path() << "ended early after" << file->pos() << "of"
                   << file->streamSize() << "bytes, network error" << file->networkErrorCode();
        result = FileUtils::CopyReadError;
    }
    file->close();
    if (result == FileUtils::CopyDone && (!out.flush() || ::fsync(out.handle()) != 0))
        result = FileUtils::CopyWriteError;
    out.close();
    if (result == FileUtils::CopyDone && file->lastModified().isValid() &&
        FileUtils::setModificationTime(temporary, file->lastModified()) != 0)
        result = FileUtils::CopyWriteError;
    if (result == FileUtils::CopyDone && !FileUtils::move(temporary, localPath))
        result = FileUtils::CopyWriteError;
    if (result != FileUtils::CopyDone)
        QFile::remove(temporary);
    return result;
}

FileUtils::CopyResult CloudTransfer::upload(const QString &localPath, CloudStorageFile *file,
                                            const QDateTime &modified, qint64 pieceBytes,
                                            const std::atomic<bool> *abort, CloudStorageEntry *written)
{
    if (pieceBytes <= 0)
        pieceBytes = CloudSettings::number(CloudSettings::UploadPieceBytes);
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        return FileUtils::CopySourceError;
    if (aborted(abort))
        return FileUtils::CopyAborted;
    const qint64 limit = file->singleUploadLimit();
    FileUtils::CopyResult result = FileUtils::CopyDone;
    if (limit > 0 && in.size() <= limit) {
        if (!file->uploadWhole(&in, modified.toUTC())) {
            qWarning() << "Upload of" << file->path() << "failed:" << file->errorString();
            result = FileUtils::CopyWriteError;
        }
    } else {
        result = uploadInPieces(in, file, modified, pieceBytes, abort);
    }
    if (result == FileUtils::CopyDone && written)
        *written = CloudStorageEntry(file->name(), file->path(), file->lastModified(), file->size(),
                                     CloudStorageEntryType::File, file->revision());
    return result;
}

FileUtils::CopyResult CloudTransfer::uploadInPieces(QFile &in, CloudStorageFile *file,
                                                    const QDateTime &modified, qint64 pieceBytes,
                                                    const std::atomic<bool> *abort)
{
    if (!file->openForWrite())
        return FileUtils::CopyOpenError;
    while (!in.atEnd()) {
        if (aborted(abort))
            return FileUtils::CopyAborted;
        const QByteArray piece = in.read(pieceBytes);
        if (piece.isEmpty() && in.error() != QFile::NoError)
            return FileUtils::CopyReadError;
        if (file->write(piece) < 0) {
            qWarning() << "Upload of" << file->path() << "refused a piece:" << file->errorString()
                       << "- left unfinished";
            return FileUtils::CopyWriteError;
        }
    }
    if (aborted(abort))
        return FileUtils::CopyAborted;
    return file->flushWithModificationTime(modified.toUTC()) ? FileUtils::CopyDone
                                                             : FileUtils::CopyWriteError;
}
