#pragma once
// Deletes a file, or a folder with everything below it ("2/files/delete_v2").
// True when the reply describes the deleted entry; type 0 sends nothing.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxDeleteEntryRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxDeleteEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                       QObject *parent = nullptr);

    bool deleteEntry(const QString &path, int type);

signals:
    void deleteEntryResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit deleteEntryResponse(succeed, messageStatus);
    }
};
