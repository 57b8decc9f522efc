#pragma once
// Whole-file transfers between a local file and a cloud file, for the
// engine's cloud pass and its automatic propagation. A download is written
// to a temporary file in the target's folder and renamed over the target only
// when every byte arrived (the local copy rule of FileUtils); an upload is
// finished only when every piece was accepted, so a failed or aborted upload
// leaves the cloud file as it was. Runs on the caller's thread (the job's),
// blocking in the requests' nested event loops; no state.

#include "core/FileUtils.h"

#include <QDateTime>
#include <QString>

#include <atomic>

class CloudStorageEntry;
class CloudStorageFile;
class QFile;

class CloudTransfer
{
public:
    // Both end with CopyReadError also when the source ended early, and with
    // CopyWriteError when the destination refused data, the finish or the
    // rename.

    // Downloads the cloud file into localPath and gives it the cloud file's
    // modification time. On any result but Done the previous local file is
    // untouched and no temporary file is left. The abort flag may be null.
    static FileUtils::CopyResult download(CloudStorageFile *file, const QString &localPath,
                                          const std::atomic<bool> *abort);

    // Uploads the local file and finishes the upload with the local file's
    // modification time, as it stood when the version sent was opened: in
    // one request when the file is no larger than the provider's
    // single-request limit, else in pieces of pieceBytes (CloudSettings when
    // 0). An upload is committed only as the whole of one version of the
    // file: a file that changed under it is uploaded again as it then stands,
    // a few times (FileUtils::retryWhileSourceMoves), and one that never
    // holds still ends it with CopySourceMoving, nothing committed. The
    // upload replaces only what the file object may replace (see
    // CloudStorageFile::replaceOnly); a refusal for what stands there is a
    // CopyWriteError with the object's conflictRefused set. When done, the
    // file object describes the file as the provider stored it and written,
    // when given, receives its path, time, size and revision, from which the
    // caller records it without a look-up.
    static FileUtils::CopyResult upload(const QString &localPath, CloudStorageFile *file, qint64 pieceBytes,
                                        const std::atomic<bool> *abort, CloudStorageEntry *written = nullptr);

    static constexpr qint64 DownloadBlockBytes = 65536;

private:
    // One try of upload: moved is set when the source changed under it,
    // and then nothing was committed.
    static FileUtils::CopyResult uploadOnce(const QString &localPath, CloudStorageFile *file,
                                            qint64 pieceBytes, const std::atomic<bool> *abort, bool *moved);
    // The pieces, then the commit, which waits until the source is looked at
    // again after the last read (source).
    static FileUtils::CopyResult uploadInPieces(QFile &in, const FileUtils::SourceGuard &source,
                                                const QString &localPath, CloudStorageFile *file,
                                                const QDateTime &modified, qint64 pieceBytes,
                                                const std::atomic<bool> *abort, bool *moved);
};
