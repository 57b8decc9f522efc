// Full passes of a local-folder job on the engine's own thread: first pass,
// conflicts, versions, deletion proposals, the baseline kept between passes
// and across new settings, failed copies and renames, and the damaged state
// file.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"

#include "core/FileUtils.h"

#include <QtTest>

// Drives a sync job on real folder trees and checks what each pass leaves behind. A test builds
// its own fixture, sets the job up, fills the trees with files of fixed modification times, calls
// start() and then runs passes. The first pass normally sets the baseline, and the edits,
// deletions or injected faults that follow are judged against it. Results are read from the files
// on both sides, the collected deletion prompts and messages, and the state file. Job settings are
// made before start(); later ones go through applySettings().
class tst_DirectPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstPassCopiesBothWaysWithoutPrompts();
    void editOnBothSidesKeepsConflictCopy();
    void oneWayLeavesNewerDestinationAlone();
    void oneWayCopiesEditDeletedOnDestination();
    void deletionAfterSyncIsProposedAndKept();
    void deniedDeletionIsNotCopiedBack();
    void versionsKeepOldFileOnlyAfterGoodCopy();
    void failedCopyIsRetried();
    void failedConflictRenameSkipsOverwrite();
    void fileWhereFolderGoesIsReported();
    void stopDuringTransferKeepsBaseline();
    void newSettingsKeepBaseline();
    void otherFoldersDropBaseline();
    void damagedStateFileIsKeptAside();
};

namespace {

// Gives files exact times, so which side is newer never depends on the clock or on how fast the
// test runs: at(2000) is always the newer of it and at(1000).
QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// Looks only at the files directly in root, so for a nested file the caller passes its folder, as
// with "d" below. base is the name without its extension. The bracket is part of the prefix, so
// "doc" does not match a conflict copy of "document.txt". A folder that does not exist gives an
// empty list and so false.
bool hasConflictCopy(const QString &root, const QString &base)
{
    const QStringList names = QDir(root).entryList(QDir::Files);
    for (const QString &n : names) {
        if (n.startsWith(base + QLatin1String("(conflicted copy of ")))
            return true;
    }
    return false;
}

} // namespace

void tst_DirectPass::initTestCase()
{
    registerSyncTypes();
    // Both names become part of the AppLocalDataLocation path. damagedStateFileIsKeptAside builds
    // the state file's path from it, so they must be set before any test runs.
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_DirectPass::firstPassCopiesBothWaysWithoutPrompts()
{
    EngineFixture f;
    // Makes the job two-way. The tests that leave this line out rely on the job being one-way
    // without it.
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("only-src.txt", "s", at(1000)));
    QVERIFY(f.source.writeFile("sub/deep/a.txt", "a", at(1000)));
    QVERIFY(f.destination.writeFile("only-dst.txt", "d", at(1000)));
    QVERIFY(f.source.writeFile("both.txt", "older", at(1000)));
    QVERIFY(f.destination.writeFile("both.txt", "newer", at(2000)));
    // No file copy would create this folder on the source as a side effect.
    QVERIFY(f.destination.makeFolder("empty-dst"));
    QVERIFY(f.start());

    // runPass() returns the state the pass ended in as an int, and QCOMPARE wants both sides of
    // one type, hence the cast.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
    // The copy must carry the time of the original, 2000, and not the moment of copying.
    QCOMPARE(FileUtils::lastModified(f.source.path("both.txt")).toSecsSinceEpoch(), 2000);
    QCOMPARE(EngineFixture::read(f.source.path("both.txt")), QByteArray("newer"));
    // Without a baseline two different files at one path are a conflict:
    // the older one is kept under its conflict name.
    QVERIFY(hasConflictCopy(f.source.root(), "both"));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(QFile::exists(f.engine()->stateFile()));

    // A second pass with no change does nothing.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // These are the counts of the last comparison; all at zero means that the second pass found
    // nothing to do.
    for (int n : f.engine()->lastComparisonCounts())
        QCOMPARE(n, 0);
}

// Both sides differ from the baseline's v1. The source edit is newer, 3000 against 2000, so it
// takes the name, and the destination's edit is renamed where it lies.
void tst_DirectPass::editOnBothSidesKeepsConflictCopy()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "source edit", at(3000)));
    QVERIFY(f.destination.writeFile("doc.txt", "destination edit!", at(2000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("source edit"));
    QVERIFY(hasConflictCopy(f.destination.root(), "doc"));
    // No difference also means that the conflict copy, made on the destination, reached the source
    // within the same pass.
    QCOMPARE(f.differences(), QStringList());
    QVERIFY(f.prompts.isEmpty());
}

// The destination's file is newer, 3000 against 2000. One-way, it may neither be overwritten by
// the older source nor go back to the source, so the two sides stay different.
void tst_DirectPass::oneWayLeavesNewerDestinationAlone()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.writeFile("doc.txt", "source", at(2000)));
    QVERIFY(f.destination.writeFile("doc.txt", "destination", at(3000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("source"));
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("destination"));
    QVERIFY(!hasConflictCopy(f.source.root(), "doc"));
    // Stable: the next pass changes nothing either.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("destination"));
}

// The source edit at 2000 is later than the synced v1 at 1000, so it outweighs the deletion on the
// destination: the file is copied again and nobody is asked.
void tst_DirectPass::oneWayCopiesEditDeletedOnDestination()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    // Keeps the destination from being empty once doc.txt is removed, so the pass sees one missing
    // file and not a whole side gone.
    QVERIFY(f.source.writeFile("stay.txt", "s", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.writeFile("doc.txt", "v2", at(2000)));
    QVERIFY(f.destination.remove("doc.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("v2"));
    QVERIFY(f.prompts.isEmpty());
}

void tst_DirectPass::deletionAfterSyncIsProposedAndKept()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("gone.txt", "x", at(1000)));
    QVERIFY(f.source.writeFile("keep.txt", "k", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // Synced in the first pass (its mark was "new"), deleted afterwards.
    QVERIFY(f.source.remove("gone.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);
    const DeleteRequest r = f.prompts.first();
    QCOMPARE(r.path, QString("gone.txt"));
    QCOMPARE(r.type, int(DeleteRequest::File));
    // The source copy is already gone, so the deletion is proposed for the destination.
    QCOMPARE(r.onDestination, 1);
    QCOMPARE(r.skip, 1);
    // A proposal alone deletes nothing; the file stays until the answer comes.
    QVERIFY(QFile::exists(f.destination.path("gone.txt")));

    // Unanswered, it is proposed again and never copied back to the source.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // prompts collects over all passes: one from the pass before and one from this pass make 2.
    QCOMPARE(f.prompts.size(), 2);
    QVERIFY(!QFile::exists(f.source.path("gone.txt")));

    f.answerPrompts(true);
    QVERIFY(!QFile::exists(f.destination.path("gone.txt")));
    QCOMPARE(f.differences(), QStringList());
    Folder onDisk;
    // Reads the state file into a Folder of the test's own, so the check covers what was saved and
    // not just what the engine holds in memory. A result of 0 means it could be read.
    QCOMPARE(onDisk.readState(f.engine()->stateFile(), false), 0);
    QVERIFY(!onDisk.files.contains("gone.txt"));
    QVERIFY(onDisk.files.contains("keep.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // Still 2: with gone.txt out of the baseline there is nothing left to propose.
    QCOMPARE(f.prompts.size(), 2);
}

void tst_DirectPass::deniedDeletionIsNotCopiedBack()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.destination.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.destination.writeFile("stay.txt", "s", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.destination.remove("a.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);
    // The mirror case: the file was deleted on the destination, so the proposal is for the source
    // copy.
    QCOMPARE(f.prompts.first().onDestination, 0);
    f.answerPrompts(false);
    QVERIFY(QFile::exists(f.source.path("a.txt")));
    // A denial keeps the source file but does not settle the matter. The next pass neither
    // restores the file on the destination nor forgets the deletion; it asks again, which makes 1
    // + 1 = 2 prompts.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!QFile::exists(f.destination.path("a.txt")));
    QCOMPARE(f.prompts.size(), 2);
}

void tst_DirectPass::versionsKeepOldFileOnlyAfterGoodCopy()
{
    EngineFixture f;
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 3;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "v2", at(2000)));
    f.faults->failUpload("doc.txt", FileUtils::CopyWriteError);
    // A single failed copy does not fail the pass, which still ends Idle. The tests therefore have
    // to look at the files and messages to see the failure.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // The failed copy left the old file where it was, not in the trash.
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("v1"));
    QVERIFY(!QFile::exists(f.destination.path(".TRASHBIN/1/doc.txt")));

    f.faults->clear();
    // With the fault gone the same edit is tried again without a new change. Only now does v1 move
    // to the trash, as v2 takes its place.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("v2"));
    QCOMPARE(EngineFixture::read(f.destination.path(".TRASHBIN/1/doc.txt")), QByteArray("v1"));
    QVERIFY(f.prompts.isEmpty());
}

void tst_DirectPass::failedCopyIsRetried()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("new.txt", "n", at(1000)));
    QVERIFY(f.source.writeFile("edit.txt", "e1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // A real failure: nothing can be created in the destination folder.
    QVERIFY(f.source.writeFile("edit.txt", "e2", at(2000)));
    QVERIFY(f.source.writeFile("later.txt", "l", at(1000)));
    QVERIFY(f.setImmutable(f.destination.root(), true));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!f.details.filter("Could not copy").isEmpty());
    QCOMPARE(EngineFixture::read(f.destination.path("edit.txt")), QByteArray("e1"));
    QVERIFY(f.setImmutable(f.destination.root(), false));

    // The failed files are not in the baseline: the next pass copies them,
    // and the old destination copy is never taken for the newer one.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.differences(), QStringList());
    // Checks the direction of the copy. If the failed pass had recorded e2 as synced, the
    // destination's e1 would look like a change made since, and in a two-way job it could replace
    // the user's edit.
    QCOMPARE(EngineFixture::read(f.source.path("edit.txt")), QByteArray("e2"));
    QVERIFY(f.prompts.isEmpty());
}

// The destination's edit must be renamed before the newer source edit is written over it. If the
// rename fails, the overwrite has to be skipped too, or the destination's edit would be lost.
void tst_DirectPass::failedConflictRenameSkipsOverwrite()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("d/doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.writeFile("d/doc.txt", "source edit", at(3000)));
    QVERIFY(f.destination.writeFile("d/doc.txt", "destination edit", at(2000)));

    // Only the subfolder is locked, which is why the file lies in d and not at the top.
    QVERIFY(f.setImmutable(f.destination.path("d"), true));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("d/doc.txt")), QByteArray("destination edit"));
    QCOMPARE(EngineFixture::read(f.source.path("d/doc.txt")), QByteArray("source edit"));
    QVERIFY(f.setImmutable(f.destination.path("d"), false));

    // Retried: both edits survive, the newer one under the name.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.destination.path("d/doc.txt")), QByteArray("source edit"));
    QVERIFY(hasConflictCopy(f.destination.path("d"), "doc"));
    QCOMPARE(f.differences(), QStringList());
}

void tst_DirectPass::fileWhereFolderGoesIsReported()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("d/x.txt", "x", at(1000)));
    QVERIFY(f.destination.writeFile("d", "a file", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // The folder could not be made: said, and not recorded as made, so the
    // baseline never claims a folder that the destination does not hold.
    QVERIFY(f.detailContains("Could not make the folder d"));
    QCOMPARE(EngineFixture::read(f.destination.path("d")), QByteArray("a file"));
    // The database belongs to the engine's thread, so it is read there. A failing QVERIFY returns
    // from the lambda only, not from the test, though the failure is still recorded.
    f.onEngineThread([&] { QVERIFY(!f.engine()->destinationDatabase()->folders.contains("d")); });
}

void tst_DirectPass::stopDuringTransferKeepsBaseline()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // Kept as raw bytes, so the comparison at the end notices any rewrite that changes the state
    // file's content.
    const QByteArray baseline = EngineFixture::read(f.engine()->stateFile());

    // A copy that never ends: the end of the job still reaches the pass.
    QVERIFY(f.source.writeFile("a.txt", "a2", at(2000)));
    f.faults->hangUpload("a.txt");
    // runPass() waits for the end of the pass, and this one does not end by itself. The queued
    // call returns at once and leaves the test free to ask for the stop.
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
    // The stop must arrive during the copy; without this wait it could come before the copy has
    // begun.
    QTRY_VERIFY(f.faults->hanging());
    f.engine()->requestStop();
    // The first pass ended once, so the second entry belongs to the interrupted one.
    QTRY_COMPARE(f.passEnds.size(), 2);
    QCOMPARE(f.passEnds.last(), int(EngineState::Stopped));
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("a"));
    QCOMPARE(EngineFixture::read(f.engine()->stateFile()), baseline);
}

void tst_DirectPass::newSettingsKeepBaseline()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "source edit", at(2000)));
    QVERIFY(f.destination.writeFile("doc.txt", "destination edit", at(3000)));
    QVERIFY(f.source.writeFile("fresh.txt", "f", at(1000)));
    // The folders stay the same; only the name and a version count change, and neither may cost
    // the job its baseline.
    SyncEntry changed = f.job;
    changed.name = QStringLiteral("renamed job");
    changed.sourceVersions = 2;
    f.applySettings(changed);

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(hasConflictCopy(f.source.root(), "doc"));
    // The destination edit wins, 3000 against 2000, so the conflict copy lies on the source this
    // time.
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("destination edit"));
    QCOMPARE(EngineFixture::read(f.destination.path("fresh.txt")), QByteArray("f"));
    QCOMPARE(f.differences(), QStringList());
}

void tst_DirectPass::otherFoldersDropBaseline()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    TreeFixture other;
    QVERIFY(other.writeFile("b.txt", "b", at(1000)));
    SyncEntry changed = f.job;
    // The copied entry keeps the job's id, which names the state file, so the changed path alone
    // must make the old baseline void. Judged by that baseline, a.txt would be missing from the
    // new destination and look deleted.
    changed.destinationPath = other.root();
    f.applySettings(changed);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // A first pass of a new pair: copies both ways, nothing proposed.
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(QFile::exists(other.path("a.txt")));
    QVERIFY(QFile::exists(f.source.path("b.txt")));
}

void tst_DirectPass::damagedStateFileIsKeptAside()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.destination.writeFile("b.txt", "b", at(1000)));
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // QFile::open does not create missing folders, and the damaged file has to be in place before
    // start().
    QVERIFY(QDir().mkpath(dataFolder));
    // Must be the very path the engine uses, the job's id plus ".sync", or the damaged file would
    // go unnoticed.
    const QString statePath = dataFolder + "/" + f.job.id.toString() + ".sync";
    QFile damaged(statePath);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // The length is given because the data starts with zero bytes, where a plain C string would
    // end: 4 bytes and the 7 letters make 11. The escape \x01 stops before the g, as g is no hex
    // digit.
    damaged.write("\x00\x00\x00\x01garbage", 11);
    damaged.close();

    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(statePath + ".damaged"), QByteArray("\x00\x00\x00\x01garbage", 11));
    QTRY_VERIFY(!f.details.filter("could not be read").isEmpty());
    // QTRY_VERIFY_WITH_TIMEOUT calls this again until it returns true, since the notice may arrive
    // after the pass has ended.
    auto shown = [&f] {
        for (const auto &n : qAsConst(f.notices)) {
            if (n.first == 1 && n.second.contains("could not be read"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown(), 10000);
    // Run as a first pass: copies, nothing proposed.
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(QFile::exists(f.destination.path("a.txt")));
    Folder onDisk;
    // The damaged file was moved aside, so a readable state at the old path was written by this
    // pass.
    QCOMPARE(onDisk.readState(statePath, false), 0);
    QVERIFY(onDisk.files.contains("a.txt"));
}

// The tests need an event loop for queued calls and waiting but no window, so they also run
// without a display.
QTEST_GUILESS_MAIN(tst_DirectPass)
#include "tst_directpass.moc"
