// The copy run's plan (where batches and runs are cut), a pass whose
// helper threads cannot be had (the system refuses every thread, as under a
// task limit, and the job's thread does all the work), and what a batch's
// flush costs on a user-space file system.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/HelperThreads.h"
#include "engine/CopyRun.h"
#include "support/EngineFixture.h"
#include "support/FuseVolume.h"

#include <QtTest>

namespace {

constexpr qint64 MiB = qint64(1) << 20;

} // namespace

class tst_CopyRun : public QObject
{
    Q_OBJECT

private slots:
    void planCutsBatchesAndRuns_data();
    void planCutsBatchesAndRuns();
    void passWithoutThreads();
    void userSpaceVolumeFlushesEachCopyOnce();
};

void tst_CopyRun::planCutsBatchesAndRuns_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QList<qint64>>("sizes");
    // Where each batch ends, and where each run ends (all batches).
    QTest::addColumn<QList<int>>("batchEnds");
    QTest::addColumn<QList<int>>("runEnds");

    QTest::newRow("nothing to copy") << QStringList() << QList<qint64>() << QList<int>() << QList<int>();
    {
        // A batch of 4,096 files at most; a run never crosses a batch.
        QStringList paths;
        QList<qint64> sizes;
        for (int i = 0; i < 5000; ++i) {
            paths << QStringLiteral("a/f%1").arg(i);
            sizes << 10;
        }
        QTest::newRow("4,096 files") << paths << sizes << QList<int>{4096, 5000} << QList<int>{4096, 5000};
    }
    // 256 MiB of the sender's bytes close a batch.
    QTest::newRow("256 MiB") << QStringList{"a/1", "a/2", "a/3", "a/4"}
                             << QList<qint64>{100 * MiB, 100 * MiB, 56 * MiB, 1} << QList<int>{3, 4}
                             << QList<int>{3, 4};
    QTest::newRow("just under 256 MiB")
        << QStringList{"a/1", "a/2", "a/3"} << QList<qint64>{128 * MiB, 128 * MiB - 1, 1} << QList<int>{3}
        << QList<int>{3};
    // A file larger than a batch is a batch of its own.
    QTest::newRow("one file past 256 MiB")
        << QStringList{"a/big", "a/small", "a/smaller"} << QList<qint64>{300 * MiB, 1, 1} << QList<int>{1, 3}
        << QList<int>{1, 3};
    // A run is the files of one folder in a row.
    QTest::newRow("folder changes") << QStringList{"a/x", "a/y", "b/z", "b/c/w", "top", "a/v"}
                                    << QList<qint64>{1, 1, 1, 1, 1, 1} << QList<int>{6}
                                    << QList<int>{2, 3, 4, 5, 6};
    // A size the table does not know (-1) weighs nothing.
    QTest::newRow("unknown sizes") << QStringList{"a/x", "a/y"} << QList<qint64>{-1, -1} << QList<int>{2}
                                   << QList<int>{2};
}

void tst_CopyRun::planCutsBatchesAndRuns()
{
    QFETCH(QStringList, paths);
    QFETCH(QList<qint64>, sizes);
    QFETCH(QList<int>, batchEnds);
    QFETCH(QList<int>, runEnds);
    const std::vector<CopyRun::Batch> batches = CopyRun::plan(paths, [&](int i) { return sizes.at(i); });
    QList<int> ends;
    QList<int> runs;
    int from = 0;
    for (const CopyRun::Batch &batch : batches) {
        QCOMPARE(batch.from, from);
        ends << batch.to;
        for (int end : batch.runEnds)
            runs << end;
        QCOMPARE(batch.runEnds.back(), batch.to);
        from = batch.to;
    }
    QCOMPARE(ends, batchEnds);
    QCOMPARE(runs, runEnds);
}

// Under a task limit a pool that threw on its first thread aborted the whole
// application ("terminate called without an active exception").
void tst_CopyRun::passWithoutThreads()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    for (int i = 0; i < 200; ++i) {
        QVERIFY(f.source.writeFile(QStringLiteral("s%1/f%2.txt").arg(i % 7).arg(i), QByteArray::number(i),
                                   TreeFixture::utc(100000 + i)));
        QVERIFY(f.destination.writeFile(QStringLiteral("d%1/g%2.txt").arg(i % 5).arg(i),
                                        QByteArray::number(-i), TreeFixture::utc(200000 + i)));
    }
    QVERIFY(f.start());
    coreTestKnobs().refuseHelperThreads.store(true);
    const auto allow = qScopeGuard([] { coreTestKnobs().refuseHelperThreads.store(false); });
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
    // The removals of a run of answers spread over threads too.
    for (int i = 0; i < 200; ++i)
        QVERIFY(f.source.remove(QStringLiteral("s%1/f%2.txt").arg(i % 7).arg(i)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.answerPrompts(true);
    f.stop();
    QCOMPARE(f.differences(), QStringList());
    QCOMPARE(QDir(f.destination.root()).entryList({QStringLiteral("s*")}, QDir::Dirs).size(), 7);
}

// On a user-space file system (ntfs-3g) no flush of the whole file system
// reaches the disk, so each copy is flushed itself; each one was flushed
// three times (its data twice, and its folder once per copy), where
// rsync --fsync flushes it once. On a drive each flush is one of the device.
void tst_CopyRun::userSpaceVolumeFlushesEachCopyOnce()
{
    FuseVolume volume(FuseVolume::Driver::Ntfs3g);
    if (!volume.isValid())
        QSKIP(qPrintable(volume.why()));
    EngineFixture f;
    f.job.destinationPath = volume.root();
    constexpr int Files = 60;
    constexpr int Folders = 3;
    for (int i = 0; i < Files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("f%1/n%2.txt").arg(i % Folders).arg(i),
                                   QByteArray(1024, 'n'), TreeFixture::utc(100000 + i)));
    QVERIFY(f.start());
    const quint64 before = FileUtils::FlushBatch::flushesMade();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    const quint64 flushes = FileUtils::FlushBatch::flushesMade() - before;
    f.stop();
    for (int i = 0; i < Files; ++i)
        QCOMPARE(EngineFixture::read(volume.root() + QStringLiteral("/f%1/n%2.txt").arg(i % Folders).arg(i)),
                 QByteArray(1024, 'n'));
    // One per copy, one per folder it went into (and the root), and the
    // few of the state's own.
    QVERIFY2(flushes <= quint64(Files + 2 * (Folders + 1) + 4), qPrintable(QString::number(flushes)));
}

QTEST_GUILESS_MAIN(tst_CopyRun)
#include "tst_copyrun.moc"
