/*
 * Speaks the relay's frame format as a client: start() connects and sends the login once TLS is
 * up, write() cuts messages into frames, and onReadable() turns the received bytes back into
 * messages for onMessage. Partial frames wait in one buffer, and unfinished messages wait in a
 * table by sender and id.
 */
#include "support/RawMember.h"

#include <QSslConfiguration>

namespace {

constexpr int FragmentSize = 8192;
constexpr uchar FirstFlag = 0x80;
constexpr uchar LastFlag = 0x40;
constexpr uchar IdMask = 0x3F;
constexpr uchar OwnAddress = 7;
constexpr uchar FileData = 63;

} // namespace

RawMember::RawMember(QObject *parent) : QObject(parent)
{
    connect(&socket, &QSslSocket::encrypted, this, [this] { socket.write(login); });
    connect(&socket, &QSslSocket::readyRead, this, &RawMember::onReadable);
}

void RawMember::start(quint16 port, const QString &caFile, const QByteArray &loginBytes)
{
    login = loginBytes;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(
        QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString));
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
}

void RawMember::sendBroadcast(uchar id, const QByteArray &payload)
{
    write(false, QUuid(), id, payload);
}

void RawMember::sendAddressed(const QUuid &to, uchar id, const QByteArray &payload)
{
    write(true, to, id, payload);
}

void RawMember::write(bool addressed, const QUuid &to, uchar id, const QByteArray &payload)
{
    int offset = 0;
    uchar flags = (id & IdMask) | FirstFlag;
    // The loop runs at least once, so an empty payload still sends one frame with both flags.
    // 20000 bytes go as 8192, 8192 and 3616: the first frame has the first flag, the last one the
    // last flag, the middle one neither.
    do {
        const int piece = qMin(FragmentSize, payload.size() - offset);
        if (offset + piece >= payload.size())
            flags |= LastFlag;
        QByteArray frame;
        frame.append(char(addressed ? 0x7F : 0xFF)).append(char(flags));
        if (addressed)
            frame.append(to.toRfc4122());
        // The length goes high byte first: 8192 is 0x20 0x00.
        frame.append(char(piece >> 8)).append(char(piece & 0xFF));
        frame.append(payload.mid(offset, piece));
        socket.write(frame);
        offset += piece;
        flags &= IdMask;
    } while (offset < payload.size());
}

void RawMember::onReadable()
{
    buffer.append(socket.readAll());
    for (;;) {
        if (buffer.isEmpty())
            return;
        const bool addressed = uchar(buffer.at(0)) == 0x7F;
        // Marker, flags and two length bytes make 4; an addressed frame has a 16-byte address
        // before the length, making 20.
        const int header = addressed ? 20 : 4;
        if (buffer.size() < header)
            return;
        const int length = uchar(buffer.at(header - 2)) * 256 + uchar(buffer.at(header - 1));
        if (buffer.size() < header + length)
            return;
        const uchar flags = uchar(buffer.at(1));
        const QUuid from = addressed ? QUuid::fromRfc4122(buffer.mid(2, 16)) : QUuid();
        const QByteArray payload = buffer.mid(header, length);
        buffer.remove(0, header + length);

        const uchar id = flags & IdMask;
        QByteArray whole;
        // File data is handed on frame by frame, whatever its flags, and never joined.
        if (id == FileData || ((flags & FirstFlag) && (flags & LastFlag))) {
            whole = payload;
        } else {
            // The sender is part of the key, so messages with the same id from two members can
            // arrive interleaved.
            const QPair<QUuid, uchar> key(from, id);
            if (flags & FirstFlag)
                pending[key] = payload;
            else if (pending.contains(key))
                pending[key].append(payload);
            if (!(flags & LastFlag))
                continue;
            whole = pending.take(key);
        }
        // The address is set before onMessage runs, so the callback can already use address().
        if (!addressed && id == OwnAddress && whole.size() == 16)
            own = QUuid::fromRfc4122(whole);
        if (onMessage)
            onMessage(Message{from, id, whole});
    }
}
