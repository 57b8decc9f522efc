// The names a pass gives conflict copies, with a real engine on its thread:
// on a destination that takes two names differing only in case for one (a
// share on the test Samba server, an exFAT stick through exfat-fuse, the
// Dropbox stand-in, a vault), a conflict name that either side holds in another case
// is taken, so the copy neither lands on that file nor makes a pair of names
// that is left out from then on; and a look-up of a candidate name that fails
// ends the rename with its reason instead of trying the next numbers.

#include "core/FileUtils.h"
#include "engine/SyncEngine.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/DropboxStandIn.h"
#include "support/EngineFixture.h"
#include "support/FuseVolume.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"
#include "vault/XELVault.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

class tst_ConflictNames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void conflictNameHeldInAnotherCaseIsTaken_data();
    void conflictNameHeldInAnotherCaseIsTaken();
    void failedLookUpEndsTheConflictRename();
    void otherSideThatCannotTellEndsTheRename();

private:
    SambaServer share;
    DropboxStandIn standIn;
    int jobCount = 0;
};

namespace {

const QString Token = QStringLiteral("names-token-5e1c");
const QString Password = QStringLiteral("vault password");

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(17 + i * 11);
    return k;
}

// The vault as another program sees it, through a handle of its own.
class VaultView
{
public:
    explicit VaultView(const QString &folder)
    {
        vapiOpenVault(&handle, folder.toUtf8().constData(), Password.toUtf8().constData());
    }
    ~VaultView()
    {
        if (handle)
            vapiCloseVault(handle);
    }
    VaultView(const VaultView &) = delete;
    VaultView &operator=(const VaultView &) = delete;
    bool write(const QString &vaultPath, const QByteArray &contents, const QDateTime &modified)
    {
        QTemporaryDir in;
        const QString local = in.filePath(QStringLiteral("in"));
        QFile file(local);
        if (!handle || !file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            return false;
        file.close();
        const struct timespec times[2] = {{modified.toSecsSinceEpoch(), 0}, {modified.toSecsSinceEpoch(), 0}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(local).constData(), times, 0) == 0 &&
               VaultFileUtils(handle).copyToVault(local, vaultPath, nullptr) == FileUtils::CopyDone;
    }
    // The files at the vault's top, by name.
    QMap<QString, QByteArray> files()
    {
        QMap<QString, QByteArray> found;
        VaultEntryInfo *entries = nullptr;
        unsigned int count = 0;
        if (!handle || vapiGetDirectoryList(handle, "/", &entries, &count) != 0)
            return found;
        QTemporaryDir out;
        for (unsigned int i = 0; i < count; ++i) {
            const QString name = QString::fromUtf8(entries[i].name);
            if (entries[i].isFolder || name.startsWith(QLatin1Char('.')))
                continue;
            const QString local = out.filePath(QString::number(i));
            found.insert(name, VaultFileUtils(handle).copyFromVault("/" + name, local, nullptr) ==
                                       FileUtils::CopyDone
                                   ? EngineFixture::read(local)
                                   : QByteArray("<unreadable>"));
        }
        std::free(entries);
        return found;
    }
    VaultHandle handle = nullptr;
};

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

bool writeAt(const QString &path, const QByteArray &data, const QDateTime &modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    const struct timespec times[2] = {{modified.toSecsSinceEpoch(), 0}, {modified.toSecsSinceEpoch(), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Every file below root by its relative path, hidden names left out.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size() + 1);
        if (!rel.startsWith(QLatin1Char('.')))
            files.insert(rel, EngineFixture::read(path));
    }
    return files;
}

} // namespace

void tst_ConflictNames::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 30000, 10000);
    if (SambaServer::isInstalled())
        QVERIFY2(share.start(&error), qPrintable(error));
}

void tst_ConflictNames::conflictNameHeldInAnotherCaseIsTaken_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("sourceLoses");
    for (const char *kind : {"share", "exfat", "dropbox", "vault"}) {
        QTest::addRow("%s, one-way, the destination's copy loses", kind) << kind << false << false;
        QTest::addRow("%s, two-way, the destination's copy loses", kind) << kind << true << false;
        QTest::addRow("%s, two-way, the source's copy loses", kind) << kind << true << true;
    }
}

// The source holds a new "Report(conflicted copy of ...).txt" (a copy of an
// earlier conflict of "Report.txt", say) when "report.txt" changes on both
// sides: the losing copy's conflict name "report(conflicted copy of ...).txt"
// is free by case on the source and not yet on the destination, but there
// the two are one file. Every version must stay, under names the
// destination can hold apart, and the passes settle with nothing left out.
void tst_ConflictNames::conflictNameHeldInAnotherCaseIsTaken()
{
    QFETCH(QString, kind);
    QFETCH(bool, twoWay);
    QFETCH(bool, sourceLoses);
    std::unique_ptr<FuseVolume> stick;
    EngineFixture f;
    QString root; // the destination's folder on the disk, where it has one
    if (kind == "share") {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share tests need a real Samba server");
        const QString folder = QStringLiteral("job%1").arg(++jobCount);
        share.makeFolder(folder);
        share.pointJobAt(f.job, folder);
        root = share.sharePath() + "/" + folder;
    } else if (kind == "dropbox") {
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
    } else if (kind == "vault") {
        root = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::writeVault(root, Password, masterKey(), 1, {}, QStringLiteral("Job vault"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = root;
        f.job.destinationOptions.insert(DestinationOption::Password, Password);
    } else {
        stick = std::make_unique<FuseVolume>(FuseVolume::Driver::ExfatFuse);
        if (!stick->isValid())
            QSKIP(qPrintable(stick->why()));
        root = stick->root();
        f.job.destinationPath = root;
    }
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    auto destinationFiles = [&]() {
        if (kind == "vault")
            return VaultView(root).files();
        if (kind != "dropbox")
            return filesBelow(root);
        QMap<QString, QByteArray> files;
        for (const QString &p : standIn.paths()) {
            if (p.startsWith(QLatin1String("/Job/")) && !standIn.isFolder(p))
                files.insert(p.mid(5), standIn.fileData(p));
        }
        return files;
    };
    auto writeOnDestination = [&](const QString &rel, const QByteArray &data, const QDateTime &when) {
        if (kind == "dropbox") {
            standIn.putFile("/Job/" + rel, data, when);
            return true;
        }
        if (kind == "vault")
            return VaultView(root).write("/" + rel, data, when);
        return writeAt(root + "/" + rel, data, when);
    };

    QVERIFY(f.source.writeFile("report.txt", "v1", at(1600000000)));
    QVERIFY(f.start());
    if (kind == "dropbox")
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(destinationFiles().value("report.txt"), QByteArray("v1"));

    const QString capital = FileUtils::genConflictName(QStringLiteral("Report.txt"));
    QVERIFY(capital != FileUtils::genConflictName(QStringLiteral("report.txt")));
    QVERIFY(f.source.writeFile(capital, "earlier copy", at(1600000050)));
    QVERIFY(f.source.writeFile("report.txt", "source edit", at(1600000000 + (sourceLoses ? 100 : 200))));
    QVERIFY(writeOnDestination("report.txt", "destination edit", at(1600000000 + (sourceLoses ? 200 : 100))));

    for (int pass = 0; pass < 3; ++pass)
        QCOMPARE(f.runPass(), int(EngineState::Idle));

    const QMap<QString, QByteArray> there = destinationFiles();
    QSet<QByteArray> held;
    for (const QByteArray &data : there)
        held << data;
    QCOMPARE(held, (QSet<QByteArray>{"source edit", "destination edit", "earlier copy"}));
    QCOMPARE(there.size(), 3);
    QCOMPARE(there.value(capital), QByteArray("earlier copy"));
    if (twoWay)
        QCOMPARE(filesBelow(f.source.root()), there);
    QVERIFY2(f.details.filter("differ only in case").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY2(f.details.filter("Could not").isEmpty(), qPrintable(f.details.join('\n')));
    QVERIFY(f.prompts.isEmpty());
    int work = 0;
    int leftOut = 0;
    f.onEngineThread([&] {
        for (int n : f.engine()->lastComparisonCounts())
            work += n;
        leftOut = f.engine()->lastLeftOutCount();
    });
    QCOMPARE(work, 0);
    QCOMPARE(leftOut, 0);
    f.stop();
}

// The account's losing copy is to be renamed while every metadata look-up
// fails: the rename ends at the first candidate with the look-up's error on
// the page, the account's file stays as it was and nothing is copied over
// it; once the account answers again the conflict is settled.
void tst_ConflictNames::failedLookUpEndsTheConflictRename()
{
    EngineFixture f;
    standIn.reset();
    standIn.setAccessToken(Token);
    standIn.putFolder(QStringLiteral("/Job"));
    f.job.destinationKind = DestinationKind::Dropbox;
    f.job.destinationPath = QStringLiteral("/Job");
    f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1600000000)));
    QVERIFY(f.start());
    QVERIFY(QTest::qWaitFor(
        [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); }, 30000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "source edit", at(1600000200)));
    standIn.putFile(QStringLiteral("/Job/doc.txt"), "account edit", at(1600000100));
    const QString endpoint = QStringLiteral("/2/files/get_metadata");
    standIn.failCallOnPaths(endpoint, QStringLiteral("(conflicted copy of "));
    standIn.clearRequests();
    f.runPass();
    // One candidate asked for (the client tries a failed request again a
    // few times), not the next numbers.
    QSet<QString> candidates;
    for (const DropboxStandIn::Request &request : standIn.requests()) {
        const QString path = request.json.value(QStringLiteral("path")).toString();
        if (request.path == endpoint && path.contains(QLatin1String("(conflicted copy of ")))
            candidates << path;
    }
    QCOMPARE(candidates.size(), 1);
    QVERIFY2(!f.details.filter(QRegularExpression("Could not rename .*doc.txt to its conflict name \\(.+\\)"))
                  .isEmpty(),
             qPrintable(f.details.join('\n')));
    QCOMPARE(standIn.fileData("/Job/doc.txt"), QByteArray("account edit"));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("source edit"));

    standIn.failCall(endpoint, 0);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    const QString conflict = FileUtils::genConflictName(QStringLiteral("doc.txt"));
    QCOMPARE(standIn.fileData("/Job/doc.txt"), QByteArray("source edit"));
    QCOMPARE(standIn.fileData("/Job/" + conflict), QByteArray("account edit"));
    QCOMPARE(EngineFixture::read(f.source.path(conflict)), QByteArray("account edit"));
    f.stop();
}

// The source's losing copy is to be renamed while the destination cannot
// tell whether the conflict name is free there: the rename waits for a side
// that can tell instead of taking a numbered name it may never need.
void tst_ConflictNames::otherSideThatCannotTellEndsTheRename()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(1600000000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    const QString conflict = FileUtils::genConflictName(QStringLiteral("doc.txt"));
    QVERIFY(f.source.writeFile("doc.txt", "source edit", at(1600000100)));
    QVERIFY(f.destination.writeFile("doc.txt", "destination edit", at(1600000200)));
    f.faults->cannotTell(conflict);
    f.runPass();
    QVERIFY2(
        !f.details.filter(QRegularExpression("Could not rename .*doc.txt to its conflict name")).isEmpty(),
        qPrintable(f.details.join('\n')));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("source edit"));
    QCOMPARE(EngineFixture::read(f.destination.path("doc.txt")), QByteArray("destination edit"));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());

    f.faults->clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path(conflict)), QByteArray("source edit"));
    QCOMPARE(EngineFixture::read(f.destination.path(conflict)), QByteArray("source edit"));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("destination edit"));
    f.stop();
}

QTEST_GUILESS_MAIN(tst_ConflictNames)
#include "tst_conflictnames.moc"
