#pragma once
// Uploads a whole file in one request ("2/files/upload", for files up to
// 150 MiB): the content from an open device, committed to the path in
// overwrite mode with the file's client modification time. The reply is the
// metadata of the file as written, which the caller records instead of asking
// for it again. Sent again after a refusal for load or a server fault, which
// overwrite mode makes harmless.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class QIODevice;

class DropboxUploadRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxUploadRequest(QNetworkAccessManager *manager, const QString &token,
                                  QObject *parent = nullptr);

    // The written file's record; exists is false when the upload failed.
    DropboxFileMetadata upload(const QString &path, QIODevice *content, const QDateTime &clientModified);

signals:
    void uploadResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit uploadResponse(succeed, messageStatus);
    }
};
