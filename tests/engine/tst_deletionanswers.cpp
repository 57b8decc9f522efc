// Answers to deletion prompts on local sides: the skip mark, the root guard,
// the request's kind against what stands at the path, unsynced files inside
// a folder, trash versions, failed removals, one state write for a run of
// answers, a whole run in one call, and such a run spread over worker
// threads while the disk changes under it or the engine stops; answers held
// to the job's settings at hand when they arrive.

#include "engine/EngineTestKnobs.h"
#include "engine/LocalSide.h"
#include "engine/SyncEngine.h"
#include "platform/Processors.h"
#include "support/EngineFixture.h"
#include "support/VaultFixture.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

class tst_DeletionAnswers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedRequests_data();
    void refusedRequests();
    void folderTreeRemovedWithItsEntries();
    void sourceFileGoesToTrash();
    void failedRemovalKeepsEntries();
    void answersShareOneStateWrite();
    void deletionsKeepVersions_data();
    void deletionsKeepVersions();
    void failureInARunIsReportedAndTheRestCarriedOut();
    void refusedAnswersShareOneNotice();
    void wholeRunInOneCall_data();
    void wholeRunInOneCall();
    void changesUnderAParallelRun();
    void stopInTheMiddleOfAParallelRun();
    void answersFollowTheSettingsAtHand_data();
    void answersFollowTheSettingsAtHand();
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// A synced pair of trees: files a.txt, dir/b.txt, dir/sub/c.txt on both.
bool syncedFixture(EngineFixture &f)
{
    f.job.allowChangesBackToSource = true;
    for (const char *p : {"a.txt", "dir/b.txt", "dir/sub/c.txt"}) {
        if (!f.source.writeFile(p, p, at(1000)))
            return false;
    }
    return f.start() && f.runPass() == EngineState::Idle && f.differences().isEmpty();
}

QPair<bool, bool> inDatabases(EngineFixture &f, const QString &path, bool folder)
{
    QPair<bool, bool> in;
    f.onEngineThread([&] {
        const Folder &s = f.engine()->sourceDatabase();
        const Folder *d = f.engine()->destinationDatabase();
        in.first = folder ? s.folders.contains(path) : s.files.contains(path);
        in.second = folder ? d->folders.contains(path) : d->files.contains(path);
    });
    return in;
}

} // namespace

void tst_DeletionAnswers::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_DeletionAnswers::refusedRequests_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("skip");
    QTest::addColumn<QString>("survivor");
    QTest::addColumn<bool>("illegal");
    // The database entry that must stay: "F path" or "D path".
    QTest::addColumn<QString>("entry");

    QTest::newRow("skip mark set: nothing happens") << "a.txt" << 0 << 1 << "a.txt" << false << "F a.txt";
    // A file request must never delete a tree that now stands at the path.
    QTest::newRow("file request for a folder") << "dir" << 0 << 0 << "dir/b.txt" << false << "D dir";
    QTest::newRow("folder request for a file") << "a.txt" << 1 << 0 << "a.txt" << false << "F a.txt";
    QTest::newRow("path leaving the root")
        << "../outside.txt" << 0 << 0 << "../outside.txt" << true << "F a.txt";
    QTest::newRow("path through a link leaving the root")
        << "link/outside.txt" << 0 << 0 << "../outside.txt" << true << "F a.txt";
    QTest::newRow("empty path is the root itself") << "" << 1 << 0 << "a.txt" << true << "F a.txt";
    // The folder holds a file that was never synced.
    QTest::newRow("folder with an unsynced file")
        << "dir" << 1 << 0 << "dir/sub/unsynced.txt" << false << "D dir";
    QTest::newRow("file edited since the prompt")
        << "dir/b.txt" << 0 << 0 << "dir/b.txt" << false << "F dir/b.txt";
}

void tst_DeletionAnswers::refusedRequests()
{
    QFETCH(QString, path);
    QFETCH(int, type);
    QFETCH(int, skip);
    QFETCH(QString, survivor);
    QFETCH(bool, illegal);
    QFETCH(QString, entry);

    EngineFixture f;
    QVERIFY(syncedFixture(f));
    // The destination root lies in its own temporary folder; "../outside.txt"
    // is a file next to it, reached through a link as well.
    const QString parent = QFileInfo(f.destination.root()).absolutePath();
    QFile out(parent + "/outside.txt");
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("keep");
    out.close();
    QVERIFY(f.destination.makeSymLink("link", parent));
    QVERIFY(f.destination.writeFile("dir/sub/unsynced.txt", "new", at(5000)));
    if (QTest::currentDataTag() == QByteArray("file edited since the prompt"))
        QVERIFY(f.destination.writeFile("dir/b.txt", "edited", at(6000)));

    f.answer(DeleteRequest{path, type, 1, skip});
    QVERIFY(QFileInfo::exists(f.destination.path(survivor)));
    f.onEngineThread([] {});
    QTRY_COMPARE(f.illegalDeletes.isEmpty(), !illegal);
    if (illegal)
        QVERIFY(f.illegalDeletes.first().startsWith("illegal delete"));
    QCOMPARE(inDatabases(f, entry.mid(2), entry.startsWith('D')), qMakePair(true, true));
    QFile::remove(parent + "/outside.txt");
}

void tst_DeletionAnswers::folderTreeRemovedWithItsEntries()
{
    EngineFixture f;
    QVERIFY(syncedFixture(f));
    f.answer(DeleteRequest{"dir", DeleteRequest::Folder, 1, 0});
    QVERIFY(!QFileInfo::exists(f.destination.path("dir")));
    QCOMPARE(inDatabases(f, "dir", true), qMakePair(false, false));
    // Nothing below the removed folder is left to be proposed again.
    QCOMPARE(inDatabases(f, "dir/sub/c.txt", false), qMakePair(false, false));
    Folder onDisk;
    QCOMPARE(onDisk.readState(f.engine()->stateFile(), false), 0);
    QVERIFY(!onDisk.files.contains("dir/b.txt"));
    QVERIFY(onDisk.files.contains("a.txt"));
}

void tst_DeletionAnswers::sourceFileGoesToTrash()
{
    EngineFixture f;
    f.job.keepVersionsOnSource = true;
    f.job.sourceVersions = 2;
    QVERIFY(syncedFixture(f));
    f.answer(DeleteRequest{"dir/b.txt", DeleteRequest::File, 0, 0});
    QVERIFY(!QFileInfo::exists(f.source.path("dir/b.txt")));
    QCOMPARE(EngineFixture::read(f.source.path(".TRASHBIN/1/dir/b.txt")), QByteArray("dir/b.txt"));
    QCOMPARE(inDatabases(f, "dir/b.txt", false), qMakePair(false, false));
}

void tst_DeletionAnswers::failedRemovalKeepsEntries()
{
    EngineFixture f;
    QVERIFY(syncedFixture(f));
    QVERIFY(f.setImmutable(f.destination.path("dir"), true));
    f.answer(DeleteRequest{"dir/b.txt", DeleteRequest::File, 1, 0});
    QVERIFY(QFileInfo::exists(f.destination.path("dir/b.txt")));
    QCOMPARE(inDatabases(f, "dir/b.txt", false), qMakePair(true, true));
    QTRY_VERIFY(!f.details.filter("Could not delete").isEmpty());
}

void tst_DeletionAnswers::answersShareOneStateWrite()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.writeFile(QString("f%1.txt").arg(i), "x", at(1000)));
    QVERIFY(f.source.writeFile("stay.txt", "x", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.remove(QString("f%1.txt").arg(i)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 20);

    const int before = f.settled;
    f.answerPrompts(true);
    QCOMPARE(f.settled - before, 1);
    Folder onDisk;
    QCOMPARE(onDisk.readState(f.engine()->stateFile(), false), 0);
    QCOMPARE(onDisk.files.keys(), QList<QString>{"stay.txt"});
    QCOMPARE(f.differences(), QStringList());
}

void tst_DeletionAnswers::deletionsKeepVersions_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("onDestination");
    QTest::addColumn<bool>("trashFails");
    QTest::newRow("folder on the destination") << "dir" << int(DeleteRequest::Folder) << true << false;
    // As a folder deletion received from a peer and allowed on the page.
    QTest::newRow("folder on the source") << "dir" << int(DeleteRequest::Folder) << false << false;
    QTest::newRow("folder with a file whose version cannot be kept")
        << "dir" << int(DeleteRequest::Folder) << true << true;
    QTest::newRow("file whose version cannot be kept")
        << "dir/sub/c.txt" << int(DeleteRequest::File) << true << true;
}

void tst_DeletionAnswers::deletionsKeepVersions()
{
    // With versions kept, an allowed deletion puts every file it removes
    // into the trash first, a folder's files one by one; when one cannot go
    // there, nothing is removed without its version.
    QFETCH(QString, path);
    QFETCH(int, type);
    QFETCH(bool, onDestination);
    QFETCH(bool, trashFails);
    EngineFixture f;
    f.job.keepVersionsOnSource = f.job.keepVersionsOnDestination = true;
    f.job.sourceVersions = f.job.destinationVersions = 2;
    QVERIFY(syncedFixture(f));
    TreeFixture &tree = onDestination ? f.destination : f.source;
    if (trashFails)
        QVERIFY(tree.writeFile(".TRASHBIN/1/dir/sub", "a file where a version folder goes", at(1000)));

    f.answer(DeleteRequest{path, type, onDestination ? 1 : 0, 0});
    const bool folder = type == DeleteRequest::Folder;
    if (!trashFails) {
        QVERIFY(!QFileInfo::exists(tree.path(path)));
        QCOMPARE(EngineFixture::read(tree.path(".TRASHBIN/1/dir/b.txt")), QByteArray("dir/b.txt"));
        QCOMPARE(EngineFixture::read(tree.path(".TRASHBIN/1/dir/sub/c.txt")), QByteArray("dir/sub/c.txt"));
        QCOMPARE(inDatabases(f, path, folder), qMakePair(false, false));
        return;
    }
    QCOMPARE(EngineFixture::read(tree.path("dir/sub/c.txt")), QByteArray("dir/sub/c.txt"));
    // A file moved before the failure is a version now, never lost.
    const QByteArray b = QFileInfo::exists(tree.path("dir/b.txt"))
                             ? EngineFixture::read(tree.path("dir/b.txt"))
                             : EngineFixture::read(tree.path(".TRASHBIN/1/dir/b.txt"));
    QCOMPARE(b, QByteArray("dir/b.txt"));
    QCOMPARE(inDatabases(f, path, folder), qMakePair(true, true));
    QTRY_VERIFY(!f.details.filter("Could not delete").isEmpty());
}

// One removal of a run of answers fails (its folder cannot be changed): it
// is reported, its entries stay, and every other answer of the run is
// carried out.
void tst_DeletionAnswers::failureInARunIsReportedAndTheRestCarriedOut()
{
    EngineFixture f;
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.writeFile(QString("d%1/f%2.txt").arg(i % 4).arg(i), "x", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < 4; ++i)
        QVERIFY(f.source.remove(QString("d%1").arg(i)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 24);
    QVERIFY(f.setImmutable(f.destination.path("d2"), true));

    f.answerPrompts(true);
    QTRY_VERIFY(!f.details.filter("Could not delete").isEmpty());
    QVERIFY(f.setImmutable(f.destination.path("d2"), false));
    for (int i = 0; i < 20; ++i) {
        const QString rel = QString("d%1/f%2.txt").arg(i % 4).arg(i);
        QCOMPARE(QFileInfo::exists(f.destination.path(rel)), i % 4 == 2);
        QCOMPARE(inDatabases(f, rel, false), i % 4 == 2 ? qMakePair(true, true) : qMakePair(false, false));
    }
    QVERIFY(!QFileInfo::exists(f.destination.path("d0")));
    QVERIFY(QFileInfo::exists(f.destination.path("d2")));
    // The next pass asks again for what is left, and only for that.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QStringList again;
    for (const DeleteRequest &r : f.answerPrompts(true))
        again << r.path;
    again.sort();
    QCOMPARE(again, (QStringList{"d2", "d2/f10.txt", "d2/f14.txt", "d2/f18.txt", "d2/f2.txt", "d2/f6.txt"}));
    QVERIFY(!QFileInfo::exists(f.destination.path("d2")));
    QCOMPARE(f.differences(), QStringList());
}

// A folder replaced by a link leaving the root refuses every answer below
// it: one notice names them all, not one box each.
void tst_DeletionAnswers::refusedAnswersShareOneNotice()
{
    EngineFixture f;
    QVERIFY(syncedFixture(f));
    const QString parent = QFileInfo(f.destination.root()).absolutePath();
    QVERIFY(f.destination.remove("dir"));
    QVERIFY(f.destination.makeSymLink("dir", parent));
    for (int i = 0; i < 50; ++i)
        QMetaObject::invokeMethod(
            f.engine(), "onAnswerDelete", Qt::QueuedConnection,
            Q_ARG(DeleteRequest, (DeleteRequest{QString("dir/f%1.txt").arg(i), 0, 1, 0})));
    f.onEngineThread([] {});
    f.onEngineThread([] {});
    QTRY_COMPARE(f.illegalDeletes.size(), 1);
    QTest::qWait(200);
    QCOMPARE(f.illegalDeletes.size(), 1);
    QVERIFY(f.illegalDeletes.first().contains("dir/f0.txt"));
    QVERIFY(f.illegalDeletes.first().contains("dir/f49.txt"));
}

void tst_DeletionAnswers::wholeRunInOneCall_data()
{
    QTest::addColumn<bool>("versions");
    QTest::newRow("without versions") << false;
    QTest::newRow("with versions") << true;
}

// The page's "All" hands the engine its whole queue in one call: every
// allowed deletion is carried out in that call, with one state write, each
// one still refused when its file changed since the scan (an edit, or a file
// put in its place with the same size and time) and each removed file kept
// as a version where the job keeps them.
void tst_DeletionAnswers::wholeRunInOneCall()
{
    QFETCH(bool, versions);
    EngineFixture f;
    f.job.keepVersionsOnDestination = versions;
    f.job.destinationVersions = versions ? 2 : 0;
    for (int i = 0; i < 30; ++i)
        QVERIFY(f.source.writeFile(QString("d%1/f%2.txt").arg(i % 3).arg(i), "x", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < 3; ++i)
        QVERIFY(f.source.remove(QString("d%1").arg(i)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 33);
    QVERIFY(f.destination.writeFile("d1/f1.txt", "edited", at(2000)));
    // Another file with the very size and time of the one scanned, put in
    // its place by a rename (made while the old one stands, so it cannot
    // get the old one's inode number back).
    QVERIFY(f.destination.writeFile("d2/f2.new", "y", at(1000)));
    QCOMPARE(::rename(QFile::encodeName(f.destination.path("d2/f2.new")).constData(),
                      QFile::encodeName(f.destination.path("d2/f2.txt")).constData()),
             0);

    QList<DeleteRequest> run;
    for (DeleteRequest r : qAsConst(f.prompts)) {
        // Denied: a file and the folder that holds it.
        r.skip = r.path == QLatin1String("d0/f3.txt") || r.path == QLatin1String("d0") ? 1 : 0;
        run << r;
    }
    const int settled = f.settled;
    bool carriedOut = false;
    f.onEngineThread([&] {
        f.engine()->onAnswerDeletes(run);
        carriedOut = !QFileInfo::exists(f.destination.path("d0/f0.txt"));
    });
    QVERIFY(carriedOut);
    f.onEngineThread([] {});
    QTRY_COMPARE(f.settled - settled, 1);

    for (int i = 0; i < 30; ++i) {
        const QString rel = QString("d%1/f%2.txt").arg(i % 3).arg(i);
        const bool kept = i == 1 || i == 2 || i == 3;
        QVERIFY2(QFileInfo::exists(f.destination.path(rel)) == kept, qPrintable(rel));
        QCOMPARE(inDatabases(f, rel, false), qMakePair(kept, kept));
        QCOMPARE(QFileInfo::exists(f.destination.path(".TRASHBIN/1/" + rel)), versions && !kept);
    }
    QCOMPARE(EngineFixture::read(f.destination.path("d1/f1.txt")), QByteArray("edited"));
    QCOMPARE(EngineFixture::read(f.destination.path("d2/f2.txt")), QByteArray("y"));
    // A folder that still holds a refused or denied file stays with it.
    for (const char *folder : {"d0", "d1", "d2"})
        QCOMPARE(inDatabases(f, folder, true), qMakePair(true, true));
}

namespace {

// folders folders d0 … of files files each, synced, then gone from the
// source: the second pass proposes each file and folder for deletion.
bool proposedTree(EngineFixture &f, int folders, int files)
{
    for (int d = 0; d < folders; ++d) {
        for (int i = 0; i < files; ++i) {
            if (!f.source.writeFile(QString("d%1/f%2.txt").arg(d).arg(i), "x", at(1000)))
                return false;
        }
    }
    if (!f.start() || f.runPass() != EngineState::Idle)
        return false;
    for (int d = 0; d < folders; ++d) {
        if (!f.source.remove(QString("d%1").arg(d)))
            return false;
    }
    return f.runPass() == EngineState::Idle && f.prompts.size() == folders * (files + 1);
}

// Every proposal allowed, as the page's "All" sends them.
QList<DeleteRequest> allowed(const QList<DeleteRequest> &proposed)
{
    QList<DeleteRequest> run;
    for (DeleteRequest r : proposed) {
        r.skip = 0;
        run << r;
    }
    return run;
}

bool renamed(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The hook of the removal workers, taken out again when the test ends.
struct RemovalHook
{
    explicit RemovalHook(std::function<void(const QString &)> hook)
    {
        engineTestKnobs().beforeFolderRemovals = std::move(hook);
    }
    ~RemovalHook() { engineTestKnobs().beforeFolderRemovals = nullptr; }
};

} // namespace

// An allowed run whose files changed after the scan, some while the workers
// were at it: an edit, another file in the place of one, and a folder moved
// out of the root with a link to it left in its place. The changed ones
// stay, on the disk and in both tables, with the usual notices; so do the
// files the link leads to; everything else goes.
void tst_DeletionAnswers::changesUnderAParallelRun()
{
    if (Processors::usable() < 2)
        QSKIP("one processor: the removals run one after another");
    EngineFixture f;
    QVERIFY(proposedTree(f, 6, 5));
    // Beside the root, on its file system.
    QTemporaryDir away(QFileInfo(f.destination.root()).absolutePath() + "/away-XXXXXX");
    QVERIFY(away.isValid());
    const QString outside = away.path() + "/d3";
    QVERIFY(f.destination.writeFile("d1/f1.txt", "edited", at(2000)));
    std::mutex lock;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    bool swapped = false;
    RemovalHook hook([&](const QString &folder) {
        std::unique_lock<std::mutex> held(lock);
        threads.insert(std::this_thread::get_id());
        arrived.notify_all();
        // The first folder waits for a second worker, so the run is spread
        // over threads however loaded the machine is.
        arrived.wait_for(held, std::chrono::seconds(10), [&] { return threads.size() > 1; });
        if (folder == "d2") {
            // The same size and time, another inode (made while the old
            // one stands).
            f.destination.writeFile("d2/f2.new", "y", at(1000));
            renamed(f.destination.path("d2/f2.new"), f.destination.path("d2/f2.txt"));
        } else if (folder == "d3") {
            // The very files the table recorded, now through a link.
            swapped = renamed(f.destination.path("d3"), outside) && f.destination.makeSymLink("d3", outside);
        }
    });

    const QList<DeleteRequest> run = allowed(f.prompts);
    f.onEngineThread([&] { f.engine()->onAnswerDeletes(run); });
    QVERIFY(swapped);
    QVERIFY(threads.size() > 1);
    for (int d = 0; d < 6; ++d) {
        for (int i = 0; i < 5; ++i) {
            const QString rel = QString("d%1/f%2.txt").arg(d).arg(i);
            const bool kept = d == 3 || (d == 1 && i == 1) || (d == 2 && i == 2);
            QVERIFY2(QFileInfo::exists(f.destination.path(rel)) == kept, qPrintable(rel));
            QCOMPARE(inDatabases(f, rel, false), qMakePair(kept, kept));
        }
        const bool folderKept = d >= 1 && d <= 3;
        QCOMPARE(inDatabases(f, QString("d%1").arg(d), true), qMakePair(folderKept, folderKept));
    }
    for (int i = 0; i < 5; ++i)
        QCOMPARE(EngineFixture::read(outside + QString("/f%1.txt").arg(i)), QByteArray("x"));
    QCOMPARE(EngineFixture::read(f.destination.path("d1/f1.txt")), QByteArray("edited"));
    QCOMPARE(EngineFixture::read(f.destination.path("d2/f2.txt")), QByteArray("y"));
    f.onEngineThread([] {});
    QTRY_COMPARE(f.illegalDeletes.size(), 1);
    QVERIFY(f.illegalDeletes.first().contains("d3/f0.txt"));
    QVERIFY(f.illegalDeletes.first().contains("d3/f4.txt"));
    for (const char *changed : {"d1/f1.txt", "d2/f2.txt"})
        QVERIFY(f.detailContains(f.destination.path(changed) + " holds changes that were never synced"));
}

// The engine stops (the job removed, the program ending) while the workers
// remove: what they removed leaves the tables, what they did not reach
// stays on the disk and in the tables, and no folder of the run goes.
void tst_DeletionAnswers::stopInTheMiddleOfAParallelRun()
{
    if (Processors::usable() < 2)
        QSKIP("one processor: the removals run one after another");
    EngineFixture f;
    QVERIFY(proposedTree(f, 8, 4));
    std::atomic<int> started{0};
    RemovalHook hook([&](const QString &) {
        if (++started == 3)
            f.engine()->requestStop();
    });
    const QList<DeleteRequest> run = allowed(f.prompts);
    f.onEngineThread([&] { f.engine()->onAnswerDeletes(run); });
    const int settled = f.settled;
    QMetaObject::invokeMethod(f.engine(), "flushState", Qt::QueuedConnection);
    QTRY_VERIFY(f.settled > settled);
    Folder onDisk;
    QCOMPARE(onDisk.readState(f.engine()->stateFile(), false), 0);
    int kept = 0;
    for (int d = 0; d < 8; ++d) {
        for (int i = 0; i < 4; ++i) {
            const QString rel = QString("d%1/f%2.txt").arg(d).arg(i);
            const bool stands = QFileInfo::exists(f.destination.path(rel));
            kept += stands ? 1 : 0;
            QCOMPARE(inDatabases(f, rel, false), qMakePair(stands, stands));
            QVERIFY2(onDisk.files.contains(rel) == stands, qPrintable(rel));
        }
        QVERIFY(QFileInfo::exists(f.destination.path(QString("d%1").arg(d))));
    }
    // Folders beyond those started when the stop came were never reached.
    QVERIFY(kept >= 4 * 4);
    QVERIFY(!f.noticeContains("Could not delete"));
}

QTEST_GUILESS_MAIN(tst_DeletionAnswers)
#include "tst_deletionanswers.moc"

void tst_DeletionAnswers::answersFollowTheSettingsAtHand_data()
{
    QTest::addColumn<QString>("change"); // what the settings lose after the questions
    QTest::addColumn<bool>("onDestination");
    QTest::addColumn<bool>("oneRun"); // the answers as "All" sends them
    QTest::addColumn<QStringList>("kept");
    const QStringList all{"a.txt", "dir/b.txt", "dir/sub/c.txt"};
    // Asked on the source of a two-way job, answered once it is one-way.
    QTest::newRow("one-way since") << "one-way" << false << true << all;
    QTest::newRow("one-way since, single answers") << "one-way" << false << false << all;
    QTest::newRow("pattern since") << "pattern" << true << true << all;
    QTest::newRow("folder unticked since")
        << "selection" << true << true << QStringList{"dir/b.txt", "dir/sub/c.txt"};
    // Its subfolder ticked again below it: only what the scan still skips.
    QTest::newRow("subfolder ticked again")
        << "selection with include" << true << false << QStringList{"dir/b.txt"};
    // A local destination's pass asks whatever the switch says: the answer
    // stands.
    QTest::newRow("local destination, switch off") << "no deletions" << true << true << QStringList();
    QTest::newRow("vault destination, switch off")
        << "vault, no deletions" << true << true << QStringList{"docs/a.txt"};
}

// Questions asked under one set of settings and answered under another
// deleted what the job no longer allowed or no longer carried: 20 of 20
// files on a share whose job had stopped allowing deletions, on the source
// of a job made one-way, and files newly excluded by a pattern.
void tst_DeletionAnswers::answersFollowTheSettingsAtHand()
{
    QFETCH(QString, change);
    QFETCH(bool, onDestination);
    QFETCH(bool, oneRun);
    QFETCH(QStringList, kept);
    EngineFixture f;
    QStringList paths{"a.txt", "dir/b.txt", "dir/sub/c.txt"};
    if (change.startsWith("vault")) {
        const QString folder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::Entry docs;
        docs.path = QStringLiteral("/docs");
        docs.folder = true;
        VaultFixture::Entry a;
        a.path = QStringLiteral("/docs/a.txt");
        a.contents = "alpha";
        a.created = a.modified = at(500000);
        QByteArray master(128, '\0');
        for (int i = 0; i < 128; ++i)
            master[i] = char(3 + i * 7);
        VaultFixture::writeVault(folder, QStringLiteral("pw"), master, 1, {docs, a}, QStringLiteral("v"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = folder;
        f.job.allowChangesBackToSource = true;
        f.job.allowDeletionsOnDestination = true;
        f.job.destinationOptions.insert(DestinationOption::Password, QStringLiteral("pw"));
        paths = QStringList{"docs/a.txt"};
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(QFileInfo::exists(f.source.path("docs/a.txt")));
    } else {
        QVERIFY(syncedFixture(f));
    }
    for (const QString &p : qAsConst(paths))
        QVERIFY((onDestination ? f.source : f.destination).remove(p));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QList<DeleteRequest> asked;
    for (const DeleteRequest &r : qAsConst(f.prompts))
        if (r.type == DeleteRequest::File)
            asked << r;
    QCOMPARE(asked.size(), paths.size());

    SyncEntry changed = f.engine()->entry();
    if (change == "one-way") {
        changed.allowChangesBackToSource = false;
    } else if (change == "pattern") {
        changed.excludePatterns = true;
        changed.excludePatternList = QStringList{"*.txt"};
    } else if (change.startsWith("selection")) {
        changed.excludeFilesAndFolders = true;
        changed.excludeList = QStringList{"dir"};
        if (change.endsWith("include"))
            changed.includeList = QStringList{"dir/sub"};
    } else {
        changed.allowDeletionsOnDestination = false;
    }
    f.applySettings(changed);

    for (DeleteRequest &r : asked)
        r.skip = 0;
    if (oneRun) {
        f.onEngineThread([&] { f.engine()->onAnswerDeletes(asked); });
        f.onEngineThread([] {});
    } else {
        for (const DeleteRequest &r : qAsConst(asked))
            f.answer(r);
    }
    // In the vault, a file that stays keeps its entry in both databases.
    for (const QString &p : qAsConst(paths)) {
        const bool stays = kept.contains(p);
        if (change.startsWith("vault"))
            QVERIFY2(inDatabases(f, p, false) == qMakePair(stays, stays), qPrintable(p));
        else
            QVERIFY2(QFileInfo::exists((onDestination ? f.destination : f.source).path(p)) == stays,
                     qPrintable(p));
    }
    if (!kept.isEmpty())
        QTRY_VERIFY(!f.details.filter("was not deleted").isEmpty());
}
