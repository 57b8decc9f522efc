#pragma once
// Reads the metadata of one file or folder ("2/files/get_metadata"). A
// failed request gives the default record of its kind; a reply that names
// the error gives a record with its summary.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxEntryMetadataRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxEntryMetadataRequest(QNetworkAccessManager *manager, const QString &token,
                                         QObject *parent = nullptr);

    DropboxFileMetadata fileMetadata(const QString &path);
    DropboxFolderMetadata folderMetadata(const QString &path);
    QByteArray requestMetadata(const QString &path);

signals:
    void fileMetaDataResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit fileMetaDataResponse(succeed, messageStatus);
    }
};
