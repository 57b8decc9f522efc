/*
 * Makes a certificate with its key for the given identity, listens on loopback, and answers HTTPS
 * requests through a replaceable handler. start() must succeed before url() or the certificate
 * getters are of use, since the port and the files come from it. Every accepted connection gets
 * its own socket and byte buffer; incoming bytes collect there until takeHttpsRequest() can cut
 * off a whole request, which serve() records, announces, hands to the handler and answers before
 * closing. The framing functions keep no state of their own, so other servers can call them too.
 */
#include "support/HttpsServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslSocket>

namespace {

// The openssl -subj form separates its fields with slashes, so a slash inside a value has to be
// escaped: the name "A/B" gives "/CN=A\/B".
QString subjectText(const HttpsServer::Identity &identity)
{
    auto escaped = [](QString value) {
        // Backslashes go first; done second, this would double the ones just put before the
        // slashes.
        value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        value.replace(QLatin1Char('/'), QStringLiteral("\\/"));
        return value;
    };
    QString subject = QStringLiteral("/CN=") + escaped(identity.commonName);
    if (!identity.organization.isEmpty())
        subject += QStringLiteral("/O=") + escaped(identity.organization);
    return subject;
}

QString altNames(const HttpsServer::Identity &identity)
{
    QStringList names;
    for (const QString &dns : identity.dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QString &ip : identity.ipAddresses)
        names << QStringLiteral("IP:") + ip;
    return names.join(QLatin1Char(','));
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

HttpsServer::HttpsServer(QObject *parent) : QTcpServer(parent)
{
    // A request that comes before setHandler() gets a 404; calling an empty std::function would
    // throw instead.
    handler = [](const HttpsRequest &) {
        HttpsResponse response;
        response.status = 404;
        return response;
    };
}

HttpsServer::~HttpsServer() = default;

bool HttpsServer::start(const Identity &identity)
{
    certificates = std::make_unique<TestCertificates>();
    if (!certificates->isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString names = altNames(identity);
    const QStringList &key = TestCertificates::EcKey;
    if (identity.selfSigned) {
        if (!certificates->makeSelfSigned(QStringLiteral("server"), key, subjectText(identity), names)) {
            error = certificates->errorString();
            return false;
        }
        // A self-signed certificate is its own trust anchor, so clients are pointed at server.pem
        // here and at ca.pem in the other branch.
        caFile = certificates->path(QStringLiteral("server.pem"));
    } else {
        QByteArray extensions =
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        // With no names the extension is left out altogether rather than written with an empty
        // value.
        if (!names.isEmpty())
            extensions += "subjectAltName=" + names.toUtf8() + "\n";
        if (!certificates->makeAuthority(key, QStringLiteral("/CN=Test Authority/O=Test Authority Ltd")) ||
            !certificates->issue(QStringLiteral("server"), key, subjectText(identity), extensions)) {
            error = certificates->errorString();
            return false;
        }
        caFile = certificates->path(QStringLiteral("ca.pem"));
    }

    QFile certFile(certificates->path(QStringLiteral("server.pem")));
    QFile keyFile(certificates->path(QStringLiteral("server.key")));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("certificate files missing");
        return false;
    }
    serverCertificate = QSslCertificate(&certFile, QSsl::Pem);
    // The algorithm named here has to match the key made from EcKey above, or the key loads as
    // null.
    serverKey = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    if (serverCertificate.isNull() || serverKey.isNull()) {
        error = QStringLiteral("certificate or key does not load");
        return false;
    }
    // Port 0 lets the system pick a free port, which serverPort() and so url() report from then
    // on.
    if (!listen(QHostAddress::LocalHost, 0)) {
        error = errorString();
        return false;
    }
    return true;
}

QUrl HttpsServer::url(const QString &path) const
{
    QUrl address;
    address.setScheme(QStringLiteral("https"));
    address.setHost(QStringLiteral("127.0.0.1"));
    address.setPort(serverPort());
    address.setPath(path);
    return address;
}

QString HttpsServer::caCertificateFile() const
{
    return caFile;
}

QList<QSslCertificate> HttpsServer::caCertificates() const
{
    return QSslCertificate::fromPath(caFile, QSsl::Pem);
}

void HttpsServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(serverCertificate);
    socket->setPrivateKey(serverKey);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // The buffer is shared with the readyRead lambda and goes away when that connection does, so
    // bytes of different clients never mix.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::encrypted, this, [this] { ++handshakes; });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        serve(socket, *buffer);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [socket] { socket->abort(); });
    // The certificate and key must be set on the socket before the handshake begins.
    socket->startServerEncryption();
}

// Returns false without touching the buffer, so the caller can append more bytes and call again;
// the head is then parsed afresh. For "GET / HTTP/1.1" and a blank line, headerEnd is 14 and 18
// bytes are removed.
bool takeHttpsRequest(QByteArray &buffer, HttpsRequest &request)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes
    // below.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    request = HttpsRequest();
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.target = start.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing or unreadable length counts as 0, so the request then ends at the blank line.
    const int length = request.headers.value("content-length", "0").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return false;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    return true;
}

QByteArray httpsResponseHead(int status, const QByteArray &contentType, qint64 bodyLength,
                             const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                     "\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + QByteArray::number(bodyLength) + "\r\nConnection: close\r\n";
    for (const auto &header : headers)
        out += header.first + ": " + header.second + "\r\n";
    return out + "\r\n";
}

void HttpsServer::serve(QSslSocket *socket, QByteArray &buffer)
{
    HttpsRequest request;
    if (!takeHttpsRequest(buffer, request))
        return;
    request.url = url().resolved(QUrl::fromEncoded(request.target));
    // Recorded before the signal and the handler, so both already find this request in requests().
    received << request;
    emit requestReceived(request);

    const HttpsResponse response = handler(request);
    socket->write(
        httpsResponseHead(response.status, response.contentType, response.body.size(), response.headers) +
        response.body);
    // Closes after the written answer has gone out; abort() would throw away what is still queued.
    socket->disconnectFromHost();
}
