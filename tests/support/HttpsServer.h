#pragma once
// A small HTTPS server on 127.0.0.1 for tests. start() makes a fresh test
// certificate authority and a server certificate signed by it with the
// openssl command line (or a self-signed one), then listens on a free port.
// Each request is answered by the handler; the connection is closed after the
// answer. Lives on the thread that created it (the test's), driven by its
// event loop.

#include "support/TestCertificates.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

struct HttpsRequest
{
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QUrl url;                             // target resolved against the server's address
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpsResponse
{
    int status = 200;
    QByteArray contentType = "text/plain";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// The HTTP/1.1 framing both loopback HTTPS stand-ins speak. Takes one
// whole request (its head, then its body by Content-Length) off the front of
// the buffer into request (url left empty); false while it has not all
// arrived.
bool takeHttpsRequest(QByteArray &buffer, HttpsRequest &request);
// The status line and headers of an answer whose body has the given length,
// with "Connection: close", up to and including the blank line.
QByteArray httpsResponseHead(int status, const QByteArray &contentType, qint64 bodyLength,
                             const QList<QPair<QByteArray, QByteArray>> &headers);

class HttpsServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Identity
    {
        QString commonName = QStringLiteral("localhost");
        QString organization;
        QStringList dnsNames = {QStringLiteral("localhost")};
        QStringList ipAddresses = {QStringLiteral("127.0.0.1")};
        bool selfSigned = false; // no authority: the certificate signs itself
    };

    using Handler = std::function<HttpsResponse(const HttpsRequest &)>;

    explicit HttpsServer(QObject *parent = nullptr);
    ~HttpsServer() override;

    bool start(const Identity &identity);
    bool start() { return start(Identity()); }
    QString lastError() const { return error; }

    void setHandler(Handler handler) { this->handler = std::move(handler); }

    // https://127.0.0.1:<port> followed by the path.
    QUrl url(const QString &path = QStringLiteral("/")) const;
    // PEM file of the authority that signed the server certificate (of the
    // certificate itself when it is self-signed).
    QString caCertificateFile() const;
    QList<QSslCertificate> caCertificates() const;
    QSslCertificate certificate() const { return serverCertificate; }

    QList<HttpsRequest> requests() const { return received; }
    int encryptedConnections() const { return handshakes; }

signals:
    void requestReceived(const HttpsRequest &request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(class QSslSocket *socket, QByteArray &buffer);

    std::unique_ptr<TestCertificates> certificates;
    QString error;
    QString caFile;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    Handler handler;
    QList<HttpsRequest> received;
    int handshakes = 0;
};
