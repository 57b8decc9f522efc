// Passes and automatic reports over a side whose looks at some entries fail
// with EIO (a dying disk, a network file system that loses one entry): such
// an entry is neither there nor gone. Nothing is proposed for deletion or
// deleted on the other side because of it, nothing is copied over it, the
// page names it, and once it answers again the job goes on as before.
//
// Needs root and /dev/fuse (CI has them).

#include "support/EioVolume.h"
#include "support/EngineFixture.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"

#include <QDir>
#include <QtTest>

namespace {

const int Settle = 10000;

QStringList prompted(const QList<DeleteRequest> &prompts)
{
    QStringList paths;
    for (const DeleteRequest &r : prompts)
        paths << (r.onDestination ? QStringLiteral("destination: ") : QStringLiteral("source: ")) + r.path;
    return paths;
}

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

} // namespace

class tst_FailedLooks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failedLookIsNeitherThereNorGone_data();
    void failedLookIsNeitherThereNorGone();
    void failedLookOnAShareIsNoDeletion_data();
    void failedLookOnAShareIsNoDeletion();
};

void tst_FailedLooks::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_FailedLooks::failedLookIsNeitherThereNorGone_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("onDestination");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("failing");
    QTest::newRow("one-way, the look at a file of the source") << false << false << false << "look"
                                                               << "keep.txt";
    QTest::newRow("one-way, the look at a folder of the source") << false << false << false << "look"
                                                                 << "docs";
    QTest::newRow("two-way, the look at a file of the destination") << true << false << true << "look"
                                                                    << "keep.txt";
    QTest::newRow("two-way, the look at a folder of the destination") << true << false << true << "look"
                                                                      << "docs";
    QTest::newRow("automatic, the look at a folder of the source") << false << true << false << "look"
                                                                   << "docs";
    QTest::newRow("automatic two-way, the look at a file of the destination")
        << true << true << true << "look"
        << "keep.txt";
    QTest::newRow("one-way, the reads of a changed file of the source") << false << false << false << "read"
                                                                        << "keep.txt";
    QTest::newRow("two-way, the reads of a changed file of the destination")
        << true << false << true << "read"
        << "keep.txt";
    QTest::newRow("two-way, the listing of a folder of the destination") << true << false << true << "list"
                                                                         << "docs";
    QTest::newRow("automatic, the listing of a folder of the source") << false << true << false << "list"
                                                                      << "docs";
}

void tst_FailedLooks::failedLookIsNeitherThereNorGone()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, automatic);
    QFETCH(bool, onDestination);
    QFETCH(QString, what);
    QFETCH(QString, failing);
    const bool reads = what == QLatin1String("read");
    EioVolume volume;
    QVERIFY2(volume.isValid(), qPrintable(volume.why()));
    TreeFixture onVolume(volume.root());
    const QString top = QDir(volume.root()).relativeFilePath(onVolume.root()) + QLatin1Char('/');

    EngineFixture f;
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    if (automatic)
        f.job.trigger = SyncTrigger::Automatic;
    (onDestination ? f.job.destinationPath : f.job.sourcePath) = onVolume.root();
    TreeFixture &failingTree = onVolume;
    TreeFixture &otherTree = onDestination ? f.source : f.destination;
    TreeFixture &sourceTree = onDestination ? f.source : onVolume;
    TreeFixture &destinationTree = onDestination ? onVolume : f.destination;
    QVERIFY(sourceTree.writeFile(QStringLiteral("keep.txt"), "keep", at(1000)));
    QVERIFY(sourceTree.writeFile(QStringLiteral("other.txt"), "other", at(1000)));
    for (int i = 0; i < 50; ++i)
        QVERIFY(sourceTree.writeFile(QStringLiteral("docs/f%1.txt").arg(i), "doc", at(1000)));
    QVERIFY(f.start());
    if (!automatic)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::contentDifferences(sourceTree.root(), destinationTree.root()),
                              QStringList(), Settle);
    const QMap<QString, QByteArray> synced = EngineFixture::snapshot(otherTree.root());

    // In a two-way job the other side changes the entry that cannot be
    // looked at: a copy would go over it. A file that cannot be read is
    // changed where it lies: its copy fails.
    const QString changed = failing == QLatin1String("docs") ? QStringLiteral("docs/f0.txt") : failing;
    if (reads)
        QVERIFY(failingTree.writeFile(changed, "changed where it cannot be read", at(5000)));
    else if (twoWay)
        QVERIFY(otherTree.writeFile(changed, "newer on the other side", at(5000)));
    const QStringList rule{top + failing};
    QVERIFY(what == QLatin1String("look") ? volume.fail(rule)
            : reads                       ? volume.fail({}, rule)
                                          : volume.fail({}, {}, rule));
    if (automatic) {
        // A change beside it makes the heartbeat rescan the side.
        QVERIFY(failingTree.writeFile(QStringLiteral("beside.txt"), "beside", at(2000)));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(otherTree.path(QStringLiteral("beside.txt"))), Settle);
        QTest::qWait(2500);
    } else {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    QCOMPARE(prompted(f.prompts), QStringList());
    if (reads) {
        const QString said = f.details.join(QLatin1Char('\n'));
        QVERIFY2(said.contains(QStringLiteral("Could not copy %1").arg(failingTree.path(failing))),
                 qPrintable(said));
    } else if (!automatic) {
        QVERIFY2(f.noticeContains(QStringLiteral("could not be read")), qPrintable(f.details.join('\n')));
        QVERIFY2(f.noticeContains(failingTree.path(failing)), qPrintable(f.details.join('\n')));
    }
    f.answerPrompts(true);
    QMap<QString, QByteArray> now = EngineFixture::snapshot(otherTree.root());
    now.remove(QStringLiteral("beside.txt"));
    QMap<QString, QByteArray> expected = synced;
    if (twoWay && !reads)
        expected[changed] = "newer on the other side";
    QCOMPARE(now.keys(), expected.keys());
    QCOMPARE(now, expected);

    // Once it answers again, the entry is as it was and the job goes on.
    QVERIFY(volume.heal());
    QCOMPARE(EngineFixture::read(failingTree.path(changed)),
             QByteArray(reads                                       ? "changed where it cannot be read"
                        : changed.startsWith(QLatin1String("docs")) ? "doc"
                                                                    : "keep"));
    if (!automatic)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::contentDifferences(sourceTree.root(), destinationTree.root()),
                              QStringList(), Settle);
    QCOMPARE(prompted(f.prompts), QStringList());
    f.stop();
}

void tst_FailedLooks::failedLookOnAShareIsNoDeletion_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("a file") << "keep.txt";
    QTest::newRow("a folder") << "docs";
}

// The share's server looks at every entry it lists, and leaves out of the
// listing one whose look fails: the share's folder is a folder of the
// server whose disk answers EIO for some entries. What the listing leaves
// out is not taken for deleted.
void tst_FailedLooks::failedLookOnAShareIsNoDeletion()
{
    QFETCH(QString, failing);
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed");
    SambaServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY(server.makeFolder(QStringLiteral("eio")));
    EioVolume volume(server.sharePath() + QStringLiteral("/eio"));
    QVERIFY2(volume.isValid(), qPrintable(volume.why()));
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    server.pointJobAt(f.job, QStringLiteral("eio"));
    QVERIFY(f.source.writeFile(QStringLiteral("keep.txt"), "keep", at(1000)));
    QVERIFY(f.source.writeFile(QStringLiteral("other.txt"), "other", at(1000)));
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("docs/f%1.txt").arg(i), "doc", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), volume.root()), QStringList());
    const QMap<QString, QByteArray> synced = EngineFixture::snapshot(f.source.root());

    QVERIFY(volume.fail({failing}));
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QCOMPARE(prompted(f.prompts), QStringList());
    f.answerPrompts(true);
    QCOMPARE(EngineFixture::snapshot(f.source.root()), synced);
    QVERIFY2(f.noticeContains(QStringLiteral("could not be read")), qPrintable(f.details.join('\n')));

    QVERIFY(volume.heal());
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QCOMPARE(prompted(f.prompts), QStringList());
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), volume.root()), QStringList());
    f.stop();
    server.stop();
}

QTEST_MAIN(tst_FailedLooks)
#include "tst_failedlooks.moc"
