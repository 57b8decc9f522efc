#include "remote/cloud/CloudTransfer.h"

#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageFile.h"

#include <QBuffer>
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
    FileUtils::SourceGuard source;
    if (!in.open(QIODevice::ReadOnly) || !source.begin(in.handle()))
        return FileUtils::CopySourceError;
    if (aborted(abort))
        return FileUtils::CopyAborted;
    const qint64 limit = file->singleUploadLimit();
    FileUtils::CopyResult result = FileUtils::CopyDone;
    if (limit > 0 && in.size() <= limit) {
        // Read whole before anything is sent: what goes out is what was
        // looked at again, and a source that changed meanwhile is not sent.
        QByteArray bytes = in.readAll();
        QString moved;
        QBuffer content(&bytes);
        if (in.error() != QFileDevice::NoError) {
            result = FileUtils::CopyReadError;
        } else if (!source.stillAsBegun(localPath, in.handle(), bytes.size(), &moved)) {
            qWarning() << "Upload of" << file->path() << "not sent:" << moved;
            result = FileUtils::CopyReadError;
        } else if (!content.open(QIODevice::ReadOnly) || !file->uploadWhole(&content, modified.toUTC())) {
            qWarning() << "Upload of" << file->path() << "failed:" << file->errorString();
            result = FileUtils::CopyWriteError;
        }
    } else {
        result = uploadInPieces(in, source, localPath, file, modified, pieceBytes, abort);
    }
    if (result == FileUtils::CopyDone && written)
        *written = CloudStorageEntry(file->name(), file->path(), file->lastModified(), file->size(),
                                     CloudStorageEntryType::File, file->revision());
    return result;
}

FileUtils::CopyResult CloudTransfer::uploadInPieces(QFile &in, const FileUtils::SourceGuard &source,
                                                    const QString &localPath, CloudStorageFile *file,
                                                    const QDateTime &modified, qint64 pieceBytes,
                                                    const std::atomic<bool> *abort)
{
    if (!file->openForWrite())
        return FileUtils::CopyOpenError;
    qint64 sent = 0;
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
        sent += piece.size();
    }
    if (aborted(abort))
        return FileUtils::CopyAborted;
    // The upload is committed only as the whole of the version it began with.
    QString moved;
    if (!source.stillAsBegun(localPath, in.handle(), sent, &moved)) {
        qWarning() << "Upload of" << file->path() << "left unfinished:" << moved;
        return FileUtils::CopyReadError;
    }
    return file->flushWithModificationTime(modified.toUTC()) ? FileUtils::CopyDone
                                                             : FileUtils::CopyWriteError;
}
