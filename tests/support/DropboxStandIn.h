#pragma once
// A stand-in for the Dropbox HTTP API version 2 on 127.0.0.1 over TLS, for
// tests: an in-memory account tree served with the real wire format for the
// calls the system makes (list_folder with continue, create_folder_v2,
// get_metadata, delete_v2, move_v2, copy_v2, download with Range, the upload
// session with start, append_v2 and finish, and the OAuth token endpoint).
// JSON calls take JSON bodies; content calls take the "Dropbox-API-Arg"
// header, which must be header-safe (ASCII) as the real service demands.
// Errors come as the service sends them: 409 with "error_summary" and the
// structured "error" (each tag of the summary a nested union, with the
// fields a route defines: "correct_offset" of an append or finish at the
// wrong offset, the session of a refused upload), 401 for a wrong bearer
// token ("invalid_access_token").
//
// Listings tag every file with "is_downloadable"; a file marked so answers
// its download with "unsupported_file". A path removed while a listing is
// being read comes as a "deleted" entry on a later page, as the service's
// cursor tells it. delete_v2 honours "parent_rev", and a commit checks that
// "client_modified" has the service's whole-second form. With a quota, a
// commit that would exceed it is refused as "path/insufficient_space".
//
// Every write of a file gives it a new revision ("rev"); its "content_hash"
// is the service's (the SHA-256 of the SHA-256 digests of its 4 MiB blocks). An upload's commit
// (upload, upload_session/finish) follows the service's write modes: "add"
// (the default) writes only where nothing stands, "overwrite" always, and
// {".tag": "update", "update": rev} only over the file of that revision;
// whatever the mode, a path where nothing stands is written, a folder is a
// conflict, and a file holding the very same bytes is left as it stands and
// returned as written. "strict_conflict" makes any other revision (a missing
// file, the same bytes) a conflict of "update". A refusal is 409
// "path/conflict/file" (or "/folder") with the error shape of the call.
// "autorename" is not served: a conflict is refused whatever it says.
//
// Tokens: the token endpoint reads its form as a standard form decoder does
// ("+" is a space) and checks the client's credentials when they are set;
// the code grant gives an access token and a refresh token, the refresh grant
// a new access token for the current refresh token. An expired access token
// is answered 401 "expired_access_token".
//
// Fault knobs: a call that answers an error status (a number of times or
// until reset; 429 with the service's body and a Retry-After when asked), or
// any error the service defines with its structured body, a call carried out
// whose answer is then lost, a call that never answers (or every call), a
// download cut short after some bytes, a network that goes after some calls,
// the page size of listings, their order (children before their folder),
// a continuation answered "reset", and listing pages whose fields are
// missing or wrong.
// Every request is counted. start() makes a fresh self-signed certificate for
// 127.0.0.1 with the openssl command line; tests trust it through
// caCertificates().
//
// Lives on the test's thread and is driven by its event loop, so the code
// under test must run its requests on another thread or in nested event loops
// of the same one (as the cloud classes do).

#include "remote/cloud/CloudSettings.h"
#include "support/HttpsServer.h"
#include "support/TestCertificates.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QSslSocket;

class DropboxStandIn : public QTcpServer
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path;                         // "/2/files/list_folder"
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QVariantMap json; // the JSON body, or the argument header of content calls
    };

    explicit DropboxStandIn(QObject *parent = nullptr);
    ~DropboxStandIn() override;

    bool start(QString *error);
    // https://127.0.0.1:<port>/
    QUrl baseUrl() const;
    QList<QSslCertificate> caCertificates() const;
    // Makes the program's cloud clients talk to the stand-in: its certificate
    // trusted in the default TLS configuration, the given service addresses
    // pointed at it, the request time limit (and, unless 0, the block one),
    // and a short first wait before a refused request is tried again.
    void serveClients(const QList<CloudSettings::Key> &hosts, int requestTimeoutMs, int blockTimeoutMs = 0);

    // The bearer token the account accepts, and the ones the token endpoint grants.
    void setAccessToken(const QString &token) { accessToken = token; }
    QString currentAccessToken() const { return accessToken; }
    QString grantedToken() const { return QStringLiteral("granted-token-7f3a"); }
    QString grantedRefreshToken() const { return QStringLiteral("refresh-token-91c2"); }
    // The refresh token the refresh grant accepts (empty: none is accepted).
    void setRefreshToken(const QString &token) { refreshToken = token; }
    // From now on the accepted access token answers "expired_access_token".
    void expireAccessToken();
    // The client the token endpoint accepts; unchecked while the id is empty.
    void setClientCredentials(const QString &id, const QString &secret);
    // The form fields of the last token request, decoded as a form decoder does.
    QMap<QString, QString> lastTokenForm() const { return tokenForm; }

    // The account tree; paths as displayed ("/Docs/a.txt").
    void putFolder(const QString &path);
    void putFile(const QString &path, const QByteArray &data, const QDateTime &clientModified);
    // Removes a file, or a folder with everything below it.
    void removePath(const QString &path);
    bool exists(const QString &path) const;
    bool isFolder(const QString &path) const;
    QByteArray fileData(const QString &path) const;
    QDateTime clientModified(const QString &path) const;
    QString revision(const QString &path) const;
    QStringList paths() const; // displayed paths, sorted
    // When the next commit to the path arrives (an upload or the finish of
    // a session), the file is first written with these bytes and time, as
    // an edit made in the account during the upload.
    void editBeforeCommit(const QString &path, const QByteArray &data, const QDateTime &clientModified);

    // Knobs.
    enum PageFault
    {
        NoEntries,         // the page has no "entries" member
        EntriesNotList,    // "entries" is an object
        NoHasMore,         // the page has no "has_more" member
        HasMoreNotBool,    // "has_more" is the text "false"
        MoreWithoutCursor, // "has_more" true and no cursor
        EmptyBody          // status 200 with an empty body
    };
    static constexpr int Always = -1;
    void setPageSize(int entries) { pageSize = entries; }
    // The page-th listing page served from now on (0: the next one) comes
    // with the fault.
    void breakListingPage(int page, PageFault fault);
    // The next times calls of the endpoint answer status; Always: until reset.
    // A retryAfter of 0 or more adds that "Retry-After" header (seconds); 429
    // comes with the service's too_many_requests body.
    void failCall(const QString &endpoint, int times = Always, int status = 500, int retryAfter = -1);
    // The next times calls of the endpoint answer status with the service's
    // error body for the summary ("path/insufficient_space"): one union per
    // tag, leaf holding the fields of the innermost one.
    void failCallWith(const QString &endpoint, int times, int status, const QString &summary,
                      const QVariantMap &leaf = QVariantMap());
    // Like failCall, for the calls of the endpoint whose "path" argument
    // holds pathPart only (the look-ups of some names, not the job's folder).
    void failCallOnPaths(const QString &endpoint, const QString &pathPart, int times = Always,
                         int status = 500);
    // The next times calls of the endpoint answer status with exactly this
    // body (a reply of the service's form whose fields are out of range).
    void answerCallWith(const QString &endpoint, int times, int status, const QByteArray &body);
    // The next times calls of the endpoint are carried out, and then their
    // answer is lost: status 0 closes the connection without one, any other
    // answers that status with a plain-text body.
    void loseAnswer(const QString &endpoint, int times = 1, int status = 0);
    void hangCall(const QString &endpoint) { hanging.insert(endpoint); }
    void releaseCall(const QString &endpoint) { hanging.remove(endpoint); }
    // Every call is held unanswered, as by a network that stopped carrying
    // packets, until released.
    void hangEverything(bool on) { hangingAll = on; }
    void cutDownloadAfter(qint64 bytes) { cutAfter = bytes; }
    // The network goes once the endpoint has answered this many more calls:
    // from then on every request is met by a closed connection, whatever it
    // asks, until setOnline. The call that finds the network gone is the
    // first one not answered.
    void goOfflineAfter(const QString &endpoint, int calls)
    {
        offlineEndpoint = endpoint;
        callsBeforeOffline = calls;
    }
    void setOnline() { callsBeforeOffline = -1; }
    // Listings that never end: every page says "has_more" and hands back the
    // cursor it was asked for, or a new cursor with one new entry each time.
    enum Endless
    {
        Ends,
        SameCursor,
        NewCursorEachPage
    };
    void setEndlessListing(Endless mode) { endless = mode; }
    // A raw entry that every listing serves after the tree's entries (one
    // tagged "deleted", say).
    void addListingEntry(const QVariantMap &entry) { extraEntries << entry; }
    // The order of a listing's entries: every folder before what lies in it
    // (the tree's order), or the service's other order, every entry before
    // its parent folder's.
    enum ListingOrder
    {
        ParentsFirst,
        ChildrenFirst
    };
    void setListingOrder(ListingOrder order) { listingOrder = order; }
    // The next times continuation pages answer "reset": the cursor is no
    // longer valid and the listing must start again.
    void resetListing(int times = 1) { resetsLeft = times; }
    // The file is one the service does not hand out ("is_downloadable"
    // false, its download refused as "unsupported_file").
    void setDownloadable(const QString &path, bool downloadable);
    // Bytes the account holds at most (-1: no limit).
    void setQuota(qint64 bytes) { quota = bytes; }
    // Listings serve this many files ("f<n>.txt", one byte, T1 as their
    // time) in the listed folder instead of the tree, made page by page, so
    // a long listing costs the stand-in no memory of its own. With folders,
    // the listing first serves that many folders ("d00", "d01", ...) and
    // spreads the files over them; with pathLength, each file's path below
    // the listed folder has that many characters.
    void setGeneratedFiles(int files, int folders = 0, int pathLength = 0)
    {
        generatedFiles = files;
        generatedFolders = folders;
        generatedPathLength = pathLength;
    }
    // A header that every reply carries from now on (a cookie, a request id).
    void addReplyHeader(const QByteArray &name, const QByteArray &value)
    {
        extraHeaders << qMakePair(name, value);
    }
    void reset();

    QList<Request> requests() const { return received; }
    int count(const QString &endpoint) const;
    // Every request since the last clearRequests, token requests included.
    int requestCount() const { return received.size(); }
    void clearRequests() { received.clear(); }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Node
    {
        QString display;
        bool folder = false;
        QByteArray data;
        QDateTime clientModified;
        QDateTime serverModified;
        QString id;
        QString rev;
        bool downloadable = true;
    };
    struct Edit
    {
        QByteArray data;
        QDateTime clientModified;
    };
    struct Reply
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 cutAfter = -1;
    };

    void serve(QSslSocket *socket, QByteArray &buffer);
    Reply handle(const Request &request);
    Reply listFolder(const Request &request);
    Reply listContinue(const Request &request, bool firstPage = false);
    Reply createFolder(const Request &request);
    Reply getMetadata(const Request &request);
    Reply deleteEntry(const Request &request);
    Reply moveOrCopy(const Request &request, bool move);
    Reply download(const Request &request);
    Reply uploadStart(const Request &request);
    Reply uploadAppend(const Request &request);
    Reply uploadFinish(const Request &request);
    Reply upload(const Request &request);
    Reply token(const Request &request);
    Reply commitFile(const QString &path, const QVariantMap &commit, const QByteArray &data, bool finish,
                     const QString &sessionId);
    void applyPageFault(Reply &reply);

    static Reply json(const QVariantMap &map, int status = 200);
    static Reply error(const QString &summary, int status = 409, const QVariantMap &leaf = QVariantMap());
    // The service's "error" member for a summary: one union per tag.
    static QVariantMap errorUnion(const QStringList &tags, const QVariantMap &leaf);
    static Reply plain(int status, const QByteArray &text);
    bool validClientModified(const QVariantMap &commit) const;
    qint64 usedBytes() const;
    // Tells every listing being read that the path is gone.
    void noteRemoved(const QString &path);
    QVariantMap metadata(const Node &node) const;
    void makeParents(const QString &path);
    QString newId();
    QString newRev();

    std::unique_ptr<TestCertificates> certificates;
    QSslCertificate certificate;
    QSslKey key;
    struct Fault
    {
        int times = 0;
        int status = 500;
        int retryAfter = -1;
        QString summary; // a structured error body when set
        QVariantMap leaf;
        QByteArray rawBody; // or this body, as it stands
        bool raw = false;
        QString pathPart; // only calls whose path holds it, when set
    };
    QString accessToken;
    QString refreshToken;
    QSet<QString> expiredTokens;
    QString clientId;
    QString clientSecret;
    QMap<QString, QString> tokenForm;
    int serial = 0;
    QMap<QString, Node> tree; // by lower-case path
    QHash<QString, QList<QVariantMap>> cursors;
    QHash<QString, QByteArray> sessions;
    QHash<QString, Fault> failing;    // by endpoint
    QHash<int, PageFault> pageFaults; // by page number, counted from when set
    int pagesServed = 0;
    QSet<QString> hanging;
    bool hangingAll = false;
    QHash<QString, Fault> losing; // by endpoint: carried out, answer lost
    ListingOrder listingOrder = ParentsFirst;
    int resetsLeft = 0;
    qint64 quota = -1;
    QList<QSslSocket *> held;
    qint64 cutAfter = -1;
    QString offlineEndpoint;
    int callsBeforeOffline = -1; // -1: online
    int pageSize = 3;
    Endless endless = Ends;
    int generatedFiles = 0;
    int generatedFolders = 0;
    int generatedPathLength = 0;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    Reply generatedPage(const QString &folder, int from);
    QList<QVariantMap> extraEntries;
    QHash<QString, Edit> editsBeforeCommit; // by lower-case path
    QList<Request> received;
};
