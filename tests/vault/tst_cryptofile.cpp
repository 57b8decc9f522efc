// The encrypted stream file against files built by the test fixture (its own
// keystream from single AES blocks) and against the stream-file vectors
// computed with the openssl command line: K = bytes 00..7f, N = a0a1..a7;
// layer i is openssl enc -aes-128-ctr -K <K[0..15]> -iv <N XOR K[16i..16i+7]><BE64(p/16)>.
//   cipher 2 at position 24, 16 bytes (skip 8 of block 1): f7fc2ce7740208b4e5ce93b5e48a14f9
//   cipher 3 at position 0, 16 bytes (four layers):       21d3ff41da200e4b246e320b2874f3ce

#include "core/DataStream.h"
#include "support/VaultFixture.h"
#include "support/VaultKeys.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELKey.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>

using namespace Coffrex;

namespace {
const QByteArray Nonce = QByteArray::fromHex("a0a1a2a3a4a5a6a7");

// Bytes on which mistakes show: i >> 3 makes bytes 256 apart differ, so the pattern repeats after
// 2048 bytes and not after 256. The length, 312 * 16 + 8, ends in half an AES block, so code that
// handles whole blocks alone fails here.
QByteArray body()
{
    QByteArray b(5000, '\0');
    for (int i = 0; i < b.size(); ++i)
        b[i] = char((i * 31) ^ (i >> 3));
    return b;
}
} // namespace

class TestCryptoFile : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

private slots:
    // Checks the fixture's keystream against the vectors above. The other tests build or decode
    // their files with the fixture, so they say something about XELCryptoFile as long as this one
    // passes. Position 24 is byte 8 of block 1, a start inside a block.
    void streamVectors()
    {
        QCOMPARE(VaultFixture::streamKeystream(countingKeyBytes(), 2, Nonce, 24, 16).toHex(),
                 QByteArrayLiteral("f7fc2ce7740208b4e5ce93b5e48a14f9"));
        QCOMPARE(VaultFixture::streamKeystream(countingKeyBytes(), 3, Nonce, 0, 16).toHex(),
                 QByteArrayLiteral("21d3ff41da200e4b246e320b2874f3ce"));
    }

    void readsFixtureFiles_data()
    {
        QTest::addColumn<int>("cipher");
        QTest::addColumn<QString>("headerName");
        for (int c = 1; c <= 4; ++c) {
            QTest::addRow("cipher %d without header", c) << c << QString();
            QTest::addRow("cipher %d with header", c) << c << QStringLiteral("/docs/");
        }
    }
    void readsFixtureFiles()
    {
        QFETCH(int, cipher);
        QFETCH(QString, headerName);
        const QString file = path(QStringLiteral("fixture.idx"));
        VaultFixture::writeFile(
            file, VaultFixture::streamFile(countingKeyBytes(), cipher, 3, Nonce, body(), headerName));
        const XELKey key = keyOf(countingKeyBytes());

        XELCryptoFile in(file);
        int readCipher = cipher; // a header check needs the expected id; the clear header sets it
        int version = 0;
        // A non-empty last argument asks for the header to be read. It is not compared with the
        // stored name: "Load header" opens a file whose header was made for "/docs/".
        QCOMPARE(in.open(QIODevice::ReadOnly, &readCipher, &key, &version,
                         headerName.isEmpty() ? QString() : QStringLiteral("Load header")),
                 0);
        QCOMPARE(readCipher, cipher);
        QCOMPARE(version, 3);
        // The open has already read past the headers, and pos() counts from the start of the file,
        // so the seeks below have to add the body's offset.
        const qint64 start = XELCryptoFile::bodyOffset(!headerName.isEmpty());
        QCOMPARE(in.pos(), start);
        QCOMPARE(in.readAll(), body());
        // Any start position and piece size gives the same plain bytes.
        for (int from : {0, 1, 15, 16, 17, 999}) {
            // Starts 15, 16 and 17 lie around a block edge and 999 is byte 7 of block 62. Pieces
            // of 7 and 33 bytes drift through the blocks, so the keystream has to go on from the
            // middle of one. A piece of 4096 from start 999 asks for more than the 4001 bytes left
            // and gets a short read.
            for (int piece : {1, 7, 16, 33, 4096}) {
                QVERIFY(in.seek(start + from));
                QByteArray got;
                while (got.size() < body().size() - from)
                    got += in.read(piece);
                QVERIFY2(got == body().mid(from), qPrintable(QStringLiteral("%1/%2").arg(from).arg(piece)));
            }
        }
    }

    void writesWhatTheFixtureReads()
    {
        const XELKey key = keyOf(countingKeyBytes());
        for (int cipher = 1; cipher <= 4; ++cipher) {
            for (const QString &headerName : {QString(), QStringLiteral("/a/b/")}) {
                const QString file = path(QStringLiteral("written"));
                XELCryptoFile out(file);
                QCOMPARE(
                    out.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, cipher, &key, 3, headerName),
                    0);
                const QByteArray b = body();
                // Pieces of 777 bytes (48 * 16 + 9) end inside a block, and the seventh holds the
                // last 338: the writer must carry its place in the keystream from one write to the
                // next.
                for (int at = 0; at < b.size(); at += 777)
                    QCOMPARE(out.write(b.mid(at, 777)), qint64(b.mid(at, 777).size()));
                QVERIFY(out.syncAndClose());
                const QByteArray bytes = VaultFixture::readFile(file);
                // The clear fields start at 512 behind a header, otherwise at 0. Counted from h,
                // the version is at 4, the cipher id at 8 and the nonce at 12, the numbers in
                // little-endian order.
                const int h = headerName.isEmpty() ? 0 : 512;
                QCOMPARE(VaultFixture::streamBody(bytes, countingKeyBytes(), !headerName.isEmpty()), b);
                QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + h + 4), 3u);
                QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + h + 8), quint32(cipher));
                if (h)
                    QCOMPARE(bytes.left(8), bytes.mid(512 + 12, 8)); // one nonce for both headers
            }
        }
    }

    void openRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("expected");
        const QByteArray good = VaultFixture::streamFile(countingKeyBytes(), 1, 3, Nonce, "body");
        QByteArray wrongKey = countingKeyBytes();
        wrongKey[0] = char(0xEE);
        QTest::newRow("wrong key fails the key check") << good << wrongKey << 4;
        // The cut at 10 falls inside the cipher id (bytes 8 to 11); the one at 22 leaves two bytes
        // after the nonce, which ends at 20. Both count as short files, not as a wrong key.
        QTest::newRow("10 bytes after the signature are short") << good.left(10) << countingKeyBytes() << 2;
        QTest::newRow("no key-check word") << good.left(22) << countingKeyBytes() << 2;
        QTest::newRow("other signature") << (QByteArray("ABCD") + good.mid(4)) << countingKeyBytes() << 3;
        QByteArray badCipher = good;
        badCipher[8] = 9;
        QTest::newRow("cipher id outside the table") << badCipher << countingKeyBytes() << 7;
        QByteArray huge = good;
        // Sets the top byte of the little-endian id, which makes it 0x80000001. Read as a signed
        // int that is negative, so a check against the upper bound alone would let it through.
        huge[11] = char(0x80);
        QTest::newRow("huge cipher id") << huge << countingKeyBytes() << 7;
        // A key too short for the cipher gives 7, the code of an unknown id, and not the 4 of a
        // wrong key.
        QTest::newRow("cipher 4 with a 16-byte key")
            << VaultFixture::streamFile(countingKeyBytes(), 4, 3, Nonce, "body")
            << countingKeyBytes().left(16) << 7;
    }
    void openRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, key);
        QFETCH(int, expected);
        const QString file = path(QStringLiteral("refused"));
        VaultFixture::writeFile(file, bytes);
        const XELKey k = keyOf(key);
        XELCryptoFile in(file);
        int cipher = 1;
        int version = 0;
        QCOMPARE(in.open(QIODevice::ReadOnly, &cipher, &k, &version, QString()), expected);
        QVERIFY(!in.isOpen());
    }

    void modeAndHeaderRefusals()
    {
        const XELKey key = keyOf(countingKeyBytes());
        XELCryptoFile none(path(QStringLiteral("none")));
        int cipher = 1;
        int version = 3;
        QCOMPARE(none.open(QIODevice::NotOpen, &cipher, &key, &version, QString()), 5);
        QVERIFY(!none.isOpen());
        // The id is refused before the file is created: the check below finds nothing on disk.
        QCOMPARE(none.openForWrite(QIODevice::WriteOnly, 7, &key, 3, QString()), 7);
        QVERIFY(!QFile::exists(path(QStringLiteral("none"))));

        // A header written for another cipher id is rejected as a header.
        const QString file = path(QStringLiteral("hdr"));
        VaultFixture::writeFile(file, VaultFixture::streamFile(countingKeyBytes(), 2, 3, Nonce, "x", "/d/"));
        XELCryptoFile in(file);
        // The header check uses the id the caller expects, before the clear header can correct it.
        // The file was written with 2, so expecting 1 gives 4.
        cipher = 1;
        QCOMPARE(in.open(QIODevice::ReadOnly, &cipher, &key, &version, QStringLiteral("Load header")), 4);
    }

    void fullDiskFailsTheWriter()
    {
        const QString mount = path(QStringLiteral("tiny"));
        QDir().mkpath(mount);
        if (::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here");
        const XELKey key = keyOf(countingKeyBytes());
        XELCryptoFile out(mount + QStringLiteral("/index.tmp"));
        // 200 KiB cannot fit into 64 KiB, but buffering decides whether the open, the stream or
        // the final sync notices. A failure at any of them will do.
        bool failed =
            out.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, 1, &key, 3, QString()) != 0;
        if (!failed) {
            DataStream stream(&out);
            stream << QByteArray(200 * 1024, 'x');
            failed = stream.status() != QDataStream::Ok;
            // syncAndClose stands before the ||, so it runs even when the stream has already
            // failed; otherwise the file would still be open at the umount.
            failed = !out.syncAndClose() || failed;
        }
        ::umount(QFile::encodeName(mount).constData());
        // Checked after the umount, because a failing QVERIFY returns from the test at once and
        // would leave the tmpfs mounted.
        QVERIFY(failed);
    }
};

QTEST_GUILESS_MAIN(TestCryptoFile)
#include "tst_cryptofile.moc"
