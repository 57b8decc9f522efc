#pragma once
// Appends one piece to an upload session at an offset
// ("2/files/upload_session/append_v2"). Success is exactly the reply "null".
// A refusal at the wrong offset names the offset the session holds
// ("incorrect_offset" with "correct_offset"): an append stored while its
// answer was lost, say.

#include "remote/cloud/DropboxRequest.h"

class DropboxSessionAppendRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxSessionAppendRequest(QNetworkAccessManager *manager, const QString &token,
                                         QObject *parent = nullptr);

    bool append(const QString &sessionId, qint64 offset, const QByteArray &data);
    // After a refusal at the wrong offset, the offset the session holds;
    // -1 otherwise.
    qint64 correctOffset() const { return correct; }

signals:
    void appendToUploadSessionResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit appendToUploadSessionResponse(succeed, messageStatus);
    }

private:
    qint64 correct = -1;
};
