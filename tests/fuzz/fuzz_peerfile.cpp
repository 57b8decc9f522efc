// A file received over the peer link: the announce record (NetworkObject,
// read from another member's bytes) and the file's pieces, framed and
// encrypted by the link's own writers with the group key, then read by a
// logged-in link. Input: a byte for the size of the pieces, a byte of
// choices (bit 0: sent to the whole group rather than to this member; bit
// 1: the last piece does not say it is last), a 16-bit record length, the
// record, then the file's bytes. Checks: nothing is written outside the
// job's root folder; a file reported as received holds exactly the bytes
// sent, under its name in the root; once the link ends the transfers, no
// other file (a temporary one) is left.

#include "FuzzPeer.h"
#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "peer/CryptoKey.h"
#include "peer/NetworkObject.h"

#include <QDirIterator>
#include <QFile>
#include <QMap>

namespace {

int filesBelow(const QString &folder)
{
    int n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

struct Links
{
    // Each link owns its socket.
    Fuzz::RelaySocket *in = new Fuzz::RelaySocket(false);
    Fuzz::RelaySocket *out = new Fuzz::RelaySocket(true);
    Network receiver{in};
    Network sender{out};
    QMap<QString, qint64> completed;
    QByteArray join;
    CryptoKey key{Fuzz::peerGroupKey()};

    Links()
    {
        Fuzz::login(receiver, in);
        Fuzz::login(sender, out);
        join = Fuzz::joinFrames(sender, out, [] {
            QByteArray list;
            DataStream s(&list, QIODevice::WriteOnly);
            s << QList<QByteArray>{Fuzz::peerSelf().toRfc4122(), Fuzz::peerOther().toRfc4122()};
            return list;
        }());
        // The end of all transfers is reported without a name.
        QObject::connect(&receiver, &Network::receiveFileCompleted,
                         [this](const QString &name, qlonglong size) {
                             if (!name.isEmpty())
                                 completed.insert(name, size);
                         });
    }
};

// Made once, before the first input (see LLVMFuzzerInitialize).
Links &sharedLinks()
{
    static Links *made = new Links;
    return *made;
}

} // namespace

// The links are made before the first input: under the sanitizers loading
// the system's certificate authorities takes seconds of its own, which on a
// busy machine would put the first input past the fuzzer's timeout.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::application();
    sharedLinks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    Fuzz::application();
    Links *links = &sharedLinks();
    const int piece = 1 + data[0] * 4;
    const bool broadcast = data[1] & 1;
    const bool unfinished = data[1] & 2;
    const size_t recordLength = qMin<size_t>(size - 4, (size_t(data[2]) << 8) | data[3]);
    const QByteArray record = Fuzz::bytes(data + 4, recordLength);
    const QByteArray contents = Fuzz::bytes(data + 4 + recordLength, size - 4 - recordLength);

    const QString outside = Fuzz::scratch() + QStringLiteral("/peerfile");
    const QString root = outside + QStringLiteral("/root");
    QDir(outside).removeRecursively();
    QDir().mkpath(root);
    Network &receiver = links->receiver;
    receiver.setRootFolder(root);
    Fuzz::resetLink(receiver, links->in);
    links->completed.clear();

    // The pieces go under the id the record names, as the sender's would.
    NetworkObject announced;
    {
        DataStream in(record);
        in >> announced;
    }
    QByteArray id = announced.id.left(NetworkObject::IdLength);
    id.append(QByteArray(NetworkObject::IdLength - id.size(), '\0'));

    Network &sender = links->sender;
    Fuzz::RelaySocket *out = links->out;
    out->written.clear();
    auto frame = [&](uchar flags, const QByteArray &payload) {
        if (broadcast)
            sender.writeBFrame(flags, payload.constData(), quint16(payload.size()));
        else
            sender.writeUFrame(Fuzz::peerOther(), flags, payload.constData(), quint16(payload.size()));
    };
    if (broadcast)
        sender.sendBObject(NetworkMessageId::FileAnnounce, record);
    else
        sender.sendUObject(Fuzz::peerOther(), NetworkMessageId::FileAnnounce, record);
    int at = 0;
    do {
        const int n = qMin(piece, contents.size() - at);
        QByteArray bytes = contents.mid(at, n);
        Crypto::encryptBlock(bytes.data(), bytes.size(), at, reinterpret_cast<const uchar *>(id.constData()),
                             links->key);
        uchar flags = NetworkMessageId::FileData;
        if (at == 0)
            flags |= Network::FirstFlag;
        if (at + n == contents.size() && !unfinished)
            flags |= Network::LastFlag;
        frame(flags, id + bytes);
        at += n;
    } while (at < contents.size());

    links->in->feed(links->join + out->written);
    QMetaObject::invokeMethod(&receiver, "onData", Qt::DirectConnection);
    FUZZ_CHECK(filesBelow(outside) == filesBelow(root));
    for (auto it = links->completed.cbegin(); it != links->completed.cend(); ++it) {
        FUZZ_CHECK(it.value() == contents.size());
        QFile placed(root + QLatin1Char('/') + it.key());
        FUZZ_CHECK(placed.open(QIODevice::ReadOnly));
        FUZZ_CHECK(placed.readAll() == contents);
    }
    receiver.cleanup();
    FUZZ_CHECK(filesBelow(root) == links->completed.size());
    return 0;
}
