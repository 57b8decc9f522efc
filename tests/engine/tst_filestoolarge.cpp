// A file the receiving file system refuses as too large when it is written
// (EFBIG), where nothing about the file system's type tells the limit: a
// limit on the size of files this process writes (RLIMIT_FSIZE, SIGXFSZ
// ignored) stands in for it, as the write then fails the same way. The pass
// says once that the file is too large for the drive and leaves it out,
// without writing it again, until the file changes.

#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"
#include "support/FaultySide.h"

#include <QtTest>

class tst_FilesTooLarge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerSyncTypes(); }
    void refusedAsTooLargeIsNamedOnce_data();
    void refusedAsTooLargeIsNamedOnce();
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

constexpr qint64 Limit = 256 * 1024;

} // namespace

void tst_FilesTooLarge::refusedAsTooLargeIsNamedOnce_data()
{
    QTest::addColumn<bool>("toSource");
    QTest::newRow("onto the destination, one-way") << false;
    QTest::newRow("onto the source, two-way") << true;
}

void tst_FilesTooLarge::refusedAsTooLargeIsNamedOnce()
{
    QFETCH(bool, toSource);
    EngineFixture f;
    f.job.allowChangesBackToSource = toSource;
    TreeFixture &sender = toSource ? f.destination : f.source;
    TreeFixture &receiver = toSource ? f.source : f.destination;
    QVERIFY(sender.writeFile("small.txt", "small", at(1600000000)));
    QVERIFY(sender.writeFile("big.bin", QByteArray(Limit + 100 * 1024, 'b'), at(1600000000)));
    QVERIFY(f.start());
    ScopedFileSizeLimit limit(Limit);
    QVERIFY(limit.isActive());

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    const QString said = QStringLiteral("big.bin is larger than the file system of the drive can hold");
    QCOMPARE(f.details.filter(said).size(), 1);
    QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY(f.noticeContains(said));
    QCOMPARE(EngineFixture::read(receiver.path("small.txt")), QByteArray("small"));
    QVERIFY(!QFileInfo::exists(receiver.path("big.bin")));

    // Not written again, nor said again, while it stays as it is.
    int tries = 0;
    auto counted = [&tries] { ++tries; };
    for (int pass = 0; pass < 2; ++pass) {
        if (toSource)
            f.faults->beforeDownload("big.bin", counted);
        else
            f.faults->beforeUpload("big.bin", counted);
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    QCOMPARE(tries, 0);
    QCOMPARE(f.details.filter(said).size(), 1);
    QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY(f.prompts.isEmpty());
    int work = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
    });
    QCOMPARE(work, 0);

    // Smaller now: it goes over.
    f.faults->clear();
    QVERIFY(sender.writeFile("big.bin", QByteArray(Limit / 2, 's'), at(1600000100)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(receiver.path("big.bin")), QByteArray(Limit / 2, 's'));
    QCOMPARE(f.details.filter(said).size(), 1);
    f.stop();
}

QTEST_GUILESS_MAIN(tst_FilesTooLarge)
#include "tst_filestoolarge.moc"
