// Passes of a local-folder job where a side is not what it seems: links on
// the way to a key, roots inside one another, a volume that goes away under
// the pass or is gone after a restart, a folder emptied on purpose, conflict
// names taken on the other side, copies a killed pass left behind, answers
// given for folders the job no longer has, and trees that keep only whole
// seconds.

#include "core/CoreTestKnobs.h"
#include "engine/LocalSide.h"
#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"
#include "support/SwapLoop.h"

#include "core/FileUtils.h"
#include "core/Folder.h"
#include "core/TempNames.h"
#include "platform/FileTimes.h"
#include "platform/Processors.h"

#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class tst_LocalPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linkOnTheWayIsNeverWritten_data();
    void linkOnTheWayIsNeverWritten();
    void overlappingRootsAreRefused_data();
    void overlappingRootsAreRefused();
    void bareMountPointAfterRestartIsRefused();
    void unmountedRootIsNeverWritten();
    void unmountedUnderThePassStopsIt_data();
    void unmountedUnderThePassStopsIt();
    void swappedRootIsNeverReadOrWritten();
    void swappedUnderThePassStopsIt();
    void emptiedSourceProposesDeletions();
    void emptiedSourceOfAutomaticJobAsks();
    void emptyMountBelowRootIsNotADeletion_data();
    void emptyMountBelowRootIsNotADeletion();
    void emptyMountBelowRootOfAutomaticJob();
    void folderHoldingExcludedFilesIsNotProposed_data();
    void folderHoldingExcludedFilesIsNotProposed();
    void conflictNameTakenOnTheOtherSide();
    void leftoverTemporaryIsSwept();
    void fullDestinationKeepsTheOldFile();
    void oneWayMakesNoFolderOnSource();
    void answerForEarlierFoldersIsRefused();
    void folderLinkSettlesAfterOnePass();
    void namesNotInTheEncodingAreLeftOut();
    void folderSwappedForALinkDuringThePass();
    void deletionNeverGoesThroughALinkSwappedIn();
    void editMadeAfterTheScanIsKept_data();
    void editMadeAfterTheScanIsKept();
    void sameSecondRewriteOnWholeSecondTree_data();
    void sameSecondRewriteOnWholeSecondTree();
    void everyFileCopiedOnceWhateverItsFolder();
    void versionsKeptOnTheWorkers();
    void editsOfOneSizeAndTimeOnBothSides();
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

void requestPass(EngineFixture &f)
{
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
}

} // namespace

void tst_LocalPass::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_LocalPass::linkOnTheWayIsNeverWritten_data()
{
    QTest::addColumn<bool>("linkOnSource");
    QTest::addColumn<bool>("linkInside");
    QTest::newRow("one-way, link on the destination") << false << false;
    QTest::newRow("two-way, link on the source") << true << false;
    // Even a link to a folder of the same tree: writing through it would
    // replace another key's file without a version.
    QTest::newRow("one-way, link to a folder of the destination") << false << true;
}

void tst_LocalPass::linkOnTheWayIsNeverWritten()
{
    QFETCH(bool, linkOnSource);
    QFETCH(bool, linkInside);
    EngineFixture f;
    f.job.allowChangesBackToSource = linkOnSource;
    TreeFixture &linked = linkOnSource ? f.source : f.destination;
    TreeFixture &real = linkOnSource ? f.destination : f.source;
    TreeFixture outside;
    const QString target = linkInside ? linked.path("elsewhere") : outside.root();
    QVERIFY(QDir().mkpath(target));
    {
        QFile file(target + "/x.txt");
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not the job's") > 0);
    }
    const auto before = EngineFixture::snapshot(target);
    QVERIFY(linked.makeSymLink("d", target));
    QVERIFY(real.writeFile("d/x.txt", "inside", at(2000)));
    QVERIFY(real.writeFile("d/new.txt", "new", at(2000)));
    QVERIFY(f.start());
    f.runPass();
    f.runPass();

    QCOMPARE(EngineFixture::snapshot(target), before);
    QCOMPARE(EngineFixture::read(real.path("d/x.txt")), QByteArray("inside"));
    // Said on the page, with the reason.
    QVERIFY(f.detailContains("link"));
    QVERIFY(FileUtils::isSymLink(linked.path("d")));
}

void tst_LocalPass::overlappingRootsAreRefused_data()
{
    QTest::addColumn<bool>("destinationInside");
    QTest::newRow("destination inside the source") << true;
    QTest::newRow("source inside the destination") << false;
}

void tst_LocalPass::overlappingRootsAreRefused()
{
    QFETCH(bool, destinationInside);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    if (destinationInside) {
        QVERIFY(f.source.makeFolder("inner"));
        f.job.destinationPath = f.source.path("inner");
    } else {
        QVERIFY(f.destination.makeFolder("inner"));
        f.job.sourcePath = f.destination.path("inner");
    }
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.destination.writeFile("b.txt", "b", at(1000)));
    QVERIFY(f.start());
    requestPass(f);
    QTRY_VERIFY(f.noticeContains("lie inside one another"));
    f.onEngineThread([] {});
    QVERIFY(f.passEnds.isEmpty());
    QVERIFY(!QFileInfo::exists(f.source.path("inner/inner")));
    QVERIFY(!QFileInfo::exists(f.destination.path("inner/inner")));
}

void tst_LocalPass::bareMountPointAfterRestartIsRefused()
{
    TreeFixture mounts;
    QVERIFY(mounts.makeFolder("stick"));
    const QString mountPoint = mounts.path("stick");
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.destinationPath = mountPoint;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("d/b.txt", "b", at(1000)));
    {
        ScopedTmpfs volume(mountPoint, 1 << 20);
        if (!volume.isMounted())
            QSKIP(qPrintable("no tmpfs: " + volume.error()));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(mounts.path("stick/d/b.txt")), QByteArray("b"));
        f.stop();
    }
    // After the restart the volume is gone; its bare mount point holds a
    // stray file, so it does not even look empty.
    QVERIFY(mounts.writeFile("stick/stray.txt", "stray", at(1000)));
    EngineFixture again;
    again.job = f.job;
    QVERIFY(again.start());
    requestPass(again);
    QTRY_VERIFY(again.noticeContains("another folder than at the last sync"));
    again.onEngineThread([] {});
    QVERIFY(again.passEnds.isEmpty());
    QVERIFY(again.prompts.isEmpty());
    QVERIFY(!QFileInfo::exists(mounts.path("stick/a.txt")));
    QVERIFY(!QFileInfo::exists(f.source.path("stray.txt")));
}

void tst_LocalPass::unmountedRootIsNeverWritten()
{
    // The side as a pass uses it between its copies.
    TreeFixture mounts, source;
    QVERIFY(mounts.makeFolder("stick"));
    QVERIFY(source.writeFile("a.txt", "a", at(1000)));
    const QString mountPoint = mounts.path("stick");
    auto volume = std::make_unique<ScopedTmpfs>(mountPoint, 1 << 20);
    if (!volume->isMounted())
        QSKIP(qPrintable("no tmpfs: " + volume->error()));
    QVERIFY(QDir().mkpath(mountPoint + "/job"));

    SyncEntry job;
    job.id = QUuid::createUuid();
    job.sourcePath = source.root();
    const Folder noBaseline;
    QString why;
    job.destinationPath = mountPoint;
    LocalSide atMountPoint(job, LocalSide::Destination);
    job.destinationPath = mountPoint + "/job";
    LocalSide below(job, LocalSide::Destination);
    QVERIFY(atMountPoint.available(false, noBaseline, &why));
    QVERIFY(below.available(false, noBaseline, &why));
    QVERIFY(atMountPoint.stillAnswers());
    QVERIFY(below.stillAnswers());

    volume.reset();
    QVERIFY(!atMountPoint.stillAnswers());
    QVERIFY(!below.stillAnswers());
    // A copy below the vanished root neither makes the root nor its folders.
    DestinationSide::Transfer t;
    t.relPath = QStringLiteral("sub/a.txt");
    t.localPath = source.path("a.txt");
    QVERIFY(below.upload(t) != FileUtils::CopyDone);
    QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_LocalPass::unmountedUnderThePassStopsIt_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("unmountBefore");
    // Later copies find the root gone before they start.
    QTest::newRow("in the middle of the copies") << 40 << QStringLiteral("d1/f21.txt");
    // No copy comes after: the one that ran went into the volume that is
    // gone, and must not be recorded as synchronised.
    QTest::newRow("before the last copy") << 1 << QStringLiteral("d0/f0.txt");
}

void tst_LocalPass::unmountedUnderThePassStopsIt()
{
    QFETCH(int, files);
    QFETCH(QString, unmountBefore);
    EngineFixture f;
    TreeFixture mounts;
    QVERIFY(mounts.makeFolder("stick"));
    const QString mountPoint = mounts.path("stick");
    auto volume = std::make_unique<ScopedTmpfs>(mountPoint, 4 << 20);
    if (!volume->isMounted())
        QSKIP(qPrintable("no tmpfs: " + volume->error()));
    QVERIFY(QDir().mkpath(mountPoint + "/job"));
    f.job.destinationPath = mountPoint + "/job";
    for (int i = 0; i < files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d%1/f%2.txt").arg(i % 4).arg(i), "x", at(1000)));
    f.faults->beforeUpload(unmountBefore, [&volume] { volume.reset(); });
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    // Nothing landed on the folder the volume was mounted on, and the next
    // pass finds the destination gone instead of proposing anything.
    QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    f.runPass(3000);
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_LocalPass::swappedRootIsNeverReadOrWritten()
{
    // The sides as a pass uses them, after both roots were moved away and
    // folders of the same names put in their place (the other disk of a
    // pair, say), with a file of the same name, size and time.
    TreeFixture top;
    QVERIFY(top.writeFile("source/a.txt", "a", at(1000)));
    QVERIFY(top.makeFolder("destination"));
    SyncEntry job;
    job.id = QUuid::createUuid();
    job.sourcePath = top.path("source");
    job.destinationPath = top.path("destination");
    LocalSide source(job, LocalSide::Source);
    LocalSide destination(job, LocalSide::Destination);
    const Folder noBaseline;
    QString why;
    QVERIFY(source.available(false, noBaseline, &why));
    QVERIFY(destination.available(false, noBaseline, &why));

    QVERIFY(QDir().rename(top.path("source"), top.path("source.old")));
    QVERIFY(QDir().rename(top.path("destination"), top.path("destination.old")));
    QVERIFY(top.writeFile("source/a.txt", "b", at(1000)));
    QVERIFY(top.makeFolder("destination"));

    DestinationSide::Transfer t;
    t.relPath = QStringLiteral("a.txt");
    QCOMPARE(source.sendPath(t), QString());
    QVERIFY(!t.error.isEmpty());
    t.error.clear();
    t.localPath = top.path("source/a.txt");
    QVERIFY(destination.upload(t) != FileUtils::CopyDone);
    QVERIFY(!t.error.isEmpty());
    QCOMPARE(QDir(top.path("destination")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_LocalPass::swappedUnderThePassStopsIt()
{
    // The destination folder is moved away and made anew just as the first
    // copy starts: no copy lands in the new folder, and the pass stops
    // instead of recording copies that went elsewhere.
    EngineFixture f;
    for (int i = 0; i < 40; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d%1/f%2.txt").arg(i % 4).arg(i), "x", at(1000)));
    const QString root = f.destination.root();
    const auto cleanUp = qScopeGuard([&root] { QDir(root + ".old").removeRecursively(); });
    std::atomic<bool> swapped{false};
    f.faults->beforeEachUpload([&](const QString &) {
        if (!swapped.exchange(true)) {
            QDir().rename(root, root + ".old");
            QDir().mkpath(root);
        }
    });
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    QVERIFY(swapped);
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void tst_LocalPass::emptiedSourceProposesDeletions()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("d/b.txt", "b", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // The user empties the source: the same folder as at the last sync.
    QVERIFY(f.source.remove("a.txt"));
    QVERIFY(f.source.remove("d"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QStringList proposed;
    for (const DeleteRequest &r : qAsConst(f.prompts)) {
        QCOMPARE(r.onDestination, 1);
        proposed << r.path;
    }
    QVERIFY(proposed.contains("a.txt"));
    QVERIFY(proposed.contains("d"));
    // Nothing goes before the user says so.
    QVERIFY(QFile::exists(f.destination.path("a.txt")));
    f.answerPrompts(true);
    QVERIFY(!QFile::exists(f.destination.path("a.txt")));
    QVERIFY(!QFileInfo::exists(f.destination.path("d")));
}

void tst_LocalPass::emptiedSourceOfAutomaticJobAsks()
{
    EngineFixture f;
    f.job.trigger = SyncTrigger::Automatic;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("b.txt", "b", at(1000)));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 10000);
    QVERIFY(QFile::exists(f.destination.path("b.txt")));

    // Everything deleted on the source at once: the job asks instead of
    // carrying the deletions over, and keeps running.
    QVERIFY(f.source.remove("a.txt"));
    QVERIFY(f.source.remove("b.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(f.prompts.size(), 2, 15000);
    QVERIFY(QFile::exists(f.destination.path("a.txt")));
    QVERIFY(QFile::exists(f.destination.path("b.txt")));
    f.answerPrompts(true);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(f.destination.path("a.txt")), 5000);
    QVERIFY(!QFile::exists(f.destination.path("b.txt")));
    // Changes flow again afterwards.
    QVERIFY(f.source.writeFile("c.txt", "c", at(2000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("c.txt")), QByteArray("c"), 15000);
}

void tst_LocalPass::emptyMountBelowRootIsNotADeletion_data()
{
    QTest::addColumn<bool>("onSource");
    QTest::newRow("empty mount on the source, two-way") << true;
    QTest::newRow("empty mount on the destination, one-way") << false;
}

void tst_LocalPass::emptyMountBelowRootIsNotADeletion()
{
    QFETCH(bool, onSource);
    EngineFixture f;
    f.job.allowChangesBackToSource = onSource;
    for (int i = 0; i < 3; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d0/f%1.txt").arg(i), "x", at(1000)));
    QVERIFY(f.source.writeFile("top.txt", "t", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    TreeFixture &mounted = onSource ? f.source : f.destination;
    TreeFixture &other = onSource ? f.destination : f.source;
    {
        ScopedTmpfs empty(mounted.path("d0"), 1 << 20);
        if (!empty.isMounted())
            QSKIP(qPrintable("no tmpfs: " + empty.error()));
        // While the volume is gone, changes below it wait and the rest of
        // the tree syncs.
        QVERIFY(other.writeFile("d0/f1.txt", "edited", at(2000)));
        QVERIFY(other.writeFile("d0/new.txt", "new", at(2000)));
        QVERIFY(f.source.writeFile("top.txt", "t2", at(2000)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.noticeContains(mounted.path("d0") +
                                 QStringLiteral(" of the %1 is a mount point that lists nothing")
                                     .arg(onSource ? "source" : "destination")));
        QVERIFY(f.prompts.isEmpty());
        QCOMPARE(EngineFixture::read(f.destination.path("top.txt")), QByteArray("t2"));
        QCOMPARE(EngineFixture::snapshot(mounted.path("d0")).size(), 0);
        QCOMPARE(EngineFixture::snapshot(other.path("d0")).size(), 4);
        // And so at the next pass.
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.prompts.isEmpty());
        QCOMPARE(EngineFixture::snapshot(mounted.path("d0")).size(), 0);
    }
    // The volume back: what waited is carried over and nothing is proposed.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(EngineFixture::read(mounted.path("d0/f1.txt")), QByteArray("edited"));
    QCOMPARE(EngineFixture::read(mounted.path("d0/new.txt")), QByteArray("new"));
    QCOMPARE(EngineFixture::read(f.destination.path("d0/f0.txt")), QByteArray("x"));
    QCOMPARE(f.differences(), QStringList());
}

void tst_LocalPass::emptyMountBelowRootOfAutomaticJob()
{
    EngineFixture f;
    f.job.trigger = SyncTrigger::Automatic;
    f.job.allowDeletionsOnDestination = true;
    for (int i = 0; i < 3; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d0/f%1.txt").arg(i), "x", at(1000)));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 10000);
    QCOMPARE(EngineFixture::snapshot(f.destination.path("d0")).size(), 3);
    {
        ScopedTmpfs empty(f.source.path("d0"), 1 << 20);
        if (!empty.isMounted())
            QSKIP(qPrintable("no tmpfs: " + empty.error()));
        // Empty, then holding a file of its own: the backups of d0 stay,
        // nothing is asked, and a change beside it still arrives.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.noticeContains(f.source.path("d0") + " of the source is a mount point that lists nothing"),
            10000);
        QVERIFY(f.source.writeFile("d0/on-the-volume.txt", "v", at(2000)));
        QVERIFY(f.source.writeFile("beside.txt", "b", at(2000)));
        QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("beside.txt")), QByteArray("b"),
                                  15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            f.noticeContains(f.source.path("d0") + " of the source is now the mount point of another volume"),
            10000);
        QTest::qWait(1500);
        QCOMPARE(EngineFixture::snapshot(f.destination.path("d0")).size(), 3);
        QVERIFY(!QFile::exists(f.destination.path("d0/on-the-volume.txt")));
        QVERIFY(f.prompts.isEmpty());
    }
    QVERIFY(f.source.writeFile("after.txt", "a", at(3000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("after.txt")), QByteArray("a"), 15000);
    QTest::qWait(1500);
    QCOMPARE(EngineFixture::snapshot(f.destination.path("d0")).size(), 3);
    QVERIFY(f.prompts.isEmpty());
}

void tst_LocalPass::folderHoldingExcludedFilesIsNotProposed_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("fifo"); // a fifo in place of the excluded file
    QTest::newRow("one-way") << false << false;
    // Kept, the folder is not made again on the source either.
    QTest::newRow("two-way") << true << false;
    // The scan never lists a fifo: the folder could not be removed and was
    // proposed again at every pass.
    QTest::newRow("one-way, a fifo") << false << true;
}

void tst_LocalPass::folderHoldingExcludedFilesIsNotProposed()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, fifo);
    EngineFixture f;
    f.job.allowChangesBackToSource = twoWay;
    f.job.excludePatterns = true;
    f.job.excludePatternList = QStringList{QStringLiteral("*.tmp")};
    QVERIFY(f.source.writeFile("X/a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // A file the job leaves out appears in the destination's copy of X, and
    // X is deleted on the source.
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(f.destination.path("X/pipe")).constData(), 0600), 0);
    else
        QVERIFY(f.destination.writeFile("X/scratch.tmp", "kept", at(1500)));
    QVERIFY(QDir(f.source.path("X")).removeRecursively());

    for (int pass = 0; pass < 3; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        for (const DeleteRequest &r : f.answerPrompts(true))
            QVERIFY2(r.path != QLatin1String("X"), "the folder itself was proposed");
        f.onEngineThread([] {});
    }
    QVERIFY(!QFile::exists(f.destination.path("X/a.txt")));
    QVERIFY(!QFile::exists(f.source.path("X")));
    if (fifo)
        QVERIFY(QFileInfo(f.destination.path("X/pipe")).exists());
    else
        QCOMPARE(EngineFixture::read(f.destination.path("X/scratch.tmp")), QByteArray("kept"));
    // Said once, with the reason; never "never synced".
    QCOMPARE(f.details.filter(QStringLiteral("leaves out")).size(), 1);
    QCOMPARE(f.details.filter(QStringLiteral("not plain files")).size(), fifo ? 1 : 0);
    QVERIFY(f.details.filter(QStringLiteral("never synced")).isEmpty());
}

void tst_LocalPass::conflictNameTakenOnTheOtherSide()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // An edit on each side, and on the source a file that already has the
    // conflict name the destination's losing copy would get there.
    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), f.destination.root());
    QVERIFY(f.source.writeFile(name, "made by hand", at(1500)));
    QVERIFY(f.source.writeFile("doc.txt", "source edit", at(3000)));
    QVERIFY(f.destination.writeFile("doc.txt", "destination edit", at(2000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QCOMPARE(EngineFixture::read(f.source.path(name)), QByteArray("made by hand"));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("source edit"));
    QSet<QByteArray> kept;
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "doc"))
        kept << EngineFixture::read(f.source.path(copy));
    QVERIFY(kept.contains("destination edit"));
    QCOMPARE(f.differences(), QStringList());
}

void tst_LocalPass::leftoverTemporaryIsSwept()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    // The writer's id above any the kernel hands out: its process is gone.
    const QString leftover = TemporaryCopyPrefix + QStringLiteral("ffffffff00000001-a.txt");
    QVERIFY(f.destination.writeFile("sub/" + leftover, "half", at(1000)));
    QVERIFY(f.destination.writeFile(".TRASHBIN/1/" + leftover, "half", at(1000)));
    QVERIFY(f.source.writeFile(leftover, "half", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!QFile::exists(f.destination.path("sub/" + leftover)));
    QVERIFY(!QFile::exists(f.destination.path(".TRASHBIN/1/" + leftover)));
    QVERIFY(!QFile::exists(f.source.path(leftover)));
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("a"));
}

void tst_LocalPass::fullDestinationKeepsTheOldFile()
{
    TreeFixture mounts;
    QVERIFY(mounts.makeFolder("small"));
    ScopedTmpfs volume(mounts.path("small"), 256 << 10);
    if (!volume.isMounted())
        QSKIP(qPrintable("no tmpfs: " + volume.error()));
    EngineFixture f;
    f.job.destinationPath = mounts.path("small");
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 3;
    QVERIFY(f.source.writeFile("a.bin", QByteArray(16 << 10, 'a'), at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // The new version does not fit: the old one stays in place, nothing
    // half-written is left, and the next pass tries again.
    QVERIFY(f.source.writeFile("a.bin", QByteArray(1 << 20, 'b'), at(2000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.detailContains("Could not copy"));
    QCOMPARE(EngineFixture::read(mounts.path("small/a.bin")), QByteArray(16 << 10, 'a'));
    QDirIterator walk(mounts.path("small"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext())
        QVERIFY2(!isTemporaryCopyName(QFileInfo(walk.next()).fileName()), qPrintable(walk.filePath()));

    QVERIFY(f.source.writeFile("a.bin", QByteArray(32 << 10, 'c'), at(3000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(mounts.path("small/a.bin")), QByteArray(32 << 10, 'c'));
    QCOMPARE(FileUtils::lastModified(mounts.path("small/a.bin")).toSecsSinceEpoch(), qint64(3000));
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), mounts.path("small")), QStringList());
}

void tst_LocalPass::oneWayMakesNoFolderOnSource()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.destination.makeFolder("only-here/deeper"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!QFileInfo::exists(f.source.path("only-here")));
    QVERIFY(QFileInfo(f.destination.path("only-here/deeper")).isDir());
}

void tst_LocalPass::answerForEarlierFoldersIsRefused()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("x.txt", "x", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("x.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);
    DeleteRequest old = f.prompts.takeFirst();

    // Another destination that holds its own x.txt, synced once there.
    TreeFixture other;
    QVERIFY(other.writeFile("x.txt", "x", at(1000)));
    SyncEntry changed = f.job;
    changed.destinationPath = other.root();
    f.applySettings(changed);
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    old.skip = 0;
    f.answer(old);
    QCOMPARE(EngineFixture::read(other.path("x.txt")), QByteArray("x"));
}

void tst_LocalPass::folderSwappedForALinkDuringThePass()
{
    // While the copies run, the destination's folder d keeps trading places
    // with a link to a folder beside the roots. Not one file may land where
    // the link points, and once the swaps stop the next pass completes the
    // folder.
    EngineFixture f;
    TreeFixture outside;
    QVERIFY(outside.makeFolder("target"));
    QVERIFY(outside.makeSymLink("link", outside.path("target")));
    QVERIFY(f.source.writeFile("d/seed.txt", "seed", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < 3000; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d/f%1.txt").arg(i), "x", at(2000)));

    SwapLoop swap(f.destination.path("d"), outside.path("link"), 1000, 200);
    const int ends = f.passEnds.size();
    requestPass(f);
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > ends, 60000);
    swap.stop();
    QVERIFY(swap.swaps() > 0);
    QVERIFY(FileUtils::isSymLink(outside.path("link")));

    QCOMPARE(EngineFixture::snapshot(outside.path("target")), (QMap<QString, QByteArray>()));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
}

void tst_LocalPass::deletionNeverGoesThroughALinkSwappedIn()
{
    // While the answers are carried out, a folder of the deleted tree keeps
    // trading places with a link to a folder outside that holds files of the
    // same names, sizes and times: not one of those may be deleted.
    EngineFixture f;
    TreeFixture outside;
    QStringList names;
    for (int i = 0; i < 200; ++i) {
        const QString n = QStringLiteral("f%1.txt").arg(i);
        names << n;
        QVERIFY(f.source.writeFile("d/sub/inner/" + n, n.toUtf8(), at(1000)));
        QVERIFY(outside.writeFile("target/" + n, n.toUtf8(), at(1000)));
    }
    QVERIFY(outside.makeSymLink("link", outside.path("target")));
    QVERIFY(f.source.writeFile("d/keep.txt", "keep", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("d/sub"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!f.prompts.isEmpty());

    SwapLoop swap(f.destination.path("d/sub/inner"), outside.path("link"), 1000, 200);
    f.answerPrompts(true);
    swap.stop();

    for (const QString &n : names)
        QCOMPARE(EngineFixture::read(outside.path("target/" + n)), n.toUtf8());
    QCOMPARE(EngineFixture::read(f.destination.path("d/keep.txt")), QByteArray("keep"));
}

void tst_LocalPass::editMadeAfterTheScanIsKept_data()
{
    QTest::addColumn<bool>("toDestination");
    QTest::addColumn<int>("edit");
    // An edit in another second; one of the same size in the same second,
    // told only by the nanoseconds; one that a tool put in place by a rename
    // with the recorded time to the nanosecond (as rsync -t does), told only
    // by the inode.
    for (const bool toDestination : {true, false}) {
        const char *direction = toDestination ? "to the destination" : "to the source";
        QTest::addRow("a copy %s over an edit in another second", direction) << toDestination << 0;
        QTest::addRow("a copy %s over an edit in the same second", direction) << toDestination << 1;
        QTest::addRow("a copy %s over a file renamed in with the same time", direction) << toDestination << 2;
    }
}

void tst_LocalPass::editMadeAfterTheScanIsKept()
{
    // After the scan and before the copy, the user edits the receiving
    // side's file. The copy must not replace it; the next pass sees both
    // edits and keeps both.
    QFETCH(bool, toDestination);
    QFETCH(int, edit);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("a.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    TreeFixture &sending = toDestination ? f.source : f.destination;
    TreeFixture &receiving = toDestination ? f.destination : f.source;
    QVERIFY(sending.writeFile("a.txt", "sent", at(2000)));
    const QByteArray edited = edit == 0 ? "the user's edit" : "e1";
    bool done = false;
    auto makeEdit = [&] {
        if (edit == 0) {
            done = receiving.writeFile("a.txt", edited, at(3000));
        } else if (edit == 1) {
            done = receiving.writeFile("a.txt", edited) &&
                   FileTimes::setTimes(receiving.path("a.txt"), 1000, 500000000);
        } else {
            done = receiving.writeFile("a.new", edited, at(1000)) &&
                   ::rename(QFile::encodeName(receiving.path("a.new")).constData(),
                            QFile::encodeName(receiving.path("a.txt")).constData()) == 0;
        }
    };
    if (toDestination)
        f.faults->beforeUpload("a.txt", makeEdit);
    else
        f.faults->beforeDownload("a.txt", makeEdit);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(done);
    QCOMPARE(EngineFixture::read(receiving.path("a.txt")), edited);

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"sent", edited}));
    QCOMPARE(f.differences(), QStringList());
}

void tst_LocalPass::sameSecondRewriteOnWholeSecondTree_data()
{
    QTest::addColumn<bool>("sourceInWholeSeconds");
    QTest::addColumn<bool>("destinationInWholeSeconds");
    QTest::newRow("whole-second source") << true << false;
    QTest::newRow("whole-second destination") << false << true;
    QTest::newRow("both in whole seconds") << true << true;
}

namespace {

constexpr qint64 PassSecond = 1700000000;

qint64 passClock()
{
    return PassSecond;
}

} // namespace

// A one-way job: version A, then version B of the same size stamped in the
// second the first pass scanned and copied in (a rewrite made right after
// the pass). B reaches the destination on the next pass.
void tst_LocalPass::sameSecondRewriteOnWholeSecondTree()
{
    QFETCH(bool, sourceInWholeSeconds);
    QFETCH(bool, destinationInWholeSeconds);
    EngineFixture f;
    QSet<QString> wholeSecondRoots;
    if (sourceInWholeSeconds)
        wholeSecondRoots << f.source.root();
    if (destinationInWholeSeconds)
        wholeSecondRoots << f.destination.root();
    coreTestKnobs().wholeSecondRoots.set(wholeSecondRoots);
    coreTestKnobs().clock.store(passClock);
    auto cleanup = qScopeGuard([] {
        coreTestKnobs().wholeSecondRoots.set({});
        coreTestKnobs().clock.store(nullptr);
    });
    QVERIFY(f.source.writeFile("a.txt", "version A", TreeFixture::utc(PassSecond, 100)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("version A"));

    QVERIFY(f.source.writeFile("a.txt", "version B", TreeFixture::utc(PassSecond, 900)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("version B"));
    // A destination that keeps whole seconds cannot tell the copy of A it
    // received in that second from an edit made there after it: it may keep
    // A under a conflict name, never anything else.
    const QStringList copies = EngineFixture::conflictCopies(f.destination.root(), "a");
    for (const QString &copy : copies)
        QCOMPARE(EngineFixture::read(f.destination.path(copy)), QByteArray("version A"));
    if (!destinationInWholeSeconds)
        QCOMPARE(f.differences(), QStringList());
}

QTEST_GUILESS_MAIN(tst_LocalPass)
// A link is carried as a link, with its own time: it must be compared by
// that time too, or a link to a folder goes back and forth on every pass,
// with a trash version each time.
void tst_LocalPass::folderLinkSettlesAfterOnePass()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.keepVersionsOnSource = f.job.keepVersionsOnDestination = true;
    f.job.sourceVersions = f.job.destinationVersions = 5;
    QVERIFY(f.source.writeFile("real/x.txt", "x", at(1000)));
    QVERIFY(f.source.makeSymLink("ln", "real"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(FileUtils::isSymLink(f.destination.path("ln")));
    // A folder's time moves when anything is written in it, on each side
    // at its own moment.
    QVERIFY(f.source.writeFile("real/y.txt", "y", at(2000)));
    QVERIFY(FileTimes::setTimes(f.source.path("real"), 5000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY2(!f.detailContains("ln"), qPrintable(f.details.join('\n')));
    for (const TreeFixture *tree : {&f.source, &f.destination}) {
        QDirIterator walk(tree->path(TrashFolderName), QDir::Files | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
        QVERIFY2(!walk.hasNext(), qPrintable(walk.hasNext() ? walk.next() : QString()));
    }
    QCOMPARE(FileUtils::isSymLink(f.source.path("ln")), true);
    QCOMPARE(f.differences(), QStringList());
}

// Two names whose bytes are not UTF-8 decode to one text: as one key they
// failed on every pass. They are left out, named on the page, and the rest
// of the tree syncs.
void tst_LocalPass::namesNotInTheEncodingAreLeftOut()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("ok.txt", "ok", at(1000)));
    QVERIFY(f.source.makeFolder("sub"));
    for (const char *name : {"/caf\xe9.txt", "/sub/caf\xe8.txt", "/sub/caf\xe9.txt"}) {
        const QByteArray path = QFile::encodeName(f.source.root()) + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(::write(fd, "x", 1) == 1);
        ::close(fd);
    }
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY2(!f.detailContains("Could not copy"), qPrintable(f.details.join('\n')));
    QVERIFY(f.noticeContains("not valid in the file-name encoding"));
    QVERIFY(f.noticeContains(f.source.root() + "/sub/caf"));
    QCOMPARE(EngineFixture::read(f.destination.path("ok.txt")), QByteArray("ok"));
    QCOMPARE(QDir(f.destination.path("sub")).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(f.prompts.isEmpty());
}

// The copy workers share the list by folders and, near a batch's end, by
// pieces of one: folders of one file and of thousands, files at the root,
// a batch that ends inside a folder and copies both ways each arrive once,
// and the next pass has nothing to copy.
void tst_LocalPass::everyFileCopiedOnceWhateverItsFolder()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    const QList<QPair<QString, int>> folders = {{"", 3},      {"a", 1},      {"a/b", 2},
                                                {"a/b/c", 7}, {"big", 3000}, {"d", 50},
                                                {"e/f", 300}, {"g", 900},    {"h/i/j/k", 1}};
    int made = 0;
    for (const auto &folder : folders) {
        for (int i = 0; i < folder.second; ++i) {
            const QString name = (folder.first.isEmpty() ? QString() : folder.first + '/') +
                                 QStringLiteral("f%1.txt").arg(made++);
            QVERIFY(f.source.writeFile(name, name.toUtf8(), at(1000 + made)));
        }
    }
    for (int i = 0; i < 40; ++i) {
        QVERIFY(f.destination.writeFile(QStringLiteral("d/back%1.txt").arg(i), "back", at(5000)));
        QVERIFY(f.destination.writeFile(QStringLiteral("only-there/t%1.txt").arg(i), "there", at(5000)));
    }
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY2(!f.detailContains("Could not copy"), qPrintable(f.details.mid(0, 20).join('\n')));
    QCOMPARE(EngineFixture::contentDifferences(f.source.root(), f.destination.root()), QStringList());

    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY2(!f.detailContains("Copy "), qPrintable(f.details.mid(0, 20).join('\n')));
}

// With versions kept the copies and the removals still run on the workers:
// files in many folders, replaced three times and then deleted, each keep
// their own versions in order, none lost and none taken for another's,
// while the first copy and the answers run on several threads.
void tst_LocalPass::versionsKeptOnTheWorkers()
{
    EngineFixture f;
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 3;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(LocalSide(f.job, LocalSide::Destination).copyWorkers(true) > 1 || Processors::usable() < 2);
    QStringList names;
    for (int i = 0; i < 240; ++i)
        names << QStringLiteral("d%1/e%2/f%3.txt").arg(i % 6).arg(i % 4).arg(i);
    names << QStringLiteral("top.txt");
    auto content = [](const QString &name, int round) { return (name + QString::number(round)).toUtf8(); };
    for (const QString &name : qAsConst(names))
        QVERIFY(f.source.writeFile(name, content(name, 0), at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // A first copy replaces nothing, so nothing went into the trash.
    QDirIterator none(f.destination.path(TrashFolderName), QDir::Files | QDir::Hidden,
                      QDirIterator::Subdirectories);
    QVERIFY2(!none.hasNext(), qPrintable(none.hasNext() ? none.next() : QString()));
    for (int round = 1; round <= 4; ++round) {
        for (const QString &name : qAsConst(names))
            QVERIFY(f.source.writeFile(name, content(name, round), at(1000 + 100 * round)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    QVERIFY2(!f.detailContains("Could not copy"), qPrintable(f.details.mid(0, 20).join('\n')));
    for (const QString &name : qAsConst(names)) {
        QCOMPARE(EngineFixture::read(f.destination.path(name)), content(name, 4));
        for (int version = 1; version <= 3; ++version)
            QCOMPARE(EngineFixture::read(f.destination.path(
                         QStringLiteral("%1/%2/%3").arg(TrashFolderName).arg(version).arg(name))),
                     content(name, 4 - version));
    }

    for (const QString &name : qAsConst(names))
        QVERIFY(f.source.remove(name));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.answerPrompts(true);
    QVERIFY2(!f.detailContains("Could not delete"), qPrintable(f.details.mid(0, 20).join('\n')));
    for (const QString &name : qAsConst(names)) {
        QVERIFY(!QFileInfo::exists(f.destination.path(name)));
        for (int version = 1; version <= 3; ++version)
            QCOMPARE(EngineFixture::read(f.destination.path(
                         QStringLiteral("%1/%2/%3").arg(TrashFolderName).arg(version).arg(name))),
                     content(name, 5 - version));
    }
}

// Both sides rewritten since the last pass to other bytes of the same size,
// stamped with the same time to the nanosecond (two edits in one tick of the
// file system's clock): the bytes decide, and the record names the pair
// only once the pass has seen it equal.
void tst_LocalPass::editsOfOneSizeAndTimeOnBothSides()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("db.bin", "base", at(1000)));
    QVERIFY(f.source.writeFile("same.bin", "base", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    const struct
    {
        const char *name;
        QByteArray source, destination;
    } edits[] = {{"db.bin", "SRC!", "DST!"}, {"same.bin", "SAME", "SAME"}};
    for (const auto &e : edits) {
        QVERIFY(f.source.writeFile(e.name, e.source));
        QVERIFY(f.destination.writeFile(e.name, e.destination));
        QVERIFY(FileTimes::setTimes(f.source.path(e.name), 5000, 123456789L));
        QVERIFY(FileTimes::setTimes(f.destination.path(e.name), 5000, 123456789L));
    }
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
    const QStringList copies = EngineFixture::conflictCopies(f.destination.root(), "db");
    QCOMPARE(copies.size(), 1);
    const QSet<QByteArray> kept{EngineFixture::read(f.destination.path("db.bin")),
                                EngineFixture::read(f.destination.path(copies.first()))};
    QCOMPARE(kept, (QSet<QByteArray>{"SRC!", "DST!"}));
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), "same").isEmpty());
    QVERIFY(EngineFixture::conflictCopies(f.destination.root(), "same").isEmpty());

    // Nothing is left to do, and nothing is read again.
    const auto before = EngineFixture::snapshot(f.source.root());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::snapshot(f.source.root()), before);
    QCOMPARE(f.differences(), QStringList());
}

#include "tst_localpass.moc"
