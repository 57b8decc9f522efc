// The peer link's key derivation and keystream cipher. Known answers from the
// openssl command line: H chains openssl dgst -sha256 -binary 1000 times over
// the UTF-8 group key, XORing the hashes from the second on onto
// openssl dgst -sha256 of "7c2e0b93a5d1e8f4062b7d9c3e5a1f08" 00000001; the
// keystream at offset 5 of nonce a0a1..a7 is, per block b,
// E(N||BE64(b)) XOR E((N||BE64(b)) XOR H[16..31]) with
// openssl enc -aes-128-ecb -nopad -K H[0..15], bytes 5..36.

#include "peer/CryptoKey.h"

#include <QtTest>

namespace {
const QByteArray Nonce = QByteArray::fromHex("a0a1a2a3a4a5a6a7");
const auto *NonceBytes = reinterpret_cast<const unsigned char *>(Nonce.constData());
const QString GroupKey = QStringLiteral("gruppe-schl\u00fcssel");
} // namespace

class TestCryptoKey : public QObject
{
    Q_OBJECT

private slots:
    void derivation()
    {
        const CryptoKey key(GroupKey);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(key.data()), key.size()).toHex(),
                 QByteArrayLiteral("ff1e4e829ae6a83d589db7f9f4516b62793657bbcda6bfacd1f811ca6d69fb44"));
        QCOMPARE(CryptoKey(QString()).size(), 32);
        QVERIFY(CryptoKey().isEmpty());
    }

    void knownKeystream()
    {
        QByteArray buffer(32, '\0');
        Crypto::encryptBlock(buffer.data(), buffer.size(), 5, NonceBytes, CryptoKey(GroupKey));
        QCOMPARE(buffer.toHex(),
                 QByteArrayLiteral("d8b81e906dd950da6f6566ea2a808455a855191cc65996312c1f6af89d7e36be"));
    }

    void piecesMatchOneCall()
    {
        const CryptoKey key(GroupKey);
        QByteArray plain(20000, '\0');
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = char(i * 13);
        QByteArray whole = plain;
        Crypto::encryptBlock(whole.data(), whole.size(), 0, NonceBytes, key);
        QByteArray pieces = plain;
        int at = 0;
        for (int cut : {5, 21, 0, 8192, 3, 16})
            if (at + cut <= pieces.size()) {
                Crypto::encryptBlock(pieces.data() + at, cut, at, NonceBytes, key);
                at += cut;
            }
        Crypto::encryptBlock(pieces.data() + at, pieces.size() - at, at, NonceBytes, key);
        QCOMPARE(pieces, whole);
        Crypto::decryptBlock(whole.data(), whole.size(), 0, NonceBytes, key);
        QCOMPARE(whole, plain);
        QByteArray otherNonce = plain;
        const QByteArray n2 = QByteArray::fromHex("a0a1a2a3a4a5a6a8");
        Crypto::encryptBlock(otherNonce.data(), 64, 0,
                             reinterpret_cast<const unsigned char *>(n2.constData()), key);
        QVERIFY(otherNonce.left(64) != pieces.left(64));
    }

    void counterCarryStaysInTheBlockNumber()
    {
        // Block number 2^64 - 1 wraps to 0; the nonce half never changes.
        const CryptoKey key(GroupKey);
        unsigned char counter[16];
        memcpy(counter, NonceBytes, 8);
        memset(counter + 8, 0xFF, 8);
        int position = 0;
        QByteArray twoBlocks(32, '\0');
        QCOMPARE(Crypto::cryptStream(twoBlocks.data(), 32, counter, position, key), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(counter), 16).toHex(),
                 QByteArrayLiteral("a0a1a2a3a4a5a6a70000000000000001"));
        QByteArray atZero(16, '\0');
        Crypto::encryptBlock(atZero.data(), 16, 0, NonceBytes, key);
        QCOMPARE(twoBlocks.mid(16), atZero);
    }

    void emptyKeyLeavesTheBuffer()
    {
        QByteArray buffer("clear");
        Crypto::encryptBlock(buffer.data(), buffer.size(), 0, NonceBytes, CryptoKey());
        QCOMPARE(buffer, QByteArray("clear"));
    }
};

QTEST_GUILESS_MAIN(TestCryptoKey)
#include "tst_cryptokey.moc"
