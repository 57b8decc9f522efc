#pragma once
// Copies a file or folder ("2/files/copy_v2"). True when the reply describes
// the copy; type 0 sends nothing.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxCopyEntryRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxCopyEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                     QObject *parent = nullptr);

    bool copyEntry(const QString &fromPath, const QString &toPath, int type);

signals:
    void copyEntryResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit copyEntryResponse(succeed, messageStatus);
    }
};
