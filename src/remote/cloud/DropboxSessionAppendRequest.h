#pragma once
// Appends one piece to an upload session at an offset
// ("2/files/upload_session/append_v2"). Success is exactly the reply "null".

#include "remote/cloud/DropboxRequest.h"

class DropboxSessionAppendRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxSessionAppendRequest(QNetworkAccessManager *manager, const QString &token,
                                         QObject *parent = nullptr);

    bool append(const QString &sessionId, qint64 offset, const QByteArray &data);

signals:
    void appendToUploadSessionResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit appendToUploadSessionResponse(succeed, messageStatus);
    }
};
