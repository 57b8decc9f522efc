#pragma once
// The one Google Drive call the system makes ("drive/v3/files", GET); its reply is only
// logged. One object per call, on the caller's thread.

#include "remote/cloud/HttpRequest.h"

class GDriveListFilesRequest : public HttpRequest
{
    Q_OBJECT

public:
    explicit GDriveListFilesRequest(QNetworkAccessManager *manager, const QString &token,
                                    QObject *parent = nullptr);

signals:
    void listAllFilesResponse(bool succeed, QString messageStatus);

protected:
    void onResponse(int networkError, int httpCode, bool redirected) override;
};
