#pragma once
// Lists a folder ("2/files/list_folder"), following the cursor through every
// continuation page, and turns the entries into CloudStorageEntry values (the
// listed folder itself left out). isValid is false whenever the listing is
// not whole: a page that is not status 200, not a JSON object with an
// "entries" list and a "has_more" flag, or that announces more pages without
// a cursor, an error reply, or a failed transfer; the result is then empty,
// never a partial listing that would read as missing entries.
//
// A listing that does not end is not whole either: a page that hands back a
// cursor already followed, more pages than CloudSettings::ListPageLimit, or a
// stop of the account's job before the next page ends it as a failure.
//
// Each page is read into entries as it arrives, so no more than one page of
// the service's document is held at a time; the form with a sink hands the
// entries on as their page is read, so the listing is never held whole
// either. Only entries tagged "file" or
// "folder" are taken ("deleted" and any later kind are skipped). The service
// ignores case in paths and displays each entry's path as it was written,
// so an ancestor may be cased differently in two entries' "path_display":
// every entry's path is built from its parent folder's path as that folder's
// own entry shows it (found by "path_lower"), ending in the entry's "name".
// An entry that comes before its parent folder's entry, and everything below
// it, is held back until the listing has ended and its parent's path is
// known; so every entry comes after its parent's. A file's entry carries its
// "rev" (CloudRevision).

#include "remote/cloud/CloudStorageEntry.h"
#include "remote/cloud/DropboxRequest.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <functional>

class DropboxListFolderRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxListFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                      QObject *parent = nullptr);

    CloudStorageEntryList listFolder(const QString &path, bool recursive);
    // Hands each entry to take as its page is read: true when the listing was
    // whole. On false, what was handed over says nothing (see isValid).
    using EntrySink = std::function<void(const CloudStorageEntry &)>;
    bool listFolder(const QString &path, bool recursive, const EntrySink &take);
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
        QJsonArray entries;
        bool more = false;
        QString cursor;
    };
    static bool readPage(int status, int transferError, const QString &transferText, const QByteArray &reply,
                         Page *page, QString *why);
    // An entry whose parent's path is not known yet, with its lower-case path.
    struct Held
    {
        CloudStorageEntry entry;
        QString lower;
    };
    void takeEntries(const QJsonArray &entries, const EntrySink &take);
    void placeHeld(const EntrySink &take);
    bool fail(const QString &why);

    QString token;
    bool valid = true;
    QString failureText;
    QString requestedLower;
    QString requestedPath;
    // Lower-cased folder path to its path as built from its ancestors' entries.
    QHash<QString, QString> folderPaths;
    // Folders (lower-cased) whose path is not known for sure until the end:
    // their own entry, or an ancestor's, came before its parent's.
    QSet<QString> unsure;
    QList<Held> held;
};
