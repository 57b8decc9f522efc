#pragma once
// The one OneDrive call the system makes ("v1.0/me/drive", GET); its reply is only
// logged. One object per call, on the caller's thread.

#include "remote/cloud/HttpRequest.h"

class OneDriveGetDriveRequest : public HttpRequest
{
    Q_OBJECT

public:
    explicit OneDriveGetDriveRequest(QNetworkAccessManager *manager, const QString &token,
                                     QObject *parent = nullptr);

signals:
    void getDriveResponse(bool succeed, QString messageStatus);

protected:
    void onResponse(int networkError, int httpCode, bool redirected) override;
};
