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
// Knobs for tests: a certificate for other host names, a required client
// certificate, dropping every connection, raw bytes to one member, and a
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

#include <memory>

class QSslSocket;

class RelayServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Options
    {
        QStringList dnsNames = {QStringLiteral("localhost")};
        QStringList ipAddresses = {QStringLiteral("127.0.0.1")};
        bool requireClientCertificate = false;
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
    };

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
    QList<Member> connections; // in the order they joined
    QList<Frame> relayed;
    int encrypted = 0;
};
