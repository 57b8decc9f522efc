// Known answers for the vault's keystreams, password keys, key unwrap,
// keychain and 512-byte file header.
//
// The hex constants were computed with the openssl command line, apart from
// the library: K is the 128 bytes 00 01 .. 7f, N the nonce a0a1..a7.
//  - cipher 1 (plain counter mode), offset 20, 40 bytes:
//      openssl enc -aes-128-ctr -K <K[0..15]> -iv <N>0000000000000001 on 48 zero bytes, bytes 4..43
//  - layered file blocks (cipher 2, L = 2, at offset 0, 32 bytes; cipher 4, L = 8, at offset 16): per block
//  b,
//      E(N||BE64(b)) XOR E((N||BE64(b)) XOR K[16(L-1)..16L-1]), each E from
//      openssl enc -aes-128-ecb -nopad -K <K[0..15]>
//  - unwrap of 128 zero bytes under W = K: XOR of eight
//      openssl enc -aes-128-ctr -K <W[0..15]> -iv
//      <W[112..119]|W[96..103]|..|W[16..23]|00..00>0000000000000000
//  - MD5 password key of "secret": openssl dgst -md5 -binary chained 1000 times over the password, XORed
//      (from the second hash on) onto openssl dgst -md5 of the salt text followed by BE32(1..8)
//  - PBKDF2: openssl kdf -keylen 128 -kdfopt digest:SHA256 -kdfopt pass:secret
//      -kdfopt salt:e83a5c17b9042d6f3c8e1a7b5d9f2064 -kdfopt iter:10000 -binary PBKDF2

#include "support/VaultFixture.h"
#include "support/VaultKeys.h"
#include "vault/XELCipherProps.h"
#include "vault/XELCrypto.h"
#include "vault/XELException.h"
#include "vault/XELKey.h"
#include "vault/XELKeyChain.h"
#include "vault/XELKeystream.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace Coffrex;

namespace {
const QByteArray Nonce = QByteArray::fromHex("a0a1a2a3a4a5a6a7");
const auto *NonceBytes = reinterpret_cast<const unsigned char *>(Nonce.constData());

QByteArray bytesOf(const XELKey &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.data()), key.size());
}
} // namespace

class TestVaultCrypto : public QObject
{
    Q_OBJECT

private slots:
    void cipherTable_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("layers");
        QTest::newRow("1") << 1 << "AES128" << 1;
        QTest::newRow("2") << 2 << "AES256" << 2;
        QTest::newRow("3") << 3 << "AES512" << 4;
        QTest::newRow("4") << 4 << "AES1024" << 8;
        QTest::newRow("0 has no layers") << 0 << "" << 0;
        QTest::newRow("5 has no layers") << 5 << "" << 0;
    }
    void cipherTable()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(int, layers);
        const XELCipherProps props(id);
        QCOMPARE(props.name(), name);
        QCOMPARE(props.layers(), layers);
    }

    void knownKeystreams_data()
    {
        QTest::addColumn<int>("cipher");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("cipher 1 is counter mode, mid-block start")
            << 1 << 20
            << QByteArray::fromHex(
                   "5764a6b61be64ffb3ed4bb6ab82f2d7d8f2d06ce13f754de4f7f7b9531c8440cfc8c858a48bf3ba3");
        QTest::newRow("cipher 2 mixes key bytes 16..31")
            << 2 << 0
            << QByteArray::fromHex("d0a696ab9de8cf5235434804aaf7cd85f5cffe051c75ab518c649363d799bda3");
        QTest::newRow("cipher 4 mixes key bytes 112..127")
            << 4 << 16 << QByteArray::fromHex("bda143a8531c9ccc18aacd55a9cc8388");
    }
    void knownKeystreams()
    {
        QFETCH(int, cipher);
        QFETCH(int, offset);
        QFETCH(QByteArray, expected);
        const XELKey key = keyOf(countingKeyBytes());
        QByteArray buffer(expected.size(), '\0');
        QCOMPARE(XELCrypto::cryptData(buffer.data(), buffer.size(), offset, NonceBytes, cipher, &key), 0);
        QCOMPARE(buffer.toHex(), expected.toHex());
        // The fixture's byte-by-byte keystream agrees, so later fixture files pin the same bytes.
        QCOMPARE(
            VaultFixture::fileKeystream(countingKeyBytes(), cipher, Nonce, offset, expected.size()).toHex(),
            expected.toHex());
    }

    void splitCallsMatchOneCall()
    {
        // Every start offset and piece length against one call over the whole range,
        // across batch boundaries of the bulk keystream.
        const XELKey key = keyOf(countingKeyBytes());
        for (int cipher = 1; cipher <= 4; ++cipher) {
            QByteArray whole(9000, '\0');
            for (int i = 0; i < whole.size(); ++i)
                whole[i] = char(i * 7);
            const QByteArray plain = whole;
            XELCrypto::cryptData(whole.data(), whole.size(), 3, NonceBytes, cipher, &key);
            for (int cut : {1, 5, 15, 16, 17, 37, 4099, 8191}) {
                QByteArray pieces = plain;
                XELCrypto::cryptData(pieces.data(), cut, 3, NonceBytes, cipher, &key);
                XELCrypto::cryptData(pieces.data() + cut, pieces.size() - cut, 3 + cut, NonceBytes, cipher,
                                     &key);
                QVERIFY2(pieces == whole,
                         qPrintable(QStringLiteral("cipher %1 cut %2").arg(cipher).arg(cut)));
            }
            XELCrypto::cryptData(whole.data(), whole.size(), 3, NonceBytes, cipher, &key);
            QCOMPARE(whole, plain);
        }
    }

    // From one buffer into another (the write path keeps the caller's bytes):
    // the same bytes as in place, the input untouched, also where the block
    // number wraps inside one call.
    void outOfPlaceMatchesInPlace()
    {
        const XELKey key = keyOf(countingKeyBytes());
        QByteArray plain(9000, '\0');
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = char(i * 13 + 5);
        const QByteArray kept = plain;
        for (int cipher = 0; cipher <= 4; ++cipher) {
            QByteArray inPlace = plain;
            XELCrypto::cryptData(inPlace.data(), inPlace.size(), 3, NonceBytes, cipher, &key);
            for (int cut : {0, 1, 16, 37, 4099}) {
                QByteArray out(plain.size(), '\0');
                QCOMPARE(
                    XELCrypto::cryptData(plain.constData(), out.data(), cut, 3, NonceBytes, cipher, &key), 0);
                QCOMPARE(XELCrypto::cryptData(plain.constData() + cut, out.data() + cut, plain.size() - cut,
                                              3 + cut, NonceBytes, cipher, &key),
                         0);
                QVERIFY2(out == inPlace, qPrintable(QStringLiteral("cipher %1 cut %2").arg(cipher).arg(cut)));
                QCOMPARE(plain, kept);
            }
        }
        for (int parts : {1, 2}) {
            unsigned char start[16];
            std::memcpy(start, NonceBytes, 8);
            std::memset(start + 8, 0xFF, 8);
            start[15] = 0xF0; // 16 blocks before the wrap
            QByteArray inPlace = plain;
            unsigned char counter[16];
            std::memcpy(counter, start, 16);
            int position = 0;
            XELKeystream::cryptStream(inPlace.data(), inPlace.size(), counter, position, key.schedule(),
                                      key.data(), parts);
            QByteArray out(plain.size(), '\0');
            std::memcpy(counter, start, 16);
            position = 0;
            XELKeystream::cryptStream(plain.constData(), out.data(), plain.size(), counter, position,
                                      key.schedule(), key.data(), parts);
            QCOMPARE(out, inPlace);
            QCOMPARE(plain, kept);
        }
    }

    void cipherZeroAndUnknownIds()
    {
        const XELKey key = keyOf(countingKeyBytes());
        QByteArray buffer("plain text");
        QCOMPARE(XELCrypto::cryptData(buffer.data(), buffer.size(), 0, NonceBytes, 0, &key), 0);
        QCOMPARE(buffer, QByteArray("plain text"));
        QCOMPARE(XELCrypto::cryptData(buffer.data(), buffer.size(), 0, NonceBytes, 9, &key),
                 int(XEL_ENCRYPTION_ERROR));
        QCOMPARE(buffer, QByteArray("plain text"));
        const XELKey shortKey = keyOf(countingKeyBytes().left(32));
        QCOMPARE(XELCrypto::cryptData(buffer.data(), buffer.size(), 0, NonceBytes, 4, &shortKey),
                 int(XEL_ENCRYPTION_ERROR));
    }

    void passwordKeys()
    {
        QCOMPARE(QByteArray(XELKey::pbkdf_md5(QStringLiteral("secret"), 128)).toHex(),
                 QByteArrayLiteral(
                     "154d172a9cc58b18523e646a17f124fa284e381d2ef55e1c0b872b3df489c1dacdaf3734e737020a"
                     "194ee0251ed32ec0d65e2af00b4e093b47809d8dcba498515f30be992b54a11b6cba182a0fa1906e"
                     "3708e4f942d27c8b9ba263f304b0b5a0deb661f36a00c850fa805fba601bdce9fe36c86c7fd26129"
                     "d52edc4c1f959d5e"));
        QCOMPARE(QByteArray(XELKey::pbkdf2_sha256(QStringLiteral("secret"), 128)).toHex(),
                 QByteArrayLiteral(
                     "15d654f349c08dd68eca759f77ebde565e27ec1a04967601139eb957a4a9ab185b3e42e852e2960e"
                     "60e493c84b1b5d23007f78418d3d58fcb773ad7305d1f187fe23839e8becd6ed91accb6bec8e0401"
                     "d29b816cb2ff899f770d875bfc17a5a9740ee0ec31ad136900423fc957003bf0a77be614d243999c"
                     "b0410e50002406c1"));
        // Outside Latin-1 the MD5 chain sees "?"; an empty password still derives a key.
        QCOMPARE(bytesOf(XELKey(QStringLiteral("pa\u20acss"), false)),
                 bytesOf(XELKey(QStringLiteral("pa?ss"), false)));
        QCOMPARE(bytesOf(XELKey(QString(), false)), VaultFixture::md5PasswordKey(QString()));
    }

    void unwrap()
    {
        XELKey wrapped = keyOf(QByteArray(128, '\0'));
        const XELKey sharedCopy = wrapped;
        QCOMPARE(wrapped.unwrap(keyOf(countingKeyBytes())), 0);
        QCOMPARE(bytesOf(wrapped).toHex(),
                 QByteArrayLiteral(
                     "cf4c7e4b8fdbaa5bc209d7d89eb4d3939fd255a0e9aafa59e75b63974164437cac326aa65418ab66"
                     "cd86e3dd23bde4193db6be6f1eb6464d26f9e1dbebd62ea260696c136add6abe21a1415d606162ea"
                     "361cc5afcf366153e0cc6a02cd9a3f6e4fb2c3cc6f67e76e90cce51b2cc95e36da2f66a53bc56ff1"
                     "b87fa1eb6cc6d4ab"));
        QCOMPARE(bytesOf(sharedCopy), QByteArray(128, '\0')); // the other holder keeps its bytes
        // The same passes wrap again.
        QCOMPARE(wrapped.unwrap(keyOf(countingKeyBytes())), 0);
        QCOMPARE(bytesOf(wrapped), QByteArray(128, '\0'));
        // A master key of the wrong length is refused and left alone.
        XELKey shortKey = keyOf(QByteArray(127, 'x'));
        QCOMPARE(shortKey.unwrap(keyOf(countingKeyBytes())), 1);
        QCOMPARE(bytesOf(shortKey), QByteArray(127, 'x'));
    }

    void randomKeys()
    {
        const XELKey a = XELKey::createRandom();
        const XELKey b = XELKey::createRandom();
        QCOMPARE(a.size(), 128);
        QVERIFY(!a.sameBytes(b));
        const QByteArray bytes = bytesOf(a);
        for (int i = 0; i < 8; ++i)
            for (int j = i + 1; j < 8; ++j)
                QVERIFY(bytes.mid(16 * i, 16) != bytes.mid(16 * j, 16));
        QVERIFY(XELKey().isEmpty()); // no random draw for a key that is filled later
    }

    void keychain()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("keychain.dat"));
        XELKey key;
        QCOMPARE(XELKeyChain(path).getKey(QString(), key), 1); // no file: empty chain

        VaultFixture::writeKeychain(path, {qMakePair(QStringLiteral("other"), QByteArray(128, 'o')),
                                           qMakePair(QString(), QByteArray(128, 'a')),
                                           qMakePair(QString(), QByteArray(128, 'b'))});
        XELKeyChain chain(path);
        QCOMPARE(chain.version(), 1);
        QCOMPARE(chain.getKey(QString(), key), 0);
        QCOMPARE(bytesOf(key), QByteArray(128, 'b')); // the entry read last wins
        QCOMPARE(chain.getKey(QStringLiteral("missing"), key), 1);
        QCOMPARE(bytesOf(key), QByteArray(128, 'b'));

        // Without the version field the first read runs past the end; the fallback reads it.
        VaultFixture::writeKeychain(path, {qMakePair(QString(), QByteArray(128, 'c'))}, false);
        XELKeyChain old(path);
        QCOMPARE(old.version(), 0);
        QCOMPARE(old.getKey(QString(), key), 0);
        QCOMPARE(bytesOf(key), QByteArray(128, 'c'));

        VaultFixture::writeFile(path, QByteArray("\x00\x00\x00\x01\x00", 5));
        XELKeyChain broken(path);
        QVERIFY(broken.read() != 0);
        QCOMPARE(broken.getKey(QString(), key), 1);
    }

    void headerLayout()
    {
        // The writer's bytes equal the fixture's, and the reader takes the fixture's back.
        const XELKey key = keyOf(countingKeyBytes());
        const QString name = QStringLiteral("/docs/r\u00e9sum\u00e9.txt");
        const QDateTime time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (int cipher = 1; cipher <= 4; ++cipher) {
            QBuffer out;
            out.open(QIODevice::ReadWrite);
            QCOMPARE(XELCrypto::writeFileHeader(&out, NonceBytes, time, name, cipher, &key), 0);
            QCOMPARE(out.pos(), qint64(512));
            QCOMPARE(out.data().toHex(),
                     VaultFixture::fileHeader(countingKeyBytes(), cipher, Nonce, 1700000000, name.toLatin1())
                         .toHex());
            unsigned char nonce[8];
            QDateTime readTime;
            QString readName;
            QCOMPARE(XELCrypto::readFileHeader(&out, nonce, readTime, readName, cipher, &key), 0);
            QCOMPARE(QByteArray(reinterpret_cast<char *>(nonce), 8), Nonce);
            QCOMPARE(readTime, time);
            QCOMPARE(readName, name);
            QCOMPARE(out.pos(), qint64(512));
        }
    }

    void headerFields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<quint32>("storedTime");
        const QString n240(240, QLatin1Char('n'));
        QTest::newRow("240 characters stay whole") << n240 << QDateTime() << n240 << 0xFFFFFFFFu;
        QTest::newRow("241 become a dot and the last 239")
            << (QStringLiteral("x") + n240) << QDateTime() << (QStringLiteral(".") + n240.right(239))
            << 0xFFFFFFFFu;
        QTest::newRow("outside Latin-1 becomes ?")
            << QStringLiteral("a\u20ac") << QDateTime() << QStringLiteral("a?") << 0xFFFFFFFFu;
        QTest::newRow("1969 is stored as no time")
            << QStringLiteral("a") << QDateTime(QDate(1969, 12, 31), QTime(12, 0), Qt::UTC)
            << QStringLiteral("a") << 0xFFFFFFFFu;
        QTest::newRow("beyond 32 bits is stored as no time")
            << QStringLiteral("a") << QDateTime(QDate(2107, 1, 1), QTime(0, 0), Qt::UTC)
            << QStringLiteral("a") << 0xFFFFFFFFu;
    }
    void headerFields()
    {
        QFETCH(QString, name);
        QFETCH(QDateTime, time);
        QFETCH(QString, storedName);
        QFETCH(quint32, storedTime);
        const XELKey key = keyOf(countingKeyBytes());
        QBuffer out;
        out.open(QIODevice::ReadWrite);
        QCOMPARE(XELCrypto::writeFileHeader(&out, NonceBytes, time, name, 2, &key), 0);
        QCOMPARE(out.data(),
                 VaultFixture::fileHeader(countingKeyBytes(), 2, Nonce, storedTime, storedName.toLatin1()));
    }

    void headerRejections()
    {
        const XELKey key = keyOf(countingKeyBytes());
        unsigned char nonce[8];
        QDateTime time;
        QString name;
        QByteArray bytes(511, '\0');
        QBuffer shortFile(&bytes);
        shortFile.open(QIODevice::ReadOnly);
        QCOMPARE(XELCrypto::readFileHeader(&shortFile, nonce, time, name, 1, &key), 1);

        QByteArray header = VaultFixture::fileHeader(countingKeyBytes(), 1, Nonce, 0, "n");
        header[8] = 2;
        header[9] = 3;
        QBuffer version(&header);
        version.open(QIODevice::ReadOnly);
        QCOMPARE(XELCrypto::readFileHeader(&version, nonce, time, name, 1, &key), 3); // version before cipher
        QCOMPARE(QByteArray(reinterpret_cast<char *>(nonce), 8), Nonce);
        header[8] = 1;
        QCOMPARE(XELCrypto::readFileHeader(&version, nonce, time, name, 1, &key), 2);

        // A stored length far past the header's room is clamped: no read beyond byte 511.
        QByteArray big =
            VaultFixture::fileHeader(countingKeyBytes(), 1, Nonce, 0, "n") + QByteArray(100, 'z');
        big[14] = char(0xFF);
        big[15] = char(0xFF);
        QBuffer clamp(&big);
        clamp.open(QIODevice::ReadOnly);
        QCOMPARE(XELCrypto::readFileHeader(&clamp, nonce, time, name, 1, &key), 0);
        QCOMPARE(name.size(), XELCrypto::NameRoom);
        QCOMPARE(clamp.pos(), qint64(512));
    }

    void exceptionCarriesCodeAndText()
    {
        QCOMPARE(XELException(QStringLiteral("Duplicate item name.")).code(), 1);
        QCOMPARE(QByteArray(XELException(13).what()), QByteArray("Item is locked by another thread."));
        QCOMPARE(QByteArray(XELException(99).what()), QByteArray());
        const XELException copy(XELException(12));
        QCOMPARE(copy.code(), 12);
        QCOMPARE(QByteArray(copy.what()), QByteArray("Wrong key."));
    }
};

QTEST_GUILESS_MAIN(TestVaultCrypto)
#include "tst_vaultcrypto.moc"
