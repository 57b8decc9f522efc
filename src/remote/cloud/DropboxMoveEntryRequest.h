#pragma once
// Moves or renames a file or folder ("2/files/move_v2"). True when the reply
// describes the moved entry; type 0 sends nothing.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxMoveEntryRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxMoveEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                     QObject *parent = nullptr);

    bool moveEntry(const QString &fromPath, const QString &toPath, int type);

signals:
    void moveEntryResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit moveEntryResponse(succeed, messageStatus);
    }
};
