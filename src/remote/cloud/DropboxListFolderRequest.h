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
// either. Only entries tagged "file" or "folder" are taken ("deleted" and any
// later kind are skipped). An entry whose "size" is no byte count makes the
// page damaged and the listing fails. The service ignores case in paths and
// displays each entry's path as it was written, so an ancestor may be cased
// differently in two entries' "path_display": every entry's path is built
// from its parent folder's path as that folder's own entry shows it (found by
// "path_lower"), ending in the entry's "name". The service may list an entry
// before its parent folder's. As listed (AsListed), such an entry is handed
// on at once under its folder's path as the entry displays it; should the
// folder's own entry then show its path otherwise, the listing fails with
// wasReset, to be read again ParentsFirst. ParentsFirst holds such an entry,
// and everything below it, back (compactly, in the few dozen bytes beside
// its name that it needs) until that folder's entry comes, or the listing
// has ended; so every entry comes after its parent's, at the cost of holding
// what came early. A file's entry carries its "rev" (CloudRevision).
//
// A continuation the service answers "reset" fails the listing with
// wasReset: the caller may read it again from the start.

#include "remote/cloud/CloudStorageEntry.h"
#include "remote/cloud/DropboxRequest.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QVector>

#include <functional>
#include <limits>

class DropboxListFolderRequest : public DropboxRequest
{
    Q_OBJECT

public:
    explicit DropboxListFolderRequest(QNetworkAccessManager *manager, const QString &token,
                                      QObject *parent = nullptr);

    enum Order
    {
        AsListed,
        ParentsFirst
    };
    CloudStorageEntryList listFolder(const QString &path, bool recursive, Order order = AsListed);
    // Hands each entry to take as its page is read: true when the listing was
    // whole. On false, what was handed over says nothing (see isValid).
    using EntrySink = std::function<void(const CloudStorageEntry &)>;
    bool listFolder(const QString &path, bool recursive, const EntrySink &take, Order order = AsListed);
    bool isValid() const { return valid; }
    // One page of at most one entry of the folder came as the service
    // defines a page: the account answers (the look of a folder that has no
    // metadata of its own, the account's root).
    bool answers(const QString &path);
    // Why the listing is not valid; empty when it is.
    QString failure() const { return failureText; }
    // The listing failed and must be read again from its start: the service
    // asked for it ("reset" of a continuation), or an entry handed on under
    // its folder's path as displayed turned out to lie elsewhere (read it
    // again ParentsFirst). What was handed on says nothing.
    bool wasReset() const { return reset; }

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
    // An entry whose parent folder's entry has not come yet, as compact as
    // a listing of every file before its folders needs it: its name (and,
    // for a folder, the last part of its lower-case path) in the names of
    // its parent's held entries.
    struct HeldEntry
    {
        qint64 size = 0;
        qint64 modifiedMs = 0;
        CloudRevision revision;
        quint32 nameAt = 0;
        quint32 nameBytes = 0;
        quint32 lowerBytes = 0;
        bool isFile = true;
        bool downloadable = true;
    };
    struct HeldFolder
    {
        // The parent's path as its first held entry displayed it.
        QString shownParent;
        QByteArray names; // UTF-8
        QVector<HeldEntry> entries;
    };
    static constexpr qint64 NoTime = std::numeric_limits<qint64>::min();
    // False when an entry is damaged (a size that is no byte count).
    bool takeEntries(const QJsonArray &entries, const EntrySink &take);
    void hold(const QString &parentLower, const QString &shownParent, const QString &name,
              const QString &lowerName, const QDateTime &time, qint64 size, const CloudRevision &revision,
              bool isFile, bool downloadable);
    QString assume(const QString &folderLower, const QString &shown);
    void placeHeldBelow(const QString &folderLower, const EntrySink &take);
    void placeHeld(const EntrySink &take);
    bool fail(const QString &why);

    QString token;
    bool valid = true;
    bool reset = false;
    QString failureText;
    QString requestedLower;
    QString requestedPath;
    // Lower-cased folder path to its path as built from its ancestors' entries.
    QHash<QString, QString> folderPaths;
    // Folders whose path was taken as an entry below them displayed it, until
    // their own entry comes.
    QSet<QString> assumed;
    bool holdEarly = false;
    QString takeFailure;
    // By the lower-cased path of the folder they wait for.
    QHash<QString, HeldFolder> held;
};
