#pragma once
// Creates a folder ("2/files/create_folder_v2"); the service creates missing
// parent folders. True when the reply describes the new folder.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxCreateFolderRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxCreateFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                        QObject *parent = nullptr);

    bool createFolder(const QString &path, bool autorename);

signals:
    void createFolderResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit createFolderResponse(succeed, messageStatus);
    }
};
