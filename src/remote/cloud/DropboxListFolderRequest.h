#pragma once
// Lists a folder ("2/files/list_folder"), following the cursor through every
// continuation page, and turns the entries into CloudStorageEntry values (the
// listed folder itself left out). isValid is false whenever the listing is
// not whole: a page that is not status 200, not a JSON object with an
// "entries" list and a "has_more" flag, or that announces more pages without
// a cursor, an error reply, or a failed transfer; the result is then empty,
// never a partial listing that would read as missing entries.

#include "remote/cloud/CloudStorageEntry.h"
#include "remote/cloud/DropboxRequest.h"

class DropboxListFolderRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxListFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                      QObject *parent = nullptr);

    CloudStorageEntryList listFolder(const QString &path, bool recursive);
    bool isValid() const { return valid; }
    // Why the listing is not valid; empty when it is.
    QString failure() const { return failureText; }

signals:
    void listFolderResponse(bool succeed, QString messageStatus);

protected:
    void respond(bool succeed, const QString &messageStatus) override
    {
        emit listFolderResponse(succeed, messageStatus);
    }

private:
    struct Page
    {
        QVariantList entries;
        bool more = false;
        QString cursor;
    };
    static bool readPage(int status, int transferError, const QString &transferText, const QByteArray &reply,
                         Page *page, QString *why);
    void parseEntries(const QVariantList &entries, const QString &requestedPath,
                      CloudStorageEntryList *result);
    CloudStorageEntryList fail(const QString &why);

    QString token;
    bool valid = true;
    QString failureText;
};
