#pragma once
// The peer link of the peer targets and their seeds: sockets that stand for
// the relay (one hands the link the bytes of an input, one keeps what the
// link writes), the group key both sides share, and the login of a link made
// on such a socket.

#include "FuzzTarget.h"

#include "peer/Network.h"

#include <QSslSocket>

#include <cstring>

namespace Fuzz {

inline QString peerGroupKey()
{
    return QStringLiteral("fuzz group key");
}

// A socket that is open and hands out the bytes fed to it, as if the relay
// had sent them; what the link writes is kept (or dropped, with keep off).
class RelaySocket : public QSslSocket
{
public:
    explicit RelaySocket(bool keep) : keep(keep)
    {
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    void feed(const QByteArray &bytes) { pending += bytes; }
    QByteArray written;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, pending.size());
        if (n > 0)
            std::memcpy(data, pending.constData(), size_t(n));
        pending.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (keep)
            written.append(data, int(size));
        return size;
    }
    // The link connects at its start and after a reset: there is nothing
    // to connect to.
    void connectToHost(const QString &, quint16, OpenMode, NetworkLayerProtocol) override {}

private:
    QByteArray pending;
    bool keep;
};

// Sets the group key on a link made on such a socket and logs in; the
// login bytes are not kept.
inline void login(Network &network, RelaySocket *socket)
{
    network.start(QStringLiteral("relay.invalid"), QStringLiteral("fuzz"), peerGroupKey());
    QMetaObject::invokeMethod(&network, "onEncrypted", Qt::DirectConnection);
    socket->written.clear();
}

// Back to what a new connection starts with: no partners, no frame state.
inline void resetLink(Network &network, RelaySocket *socket)
{
    // An empty member list from the relay empties the partner list; the
    // reconnection forgets the frame state and the relay's messages seen.
    network.forgetMembership();
    const char emptyList[] = {
        char(Network::BroadcastStart), char(Network::FirstFlag | Network::LastFlag), 0, 4, 0, 0, 0, 0};
    socket->feed(QByteArray(emptyList, sizeof emptyList));
    QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    QMetaObject::invokeMethod(&network, "connectNow", Qt::DirectConnection);
    network.forgetMembership();
    network.cleanup();
}

// The two members of the seeds and targets: the receiving link and the
// sender, the master browser.
inline QUuid peerSelf()
{
    return QUuid(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
}
inline QUuid peerOther()
{
    return QUuid(QStringLiteral("{66666666-7777-8888-9999-000000000000}"));
}

// What the relay sends a member that joins: its own address, then the
// member list (the other member listed last: it is the master browser), in
// the frames the link's own writer makes.
inline QByteArray joinFrames(Network &writer, RelaySocket *socket, const QByteArray &memberList)
{
    socket->written.clear();
    writer.sendBObject(NetworkMessageId::OwnAddress, peerSelf().toRfc4122());
    writer.sendBObject(NetworkMessageId::MemberList, memberList);
    const QByteArray frames = socket->written;
    socket->written.clear();
    return frames;
}

} // namespace Fuzz
