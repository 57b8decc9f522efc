// Names on an SMB share and a Dropbox account as the side itself treats
// them, with a real engine on its thread, real Samba servers on loopback and
// the Dropbox stand-in: a rename that changes only the case is carried to a
// side that ignores case (by a pass and by an automatic job), a share that
// tells names apart by case keeps both of two such names, and a share that
// cannot be written says so once. A flash drive's volume that folds case
// (exFAT through exfat-fuse, FAT through fusefat), known by a probe of it,
// is treated as such a share: two names that differ only in case are left
// out and named until one is renamed, and a rename of the case is carried.

#include "engine/SyncEngine.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "support/DropboxStandIn.h"
#include "support/EngineFixture.h"
#include "support/FuseVolume.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

class tst_ShareCase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void caseOnlyRenameIsCarried_data();
    void caseOnlyRenameIsCarried();
    void caseOnlyRenameIsCarriedToDropbox();
    void caseOnlyRenameOfAFileTheShareEditedIsCarried();
    void foldersMadeApartInOtherCaseAreOne();
    void automaticJobCarriesCaseOnlyRename_data();
    void automaticJobCarriesCaseOnlyRename();
    void caseSensitiveShareKeepsBoth();
    void readOnlyShareSaysSoOnce();
    void stickThatFoldsCaseLeavesCasePairsOut_data();
    void stickThatFoldsCaseLeavesCasePairsOut();
    void caseOnlyRenameOnTheDestinationIsCarried_data();
    void caseOnlyRenameOnTheDestinationIsCarried();
    void sameCaseRenameOnBothSidesIsOneFile_data();
    void sameCaseRenameOnBothSidesIsOneFile();

    void reportCarriesCaseOnlyRename_data();
    void reportCarriesCaseOnlyRename();

private:
    SambaServer ignoring;
    DropboxStandIn standIn;
    int jobCount = 0;

    QString smbJob(EngineFixture &f, SambaServer &server)
    {
        const QString folder = QStringLiteral("job%1").arg(++jobCount);
        server.makeFolder(folder);
        server.pointJobAt(f.job, folder);
        f.job.allowChangesBackToSource = true;
        f.job.allowDeletionsOnDestination = true;
        return folder;
    }

    static QStringList namesIn(const QString &path)
    {
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }

    // A destination that folds case, of one kind ("share", "dropbox" or
    // "exfat"), as the case tests use it.
    struct Folding
    {
        QString kind;
        QString root; // its folder on the disk, where it has one
        std::unique_ptr<FuseVolume> stick;
    };
    // Points f's job at d; why not, when it cannot.
    QString pointAt(EngineFixture &f, Folding &d);
    // The names at the top of the destination, sorted.
    QStringList topNames(const Folding &d) const;
    QByteArray dataOf(const Folding &d, const QString &rel) const;
    // The destination's own rename (another computer, the account's web
    // page); a file on the cloud account is put anew with data.
    bool renameOn(const Folding &d, const QString &from, const QString &to, const QByteArray &data);
    bool editOn(const Folding &d, const QString &rel, const QByteArray &data);
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Holds an entry's inode while it lives, so that a file deleted and made
// anew cannot be given the same inode number.
struct HeldInode
{
    explicit HeldInode(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW))
    {
    }
    ~HeldInode()
    {
        if (fd >= 0)
            ::close(fd);
    }
    quint64 inode() const
    {
        struct stat st;
        return fd >= 0 && ::fstat(fd, &st) == 0 ? quint64(st.st_ino) : 0;
    }
    int fd;
};

bool startServer(SambaServer &server)
{
    QString error;
    const bool ok = server.start(&error);
    if (!ok)
        qWarning().noquote() << error;
    return ok;
}

} // namespace

void tst_ShareCase::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 30000, 10000);
    if (SambaServer::isInstalled())
        QVERIFY(startServer(ignoring));
}

// "Report.txt" renamed to "report.txt" on the source and edited twice: the
// share's file takes the new name and the new content, nothing is proposed
// for deletion and no names are left out. A folder is carried with what it
// holds.
void tst_ShareCase::caseOnlyRenameIsCarried_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("inside");
    QTest::newRow("a file") << "Report.txt"
                            << "report.txt" << QString();
    QTest::newRow("a folder") << "Docs"
                              << "docs"
                              << "a.txt";
}
void tst_ShareCase::caseOnlyRenameIsCarried()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, inside);
    EngineFixture f;
    const QString folder = smbJob(f, ignoring);
    const QString file = inside.isEmpty() ? before : before + "/" + inside;
    const QString renamed = inside.isEmpty() ? after : after + "/" + inside;
    QVERIFY(f.source.writeFile(file, "v1", at(100000)));
    QVERIFY(f.source.writeFile("other.txt", "other", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(ignoring.fileData(folder + "/" + file), QByteArray("v1"));

    QVERIFY(QFile::rename(f.source.path(before), f.source.path(after)));
    QVERIFY(f.source.writeFile(renamed, "v2", at(200000)));
    QVERIFY(f.source.writeFile(renamed, "v3, edited twice", at(300000)));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        const QString onShare = ignoring.sharePath() + "/" + folder;
        QStringList expected({after, "other.txt"});
        expected.sort();
        QCOMPARE(namesIn(onShare), expected);
        if (!inside.isEmpty())
            QCOMPARE(namesIn(onShare + "/" + after), QStringList({inside}));
        QCOMPARE(ignoring.fileData(folder + "/" + renamed), QByteArray("v3, edited twice"));
        QCOMPARE(EngineFixture::read(f.source.path(renamed)), QByteArray("v3, edited twice"));
        QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), expected);
        QVERIFY(f.prompts.isEmpty());
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
}

// The same on a Dropbox account, which ignores case too.
void tst_ShareCase::caseOnlyRenameIsCarriedToDropbox()
{
    const QString token = QStringLiteral("case-token-19ab");
    standIn.reset();
    standIn.setAccessToken(token);
    standIn.putFolder(QStringLiteral("/Job"));
    EngineFixture f;
    f.job.destinationKind = DestinationKind::Dropbox;
    f.job.destinationPath = QStringLiteral("/Job");
    f.job.destinationOptions.insert(DestinationOption::AccessToken, token);
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("Report.txt", "v1", at(100000)));
    QVERIFY(f.start());
    // The engine asks the account for its folder after its start.
    QVERIFY(QTest::qWaitFor(
        [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); }, 30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(standIn.fileData(QStringLiteral("/Job/Report.txt")), QByteArray("v1"));

    QVERIFY(QFile::rename(f.source.path("Report.txt"), f.source.path("report.txt")));
    QVERIFY(f.source.writeFile("report.txt", "v3, edited twice", at(300000)));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(standIn.paths(), QStringList({"/Job", "/Job/report.txt"}));
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/report.txt")), QByteArray("v3, edited twice"));
        QVERIFY(f.prompts.isEmpty());
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
}

// The source renames "Report.txt" by case while the share's copy was edited
// there (or is read as edited at every pass, as a FAT stick through fusefat
// lists a file copied from it): the share's one file still takes the new
// name, and its edit comes over as an edit, not a pair left out for ever.
void tst_ShareCase::caseOnlyRenameOfAFileTheShareEditedIsCarried()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    EngineFixture f;
    const QString folder = smbJob(f, ignoring);
    const QString onShare = ignoring.sharePath() + "/" + folder;
    QVERIFY(f.source.writeFile("Report.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(ignoring.putFile(folder + "/Report.txt", "edited on the share", at(200000)));
    QVERIFY(QFile::rename(f.source.path("Report.txt"), f.source.path("report.txt")));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(namesIn(onShare), QStringList({"report.txt"}));
        QCOMPARE(ignoring.fileData(folder + "/report.txt"), QByteArray("edited on the share"));
        QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), QStringList({"report.txt"}));
        QCOMPARE(EngineFixture::read(f.source.path("report.txt")), QByteArray("edited on the share"));
        QVERIFY(f.prompts.isEmpty());
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
}

// "Docs" made on the source and "docs" on the case-ignoring share before the
// first pass: one folder on the share, which takes the source's name, and
// the files of both meet in it; nothing is left out as a pair.
void tst_ShareCase::foldersMadeApartInOtherCaseAreOne()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    EngineFixture f;
    const QString folder = smbJob(f, ignoring);
    const QString onShare = ignoring.sharePath() + "/" + folder;
    QVERIFY(f.source.writeFile("Docs/a.txt", "from the source", at(100000)));
    QVERIFY(ignoring.putFile(folder + "/docs/b.txt", "from the share", at(100000)));
    QVERIFY(f.start());
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
    QCOMPARE(namesIn(onShare), QStringList({"Docs"}));
    QCOMPARE(namesIn(onShare + "/Docs"), QStringList({"a.txt", "b.txt"}));
    QCOMPARE(namesIn(f.source.path("Docs")), QStringList({"a.txt", "b.txt"}));
    QVERIFY(!QFileInfo::exists(f.source.path("docs")));
    QCOMPARE(EngineFixture::read(f.source.path("Docs/b.txt")), QByteArray("from the share"));
    QVERIFY(f.prompts.isEmpty());
}

// The same in an automatic job, whose reports name the old name deleted and
// the new one new: the share's entry is renamed (it keeps its inode behind
// the share), not deleted and sent again, and a job that may not delete on
// the share is not stopped by the clash rule.
void tst_ShareCase::automaticJobCarriesCaseOnlyRename_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("inside");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("deletions");
    QTest::newRow("a file") << "Report.txt"
                            << "report.txt" << QString() << false << true;
    QTest::newRow("a file, no deletions on the share") << "Report.txt"
                                                       << "report.txt" << QString() << false << false;
    QTest::newRow("a file edited after") << "Report.txt"
                                         << "report.txt" << QString() << true << false;
    QTest::newRow("a folder") << "Docs"
                              << "docs"
                              << "a.txt" << false << true;
    QTest::newRow("a folder, no deletions on the share") << "Docs"
                                                         << "docs"
                                                         << "a.txt" << false << false;
}

void tst_ShareCase::automaticJobCarriesCaseOnlyRename()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, inside);
    QFETCH(bool, edited);
    QFETCH(bool, deletions);
    EngineFixture f;
    const QString folder = smbJob(f, ignoring);
    f.job.trigger = SyncTrigger::Automatic;
    f.job.allowDeletionsOnDestination = deletions;
    const QString file = inside.isEmpty() ? before : before + "/" + inside;
    const QString renamed = inside.isEmpty() ? after : after + "/" + inside;
    QVERIFY(f.source.writeFile(file, "v1", at(100000)));
    QVERIFY(f.source.writeFile("other.txt", "other", at(100000)));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 20000);
    const QString onShare = ignoring.sharePath() + "/" + folder;
    QCOMPARE(ignoring.fileData(folder + "/" + file), QByteArray("v1"));
    const HeldInode held(onShare + "/" + before);
    QVERIFY(held.inode() != 0);

    QVERIFY(QFile::rename(f.source.path(before), f.source.path(after)));
    const QByteArray content = edited ? "v3, edited twice" : "v1";
    if (edited) {
        QVERIFY(f.source.writeFile(renamed, "v2", at(200000)));
        QVERIFY(f.source.writeFile(renamed, content, at(300000)));
    }
    QStringList expected({after, "other.txt"});
    expected.sort();
    // The content first: the names are already right once the rename is
    // carried, but an edit is then copied over it, and while the old version
    // stands aside the name is missing for a moment. Once the new content
    // stands under the new name, the names no longer change.
    QTRY_COMPARE_WITH_TIMEOUT(ignoring.fileData(folder + "/" + renamed), content, 15000);
    QCOMPARE(namesIn(onShare), expected);
    if (!inside.isEmpty())
        QCOMPARE(namesIn(onShare + "/" + after), QStringList({inside}));
    if (!edited)
        QCOMPARE(inodeOf(onShare + "/" + after), held.inode());
    // A few more heartbeats: nothing comes back.
    QTest::qWait(3000);
    QCOMPARE(namesIn(onShare), expected);
    QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), expected);
    QCOMPARE(EngineFixture::read(f.source.path(renamed)), content);
    QVERIFY(f.details.filter("only in case").isEmpty());
    QCOMPARE(f.passEnds.size(), 1);
}

// A share set to tell names apart by case keeps "Case.txt" and "case.txt"
// side by side, so both go across and neither is left out.
void tst_ShareCase::caseSensitiveShareKeepsBoth()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    SambaServer sensitive;
    sensitive.addShareSetting(QStringLiteral("case sensitive = yes"));
    sensitive.addShareSetting(QStringLiteral("preserve case = yes"));
    sensitive.addShareSetting(QStringLiteral("short preserve case = yes"));
    QVERIFY(startServer(sensitive));
    EngineFixture f;
    const QString folder = smbJob(f, sensitive);
    QVERIFY(f.source.writeFile("Case.txt", "upper", at(100000)));
    QVERIFY(f.source.writeFile("case.txt", "lower", at(200000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(sensitive.fileData(folder + "/Case.txt"), QByteArray("upper"));
    QCOMPARE(sensitive.fileData(folder + "/case.txt"), QByteArray("lower"));
    QVERIFY(f.details.filter("differ only in case").isEmpty());
    // No probe file is left behind.
    QCOMPARE(namesIn(sensitive.sharePath() + "/" + folder), QStringList({"Case.txt", "case.txt"}));
}

// A share the user may only read: one line says that the folder cannot be
// written, not one per pass.
void tst_ShareCase::readOnlyShareSaysSoOnce()
{
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share tests need a real Samba server");
    SambaServer readOnly;
    readOnly.addShareSetting(QStringLiteral("read only = yes"));
    QVERIFY(startServer(readOnly));
    EngineFixture f;
    smbJob(f, readOnly);
    QVERIFY(f.source.writeFile("a.txt", "a", at(100000)));
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.details.filter("cannot be written").size(), 1);
}

void tst_ShareCase::stickThatFoldsCaseLeavesCasePairsOut_data()
{
    QTest::addColumn<FuseVolume::Driver>("driver");
    QTest::addColumn<bool>("twoWay");
    QTest::newRow("exfat-fuse, one-way") << FuseVolume::Driver::ExfatFuse << false;
    QTest::newRow("exfat-fuse, two-way") << FuseVolume::Driver::ExfatFuse << true;
    QTest::newRow("fusefat, two-way") << FuseVolume::Driver::Fusefat << true;
}

// Both copies found their name free and renamed onto it, one replacing the
// other, and both counted as done: a backup lacked one text for good, and a
// two-way job then asked to delete one of the source's.
void tst_ShareCase::stickThatFoldsCaseLeavesCasePairsOut()
{
    QFETCH(FuseVolume::Driver, driver);
    QFETCH(bool, twoWay);
    FuseVolume stick(driver);
    if (!stick.isValid())
        QSKIP(qPrintable(stick.why()));
    EngineFixture f;
    f.job.destinationPath = stick.root();
    f.job.allowChangesBackToSource = twoWay;
    QVERIFY(f.source.writeFile("Report.txt", "capital", at(1600000000)));
    QVERIFY(f.source.writeFile("report.txt", "small", at(1600000002)));
    QVERIFY(f.source.writeFile("Photos/a.jpg", "one", at(1600000000)));
    QVERIFY(f.source.writeFile("photos/b.jpg", "two", at(1600000000)));
    QVERIFY(f.source.writeFile("Other.txt", "other", at(1600000000)));
    QVERIFY(f.start());
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(namesIn(stick.root()), QStringList({"Other.txt"}));
        QVERIFY(f.prompts.isEmpty());
        QCOMPARE(EngineFixture::read(f.source.path("Report.txt")), QByteArray("capital"));
        QCOMPARE(EngineFixture::read(f.source.path("report.txt")), QByteArray("small"));
        // Left out is counted apart from the work still to do.
        int work = 0;
        int leftOut = 0;
        f.onEngineThread([&] {
            for (int n : f.engine()->lastComparisonCounts())
                work += n;
            leftOut = f.engine()->lastLeftOutCount();
        });
        QCOMPARE(work, pass == 0 ? 1 : 0);
        QVERIFY(leftOut >= 2);
    }
    QCOMPARE(f.details.filter("differ only in case").size(), 2);
    QVERIFY(f.noticeContains("differ only in case"));

    // Renamed apart, both go over; then a rename of the case alone is
    // carried to the stick's one file.
    QVERIFY(QFile::rename(f.source.path("report.txt"), f.source.path("report-2.txt")));
    QVERIFY(QFile::rename(f.source.path("photos"), f.source.path("photos-2")));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(stick.root() + "/Report.txt"), QByteArray("capital"));
    QCOMPARE(EngineFixture::read(stick.root() + "/report-2.txt"), QByteArray("small"));
    QCOMPARE(EngineFixture::read(stick.root() + "/photos-2/b.jpg"), QByteArray("two"));
    QVERIFY(QFile::rename(f.source.path("Report.txt"), f.source.path("REPORT.txt")));
    f.prompts.clear();
    for (int pass = 0; pass < 2; ++pass)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(namesIn(stick.root()).contains("REPORT.txt"));
    QCOMPARE(EngineFixture::read(stick.root() + "/REPORT.txt"), QByteArray("capital"));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.contentDifferences(f.source.root(), stick.root()), QStringList());
    f.stop();
}

void tst_ShareCase::caseOnlyRenameOnTheDestinationIsCarried_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<QString>("inside");
    QTest::addColumn<bool>("sourceDeletes");
    QTest::newRow("share, two-way, a file") << "share" << true << QString() << false;
    QTest::newRow("share, two-way, a folder") << "share" << true << "a.txt" << false;
    QTest::newRow("share, one-way") << "share" << false << QString() << false;
    QTest::newRow("share, one-way, a folder") << "share" << false << "a.txt" << false;
    QTest::newRow("share, one-way, source deletes") << "share" << false << QString() << true;
    QTest::newRow("share, two-way, source deletes") << "share" << true << QString() << true;
    QTest::newRow("share, one-way, a folder, source deletes") << "share" << false << "a.txt" << true;
    QTest::newRow("dropbox, two-way") << "dropbox" << true << QString() << false;
    QTest::newRow("dropbox, one-way") << "dropbox" << false << QString() << false;
    QTest::newRow("dropbox, one-way, source deletes") << "dropbox" << false << QString() << true;
    QTest::newRow("exfat-fuse, two-way, a folder") << "exfat" << true << "a.txt" << false;
    QTest::newRow("exfat-fuse, one-way") << "exfat" << false << QString() << false;
    QTest::newRow("exfat-fuse, one-way, source deletes") << "exfat" << false << QString() << true;
    QTest::newRow("exfat-fuse, two-way, a folder, source deletes") << "exfat" << true << "a.txt" << true;
}

// "Report" renamed to "report" on the destination itself (another computer
// on the share, the account's web page, the stick's other user): it was
// read as a new name beside the source's and left out as a case pair in
// every pass, counted as work for ever, and on the share both names were
// "entries that could not be read". A two-way job takes the new name to the
// source; a one-way job keeps the destination's name (it once put the
// source's back over it). The bytes stay, nothing is proposed, and a later
// edit of the source goes into the destination's file as an edit. Where the
// source deleted the file meanwhile (or a killed pass of ours had renamed it
// by case, and the record still named the old case), the deletion reaches
// the destination's file: it was neither kept as the destination's own nor
// copied back.
void tst_ShareCase::caseOnlyRenameOnTheDestinationIsCarried()
{
    QFETCH(QString, kind);
    QFETCH(bool, twoWay);
    QFETCH(QString, inside);
    QFETCH(bool, sourceDeletes);
    std::unique_ptr<FuseVolume> stick;
    EngineFixture f;
    QString root;     // the destination's folder on the disk, where it has one
    QString shareJob; // the share's folder of the job
    if (kind == "share") {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share tests need a real Samba server");
        shareJob = smbJob(f, ignoring);
        root = ignoring.sharePath() + "/" + shareJob;
    } else if (kind == "dropbox") {
        const QString token = QStringLiteral("case-token-19ab");
        standIn.reset();
        standIn.setAccessToken(token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, token);
    } else {
        // exfat-fuse only: fusefat's daemon spun for good in the later passes
        // of this test (its own fault), so its rows stay in the tests above.
        stick = std::make_unique<FuseVolume>(FuseVolume::Driver::ExfatFuse);
        if (!stick->isValid())
            QSKIP(qPrintable(stick->why()));
        root = stick->root();
        f.job.destinationPath = root;
    }
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    const QString before = inside.isEmpty() ? QStringLiteral("Report.txt") : QStringLiteral("Docs");
    const QString after = inside.isEmpty() ? QStringLiteral("report.txt") : QStringLiteral("docs");
    const QString file = inside.isEmpty() ? before : before + "/" + inside;
    const QString renamed = inside.isEmpty() ? after : after + "/" + inside;
    QVERIFY(f.source.writeFile(file, "v1", at(1600000000)));
    QVERIFY(f.source.writeFile("Other.txt", "other", at(1600000000)));
    QVERIFY(f.start());
    if (kind == "dropbox")
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // The rename on the destination's own side.
    if (kind == "dropbox") {
        QCOMPARE(standIn.fileData("/Job/" + file), QByteArray("v1"));
        standIn.removePath("/Job/" + file);
        standIn.putFile("/Job/" + renamed, "v1", at(1600000000));
    } else {
        // Not QFile::rename, which takes the new name for taken where the
        // volume folds case.
        QCOMPARE(::rename(QFile::encodeName(root + "/" + before).constData(),
                          QFile::encodeName(root + "/" + after).constData()),
                 0);
    }
    // Where the names stand: the destination's on both after a two-way
    // pass; after a one-way one the source's on the source, the
    // destination's there.
    const QString kept = twoWay ? renamed : file;
    auto destinationNames = [&]() {
        QStringList names;
        if (kind == "dropbox") {
            for (const QString &p : standIn.paths())
                names << p.mid(5);
            names = names.filter(QRegularExpression("^[^/]+$"));
        } else {
            names = namesIn(root).filter(QRegularExpression("^[^.]"));
        }
        names.sort();
        return names;
    };
    auto destinationData = [&](const QString &rel) {
        return kind == "dropbox" ? standIn.fileData("/Job/" + rel) : EngineFixture::read(root + "/" + rel);
    };
    int answered = 0;
    auto noWork = [&]() {
        QCOMPARE(f.prompts.size(), answered);
        QVERIFY(f.details.filter("differ only in case").isEmpty());
        QVERIFY(f.details.filter("could not be read").isEmpty());
        int work = 0;
        int leftOut = 0;
        f.onEngineThread([&] {
            for (int n : f.engine()->lastComparisonCounts())
                work += n;
            leftOut = f.engine()->lastLeftOutCount();
        });
        QCOMPARE(work, 0);
        QCOMPARE(leftOut, 0);
    };
    if (sourceDeletes) {
        QVERIFY(inside.isEmpty() ? QDir(f.source.root()).remove(file)
                                 : QDir(f.source.path(before)).removeRecursively());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        const QList<DeleteRequest> asked = f.answerPrompts(true);
        QVERIFY(!asked.isEmpty());
        for (const DeleteRequest &r : asked) {
            QCOMPARE(r.onDestination, 1);
            QVERIFY2(file.toCaseFolded().startsWith(r.path.toCaseFolded()), qPrintable(r.path));
        }
        answered = asked.size();
        // An account's removal is carried out after the answer's look-up.
        QTRY_COMPARE_WITH_TIMEOUT(destinationNames(), QStringList{"Other.txt"}, 30000);
        QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), QStringList{"Other.txt"});
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        noWork();
        f.stop();
        return;
    }
    QStringList expected({after, "Other.txt"});
    expected.sort();
    QStringList onSource({twoWay ? after : before, "Other.txt"});
    onSource.sort();
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), onSource);
        QCOMPARE(destinationNames(), expected);
        QCOMPARE(EngineFixture::read(f.source.path(kept)), QByteArray("v1"));
        QCOMPARE(destinationData(renamed), QByteArray("v1"));
        noWork();
    }
    // The record follows the new name: an edit is an edit, no conflict copy,
    // and it goes into the destination's file under the destination's name.
    QVERIFY(f.source.writeFile(kept, "v2, edited", at(1600000100)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(destinationData(renamed), QByteArray("v2, edited"));
    QCOMPARE(destinationNames(), expected);
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    noWork();
    f.stop();
}

void tst_ShareCase::sameCaseRenameOnBothSidesIsOneFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("twoWay");
    QTest::newRow("share, two-way") << "share" << true;
    QTest::newRow("share, one-way") << "share" << false;
    QTest::newRow("dropbox, two-way") << "dropbox" << true;
    QTest::newRow("exfat-fuse, two-way") << "exfat" << true;
}

// "Report.txt" is "report.txt" on both sides before the next pass, and one
// side edited it: both users renamed it alike, or a pass carried the
// source's rename to the destination and was killed (a server that went
// away) before its record was saved. Both sides' files are the recorded one
// under its new name: the edit goes over as an edit, and no conflict copy
// is made of two files "new on both".
void tst_ShareCase::sameCaseRenameOnBothSidesIsOneFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, twoWay);
    std::unique_ptr<FuseVolume> stick;
    EngineFixture f;
    QString root;
    if (kind == "share") {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share tests need a real Samba server");
        root = ignoring.sharePath() + "/" + smbJob(f, ignoring);
    } else if (kind == "dropbox") {
        const QString token = QStringLiteral("case-token-27cd");
        standIn.reset();
        standIn.setAccessToken(token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, token);
    } else {
        stick = std::make_unique<FuseVolume>(FuseVolume::Driver::ExfatFuse);
        if (!stick->isValid())
            QSKIP(qPrintable(stick->why()));
        root = stick->root();
        f.job.destinationPath = root;
    }
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("Report.txt", "v1", at(1600000000)));
    QVERIFY(f.start());
    if (kind == "dropbox")
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(QFile::rename(f.source.path("Report.txt"), f.source.path("report.txt")));
    const QByteArray edit("v2, edited on one side");
    if (kind == "dropbox") {
        standIn.removePath("/Job/Report.txt");
        standIn.putFile("/Job/report.txt", twoWay ? edit : QByteArray("v1"),
                        at(twoWay ? 1600000100 : 1600000000));
    } else {
        QCOMPARE(::rename(QFile::encodeName(root + "/Report.txt").constData(),
                          QFile::encodeName(root + "/report.txt").constData()),
                 0);
        if (twoWay) {
            QFile there(root + "/report.txt");
            QVERIFY(there.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(there.write(edit), qint64(edit.size()));
            there.flush();
            QVERIFY(there.setFileTime(at(1600000100), QFileDevice::FileModificationTime));
            there.close();
        }
    }
    if (!twoWay)
        QVERIFY(f.source.writeFile("report.txt", edit, at(1600000100)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(namesIn(f.source.root()).filter(QRegularExpression("^[^.]")), QStringList{"report.txt"});
    QCOMPARE(EngineFixture::read(f.source.path("report.txt")), edit);
    if (kind == "dropbox") {
        QCOMPARE(standIn.paths().filter("/Job/"), QStringList{"/Job/report.txt"});
        QCOMPARE(standIn.fileData("/Job/report.txt"), edit);
    } else {
        QCOMPARE(namesIn(root).filter(QRegularExpression("^[^.]")), QStringList{"report.txt"});
        QCOMPARE(EngineFixture::read(root + "/report.txt"), edit);
    }
    QVERIFY(f.prompts.isEmpty());
    int work = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
    });
    QCOMPARE(work, 0);
    f.stop();
}

void tst_ShareCase::reportCarriesCaseOnlyRename_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<QString>("inside");
    QTest::addColumn<bool>("onSource");
    QTest::addColumn<bool>("edited");
    QTest::newRow("share, two-way, a file") << "share" << true << QString() << false << false;
    QTest::newRow("share, two-way, a folder") << "share" << true << "a.txt" << false << false;
    QTest::newRow("share, one-way") << "share" << false << QString() << false << false;
    QTest::newRow("dropbox, two-way") << "dropbox" << true << QString() << false << false;
    QTest::newRow("dropbox, one-way") << "dropbox" << false << QString() << false << false;
    QTest::newRow("exfat-fuse, two-way") << "exfat" << true << QString() << false << false;
    QTest::newRow("exfat-fuse, two-way, a folder") << "exfat" << true << "a.txt" << false << false;
    QTest::newRow("exfat-fuse, one-way") << "exfat" << false << QString() << false << false;
    QTest::newRow("share, two-way, edited there") << "share" << true << QString() << false << true;
    QTest::newRow("exfat-fuse, two-way, edited there") << "exfat" << true << QString() << false << true;
    QTest::newRow("exfat-fuse, renamed on the source") << "exfat" << true << QString() << true << false;
}

// The same rename in an automatic job, carried by the report that names it
// (the old name gone, the new one new), with no full pass between. It was
// carried only at the next pass: a two-way job tried to copy the new name
// back over the source's file of the other case and failed on it as "differs
// from another name only in case" at every try, a one-way job left the
// destination's file under a name its record did not know. A two-way job
// takes the new name to the source, a one-way job keeps the destination's
// name and records the file as the source's, and a rename of the source's
// own goes to the destination as before; the record follows, so a later
// edit goes over as an edit.
void tst_ShareCase::reportCarriesCaseOnlyRename()
{
    QFETCH(QString, kind);
    QFETCH(bool, twoWay);
    QFETCH(QString, inside);
    QFETCH(bool, onSource);
    QFETCH(bool, edited);
    EngineFixture f;
    Folding d;
    d.kind = kind;
    const QString skip = pointAt(f, d);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    f.job.allowChangesBackToSource = twoWay;
    f.job.trigger = SyncTrigger::Automatic;
    const QString before = inside.isEmpty() ? QStringLiteral("Report.txt") : QStringLiteral("Docs");
    const QString after = inside.isEmpty() ? QStringLiteral("report.txt") : QStringLiteral("docs");
    const QString file = inside.isEmpty() ? before : before + "/" + inside;
    const QString renamed = inside.isEmpty() ? after : after + "/" + inside;
    QVERIFY(f.source.writeFile(file, "v1", at(1600000000)));
    QVERIFY(f.source.writeFile("Other.txt", "other", at(1600000000)));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 30000);
    QCOMPARE(dataOf(d, file), QByteArray("v1"));

    if (onSource)
        QVERIFY(QFile::rename(f.source.path(before), f.source.path(after)));
    else
        QVERIFY(renameOn(d, before, after, inside.isEmpty() ? QByteArray("v1") : QByteArray()));
    // Edited there as well, in the same report or the next: the edit goes on
    // under the new name.
    const QByteArray content = edited ? "v1, edited there" : "v1";
    if (edited)
        QVERIFY(editOn(d, renamed, content));
    // A one-way job keeps the destination's name; its record takes the file
    // for the source's.
    const bool toNew = twoWay || onSource;
    const QString kept = toNew ? renamed : file;
    QStringList onSourceSide({toNew ? after : before, "Other.txt"});
    onSourceSide.sort();
    QStringList expected({after, "Other.txt"});
    expected.sort();
    auto sourceNames = [&f] { return namesIn(f.source.root()).filter(QRegularExpression("^[^.]")); };
    QTRY_COMPARE_WITH_TIMEOUT(topNames(d), expected, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(sourceNames(), onSourceSide, 15000);
    // A few more heartbeats: nothing comes back, nothing is left out.
    QTest::qWait(3000);
    QCOMPARE(sourceNames(), onSourceSide);
    QCOMPARE(topNames(d), expected);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.source.path(kept)), content, 15000);
    QCOMPARE(dataOf(d, renamed), content);
    QVERIFY(f.details.filter("only in case").isEmpty());
    QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.passEnds.size(), 1);

    // The record follows the name: the source's edit goes over as an edit.
    QVERIFY(f.source.writeFile(kept, "v2, edited", at(1600000100)));
    QTRY_COMPARE_WITH_TIMEOUT(dataOf(d, renamed), QByteArray("v2, edited"), 15000);
    QTest::qWait(2000);
    QCOMPARE(sourceNames(), onSourceSide);
    QCOMPARE(topNames(d), expected);
    QCOMPARE(f.passEnds.size(), 1);

    // What the reports recorded holds after a restart: the pass finds both
    // sides in step.
    f.stop();
    f.job.trigger = SyncTrigger::Manual;
    QVERIFY(f.start());
    if (kind == "dropbox")
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    int work = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
    });
    QCOMPARE(work, 0);
    QCOMPARE(sourceNames(), onSourceSide);
    QCOMPARE(topNames(d), expected);
    QCOMPARE(dataOf(d, renamed), QByteArray("v2, edited"));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

QString tst_ShareCase::pointAt(EngineFixture &f, Folding &d)
{
    if (d.kind == "share") {
        if (!SambaServer::isInstalled())
            return QStringLiteral("smbd is not installed: the share tests need a real Samba server");
        d.root = ignoring.sharePath() + "/" + smbJob(f, ignoring);
    } else if (d.kind == "dropbox") {
        const QString token = QStringLiteral("case-token-19ab");
        standIn.reset();
        standIn.setAccessToken(token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, token);
        f.job.allowDeletionsOnDestination = true;
    } else {
        // exfat-fuse only: fusefat's daemon spun for good in the later passes
        // of these tests (its own fault), so its rows stay in the tests above.
        d.stick = std::make_unique<FuseVolume>(FuseVolume::Driver::ExfatFuse);
        if (!d.stick->isValid())
            return d.stick->why();
        d.root = d.stick->root();
        f.job.destinationPath = d.root;
    }
    return QString();
}

QStringList tst_ShareCase::topNames(const Folding &d) const
{
    QStringList names;
    if (d.kind == "dropbox") {
        for (const QString &p : standIn.paths())
            names << p.mid(5);
        names = names.filter(QRegularExpression("^[^/]+$"));
    } else {
        names = namesIn(d.root).filter(QRegularExpression("^[^.]"));
    }
    names.sort();
    return names;
}

QByteArray tst_ShareCase::dataOf(const Folding &d, const QString &rel) const
{
    return d.kind == "dropbox" ? standIn.fileData("/Job/" + rel) : EngineFixture::read(d.root + "/" + rel);
}

bool tst_ShareCase::editOn(const Folding &d, const QString &rel, const QByteArray &data)
{
    const QDateTime when = at(1600000050);
    if (d.kind == "dropbox") {
        standIn.putFile("/Job/" + rel, data, when);
        return true;
    }
    QFile file(d.root + "/" + rel);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() &&
           file.setFileTime(when, QFileDevice::FileModificationTime);
}

bool tst_ShareCase::renameOn(const Folding &d, const QString &from, const QString &to, const QByteArray &data)
{
    if (d.kind == "dropbox") {
        // The stand-in takes a file away and puts one: the file's own data.
        standIn.removePath("/Job/" + from);
        standIn.putFile("/Job/" + to, data, at(1600000000));
        return true;
    }
    // Not QFile::rename, which takes the new name for taken where the
    // volume folds case.
    return ::rename(QFile::encodeName(d.root + "/" + from).constData(),
                    QFile::encodeName(d.root + "/" + to).constData()) == 0;
}

QTEST_GUILESS_MAIN(tst_ShareCase)
#include "tst_sharecase.moc"
