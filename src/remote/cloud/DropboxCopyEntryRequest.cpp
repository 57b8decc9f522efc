#include "remote/cloud/DropboxCopyEntryRequest.h"

DropboxCopyEntryRequest::DropboxCopyEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/copy_v2"),
                     QStringLiteral("DropboxCopyEntryRequest"), parent)
{
}

bool DropboxCopyEntryRequest::copyEntry(const QString &fromPath, const QString &toPath, int type)
{
    return relocateEntry(fromPath, toPath, type);
}
