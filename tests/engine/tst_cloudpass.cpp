// The pass of jobs onto a Dropbox folder, with a real engine on its thread
// and the loopback Dropbox stand-in: a two-way job both ways with conflict
// copies on either side and a deletion carried out in the account after the
// user's answer; an account whose listing fails, which must neither delete
// nor overwrite anything; an upload the account refuses, which is tried
// again by the next pass; an automatic job that carries single changes both
// ways and holds new settings while a request of its rescan waits.
//
// The stand-in lives on the test's thread, so the engine's requests are
// served only while the test waits in its event loop: answers are sent
// queued and their effect awaited with QTRY, never with a blocking call.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "engine/SyncEngine.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "support/DropboxStandIn.h"
#include "support/EngineFixture.h"

#include <QScopeGuard>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>

namespace {

const QString Token = QStringLiteral("pass-token-5c21");
const QDateTime T1 = TreeFixture::utc(1500000000);
const QDateTime T2 = TreeFixture::utc(1600000000);
const QDateTime T3 = TreeFixture::utc(1700000000);

std::atomic<qint64> clockNow{0};
qint64 testClock()
{
    return clockNow.load();
}

} // namespace

class tst_CloudPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void twoWayPassWithConflictsAndDeletion();
    void failingListingChangesNothing_data();
    void failingListingChangesNothing();
    void stopEndsAnEndlessListing();
    void refusedUploadIsRetried();
    void answerForAChangedCloudFileDeletesNothing();
    void answerDuringAPassWaitsForItsEnd();
    void answersEndBeforeWhatFollowsThem_data();
    void answersEndBeforeWhatFollowsThem();
    void automaticJobCarriesSingleChanges();
    void firstPassOfSmallFilesCostsOneRequestEach();
    void namesDifferingOnlyInCaseAreLeftOut();
    void expiredSignInIsRenewedOrNamed();
    void emptiedFolderIsNotReadAsDeletions();
    void editInTheAccountAfterTheScanIsKept();
    void editInTheAccountDuringTheUploadIsKept_data();
    void editInTheAccountDuringTheUploadIsKept();
    void rewriteKeepingTimeAndSizeIsCarried_data();
    void rewriteKeepingTimeAndSizeIsCarried();
    void sourceRewriteInTheSecondOfADownloadIsSent();
    void oneSecondAndSizeOnBothSidesAreToldByContents_data();
    void oneSecondAndSizeOnBothSidesAreToldByContents();
    void conflictNameTakenOnTheSourceIsNotReused_data();
    void conflictNameTakenOnTheSourceIsNotReused();
    void lostNetworkDuringThePassIsToldOnce_data();
    void lostNetworkDuringThePassIsToldOnce();
    void allowedDeletionKeepsANewerRevision_data();
    void allowedDeletionKeepsANewerRevision();
    void withdrawnSignInIsRenewedOrNamed_data();
    void withdrawnSignInIsRenewedOrNamed();
    void fullAccountStopsTheUploadsOnce();
    void jobFolderDeletedInTheAccountIsSaidToBeGone();
    void caseOnlyDifferenceOfAFolderIsARename();
    void filesTheAccountDoesNotHandOutAreNamedOnce_data();
    void filesTheAccountDoesNotHandOutAreNamedOnce();
    void committedUploadWhoseAnswerWasLostIsDone();
    void ownWritesAreSettledAfterARestart_data();
    void ownWritesAreSettledAfterARestart();

private:
    DropboxStandIn standIn;

    void cloudJob(EngineFixture &f)
    {
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
        f.job.allowChangesBackToSource = true;
        f.job.allowDeletionsOnDestination = true;
    }

    // The engine asks the account for its folder after its start; a pass
    // requested before that would find the destination not ready.
    static bool startCloud(EngineFixture &f)
    {
        if (!f.start())
            return false;
        return QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            10000);
    }

    // Sends an allowed answer for the request and waits until it is carried
    // out (the stand-in answers on this thread meanwhile).
    static void allow(EngineFixture &f, DeleteRequest request)
    {
        request.skip = 0;
        const int settledBefore = f.settled;
        const int toldBefore = f.details.size();
        QMetaObject::invokeMethod(f.engine(), "onAnswerDelete", Qt::QueuedConnection,
                                  Q_ARG(DeleteRequest, request));
        // A refused deletion is told, and changes no record.
        QTRY_VERIFY_WITH_TIMEOUT(f.settled > settledBefore || f.details.size() > toldBefore, 10000);
    }

    static int linesStarting(const EngineFixture &f, const QString &start)
    {
        int n = 0;
        for (const QString &line : f.details)
            n += line.startsWith(start) ? 1 : 0;
        return n;
    }

    // The page's notice after the last report: the text of a message, or
    // empty once cleared.
    static QString lastNotice(const EngineFixture &f)
    {
        for (int i = f.notices.size() - 1; i >= 0; --i) {
            if (f.notices.at(i).first == 0 || f.notices.at(i).first == 1)
                return f.notices.at(i).second;
        }
        return QString();
    }

    static QString conflictFile(const QStringList &paths, const QString &prefix)
    {
        for (const QString &p : paths) {
            if (p.startsWith(prefix) && p.contains(QLatin1String("(conflicted copy of ")))
                return p;
        }
        return QString();
    }
};

void tst_CloudPass::initTestCase()
{
    registerSyncTypes();
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 3000, 2000);
}

void tst_CloudPass::init()
{
    standIn.reset();
    standIn.setAccessToken(Token);
    standIn.putFolder(QStringLiteral("/Job"));
}

void tst_CloudPass::twoWayPassWithConflictsAndDeletion()
{
    EngineFixture f;
    cloudJob(f);
    standIn.putFile(QStringLiteral("/Job/cloud.txt"), "from the cloud", T1);
    standIn.putFile(QStringLiteral("/Job/Sub/older.txt"), "cloud older", T2);
    standIn.putFile(QStringLiteral("/Job/Sub/newer.txt"), "cloud newer", T2);
    QVERIFY(f.source.writeFile("local.txt", "from the source", T1));
    QVERIFY(f.source.writeFile("Sub/older.txt", "source older", T2));
    QVERIFY(f.source.writeFile("Sub/newer.txt", "source newer", T2));
    QVERIFY(f.source.makeFolder("Empty"));
    QVERIFY(startCloud(f));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData("/Job/local.txt"), QByteArray("from the source"));
    QCOMPARE(standIn.clientModified("/Job/local.txt"), T1);
    QVERIFY(standIn.isFolder("/Job/Empty"));
    QCOMPARE(EngineFixture::read(f.source.path("cloud.txt")), QByteArray("from the cloud"));
    QCOMPARE(QFileInfo(f.source.path("cloud.txt")).lastModified().toUTC(), T1);
    QVERIFY(f.prompts.isEmpty());

    // Both sides edit both files; the newer copy wins and the older one is
    // kept beside it under its conflict name, in the cloud and on the source.
    QVERIFY(f.source.writeFile("Sub/older.txt", "source edit", T3));
    standIn.putFile(QStringLiteral("/Job/Sub/older.txt"), "cloud edit", T3.addSecs(-100));
    QVERIFY(f.source.writeFile("Sub/newer.txt", "source edit", T3.addSecs(-100)));
    standIn.putFile(QStringLiteral("/Job/Sub/newer.txt"), "cloud edit", T3);
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QCOMPARE(standIn.fileData("/Job/Sub/older.txt"), QByteArray("source edit"));
    const QString cloudConflict = conflictFile(standIn.paths(), QStringLiteral("/Job/Sub/older"));
    QVERIFY2(!cloudConflict.isEmpty(), qPrintable(standIn.paths().join(' ')));
    QCOMPARE(standIn.fileData(cloudConflict), QByteArray("cloud edit"));
    QCOMPARE(EngineFixture::read(f.source.path(cloudConflict.mid(5))), QByteArray("cloud edit"));

    QCOMPARE(EngineFixture::read(f.source.path("Sub/newer.txt")), QByteArray("cloud edit"));
    const QStringList sourcePaths = EngineFixture::snapshot(f.source.root()).keys();
    const QString sourceConflict = conflictFile(sourcePaths, QStringLiteral("Sub/newer"));
    QVERIFY2(!sourceConflict.isEmpty(), qPrintable(sourcePaths.join(' ')));
    QCOMPARE(EngineFixture::read(f.source.path(sourceConflict)), QByteArray("source edit"));
    QCOMPARE(standIn.fileData("/Job/" + sourceConflict), QByteArray("source edit"));
    QVERIFY(f.prompts.isEmpty());

    // A file deleted on the source is only proposed; the cloud copy goes
    // when the answer allows it, and the next pass proposes nothing.
    QVERIFY(f.source.remove("local.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);
    const DeleteRequest proposed = f.prompts.first();
    QCOMPARE(proposed.path, QStringLiteral("local.txt"));
    QCOMPARE(proposed.onDestination, 1);
    QCOMPARE(proposed.skip, 1);
    QVERIFY(standIn.exists("/Job/local.txt"));

    DeleteRequest allowed = proposed;
    allowed.skip = 0;
    const int settledBefore = f.settled;
    QMetaObject::invokeMethod(f.engine(), "onAnswerDelete", Qt::QueuedConnection,
                              Q_ARG(DeleteRequest, allowed));
    QTRY_VERIFY_WITH_TIMEOUT(f.settled > settledBefore, 10000);
    QVERIFY(!standIn.exists("/Job/local.txt"));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);
    QVERIFY(!QFileInfo::exists(f.source.path("local.txt")));
    QVERIFY(!standIn.exists("/Job/local.txt"));
    f.stop();
}

void tst_CloudPass::failingListingChangesNothing_data()
{
    QTest::addColumn<bool>("withBaseline");
    // Without a baseline an unread account would look empty: every source
    // file would be uploaded over the newer cloud copy.
    QTest::newRow("first pass") << false;
    // With one, the unread account would look unchanged and the source's
    // deletion proposals still be right, but nothing may be decided on a
    // side that was not read.
    QTest::newRow("after a completed pass") << true;
}

void tst_CloudPass::failingListingChangesNothing()
{
    QFETCH(bool, withBaseline);
    EngineFixture f;
    cloudJob(f);
    standIn.putFile(QStringLiteral("/Job/shared.txt"), "cloud", T1);
    QVERIFY(f.source.writeFile("shared.txt", "cloud", T1));
    QVERIFY(f.source.writeFile("gone.txt", "g", T1));
    QVERIFY(startCloud(f));
    if (withBaseline) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.source.remove("gone.txt"));
    }
    standIn.putFile(QStringLiteral("/Job/shared.txt"), "newer in the cloud", T3);
    QVERIFY(f.source.writeFile("shared.txt", "older on the source", T2));
    const QStringList cloudBefore = standIn.paths();
    const QByteArray stateBefore = EngineFixture::read(f.engine()->stateFile());

    standIn.failCall(QStringLiteral("/2/files/list_folder"), 100);
    standIn.clearRequests();
    // With a baseline the emptiness guard cannot tell whether the folder
    // still holds it, and no pass starts at all.
    QCOMPARE(f.runPass(withBaseline ? 5000 : 30000), withBaseline ? -1 : int(EngineState::Stopped));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(standIn.paths(), cloudBefore);
    QCOMPARE(standIn.fileData("/Job/shared.txt"), QByteArray("newer in the cloud"));
    QCOMPARE(EngineFixture::read(f.source.path("shared.txt")), QByteArray("older on the source"));
    QCOMPARE(EngineFixture::read(f.engine()->stateFile()), stateBefore);
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/start")), 0);
    f.stop();
}

// A listing whose pages never end held the pass: Stop 5 s in had not ended
// it a minute later (the look before the pass read no stop). Stop ends the
// listing, and the next pass, once the account lists again, finds
// everything as it was.
void tst_CloudPass::stopEndsAnEndlessListing()
{
    EngineFixture f;
    cloudJob(f);
    standIn.putFile(QStringLiteral("/Job/cloud.txt"), "from the cloud", T1);
    QVERIFY(f.source.writeFile("local.txt", "from the source", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    standIn.setPageSize(1);
    standIn.setEndlessListing(DropboxStandIn::NewCursorEachPage);
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
    const QString more = QStringLiteral("/2/files/list_folder/continue");
    QTRY_VERIFY_WITH_TIMEOUT(standIn.count(more) > 20, 20000);
    QMetaObject::invokeMethod(f.engine(), "onStop_clicked", Qt::QueuedConnection);
    // The pages stop coming, long before the listing's page limit.
    QElapsedTimer clock;
    clock.start();
    int seen = standIn.count(more);
    for (;;) {
        QTest::qWait(300);
        const int now = standIn.count(more);
        if (now == seen)
            break;
        seen = now;
        QVERIFY2(clock.elapsed() < 10000, "the listing went on after Stop");
    }
    QVERIFY2(seen < CloudSettings::number(CloudSettings::ListPageLimit) / 2,
             qPrintable(QString::number(seen)));
    standIn.setEndlessListing(DropboxStandIn::Ends);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/local.txt")), QByteArray("from the source"));
    QCOMPARE(EngineFixture::read(f.source.path("cloud.txt")), QByteArray("from the cloud"));
}

void tst_CloudPass::refusedUploadIsRetried()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "first", T1));
    QVERIFY(startCloud(f));
    standIn.failCall(QStringLiteral("/2/files/upload"), 1, 409);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!standIn.exists("/Job/a.txt"));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData("/Job/a.txt"), QByteArray("first"));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// The cloud copy changed after the pass proposed its deletion: the answer
// would remove a version nobody synced, so it is not carried out.
void tst_CloudPass::answerForAChangedCloudFileDeletesNothing()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "synced", T1));
    // An emptied source would count as unmounted.
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("a.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);

    standIn.putFile(QStringLiteral("/Job/a.txt"), "edited in the cloud", T2);
    DeleteRequest allowed = f.prompts.first();
    allowed.skip = 0;
    QMetaObject::invokeMethod(f.engine(), "onAnswerDelete", Qt::QueuedConnection,
                              Q_ARG(DeleteRequest, allowed));
    QTRY_VERIFY_WITH_TIMEOUT(f.details.join('\n').contains("never synced"), 10000);
    QCOMPARE(standIn.fileData("/Job/a.txt"), QByteArray("edited in the cloud"));
    f.stop();
}

// An answer that arrives while a pass waits for the account is carried out
// after that pass, against the tables the pass left.
void tst_CloudPass::answerDuringAPassWaitsForItsEnd()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "synced", T1));
    // An emptied source would count as unmounted.
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("a.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 1);

    // A large upload keeps the next pass waiting for the account.
    QVERIFY(f.source.writeFile("big.bin", QByteArray(4 * 1024 * 1024, 'x'), T1));
    CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QString::number(64 * 1024));
    CloudSettings::setValue(CloudSettings::UploadPieceBytes, QString::number(64 * 1024));
    const int passesBefore = f.passEnds.size();
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(standIn.count(QStringLiteral("/2/files/upload_session/append_v2")) > 2, 10000);
    DeleteRequest allowed = f.prompts.first();
    allowed.skip = 0;
    const int settledBefore = f.settled;
    QMetaObject::invokeMethod(f.engine(), "onAnswerDelete", Qt::QueuedConnection,
                              Q_ARG(DeleteRequest, allowed));
    QTRY_VERIFY_WITH_TIMEOUT(f.settled > settledBefore, 20000);
    CloudSettings::clear(CloudSettings::UploadPieceBytes);
    CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
    QCOMPARE(f.passEnds.size(), passesBefore + 1);
    QCOMPARE(f.passEnds.last(), int(EngineState::Idle));
    QVERIFY(!standIn.exists("/Job/a.txt"));
    QCOMPARE(standIn.fileData("/Job/big.bin").size(), 4 * 1024 * 1024);
    f.stop();
}

// An answered run waits for the account between its requests, and the
// engine's thread serves its other calls meanwhile: what is queued behind the
// answers (the state write that says they are done, a pass the user asks
// for) comes after all of them, so neither says "done" early nor finds half
// a folder and proposes it again.
void tst_CloudPass::answersEndBeforeWhatFollowsThem_data()
{
    QTest::addColumn<bool>("passAtOnce");
    QTest::newRow("the state write behind the answers") << false;
    QTest::newRow("a pass asked for behind the answers") << true;
}

void tst_CloudPass::answersEndBeforeWhatFollowsThem()
{
    QFETCH(bool, passAtOnce);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    QVERIFY(f.source.writeFile("d/a.txt", "a", T1));
    QVERIFY(f.source.writeFile("d/s/b.txt", "b", T1));
    QVERIFY(f.source.writeFile("d/s/c.txt", "c", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove("d"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QList<DeleteRequest> asked = f.prompts;
    QVERIFY(asked.size() >= 4);
    for (DeleteRequest &r : asked)
        r.skip = 0;

    // The order of the page's "All" followed at once by what comes next.
    bool goneWhenSettled = false;
    QObject watcher;
    QObject::connect(
        f.engine(), &SyncEngine::deletionsSettled, &watcher,
        [&] { goneWhenSettled = !standIn.exists(QStringLiteral("/Job/d")); }, Qt::QueuedConnection);
    const int settledBefore = f.settled;
    const int passesBefore = f.passEnds.size();
    QMetaObject::invokeMethod(f.engine(), "onAnswerDeletes", Qt::QueuedConnection,
                              Q_ARG(QList<DeleteRequest>, asked));
    QMetaObject::invokeMethod(f.engine(), passAtOnce ? "onStart_clicked" : "flushState",
                              Qt::QueuedConnection);
    if (passAtOnce) {
        QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > passesBefore, 20000);
        QCOMPARE(f.passEnds.last(), int(EngineState::Idle));
        // The pass found the folder gone: it asked nothing again.
        QCOMPARE(f.prompts.size(), asked.size());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(f.settled > settledBefore, 20000);
        QVERIFY(goneWhenSettled);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!standIn.exists(QStringLiteral("/Job/d")), 20000);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), asked.size());
    QVERIFY(!standIn.exists(QStringLiteral("/Job/d")));
    QVERIFY(!QFileInfo::exists(f.source.path("d")));
    f.stop();
}

void tst_CloudPass::automaticJobCarriesSingleChanges()
{
    EngineFixture f;
    cloudJob(f);
    f.job.trigger = SyncTrigger::Automatic;
    standIn.putFile(QStringLiteral("/Job/cloud.txt"), "c", T1);
    standIn.putFile(QStringLiteral("/Job/gone-in-cloud.txt"), "g", T1);
    QVERIFY(f.source.writeFile("local.txt", "l", T1));
    QVERIFY(f.source.writeFile("gone-here.txt", "h", T1));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 15000);
    const int passes = f.passEnds.size();

    QVERIFY(f.source.writeFile("Sub/new.txt", "new", T2));
    QVERIFY(f.source.remove("gone-here.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(
        standIn.fileData("/Job/Sub/new.txt") == "new" && !standIn.exists("/Job/gone-here.txt"), 15000);
    QCOMPARE(standIn.clientModified("/Job/Sub/new.txt"), T2);
    // The revisions go whole with the state file, not with each report: one
    // written before the reports' records is no longer kept.
    const QString revisions = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + '/' +
                              f.job.id.toString() + ".sync.revisions";
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(revisions), 5000);

    standIn.putFile(QStringLiteral("/Job/cloud.txt"), "cloud edit", T3);
    standIn.putFile(QStringLiteral("/Job/Deep/x.txt"), "x", T2);
    standIn.removePath(QStringLiteral("/Job/gone-in-cloud.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(EngineFixture::read(f.source.path("cloud.txt")) == "cloud edit" &&
                                 EngineFixture::read(f.source.path("Deep/x.txt")) == "x" &&
                                 !QFile::exists(f.source.path("gone-in-cloud.txt")),
                             15000);
    QCOMPARE(QFileInfo(f.source.path("cloud.txt")).lastModified().toUTC(), T3);

    // New settings that arrive while the rescan waits for a hanging listing
    // are held until it ends: the rescan holds the database they replace.
    const QString listing = QStringLiteral("/2/files/list_folder");
    standIn.hangCall(listing);
    const int listings = standIn.count(listing);
    QTRY_VERIFY_WITH_TIMEOUT(standIn.count(listing) > listings, 15000);
    SyncEntry renamed = f.job;
    renamed.name = QStringLiteral("renamed");
    QMetaObject::invokeMethod(f.engine(), "onSettings_changed", Qt::QueuedConnection,
                              Q_ARG(SyncEntry, renamed));
    QTest::qWait(500);
    standIn.releaseCall(listing);
    QTRY_COMPARE_WITH_TIMEOUT(f.engine()->entry().name, QStringLiteral("renamed"), 10000);
    QVERIFY(f.source.writeFile("after.txt", "a", T2));
    QTRY_COMPARE_WITH_TIMEOUT(standIn.fileData("/Job/after.txt"), QByteArray("a"), 15000);
    QCOMPARE(EngineFixture::read(f.source.path("local.txt")), QByteArray("l"));

    QCOMPARE(f.passEnds.size(), passes);
    QVERIFY(f.prompts.isEmpty());
    // What one side received is not reported back as a change of its own.
    QVERIFY(EngineFixture::conflictCopies(f.source.root()).isEmpty());
    for (const QString &p : standIn.paths())
        QVERIFY2(!p.contains(QLatin1String("(conflicted copy of ")), qPrintable(p));
    f.stop();
    QVERIFY(QFileInfo::exists(revisions));
}

// Small files go up in one request each, and the record of what was written
// comes back with it: no look-up before or after. The figure is printed for
// the benchmark notes.
void tst_CloudPass::firstPassOfSmallFilesCostsOneRequestEach()
{
    EngineFixture f;
    cloudJob(f);
    const int count = 100;
    for (int i = 0; i < count; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("d%1/f%2.txt").arg(i % 4).arg(i), "x", T1));
    QVERIFY(startCloud(f));
    standIn.clearRequests();
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    for (int i = 0; i < count; ++i)
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/d%1/f%2.txt").arg(i % 4).arg(i)), QByteArray("x"));
    const int requests = standIn.requestCount();
    qInfo("first pass of %d one-byte files: %d requests, %.2f per file (upload calls %d)", count, requests,
          double(requests) / count, standIn.count(QStringLiteral("/2/files/upload")));
    QVERIFY2(requests <= 2 * count, qPrintable(QString::number(requests)));

    // The records are the files as written: the next pass copies nothing.
    standIn.clearRequests();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload")), 0);
}

// The account keeps one name whatever its case: "Case.txt" and "case.txt" of
// the source, or a source name that differs from the account's only in
// case, are left out both ways, pass after pass, and the page names them.
void tst_CloudPass::namesDifferingOnlyInCaseAreLeftOut()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("Case.txt", "upper", T1));
    QVERIFY(f.source.writeFile("case.txt", "lower", T2));
    QVERIFY(f.source.writeFile("report.txt", "source", T2));
    QVERIFY(f.source.writeFile("other.txt", "other", T1));
    standIn.putFile(QStringLiteral("/Job/Report.txt"), "cloud", T1);
    QVERIFY(startCloud(f));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.source.path("Case.txt")), QByteArray("upper"));
        QCOMPARE(EngineFixture::read(f.source.path("case.txt")), QByteArray("lower"));
        QCOMPARE(EngineFixture::read(f.source.path("report.txt")), QByteArray("source"));
        QVERIFY(!QFile::exists(f.source.path("Report.txt")));
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/Report.txt")), QByteArray("cloud"));
        QVERIFY(!standIn.exists(QStringLiteral("/Job/Case.txt")));
        QVERIFY(!standIn.exists(QStringLiteral("/Job/case.txt")));
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/other.txt")), QByteArray("other"));
        QVERIFY(f.prompts.isEmpty());
        QVERIFY2(lastNotice(f).contains("differ only in case"), qPrintable(lastNotice(f)));
    }
}

// An access token that expired is renewed with the refresh token the job
// keeps, and the pass goes on; a refresh the account refuses fails the
// pass, and the page says that the sign-in must be renewed until it is.
void tst_CloudPass::expiredSignInIsRenewedOrNamed()
{
    const QString refresh = QStringLiteral("pass-refresh-4e1d");
    standIn.setRefreshToken(refresh);
    EngineFixture f;
    cloudJob(f);
    f.job.destinationOptions.insert(CloudStorageConnection::RefreshTokenOption, refresh);
    QVERIFY(f.source.writeFile("a.txt", "a", T1));
    QVERIFY(startCloud(f));
    standIn.expireAccessToken();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/a.txt")), QByteArray("a"));

    standIn.setRefreshToken(QStringLiteral("withdrawn"));
    standIn.expireAccessToken();
    QVERIFY(f.source.writeFile("b.txt", "b", T1));
    const int result = f.runPass(5000);
    QVERIFY(result == int(EngineState::Stopped) || result == -1);
    QTRY_VERIFY(lastNotice(f).contains("sign in again"));
    QTest::qWait(2500); // heartbeats go by; the notice stays
    QVERIFY2(lastNotice(f).contains("sign in again"), qPrintable(lastNotice(f)));
    QVERIFY(QFile::exists(f.source.path("a.txt")));
    QVERIFY(f.prompts.isEmpty());
}

// A job folder that lists nothing although the baseline holds files is not
// read as deletions: no pass runs and the page says why.
void tst_CloudPass::emptiedFolderIsNotReadAsDeletions()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "a", T1));
    QVERIFY(f.source.writeFile("d/b.txt", "b", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(standIn.exists(QStringLiteral("/Job/d/b.txt")));

    standIn.removePath(QStringLiteral("/Job/a.txt"));
    standIn.removePath(QStringLiteral("/Job/d"));
    QCOMPARE(f.runPass(3000), -1);
    QTRY_VERIFY(f.noticeContains("lists no files"));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(QFile::exists(f.source.path("a.txt")));
    QVERIFY(QFile::exists(f.source.path("d/b.txt")));
}

void tst_CloudPass::editInTheAccountAfterTheScanIsKept()
{
    // The account's file is edited after the scan and before the upload:
    // the upload must not replace it, and the next pass keeps both.
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "v1", T1));
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("a.txt", "sent", T2));
    DropboxStandIn *account = &standIn;
    f.faults->beforeUpload("a.txt", [account] {
        // The stand-in lives on the test's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [account] { account->putFile(QStringLiteral("/Job/a.txt"), "edit in the account", T3); },
            Qt::BlockingQueuedConnection);
    });
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData("/Job/a.txt"), QByteArray("edit in the account"));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"sent", "edit in the account"}));
    f.stop();
}

// The account's file changes while the upload is under way (between the
// session's start and its finish, or while the one request travels): the
// account refuses the commit, the copy is tried again, and the next pass
// keeps both versions. A name that was free at the scan and is taken when
// the upload is committed is refused the same way.
void tst_CloudPass::editInTheAccountDuringTheUploadIsKept_data()
{
    QTest::addColumn<bool>("synced");
    QTest::addColumn<bool>("inPieces");
    QTest::newRow("a synced file, in one request") << true << false;
    QTest::newRow("a synced file, in a session") << true << true;
    QTest::newRow("a new name, in a session") << false << true;
}

void tst_CloudPass::editInTheAccountDuringTheUploadIsKept()
{
    QFETCH(bool, synced);
    QFETCH(bool, inPieces);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    if (synced)
        QVERIFY(f.source.writeFile("a.txt", "v1", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    if (inPieces) {
        CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("8"));
        CloudSettings::setValue(CloudSettings::UploadPieceBytes, QStringLiteral("8"));
    }
    const QByteArray sent = "sent from the source, in pieces";
    QVERIFY(f.source.writeFile("a.txt", sent, T2));
    standIn.editBeforeCommit(QStringLiteral("/Job/a.txt"), "edit in the account", T3);
    standIn.clearRequests();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.count(inPieces ? QStringLiteral("/2/files/upload_session/finish")
                                    : QStringLiteral("/2/files/upload")),
             1);
    QCOMPARE(standIn.fileData("/Job/a.txt"), QByteArray("edit in the account"));
    QVERIFY2(f.details.join('\n').contains("changed since it was read"), qPrintable(f.details.join('\n')));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    CloudSettings::clear(CloudSettings::UploadPieceBytes);
    CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{sent, "edit in the account"}));
    QSet<QByteArray> inTheAccount{standIn.fileData("/Job/a.txt")};
    for (const QString &p : standIn.paths())
        if (p.startsWith(QLatin1String("/Job/a")) && p.contains(QLatin1String("(conflicted copy of ")))
            inTheAccount << standIn.fileData(p);
    QCOMPARE(inTheAccount, kept);
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// The account's file is rewritten to the same size under the time it had
// (a client that keeps or sets the time): time and size are those of the
// record. Read in the second it is stamped with, the scan's seconds come back
// from the state file after a restart and the file is looked at again; the
// revision tells in any case, in the running engine and, kept beside the
// state, after a restart. Either way the rewrite reaches the source once, and
// against an edit of the source both are kept.
void tst_CloudPass::rewriteKeepingTimeAndSizeIsCarried_data()
{
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("inTheScansSecond");
    QTest::addColumn<bool>("sourceEdited");
    QTest::newRow("same engine") << false << false << false;
    QTest::newRow("after a restart, stamped in the scan's second") << true << true << false;
    QTest::newRow("after a restart, an old time") << true << false << false;
    QTest::newRow("after a restart, an old time, the source edited") << true << false << true;
}

void tst_CloudPass::rewriteKeepingTimeAndSizeIsCarried()
{
    QFETCH(bool, restart);
    QFETCH(bool, inTheScansSecond);
    QFETCH(bool, sourceEdited);
    const QDateTime stamp = inTheScansSecond ? T3 : T1;
    clockNow = T3.toSecsSinceEpoch();
    coreTestKnobs().clock.store(testClock);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    standIn.putFile(QStringLiteral("/Job/a.txt"), "version A", stamp);
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("version A"));

    standIn.putFile(QStringLiteral("/Job/a.txt"), "version B", stamp);
    if (sourceEdited)
        QVERIFY(f.source.writeFile("a.txt", "edit on the source", T2));
    clockNow = T3.toSecsSinceEpoch() + 10;
    EngineFixture again;
    EngineFixture *running = &f;
    if (restart) {
        f.stop();
        again.job = f.job;
        QVERIFY(startCloud(again));
        running = &again;
    }
    QCOMPARE(running->runPass(), int(EngineState::Idle));
    if (sourceEdited) {
        QCOMPARE(running->runPass(), int(EngineState::Idle));
        QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
        for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
            kept << EngineFixture::read(f.source.path(copy));
        QCOMPARE(kept, (QSet<QByteArray>{"version B", "edit on the source"}));
    } else {
        QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray("version B"));
        QVERIFY(EngineFixture::conflictCopies(f.source.root()).isEmpty());
    }
    standIn.clearRequests();
    QCOMPARE(running->runPass(), int(EngineState::Idle));
    coreTestKnobs().clock.store(nullptr);
    QCOMPARE(standIn.count(QStringLiteral("/2/files/download")), 0);
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload")), 0);
    QVERIFY(running->prompts.isEmpty());
    running->stop();
}

// A file received from the account takes the account's time, a whole
// second; the source then rewrites it within that second to the same size
// (a clock a little behind the account's clients, or a tool that sets the
// time). The record of the received file knows its nanoseconds, so the
// rewrite is seen and sent.
void tst_CloudPass::sourceRewriteInTheSecondOfADownloadIsSent()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    standIn.putFile(QStringLiteral("/Job/a.txt"), "from the account", T3);
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(QFileInfo(f.source.path("a.txt")).lastModified().toUTC(), T3);

    QVERIFY(f.source.writeFile("a.txt", "rewritten here!!", T3.addMSecs(400)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData("/Job/a.txt"), QByteArray("rewritten here!!"));
    QVERIFY(EngineFixture::conflictCopies(f.source.root()).isEmpty());
    f.stop();
}

// One second and one size on both sides, where the times cannot tell the
// two apart: the account's content hash tells. New on both with other bytes
// are two files (the older kept under its conflict name); with the same
// bytes they are simply recorded; both edited to the same bytes make no
// conflict copy.
void tst_CloudPass::oneSecondAndSizeOnBothSidesAreToldByContents_data()
{
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("sameBytes");
    QTest::newRow("new on both, other bytes") << false << false;
    QTest::newRow("new on both, the same bytes") << false << true;
    QTest::newRow("edited on both, the same bytes") << true << true;
}

void tst_CloudPass::oneSecondAndSizeOnBothSidesAreToldByContents()
{
    QFETCH(bool, edited);
    QFETCH(bool, sameBytes);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    if (edited) {
        QVERIFY(f.source.writeFile("a.txt", "base", T1));
        QVERIFY(startCloud(f));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    const QByteArray local = "written on the source";
    const QByteArray cloud = sameBytes ? local : QByteArray("written by the client");
    QCOMPARE(cloud.size(), local.size());
    QVERIFY(f.source.writeFile("a.txt", local, T3.addMSecs(200)));
    standIn.putFile(QStringLiteral("/Job/a.txt"), cloud, T3);
    if (!edited)
        QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    const QStringList copies = EngineFixture::conflictCopies(f.source.root(), "a");
    for (const QString &copy : copies)
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{local, cloud}));
    QCOMPARE(copies.size(), sameBytes ? 0 : 1);
    QCOMPARE(standIn.fileData("/Job/a.txt"), EngineFixture::read(f.source.path("a.txt")));
    f.stop();
}

void tst_CloudPass::conflictNameTakenOnTheSourceIsNotReused_data()
{
    QTest::addColumn<bool>("renamedByHand");
    // What a pass killed right after its conflict rename on the source
    // leaves: the source's doc.txt under the conflict name, the old state.
    QTest::newRow("the source's copy renamed, the pass killed") << true;
    // A conflict copy on the source whose upload failed once: at the next
    // conflict the account's losing copy must not take its name, or the
    // old copy would later be uploaded over the newer version.
    QTest::newRow("a conflict copy not yet in the account") << false;
}

void tst_CloudPass::conflictNameTakenOnTheSourceIsNotReused()
{
    QFETCH(bool, renamedByHand);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("doc.txt", "v1", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), f.source.root());
    QVERIFY(f.source.writeFile("doc.txt", "A-v2", T1.addSecs(10)));
    standIn.putFile(QStringLiteral("/Job/doc.txt"), "B-v2", T1.addSecs(20));
    QSet<QByteArray> wanted{"A-v2", "B-v2"};
    if (renamedByHand) {
        QVERIFY(QDir().rename(f.source.path("doc.txt"), f.source.path(name)));
    } else {
        f.faults->failUpload(name, FileUtils::CopyWriteError);
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.source.path(name)), QByteArray("A-v2"));
        QVERIFY(!standIn.exists("/Job/" + name));
        f.faults->clear();
        standIn.putFile(QStringLiteral("/Job/doc.txt"), "B-v3", T1.addSecs(30));
        QVERIFY(f.source.writeFile("doc.txt", "A-v3", T1.addSecs(40)));
        wanted = {"A-v2", "B-v3", "A-v3"};
    }
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QSet<QByteArray> onSource;
    QStringList inAccount;
    const QStringList names = EngineFixture::snapshot(f.source.root()).keys();
    for (const QString &p : names) {
        onSource << EngineFixture::read(f.source.path(p));
        inAccount << "/Job/" + p;
        QCOMPARE(standIn.fileData("/Job/" + p), EngineFixture::read(f.source.path(p)));
    }
    QCOMPARE(onSource, wanted);
    QStringList accountFiles;
    for (const QString &p : standIn.paths()) {
        if (p.startsWith(QLatin1String("/Job/")) && !standIn.isFolder(p))
            accountFiles << p;
    }
    inAccount.sort();
    QCOMPARE(accountFiles, inAccount);
    f.stop();
}

// The network goes after a few of many uploads, or stops carrying anything
// (every call held unanswered): the pass stops its copies at once, as a Stop
// does, with one notice instead of a failure line per file, wherever the
// job's folder lies, the account's root included (whose own look costs no
// request and so tells nothing of the network); the next pass, with the
// network back, copies the rest.
void tst_CloudPass::lostNetworkDuringThePassIsToldOnce_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("held");
    QTest::newRow("a folder, connections closed") << "/Job" << false;
    QTest::newRow("a folder, calls held") << "/Job" << true;
    QTest::newRow("the account's root, connections closed") << "" << false;
    QTest::newRow("the account's root, calls held") << "" << true;
}

void tst_CloudPass::lostNetworkDuringThePassIsToldOnce()
{
    QFETCH(QString, folder);
    QFETCH(bool, held);
    EngineFixture f;
    cloudJob(f);
    f.job.destinationPath = folder;
    const int files = held ? 12 : 30;
    for (int i = 0; i < files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("f%1.txt").arg(i), "x", T1));
    QVERIFY(startCloud(f));
    if (held) {
        // After three uploads nothing is answered any more; each held call
        // fails at the request time limit (3 s here).
        standIn.clearRequests();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &standIn, [this] {
            if (standIn.count(QStringLiteral("/2/files/upload")) >= 3)
                standIn.hangEverything(true);
        });
        poll.start(1);
        f.details.clear();
        f.notices.clear();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(f.runPass(40000), int(EngineState::Stopped));
        poll.stop();
        // Two time limits, the copy's and the look's, not one per file.
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        standIn.hangEverything(false);
    } else {
        standIn.goOfflineAfter(QStringLiteral("/2/files/upload"), 3);
        f.details.clear();
        f.notices.clear();
        QCOMPARE(f.runPass(), int(EngineState::Stopped));
    }
    const QString told =
        QStringLiteral("The cloud account stopped answering; the rest is tried again at the next sync.");
    QCOMPARE(f.details.count(told), 1);
    QCOMPARE(linesStarting(f, QStringLiteral("Could not copy")), 0);
    QCOMPARE(lastNotice(f), told);
    QVERIFY(f.prompts.isEmpty());

    standIn.setOnline();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < files; ++i)
        QCOMPARE(standIn.fileData(folder + QStringLiteral("/f%1.txt").arg(i)), QByteArray("x"));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// An allowed deletion removes only the version the scan saw: the account's
// file rewritten by another computer to the same size within the same
// second (a new revision) is the other side's edit, kept and not deleted,
// and the question is gone; at the next pass it reaches the source as an
// edit met by a deletion does (the account's version kept as a conflict
// copy on both sides). The
// deletion names the revision it removes, so the account refuses it should
// the file change between the look and the removal. A folder the same way.
void tst_CloudPass::allowedDeletionKeepsANewerRevision_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("a file") << false;
    QTest::newRow("a folder") << true;
}

void tst_CloudPass::allowedDeletionKeepsANewerRevision()
{
    QFETCH(bool, folder);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    QVERIFY(f.source.writeFile("plain.txt", "synced", T1));
    const QString path = folder ? QStringLiteral("d/a.txt") : QStringLiteral("a.txt");
    QVERIFY(f.source.writeFile(path, "synced", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.source.remove(folder ? QStringLiteral("d") : path));
    QVERIFY(f.source.remove(QStringLiteral("plain.txt")));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(!f.prompts.isEmpty());
    const QList<DeleteRequest> asked = f.prompts;

    standIn.putFile(QStringLiteral("/Job/") + path, "SYNCED", T1);
    standIn.clearRequests();
    for (const DeleteRequest &request : asked)
        allow(f, request);
    // The unchanged file went, naming the revision it removed.
    QVERIFY(!standIn.exists(QStringLiteral("/Job/plain.txt")));
    bool named = false;
    for (const DropboxStandIn::Request &r : standIn.requests()) {
        if (r.path == QLatin1String("/2/files/delete_v2") &&
            r.json.value(QStringLiteral("path")).toString() == QLatin1String("/Job/plain.txt"))
            named = r.json.value(QStringLiteral("parent_rev")).toString().size() >= 9;
    }
    QVERIFY(named);
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/") + path), QByteArray("SYNCED"));
    QVERIFY2(f.details.join('\n').contains("never synced"), qPrintable(f.details.join('\n')));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), asked.size());
    QStringList kept;
    QDirIterator files(f.source.path(QString()), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (EngineFixture::read(file) == "SYNCED")
            kept << QDir(f.source.path(QString())).relativeFilePath(file);
    }
    QCOMPARE(kept.size(), 1);
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/") + kept.first()), QByteArray("SYNCED"));
    f.stop();
}

// Access withdrawn in the account ("invalid_access_token"): a refresh token
// the job keeps renews the access once and the pass goes on; a refused
// refresh, or none, makes the page say that the job needs a new sign-in,
// pass after pass, never only that the folder could not be listed.
void tst_CloudPass::withdrawnSignInIsRenewedOrNamed_data()
{
    QTest::addColumn<QString>("refresh");
    QTest::newRow("refresh token kept") << "kept";
    QTest::newRow("refresh refused") << "refused";
    QTest::newRow("no refresh token") << "none";
}

void tst_CloudPass::withdrawnSignInIsRenewedOrNamed()
{
    QFETCH(QString, refresh);
    const QString kept = QStringLiteral("pass-refresh-77a2");
    EngineFixture f;
    cloudJob(f);
    if (refresh != QLatin1String("none")) {
        f.job.destinationOptions.insert(CloudStorageConnection::RefreshTokenOption, kept);
        standIn.setRefreshToken(refresh == QLatin1String("kept") ? kept : QStringLiteral("another"));
    }
    QVERIFY(f.source.writeFile("a.txt", "a", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    standIn.setAccessToken(QStringLiteral("issued-after-a-withdrawal"));
    standIn.clearRequests();
    QVERIFY(f.source.writeFile("b.txt", "b", T1));
    if (refresh == QLatin1String("kept")) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/b.txt")), QByteArray("b"));
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 1);
        f.stop();
        return;
    }
    const int result = f.runPass(5000);
    QVERIFY(result == int(EngineState::Stopped) || result == -1);
    QTRY_VERIFY(lastNotice(f).contains("sign in again"));
    QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), refresh == QLatin1String("none") ? 0 : 1);
    QTest::qWait(2500); // heartbeats go by; the notice stays
    QVERIFY2(lastNotice(f).contains("sign in again"), qPrintable(lastNotice(f)));
    QVERIFY(!f.noticeContains("could not be listed"));
    QVERIFY(!standIn.exists(QStringLiteral("/Job/b.txt")));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// A full account: the first refusal for space stops the uploads of the pass,
// with one notice that the account is full; nothing counts as done, the
// pass goes on with what needs no room in the account (a file that came
// from there, the question about one deleted on the source), and once there
// is room the next pass copies everything.
void tst_CloudPass::fullAccountStopsTheUploadsOnce()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("first.txt", "1", T1));
    QVERIFY(f.source.writeFile("deleted here.txt", "d", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    const int files = 20;
    for (int i = 0; i < files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("f%1.txt").arg(i), QByteArray(100, 'x'), T1));
    QVERIFY(f.source.remove("deleted here.txt"));
    standIn.putFile(QStringLiteral("/Job/from the account.txt"), "there", T2);
    standIn.setQuota(50);
    standIn.clearRequests();
    f.details.clear();
    f.notices.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload")), 1);
    QCOMPARE(linesStarting(f, QStringLiteral("Could not copy")), 0);
    QCOMPARE(f.details.filter(QStringLiteral("is full")).size(), 1);
    QVERIFY2(lastNotice(f).contains("is full"), qPrintable(lastNotice(f)));
    for (int i = 0; i < files; ++i)
        QVERIFY(!standIn.exists(QStringLiteral("/Job/f%1.txt").arg(i)));
    QCOMPARE(EngineFixture::read(f.source.path("from the account.txt")), QByteArray("there"));
    QCOMPARE(f.prompts.size(), 1);
    QCOMPARE(f.prompts.first().path, QStringLiteral("deleted here.txt"));
    QVERIFY(f.prompts.first().onDestination);

    standIn.setQuota(-1);
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < files; ++i)
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/f%1.txt").arg(i)), QByteArray(100, 'x'));
    QVERIFY(f.details.filter(QStringLiteral("from the account.txt")).isEmpty());
    f.stop();
}

// The job's folder deleted in the account: the page says it is gone, not
// only that it could not be listed, and nothing is proposed.
void tst_CloudPass::jobFolderDeletedInTheAccountIsSaidToBeGone()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("a.txt", "a", T1));
    QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    standIn.removePath(QStringLiteral("/Job"));
    QCOMPARE(f.runPass(3000), -1);
    QTRY_VERIFY(f.noticeContains("is no longer in the cloud account"));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(QFile::exists(f.source.path("a.txt")));
    f.stop();
}

// "Docs" on the source and "docs" in the account are one folder to the
// account, which ignores case: the account's folder takes the source's
// name, and both sides' files meet in it, instead of two names left out
// for good.
void tst_CloudPass::caseOnlyDifferenceOfAFolderIsARename()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("Docs/a.txt", "from the source", T1));
    standIn.putFile(QStringLiteral("/Job/docs/b.txt"), "from the account", T1);
    QVERIFY(startCloud(f));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY2(!lastNotice(f).contains("differ only in case"), qPrintable(lastNotice(f)));
    }
    QCOMPARE(EngineFixture::read(f.source.path("Docs/b.txt")), QByteArray("from the account"));
    QVERIFY(!QFileInfo::exists(f.source.path("docs")));
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/Docs/a.txt")), QByteArray("from the source"));
    QVERIFY2(standIn.paths().contains(QStringLiteral("/Job/Docs/b.txt")),
             qPrintable(standIn.paths().join(' ')));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// A file the account does not hand out (one of its own documents, marked
// so in the listing, or refused as "unsupported_file" when fetched) is left
// out and named, instead of failing in every pass; nothing is asked.
void tst_CloudPass::filesTheAccountDoesNotHandOutAreNamedOnce_data()
{
    QTest::addColumn<bool>("listedSo");
    QTest::newRow("marked in the listing") << true;
    QTest::newRow("refused when fetched") << false;
}

void tst_CloudPass::filesTheAccountDoesNotHandOutAreNamedOnce()
{
    QFETCH(bool, listedSo);
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", T1));
    standIn.putFile(QStringLiteral("/Job/plan.paper"), "p", T1);
    if (listedSo)
        standIn.setDownloadable(QStringLiteral("/Job/plan.paper"), false);
    else
        standIn.failCallWith(QStringLiteral("/2/files/download"), DropboxStandIn::Always, 409,
                             QStringLiteral("unsupported_file"));
    QVERIFY(startCloud(f));
    for (int pass = 0; pass < 3; ++pass) {
        f.details.clear();
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        // Refused when fetched, it fails once, with the reason.
        if (pass == 0 && !listedSo) {
            QCOMPARE(linesStarting(f, QStringLiteral("Could not copy")), 1);
            QVERIFY(f.detailContains("does not hand this file out"));
            continue;
        }
        QVERIFY2(lastNotice(f).contains("/Job/plan.paper"), qPrintable(lastNotice(f)));
        QCOMPARE(linesStarting(f, QStringLiteral("Could not copy")), 0);
    }
    QCOMPARE(standIn.count(QStringLiteral("/2/files/download")), listedSo ? 0 : 1);
    QVERIFY(!QFileInfo::exists(f.source.path("plan.paper")));
    QVERIFY(standIn.exists(QStringLiteral("/Job/plan.paper")));
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/keep.txt")), QByteArray("k"));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// The answer of the commit of an upload session was lost after the account
// had committed the file: the copy is done, not a failure, and the next pass
// copies nothing.
void tst_CloudPass::committedUploadWhoseAnswerWasLostIsDone()
{
    EngineFixture f;
    cloudJob(f);
    QVERIFY(f.source.writeFile("big.bin", QByteArray(64, 'b'), T1));
    CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("8"));
    CloudSettings::setValue(CloudSettings::UploadPieceBytes, QStringLiteral("16"));
    QVERIFY(startCloud(f));
    standIn.loseAnswer(QStringLiteral("/2/files/upload_session/finish"));
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(linesStarting(f, QStringLiteral("Could not copy")), 0);
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/big.bin")), QByteArray(64, 'b'));
    standIn.clearRequests();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    CloudSettings::clear(CloudSettings::UploadPieceBytes);
    CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/start")), 0);
    QVERIFY(EngineFixture::conflictCopies(f.source.root()).isEmpty());
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

void tst_CloudPass::ownWritesAreSettledAfterARestart_data()
{
    QTest::addColumn<bool>("uploads");
    QTest::addColumn<bool>("revisionsKept");
    QTest::addColumn<bool>("conflictFirst");
    QTest::newRow("uploads") << true << true << false;
    QTest::newRow("downloads") << false << true << false;
    // What the next start finds when the revisions could not be kept (the
    // side then removes their file): times and sizes alone.
    QTest::newRow("uploads, the revisions not kept") << true << false << false;
    QTest::newRow("downloads, the revisions not kept") << false << false << false;
    // The pass first renames the account's older copy of another file to
    // its conflict name, and records that copy by a look.
    QTest::newRow("uploads after a conflict, the revisions not kept") << true << false << true;
}

// Files a two-way pass uploaded (saved on the source in the second of the
// pass, with a part of the second the account does not keep, into a folder
// the pass makes) or downloaded, then a new engine on the saved state: an
// edit of the source alone goes over as a plain upload, with no conflict
// copy, and a quiet pass after it copies nothing. Where the revisions are
// known they tell; without them the times decide, and the pass's own
// writes in the account must not count as possible rewrites by another
// client.
void tst_CloudPass::ownWritesAreSettledAfterARestart()
{
    QFETCH(bool, uploads);
    QFETCH(bool, revisionsKept);
    QFETCH(bool, conflictFirst);
    clockNow = T3.toSecsSinceEpoch();
    coreTestKnobs().clock.store(testClock);
    const auto noClock = qScopeGuard([] { coreTestKnobs().clock.store(nullptr); });
    EngineFixture f;
    cloudJob(f);
    if (conflictFirst) {
        QVERIFY(f.source.writeFile("x.txt", "base", T1));
        QVERIFY(startCloud(f));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.source.writeFile("x.txt", "edited in the source", T3.addMSecs(300)));
        standIn.putFile(QStringLiteral("/Job/x.txt"), "edited in the account", T2);
    }
    const QStringList names{"d/a.txt", "d/b.txt", "c.txt"};
    for (const QString &name : names) {
        if (uploads)
            QVERIFY(f.source.writeFile(name, "first", T3.addMSecs(300)));
        else
            standIn.putFile("/Job/" + name, "first", T2);
    }
    if (!conflictFirst)
        QVERIFY(startCloud(f));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (const QString &name : names)
        QCOMPARE(standIn.fileData("/Job/" + name), QByteArray("first"));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root(), "x").size(), conflictFirst ? 1 : 0);

    clockNow = T3.toSecsSinceEpoch() + 100;
    f.stop();
    if (!revisionsKept) {
        const QString revisions = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                                  '/' + f.job.id.toString() + ".sync.revisions";
        QVERIFY(QFile::remove(revisions));
    }
    QVERIFY(startCloud(f));
    for (const QString &name : names)
        QVERIFY(f.source.writeFile(name, "edited in the source", T3.addSecs(100)));
    standIn.clearRequests();
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY2(standIn.count(QStringLiteral("/2/files/download")) == 0, qPrintable(f.details.join(" | ")));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root(), "c") +
                 EngineFixture::conflictCopies(f.source.root(), "d/"),
             QStringList());
    QCOMPARE(standIn.paths().filter(QRegularExpression("^/Job/(c|d/).*conflicted copy")), QStringList());
    for (const QString &name : names) {
        QCOMPARE(standIn.fileData("/Job/" + name), QByteArray("edited in the source"));
        QCOMPARE(EngineFixture::read(f.source.path(name)), QByteArray("edited in the source"));
    }

    f.stop();
    QVERIFY(startCloud(f));
    standIn.clearRequests();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.count(QStringLiteral("/2/files/download")), 0);
    QCOMPARE(standIn.count(QStringLiteral("/2/files/upload")), 0);
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

QTEST_GUILESS_MAIN(tst_CloudPass)
#include "tst_cloudpass.moc"
