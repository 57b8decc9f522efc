#pragma once
// Uploads a whole file in one request ("2/files/upload", for files up to
// 150 MiB): the content from an open device, committed to the path with the
// file's client modification time, replacing only the file of the given
// revision, or nothing when none is given (DropboxRequest::writeMode). The
// reply is the metadata of the file as written, which the caller records
// instead of asking for it again. Sent again after a refusal for load or a
// server fault: should the first one have been committed, the same bytes
// stand there and the service counts the repeat as written.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class QIODevice;

class DropboxUploadRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxUploadRequest(QNetworkAccessManager *manager, const QString &token,
                                  QObject *parent = nullptr);

    // The written file's record; exists is false when the upload failed,
    // with the service's error summary ("path/conflict/file/..." when what
    // stands there is not the revision to replace).
    DropboxFileMetadata upload(const QString &path, QIODevice *content, const QDateTime &clientModified,
                               const QString &replacing = QString());

signals:
    void uploadResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit uploadResponse(succeed, messageStatus);
    }
};
