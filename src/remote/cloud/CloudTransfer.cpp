#include "remote/cloud/CloudTransfer.h"

#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageFile.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>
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
                                            qint64 pieceBytes, const std::atomic<bool> *abort,
                                            CloudStorageEntry *written)
{
    if (pieceBytes <= 0)
        pieceBytes = CloudSettings::number(CloudSettings::UploadPieceBytes);
    // What is recorded of an upload is what the account stored, so a later
    // version of the local file may go as well as the one the scan saw.
    const FileUtils::CopyResult result = FileUtils::retryWhileSourceMoves(
        [&](bool *moved) { return uploadOnce(localPath, file, pieceBytes, abort, moved); }, abort);
    if (result == FileUtils::CopySourceMoving)
        qWarning() << "Upload of" << file->path() << "not sent: the file is being written all the time";
    if (result == FileUtils::CopyDone && written)
        *written = CloudStorageEntry(file->name(), file->path(), file->lastModified(), file->size(),
                                     CloudStorageEntryType::File, file->revision());
    return result;
}

FileUtils::CopyResult CloudTransfer::uploadOnce(const QString &localPath, CloudStorageFile *file,
                                                qint64 pieceBytes, const std::atomic<bool> *abort,
                                                bool *moved)
{
    QFile in(localPath);
    struct stat atOpen;
    if (!in.open(QIODevice::ReadOnly) || ::fstat(in.handle(), &atOpen) != 0)
        return FileUtils::CopySourceError;
    FileUtils::SourceGuard source;
    source.begin(atOpen);
    // The time of the version opened: one read before the open may belong
    // to an earlier version, and the account would keep the later bytes
    // under it.
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(
        qint64(atOpen.st_mtim.tv_sec) * 1000 + atOpen.st_mtim.tv_nsec / 1000000, Qt::UTC);
    if (aborted(abort))
        return FileUtils::CopyAborted;
    const qint64 limit = file->singleUploadLimit();
    if (limit <= 0 || source.size() > limit)
        return uploadInPieces(in, source, localPath, file, modified, pieceBytes, abort, moved);
    // Read whole before anything is sent: what goes out is what was looked
    // at again, and a source that changed meanwhile is not sent. No more
    // than the size it was opened with is read: a longer file moved.
    QByteArray bytes = in.read(source.size());
    QString why;
    QBuffer content(&bytes);
    if (in.error() != QFileDevice::NoError)
        return FileUtils::CopyReadError;
    if (!source.stillAsBegun(localPath, in.handle(), bytes.size(), &why)) {
        qWarning() << "Upload of" << file->path() << "not sent:" << why;
        *moved = true;
        return FileUtils::CopyReadError;
    }
    if (!content.open(QIODevice::ReadOnly) || !file->uploadWhole(&content, modified)) {
        qWarning() << "Upload of" << file->path() << "failed:" << file->errorString();
        return FileUtils::CopyWriteError;
    }
    return FileUtils::CopyDone;
}

FileUtils::CopyResult CloudTransfer::uploadInPieces(QFile &in, const FileUtils::SourceGuard &source,
                                                    const QString &localPath, CloudStorageFile *file,
                                                    const QDateTime &modified, qint64 pieceBytes,
                                                    const std::atomic<bool> *abort, bool *moved)
{
    if (!file->openForWrite())
        return FileUtils::CopyOpenError;
    // Up to the size the file was opened with: a file that grows faster than
    // it goes up would otherwise be chased without end. One that grew or
    // shrank meanwhile is told by the look after the last read.
    qint64 sent = 0;
    while (sent < source.size()) {
        if (aborted(abort))
            return FileUtils::CopyAborted;
        const QByteArray piece = in.read(std::min(pieceBytes, source.size() - sent));
        if (piece.isEmpty() && in.error() != QFile::NoError)
            return FileUtils::CopyReadError;
        if (piece.isEmpty())
            break; // shorter than it was
        if (file->write(piece) < 0) {
            qWarning() << "Upload of" << file->path() << "refused a piece:" << file->errorString()
                       << "- left unfinished";
            return FileUtils::CopyWriteError;
        }
        sent += piece.size();
    }
    if (aborted(abort))
        return FileUtils::CopyAborted;
    // The upload is committed only as the whole of the version it began
    // with; a session left unfinished expires at the service.
    QString why;
    if (!source.stillAsBegun(localPath, in.handle(), sent, &why)) {
        qWarning() << "Upload of" << file->path() << "left unfinished:" << why;
        *moved = true;
        return FileUtils::CopyReadError;
    }
    return file->flushWithModificationTime(modified) ? FileUtils::CopyDone : FileUtils::CopyWriteError;
}
