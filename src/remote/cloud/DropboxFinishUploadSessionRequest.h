#pragma once
// Finishes an upload session ("2/files/upload_session/finish"): commits the
// bytes sent so far to the path, optionally with the file's client
// modification time, replacing only the file of the given revision, or
// nothing when none is given (DropboxRequest::writeMode). True when the reply
// describes the file, whose record the caller takes instead of asking for it
// again; otherwise the record carries the service's error summary.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxFinishUploadSessionRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxFinishUploadSessionRequest(QNetworkAccessManager *manager, const QString &token,
                                               QObject *parent = nullptr);

    bool finish(const QString &sessionId, qint64 offset, const QString &path,
                const QString &replacing = QString());
    bool finish(const QString &sessionId, qint64 offset, const QString &path, const QDateTime &clientModified,
                const QString &replacing = QString());
    // The record of the file as the finish committed it.
    DropboxFileMetadata written() const { return record; }

private:
    bool commit(const QString &sessionId, qint64 offset, QJsonObject commit);

    DropboxFileMetadata record;

signals:
    void finishUploadSessionResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit finishUploadSessionResponse(succeed, messageStatus);
    }
};
