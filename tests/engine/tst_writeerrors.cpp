// Passes into a local folder on a disk that refuses the data: the error
// reaches one flush only (the kernel tells it once), here the flush that
// runs behind the copies or the one before the state is written. Neither
// the copies of new files nor the replacements of old ones may then count
// as done, and the pass after the disk is well again copies each of them
// whole: what the disk holds, read back after a new mount, is the source.
//
// Needs root, loop devices and /dev/fuse (CI has them).

#include "support/EngineFixture.h"
#include "support/FaultyDisk.h"

#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

namespace {

constexpr int Folders = 3;
constexpr int FilesPerFolder = 400;
constexpr int FileBytes = 16 * 1024;

// Bytes the disk refuses while it is armed (no run of zero bytes).
QByteArray randomBytes()
{
    QByteArray bytes(FileBytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), FileBytes / 4);
    return bytes;
}

bool writeTree(TreeFixture &tree, qint64 seconds)
{
    for (int folder = 0; folder < Folders; ++folder) {
        for (int i = 0; i < FilesPerFolder; ++i) {
            if (!tree.writeFile(QStringLiteral("d%1/f%2.bin").arg(folder).arg(i), randomBytes(),
                                TreeFixture::utc(seconds + i)))
                return false;
        }
    }
    return true;
}

} // namespace

class tst_WriteErrors : public QObject
{
    Q_OBJECT

private slots:
    void refusedCopiesAreCopiedAgain_data();
    void refusedCopiesAreCopiedAgain();
};

void tst_WriteErrors::refusedCopiesAreCopiedAgain_data()
{
    QTest::addColumn<bool>("replacing");
    QTest::newRow("new files") << false;
    QTest::newRow("replaced files") << true;
}

void tst_WriteErrors::refusedCopiesAreCopiedAgain()
{
    QFETCH(bool, replacing);
    FaultyDisk disk(256);
    QVERIFY2(disk.isValid(), qPrintable(disk.why()));
    const QString destination = disk.root() + QStringLiteral("/destination");
    QVERIFY(QDir().mkpath(destination));

    EngineFixture f;
    f.job.destinationPath = destination;
    QVERIFY(writeTree(f.source, 100000));
    QVERIFY(f.start());
    if (replacing) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(writeTree(f.source, 200000));
    }
    QVERIFY(disk.arm(true));
    f.runPass(120000);
    QVERIFY(disk.arm(false));
    QVERIFY(disk.refusedWrites() > 0);
    QVERIFY2(f.detailContains(QStringLiteral("could not be flushed")), qPrintable(f.details.join('\n')));

    // The disk is well again and mounted anew, as after it was plugged in
    // again (until then the file system may fail every flush, as the one of
    // its own tables that shared a refused write with the data).
    f.stop();
    QVERIFY2(disk.remount(), qPrintable(disk.why()));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(120000), int(EngineState::Idle));
    f.stop();
    QVERIFY2(disk.remount(), qPrintable(disk.why()));
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), destination), QStringList());
}

QTEST_MAIN(tst_WriteErrors)
#include "tst_writeerrors.moc"
