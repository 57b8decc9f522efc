#pragma once
// One continuation page of a folder listing ("2/files/list_folder/continue"):
// sends the cursor and hands back the raw reply; the listing parses it.

#include "remote/cloud/DropboxRequest.h"

class DropboxListFolderContinueRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxListFolderContinueRequest(QNetworkAccessManager *manager, const QString &token,
                                              QObject *parent = nullptr);

    // The reply body; empty when the transfer failed.
    QByteArray continueListFolder(const QString &cursor);

signals:
    void continueListFolderResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit continueListFolderResponse(succeed, messageStatus);
    }
};
