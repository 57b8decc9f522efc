#pragma once
// A file of a Dropbox account behind the abstract file interface: reading
// through the ranged download stream ("2/files/download"), writing through an
// upload session (start, one append per piece, finish with the client
// modification time, in "update" mode with the revision it may replace or
// in "add" mode), and removal, renaming, copying and metadata through the
// JSON calls. Reads its metadata when it is made.
//
// Serves one upload; a file made only to be uploaded skips the metadata
// request (NoLookUp), and a finished upload (whole, or the finish of a
// session) takes the metadata the service returns. Made by the cloud
// factories for one piece of work, owned and deleted by the caller; the
// connection is not owned and must outlive it. Used on the thread that made it.

#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/DropboxMetadata.h"

class DropboxFile : public CloudStorageFile
{
    Q_OBJECT

public:
    enum LookUp
    {
        ReadMetadata,
        NoLookUp
    };
    DropboxFile(CloudStorageConnection *connection, const QString &path, LookUp lookUp = ReadMetadata,
                QObject *parent = nullptr);

    bool openForWrite() override;
    bool remove() override;
    qint64 write(const QByteArray &data) override;
    bool flush() override;
    bool flushWithModificationTime(const QDateTime time) override;
    bool rename(const QString &newName) override;
    bool copy(const QString &path) override;
    void refreshFileMetadata() override;
    qint64 singleUploadLimit() const override;
    bool uploadWhole(QIODevice *content, const QDateTime &time) override;

private:
    void takeMetadata(const DropboxFileMetadata &record, bool lookUpFailed);
    // After a commit: its record on success, otherwise the reason (and
    // whether the service refused it for what stands at the path, or for
    // room). A commit that failed otherwise may have been carried out with
    // its answer lost: a file holding the bytes sent (their hash and size)
    // counts as written.
    bool committed(const DropboxFileMetadata &record, bool ok, const QString &transferError, int status,
                   const QString &sentHash, qint64 sentSize);
    // One append; on a refusal at the wrong offset, resumes where the
    // session stands when that lies within this piece.
    bool appendAt(const QByteArray &data);

    CloudStorageConnection *connection;
    qint64 uploadOffset = 0;
    bool sessionOpen = false;
    // A refused piece or a session that did not open fails every later
    // write and the finish: a session missing a piece must never be
    // committed as the file.
    bool writeFailed = false;
    QString sessionId;
    DropboxContentHasher sent;
};
