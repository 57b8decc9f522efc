#include "remote/cloud/DropboxMoveEntryRequest.h"

DropboxMoveEntryRequest::DropboxMoveEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                                 QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxApiUrl, QStringLiteral("2/files/move_v2"),
                     QStringLiteral("DropboxMoveEntryRequest"), parent)
{
}

bool DropboxMoveEntryRequest::moveEntry(const QString &fromPath, const QString &toPath, int type)
{
    return relocateEntry(fromPath, toPath, type);
}
