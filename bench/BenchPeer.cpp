// tandrel-bench peer-fragments N / peer-announces N: what the peer link
// spends on input another member or the relay can send at will, handed to a
// link as one read of its socket: N tiny first fragments from made-up
// members of the relay's member list (62 message ids each), or N file
// announces of one member never followed by data. Prints the time the link
// took and the peak memory of the process.

#include "BenchCommand.h"

#include "core/DataStream.h"
#include "peer/Network.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>
#include <cstring>

namespace {

// An open socket that hands the link the bytes given to it, as if the
// relay had sent them, and drops what the link writes.
class FeedSocket : public QSslSocket
{
public:
    FeedSocket() { QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes) { pending += bytes; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, pending.size() - at);
        if (n > 0)
            std::memcpy(data, pending.constData() + at, size_t(n));
        at += n;
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }
    void connectToHost(const QString &, quint16, OpenMode, NetworkLayerProtocol) override {}

private:
    QByteArray pending;
    qint64 at = 0;
};

QByteArray frame(bool addressed, uchar flags, const QUuid &address, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.append(char(addressed ? 0x7F : 0xFF)).append(char(flags));
    if (addressed)
        bytes.append(address.toRfc4122());
    bytes.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    return bytes + payload;
}

QByteArray memberList(const QList<QUuid> &members)
{
    QList<QByteArray> addresses;
    for (const QUuid &member : members)
        addresses << member.toRfc4122();
    QByteArray payload;
    DataStream out(&payload, QIODevice::WriteOnly);
    out << addresses;
    return frame(false, 0xC0 | NetworkMessageId::MemberList, QUuid(), payload);
}

// A logged-in link on a feeding socket; the member list names the members
// given and this link last, so it is the master browser at once.
int run(const QList<QUuid> &members, const QByteArray &input, const char *what, int count)
{
    QTemporaryDir root;
    auto *socket = new FeedSocket;
    Network network(socket);
    network.setRootFolder(root.path());
    network.start(QStringLiteral("relay.invalid"), QStringLiteral("bench"), QStringLiteral("bench key"));
    QMetaObject::invokeMethod(&network, "onEncrypted", Qt::DirectConnection);
    const QUuid self = QUuid::createUuid();
    socket->feed(frame(false, 0xC0 | NetworkMessageId::OwnAddress, QUuid(), self.toRfc4122()) +
                 memberList(members + QList<QUuid>{self}));
    QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    if (network.masterBrowser() != self) {
        fprintf(stderr, "the member list was not taken\n");
        return 1;
    }
    socket->feed(input);
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    const qint64 ms = timer.elapsed();
    printf("%-16s %7d  %8lld ms  peak RSS %6.1f MiB\n", what, count, ms,
           double(benchPeakRss()) / (1024.0 * 1024.0));
    fflush(stdout);
    return 0;
}

int count(const QStringList &args, int fallback)
{
    bool ok = false;
    const int n = args.value(0).toInt(&ok);
    return ok && n > 0 ? n : fallback;
}

} // namespace

static BenchCommand fragments("peer-fragments", "[fragments, default 25000]", [](const QStringList &args) {
    const int n = count(args, 25000);
    const int ids = 62;
    QList<QUuid> members;
    for (int i = 0; i < (n + ids - 1) / ids; ++i)
        members << QUuid::createUuid();
    QByteArray input;
    for (int i = 0; i < n; ++i)
        input += frame(true, uchar(0x80 | (i / members.size())), members.at(i % members.size()), "x");
    return run(members, input, "peer-fragments", n);
});

static BenchCommand announces("peer-announces", "[announces, default 16000]", [](const QStringList &args) {
    const int n = count(args, 16000);
    const QUuid sender = QUuid::createUuid();
    QByteArray input;
    for (int i = 0; i < n; ++i) {
        NetworkObject object;
        object.name = QStringLiteral("announced/%1.bin").arg(i);
        object.modified = QDateTime::currentDateTimeUtc();
        object.size = 100;
        object.id = NetworkObject::newId();
        QByteArray payload;
        DataStream out(&payload, QIODevice::WriteOnly);
        out << object;
        input += frame(true, 0xC0 | NetworkMessageId::FileAnnounce, sender, payload);
    }
    return run({sender}, input, "peer-announces", n);
});
