// What a pass between two local folders makes of changes the tables can hardly
// tell apart: rewrites within one second, edits on both sides in one second,
// two different files at one path of a new job; across restarts of the
// engine, which read the state file back.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"

#include <QtTest>

class tst_Comparison : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rewriteInTheSameSecondIsCopied_data();
    void rewriteInTheSameSecondIsCopied();
    void editsOnBothSidesInOneSecondKeepBoth();
    void newJobOverTwoFilledFoldersKeepsBoth();
    void sameSecondOtherSizeSurvivesARestart();
    void winnerGoneDuringThePassLeavesTheLoserInPlace_data();
    void winnerGoneDuringThePassLeavesTheLoserInPlace();
};

namespace {

QDateTime at(qint64 seconds, int milliseconds = 0)
{
    return TreeFixture::utc(seconds, milliseconds);
}

// Every text found in the files of root (conflict copies included).
QSet<QByteArray> contents(const QString &root)
{
    QSet<QByteArray> all;
    const QMap<QString, QByteArray> files = EngineFixture::snapshot(root);
    for (const QByteArray &c : files)
        all.insert(c);
    return all;
}

} // namespace

void tst_Comparison::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_Comparison::rewriteInTheSameSecondIsCopied_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("same engine") << false;
    QTest::newRow("after a restart") << true;
}

// "version A" at .100 copied, "version B" of the same size at .900: compared
// in whole seconds the two were one, and the destination kept A for ever.
void tst_Comparison::rewriteInTheSameSecondIsCopied()
{
    QFETCH(bool, restart);
    EngineFixture f;
    QVERIFY(f.source.writeFile("f.txt", "version A", at(1700000000, 100)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("f.txt")), QByteArray("version A"));

    QVERIFY(f.source.writeFile("f.txt", "version B", at(1700000000, 900)));
    EngineFixture again;
    EngineFixture *running = &f;
    if (restart) {
        f.stop();
        again.job = f.job;
        QVERIFY(again.start());
        running = &again;
    }
    QCOMPARE(running->runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("f.txt")), QByteArray("version B"));
    QCOMPARE(running->runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("f.txt")), QByteArray("version B"));
}

void tst_Comparison::editsOnBothSidesInOneSecondKeepBoth()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("f.txt", "base", at(1700000000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("f.txt", "srcv", at(1700000100, 100)));
    QVERIFY(f.destination.writeFile("f.txt", "dstv", at(1700000100, 900)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
    QCOMPARE(EngineFixture::read(f.source.path("f.txt")), QByteArray("dstv"));
    QVERIFY(contents(f.source.root()).contains("srcv"));
    QVERIFY(contents(f.destination.root()).contains("srcv"));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root(), QStringLiteral("f")).size(), 1);
}

// The first pass has no baseline: nothing is known to be unchanged.
void tst_Comparison::newJobOverTwoFilledFoldersKeepsBoth()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("thesis.txt", "chapter one", at(1700000000)));
    QVERIFY(f.destination.writeFile("thesis.txt", "chapter one and two", at(1700000500)));
    QVERIFY(f.source.writeFile("equal.txt", "same bytes", at(1700000000)));
    QVERIFY(f.destination.writeFile("equal.txt", "same bytes", at(1700000900)));
    QVERIFY(f.source.writeFile("twin.txt", "aaaa", at(1700000000, 500)));
    QVERIFY(f.destination.writeFile("twin.txt", "bbbb", at(1700000000, 500)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), f.destination.root()), QStringList());

    // The newer thesis stands at its path, the older beside it.
    QCOMPARE(EngineFixture::read(f.source.path("thesis.txt")), QByteArray("chapter one and two"));
    const QStringList thesis = EngineFixture::conflictCopies(f.source.root(), QStringLiteral("thesis"));
    QCOMPARE(thesis.size(), 1);
    QCOMPARE(EngineFixture::read(f.source.path(thesis.first())), QByteArray("chapter one"));
    // Equal files are one file; two of one size and time are two.
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), QStringLiteral("equal")).isEmpty());
    QVERIFY(contents(f.source.root()).contains("aaaa"));
    QVERIFY(contents(f.source.root()).contains("bbbb"));
    QVERIFY(f.prompts.isEmpty());

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int n : f.engine()->lastComparisonCounts())
        QCOMPARE(n, 0);
}

// Both stamped in one second with other sizes: once two passes left them
// apart, and a restart then let the destination's overwrite the source's.
void tst_Comparison::sameSecondOtherSizeSurvivesARestart()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("f", "source version, the longer text of the two", at(1700000500)));
    QVERIFY(f.destination.writeFile("f", "dest ver", at(1700000500)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    EngineFixture again;
    again.job = f.job;
    QVERIFY(again.start());
    QCOMPARE(again.runPass(), int(EngineState::Idle));
    for (const QString &root : {f.source.root(), f.destination.root()}) {
        QVERIFY(contents(root).contains("source version, the longer text of the two"));
        QVERIFY(contents(root).contains("dest ver"));
    }
}

void tst_Comparison::winnerGoneDuringThePassLeavesTheLoserInPlace_data()
{
    QTest::addColumn<bool>("winnerOnDestination");
    QTest::newRow("newer on the destination") << true;
    QTest::newRow("newer on the source") << false;
}

// Both sides edited, the newer file deleted after the scan: the older one
// went to its conflict name, the copy meant to replace it found nothing, and
// the file's own name was left empty on that side.
void tst_Comparison::winnerGoneDuringThePassLeavesTheLoserInPlace()
{
    QFETCH(bool, winnerOnDestination);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("f.txt", "base", at(1700000000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    TreeFixture &winner = winnerOnDestination ? f.destination : f.source;
    TreeFixture &loser = winnerOnDestination ? f.source : f.destination;
    QVERIFY(winner.writeFile("f.txt", "newer edit", at(1700000200)));
    QVERIFY(loser.writeFile("f.txt", "older edit", at(1700000100)));
    const QString gone = winner.path("f.txt");
    const QMetaObject::Connection hook = QObject::connect(
        f.engine(), &SyncEngine::processstep_changed, f.engine(),
        [gone](const QString &step) {
            if (step == QLatin1String("Synchronizing..."))
                QFile::remove(gone);
        },
        Qt::DirectConnection);
    f.runPass();
    QObject::disconnect(hook);
    QVERIFY(!QFile::exists(gone));
    QCOMPARE(EngineFixture::read(loser.path("f.txt")), QByteArray("older edit"));
    QVERIFY(EngineFixture::conflictCopies(loser.root(), QStringLiteral("f")).isEmpty());

    // The next pass settles it as any edit against a deletion: the edit stays.
    f.runPass();
    QVERIFY(contents(f.source.root()).contains("older edit"));
    QVERIFY(contents(f.destination.root()).contains("older edit"));
}

QTEST_GUILESS_MAIN(tst_Comparison)
#include "tst_comparison.moc"
