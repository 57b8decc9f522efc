// The copy workers of a pass into a local tree read the receiving side's
// table (the look before a replace compares the target with its record)
// while the job's thread secures and publishes the batch before. The job's
// thread must not write that table meanwhile: a table that grows under a
// worker's look is a data race on its hash. A list of two batches, both
// ways: a worker of the second batch waits, after its copy's last read, for
// the table to change while it copies.

#include "core/CoreTestKnobs.h"
#include "support/EngineFixture.h"

#include "core/FileUtils.h"
#include "core/Folder.h"
#include "engine/CopyRun.h"
#include "engine/SyncEngine.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>

class tst_CopyWorkers : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { coreTestKnobs().afterLastRead.set(nullptr); }
    void noTableWriteWhileWorkersCopy_data();
    void noTableWriteWhileWorkersCopy();
};

void tst_CopyWorkers::noTableWriteWhileWorkersCopy_data()
{
    QTest::addColumn<bool>("toSource");
    QTest::newRow("to the destination") << false;
    QTest::newRow("to the source") << true;
}

void tst_CopyWorkers::noTableWriteWhileWorkersCopy()
{
    QFETCH(bool, toSource);
    if (std::thread::hardware_concurrency() < 2)
        QSKIP("one core: the copies run on the job's thread alone");
    EngineFixture f;
    f.job.allowChangesBackToSource = toSource;
    TreeFixture &sender = toSource ? f.destination : f.source;
    // Two batches; the worker that waits holds the second one open while
    // the job's thread takes care of the first.
    const int files = CopyRun::BatchFiles + 200;
    for (int i = 0; i < files; ++i)
        QVERIFY(sender.writeFile(QStringLiteral("d%1/f%2").arg(i % 40).arg(i), QByteArray(1, 'x')));
    QVERIFY(f.start());

    const SyncEngine *engine = f.engine();
    auto receivingSize = [engine, toSource] {
        const Folder *table = toSource ? &engine->sourceDatabase() : engine->destinationDatabase();
        return table ? table->files.size() : -1;
    };
    std::atomic<int> reads{0};
    std::atomic<bool> waited{false};
    std::atomic<int> sizeBefore{-1};
    std::atomic<int> sizeAfter{-1};
    coreTestKnobs().afterLastRead.set([&](const QString &) {
        // One worker of the second batch, once: its copy is under way.
        if (reads++ < CopyRun::BatchFiles || waited.exchange(true))
            return;
        sizeBefore = receivingSize();
        QElapsedTimer clock;
        clock.start();
        while (receivingSize() == sizeBefore && clock.elapsed() < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sizeAfter = receivingSize();
    });
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    coreTestKnobs().afterLastRead.set(nullptr);

    QVERIFY(waited);
    QVERIFY2(sizeAfter == sizeBefore,
             qPrintable(QStringLiteral("the receiving table went from %1 to %2 entries "
                                       "while a copy worker was copying")
                            .arg(sizeBefore.load())
                            .arg(sizeAfter.load())));
    QCOMPARE(int(receivingSize()), files);
    QVERIFY2(f.differences().isEmpty(), qPrintable(f.differences().join('\n')));
}

QTEST_GUILESS_MAIN(tst_CopyWorkers)
#include "tst_copyworkers.moc"
