// tandrel-bench cipher [MiB]: throughput of the vault's file-block keystream
// (in memory, ciphers 1 and 4), of the encrypted stream file (write and read
// through a temporary file) and of the peer link's keystream, to compare with
// `openssl speed -evp aes-128-ctr`.

#include "BenchCommand.h"

#include "peer/CryptoKey.h"
#include "vault/XELCrypto.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELKey.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

namespace {
// The loops below step by this size without a shorter last piece: the total is whole MiB, and 1
// MiB is exactly 16 pieces.
constexpr int Piece = 64 * 1024;

// MiB per second: 268435456 bytes in 500000000 ns are 256 MiB in 0.5 s, so 512. A time of 0 gives
// 0 instead of a division by zero.
double rate(qint64 bytes, qint64 ns)
{
    return ns > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(ns) / 1e9) : 0.0;
}

// Runs the work once on the calling thread and divides the given byte count by the wall time of
// all of it, so whatever the callback opens or closes counts too.
void report(const char *what, qint64 bytes, const std::function<void()> &run)
{
    QElapsedTimer t;
    t.start();
    run();
    printf("%-40s %10.1f MiB/s\n", what, rate(bytes, t.nsecsElapsed()));
    fflush(stdout);
}
} // namespace

static BenchCommand cmd("cipher", "[MiB, default 256]", [](const QStringList &args) {
    // Text that is no number becomes 0 and ends in the usage status 2. Widening before the
    // multiplication matters: 4096 MiB is 4294967296 bytes, too many for an int.
    const qint64 total = qint64(args.value(0, QStringLiteral("256")).toInt()) * 1024 * 1024;
    if (total <= 0)
        return 2;
    const Coffrex::XELKey key = Coffrex::XELKey::createRandom();
    std::vector<char> buffer(Piece, 'x');
    unsigned char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    for (int cipher : {1, 2, 4}) {
        const QByteArray label = QByteArray("file blocks, cipher ") + QByteArray::number(cipher);
        report(label.constData(), total, [&] {
            // The position moves on with the data: 512, 66048, 131584 and so on.
            for (qint64 at = 0; at < total; at += Piece)
                Coffrex::XELCrypto::cryptData(buffer.data(), Piece, 512 + at, nonce, cipher, &key);
        });
    }

    const CryptoKey peerKey(QStringLiteral("bench group key"));
    report("peer link keystream", total, [&] {
        for (qint64 at = 0; at < total; at += Piece)
            Crypto::encryptBlock(buffer.data(), Piece, at, nonce, peerKey);
    });

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stream.bin"));
    // Both ciphers use the same path, so each read has to follow the write of its own cipher,
    // before the next one truncates the file.
    for (int cipher : {1, 4}) {
        const QByteArray writeLabel = QByteArray("stream file write, cipher ") + QByteArray::number(cipher);
        report(writeLabel.constData(), total, [&] {
            Coffrex::XELCryptoFile out(path);
            out.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, cipher, &key, 3, QString());
            for (qint64 at = 0; at < total; at += Piece)
                out.write(buffer.data(), Piece);
            // Closing stays inside the timed part, so the write rate includes its cost.
            out.syncAndClose();
        });
        const QByteArray readLabel = QByteArray("stream file read, cipher ") + QByteArray::number(cipher);
        report(readLabel.constData(), total, [&] {
            Coffrex::XELCryptoFile in(path);
            int id = cipher;
            int version = 0;
            in.open(QIODevice::ReadOnly, &id, &key, &version, QString());
            while (in.read(buffer.data(), Piece) > 0) {
            }
        });
    }
    printf("peak RSS %lld KiB\n", benchPeakRss() / 1024);
    return 0;
});
