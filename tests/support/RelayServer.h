#pragma once
// A stand-in for the peer link's relay server on 127.0.0.1, speaking its wire
// format: TLS with a per-run certificate authority (made with the openssl
// command line), the 32-byte login that puts a client into a group, a
// 16-byte address sent to each member as message 7, the member list
// (message 0, members in the order they joined, so the last one to join is
// the master browser) sent to the whole group at every change, broadcast
// frames passed to the other members of the group and addressed frames passed
// to their member with the address replaced by the sender's.
//
// Knobs for tests: a certificate for other host names (or a common name
// apart from them), one out of its validity, self-signed or for clients
// only, a required client
// certificate, dropping every connection, raw bytes to one member, an
// impostor (a frame relayed as if a member had sent it), the order of the
// member lists it sends and a member list sent before the own address, and a
// record of every frame it relayed. Lives on the test's thread.

#include "support/TestCertificates.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QUuid>

#include <functional>
#include <memory>

class QSslSocket;

class RelayServer : public QTcpServer
{
    Q_OBJECT

public:
    // What is wrong with the relay's certificate, if anything.
    enum class Certificate
    {
        Good,
        Expired,
        NotYetValid,
        SelfSigned,
        // Issued for clients only (extended key use "clientAuth").
        ClientOnly
    };
    struct Options
    {
        QStringList dnsNames = {QStringLiteral("localhost")};
        QStringList ipAddresses = {QStringLiteral("127.0.0.1")};
        // The subject's common name; empty: the first DNS name.
        QString commonName;
        Certificate certificate = Certificate::Good;
        bool requireClientCertificate = false;
        // A newcomer gets the member list before its own address.
        bool listBeforeAddress = false;
    };

    struct Frame
    {
        QUuid from;
        bool addressed = false;
        QUuid to; // addressed frames only
        uchar flags = 0;
        QByteArray payload;
    };

    explicit RelayServer(QObject *parent = nullptr);
    ~RelayServer() override;

    bool start(const Options &options);
    bool start() { return start(Options()); }
    QString lastError() const { return error; }

    // "localhost:<port>", the relay text a client is given.
    QString broker() const;
    // The authority that signed the server and the client certificate.
    QString caFile() const;
    // A client certificate and its key (PEM), issued by the same authority.
    QString clientCertificateFile() const;
    QString clientKeyFile() const;

    // Members of every group, in the order they joined.
    QList<QUuid> members() const;
    QByteArray loginOf(const QUuid &member) const;
    int handshakes() const { return encrypted; }
    QList<Frame> frames() const { return relayed; }
    void clearFrames() { relayed.clear(); }

    // Ends every member's connection at once, as a relay that goes down.
    void dropAll();
    // Writes bytes to one member as they stand.
    void inject(const QUuid &member, const QByteArray &bytes);
    // Relays one frame as if member had written it: a broadcast goes to the
    // others unchanged, an addressed frame to its member with the address
    // replaced by member's.
    void sendAs(const QUuid &member, const QByteArray &frame);
    // The order of every member list sent from now on (the members in the
    // order they joined go in); empty: that order.
    using MemberOrder = std::function<QList<QUuid>(const QList<QUuid> &)>;
    void setMemberOrder(MemberOrder order) { memberOrder = std::move(order); }
    // Sends the member's group its member list again.
    void resendMemberList(const QUuid &member);
    // The member list payload the relay sends.
    static QByteArray memberListPayload(const QList<QUuid> &members);

    // Helpers for writing raw frames in tests.
    static QByteArray broadcastFrame(uchar flags, const QByteArray &payload);
    static QByteArray addressedFrame(uchar flags, const QUuid &address, const QByteArray &payload);

signals:
    void membersChanged();
    void frameRelayed();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Member
    {
        QSslSocket *socket = nullptr;
        QUuid address;
        QByteArray login;
        QByteArray buffer;
        bool joined = false;
        quint64 joinedAs = 0; // the order of joining: connections come in another
    };

    bool issueOutOfDate(const QString &subject, const QByteArray &extensions, bool expired);
    void onReadable(QSslSocket *socket);
    void join(Member &member);
    void leave(QSslSocket *socket);
    void sendMemberList(const QByteArray &login);
    void relay(Member &from, const QByteArray &frame);
    QList<Member *> group(const QByteArray &login);

    std::unique_ptr<TestCertificates> certificates;
    QString error;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QList<QSslCertificate> authority;
    bool requireClientCertificate = false;
    bool listBeforeAddress = false;
    MemberOrder memberOrder;
    QList<Member> connections; // in the order they connected
    quint64 joins = 0;
    QList<Frame> relayed;
    int encrypted = 0;
};
