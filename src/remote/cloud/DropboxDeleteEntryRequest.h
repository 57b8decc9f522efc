#pragma once
// Deletes a file, or a folder with everything below it ("2/files/delete_v2").
// True when the reply describes the deleted entry; type 0 sends nothing. A
// file's deletion may name the revision it removes ("parent_rev"): the
// service then deletes nothing unless the file is still that revision. How
// it words that refusal is not defined, so a caller that names a revision
// looks at the file again after any refusal.

#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxDeleteEntryRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxDeleteEntryRequest(QNetworkAccessManager *manager, const QString &token,
                                       QObject *parent = nullptr);

    bool deleteEntry(const QString &path, int type, const QString &parentRev = QString());
    // The reply's "error_summary" after a refused deletion.
    QString refusal() const { return summary; }

signals:
    void deleteEntryResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit deleteEntryResponse(succeed, messageStatus);
    }

private:
    QString summary;
};
