/*
 * Declares a call whose outcome shows in two ways: startSession returns the id, while the signal
 * carries the verdict of DropboxRequest::onResponse, which looks at the network error and not at
 * the HTTP code.
 */
#pragma once
// Starts an upload session ("2/files/upload_session/start") and returns its
// id, empty on failure.

#include "remote/cloud/DropboxRequest.h"

class DropboxStartUploadSessionRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxStartUploadSessionRequest(QNetworkAccessManager *manager, const QString &token,
                                              QObject *parent = nullptr);

    QString startSession();

signals:
    void startUploadSessionResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit startUploadSessionResponse(succeed, messageStatus);
    }
};
