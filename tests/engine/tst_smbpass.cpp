// The pass of jobs onto an SMB share, with a real engine on its thread and a
// real Samba server on loopback: a two-way job onto the share and back with
// conflict copies and deletion prompts, a second conflict of the same file,
// a server that stops in the middle of a pass, a share offline at start,
// deletions that fail on the share, a folder excluded on the source, and two
// SMB jobs at once.

#include "core/FileUtils.h"
#include "engine/NoticeType.h"
#include "engine/SyncEngine.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SMBFolderWrapper.h"
#include "remote/smb/SmbClient.h"
#include "remote/smb/SmbTestKnobs.h"
#include "support/EngineFixture.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/TcpRelay.h"

#include "core/TempNames.h"

#include <QDirIterator>
#include <QtTest>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

class tst_SmbPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void twoWayPassOntoShareAndBack();
    void secondConflictKeepsBothCopies();
    void editsOfOneSizeAndTimeOnBothSides();
    void serverStoppedDuringPassDeletesNothing();
    void shareOfflineAtStartBecomesAvailable();
    void failedRemovalOnShareKeepsEntries();
    void folderExcludedOnSourceIsSkippedOnShare();
    void folderHoldingExcludedFilesOnShareIsNotProposed();
    void twoJobsAtOnce();
    void namesDifferingOnlyInCaseAreLeftOut();
    void emptiedShareIsNotReadAsDeletions();
    void failureNoticeStaysUntilAGoodPass();
    void conflictNameTakenOnTheSourceIsNotReused();
    void editOnTheShareAfterTheScanIsKept_data();
    void editOnTheShareAfterTheScanIsKept();
    void writeJustBeforeTheRenameIsKept_data();
    void writeJustBeforeTheRenameIsKept();
    void conflictCopyNotYetOnTheShareKeepsItsName();
    void editDuringTheUploadIsKept_data();
    void editDuringTheUploadIsKept();
    void stopDuringTheShareScanEndsIt();
    void editBeforeAnAllowedFolderDeletionIsKept();
    void serverLostDuringThePassIsToldOnce_data();
    void serverLostDuringThePassIsToldOnce();
    void temporariesOfALostPassAreRemovedLater();
    void jobFolderReplacedByAFileIsNamed();
    void editRightAfterTheDownloadIsKept();

private:
    SambaServer server;
    int jobCount = 0;

    // A job of the fixture onto a fresh folder of the share; returns that
    // folder's path relative to the share.
    QString smbJob(EngineFixture &f, bool twoWay = true)
    {
        const QString folder = QStringLiteral("job%1").arg(++jobCount);
        server.makeFolder(folder);
        server.pointJobAt(f.job, folder);
        f.job.allowChangesBackToSource = twoWay;
        f.job.allowDeletionsOnDestination = true;
        return folder;
    }

    QString onShare(const QString &folder) const { return server.sharePath() + QLatin1Char('/') + folder; }

    // Paths that differ in presence or content between the source and the share.
    QStringList differences(const EngineFixture &f, const QString &folder) const
    {
        return EngineFixture::contentDifferences(f.source.root(), onShare(folder));
    }

    // The page's notice after the last report: the text of a message, or
    // empty once cleared.
    static QString lastNotice(const EngineFixture &f)
    {
        for (int i = f.notices.size() - 1; i >= 0; --i) {
            const int type = f.notices.at(i).first;
            if (type == 0 || type == 1)
                return f.notices.at(i).second;
        }
        return QString();
    }

    // Temporary copies below the job's folder on the share.
    QStringList temporariesOnShare(const QString &folder) const
    {
        QStringList found;
        QDirIterator it(onShare(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (isTemporaryCopyName(it.fileName()))
                found << it.fileName();
        }
        return found;
    }

    static int linesStartingWith(const EngineFixture &f, const QString &start)
    {
        int n = 0;
        for (const QString &line : f.details)
            n += line.startsWith(start) ? 1 : 0;
        return n;
    }

    static bool promptedFor(const EngineFixture &f, const QString &path, int onDestination)
    {
        for (const DeleteRequest &r : f.prompts) {
            if (r.path == path && r.onDestination == onDestination)
                return true;
        }
        return false;
    }
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// How long the sessions of a job whose packets are dropped wait for an
// answer: well below the library's time-out, so the test is quick, and
// still enough for a login and a scan on a loaded machine.
constexpr int ShortTimeoutMs = timeOutOfALoadedMachine(6000);

} // namespace

void tst_SmbPass::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the SMB pass tests need a real Samba server");
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
}

void tst_SmbPass::cleanup()
{
    smbTestKnobs().afterTransferBlock = nullptr;
    smbTestKnobs().listingHook.set(nullptr);
    giveServersTheTimeOfALoadedMachine();
    if (!server.isRunning()) {
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
    }
}

void tst_SmbPass::twoWayPassOntoShareAndBack()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    // The share cannot hold "?" in a name: that one file is left out and
    // named once, the rest of the pass goes on.
    const QString refused = QStringLiteral("why?.txt");
    const QStringList names = {"a.txt",     "dir/b.txt", "dir/sub/c.txt", "odd %20# x é.txt",
                               "empty.txt", refused};
    for (const QString &n : names)
        QVERIFY(f.source.writeFile(n, n == "empty.txt" ? QByteArray() : n.toUtf8(), at(100000)));
    QVERIFY(server.putFile(folder + "/onshare/d.txt", "from the share", at(200000)));
    QVERIFY(f.start());

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(differences(f, folder), QStringList{refused});
    QCOMPARE(f.details.filter("Could not copy").size(), 0);
    QCOMPARE(f.details.filter("why?.txt: a name the share cannot hold").size(), 1);
    QCOMPARE(server.fileTime(folder + "/dir/sub/c.txt"), at(100000));
    QCOMPARE(QFileInfo(f.source.root() + "/onshare/d.txt").lastModified().toUTC(), at(200000));
    QVERIFY(f.prompts.isEmpty());

    // Both sides change a.txt; the share's copy is newer and wins, the
    // source's edit survives as a conflict copy on both sides.
    QVERIFY(f.source.writeFile("a.txt", "source edit", at(300000)));
    QVERIFY(server.putFile(folder + "/a.txt", "share edit", at(400000)));
    // One deletion on each side.
    QVERIFY(f.source.remove("dir/b.txt"));
    QVERIFY(QFile::remove(onShare(folder) + "/onshare/d.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.root() + "/a.txt"), QByteArray("share edit"));
    const QStringList copies = EngineFixture::conflictCopies(f.source.root(), "a");
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(onShare(folder) + "/" + copies.first()), QByteArray("source edit"));
    QVERIFY(promptedFor(f, "dir/b.txt", 1));
    QVERIFY(promptedFor(f, "onshare/d.txt", 0));
    QVERIFY(QFile::exists(onShare(folder) + "/dir/b.txt"));
    QVERIFY(QFile::exists(f.source.root() + "/onshare/d.txt"));

    QCOMPARE(f.details.filter("Could not copy").size(), 0);
    QCOMPARE(f.details.filter("why?.txt: a name the share cannot hold").size(), 1);
    f.answerPrompts(true);
    QVERIFY(!QFile::exists(onShare(folder) + "/dir/b.txt"));
    QVERIFY(!QFile::exists(f.source.root() + "/onshare/d.txt"));
    QCOMPARE(differences(f, folder), QStringList{refused});

    // Everything else agrees: the next pass proposes nothing and has only
    // the refused file to copy.
    f.prompts.clear();
    QVERIFY(f.source.remove(refused));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    int work = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
    });
    QCOMPARE(work, 0);
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::secondConflictKeepsBothCopies()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("sub/x.txt", "v0", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // The source is newer both times: the share's version is renamed on the share.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(server.putFile(folder + "/sub/x.txt", "share " + QByteArray::number(round),
                               at(100000 + round * 1000)));
        QVERIFY(f.source.writeFile("sub/x.txt", "source " + QByteArray::number(round),
                                   at(100000 + round * 1000 + 500)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    const QStringList copies = EngineFixture::conflictCopies(onShare(folder), "sub/x");
    QCOMPARE(copies.size(), 2);
    QSet<QByteArray> kept;
    for (const QString &c : copies)
        kept.insert(EngineFixture::read(onShare(folder) + "/" + c));
    QCOMPARE(kept, (QSet<QByteArray>{"share 1", "share 2"}));
    QCOMPARE(EngineFixture::read(onShare(folder) + "/sub/x.txt"), QByteArray("source 2"));
    QCOMPARE(differences(f, folder), QStringList());
}

// Both sides rewritten since the last pass with one size and one time: the
// share's file is read, other bytes keep both versions, the same bytes make
// no conflict copy.
void tst_SmbPass::editsOfOneSizeAndTimeOnBothSides()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("db.bin", "base", at(100000)));
    QVERIFY(f.source.writeFile("same.bin", "base", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.writeFile("db.bin", "SRC!", at(300000)));
    QVERIFY(server.putFile(folder + "/db.bin", "DST!", at(300000)));
    QVERIFY(f.source.writeFile("same.bin", "SAME", at(300000)));
    QVERIFY(server.putFile(folder + "/same.bin", "SAME", at(300000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QCOMPARE(differences(f, folder), QStringList());
    const QStringList copies = EngineFixture::conflictCopies(onShare(folder), "db");
    QCOMPARE(copies.size(), 1);
    const QSet<QByteArray> kept{server.fileData(folder + "/db.bin"),
                                server.fileData(folder + "/" + copies.first())};
    QCOMPARE(kept, (QSet<QByteArray>{"SRC!", "DST!"}));
    QVERIFY(EngineFixture::conflictCopies(onShare(folder), "same").isEmpty());
}

void tst_SmbPass::serverStoppedDuringPassDeletesNothing()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    f.job.trigger = SyncTrigger::Manual;
    for (int i = 0; i < 5; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("old%1.txt").arg(i), "old", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // New files to upload; the server dies after the first block of the big one.
    QVERIFY(f.source.writeFile("big.bin", QByteArray(4 * 65536, 'b'), at(200000)));
    for (int i = 0; i < 5; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("new%1.txt").arg(i), "new", at(200000)));
    SambaServer *s = &server;
    std::atomic<bool> killed{false};
    smbTestKnobs().afterTransferBlock = [s, &killed](qint64) {
        if (!killed.exchange(true))
            s->kill();
    };
    const int ended = f.runPass();
    smbTestKnobs().afterTransferBlock = nullptr;
    QVERIFY(killed);
    QVERIFY(ended == EngineState::Idle || ended == EngineState::Stopped);
    server.stop();

    QVERIFY(f.prompts.isEmpty());
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(EngineFixture::read(f.source.root() + QStringLiteral("/old%1.txt").arg(i)),
                 QByteArray("old"));
        QCOMPARE(EngineFixture::read(onShare(folder) + QStringLiteral("/old%1.txt").arg(i)),
                 QByteArray("old"));
    }
    // No partial upload under the final name.
    QVERIFY(!QFile::exists(onShare(folder) + "/big.bin"));

    // With the server back the failed files are copied and nothing is proposed.
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::shareOfflineAtStartBecomesAvailable()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("a.txt", "a", at(100000)));
    server.stop();
    QVERIFY(f.start());
    QTRY_VERIFY(f.notices.contains(qMakePair(1, QStringLiteral("Destination folder not available..."))));
    QCOMPARE(f.runPass(3000), -1);

    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // The heartbeat tries the share again at its modest rate and clears the notice.
    f.notices.clear();
    QTRY_VERIFY_WITH_TIMEOUT(f.notices.contains(qMakePair(0, QString())), 20000);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::failedRemovalOnShareKeepsEntries()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("stays.txt", "s", at(100000)));
    QVERIFY(f.source.writeFile("gone.txt", "g", at(100000)));
    QVERIFY(f.source.writeFile("tree/in.txt", "i", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("gone.txt"));
    QVERIFY(f.source.remove("tree/in.txt"));
    QVERIFY(f.source.remove("tree"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 3);

    auto entries = [&f] {
        int n = 0;
        f.onEngineThread([&] {
            const Folder *d = f.engine()->destinationDatabase();
            n = d->files.contains("gone.txt") + d->folders.contains("tree");
        });
        return n;
    };
    server.stop();
    f.details.clear();
    f.answerPrompts(true);
    QCOMPARE(entries(), 2);
    QVERIFY(f.details.filter("Could not delete").size() >= 2);

    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    for (DeleteRequest r : f.prompts) {
        r.skip = 0;
        f.answer(r);
    }
    f.onEngineThread([] {});
    QCOMPARE(entries(), 0);
    QVERIFY(!QFile::exists(onShare(folder) + "/gone.txt"));
    QVERIFY(!QFile::exists(onShare(folder) + "/tree"));
}

void tst_SmbPass::folderExcludedOnSourceIsSkippedOnShare()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    f.job.excludeList = QStringList{"private"};
    QVERIFY(f.source.writeFile("private/mine.txt", "local secret", at(100000)));
    QVERIFY(f.source.writeFile("shared.txt", "s", at(100000)));
    QVERIFY(server.putFile(folder + "/private/mine.txt", "share copy", at(500000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.root() + "/private/mine.txt"), QByteArray("local secret"));
    QCOMPARE(server.fileData(folder + "/private/mine.txt"), QByteArray("share copy"));
    QCOMPARE(server.fileData(folder + "/shared.txt"), QByteArray("s"));
    QVERIFY(f.prompts.isEmpty());
}

void tst_SmbPass::folderHoldingExcludedFilesOnShareIsNotProposed()
{
    EngineFixture f;
    const QString folder = smbJob(f, false);
    f.job.excludePatterns = true;
    f.job.excludePatternList = QStringList{QStringLiteral("*.tmp")};
    QVERIFY(f.source.writeFile("X/a.txt", "a", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(server.putFile(folder + "/X/scratch.tmp", "kept", at(150000)));
    QVERIFY(QDir(f.source.path("X")).removeRecursively());
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(!promptedFor(f, QStringLiteral("X"), 1));
        f.answerPrompts(true);
    }
    QCOMPARE(server.fileData(folder + "/X/scratch.tmp"), QByteArray("kept"));
    QCOMPARE(f.details.filter(QStringLiteral("leaves out")).size(), 1);
}

void tst_SmbPass::twoJobsAtOnce()
{
    EngineFixture one;
    EngineFixture two;
    const QString folderOne = smbJob(one);
    const QString folderTwo = smbJob(two);
    for (int i = 0; i < 40; ++i) {
        QVERIFY(one.source.writeFile(QStringLiteral("d%1/one%2.txt").arg(i % 4).arg(i), QByteArray(3000, 'o'),
                                     at(100000)));
        QVERIFY(two.source.writeFile(QStringLiteral("d%1/two%2.txt").arg(i % 4).arg(i), QByteArray(3000, 't'),
                                     at(100000)));
    }
    QVERIFY(one.start());
    QVERIFY(two.start());
    QMetaObject::invokeMethod(one.engine(), "onStart_clicked", Qt::QueuedConnection);
    QMetaObject::invokeMethod(two.engine(), "onStart_clicked", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(!one.passEnds.isEmpty() && !two.passEnds.isEmpty(), 60000);
    QCOMPARE(one.passEnds.last(), int(EngineState::Idle));
    QCOMPARE(two.passEnds.last(), int(EngineState::Idle));
    QCOMPARE(differences(one, folderOne), QStringList());
    QCOMPARE(differences(two, folderTwo), QStringList());
}

// The share ignores case (Samba's default): "Case.txt" and "case.txt" of the
// source would be one file there, and a name on the share that differs from
// a source file's only in case is that file. Neither is copied either way,
// in the first pass or later ones; both sides keep what they hold, and the
// page says which names are left out.
void tst_SmbPass::namesDifferingOnlyInCaseAreLeftOut()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("Case.txt", "upper", at(100000)));
    QVERIFY(f.source.writeFile("case.txt", "lower", at(200000)));
    QVERIFY(f.source.writeFile("Dir/x.txt", "in Dir", at(100000)));
    QVERIFY(f.source.writeFile("dir/y.txt", "in dir", at(100000)));
    QVERIFY(f.source.writeFile("report.txt", "source", at(300000)));
    QVERIFY(f.source.writeFile("other.txt", "other", at(100000)));
    QVERIFY(server.putFile(folder + "/Report.txt", "share", at(100000)));
    QVERIFY(f.start());

    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.source.path("Case.txt")), QByteArray("upper"));
        QCOMPARE(EngineFixture::read(f.source.path("case.txt")), QByteArray("lower"));
        QCOMPARE(EngineFixture::read(f.source.path("report.txt")), QByteArray("source"));
        QVERIFY(!QFile::exists(f.source.path("Report.txt")));
        QCOMPARE(server.fileData(folder + "/Report.txt"), QByteArray("share"));
        QCOMPARE(QDir(onShare(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                 QStringList({"Report.txt", "other.txt"}));
        QVERIFY(f.prompts.isEmpty());
        const QString notice = lastNotice(f);
        QVERIFY2(notice.contains("differ only in case") && notice.contains("Case.txt / case.txt") &&
                     notice.contains("Dir / dir") && notice.contains("Report.txt / report.txt"),
                 qPrintable(notice));
    }
    // Reported once, not at every pass.
    QCOMPARE(f.details.filter("differ only in case").size(), 3);

    // Once one of each pair is renamed, everything goes across.
    QVERIFY(QFile::rename(f.source.path("case.txt"), f.source.path("case 2.txt")));
    QVERIFY(QFile::rename(f.source.path("dir"), f.source.path("dir 2")));
    QVERIFY(QFile::remove(f.source.path("report.txt")));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(differences(f, folder), QStringList());
    QCOMPARE(lastNotice(f), QString());
}

// A job folder that lists empty although the baseline holds files (the
// server's disk not mounted) is not read as deletions: no pass runs, the
// page says why, and an automatic job does not loop through passes while
// it holds. Once the files are back, the job goes on and nothing was lost.
void tst_SmbPass::emptiedShareIsNotReadAsDeletions()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    const QStringList names = {"a.txt", "b.txt", "d/c.txt"};
    for (const QString &n : names)
        QVERIFY(f.source.writeFile(n, n.toUtf8(), at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(differences(f, folder), QStringList());

    const QString aside = onShare(folder) + ".aside";
    QVERIFY(QDir().rename(onShare(folder), aside));
    QVERIFY(server.makeFolder(folder));
    QCOMPARE(f.runPass(3000), -1);
    QVERIFY(f.prompts.isEmpty());
    QTRY_VERIFY(f.noticeContains("lists no files"));

    SyncEntry automatic = f.job;
    automatic.trigger = SyncTrigger::Automatic;
    f.applySettings(automatic);
    const int ended = f.passEnds.size();
    QTest::qWait(4000);
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(f.passEnds.size() <= ended + 1);
    QCOMPARE(EngineFixture::snapshot(f.source.root()).size(), 4);

    QVERIFY(QDir(onShare(folder)).removeRecursively());
    QVERIFY(QDir().rename(aside, onShare(folder)));
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > ended + 1 || lastNotice(f).isEmpty(), 20000);
    QTest::qWait(1000);
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(differences(f, folder), QStringList());
}

// A pass that fails keeps its notice, with the reason, until a pass ends
// well; a pass that could not read one folder says which.
void tst_SmbPass::failureNoticeStaysUntilAGoodPass()
{
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("a.txt", "a", at(100000)));
    QVERIFY(server.putFile(folder + "/locked/inside.txt", "i", at(100000)));
    const QByteArray job = QFile::encodeName(onShare(folder));
    const QByteArray locked = QFile::encodeName(onShare(folder) + "/locked");
    // Owned by root, no access for the share's user.
    QVERIFY(::chown(job.constData(), 0, 0) == 0 && ::chmod(job.constData(), 0700) == 0);
    QVERIFY(f.start());

    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    QTest::qWait(500); // the notices of the pass's end
    QString notice = lastNotice(f);
    QVERIFY2(notice.startsWith("Source or destination folder not available...") &&
                 notice.contains("could not be read") && !notice.contains("(Success)"),
             qPrintable(notice));

    QVERIFY(::chmod(job.constData(), 0777) == 0);
    QVERIFY(::chown(locked.constData(), 0, 0) == 0 && ::chmod(locked.constData(), 0700) == 0);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QTest::qWait(500);
    notice = lastNotice(f);
    QVERIFY2(notice.contains("could not be read") && notice.contains("locked"), qPrintable(notice));
    QVERIFY(QFile::exists(f.source.path("a.txt")));
    QVERIFY(!QFile::exists(f.source.path("locked/inside.txt")));
    QVERIFY(f.prompts.isEmpty());

    QVERIFY(::chmod(locked.constData(), 0777) == 0);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QTRY_COMPARE(lastNotice(f), QString());
    QCOMPARE(EngineFixture::read(f.source.path("locked/inside.txt")), QByteArray("i"));
}

void tst_SmbPass::conflictNameTakenOnTheSourceIsNotReused()
{
    // What a pass killed right after its conflict rename on the source
    // leaves: the source's doc.txt renamed by hand to the conflict name, the
    // old state kept, and the share's newer edit. Both versions must stay.
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "A-v2", at(100010)));
    QVERIFY(server.putFile(folder + "/doc.txt", "B-v2", at(100020)));
    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), f.source.root());
    QVERIFY(QDir().rename(f.source.path("doc.txt"), f.source.path(name)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QSet<QByteArray> kept;
    const QStringList onSource = EngineFixture::snapshot(f.source.root()).keys();
    for (const QString &p : onSource)
        kept << EngineFixture::read(f.source.path(p));
    QVERIFY2(kept.contains("A-v2") && kept.contains("B-v2"), qPrintable(onSource.join(", ")));
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::editOnTheShareAfterTheScanIsKept_data()
{
    QTest::addColumn<QDateTime>("synced");
    QTest::addColumn<QByteArray>("edit");
    QTest::addColumn<QDateTime>("editTime");
    QTest::newRow("another size, a later second")
        << at(100000) << QByteArray("edit on the share") << at(100020);
    // The share keeps the part of the second; a record of the second alone
    // takes this edit for the synced file.
    QTest::newRow("the same size, 0.4 s later in the same second")
        << at(100000).addMSecs(200) << QByteArray("e1") << at(100000).addMSecs(600);
}

void tst_SmbPass::editOnTheShareAfterTheScanIsKept()
{
    // Another computer edits the share's file after the scan and before the
    // upload: the upload must not replace it, and the next pass keeps both.
    QFETCH(QDateTime, synced);
    QFETCH(QByteArray, edit);
    QFETCH(QDateTime, editTime);
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("a.txt", "v1", synced));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("a.txt", "sent", at(100010)));
    SambaServer *s = &server;
    f.faults->beforeUpload("a.txt",
                           [s, folder, edit, editTime] { s->putFile(folder + "/a.txt", edit, editTime); });
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(server.fileData(folder + "/a.txt"), edit);

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"sent", edit}));
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::writeJustBeforeTheRenameIsKept_data()
{
    QTest::addColumn<bool>("conflict");
    QTest::newRow("a new file's name") << false;
    QTest::newRow("a conflict copy's name") << true;
}

void tst_SmbPass::writeJustBeforeTheRenameIsKept()
{
    // Another computer writes a file at the name a rename of the pass is
    // about to take, after every look of the pass: the library's rename
    // would remove it. It is kept, and the next passes carry every version.
    QFETCH(bool, conflict);
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("x.txt", "v0", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    if (conflict) {
        // The source is newer: the share's version takes a conflict name there.
        QVERIFY(server.putFile(folder + "/x.txt", "share edit", at(101000)));
        QVERIFY(f.source.writeFile("x.txt", "source edit", at(101500)));
    } else {
        QVERIFY(f.source.writeFile("new.txt", "mine", at(100010)));
    }
    QString taken;
    SambaServer *s = &server;
    smbTestKnobs().renameHook.set([&, s](const QByteArray &from, const QByteArray &to) {
        if (!taken.isEmpty())
            return;
        for (const QByteArray &url : {from, to}) {
            const QString name =
                QString::fromUtf8(QByteArray::fromPercentEncoding(url.mid(url.lastIndexOf('/') + 1)));
            if (conflict ? name.contains(QLatin1String("conflicted copy"))
                         : name == QLatin1String("new.txt")) {
                taken = name;
                s->putFile(folder + QLatin1Char('/') + name, "theirs", at(100020));
                return;
            }
        }
    });
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    smbTestKnobs().renameHook.set(nullptr);
    QVERIFY(!taken.isEmpty());
    QCOMPARE(server.fileData(folder + QLatin1Char('/') + taken), QByteArray("theirs"));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept;
    QDirIterator it(f.source.root(), QDir::Files);
    while (it.hasNext())
        kept << EngineFixture::read(it.next());
    const QSet<QByteArray> all = conflict ? QSet<QByteArray>{"source edit", "share edit", "theirs"}
                                          : QSet<QByteArray>{"v0", "mine", "theirs"};
    QCOMPARE(kept & all, all);
    QCOMPARE(differences(f, folder), QStringList());
    QCOMPARE(QDir(onShare(folder)).entryList({".~tandrel*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_SmbPass::conflictCopyNotYetOnTheShareKeepsItsName()
{
    // A conflict copy on the source whose upload failed once: at the next
    // conflict of the same file the share's losing copy must not take its
    // name, or the old copy would later be uploaded over the newer version.
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), f.source.root());
    QVERIFY(f.source.writeFile("doc.txt", "A-v2", at(100010)));
    QVERIFY(server.putFile(folder + "/doc.txt", "B-v2", at(100020)));
    f.faults->failUpload(name, FileUtils::CopyWriteError);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path(name)), QByteArray("A-v2"));
    f.faults->clear();

    QVERIFY(server.putFile(folder + "/doc.txt", "B-v3", at(100030)));
    QVERIFY(f.source.writeFile("doc.txt", "A-v3", at(100040)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QSet<QByteArray> kept;
    const QStringList names = EngineFixture::snapshot(f.source.root()).keys();
    for (const QString &p : names)
        kept << EngineFixture::read(f.source.path(p));
    QCOMPARE(kept, (QSet<QByteArray>{"A-v2", "B-v3", "A-v3"}));
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::editDuringTheUploadIsKept_data()
{
    QTest::addColumn<bool>("synced");
    QTest::newRow("the synced file edited while the new one is sent") << true;
    QTest::newRow("a file made while one of that name is sent") << false;
}

void tst_SmbPass::editDuringTheUploadIsKept()
{
    // Another computer writes the share's file after the upload looked at
    // it and while the data goes across: the upload's rename must not
    // replace it, and the next pass keeps both versions.
    QFETCH(bool, synced);
    EngineFixture f;
    const QString folder = smbJob(f);
    if (synced)
        QVERIFY(f.source.writeFile("a.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("a.txt", "sent", at(100010)));
    std::atomic<bool> edited{false};
    SambaServer *s = &server;
    smbTestKnobs().afterTransferBlock = [s, folder, &edited](qint64) {
        if (!edited.exchange(true))
            s->putFile(folder + "/a.txt", "edit on the share", at(100020));
    };
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    smbTestKnobs().afterTransferBlock = nullptr;
    QVERIFY(edited);
    QCOMPARE(server.fileData(folder + "/a.txt"), QByteArray("edit on the share"));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"sent", "edit on the share"}));
    QCOMPARE(differences(f, folder), QStringList());
    // Nothing is left under a temporary or aside name.
    QCOMPARE(QDir(onShare(folder)).entryList({".~tandrel*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_SmbPass::stopDuringTheShareScanEndsIt()
{
    // A Stop while a share of many folders is scanned ends the scan once
    // the listings under way (a few side by side) have ended: none starts
    // after it; the pass fails as a listing that could not be read, so the
    // tables stay as they were.
    EngineFixture f;
    const QString folder = smbJob(f, false);
    f.job.allowDeletionsOnDestination = false;
    const int folders = 300;
    for (int i = 0; i < folders; ++i)
        QVERIFY(server.makeFolder(folder + QStringLiteral("/d%1").arg(i)));
    QVERIFY(f.start());
    SyncEngine *engine = f.engine();
    const QByteArray jobUrl = "/" + folder.toUtf8();
    std::atomic<int> listings{0};
    const int stopAt = 20;
    smbTestKnobs().listingHook.set([&](const QByteArray &url, QList<SmbDirEntry> *) {
        if (url.contains(jobUrl) && ++listings == stopAt)
            engine->requestStop();
    });
    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    smbTestKnobs().listingHook.set(nullptr);
    QVERIFY2(listings < stopAt + SMBFolderWrapper::ListingsAtOnce,
             qPrintable(QStringLiteral("%1 listings").arg(listings.load())));
    int recorded = -1;
    f.onEngineThread([&] { recorded = f.engine()->destinationDatabase()->folders.size(); });
    QCOMPARE(recorded, 0);
}

void tst_SmbPass::editBeforeAnAllowedFolderDeletionIsKept()
{
    // The user allows the deletion of a folder on the share; another computer
    // edits a file in it after the engine compared the folder with its
    // records: the edit is kept, with the folders that hold it.
    EngineFixture f;
    const QString folder = smbJob(f, false);
    QVERIFY(f.source.writeFile("tree/a.txt", "a", at(100000)));
    QVERIFY(f.source.writeFile("tree/sub/b.txt", "b", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(QDir(f.source.path("tree")).removeRecursively());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(promptedFor(f, "tree", 1));

    std::atomic<bool> edited{false};
    SambaServer *s = &server;
    smbTestKnobs().listingHook.set([s, folder, &edited](const QByteArray &url, QList<SmbDirEntry> *) {
        if (url.endsWith("/tree/sub") && !edited.exchange(true))
            s->putFile(folder + "/tree/sub/b.txt", "edited on the share", at(100050));
    });
    f.answerPrompts(true);
    smbTestKnobs().listingHook.set(nullptr);
    QVERIFY(edited);
    QCOMPARE(server.fileData(folder + "/tree/sub/b.txt"), QByteArray("edited on the share"));
}

void tst_SmbPass::serverLostDuringThePassIsToldOnce_data()
{
    QTest::addColumn<bool>("dropped");
    QTest::newRow("server killed") << false;
    QTest::newRow("packets dropped") << true;
}

void tst_SmbPass::serverLostDuringThePassIsToldOnce()
{
    // The server goes away after a few of many uploads: the pass stops its
    // copies at once, as a Stop does, with one notice that names the server
    // instead of a failure line per file (and, with the packets dropped, a
    // time-out per file); nothing is proposed for deletion, and the next
    // pass, with the server back, copies the rest.
    QFETCH(bool, dropped);
    TcpRelay relay(server.port());
    QString error;
    QVERIFY2(relay.start(&error), qPrintable(error));
    EngineFixture f;
    const QString folder = smbJob(f);
    f.job.destinationOptions.insert(DestinationOption::SmbPort, int(relay.port()));
    const int files = 300;
    for (int i = 0; i < files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d%1/f%2.txt").arg(i % 10).arg(i), "x", at(100000)));
    smbTestKnobs().defaultTimeoutMs.store(ShortTimeoutMs);
    QVERIFY(f.start());
    SambaServer *s = &server;
    std::atomic<int> sent{0};
    smbTestKnobs().afterTransferBlock = [&, s](qint64) {
        if (++sent != 20)
            return;
        if (dropped)
            relay.setDropping(true);
        else
            s->kill();
    };
    f.details.clear();
    f.notices.clear();
    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    smbTestKnobs().afterTransferBlock = nullptr;

    const QString told =
        QStringLiteral("The server %1 stopped answering; the rest is tried again at the next sync.")
            .arg(server.host());
    QCOMPARE(f.details.count(told), 1);
    QCOMPARE(linesStartingWith(f, QStringLiteral("Could not copy")), 0);
    QCOMPARE(lastNotice(f), told);
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(EngineFixture::snapshot(onShare(folder)).size() < files);

    if (dropped) {
        // The server lets the lost sessions go at last (its keep-alive),
        // and with them the temporary copies they held open.
        relay.setDropping(false);
        relay.releaseDropped();
    } else {
        server.stop();
        QVERIFY2(server.start(&error), qPrintable(error));
    }
    // The share is tried again once it answers (a server whose request timed
    // out is left alone for a while).
    QTRY_COMPARE_WITH_TIMEOUT(f.runPass(5000), int(EngineState::Idle), 60000);
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::temporariesOfALostPassAreRemovedLater()
{
    // The packets are dropped when a file's bytes are all on the share but
    // before its temporary copy was closed and renamed: the copy stays on
    // the share, held open by the server for a session it no longer hears
    // from, and no client can remove it (the share refuses: it is in use).
    // Passes meanwhile go on as usual; the first one after the server let
    // the session go removes the share's own temporaries, as on local sides.
    TcpRelay relay(server.port());
    QString error;
    QVERIFY2(relay.start(&error), qPrintable(error));
    EngineFixture f;
    const QString folder = smbJob(f);
    f.job.destinationOptions.insert(DestinationOption::SmbPort, int(relay.port()));
    for (int i = 0; i < 3; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("big%1.bin").arg(i), QByteArray(400 * 1024, char('a' + i)),
                                   at(100000)));
    smbTestKnobs().defaultTimeoutMs.store(ShortTimeoutMs);
    QVERIFY(f.start());
    smbTestKnobs().afterTransferBlock = [&](qint64 bytes) {
        if (bytes >= 400 * 1024)
            relay.setDropping(true);
    };
    QCOMPARE(f.runPass(), int(EngineState::Stopped));
    smbTestKnobs().afterTransferBlock = nullptr;
    const QStringList held = temporariesOnShare(folder);
    QVERIFY2(!held.isEmpty(), "the fault left no temporary copy");

    relay.setDropping(false);
    QTRY_COMPARE_WITH_TIMEOUT(f.runPass(5000), int(EngineState::Idle), 60000);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(lastNotice(f), QString());
    QCOMPARE(temporariesOnShare(folder), held);
    QCOMPARE(differences(f, folder).size(), held.size());

    relay.releaseDropped();
    QTRY_VERIFY_WITH_TIMEOUT(f.runPass(5000) == EngineState::Idle && temporariesOnShare(folder).isEmpty(),
                             20000);
    QCOMPARE(differences(f, folder), QStringList());
}

void tst_SmbPass::jobFolderReplacedByAFileIsNamed()
{
    // The job's folder on the share is replaced by a file: the page says
    // that a file stands there, and the file is left as it is.
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.source.writeFile("a.txt", "a", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(QDir(onShare(folder)).removeRecursively());
    QVERIFY(server.putFile(folder, "a file"));
    f.notices.clear();
    QCOMPARE(f.runPass(3000), -1);
    QTRY_VERIFY(
        f.noticeContains(QStringLiteral("A file stands where the folder %1/ should be on the share %2")
                             .arg(folder, server.share())));
    QCOMPARE(server.fileData(folder), QByteArray("a file"));
}

void tst_SmbPass::editRightAfterTheDownloadIsKept()
{
    // The source's user writes a file the pass has just put in place from
    // the share, before the pass records it. The record must be the version
    // the pass wrote: taken from a look after the edit, the edit would pass
    // for synced, never go to the share, and the share's next edit would
    // replace it with no conflict copy.
    EngineFixture f;
    const QString folder = smbJob(f);
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(server.putFile(folder + "/new.txt", "from the share", at(100000)));
    std::atomic<bool> edited{false};
    TreeFixture *source = &f.source;
    const QMetaObject::Connection hook = QObject::connect(
        f.engine(), &SyncEngine::userrequest, f.engine(),
        [source, &edited](int type, const QString &text) {
            if (type == NoticeType::CopyingToSource && text.isEmpty() &&
                QFile::exists(source->path("new.txt")) && !edited.exchange(true))
                source->writeFile("new.txt", "edit on the source", at(100050));
        },
        Qt::DirectConnection);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QObject::disconnect(hook);
    QVERIFY(edited);

    QVERIFY(server.putFile(folder + "/new.txt", "edit on the share", at(100100)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("new.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "new"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"edit on the source", "edit on the share"}));
    QCOMPARE(differences(f, folder), QStringList());
}

QTEST_GUILESS_MAIN(tst_SmbPass)
#include "tst_smbpass.moc"
