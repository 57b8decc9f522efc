// Names a side cannot hold. Between two local trees a backslash and a
// drive-letter form are ordinary names and go across. A share (a real smbd
// with Samba's default name mangling) cannot hold a name with a trailing dot
// or blank, a device name, a ":" or a backslash, and lists a file of such a
// name that stands there under an 8.3 name: the pass leaves them out, says so
// once, never copies an 8.3 name back as a file of its own and never proposes
// one for deletion. A real 8.3 name that another computer put there is a
// file of its own and is carried.

#include "support/EngineFixture.h"
#include "support/FuseVolume.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"

#include <QtTest>

class tst_SideNames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void localTreesCarryEveryName();
    void shareLeavesOutNamesItCannotHold_data();
    void shareLeavesOutNamesItCannotHold();
    void volumeLeavesOutNamesItRefuses_data();
    void volumeLeavesOutNamesItRefuses();
    void realShortNameOnTheShareIsCarried();
    void longNamesAreReplacedOnTheShare();
    void nameTooLongForTheSourceIsSaidSo();

private:
    SambaServer server;
    QString serverError;
};

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// Names Linux takes and Windows does not.
const QStringList LocalOnly = {QStringLiteral("back\\slash.txt"), QStringLiteral("c:notes.txt"),
                               QStringLiteral("x:y.txt"), QStringLiteral("d\\e/f.txt")};

// Names that Samba shows only under an 8.3 name, and those it refuses.
const QStringList MangledOnShare = {QStringLiteral("a."),       QStringLiteral("trail "),
                                    QStringLiteral("CON"),      QStringLiteral("nul.txt"),
                                    QStringLiteral("LPT1.log"), QStringLiteral("aux")};

} // namespace

void tst_SideNames::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    if (!SambaServer::isInstalled())
        serverError = QStringLiteral("smbd is not installed");
    else
        server.start(&serverError);
}

void tst_SideNames::localTreesCarryEveryName()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    for (const QString &name : LocalOnly)
        QVERIFY(f.source.writeFile(name, name.toUtf8(), at(1000)));
    QVERIFY(f.destination.writeFile("e:back.txt", "back", at(1000)));
    QVERIFY(f.start());
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.differences(), QStringList());
    }
    QCOMPARE(EngineFixture::read(f.destination.path("back\\slash.txt")), QByteArray("back\\slash.txt"));
    QCOMPARE(EngineFixture::read(f.source.path("e:back.txt")), QByteArray("back"));
    QVERIFY2(f.details.filter("tried again").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY(f.prompts.isEmpty());
}

void tst_SideNames::shareLeavesOutNamesItCannotHold_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::newRow("one-way") << false;
    QTest::newRow("two-way") << true;
}

// The share already holds the first version of the mangled names (written
// there by another program, or before this job refused them); the source
// has edited them since.
void tst_SideNames::shareLeavesOutNamesItCannotHold()
{
    QFETCH(bool, twoWay);
    if (!serverError.isEmpty())
        QSKIP(qPrintable("no Samba server: " + serverError));
    static int jobs = 0;
    const QString folder = QStringLiteral("names%1").arg(++jobs);
    QVERIFY(server.makeFolder(folder));
    QVERIFY(server.makeFolder(folder + "/sub"));
    EngineFixture f;
    server.pointJobAt(f.job, folder);
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    QStringList names = MangledOnShare;
    names << QStringLiteral("sub/dot.");
    for (const QString &name : qAsConst(names)) {
        QVERIFY(server.putFile(folder + '/' + name, "first " + name.toUtf8(), at(1000)));
        QVERIFY(f.source.writeFile(name, "edited " + name.toUtf8(), at(2000)));
    }
    for (const QString &name : LocalOnly)
        QVERIFY(f.source.writeFile(name, name.toUtf8(), at(1000)));
    QVERIFY(f.source.writeFile("ok.txt", "ok", at(1000)));
    QVERIFY(f.source.writeFile("sub/ok.txt", "ok", at(1000)));
    const QMap<QString, QByteArray> sourceBefore = EngineFixture::snapshot(f.source.root());
    QVERIFY(f.start());

    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(server.fileData(folder + "/ok.txt"), QByteArray("ok"));
        QCOMPARE(server.fileData(folder + "/sub/ok.txt"), QByteArray("ok"));
        // Neither an 8.3 copy in the source nor anything lost on either side.
        QMap<QString, QByteArray> sourceNow = EngineFixture::snapshot(f.source.root());
        QCOMPARE(sourceNow.keys(), sourceBefore.keys());
        QCOMPARE(sourceNow, sourceBefore);
        for (const QString &name : qAsConst(names))
            QCOMPARE(server.fileData(folder + '/' + name), "first " + name.toUtf8());
        for (const QString &name : LocalOnly)
            QVERIFY2(!QFileInfo::exists(server.sharePath() + '/' + folder + '/' + name), qPrintable(name));
        QVERIFY2(f.prompts.isEmpty(), qPrintable(f.prompts.isEmpty() ? QString() : f.prompts.first().path));
        QVERIFY2(f.noticeContains("the share cannot hold"), qPrintable(f.details.join('\n')));
    }
    // Named once, in their escaped form, and never "tried again".
    QCOMPARE(f.details.filter("a name the share cannot hold").size(), names.size() + LocalOnly.size());
    QVERIFY(f.detailContains(QStringLiteral("back\\134slash.txt: a name the share cannot hold")));
    QVERIFY(f.detailContains(QStringLiteral("trail : a name the share cannot hold")));
    QVERIFY2(f.details.filter("tried again").isEmpty(), qPrintable(f.details.join('\n')));
}

void tst_SideNames::volumeLeavesOutNamesItRefuses_data()
{
    QTest::addColumn<FuseVolume::Driver>("driver");
    QTest::addColumn<QStringList>("refused");
    const QStringList windows = {"back\\slash.txt", "x:y.txt", "a.", "q?"};
    // fusefat takes no name outside ASCII either.
    QTest::newRow("fusefat") << FuseVolume::Driver::Fusefat
                             << (windows + QStringList{QString::fromUtf8("caf\xc3\xa9.txt")});
    // exFAT through exfat-fuse shows as plain fuseblk, as NTFS does.
    QTest::newRow("exfat-fuse") << FuseVolume::Driver::ExfatFuse << windows;
}

// A FAT or exFAT volume through FUSE as the destination of a local job: the
// names it refuses, known by a probe of it, are left out once and named,
// never "tried again", and counted apart from the work of the pass.
void tst_SideNames::volumeLeavesOutNamesItRefuses()
{
    QFETCH(FuseVolume::Driver, driver);
    QFETCH(QStringList, refused);
    FuseVolume volume(driver);
    if (!volume.isValid())
        QSKIP(qPrintable(volume.why()));
    EngineFixture f;
    f.job.destinationPath = volume.root();
    for (const QString &name : refused)
        QVERIFY(f.source.writeFile(name, "x", at(1600000000)));
    QVERIFY(f.source.writeFile("ok.txt", "ok", at(1600000000)));
    QVERIFY(f.start());
    for (int pass = 0; pass < 2; ++pass)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.details.filter("a name the destination cannot hold").size(), refused.size());
    QVERIFY(f.detailContains("back\\134slash.txt: a name the destination cannot hold"));
    QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY2(f.details.filter("tried again").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY(f.noticeContains("the destination cannot hold"));
    QCOMPARE(QDir(volume.root()).entryList(QDir::Files | QDir::Hidden), QStringList({"ok.txt"}));
    int work = 0;
    int leftOut = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
        leftOut = f.engine()->lastLeftOutCount();
    });
    QCOMPARE(work, 0);
    QCOMPARE(leftOut, refused.size());
    f.stop();
}

// "NOTE~1.TXT" written by another computer beside the stand-in of "a.":
// every 8.3 name found on one side only was taken for a stand-in, so the
// file was neither downloaded nor named.
void tst_SideNames::realShortNameOnTheShareIsCarried()
{
    if (!serverError.isEmpty())
        QSKIP(qPrintable("no Samba server: " + serverError));
    const QString folder = QStringLiteral("shortnames");
    QVERIFY(server.makeFolder(folder));
    EngineFixture f;
    server.pointJobAt(f.job, folder);
    f.job.allowChangesBackToSource = true;
    QVERIFY(server.putFile(folder + "/a.", "first a.", at(1000)));
    QVERIFY(f.source.writeFile("a.", "edited a.", at(2000)));
    QVERIFY(f.source.writeFile("x:y.txt", "x", at(1000)));
    QVERIFY(server.putFile(folder + "/NOTE~1.TXT", "a note", at(1500)));
    QVERIFY(f.start());
    for (int pass = 0; pass < 2; ++pass)
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path("NOTE~1.TXT")), QByteArray("a note"));
    QCOMPARE(EngineFixture::read(f.source.path("a.")), QByteArray("edited a."));
    QCOMPARE(server.fileData(folder + "/a."), QByteArray("first a."));
    // Only the stand-in of "a." stays out of the source.
    QStringList names = QDir(f.source.root()).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    QCOMPARE(names, QStringList({"NOTE~1.TXT", "a.", "x:y.txt"}));
    QVERIFY(f.details.filter("NOTE~1").filter("cannot hold").isEmpty());
    QVERIFY(f.prompts.isEmpty());
    f.stop();
}

// Names of 224-255 bytes (85 CJK letters, a long ASCII name) go to the share
// and are replaced there: the move aside of the old version added 33
// characters to the name, which the share refused, so such a file was never
// replaced (and every pass said so).
void tst_SideNames::longNamesAreReplacedOnTheShare()
{
    if (!serverError.isEmpty())
        QSKIP(qPrintable("no Samba server: " + serverError));
    const QString folder = QStringLiteral("longnames");
    QVERIFY(server.makeFolder(folder));
    EngineFixture f;
    server.pointJobAt(f.job, folder);
    const QStringList names = {QString(85, QChar(0x6587)), QString(240, QLatin1Char('n')) + ".txt",
                               QString(70, QChar(0x6587)) + QString(30, QLatin1Char('x'))};
    for (const QString &name : names)
        QVERIFY(f.source.writeFile(name, "first", at(1000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (const QString &name : names)
        QVERIFY(f.source.writeFile(name, "second version", at(2000)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (const QString &name : names)
        QCOMPARE(server.fileData(folder + '/' + name), QByteArray("second version"));
    QVERIFY2(f.details.filter("Could not copy").isEmpty(), qPrintable(f.details.join('\n')));
    QCOMPARE(QDir(server.sharePath() + '/' + folder).entryList(QDir::Files | QDir::Hidden).size(),
             names.size());
    f.stop();
}

// A name longer than the source's file system holds (a vault keeps names of
// any length): the copy is not tried, and the line says why instead of a
// bare error number after every byte went.
void tst_SideNames::nameTooLongForTheSourceIsSaidSo()
{
    EngineFixture f;
    const QString vault = f.destination.root() + QStringLiteral("/vault");
    const QString tooLong = QString(100, QChar(0x6587)) + QStringLiteral(".txt"); // 304 bytes
    VaultFixture::Entry entry;
    entry.path = QLatin1Char('/') + tooLong;
    entry.contents = "from the vault";
    entry.created = entry.modified = at(1600000000);
    VaultFixture::Entry fits = entry;
    fits.path = QStringLiteral("/fits.txt");
    VaultFixture::writeVault(vault, QStringLiteral("names vault password"), QByteArray(128, 'n'), 1,
                             {entry, fits}, QStringLiteral("names"));
    f.job.destinationKind = DestinationKind::Vault;
    f.job.destinationPath = vault;
    f.job.destinationOptions.insert(DestinationOption::Password, QStringLiteral("names vault password"));
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path("fits.txt")), QByteArray("from the vault"));
    QVERIFY2(f.detailContains(QStringLiteral("the name is too long for ") + f.source.root()),
             qPrintable(f.details.join('\n')));
    QCOMPARE(QDir(f.source.root()).entryList(QDir::Files | QDir::Hidden), QStringList{"fits.txt"});
    f.stop();
}

QTEST_MAIN(tst_SideNames)
#include "tst_sidenames.moc"
