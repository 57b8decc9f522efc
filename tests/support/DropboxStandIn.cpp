/*
 * Answers HTTPS calls on the local host as a file storage service would, from a tree of files and
 * folders held in memory. Each connection carries one request: its bytes are collected until the
 * request is whole, logged, put through the faults a test has set, and otherwise passed to the
 * handler for its path, whose reply is written before the connection closes. Nodes are keyed by
 * lower-case path and keep their spelling separately, so lookups ignore case. Listings, upload
 * sessions and revisions all draw on one running serial, which keeps their names distinct. Call
 * start() before asking for the address or the certificate; tests may fill the tree and set faults
 * directly at any time between calls.
 */
#include "support/DropboxStandIn.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QUrlQuery>

#include <algorithm>

namespace {

// Gives the key form of a path. The tree is searched by this form, so a caller that indexes it
// with the spelling as given would miss or duplicate a node.
QString lower(const QString &path)
{
    return path.toLower();
}

// Cuts at the last slash: "/a/b" gives "/a", and "/a" gives the empty string, which stands for the
// root. The lower bound of 0 matters for a path without a slash: left(-1) would return the whole
// string, and the loop in makeParents would never reach its end.
QString parentOf(const QString &path)
{
    return path.left(qMax(0, path.lastIndexOf(QLatin1Char('/'))));
}

// Without a slash lastIndexOf gives -1, so the cut starts at 0 and the whole string is the name.
QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The service's content hash: SHA-256 over the SHA-256 of each 4 MiB block.
QString contentHash(const QByteArray &data)
{
    // Five MiB of data makes two rounds, at 0 and 4194304, and the second block is the short rest.
    // Their two 32-byte digests are then hashed together. Empty data makes no round, so the result
    // is the SHA-256 of no bytes at all.
    const int block = 4 * 1024 * 1024;
    QByteArray digests;
    for (int at = 0; at < data.size(); at += block)
        digests += QCryptographicHash::hash(data.mid(at, block), QCryptographicHash::Sha256);
    return QString::fromLatin1(QCryptographicHash::hash(digests, QCryptographicHash::Sha256).toHex());
}

// The Z is literal text in the format, so the time has to be converted to UTC first. Fractions of
// a second are dropped: 12:00:00.750 is reported as 12:00:00.
QString stamp(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// A form body as a standard form decoder reads it: "+" is a space.
QMap<QString, QString> decodeForm(const QByteArray &body)
{
    // A later pair with the same name replaces an earlier one.
    QMap<QString, QString> form;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const int eq = pair.indexOf('=');
        auto decode = [](QByteArray part) {
            // The plus signs go before the percent decoding, so that an encoded plus survives:
            // "a+b%2Bc" becomes "a b+c". In the other order both would turn into spaces.
            part.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
        };
        // A pair without "=" is kept as a name with a null value, so it compares equal to an empty
        // string when the form is checked.
        form.insert(decode(pair.left(eq < 0 ? pair.size() : eq)),
                    eq < 0 ? QString() : decode(pair.mid(eq + 1)));
    }
    return form;
}

// The root fails this test in both spellings: the empty string has no leading slash and "/" ends
// with one. Handlers that accept the root therefore test for an empty path before they call this.
bool validPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('/')) &&
           !path.contains(QLatin1String("//"));
}

} // namespace

DropboxStandIn::DropboxStandIn(QObject *parent) : QTcpServer(parent) {}

DropboxStandIn::~DropboxStandIn()
{
    for (QSslSocket *socket : qAsConst(held))
        socket->abort();
}

// Prepares a new self-signed certificate and its key, loads both, and starts listening. On failure
// it returns false with the reason in error, which must not be null.
bool DropboxStandIn::start(QString *error)
{
    certificates = std::make_unique<TestCertificates>();
    if (!certificates->makeSelfSigned(QStringLiteral("server"), TestCertificates::EcKey,
                                      QStringLiteral("/CN=127.0.0.1"),
                                      QStringLiteral("IP:127.0.0.1,DNS:localhost"))) {
        *error = certificates->errorString();
        return false;
    }
    QFile certFile(certificates->path(QStringLiteral("server.pem")));
    QFile keyFile(certificates->path(QStringLiteral("server.key")));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("certificate files missing");
        return false;
    }
    certificate = QSslCertificate(&certFile, QSsl::Pem);
    key = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        *error = QStringLiteral("certificate does not load");
        return false;
    }
    // Port 0 lets the system choose a free port, so several instances can run side by side.
    // baseUrl() reads the chosen port back.
    if (!listen(QHostAddress::LocalHost, 0)) {
        *error = errorString();
        return false;
    }
    return true;
}

QUrl DropboxStandIn::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(serverPort()));
}

// The certificate is self-signed, so it is its own authority: a client that adds it to its trusted
// list can verify this server.
QList<QSslCertificate> DropboxStandIn::caCertificates() const
{
    return {certificate};
}

// An existing node at this path keeps its id and takes the new spelling. Missing parent folders
// are created on the way.
void DropboxStandIn::putFolder(const QString &path)
{
    makeParents(path);
    Node &node = tree[lower(path)];
    node.display = path;
    node.folder = true;
    if (node.id.isEmpty())
        node.id = newId();
}

// Each call gives the file a new revision, even when the data is the same, while the id stays with
// the path. A caller holding the earlier revision will then fail the revision checks in
// deleteEntry and commitFile.
void DropboxStandIn::putFile(const QString &path, const QByteArray &data, const QDateTime &clientModified)
{
    makeParents(path);
    Node &node = tree[lower(path)];
    node.display = path;
    node.folder = false;
    node.data = data;
    node.clientModified = clientModified.toUTC();
    node.serverModified = QDateTime::currentDateTimeUtc();
    node.rev = newRev();
    if (node.id.isEmpty())
        node.id = newId();
}

// Stores a change that commitFile carries out once, just before it judges the next commit to this
// path. To the uploading client it looks as if someone else wrote the file between its last look
// and its commit. A second call for the same path before that replaces the first.
void DropboxStandIn::editBeforeCommit(const QString &path, const QByteArray &data,
                                      const QDateTime &clientModified)
{
    editsBeforeCommit.insert(lower(path), Edit{data, clientModified});
}

QString DropboxStandIn::revision(const QString &path) const
{
    return tree.value(lower(path)).rev;
}

void DropboxStandIn::removePath(const QString &path)
{
    // The removal has to be noted before the erasing, because noteRemoved looks the node up in the
    // tree.
    noteRemoved(path);
    // The trailing slash keeps siblings out: removing "/a" takes "/a/x" along but leaves "/ab" in
    // place.
    const QString prefix = lower(path) + QLatin1Char('/');
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key() == lower(path) || it.key().startsWith(prefix))
            it = tree.erase(it);
        else
            ++it;
    }
}

bool DropboxStandIn::exists(const QString &path) const
{
    return tree.contains(lower(path));
}

bool DropboxStandIn::isFolder(const QString &path) const
{
    return tree.value(lower(path)).folder;
}

QByteArray DropboxStandIn::fileData(const QString &path) const
{
    return tree.value(lower(path)).data;
}

QDateTime DropboxStandIn::clientModified(const QString &path) const
{
    return tree.value(lower(path)).clientModified;
}

// Returns the paths in their display spelling, sorted by that spelling and not by the lower-case
// keys, so capital letters come before small ones.
QStringList DropboxStandIn::paths() const
{
    QStringList result;
    for (const Node &node : tree)
        result << node.display;
    result.sort();
    return result;
}

// Makes the next calls to an endpoint fail before they reach the tree. A positive times is counted
// down to 0, where the fault ends; a negative one never runs out. Each endpoint has one such
// fault, shared by the failCall variants and answerCallWith, so a new one replaces the old. A
// negative retryAfter leaves the waiting time out of the answer.
void DropboxStandIn::failCall(const QString &endpoint, int times, int status, int retryAfter)
{
    Fault fault;
    fault.times = times;
    fault.status = status;
    fault.retryAfter = retryAfter;
    failing.insert(endpoint, fault);
}

// The summary is a path of tags such as "path/not_found", from which error() builds the nested
// answer; leaf adds fields beside the innermost tag.
void DropboxStandIn::failCallWith(const QString &endpoint, int times, int status, const QString &summary,
                                  const QVariantMap &leaf)
{
    Fault fault;
    fault.times = times;
    fault.status = status;
    fault.summary = summary;
    fault.leaf = leaf;
    failing.insert(endpoint, fault);
}

// The part is searched for, with its case, in the "path" member at the top of the request's JSON.
// Calls that carry their paths elsewhere, such as from_path in a move or the commit of a session's
// finish, do not match. A call that does not match leaves the count alone and is handled normally.
void DropboxStandIn::failCallOnPaths(const QString &endpoint, const QString &pathPart, int times, int status)
{
    Fault fault;
    fault.times = times;
    fault.status = status;
    fault.pathPart = pathPart;
    failing.insert(endpoint, fault);
}

void DropboxStandIn::answerCallWith(const QString &endpoint, int times, int status, const QByteArray &body)
{
    Fault fault;
    fault.times = times;
    fault.status = status;
    fault.rawBody = body;
    // The flag makes serve() send the body as it is even when it is empty; without it an empty
    // body would fall through to the generated error texts.
    fault.raw = true;
    failing.insert(endpoint, fault);
}

// Unlike failCall, the call is carried out first and its answer thrown away, so the tree has
// changed although the client sees a failure. Status 0 drops the connection without an answer; any
// other status is sent with a plain text. The count works as in failCall.
void DropboxStandIn::loseAnswer(const QString &endpoint, int times, int status)
{
    Fault fault;
    fault.times = times;
    fault.status = status;
    losing.insert(endpoint, fault);
}

void DropboxStandIn::setDownloadable(const QString &path, bool downloadable)
{
    // find() is used because the index operator would create a node for an unknown path.
    auto node = tree.find(lower(path));
    if (node != tree.end())
        node->downloadable = downloadable;
}

// Appends a "deleted" entry to what each kept listing has yet to deliver, so a client that goes on
// with its cursor learns of the removal. A removed folder gives one entry, without its children. A
// path that is not in the tree adds nothing.
void DropboxStandIn::noteRemoved(const QString &path)
{
    const auto node = tree.constFind(lower(path));
    if (node == tree.cend())
        return;
    QVariantMap gone;
    gone.insert(QStringLiteral(".tag"), QStringLiteral("deleted"));
    gone.insert(QStringLiteral("name"), nameOf(node->display));
    gone.insert(QStringLiteral("path_lower"), lower(node->display));
    gone.insert(QStringLiteral("path_display"), node->display);
    for (auto it = cursors.begin(); it != cursors.end(); ++it)
        it->append(gone);
}

qint64 DropboxStandIn::usedBytes() const
{
    qint64 used = 0;
    for (const Node &node : tree)
        used += node.data.size();
    return used;
}

// Pages are counted from the next one served: 0 breaks that page, 1 the one after it. The count
// covers listings of the tree, not the generated ones, which do not pass through applyPageFault.
void DropboxStandIn::breakListingPage(int page, PageFault fault)
{
    pageFaults.insert(pagesServed + page, fault);
}

// Marks the current token as expired without replacing it. Calls with it get a 401 until a refresh
// through token() sets another one, or reset() clears the mark.
void DropboxStandIn::expireAccessToken()
{
    expiredTokens.insert(accessToken);
}

void DropboxStandIn::setClientCredentials(const QString &id, const QString &secret)
{
    clientId = id;
    clientSecret = secret;
}

// Puts the tree, faults and listing settings back to their starting values. The serial, the page
// count and the access token are left as they are, so ids and cursors handed out before do not
// come up again, and a token changed by a refresh stays the one to use. In the counters, -1 means
// no limit or no fault.
void DropboxStandIn::reset()
{
    tree.clear();
    cursors.clear();
    sessions.clear();
    failing.clear();
    losing.clear();
    hanging.clear();
    hangingAll = false;
    listingOrder = ParentsFirst;
    resetsLeft = 0;
    quota = -1;
    pageFaults.clear();
    expiredTokens.clear();
    refreshToken.clear();
    clientId.clear();
    clientSecret.clear();
    tokenForm.clear();
    cutAfter = -1;
    pageSize = 3;
    endless = Ends;
    generatedFiles = 0;
    callsBeforeOffline = -1;
    generatedFolders = 0;
    generatedPathLength = 0;
    extraEntries.clear();
    extraHeaders.clear();
    editsBeforeCommit.clear();
    received.clear();
}

// Counts requests as they arrived: those that were failed, dropped or left hanging are included,
// because serve() logs them before any fault applies.
int DropboxStandIn::count(const QString &endpoint) const
{
    int n = 0;
    for (const Request &request : received)
        n += request.path == endpoint ? 1 : 0;
    return n;
}

QString DropboxStandIn::newId()
{
    return QStringLiteral("id:%1").arg(++serial);
}

// Hexadecimal, as long as the service's revisions are today.
QString DropboxStandIn::newRev()
{
    return QStringLiteral("5f%1000000019c2a6e5").arg(++serial, 12, 16, QLatin1Char('0'));
}

// Walks upwards from the nearest parent: for "/a/b/c" it visits "/a/b", then "/a", and stops at
// the empty path. The index operator creates a missing node, which is recognised by its empty id
// and filled in; a node that already has an id keeps its spelling and its contents.
void DropboxStandIn::makeParents(const QString &path)
{
    for (QString parent = parentOf(path); !parent.isEmpty(); parent = parentOf(parent)) {
        Node &node = tree[lower(parent)];
        if (node.id.isEmpty()) {
            node.display = parent;
            node.folder = true;
            node.id = newId();
        }
    }
}

// Builds the description of a node that listings and single calls share. Folders have no times,
// revision, size or hash. The hash is computed from the data on each call, so it cannot fall
// behind the contents.
QVariantMap DropboxStandIn::metadata(const Node &node) const
{
    QVariantMap map;
    map.insert(QStringLiteral(".tag"), node.folder ? QStringLiteral("folder") : QStringLiteral("file"));
    map.insert(QStringLiteral("name"), nameOf(node.display));
    map.insert(QStringLiteral("id"), node.id);
    map.insert(QStringLiteral("path_lower"), lower(node.display));
    map.insert(QStringLiteral("path_display"), node.display);
    if (!node.folder) {
        map.insert(QStringLiteral("client_modified"), stamp(node.clientModified));
        map.insert(QStringLiteral("server_modified"), stamp(node.serverModified));
        map.insert(QStringLiteral("rev"), node.rev);
        map.insert(QStringLiteral("size"), node.data.size());
        map.insert(QStringLiteral("content_hash"), contentHash(node.data));
        map.insert(QStringLiteral("is_downloadable"), node.downloadable);
    }
    return map;
}

DropboxStandIn::Reply DropboxStandIn::json(const QVariantMap &map, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    return reply;
}

// {".tag": "path", "path": {".tag": "conflict", "conflict": {".tag": "file"}}}
// for path/conflict/file: each tag names the member that holds the next.
QVariantMap DropboxStandIn::errorUnion(const QStringList &tags, const QVariantMap &leaf)
{
    if (tags.isEmpty())
        return leaf;
    QVariantMap level;
    // At the last tag the leaf's fields land beside the tag itself. For
    // "lookup_failed/incorrect_offset" the correct_offset thus sits in the inner object, next to
    // ".tag": "incorrect_offset".
    if (tags.size() == 1)
        level = leaf;
    else
        level.insert(tags.first(), errorUnion(tags.mid(1), leaf));
    // Set last, so the tag wins over a ".tag" that the leaf may bring along.
    level.insert(QStringLiteral(".tag"), tags.first());
    return level;
}

// Turns one string into both parts of an error answer: "path/not_found" gives the summary
// "path/not_found/.." and a "path" object that holds a "not_found" one. The summary therefore has
// to spell the tags in nesting order.
DropboxStandIn::Reply DropboxStandIn::error(const QString &summary, int status, const QVariantMap &leaf)
{
    QVariantMap map;
    map.insert(QStringLiteral("error_summary"), summary + QStringLiteral("/.."));
    map.insert(QStringLiteral("error"), errorUnion(summary.split(QLatin1Char('/')), leaf));
    return json(map, status);
}

DropboxStandIn::Reply DropboxStandIn::plain(int status, const QByteArray &text)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.body = text;
    return reply;
}

void DropboxStandIn::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A request may arrive in several pieces, so the bytes need a place that outlives one signal.
    // The lambda shares ownership of the buffer, which lasts as long as the connection to the
    // signal does.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        serve(socket, *buffer);
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        // The socket has to leave the held list before it is deleted, or the list would keep a
        // dangling pointer. Deletion is deferred because the signal comes from within the socket's
        // own code.
        held.removeAll(socket);
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void DropboxStandIn::serve(QSslSocket *socket, QByteArray &buffer)
{
    HttpsRequest raw;
    // Nothing happens until the buffer yields a complete request; the next readyRead tries again
    // with more bytes.
    if (!takeHttpsRequest(buffer, raw))
        return;
    Request request;
    request.method = raw.method;
    request.path = QUrl::fromEncoded(raw.target).path();
    request.headers = raw.headers;
    request.body = raw.body;
    const QByteArray arg = request.headers.value("dropbox-api-arg");
    // Calls that transfer file contents carry their arguments in this header and the bytes in the
    // body; the others send the JSON as the body. A body that is not a JSON object, such as the
    // token form, gives an empty map.
    request.json = QJsonDocument::fromJson(arg.isEmpty() ? request.body : arg).object().toVariantMap();
    received << request;

    // At 0 the server is offline for all endpoints, though calls are still logged. Before that,
    // calls to offlineEndpoint alone use up the count: with 2, two of them are still served, and
    // whatever comes next is cut off.
    if (callsBeforeOffline == 0) {
        socket->abort();
        return;
    }
    if (callsBeforeOffline > 0 && request.path == offlineEndpoint)
        --callsBeforeOffline;
    if (hangingAll || hanging.contains(request.path)) {
        // The socket stays open without an answer, so the client runs into its own timeout.
        held << socket;
        return;
    }
    Reply reply;
    auto fault = failing.find(request.path);
    // A fault whose count has reached 0 stays in the map but no longer applies.
    if (fault != failing.end() && fault->times != 0 &&
        (fault->pathPart.isEmpty() ||
         request.json.value(QStringLiteral("path")).toString().contains(fault->pathPart))) {
        if (fault->times > 0)
            --fault->times;
        reply.status = fault->status;
        if (fault->raw) {
            reply.body = fault->rawBody;
        } else if (!fault->summary.isEmpty()) {
            reply = error(fault->summary, fault->status, fault->leaf);
        } else if (fault->status == 429) {
            // The 429 answer has its own shape, with "reason" as a nested tag and the waiting time
            // beside it, so error() cannot build it. The same waiting time also goes out as a
            // header below.
            QVariantMap reason;
            reason.insert(QStringLiteral(".tag"), QStringLiteral("too_many_requests"));
            QVariantMap detail;
            detail.insert(QStringLiteral("reason"), reason);
            if (fault->retryAfter >= 0)
                detail.insert(QStringLiteral("retry_after"), fault->retryAfter);
            QVariantMap map;
            map.insert(QStringLiteral("error_summary"), QStringLiteral("too_many_requests/.."));
            map.insert(QStringLiteral("error"), detail);
            reply.body = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
        } else {
            reply.contentType = "text/plain";
            reply.body = "Internal Server Error";
        }
        if (fault->retryAfter >= 0)
            reply.headers << qMakePair(QByteArray("Retry-After"), QByteArray::number(fault->retryAfter));
    } else {
        // The handler has to run before the losing faults are looked at, because a lost answer
        // belongs to a call that took effect.
        reply = handle(request);
        auto lost = losing.find(request.path);
        if (lost != losing.end() && lost->times != 0) {
            if (lost->times > 0)
                --lost->times;
            if (lost->status == 0) {
                socket->abort();
                return;
            }
            reply = plain(lost->status, "The answer was lost on its way");
        }
    }
    reply.headers << extraHeaders;
    // The head is given the size of the whole body, also for a reply that is cut short below. The
    // client is thus told to expect more bytes than it receives.
    QByteArray out = httpsResponseHead(reply.status, reply.contentType, reply.body.size(), reply.headers);
    if (reply.cutAfter >= 0) {
        out += reply.body.left(int(qMin<qint64>(reply.cutAfter, reply.body.size())));
        socket->write(out);
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    out += reply.body;
    socket->write(out);
    socket->disconnectFromHost();
}

// Checks the token and then passes the request on by its path. The token endpoint comes first
// because a client without a valid access token must be able to reach it. A path that is not known
// gets a bare 404.
DropboxStandIn::Reply DropboxStandIn::handle(const Request &request)
{
    if (request.path == QLatin1String("/oauth2/token"))
        return token(request);
    const QByteArray bearer = request.headers.value("authorization");
    // Has to come before the comparison with the current token: an expired token is still the
    // current one until a refresh, and would be accepted there.
    if (bearer.startsWith("Bearer ") && expiredTokens.contains(QString::fromUtf8(bearer.mid(7))))
        return error(QStringLiteral("expired_access_token"), 401);
    if (bearer != "Bearer " + accessToken.toUtf8())
        return error(QStringLiteral("invalid_access_token"), 401);
    const QByteArray arg = request.headers.value("dropbox-api-arg");
    for (const char c : arg) {
        if (uchar(c) >= 0x7f) {
            Reply reply;
            reply.status = 400;
            reply.contentType = "text/plain";
            reply.body = "Error in call to API function: Dropbox-API-Arg header must be HTTP header-safe";
            return reply;
        }
    }
    const QString &p = request.path;
    if (p == QLatin1String("/2/files/list_folder"))
        return listFolder(request);
    if (p == QLatin1String("/2/files/list_folder/continue"))
        return listContinue(request);
    if (p == QLatin1String("/2/files/create_folder_v2"))
        return createFolder(request);
    if (p == QLatin1String("/2/files/get_metadata"))
        return getMetadata(request);
    if (p == QLatin1String("/2/files/delete_v2"))
        return deleteEntry(request);
    if (p == QLatin1String("/2/files/move_v2"))
        return moveOrCopy(request, true);
    if (p == QLatin1String("/2/files/copy_v2"))
        return moveOrCopy(request, false);
    if (p == QLatin1String("/2/files/download"))
        return download(request);
    if (p == QLatin1String("/2/files/upload_session/start"))
        return uploadStart(request);
    if (p == QLatin1String("/2/files/upload_session/append_v2"))
        return uploadAppend(request);
    if (p == QLatin1String("/2/files/upload_session/finish"))
        return uploadFinish(request);
    if (p == QLatin1String("/2/files/upload"))
        return upload(request);
    Reply reply;
    reply.status = 404;
    return reply;
}

// Takes a snapshot of the folder's entries, stores it under a new cursor and answers with its
// first page through listContinue. Later additions do not enter a snapshot; removals are appended
// to it by noteRemoved. The empty path lists the root.
DropboxStandIn::Reply DropboxStandIn::listFolder(const Request &request)
{
    const QString path = request.json.value(QStringLiteral("path")).toString();
    const bool recursive = request.json.value(QStringLiteral("recursive")).toBool();
    if (!path.isEmpty() && (!validPath(path) || !tree.contains(lower(path))))
        return error(QStringLiteral("path/not_found"));
    if (!path.isEmpty() && !tree.value(lower(path)).folder)
        return error(QStringLiteral("path/not_folder"));
    // A generated listing takes the place of the tree's entries. The folder itself must still
    // exist, but "recursive" and "limit" have no effect.
    if (generatedFiles > 0)
        return generatedPage(path, 0);
    const QString prefix = lower(path) + QLatin1Char('/');
    QList<QVariantMap> entries;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        // For "/a" the prefix is "/a/": "/a/b" is direct, "/a/b/c" appears in recursive listings
        // alone, and so does "/a" itself. For the root the prefix is "/", and no key equals the
        // empty path, so the root is not listed.
        const bool self = it.key() == lower(path);
        const bool inside = it.key().startsWith(prefix);
        const bool direct = inside && !it.key().mid(prefix.size()).contains(QLatin1Char('/'));
        if ((recursive && (inside || self)) || (!recursive && direct))
            entries << metadata(*it);
    }
    if (listingOrder == ChildrenFirst)
        std::reverse(entries.begin(), entries.end());
    // Appended after the reversal, so the extra entries come last in either order.
    entries << extraEntries;
    const QString cursor = QStringLiteral("cursor-%1").arg(++serial);
    cursors.insert(cursor, entries);
    Request next;
    next.json.insert(QStringLiteral("cursor"), cursor);
    // "limit" bounds the pages of this listing (the first one here).
    if (request.json.contains(QStringLiteral("limit")))
        next.json.insert(QStringLiteral("limit"), request.json.value(QStringLiteral("limit")));
    return listContinue(next, true);
}

// Serves the next page of a stored listing and hands the remainder on to a new cursor. The old
// cursor stops working, so asking again with it is answered with "reset". The new one is stored
// even after the last page, so a later removal can still be fetched through it.
DropboxStandIn::Reply DropboxStandIn::listContinue(const Request &request, bool firstPage)
{
    const QString cursor = request.json.value(QStringLiteral("cursor")).toString();
    if (cursor.startsWith(QLatin1String("generated:"))) {
        // The search starts at 10, just behind "generated:". In "generated:3:/a:b" it finds the
        // colon at 11, so the position is 3 and the folder "/a:b"; colons in the folder name do no
        // harm because the first one after the number ends it.
        const int colon = cursor.indexOf(QLatin1Char(':'), 10);
        return generatedPage(cursor.mid(colon + 1), cursor.mid(10, colon - 10).toInt());
    }
    if (!cursors.contains(cursor))
        return error(QStringLiteral("reset"));
    // Only a continuation can be told to start again.
    if (resetsLeft > 0 && !firstPage) {
        --resetsLeft;
        // The cursor is dropped as well, so the client cannot go on with it and has to list the
        // folder from the start.
        cursors.remove(cursor);
        return error(QStringLiteral("reset"));
    }
    QList<QVariantMap> &rest = cursors[cursor];
    QVariantList page;
    // The page size is the upper bound and 1 the lower: with a page size of 3, a limit of 2000
    // gives 3 entries, 2 gives 2, and 0 gives 1. A continuation that names no limit uses the page
    // size.
    const int limit = request.json.value(QStringLiteral("limit"), pageSize).toInt();
    while (!rest.isEmpty() && page.size() < qMin(pageSize, qMax(1, limit)))
        page << rest.takeFirst();
    // Once the real entries have run out, each page gets one invented file named after the serial,
    // so the listing goes on for ever without repeating itself. With SameCursor the pages turn
    // empty instead, while has_more stays true.
    if (endless == NewCursorEachPage && page.isEmpty()) {
        Node node;
        node.display = QStringLiteral("/endless-%1.txt").arg(serial);
        node.clientModified = node.serverModified = QDateTime::currentDateTimeUtc();
        node.id = newId();
        page << metadata(node);
    }
    const QString next = endless == SameCursor ? cursor : QStringLiteral("cursor-%1").arg(++serial);
    QVariantMap map;
    map.insert(QStringLiteral("entries"), page);
    map.insert(QStringLiteral("cursor"), next);
    // The remainder must be read here: the take() below removes the list that rest refers to.
    map.insert(QStringLiteral("has_more"), endless != Ends || !rest.isEmpty());
    if (next != cursor)
        cursors.insert(next, cursors.take(cursor));
    Reply reply = json(map);
    // Comes after the entries have been taken, so a broken page has used them up; the cursor moves
    // on even if the client cannot read it.
    applyPageFault(reply);
    return reply;
}

// Produces the entries from position from onwards by calculation alone. The cursor carries the
// position and the folder, so nothing is stored between pages, and the same cursor can be asked
// again with the same settings for the same entries.
DropboxStandIn::Reply DropboxStandIn::generatedPage(const QString &folder, int from)
{
    // Written entry by entry, so a page costs no document of its own beside
    // the memory of the listing it serves.
    const int total = generatedFolders + generatedFiles;
    const int to = qMin(total, from + pageSize);
    Reply reply;
    reply.body = "{\"entries\":[";
    for (int k = from; k < to; ++k) {
        Node node;
        // A fixed time keeps an entry the same on each request.
        node.clientModified = node.serverModified = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
        // Folders first, or, in the other order, after every file.
        const int d = listingOrder == ChildrenFirst ? k - generatedFiles : k;
        if (d >= 0 && d < generatedFolders) {
            node.display = folder + QStringLiteral("/d%1").arg(d, 2, 10, QLatin1Char('0'));
            node.folder = true;
            node.id = QStringLiteral("id:d%1").arg(d);
        } else {
            const int i = listingOrder == ChildrenFirst ? k : k - generatedFolders;
            QString relative = QStringLiteral("f%1.txt").arg(i);
            // Files are dealt out to the folders in turn: with 2 folders, file 3 becomes
            // "d01/f3.txt".
            if (generatedFolders > 0)
                relative =
                    QStringLiteral("d%1/").arg(i % generatedFolders, 2, 10, QLatin1Char('0')) + relative;
            // Pads the name with x in front of ".txt" up to the wanted length, measured below the
            // listed folder: a length of 10 turns "f7.txt" into "f7xxxx.txt". A longer name is
            // left alone.
            if (relative.size() < generatedPathLength)
                relative.insert(relative.size() - 4,
                                QString(generatedPathLength - relative.size(), QLatin1Char('x')));
            node.display = folder + QLatin1Char('/') + relative;
            node.data = "x";
            node.id = QStringLiteral("id:g%1").arg(i);
            node.rev = QStringLiteral("5f%1000000019c2a6e5").arg(i, 12, 16, QLatin1Char('0'));
        }
        if (k > from)
            reply.body += ',';
        reply.body +=
            QJsonDocument(QJsonObject::fromVariantMap(metadata(node))).toJson(QJsonDocument::Compact);
    }
    reply.body += "],\"cursor\":";
    // The folder name may hold characters that JSON has to escape. A JSON document takes an array
    // or an object but no bare string, so the cursor is written as an array of one and the two
    // brackets are cut off. The folder is filled in last, so a percent sign in it is not taken for
    // a marker.
    reply.body += QJsonDocument(QJsonArray{QStringLiteral("generated:%1:%2").arg(to).arg(folder)})
                      .toJson(QJsonDocument::Compact)
                      .mid(1)
                      .chopped(1);
    reply.body += ",\"has_more\":";
    reply.body += to < total ? "true}" : "false}";
    return reply;
}

// Counts the page and, if a fault is set for it, spoils that one answer. Taking the fault out of
// the map makes it work once.
void DropboxStandIn::applyPageFault(Reply &reply)
{
    const int page = pagesServed++;
    if (!pageFaults.contains(page))
        return;
    QJsonObject map = QJsonDocument::fromJson(reply.body).object();
    switch (pageFaults.take(page)) {
    case NoEntries:
        map.remove(QStringLiteral("entries"));
        break;
    case EntriesNotList:
        map.insert(QStringLiteral("entries"), QJsonObject());
        break;
    case NoHasMore:
        map.remove(QStringLiteral("has_more"));
        break;
    case HasMoreNotBool:
        map.insert(QStringLiteral("has_more"), QStringLiteral("false"));
        break;
    case MoreWithoutCursor:
        map.insert(QStringLiteral("has_more"), true);
        map.remove(QStringLiteral("cursor"));
        break;
    case EmptyBody:
        // Returns at once, since the code below would write the JSON back into the body.
        reply.body.clear();
        return;
    }
    reply.body = QJsonDocument(map).toJson(QJsonDocument::Compact);
}

DropboxStandIn::Reply DropboxStandIn::createFolder(const Request &request)
{
    const QString path = request.json.value(QStringLiteral("path")).toString();
    if (!validPath(path))
        return error(QStringLiteral("path/malformed_path"));
    if (tree.contains(lower(path)))
        return error(QStringLiteral("path/conflict/folder"));
    // Missing parents are created too, so a client may create a nested folder in one call.
    putFolder(path);
    QVariantMap map;
    map.insert(QStringLiteral("metadata"), metadata(tree.value(lower(path))));
    return json(map);
}

DropboxStandIn::Reply DropboxStandIn::getMetadata(const Request &request)
{
    const QString path = request.json.value(QStringLiteral("path")).toString();
    // Must come before validPath, which fails for the empty path and would turn this refusal into
    // a plain "not found".
    if (path.isEmpty()) {
        Reply reply;
        reply.status = 400;
        reply.contentType = "text/plain";
        reply.body = "Error in call to API function \"files/get_metadata\": The root folder is unsupported.";
        return reply;
    }
    if (!validPath(path) || !tree.contains(lower(path)))
        return error(QStringLiteral("path/not_found"));
    return json(metadata(tree.value(lower(path))));
}

// Removes a file, or a folder with all that is in it. A given parent_rev is checked first for its
// form, then for its target being a file, then against the file's revision; a failure at any of
// these leaves the tree unchanged.
DropboxStandIn::Reply DropboxStandIn::deleteEntry(const Request &request)
{
    const QString path = request.json.value(QStringLiteral("path")).toString();
    if (!validPath(path) || !tree.contains(lower(path)))
        return error(QStringLiteral("path_lookup/not_found"));
    const QVariant parentRev = request.json.value(QStringLiteral("parent_rev"));
    if (parentRev.isValid()) {
        const QString rev = parentRev.toString();
        if (rev.size() < 9 || rev.contains(QRegularExpression(QStringLiteral("[^0-9a-f]"))))
            return plain(400, "Error in call to API function \"files/delete_v2\": parent_rev: invalid");
        const Node &node = tree[lower(path)];
        // The deletion is carried out only while the file is the revision
        // its caller saw; a folder has none.
        if (node.folder)
            return error(QStringLiteral("path_lookup/not_file"));
        if (node.rev != rev)
            return error(QStringLiteral("path_write/conflict/file"));
    }
    // This and the metadata below need the node, so both come before the erasing.
    noteRemoved(path);
    const QVariantMap meta = metadata(tree.value(lower(path)));
    const QString prefix = lower(path) + QLatin1Char('/');
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key() == lower(path) || it.key().startsWith(prefix))
            it = tree.erase(it);
        else
            ++it;
    }
    QVariantMap map;
    map.insert(QStringLiteral("metadata"), meta);
    return json(map);
}

// Re-creates a node and all below it under the new path. A move keeps ids and revisions, while a
// copy gets new ids and, for files, new revisions.
DropboxStandIn::Reply DropboxStandIn::moveOrCopy(const Request &request, bool move)
{
    const QString from = request.json.value(QStringLiteral("from_path")).toString();
    const QString to = request.json.value(QStringLiteral("to_path")).toString();
    if (!validPath(from) || !tree.contains(lower(from)))
        return error(QStringLiteral("from_lookup/not_found"));
    if (!validPath(to))
        return error(QStringLiteral("to/malformed_path"));
    // A target that differs from the source in case alone has the same key. It is let through so
    // that "/a" can be renamed to "/A".
    if (tree.contains(lower(to)) && lower(to) != lower(from))
        return error(QStringLiteral("to/conflict/file"));
    if (move)
        noteRemoved(from);
    const QString prefix = lower(from) + QLatin1Char('/');
    // The new nodes are gathered first and inserted after the loop. Inserted at once, a copy of
    // "/a" to "/a/b" would meet its own results under the prefix and copy them again.
    QList<Node> moved;
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key() == lower(from) || it.key().startsWith(prefix)) {
            Node node = *it;
            // Cuts by length, because the stored spelling may differ in case from the request:
            // with from "/A" and to "/b", the node "/a/x.txt" becomes "/b/x.txt".
            node.display = to + node.display.mid(from.size());
            if (!move) {
                node.id = newId();
                if (!node.folder)
                    node.rev = newRev();
            }
            moved << node;
            it = move ? tree.erase(it) : it + 1;
        } else {
            ++it;
        }
    }
    makeParents(to);
    for (const Node &node : qAsConst(moved))
        tree.insert(lower(node.display), node);
    QVariantMap map;
    map.insert(QStringLiteral("metadata"), metadata(tree.value(lower(to))));
    return json(map);
}

DropboxStandIn::Reply DropboxStandIn::download(const Request &request)
{
    const QString path = request.json.value(QStringLiteral("path")).toString();
    if (!validPath(path) || !tree.contains(lower(path)) || tree.value(lower(path)).folder)
        return error(QStringLiteral("path/not_found"));
    const Node node = tree.value(lower(path));
    if (!node.downloadable)
        return error(QStringLiteral("unsupported_file"));
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.headers << qMakePair(
        QByteArray("Dropbox-API-Result"),
        QJsonDocument(QJsonObject::fromVariantMap(metadata(node))).toJson(QJsonDocument::Compact));
    reply.body = node.data;
    const QByteArray range = request.headers.value("range");
    // Understands the open-ended form alone: "bytes=100-" is 10 characters long, so the 3 after
    // the first 6 are read as 100. Any other range gets the whole file as if none had been asked
    // for.
    if (range.startsWith("bytes=") && range.endsWith('-')) {
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        reply.status = 206;
        reply.body = node.data.mid(int(qMin<qint64>(from, node.data.size())));
        reply.headers << qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + '-' +
                                                                    QByteArray::number(node.data.size() - 1) +
                                                                    '/' +
                                                                    QByteArray::number(node.data.size()));
    }
    // The cut applies to one download and is then cleared, so a client that tries again, or
    // resumes with a range, gets all the bytes it asks for.
    if (cutAfter >= 0) {
        reply.cutAfter = cutAfter;
        cutAfter = -1;
    }
    return reply;
}

DropboxStandIn::Reply DropboxStandIn::uploadStart(const Request &request)
{
    const QString id = QStringLiteral("session-%1").arg(++serial);
    sessions.insert(id, request.body);
    QVariantMap map;
    map.insert(QStringLiteral("session_id"), id);
    return json(map);
}

// Adds bytes to a session if the client's offset equals the number held. With 8 bytes held and an
// offset of 4, nothing is stored and the answer names 8 as the correct offset. A client whose
// earlier append was stored but whose answer was lost finds its place this way.
DropboxStandIn::Reply DropboxStandIn::uploadAppend(const Request &request)
{
    const QVariantMap cursor = request.json.value(QStringLiteral("cursor")).toMap();
    const QString id = cursor.value(QStringLiteral("session_id")).toString();
    if (!sessions.contains(id))
        return error(QStringLiteral("not_found"));
    const qint64 offset = cursor.value(QStringLiteral("offset")).toLongLong();
    if (offset != sessions.value(id).size()) {
        QVariantMap correct;
        correct.insert(QStringLiteral("correct_offset"), sessions.value(id).size());
        return error(QStringLiteral("incorrect_offset"), 409, correct);
    }
    sessions[id].append(request.body);
    Reply reply;
    reply.body = "null";
    return reply;
}

DropboxStandIn::Reply DropboxStandIn::uploadFinish(const Request &request)
{
    const QVariantMap cursor = request.json.value(QStringLiteral("cursor")).toMap();
    const QVariantMap commit = request.json.value(QStringLiteral("commit")).toMap();
    const QString id = cursor.value(QStringLiteral("session_id")).toString();
    if (!sessions.contains(id))
        return error(QStringLiteral("lookup_failed/not_found"));
    // Works on a copy, so the last bytes do not enter the session itself.
    QByteArray data = sessions.value(id);
    if (cursor.value(QStringLiteral("offset")).toLongLong() != data.size()) {
        QVariantMap correct;
        correct.insert(QStringLiteral("correct_offset"), data.size());
        return error(QStringLiteral("lookup_failed/incorrect_offset"), 409, correct);
    }
    data.append(request.body);
    const Reply reply = commitFile(commit.value(QStringLiteral("path")).toString(), commit, data, true, id);
    // The session goes away on success alone. After a refusal the client can finish again with the
    // same session and the same offset, for instance with another write mode.
    if (reply.status == 200)
        sessions.remove(id);
    return reply;
}

DropboxStandIn::Reply DropboxStandIn::upload(const Request &request)
{
    // Exactly 150 MiB still passes. Larger files have to go through an upload session.
    if (request.body.size() > 150 * 1024 * 1024)
        return error(QStringLiteral("payload_too_large"), 400);
    return commitFile(request.json.value(QStringLiteral("path")).toString(), request.json, request.body,
                      false, QStringLiteral("session-%1").arg(++serial));
}

// The common end of an upload: the file as the commit's mode and time say,
// or the service's refusal in the error shape of the call (an upload's
// "reason" with the session that holds its bytes, a finish's "path").
DropboxStandIn::Reply DropboxStandIn::commitFile(const QString &path, const QVariantMap &commit,
                                                 const QByteArray &data, bool finish,
                                                 const QString &sessionId)
{
    if (!validPath(path))
        return error(QStringLiteral("path/malformed_path"));
    if (!validClientModified(commit))
        return plain(400, "Error in call to API function \"files/upload\": client_modified: not a timestamp "
                          "of the form %Y-%m-%dT%H:%M:%SZ");
    const QString key = lower(path);
    // The prepared edit goes in before the standing file is looked up, so the conflict rules below
    // judge the commit against the edited file. It keeps the spelling of a file that already
    // stands there.
    if (editsBeforeCommit.contains(key)) {
        const Edit edit = editsBeforeCommit.take(key);
        putFile(tree.contains(key) ? tree.value(key).display : path, edit.data, edit.clientModified);
    }
    QString tag;
    QString rev;
    // The mode comes either as a bare string such as "add" or as an object that holds the tag and,
    // for "update", the revision. A missing mode means "add". A bare "update" brings no revision
    // and is refused below.
    const QVariant mode = commit.value(QStringLiteral("mode"), QStringLiteral("add"));
    if (mode.type() == QVariant::String) {
        tag = mode.toString();
    } else {
        tag = mode.toMap().value(QStringLiteral(".tag")).toString();
        rev = mode.toMap().value(QStringLiteral("update")).toString();
    }
    if ((tag != QLatin1String("add") && tag != QLatin1String("overwrite") &&
         tag != QLatin1String("update")) ||
        (tag == QLatin1String("update") && rev.size() < 9)) {
        Reply reply;
        reply.status = 400;
        reply.contentType = "text/plain";
        reply.body = "Error in call to API function \"files/upload\": unknown or incomplete write mode";
        return reply;
    }
    const bool strict = commit.value(QStringLiteral("strict_conflict")).toBool();
    // A finish's "path" is the write error itself; an upload's is a struct
    // with the write error as its "reason" and the session holding the bytes.
    const auto refuseFor = [&](const QString &writeError) {
        const QVariantMap reason = errorUnion(writeError.split(QLatin1Char('/')), QVariantMap());
        QVariantMap detail;
        detail.insert(QStringLiteral(".tag"), QStringLiteral("path"));
        if (finish) {
            detail.insert(QStringLiteral("path"), reason);
        } else {
            detail.insert(QStringLiteral("reason"), reason);
            detail.insert(QStringLiteral("upload_session_id"), sessionId);
        }
        QVariantMap map;
        map.insert(QStringLiteral("error_summary"), QStringLiteral("path/%1/..").arg(writeError));
        map.insert(QStringLiteral("error"), detail);
        return json(map, 409);
    };
    const auto refuse = [&](const char *kind) {
        return refuseFor(QStringLiteral("conflict/") + QString::fromLatin1(kind));
    };
    const bool update = tag == QLatin1String("update");
    const auto standing = tree.constFind(key);
    // With nothing at the path, a strict update is refused because its revision is gone; any other
    // commit, a plain update included, creates the file. A folder at the path refuses them all.
    if (standing == tree.cend()) {
        if (strict && update)
            return refuse("file");
    } else if (standing->folder) {
        return refuse("folder");
    } else {
        // The order decides the outcome. A strict update with an outdated revision fails even for
        // equal content. Otherwise equal content succeeds in each mode and returns the file as it
        // stands, with no new revision. After that, "add" and an outdated update are conflicts,
        // while "overwrite" and a matching update go on to write.
        const bool otherRevision = update && standing->rev != rev;
        if (strict && otherRevision)
            return refuse("file");
        if (standing->data == data)
            return json(metadata(*standing));
        if (tag == QLatin1String("add") || otherRevision)
            return refuse("file");
    }
    if (quota >= 0) {
        // The file being replaced gives its space back first. With 90 bytes used, a quota of 100
        // and 30 bytes replaced, 40 new bytes come to exactly 100 and fit, while 45 come to 105
        // and are refused.
        const qint64 replaced = standing != tree.cend() ? standing->data.size() : 0;
        if (usedBytes() - replaced + data.size() > quota)
            return refuseFor(QStringLiteral("insufficient_space"));
    }
    // An overwritten file keeps its old spelling, whatever case the request uses.
    const QString display = standing != tree.cend() ? standing->display : path;
    QDateTime modified =
        QDateTime::fromString(commit.value(QStringLiteral("client_modified")).toString(), Qt::ISODate);
    // Without a client_modified the parsed time is invalid, and the present time takes its place.
    if (!modified.isValid())
        modified = QDateTime::currentDateTimeUtc();
    putFile(display, data, modified);
    return json(metadata(tree.value(key)));
}

// The service takes a client time only in its own whole-second form.
bool DropboxStandIn::validClientModified(const QVariantMap &commit) const
{
    const QVariant given = commit.value(QStringLiteral("client_modified"));
    if (!given.isValid())
        return true;
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    const QString text = given.toString();
    // The pattern checks the digits' places but would accept a month of 13, so the text must also
    // parse as a real date. A value that is not a JSON string is refused.
    return given.type() == QVariant::String && form.match(text).hasMatch() &&
           QDateTime::fromString(text, Qt::ISODate).isValid();
}

// Grants tokens in exchange for a code or a refresh token. The decoded form is kept, so the last
// request can be looked at afterwards. With no client id set, the credentials are not checked. An
// authorization code merely has to be present and not empty.
DropboxStandIn::Reply DropboxStandIn::token(const Request &request)
{
    tokenForm = decodeForm(request.body);
    const auto refuse = [](const char *code, int status) {
        QVariantMap map;
        map.insert(QStringLiteral("error"), QString::fromLatin1(code));
        return json(map, status);
    };
    if (!clientId.isEmpty() && (tokenForm.value(QStringLiteral("client_id")) != clientId ||
                                tokenForm.value(QStringLiteral("client_secret")) != clientSecret))
        return refuse("invalid_client", 401);
    const QString grant = tokenForm.value(QStringLiteral("grant_type"));
    QVariantMap map;
    map.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
    map.insert(QStringLiteral("expires_in"), 14400);
    if (grant == QLatin1String("authorization_code") && !tokenForm.value(QStringLiteral("code")).isEmpty()) {
        map.insert(QStringLiteral("access_token"), grantedToken());
        map.insert(QStringLiteral("refresh_token"), grantedRefreshToken());
        map.insert(QStringLiteral("account_id"), QStringLiteral("dbid:standin"));
        return json(map);
    }
    // With no refresh token set, each refresh is refused, so an empty one in the form cannot
    // match.
    if (grant == QLatin1String("refresh_token") && !refreshToken.isEmpty() &&
        tokenForm.value(QStringLiteral("refresh_token")) == refreshToken) {
        // The new token replaces the current one at once, so handle() refuses the old one from
        // here on. The answer carries no new refresh token; the client goes on using the one it
        // has.
        accessToken = QStringLiteral("refreshed-token-%1").arg(++serial);
        map.insert(QStringLiteral("access_token"), accessToken);
        return json(map);
    }
    return refuse("invalid_grant", 400);
}
