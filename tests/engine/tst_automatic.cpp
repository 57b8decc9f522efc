// Automatic jobs between local folders and onto a flash drive: every change
// reaches the other side without a pass, deletions included where the job
// allows them, and nothing that only looks like a change (a drive that left,
// a folder that could not be listed, a version edited on both sides, a copy
// that failed, a volume unmounted from a folder of the source) costs data on
// either side. Also a job onto a vault, which takes the source's changes one
// by one.

#include "core/CoreTestKnobs.h"
#include "engine/SyncEngine.h"
#include "platform/PlatformTestKnobs.h"
#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"
#include "support/ResultNames.h"

#include "core/FileUtils.h"
#include "core/StateJournal.h"
#include "core/USB.h"
#include "platform/FileTimes.h"
#include "platform/TreeWatcher.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/VaultFixture.h"

#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>

class tst_Automatic : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sourceChangesReachDestination();
    void lastSyncedMovesWithCarriedChanges();
    void reportsAddToTheJournal();
    void destinationChangesReachSource_data();
    void destinationChangesReachSource();
    void deletionsFollowTheSwitch();
    void typeChangesAreCarried_data();
    void typeChangesAreCarried();
    void emptiedSourceAsksOnce();
    void overwrittenVersionIsKept();
    void failedCopyKeepsLiveFile();
    void failedCopyIsRetriedAndReported();
    void editOnBothSidesKeepsConflictCopy();
    void rewritesWithinOneSecondEndWithTheLast();
    void editsOfOneSizeAndTimeOnBothSides();
    void oneWayKeepsAnEarlierDestinationEdit();
    void deletionOfEditedFileKeepsIt();
    void unreadableFolderDeletesNothing();
    void watchLimitIsSaidOnce();
    void unpluggedDriveDeletesNothing();
    void volumeUnmountedBelowTheSourceDeletesNothing();
    void copyIntoAVolumeUnmountedMeanwhileIsNotRecorded();
    void sideThatCannotTellStopsTheReport();
    void vaultTakesSingleChanges();
};

namespace {

// The device of a folder as the mount table names it: a volume of the fake
// drive table must be the one the folder lies on.
QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

const int Settle = 8000;

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// Starts an automatic job and waits for its first pass.
bool startAutomatic(EngineFixture &f)
{
    f.job.trigger = SyncTrigger::Automatic;
    if (!f.start())
        return false;
    return QTest::qWaitFor([&f] { return f.passEnds.contains(EngineState::Idle); }, 10000);
}

// A change written in place: same size, new content, time left alone.
bool rewriteInPlace(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    return file.write(content) == content.size();
}

} // namespace

void tst_Automatic::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_Automatic::cleanup()
{
    coreTestKnobs().failingListings.set({});
    USB::setVolumeSource(nullptr);
    platformTestKnobs().watchLimit.store(-1);
    SyncEngine::setStateWriteLimits({});
}

void tst_Automatic::sourceChangesReachDestination()
{
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("keep.txt", "keep", at(1000)));
    QVERIFY(f.source.writeFile("edit.txt", "old!", at(1000)));
    QVERIFY(f.source.writeFile("touch.txt", "t", at(1000)));
    QVERIFY(f.source.writeFile("gone.txt", "gone", at(1000)));
    QVERIFY(f.source.writeFile("old/inner.txt", "inner", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(f.differences(), QStringList());

    QVERIFY(f.source.writeFile("new/deep/er/file.txt", "new", at(2000)));
    // Edits that change neither the size nor, until the write ends, the
    // second: notices of writes in place must reach the rescan.
    QVERIFY(rewriteInPlace(f.source.path("edit.txt"), "new!"));
    QVERIFY(f.source.setModified("touch.txt", at(3000)));
    QVERIFY(f.source.remove("gone.txt"));
    QVERIFY(f.source.remove("old"));
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    QVERIFY(QFileInfo(f.destination.path("new/deep/er")).isDir());
    QCOMPARE(QFileInfo(f.destination.path("touch.txt")).lastModified().toUTC(), at(3000));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.passEnds.size(), 1);
}

// A change report costs its records in the journal, not the whole state
// file; the whole file is written at the end (holding every change the
// reports carried), once the journal holds enough records, and once its
// oldest is old enough.
void tst_Automatic::reportsAddToTheJournal()
{
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("keep.txt", "keep", at(1000)));
    QVERIFY(f.source.writeFile("d/x.txt", "x", at(1000)));
    QVERIFY(f.source.writeFile("d/y.txt", "y", at(1000)));
    QVERIFY(startAutomatic(f));
    const QString state = f.engine()->stateFile();
    const QString journal = StateJournal::pathFor(state);
    const StateJournal::Identity written = StateJournal::identityOf(state);
    QVERIFY(written.size > 0);
    // One change at a time, each recorded ("Last synced" moves) before the
    // next.
    const auto carried = [&f](const std::function<bool()> &change) {
        const int shown = f.lastSyncs.size();
        return change() && QTest::qWaitFor([&] { return f.lastSyncs.size() > shown; }, Settle);
    };
    const auto restartAutomatic = [&f] {
        const int ends = f.passEnds.size();
        return f.start() && QTest::qWaitFor([&] { return f.passEnds.size() > ends; }, 10000) &&
               f.passEnds.last() == EngineState::Idle;
    };
    qint64 journalSize = 0;
    const std::function<bool()> changes[] = {
        [&] { return f.source.writeFile("n.txt", "new", at(2000)); },
        [&] { return f.source.writeFile("keep.txt", "kept longer", at(3000)); },
        [&] { return f.source.remove("d"); },
        [&] { return f.source.writeFile("e/z.txt", "z", at(4000)); },
    };
    for (const auto &change : changes) {
        QVERIFY(carried(change));
        QCOMPARE(StateJournal::identityOf(state), written);
        QVERIFY(QFileInfo(journal).size() > journalSize);
        journalSize = QFileInfo(journal).size();
    }
    QCOMPARE(f.differences(), QStringList());
    // The engine's end writes the whole file, which holds every change.
    f.stop();
    QVERIFY(StateJournal::identityOf(state) != written);
    QVERIFY(StateJournal::read(state, StateJournal::identityOf(state)).isEmpty());
    Folder onDisk;
    QCOMPARE(onDisk.readState(state, false), 0);
    const QStringList files = onDisk.files.keys();
    const QStringList folders = onDisk.folders.keys();
    QCOMPARE(QSet<QString>(files.begin(), files.end()), (QSet<QString>{"keep.txt", "n.txt", "e/z.txt"}));
    QCOMPARE(onDisk.files.value("keep.txt").size, qint64(11));
    QCOMPARE(QSet<QString>(folders.begin(), folders.end()), QSet<QString>{"e"});

    // After eight records (a copy's and its settled record each), and once
    // the oldest record is a second old.
    SyncEngine::setStateWriteLimits({8, qint64(4) << 20, 3600 * 1000});
    QVERIFY(restartAutomatic());
    const StateJournal::Identity restarted = StateJournal::identityOf(state);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(carried([&] { return f.source.writeFile(QStringLiteral("c%1.txt").arg(i), "c"); }));
        QCOMPARE(StateJournal::identityOf(state) == restarted, i < 3);
    }
    QVERIFY(StateJournal::read(state, StateJournal::identityOf(state)).isEmpty());
    f.stop();
    SyncEngine::setStateWriteLimits({4096, qint64(4) << 20, 1000});
    QVERIFY(restartAutomatic());
    const StateJournal::Identity aged = StateJournal::identityOf(state);
    QVERIFY(carried([&] { return f.source.writeFile("late.txt", "late"); }));
    QCOMPARE(StateJournal::identityOf(state), aged);
    QTRY_VERIFY_WITH_TIMEOUT(StateJournal::identityOf(state) != aged, 5000);
    QVERIFY(StateJournal::read(state, StateJournal::identityOf(state)).isEmpty());
    QCOMPARE(f.differences(), QStringList());
}

// The page's "Last synced" of an automatic job tells when it last carried a
// change, not when its first pass ended.
void tst_Automatic::lastSyncedMovesWithCarriedChanges()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(startAutomatic(f));
    QTRY_VERIFY(!f.lastSyncs.isEmpty() && !f.lastSyncs.last().isEmpty());
    const QDateTime firstPass = QDateTime::fromString(f.lastSyncs.last(), Qt::TextDate);
    QVERIFY(firstPass.isValid());

    // Each change a second later than the last shown, as the page shows seconds.
    const auto carried = [&f](TreeFixture &side, const QString &name) {
        QTest::qWait(1100);
        const int shown = f.lastSyncs.size();
        const QDateTime changed = QDateTime::currentDateTime().addMSecs(-999);
        if (!side.writeFile(name, "x"))
            return false;
        if (!QTest::qWaitFor([&] { return f.lastSyncs.size() > shown; }, Settle))
            return false;
        const QDateTime last = QDateTime::fromString(f.lastSyncs.last(), Qt::TextDate);
        return f.differences().isEmpty() && last >= changed;
    };
    QVERIFY(carried(f.source, "from-source.txt"));
    QVERIFY(carried(f.destination, "from-destination.txt"));
    QCOMPARE(f.passEnds.size(), 1);
}

void tst_Automatic::destinationChangesReachSource_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("versionsOnSource");
    // One-way jobs must leave the source alone whatever the destination does.
    QTest::newRow("one-way") << false << false;
    QTest::newRow("two-way") << true << false;
    QTest::newRow("two-way, versions on the source") << true << true;
}

void tst_Automatic::destinationChangesReachSource()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, versionsOnSource);
    EngineFixture f;
    f.job.allowChangesBackToSource = twoWay;
    f.job.keepVersionsOnSource = versionsOnSource;
    f.job.sourceVersions = 2;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("b.txt", "b", at(1000)));
    QVERIFY(startAutomatic(f));

    QVERIFY(f.destination.writeFile("d/new.txt", "new", at(2000)));
    QVERIFY(f.destination.writeFile("a.txt", "a2", at(2000)));
    QVERIFY(f.destination.remove("b.txt"));
    if (twoWay) {
        QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
        QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("a2"));
        QVERIFY(!QFileInfo::exists(f.source.path("b.txt")));
        QCOMPARE(QFileInfo::exists(f.source.path(".TRASHBIN/1/b.txt")), versionsOnSource);
        QCOMPARE(EngineFixture::read(f.source.path(".TRASHBIN/1/a.txt")),
                 versionsOnSource ? QByteArray("a") : QByteArray());
    } else {
        QTest::qWait(2500);
        QCOMPARE(EngineFixture::snapshot(f.source.root()).keys(), QStringList({"a.txt", "b.txt"}));
        QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("a"));
    }
    QVERIFY(f.prompts.isEmpty());
}

void tst_Automatic::deletionsFollowTheSwitch()
{
    // Deletions on the source reach the destination only when the job allows
    // them; those on the destination of a two-way job always reach the source.
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = false;
    QVERIFY(f.source.writeFile("s.txt", "s", at(1000)));
    QVERIFY(f.source.writeFile("d.txt", "d", at(1000)));
    QVERIFY(startAutomatic(f));

    QVERIFY(f.source.remove("s.txt"));
    QVERIFY(f.destination.remove("d.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(f.source.path("d.txt")), Settle);
    QTest::qWait(1500);
    QCOMPARE(EngineFixture::read(f.destination.path("s.txt")), QByteArray("s"));
    QVERIFY(f.prompts.isEmpty());
}

void tst_Automatic::typeChangesAreCarried_data()
{
    QTest::addColumn<bool>("onDestination");
    QTest::newRow("on the source") << false;
    QTest::newRow("on the destination of a two-way job") << true;
}

// A path that stands again as the other type was once only "not deleted",
// and the new entry could never be made in its place.
void tst_Automatic::typeChangesAreCarried()
{
    QFETCH(bool, onDestination);
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    f.job.allowChangesBackToSource = onDestination;
    QVERIFY(f.source.writeFile("x", "a file", at(1000)));
    QVERIFY(f.source.writeFile("sub/a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("sub/deeper/b.txt", "b", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(f.differences(), QStringList());

    TreeFixture &changing = onDestination ? f.destination : f.source;
    QVERIFY(changing.remove("x"));
    QVERIFY(changing.writeFile("x/in", "now a folder", at(2000)));
    QVERIFY(changing.remove("sub"));
    QVERIFY(changing.writeFile("sub", "now a file", at(2000)));
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    const TreeFixture &other = onDestination ? f.source : f.destination;
    QCOMPARE(EngineFixture::read(other.path("x/in")), QByteArray("now a folder"));
    QCOMPARE(EngineFixture::read(other.path("sub")), QByteArray("now a file"));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(!f.detailContains(QStringLiteral("could not be synchronised")));
}

// An emptied source may be an unmounted one: a full pass asks about the
// deletions, and the job waits for the answers instead of running a pass
// (and asking again) at every heartbeat.
void tst_Automatic::emptiedSourceAsksOnce()
{
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    for (int i = 0; i < 20; ++i)
        QVERIFY(
            f.source.writeFile(QStringLiteral("d%1/f.txt").arg(i % 4) + QString::number(i), "x", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(f.differences(), QStringList());
    for (int i = 0; i < 4; ++i)
        QVERIFY(f.source.remove(QStringLiteral("d%1").arg(i)));
    QTRY_VERIFY_WITH_TIMEOUT(f.prompts.size() >= 24, Settle);
    QTest::qWait(6000);
    QCOMPARE(f.prompts.size(), 24);
    QCOMPARE(f.passEnds.size(), 2);
    f.answerPrompts(true);
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    QTest::qWait(2500);
    QCOMPARE(f.prompts.size(), 24);
}

void tst_Automatic::overwrittenVersionIsKept()
{
    EngineFixture f;
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 3;
    QVERIFY(f.source.writeFile("a.txt", "v1", at(1000)));
    QVERIFY(startAutomatic(f));
    QVERIFY(f.source.writeFile("a.txt", "v2", at(2000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("a.txt")), QByteArray("v2"), Settle);
    QCOMPARE(EngineFixture::read(f.destination.path(".TRASHBIN/1/a.txt")), QByteArray("v1"));
}

void tst_Automatic::failedCopyKeepsLiveFile()
{
    // A copy that runs out of room half-way, with versions kept: the old file
    // must stay live, not sit in the trash with nothing in its place.
    EngineFixture f;
    f.job.keepVersionsOnDestination = true;
    f.job.destinationVersions = 2;
    QVERIFY(f.source.writeFile("big.bin", "old", at(1000)));
    QVERIFY(startAutomatic(f));
    {
        // The new version is written before the limit is set; the engine is
        // held meanwhile, so its copy is the first write that meets the limit.
        std::unique_ptr<ScopedFileSizeLimit> limit;
        bool written = false;
        f.onEngineThread([&] {
            written = f.source.writeFile("big.bin", QByteArray(400 * 1024, 'x'), at(2000));
            limit.reset(new ScopedFileSizeLimit(256 * 1024));
        });
        QVERIFY(written);
        QVERIFY(limit->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(f.detailContains("Could not copy"), Settle);
        f.onEngineThread([] {});
    }
    QCOMPARE(EngineFixture::read(f.destination.path("big.bin")), QByteArray("old"));
    QVERIFY(!QFileInfo::exists(f.destination.path(".TRASHBIN/1/big.bin")));
    // With room again the retry carries it over.
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    QCOMPARE(EngineFixture::read(f.destination.path(".TRASHBIN/1/big.bin")), QByteArray("old"));
}

void tst_Automatic::failedCopyIsRetriedAndReported()
{
    EngineFixture f;
    QVERIFY(startAutomatic(f));
    f.faults->failUpload("locked.txt", FileUtils::CopyOpenError);
    QVERIFY(f.source.writeFile("locked.txt", "l", at(2000)));
    QVERIFY(f.source.writeFile("free.txt", "f", at(2000)));
    // The user hears of it once it keeps failing.
    QTRY_VERIFY_WITH_TIMEOUT(f.noticeContains("could not be synchronised after 3 attempts"), 15000);
    QCOMPARE(EngineFixture::read(f.destination.path("free.txt")), QByteArray("f"));
    QVERIFY(!QFileInfo::exists(f.destination.path("locked.txt")));
    f.faults->clear();
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), 15000);
}

void tst_Automatic::editOnBothSidesKeepsConflictCopy()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("a.txt", "base", at(1000)));
    QVERIFY(startAutomatic(f));
    // Both edits land between two heartbeats: the engine is held meanwhile.
    bool written = false;
    f.onEngineThread([&] {
        written = f.source.writeFile("a.txt", "source edit", at(3000)) &&
                  f.destination.writeFile("a.txt", "destination edit", at(2000));
    });
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    const QStringList copies = EngineFixture::conflictCopies(f.source.root());
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(f.source.path(copies.first())), QByteArray("destination edit"));
    QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("source edit"));
}

// Thirty rewrites of twenty files, of one size and all in one second, while
// the job carries them over: a version copied in the middle of that second
// differs from the last one only in the nanoseconds, and must not pass for
// it on either side.
void tst_Automatic::rewritesWithinOneSecondEndWithTheLast()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    const int files = 20;
    const int edits = 30;
    QStringList names;
    for (int i = 0; i < files; ++i)
        names << QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
    for (const QString &name : names)
        QVERIFY(f.source.writeFile(name, "synced!", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(f.differences(), QStringList());

    // Each round is written and stamped while the engine is held, so it never
    // reads a rewrite before its stamp; between rounds it runs freely.
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    auto content = [](int edit) {
        return QStringLiteral("edit %1").arg(edit, 2, 10, QLatin1Char('0')).toLatin1();
    };
    auto rewriteAll = [&](int edit) {
        bool written = true;
        f.onEngineThread([&] {
            for (const QString &name : names)
                written = written && rewriteInPlace(f.source.path(name), content(edit)) &&
                          FileTimes::setTimes(f.source.path(name), second, (edit + 1) * 30000000L);
        });
        return written;
    };
    auto destinationHolds = [&](int edit) {
        for (const QString &name : names) {
            if (EngineFixture::read(f.destination.path(name)) != content(edit))
                return false;
        }
        return true;
    };
    // The destination is made to hold a version from the middle of the
    // second before the last rewrites, as the heartbeat may leave it.
    for (int edit = 0; edit < edits - 2; ++edit)
        QVERIFY(rewriteAll(edit));
    QTRY_VERIFY_WITH_TIMEOUT(destinationHolds(edits - 3), 15000);
    for (int edit = edits - 2; edit < edits; ++edit)
        QVERIFY(rewriteAll(edit));
    QTRY_VERIFY_WITH_TIMEOUT(destinationHolds(edits - 1), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
    for (const QString &name : names) {
        QCOMPARE(EngineFixture::read(f.source.path(name)), content(edits - 1));
        QCOMPARE(FileTimes::modificationTime(f.destination.path(name)),
                 FileTimes::modificationTime(f.source.path(name)));
    }
    QCOMPARE(EngineFixture::snapshot(f.source.root()).keys(), names);
    QCOMPARE(EngineFixture::snapshot(f.destination.root()).keys(), names);
    QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
    QCOMPARE(EngineFixture::conflictCopies(f.destination.root()), QStringList());
    QVERIFY(f.prompts.isEmpty());
}

// Both sides rewrite a file within one tick of the file system's clock to
// other bytes of the same size: size and time agree to the nanosecond, and
// only the bytes tell the two edits apart.
void tst_Automatic::editsOfOneSizeAndTimeOnBothSides()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("db.bin", "base", at(1000)));
    QVERIFY(f.source.writeFile("same.bin", "base", at(1000)));
    QVERIFY(startAutomatic(f));
    bool written = false;
    f.onEngineThread([&] {
        written = rewriteInPlace(f.source.path("db.bin"), "SRC!") &&
                  rewriteInPlace(f.destination.path("db.bin"), "DST!") &&
                  FileTimes::setTimes(f.source.path("db.bin"), 5000, 123456789L) &&
                  FileTimes::setTimes(f.destination.path("db.bin"), 5000, 123456789L) &&
                  // The same bytes on both: one file, no conflict copy.
                  rewriteInPlace(f.source.path("same.bin"), "SAME") &&
                  rewriteInPlace(f.destination.path("same.bin"), "SAME") &&
                  FileTimes::setTimes(f.source.path("same.bin"), 5000, 123456789L) &&
                  FileTimes::setTimes(f.destination.path("same.bin"), 5000, 123456789L);
    });
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::conflictCopies(f.destination.root(), "db").size(), 1, Settle);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::contentDifferences(f.source.root(), f.destination.root()),
                              QStringList(), Settle);
    const QStringList copies = EngineFixture::conflictCopies(f.source.root(), "db");
    QCOMPARE(copies.size(), 1);
    const QSet<QByteArray> kept{EngineFixture::read(f.source.path("db.bin")),
                                EngineFixture::read(f.source.path(copies.first()))};
    QCOMPARE(kept, (QSet<QByteArray>{"SRC!", "DST!"}));
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), "same").isEmpty());

    // The record names the pair the sides hold now: a full pass finds the
    // two files as they are and changes nothing.
    f.stop();
    const auto before = EngineFixture::snapshot(f.source.root());
    f.job.trigger = SyncTrigger::Manual;
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::snapshot(f.source.root()), before);
    QCOMPARE(EngineFixture::snapshot(f.destination.root()), before);
}

// A one-way job carries nothing back, but an edit of the destination made
// well before the source's next edit is no less the user's: it is kept beside
// the source's version, as a pass keeps it.
void tst_Automatic::oneWayKeepsAnEarlierDestinationEdit()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "base", at(1000)));
    QVERIFY(f.source.writeFile("b.txt", "base", at(1000)));
    QVERIFY(startAutomatic(f));
    QVERIFY(f.destination.writeFile("a.txt", "destination edit", at(2000)));
    QVERIFY(f.destination.writeFile("new.txt", "only here", at(2000)));
    QVERIFY(f.destination.remove("b.txt"));
    // Heartbeats go by, with the destination's rescans.
    QTest::qWait(2500);
    QVERIFY(f.source.writeFile("a.txt", "source edit", at(3000)));
    QVERIFY(f.source.writeFile("b.txt", "source edit", at(3000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("a.txt")), QByteArray("source edit"),
                              Settle);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("b.txt")), QByteArray("source edit"),
                              Settle);
    const QStringList copies = EngineFixture::conflictCopies(f.destination.root(), "a");
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(f.destination.path(copies.first())), QByteArray("destination edit"));
    QCOMPARE(EngineFixture::read(f.destination.path("new.txt")), QByteArray("only here"));
    QCOMPARE(EngineFixture::snapshot(f.source.root()).keys(), QStringList({"a.txt", "b.txt"}));
    QCOMPARE(f.passEnds.size(), 1);
}

void tst_Automatic::deletionOfEditedFileKeepsIt()
{
    // Removed on the source while edited on the destination, between two
    // heartbeats: the edit is not deleted unseen.
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("a.txt", "base", at(1000)));
    QVERIFY(f.source.writeFile("other.txt", "o", at(1000)));
    QVERIFY(startAutomatic(f));
    bool changed = false;
    f.onEngineThread(
        [&] { changed = f.source.remove("a.txt") && f.destination.writeFile("a.txt", "edit", at(2000)); });
    QVERIFY(changed);
    QTRY_VERIFY_WITH_TIMEOUT(f.detailContains("it was kept"), Settle);
    QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("edit"));
}

// The system's limit of change notices, reached by the source's watches:
// the destination's root cannot be watched either. Neither side is lost for
// that; both are read at every heartbeat, changes still go across, and the
// page says it once.
void tst_Automatic::watchLimitIsSaidOnce()
{
    EngineFixture f;
    for (int i = 0; i < 5; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d%1/x.txt").arg(i), "x", at(1000)));
    platformTestKnobs().watchLimit.store(3);
    QVERIFY(startAutomatic(f));
    QVERIFY(f.source.writeFile(QStringLiteral("d4/new.txt"), "new", at(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(f.destination.path(QStringLiteral("d4/new.txt"))), Settle);
    QTest::qWait(4000);
    QCOMPARE(f.passEnds.size(), 1);
    QVERIFY2(!f.detailContains(QStringLiteral("removed, moved or unmounted")),
             qPrintable(f.details.join('\n')));
    int said = 0;
    for (const auto &notice : qAsConst(f.notices))
        said += notice.second.contains(QStringLiteral("limit of change notices")) ? 1 : 0;
    QCOMPARE(said, 1);
    QCOMPARE(f.differences(), QStringList());
}

void tst_Automatic::unreadableFolderDeletesNothing()
{
    EngineFixture f;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("d/x.txt", "x", at(1000)));
    QVERIFY(startAutomatic(f));
    coreTestKnobs().failingListings.set({f.source.path("d")});
    QVERIFY(f.source.writeFile("d/y.txt", "y", at(2000)));
    QVERIFY(f.source.writeFile("top.txt", "t", at(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(f.destination.path("top.txt")), Settle);
    QCOMPARE(EngineFixture::read(f.destination.path("d/x.txt")), QByteArray("x"));
    // Readable again, as after its rights were mended (a change notice of
    // its own).
    coreTestKnobs().failingListings.set({});
    QVERIFY(f.source.setModified("d", at(3000)));
    QTRY_COMPARE_WITH_TIMEOUT(f.differences(), QStringList(), Settle);
}

void tst_Automatic::unpluggedDriveDeletesNothing()
{
    TreeFixture stick, shelf;
    auto volumes = std::make_shared<FixedVolumeSource>();
    USB::setVolumeSource(volumes);
    volumes->setVolumes({{stick.root() + "/", deviceOf(stick.root()), "SERIAL1"}});
    USB::instance()->refreshDrives();

    EngineFixture f;
    f.job.destinationKind = DestinationKind::FlashDrive;
    f.job.destinationPath = QStringLiteral("backup");
    f.job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("SERIAL1"));
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(stick.makeFolder("backup"));
    QVERIFY(f.source.writeFile("a.txt", "base", at(1000)));
    QVERIFY(f.source.writeFile("b.txt", "b", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(EngineFixture::read(stick.path("backup/a.txt")), QByteArray("base"));

    // Unplugged between two heartbeats: the volume leaves the table and its
    // mount point is an empty folder again.
    bool unplugged = false;
    f.onEngineThread([&] {
        volumes->setVolumes({});
        unplugged = QDir().rename(stick.path("backup"), shelf.path("backup")) && stick.makeFolder("backup");
    });
    QVERIFY(unplugged);
    QTRY_VERIFY_WITH_TIMEOUT(f.noticeContains("Source or destination folder not available..."), Settle);
    QTest::qWait(2000);
    QCOMPARE(EngineFixture::snapshot(f.source.root()).keys(), QStringList({"a.txt", "b.txt"}));

    // Meanwhile both copies of a.txt were edited, the stick's on another
    // computer; it comes back elsewhere.
    QVERIFY(f.source.writeFile("a.txt", "source edit", at(3000)));
    QVERIFY(shelf.writeFile("backup/a.txt", "stick edit", at(2000)));
    volumes->setVolumes({{shelf.root() + "/", deviceOf(shelf.root()), "SERIAL1"}});
    USB::instance()->refreshDrives();
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() >= 2, Settle);
    QCOMPARE(f.passEnds.last(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(shelf.path("backup/a.txt")), QByteArray("source edit"));
    const QStringList copies = EngineFixture::conflictCopies(shelf.path("backup"));
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(shelf.path("backup/" + copies.first())), QByteArray("stick edit"));
    QCOMPARE(EngineFixture::read(f.source.path("b.txt")), QByteArray("b"));

    // And changes flow again.
    QVERIFY(f.source.writeFile("c.txt", "c", at(4000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(shelf.path("backup/c.txt")), QByteArray("c"), Settle);
}

// A volume mounted on a folder of the source is unmounted between two
// heartbeats, and later mounted again: the bare folder is no deletion of what
// the volume held, the rest of the tree goes on being carried, and what is
// written on the volume once it is back arrives. The mount table is looked
// at anew only when the kernel says it changed, so this also holds the
// heartbeat to the table the kernel has.
void tst_Automatic::volumeUnmountedBelowTheSourceDeletesNothing()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("top.txt", "top", at(1000)));
    auto volume = std::make_unique<ScopedTmpfs>(f.source.path("vol"), 1 << 20);
    if (!volume->isMounted())
        QSKIP(qPrintable(volume->error()));
    QVERIFY(f.source.writeFile("vol/in.txt", "in", at(1000)));
    QVERIFY(f.source.writeFile("vol/deep/er.txt", "er", at(1000)));
    QVERIFY(startAutomatic(f));
    QCOMPARE(EngineFixture::read(f.destination.path("vol/deep/er.txt")), QByteArray("er"));

    bool unmounted = false;
    f.onEngineThread([&] {
        volume.reset();
        unmounted = QDir(f.source.path("vol")).isEmpty();
    });
    QVERIFY(unmounted);
    QVERIFY(f.source.writeFile("while.txt", "w", at(2000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("while.txt")), QByteArray("w"), Settle);
    QTest::qWait(3000);
    QCOMPARE(EngineFixture::read(f.destination.path("vol/in.txt")), QByteArray("in"));
    QCOMPARE(EngineFixture::read(f.destination.path("vol/deep/er.txt")), QByteArray("er"));
    QVERIFY(f.prompts.isEmpty());

    volume = std::make_unique<ScopedTmpfs>(f.source.path("vol"), 1 << 20);
    QVERIFY(volume->isMounted());
    QVERIFY(f.source.writeFile("vol/in.txt", "in", at(1000)));
    QVERIFY(f.source.writeFile("vol/deep/er.txt", "er", at(1000)));
    QVERIFY(f.source.writeFile("vol/back.txt", "back", at(3000)));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("vol/back.txt")), QByteArray("back"),
                              30000);
    QCOMPARE(EngineFixture::read(f.destination.path("vol/in.txt")), QByteArray("in"));
    QCOMPARE(EngineFixture::read(f.source.path("top.txt")), QByteArray("top"));
    QVERIFY(f.prompts.isEmpty());
}

// A reported change whose copy ends after the destination's volume went
// away went into the volume that is gone: the job says the destination
// stopped answering and does not record the file as carried.
void tst_Automatic::copyIntoAVolumeUnmountedMeanwhileIsNotRecorded()
{
    EngineFixture f;
    TreeFixture mounts;
    QVERIFY(mounts.makeFolder("stick"));
    const QString mountPoint = mounts.path("stick");
    auto volume = std::make_unique<ScopedTmpfs>(mountPoint, 4 << 20);
    if (!volume->isMounted())
        QSKIP(qPrintable(volume->error()));
    QVERIFY(QDir().mkpath(mountPoint + "/job"));
    f.job.destinationPath = mountPoint + "/job";
    QVERIFY(f.source.writeFile("old.txt", "old", at(1000)));
    QVERIFY(startAutomatic(f));
    f.faults->beforeUpload(QStringLiteral("new.txt"), [&volume] { volume.reset(); });
    QVERIFY(f.source.writeFile("new.txt", "new", at(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(f.detailContains(QStringLiteral("The destination stopped answering.")), Settle);
    bool recorded = true;
    f.onEngineThread(
        [&] { recorded = f.engine()->destinationDatabase()->files.contains(QStringLiteral("new.txt")); });
    QVERIFY(!recorded);
}

void tst_Automatic::sideThatCannotTellStopsTheReport()
{
    EngineFixture f;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(startAutomatic(f));
    const int passes = f.passEnds.size();

    // The destination cannot say what stands at the path: the report is
    // dropped, not read as "absent", and a full pass compares both sides.
    f.faults->cannotTell("b.txt");
    QVERIFY(f.source.writeFile("b.txt", "b", at(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(f.detailContains("The destination stopped answering."), Settle);
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > passes, Settle);
    QCOMPARE(f.passEnds.last(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("b.txt")), QByteArray("b"), Settle);
}

void tst_Automatic::vaultTakesSingleChanges()
{
    // The vault sends no reports of its own; the source's changes reach it
    // one by one, without another pass.
    EngineFixture f;
    const QString folder = f.destination.root() + QStringLiteral("/vault");
    const QString password = QStringLiteral("vault password");
    QByteArray key(128, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(3 + i * 7);
    VaultFixture::writeVault(folder, password, key, 1, {}, QStringLiteral("Job vault"));
    f.job.destinationKind = DestinationKind::Vault;
    f.job.destinationPath = folder;
    f.job.destinationOptions.insert(DestinationOption::Password, password);
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("a.txt", "a", at(1000)));
    QVERIFY(f.source.writeFile("gone.txt", "g", at(1000)));
    QVERIFY(startAutomatic(f));
    const int passes = f.passEnds.size();

    QVERIFY(f.source.writeFile("new/deep/b.txt", "b", at(2000)));
    QVERIFY(f.source.writeFile("a.txt", "a edited", at(3000)));
    QVERIFY(f.source.remove("gone.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(f.detailContains("delete from destination /gone.txt") &&
                                 f.detailContains("Copy /new/deep/b.txt from source to destination") &&
                                 f.detailContains("Copy /a.txt from source to destination"),
                             Settle);
    f.stop();
    QCOMPARE(f.passEnds.size(), passes);
    QVERIFY(f.prompts.isEmpty());

    VaultHandle handle = nullptr;
    QCOMPARE(vapiOpenVault(&handle, folder.toUtf8().constData(), password.toUtf8().constData()), 0);
    QTemporaryDir out;
    VaultFileUtils vault(handle);
    QCOMPARE(vault.copyFromVault("/new/deep/b.txt", out.filePath("b"), nullptr), 0);
    QCOMPARE(vault.copyFromVault("/a.txt", out.filePath("a"), nullptr), 0);
    VaultEntryInfo info;
    QCOMPARE(VaultFileUtils::lookUp(handle, "/gone.txt", &info), Presence::Absent);
    vapiCloseVault(handle);
    QCOMPARE(EngineFixture::read(out.filePath("b")), QByteArray("b"));
    QCOMPARE(EngineFixture::read(out.filePath("a")), QByteArray("a edited"));
}

QTEST_GUILESS_MAIN(tst_Automatic)
#include "tst_automatic.moc"
