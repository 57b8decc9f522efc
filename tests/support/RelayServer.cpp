/*
 * Relays frames between TLS clients grouped by the login bytes they send first. start() makes the
 * certificates and listens; incomingConnection() adds a member with a fresh address, and
 * onReadable() takes its login, then cuts the stream into frames for relay(). join() and leave()
 * keep the group informed by sending it a new member list. The list of connections is the shared
 * state behind all this, and lookups go through it by socket, address or login. The test can also
 * inject bytes, send frames as a member, or drop everyone.
 */
#include "support/RelayServer.h"

#include <algorithm>

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

constexpr int LoginLength = 32;

} // namespace

RelayServer::RelayServer(QObject *parent) : QTcpServer(parent) {}

RelayServer::~RelayServer()
{
    for (Member &member : connections) {
        // abort() emits disconnected, which would call leave() and remove entries from the list
        // while this loop walks it, so the signals are cut first.
        member.socket->disconnect(this);
        member.socket->abort();
        delete member.socket;
    }
}

// On failure lastError-style text is left in error and nothing listens. The file getters need the
// certificates object made here, so they must not be called earlier.
bool RelayServer::start(const Options &options)
{
    certificates = std::make_unique<TestCertificates>();
    if (!certificates->isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    requireClientCertificate = options.requireClientCertificate;
    listBeforeAddress = options.listBeforeAddress;
    QStringList names;
    for (const QString &dns : options.dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QString &ip : options.ipAddresses)
        names << QStringLiteral("IP:") + ip;

    const QStringList &key = TestCertificates::RsaKey;
    if (!certificates->makeAuthority(key, QStringLiteral("/CN=Relay Test Authority/O=Relay Test"))) {
        error = certificates->errorString();
        return false;
    }

    // An empty common name falls back to the first DNS name, and to "relay" when there is none.
    const QString commonName = options.commonName.isEmpty()
                                   ? options.dnsNames.value(0, QStringLiteral("relay"))
                                   : options.commonName;
    const QString serverSubject = QStringLiteral("/CN=%1/O=Relay Test").arg(commonName);
    const QByteArray altNames =
        names.isEmpty() ? QByteArray() : "subjectAltName=" + names.join(QLatin1Char(',')).toUtf8() + "\n";
    // ClientOnly yields a certificate from the right authority with the right names, whose one
    // fault is that its extended key usage does not cover servers.
    const QByteArray serverExtensions =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=" +
        QByteArray(options.certificate == Certificate::ClientOnly ? "clientAuth" : "serverAuth") + "\n" +
        altNames;
    const QByteArray clientExtensions = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,"
                                        "keyEncipherment\nextendedKeyUsage=clientAuth\n";
    // The client certificate is issued whatever the options say, so a test can also offer one to a
    // relay that does not ask for it.
    bool made = certificates->issue(QStringLiteral("client"), key,
                                    QStringLiteral("/CN=Relay Test Client/O=Relay Test"), clientExtensions);
    switch (options.certificate) {
    case Certificate::Good:
    case Certificate::ClientOnly:
        made = made && certificates->issue(QStringLiteral("server"), key, serverSubject, serverExtensions);
        break;
    case Certificate::SelfSigned:
        made = made && certificates->makeSelfSigned(QStringLiteral("server"), key, serverSubject,
                                                    names.join(QLatin1Char(',')));
        break;
    case Certificate::Expired:
    case Certificate::NotYetValid:
        // Each step is skipped once an earlier one failed, which keeps the first error text in
        // place.
        made = made &&
               issueOutOfDate(serverSubject, serverExtensions, options.certificate == Certificate::Expired);
        break;
    }
    if (!made) {
        error = certificates->errorString();
        return false;
    }

    // FixedString takes the path literally, so special characters in the folder name are not read
    // as a pattern.
    authority = QSslCertificate::fromPath(caFile(), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    const QList<QSslCertificate> server =
        QSslCertificate::fromPath(certificates->path(QStringLiteral("server.pem")), QSsl::Pem,
                                  QSslCertificate::PatternSyntax::FixedString);
    QFile keyFile(certificates->path(QStringLiteral("server.key")));
    if (authority.isEmpty() || server.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("certificate files missing");
        return false;
    }
    serverCertificate = server.first();
    serverKey = QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
    if (serverKey.isNull()) {
        error = QStringLiteral("server key does not load");
        return false;
    }
    if (!listen(QHostAddress::LocalHost, 0)) {
        error = errorString();
        return false;
    }
    return true;
}

bool RelayServer::issueOutOfDate(const QString &subject, const QByteArray &extensions, bool expired)
{
    // "openssl x509" starts a certificate now; "openssl ca" takes any dates.
    const QByteArray config = "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
                              "new_certs_dir = .\nserial = serial.txt\ndefault_md = sha256\n"
                              "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n";
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Expired runs from 30 to 10 days ago, not yet valid from 10 to 30 days ahead; the wide
    // margins keep small clock differences from mattering.
    const QDateTime from = expired ? now.addDays(-30) : now.addDays(10);
    const QDateTime until = expired ? now.addDays(-10) : now.addDays(30);
    const auto openSslTime = [](const QDateTime &t) {
        // The year has two digits and the Z means UTC, which is why the times start from
        // currentDateTimeUtc().
        return t.toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('Z');
    };
    // "openssl ca" keeps books: it needs an index, here empty, and a serial number to start from.
    // The config and the commands below name the files without a folder, so they count on run()
    // working in the certificates' folder.
    for (const auto &file :
         {qMakePair(QStringLiteral("ca.cnf"), config), qMakePair(QStringLiteral("index.txt"), QByteArray()),
          qMakePair(QStringLiteral("serial.txt"), QByteArray("01\n")),
          qMakePair(QStringLiteral("server.ext"), extensions)}) {
        QFile out(certificates->path(file.first));
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size())
            return false;
    }
    QStringList request = {QStringLiteral("req"), QStringLiteral("-new")};
    request << TestCertificates::RsaKey << QStringLiteral("-keyout") << QStringLiteral("server.key")
            << QStringLiteral("-out") << QStringLiteral("server.csr") << QStringLiteral("-subj") << subject;
    const QStringList sign = {QStringLiteral("ca"),         QStringLiteral("-batch"),
                              QStringLiteral("-config"),    QStringLiteral("ca.cnf"),
                              QStringLiteral("-cert"),      QStringLiteral("ca.pem"),
                              QStringLiteral("-keyfile"),   QStringLiteral("ca.key"),
                              QStringLiteral("-in"),        QStringLiteral("server.csr"),
                              QStringLiteral("-out"),       QStringLiteral("server.pem"),
                              QStringLiteral("-extfile"),   QStringLiteral("server.ext"),
                              QStringLiteral("-startdate"), openSslTime(from),
                              QStringLiteral("-enddate"),   openSslTime(until),
                              QStringLiteral("-notext")};
    // The first command writes server.key and server.csr, which the second one signs into
    // server.pem, so the order matters.
    return certificates->run(request) && certificates->run(sign);
}

QString RelayServer::broker() const
{
    return QStringLiteral("localhost:%1").arg(serverPort());
}

QString RelayServer::caFile() const
{
    return certificates->path(QStringLiteral("ca.pem"));
}

QString RelayServer::clientCertificateFile() const
{
    return certificates->path(QStringLiteral("client.pem"));
}

QString RelayServer::clientKeyFile() const
{
    return certificates->path(QStringLiteral("client.key"));
}

// Lists members of all groups in login order; connections that have not logged in yet are left
// out.
QList<QUuid> RelayServer::members() const
{
    QList<const Member *> joined;
    for (const Member &member : connections) {
        if (member.joined)
            joined << &member;
    }
    std::sort(joined.begin(), joined.end(),
              [](const Member *x, const Member *y) { return x->joinedAs < y->joinedAs; });
    QList<QUuid> result;
    for (const Member *member : joined)
        result << member->address;
    return result;
}

// Gives an empty array both for an unknown address and for a member whose login has not arrived,
// as resendMemberList() relies on.
QByteArray RelayServer::loginOf(const QUuid &member) const
{
    for (const Member &m : connections) {
        if (m.address == member)
            return m.login;
    }
    return QByteArray();
}

void RelayServer::dropAll()
{
    // Walks a copy, because abort() leads to leave(), which removes the entry from connections.
    // The socket pointers in the copy stay good, as leave() deletes them later from the event
    // loop.
    const QList<Member> dropped = connections;
    for (const Member &member : dropped)
        member.socket->abort();
}

// Writes the bytes as they are to this one member, with no framing, check or record, so a test can
// send broken frames.
void RelayServer::inject(const QUuid &member, const QByteArray &bytes)
{
    for (Member &m : connections) {
        if (m.address == member)
            m.socket->write(bytes);
    }
}

// Takes the same path as a frame read from the member's socket, so it is recorded and passed on
// alike. The frame must have its full header, since relay() does not check; an unknown or not yet
// joined member is ignored.
void RelayServer::sendAs(const QUuid &member, const QByteArray &frame)
{
    for (Member &m : connections) {
        if (m.address == member && m.joined)
            return relay(m, frame);
    }
}

// The new list goes to the member's whole group, not to this member alone.
void RelayServer::resendMemberList(const QUuid &member)
{
    const QByteArray login = loginOf(member);
    if (!login.isEmpty())
        sendMemberList(login);
}

QByteArray RelayServer::memberListPayload(const QList<QUuid> &members)
{
    QList<QByteArray> addresses;
    for (const QUuid &member : members)
        addresses << member.toRfc4122();
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    // The version is fixed so that the bytes do not depend on the Qt in use. The list is a 4-byte
    // count, then a 4-byte length and 16 bytes per address: two members take 4 + 2 * 20 = 44
    // bytes.
    out.setVersion(QDataStream::Qt_5_9);
    out << addresses;
    return payload;
}

// The two length bytes, high one first, limit a payload to 65535 bytes; 300 is written as 0x01
// 0x2C.
QByteArray RelayServer::broadcastFrame(uchar flags, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0xFF)).append(char(flags));
    frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    return frame + payload;
}

// The address sits between the flags and the length, which makes the header 1 + 1 + 16 + 2 = 20
// bytes.
QByteArray RelayServer::addressedFrame(uchar flags, const QUuid &address, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0x7F)).append(char(flags)).append(address.toRfc4122());
    frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    return frame + payload;
}

void RelayServer::incomingConnection(qintptr socketDescriptor)
{
    // The socket has no parent: its entry in connections owns it, and leave() or the destructor
    // deletes it.
    auto *socket = new QSslSocket();
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration configuration = socket->sslConfiguration();
    configuration.setLocalCertificate(serverCertificate);
    configuration.setPrivateKey(serverKey);
    configuration.setCaCertificates(authority);
    configuration.setPeerVerifyMode(requireClientCertificate ? QSslSocket::VerifyPeer
                                                             : QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);
    Member member;
    member.socket = socket;
    // The address is fixed now, but the client learns it in join(), after its login.
    member.address = QUuid::createUuid();
    connections << member;
    connect(socket, &QSslSocket::encrypted, this, [this] { ++encrypted; });
    // The lambdas hold the socket rather than the Member, whose place in the list can change as
    // others leave.
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { leave(socket); });
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [socket] { socket->abort(); });
    // Covers a connection that fails without a disconnected signal. When both arrive, the second
    // leave() finds no entry and does nothing.
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            leave(socket);
    });
    socket->startServerEncryption();
}

// Equal login bytes are what makes a group. The pointers lead into connections, so they hold only
// until that list changes.
QList<RelayServer::Member *> RelayServer::group(const QByteArray &login)
{
    // In the order they logged in, which a slow handshake can make
    // differ from the order they connected in.
    QList<Member *> result;
    for (Member &member : connections) {
        if (member.joined && member.login == login)
            result << &member;
    }
    std::sort(result.begin(), result.end(),
              [](const Member *x, const Member *y) { return x->joinedAs < y->joinedAs; });
    return result;
}

void RelayServer::onReadable(QSslSocket *socket)
{
    Member *member = nullptr;
    for (Member &m : connections) {
        if (m.socket == socket)
            member = &m;
    }
    if (!member)
        return;
    member->buffer.append(socket->readAll());
    if (!member->joined) {
        // TLS may deliver the login in pieces, so nothing happens before all 32 bytes are there.
        // If 40 arrive at once, the first 32 are the login and the other 8 go on to the frame
        // loop.
        if (member->buffer.size() < LoginLength)
            return;
        member->login = member->buffer.left(LoginLength);
        member->buffer.remove(0, LoginLength);
        join(*member);
    }
    while (!member->buffer.isEmpty()) {
        const bool addressed = uchar(member->buffer.at(0)) == 0x7F;
        if (!addressed && uchar(member->buffer.at(0)) != 0xFF) {
            // Not a frame start: the client is out of step; so is the group's
            // view of it, so it goes.
            socket->abort();
            return;
        }
        // The length is in the last two header bytes for both kinds of frame. A broadcast with
        // 0x01 0x2C there has 300 bytes of payload, so 304 must have arrived before it is cut off.
        const int header = addressed ? 20 : 4;
        if (member->buffer.size() < header)
            return;
        const int length = uchar(member->buffer.at(header - 2)) * 256 + uchar(member->buffer.at(header - 1));
        if (member->buffer.size() < header + length)
            return;
        const QByteArray frame = member->buffer.left(header + length);
        member->buffer.remove(0, header + length);
        // Fragments are passed on one by one; joining them is left to the receiver.
        relay(*member, frame);
    }
}

void RelayServer::join(Member &member)
{
    // Set before the list is sent, so that group() includes the newcomer; the rising number gives
    // the login order.
    member.joined = true;
    member.joinedAs = ++joins;
    const QByteArray address = member.address.toRfc4122();
    // After membersChanged() only this copy is used, since a receiver of the signal might change
    // connections and leave the reference dangling.
    const QByteArray login = member.login;
    if (listBeforeAddress) {
        sendMemberList(login);
        // 0xC0 sets the first and last flags together, marking a whole message in one frame; the
        // low bits carry id 7.
        member.socket->write(broadcastFrame(0xC0 | 7, address));
        emit membersChanged();
        return;
    }
    member.socket->write(broadcastFrame(0xC0 | 7, address));
    emit membersChanged();
    sendMemberList(login);
}

void RelayServer::leave(QSslSocket *socket)
{
    for (int i = 0; i < connections.size(); ++i) {
        if (connections[i].socket != socket)
            continue;
        // Both values are copied out because removeAt() destroys the entry.
        const QByteArray login = connections[i].login;
        const bool joined = connections[i].joined;
        connections.removeAt(i);
        // Deleted later because this runs inside one of the socket's own signals.
        socket->deleteLater();
        if (joined) {
            emit membersChanged();
            // The entry is already gone, so the list that the remaining members get no longer has
            // it. A connection that never logged in leaves without notice.
            sendMemberList(login);
        }
        return;
    }
}

void RelayServer::sendMemberList(const QByteArray &login)
{
    const QList<Member *> members = group(login);
    QList<QUuid> addresses;
    for (const Member *member : members)
        addresses << member->address;
    // memberOrder, when set, changes what the list says but not who receives it.
    const QByteArray payload = memberListPayload(memberOrder ? memberOrder(addresses) : addresses);
    for (Member *member : members)
        member->socket->write(broadcastFrame(0xC0 | 0, payload));
}

// Stays within the sender's group: an addressed frame goes to the member with that address, a
// broadcast to all but the sender. A frame that matches nobody is still recorded and announced.
void RelayServer::relay(Member &from, const QByteArray &frame)
{
    const bool addressed = uchar(frame.at(0)) == 0x7F;
    Frame record;
    record.from = from.address;
    record.addressed = addressed;
    record.flags = uchar(frame.at(1));
    record.payload = frame.mid(addressed ? 20 : 4);
    const QList<Member *> members = group(from.login);
    if (addressed) {
        record.to = QUuid::fromRfc4122(frame.mid(2, 16));
        QByteArray passed = frame;
        // The receiver's address is replaced by the sender's, in the same 16 bytes, so the
        // receiver sees who wrote; the record keeps both.
        passed.replace(2, 16, from.address.toRfc4122());
        for (Member *member : members) {
            if (member->address == record.to)
                member->socket->write(passed);
        }
    } else {
        for (Member *member : members) {
            if (member->address != from.address)
                member->socket->write(frame);
        }
    }
    relayed << record;
    emit frameRelayed();
}
