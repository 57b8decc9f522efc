// The vault's own file helpers and the whole-file cipher, on real files.

#include "support/VaultFixture.h"
#include "support/VaultKeys.h"
#include "vault/FileCipher.h"
#include "vault/FileUtils.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELException.h"
#include "vault/XELKey.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace Coffrex;

namespace {
// Runs the vault's file helpers and the whole-file cipher on real files and compares return codes,
// sizes and bytes. The files live in one temporary directory that belongs to the test object, so
// what one test or data row writes is still there for the next; the round-trip rows reuse the same
// three names. patternKey and pattern give repeatable key and file bytes, and FileSizeLimit makes
// a write fail partway.
QByteArray patternKey()
{
    QByteArray k(128, '\0');
    // Each value is cut to one byte: i = 84 gives 253, i = 85 gives 256, stored as 0.
    for (int i = 0; i < 128; ++i)
        k[i] = char(i * 3 + 1);
    return k;
}

QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    // XOR with the block number makes the 256-byte blocks differ: byte 0 is 0, while byte 256 is
    // 256 ^ 1 = 257, stored as 1. Two blocks swapped within the first 65536 bytes thus show.
    for (int i = 0; i < n; ++i)
        b[i] = char(i ^ (i >> 8));
    return b;
}

// Lowers the file-size limit for one scope so writes past it fail with EFBIG.
struct FileSizeLimit
{
    rlimit saved;
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit drops. It
    // stays ignored after the scope, and the limit holds for the whole process.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lower = saved;
        // Only the soft limit drops; the hard one stays, which lets the destructor raise the soft
        // limit back without privileges.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};
} // namespace

class TestVaultFileUtils : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

private slots:
    void validNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // 300 characters in all, but 240 once the dots are left out, so the length rule counts
        // only the others.
        QTest::newRow("dots do not count")
            << (QString(240, QLatin1Char('a')) + QString(60, QLatin1Char('.'))) << true;
        QTest::newRow("256 without dots") << QString(256, QLatin1Char('a')) << false;
        QTest::newRow("only dots") << QStringLiteral("...") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("colon") << QStringLiteral("a:b") << false;
        QTest::newRow("question mark") << QStringLiteral("a?") << false;
        QTest::newRow("slash would leave the folder") << QStringLiteral("../x") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("plain") << QStringLiteral("report.txt") << true;
    }
    void validNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(FileUtils::isValidFileName(name), valid);
    }

    // The file keeps its length and loses its contents. About one random byte in 256 is an 'A' by
    // chance, some 39 in 10000, so 200 leaves wide room, while an untouched file would give 10000.
    void wipeOverwritesInPlace()
    {
        const QString file = path(QStringLiteral("wipe.bin"));
        VaultFixture::writeFile(file, QByteArray(10000, 'A'));
        QVERIFY(FileUtils::wipe(file));
        const QByteArray after = VaultFixture::readFile(file);
        QCOMPARE(after.size(), 10000);
        QVERIFY(after.count('A') < 200); // random bytes over the whole length, the last piece included
        // 10000 is 2 * 4096 + 1808, so this looks at the short rest alone: about 7 chance hits,
        // against 1808 if the tail were skipped.
        QVERIFY(after.right(1808).count('A') < 50);
        VaultFixture::writeFile(path(QStringLiteral("empty")), QByteArray());
        QVERIFY(FileUtils::wipe(path(QStringLiteral("empty"))));
        QCOMPARE(QFileInfo(path(QStringLiteral("empty"))).size(), qint64(0));
    }

    // A link must go as a link. keep.txt can be reached through both a file link and a folder
    // link, and is read after each removal, so a failure tells which route was followed.
    void removalNeverFollowsLinks()
    {
        const QString outside = path(QStringLiteral("outside"));
        VaultFixture::writeFile(outside + QStringLiteral("/keep.txt"), "keep");
        const QString vault = path(QStringLiteral("vault"));
        VaultFixture::writeFile(vault + QStringLiteral("/ab/data"), "data");
        QVERIFY(QFile::link(outside, vault + QStringLiteral("/ab/dirlink")));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep.txt"), vault + QStringLiteral("/filelink")));

        QVERIFY(FileUtils::removeFile(vault + QStringLiteral("/filelink"), true));
        QCOMPARE(VaultFixture::readFile(outside + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QVERIFY(FileUtils::removeDir(vault, true));
        QVERIFY(!QFileInfo::exists(vault));
        QCOMPARE(VaultFixture::readFile(outside + QStringLiteral("/keep.txt")), QByteArray("keep"));
    }

    // A folder handed to removeFile goes with all below it. The dot file matters because QDir
    // leaves hidden entries out of a listing unless asked, and a folder holding one is not empty.
    void removeFileOnAFolderRemovesTheTree()
    {
        const QString tree = path(QStringLiteral("tree"));
        VaultFixture::writeFile(tree + QStringLiteral("/a/b/c.txt"), "c");
        VaultFixture::writeFile(tree + QStringLiteral("/.hidden"), "h");
        QVERIFY(FileUtils::removeFile(tree, true));
        QVERIFY(!QFileInfo::exists(tree));
    }

    void replaceIsAtomic()
    {
        const QString target = path(QStringLiteral("index.dat"));
        const QString temp = path(QStringLiteral("index.tmp"));
        VaultFixture::writeFile(target, "old");
        VaultFixture::writeFile(temp, "new");
        QVERIFY(FileUtils::replaceFile(temp, target));
        QCOMPARE(VaultFixture::readFile(target), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(temp));
        // A missing source leaves the target as it was.
        QVERIFY(!FileUtils::replaceFile(temp, target));
        QCOMPARE(VaultFixture::readFile(target), QByteArray("new"));
        // A missing target is simply created.
        VaultFixture::writeFile(temp, "first");
        QVERIFY(FileUtils::replaceFile(temp, path(QStringLiteral("fresh"))));
        QCOMPARE(VaultFixture::readFile(path(QStringLiteral("fresh"))), QByteArray("first"));
    }

    void timesAndVolume()
    {
        const QString file = path(QStringLiteral("timed"));
        VaultFixture::writeFile(file, "t");
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1234567890, Qt::UTC);
        QCOMPARE(FileUtils::setModificationTime(file, when), 0);
        QCOMPARE(FileUtils::lastModified(file).toSecsSinceEpoch(), when.toSecsSinceEpoch());
        QVERIFY(FileUtils::setModificationTime(path(QStringLiteral("missing")), when) != 0);
        bool notFat32 = false;
        QCOMPARE(FileUtils::getFileSystemType(dir.path(), notFat32), 0);
        QVERIFY(notFat32);
        bool untouched = false;
        QCOMPARE(FileUtils::getFileSystemType(path(QStringLiteral("no/such/dir")), untouched), 3);
        QVERIFY(!untouched);
        // A volume that is there but does not answer its query is another failure.
        vaultTestKnobs().failVolumeQueries.store(true);
        const int unanswered = FileUtils::getFileSystemType(dir.path(), untouched);
        // Put back before the comparison: QCOMPARE returns from the test when it fails, which
        // would leave the knob on for later tests.
        vaultTestKnobs().failVolumeQueries.store(false);
        QCOMPARE(unanswered, 2);
        QVERIFY(!untouched);
    }

    void wholeFileRoundTrips_data()
    {
        QTest::addColumn<int>("cipher");
        QTest::addColumn<int>("length");
        QTest::newRow("empty file") << 1 << 0;
        QTest::newRow("one full piece") << 2 << 65536;
        // 200000 is 3 * 65536 + 3392, so a short piece follows the full ones.
        QTest::newRow("200000 bytes, cipher 3") << 3 << 200000;
        QTest::newRow("200000 bytes, cipher 4") << 4 << 200000;
    }
    void wholeFileRoundTrips()
    {
        QFETCH(int, cipher);
        QFETCH(int, length);
        const XELKey key = keyOf(patternKey());
        const QString plain = path(QStringLiteral("plain"));
        const QString data = path(QStringLiteral("data"));
        const QString back = path(QStringLiteral("back"));
        VaultFixture::writeFile(plain, pattern(length));
        QCOMPARE(FileCipher::encryptFile(plain, data, QStringLiteral("/docs/plain"), cipher, &key), 0);
        const QByteArray bytes = VaultFixture::readFile(data);
        QCOMPARE(bytes.size(), length + 512);
        QCOMPARE(VaultFixture::dataPlain(bytes, patternKey(), cipher), pattern(length));
        QCOMPARE(FileCipher::decryptFile(data, back, cipher, key), 0);
        QCOMPARE(VaultFixture::readFile(back), pattern(length));
        // Another cipher id rejects the header and leaves the target empty.
        QCOMPARE(FileCipher::decryptFile(data, back, cipher == 1 ? 2 : 1, key), 2);
        // back still held the plain text from the first decryption, so size 0 means the failed
        // call emptied it; only in the empty row was it 0 before.
        QCOMPARE(QFileInfo(back).size(), qint64(0));
    }

    void wholeFileFailures()
    {
        const XELKey key = keyOf(patternKey());
        const QString plain = path(QStringLiteral("big"));
        VaultFixture::writeFile(plain, pattern(300000));
        bool thrown = false;
        try {
            // A missing source is reported by an exception with code 1, not by a return value, and
            // no target may be left behind.
            FileCipher::encryptFile(path(QStringLiteral("absent")), path(QStringLiteral("out")), "n", 1,
                                    &key);
        } catch (const XELException &e) {
            thrown = e.code() == 1;
        }
        QVERIFY(thrown);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("out"))));

        // A write that fails in the middle ends the copy with an error and keeps no cut file.
        int result = 0;
        {
            // The full output would need 300000 + 512 bytes, so writing crosses 100000 partway.
            // The inner block lifts the limit before the checks run.
            FileSizeLimit limit(100000);
            result = FileCipher::encryptFile(plain, path(QStringLiteral("cut")), "n", 1, &key);
        }
        QCOMPARE(result, int(FileCipher::WriteFailed));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("cut"))));
    }
};

QTEST_GUILESS_MAIN(TestVaultFileUtils)
#include "tst_vaultfileutils.moc"
