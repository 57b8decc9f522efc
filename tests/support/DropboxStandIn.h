#pragma once
// A stand-in for the Dropbox HTTP API version 2 on 127.0.0.1 over TLS, for
// tests: an in-memory account tree served with the real wire format for the
// calls the system makes (list_folder with continue, create_folder_v2,
// get_metadata, delete_v2, move_v2, copy_v2, download with Range, the upload
// session with start, append_v2 and finish, and the OAuth token endpoint).
// JSON calls take JSON bodies; content calls take the "Dropbox-API-Arg"
// header, which must be header-safe (ASCII) as the real service demands.
// Errors come as the service sends them: 409 with "error_summary" and
// "error", 401 for a wrong bearer token.
//
// Fault knobs: a call that answers 500 (a number of times), a call that
// never answers, a download cut short after some bytes, the page size of
// listings. start() makes a fresh self-signed certificate for 127.0.0.1 with
// the openssl command line; tests trust it through caCertificates().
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
    // pointed at it, and the request time limit (and, unless 0, the block one).
    void serveClients(const QList<CloudSettings::Key> &hosts, int requestTimeoutMs, int blockTimeoutMs = 0);

    // The bearer token the account accepts, and the one the token endpoint grants.
    void setAccessToken(const QString &token) { accessToken = token; }
    QString grantedToken() const { return QStringLiteral("granted-token-7f3a"); }

    // The account tree; paths as displayed ("/Docs/a.txt").
    void putFolder(const QString &path);
    void putFile(const QString &path, const QByteArray &data, const QDateTime &clientModified);
    // Removes a file, or a folder with everything below it.
    void removePath(const QString &path);
    bool exists(const QString &path) const;
    bool isFolder(const QString &path) const;
    QByteArray fileData(const QString &path) const;
    QDateTime clientModified(const QString &path) const;
    QStringList paths() const; // displayed paths, sorted

    // Knobs.
    void setPageSize(int entries) { pageSize = entries; }
    void failCall(const QString &endpoint, int times = 1, int status = 500);
    void hangCall(const QString &endpoint) { hanging.insert(endpoint); }
    void releaseCall(const QString &endpoint) { hanging.remove(endpoint); }
    void cutDownloadAfter(qint64 bytes) { cutAfter = bytes; }
    void reset();

    QList<Request> requests() const { return received; }
    int count(const QString &endpoint) const;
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
    Reply listContinue(const Request &request);
    Reply createFolder(const Request &request);
    Reply getMetadata(const Request &request);
    Reply deleteEntry(const Request &request);
    Reply moveOrCopy(const Request &request, bool move);
    Reply download(const Request &request);
    Reply uploadStart(const Request &request);
    Reply uploadAppend(const Request &request);
    Reply uploadFinish(const Request &request);
    Reply token(const Request &request);

    static Reply json(const QVariantMap &map, int status = 200);
    static Reply error(const QString &summary, int status = 409);
    QVariantMap metadata(const Node &node) const;
    void makeParents(const QString &path);
    QString newId();

    std::unique_ptr<TestCertificates> certificates;
    QSslCertificate certificate;
    QSslKey key;
    QString accessToken;
    QMap<QString, Node> tree; // by lower-case path
    QHash<QString, QList<QVariantMap>> cursors;
    QHash<QString, QByteArray> sessions;
    QHash<QString, QPair<int, int>> failing; // endpoint -> (times, status)
    QSet<QString> hanging;
    QList<QSslSocket *> held;
    qint64 cutAfter = -1;
    int pageSize = 3;
    int serial = 0;
    QList<Request> received;
};
