#include "remote/cloud/DropboxCopyEntryRequest.h"

DropboxCopyEntryRequest::DropboxCopyEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/copy_v2"),
                     QStringLiteral("DropboxCopyEntryRequest"), parent)
{
    // Carried out before the server fault, a second try would fail for it.
    repeatAfterServerFault = false;
}

bool DropboxCopyEntryRequest::copyEntry(const QString &fromPath, const QString &toPath, int type)
{
    return relocateEntry(fromPath, toPath, type);
}
