// The bytes a job carried, as they settle a file a rescan marked only for
// its unsettled second: the same bytes read as unchanged, anything else
// leaves the times' verdict and forgets the digest; the file beside the
// state, which a damaged or foreign file leaves unused; and the local read,
// which never follows a link.

#include "core/ContentDigests.h"
#include "core/DataStream.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// An even second, so that it opens a two second step: 1700000200 / 2 and 1700000201 / 2 both give
// 850000100, while 1700000202 / 2 gives 850000101. The rows below lean on this.
constexpr qint64 Second = 1700000200;

// UTC keeps the machine's time zone out of the comparison.
QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

// The raw 32 bytes, not hex. The tests hand this form to note() and return it from the hash
// callbacks, so the two compare directly.
QByteArray sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

// Each test starts from a digest noted for a known path, size and second, then checks what
// settle(), read() or hashBelow() makes of it. No test shares state with another.
class tst_ContentDigests : public QObject
{
    Q_OBJECT

private slots:
    void settle_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("second");
        // The bytes the file has when it is hashed. An empty value stands for a file that could
        // not be read, for which the callback returns an empty digest.
        QTest::addColumn<QByteArray>("holds");
        QTest::addColumn<int>("settled");
        // Whether the digest is still there after the first settle(), which the second call in
        // settle() finds out by counting reads.
        QTest::addColumn<bool>("kept");
        const QByteArray carried = "carried";
        QTest::newRow("marked, same bytes: unchanged")
            << int(Modified) << qint64(7) << Second << carried << int(Unchanged) << true;
        QTest::newRow("marked, same bytes, odd second of the step")
            << int(Modified) << qint64(7) << Second + 1 << carried << int(Unchanged) << true;
        QTest::newRow("marked, other bytes: an edit")
            << int(Modified) << qint64(7) << Second << QByteArray("CARRIED") << int(Modified) << false;
        QTest::newRow("marked, unreadable: an edit")
            << int(Modified) << qint64(7) << Second << QByteArray() << int(Modified) << false;
        QTest::newRow("another size: an edit, never read")
            << int(Modified) << qint64(8) << Second << carried << int(Modified) << false;
        QTest::newRow("another second: an edit, never read")
            << int(Modified) << qint64(7) << Second + 2 << carried << int(Modified) << false;
        // The bytes differ here on purpose: an entry that is not marked is not hashed, so the
        // difference goes unnoticed and the digest stays.
        QTest::newRow("unchanged stays, digest kept")
            << int(Unchanged) << qint64(7) << Second << QByteArray("CARRIED") << int(Unchanged) << true;
        QTest::newRow("deleted: forgotten")
            << int(Deleted) << qint64(7) << Second << carried << int(Deleted) << false;
    }

    void settle()
    {
        QFETCH(int, state);
        QFETCH(qint64, size);
        QFETCH(qint64, second);
        QFETCH(QByteArray, holds);
        QFETCH(int, settled);
        QFETCH(bool, kept);
        ContentDigests digests;
        digests.note(QStringLiteral("a.txt"), 7, at(Second), 2, sha("carried"));
        FileEntryList files;
        files.insert(QStringLiteral("a.txt"), FileEntry(QStringLiteral("a.txt"), at(second), size, state));
        int reads = 0;
        // Counts its calls, so the test sees not just the verdict but also whether the file was
        // read for it.
        const auto hashOf = [&](const QString &) {
            ++reads;
            return holds.isEmpty() ? QByteArray() : sha(holds);
        };
        digests.settle(files, 2, hashOf);
        QCOMPARE(files.value(QStringLiteral("a.txt")).state, settled);
        // One read at most for a marked entry, and none for one that is unchanged or deleted.
        QVERIFY(reads <= (state == Modified ? 1 : 0));
        // A second scan that marks it again reads it again only while kept.
        files[QStringLiteral("a.txt")].state = Modified;
        reads = 0;
        digests.settle(files, 2, hashOf);
        // A read needs a kept digest and the noted size and step. The row with the odd second
        // expects 1, since 1700000201 / 2 equals 1700000200 / 2; the deleted row matches in both
        // but expects 0, its digest being gone.
        QCOMPARE(reads, kept && size == 7 && second / 2 == Second / 2 ? 1 : 0);
    }

    void fileBesideTheState()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("job.sync.revisions"));
        FileEntryList files;
        files.insert(QStringLiteral("d/a.txt"),
                     FileEntry(QStringLiteral("d/a.txt"), at(Second), 7, Modified));
        {
            ContentDigests digests;
            digests.note(QStringLiteral("d/a.txt"), 7, at(Second), 1, sha("carried"));
            // This path has a digest but no entry in files, so write() also meets a digest without
            // a file.
            digests.note(QStringLiteral("gone.txt"), 3, at(Second), 1, sha("old"));
            QString error;
            QVERIFY2(digests.write(path, files, &error), qPrintable(error));
        }
        // A fresh object, so the verdict below can rest on nothing but what the file holds.
        ContentDigests read;
        read.read(path);
        read.settle(files, 1, [](const QString &) { return sha("carried"); });
        QCOMPARE(files.value(QStringLiteral("d/a.txt")).state, int(Unchanged));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();
        // Puts the bytes in place of the state and tells whether a fresh object stays empty after
        // reading them. A failed write also gives false, so it cannot pass for a refused file.
        const auto unusedAfter = [&](const QByteArray &bytes) {
            QFile damaged(path);
            if (!damaged.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                damaged.write(bytes) != bytes.size())
                return false;
            // Closed before reading, or bytes still buffered would be absent from what read()
            // sees.
            damaged.close();
            ContentDigests again;
            again.read(path);
            return again.isEmpty();
        };
        QVERIFY(unusedAfter(whole.left(whole.size() - 1)));
        // One byte too many must be refused just as one too few.
        QVERIFY(unusedAfter(whole + QByteArray(1, '\0')));
        // A vault's revisions under the same name.
        QByteArray foreign;
        {
            DataStream out(&foreign, QIODevice::WriteOnly);
            out << quint32(0x54565231u) << quint32(1) << QByteArray("d/a.txt") << QByteArray(16, 'r');
        }
        QVERIFY(unusedAfter(foreign));
        // A key that is no plain relative path.
        QByteArray outside;
        {
            DataStream out(&outside, QIODevice::WriteOnly);
            // Size, second and digest are those of the good entry above; the key is what climbs
            // out of the folder.
            out << quint32(0x54434431u) << quint32(1) << QStringLiteral("../a.txt") << qint64(7) << Second
                << sha("carried");
        }
        QVERIFY(unusedAfter(outside));
    }

    void localReadFollowsNoLink()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("carried"), qint64(7));
        file.close();
        QCOMPARE(ContentDigests::hashBelow(dir.path() + '/', QStringLiteral("a.txt")), sha("carried"));
        // The link leads to a file in the same folder that was just hashed with success, so an
        // empty result can only come from refusing the link.
        QVERIFY(::symlink("a.txt", QFile::encodeName(dir.filePath(QStringLiteral("link.txt"))).constData()) ==
                0);
        QVERIFY(ContentDigests::hashBelow(dir.path() + '/', QStringLiteral("link.txt")).isEmpty());
        // Opening a fifo for reading normally waits for a writer. There is none here, so a plain
        // blocking open would hang the test instead of failing it.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);
        QVERIFY(ContentDigests::hashBelow(dir.path() + '/', QStringLiteral("fifo")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_ContentDigests)
#include "tst_contentdigests.moc"
