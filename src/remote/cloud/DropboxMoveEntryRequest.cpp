#include "remote/cloud/DropboxMoveEntryRequest.h"

DropboxMoveEntryRequest::DropboxMoveEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/move_v2"),
                     QStringLiteral("DropboxMoveEntryRequest"), parent)
{
    // Carried out before the server fault, a second try would fail for it.
    repeatAfterServerFault = false;
}

bool DropboxMoveEntryRequest::moveEntry(const QString &fromPath, const QString &toPath, int type)
{
    return relocateEntry(fromPath, toPath, type);
}
