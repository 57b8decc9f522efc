// Passes and change reports that end before they write the job's state: a
// Stop in the middle of the copies (the program's end, which stops the job
// at once) and a SIGKILL of the process that runs the pass, once or twice
// in a row across a restart. Whatever the passes copied stands on the other
// side; the next pass must know it was synced, so that the files the user
// deletes after the interruptions stay deleted (a two-way job never copies
// them back) and a one-way job proposes the deletion of the copies it made
// itself. Into a local folder, a vault and a folder of a share on the
// suite's Samba server.
//
// The killed pass runs in a child: this executable started with
// "--pass-child", which runs one pass of the job whose id, folders and
// direction it is given (a share's from the environment, its password kept
// off the command line), each copy a little slowed, and prints "go" when
// the pass begins. With "--reports-child" the child runs the job as an
// automatic two-way job instead, and prints "go" once its first pass ended:
// the test then makes changes on both sides one at a time, each carried by a
// change report, and kills it right after one arrived or in the middle of a
// report's copies.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"

#include "core/TempNames.h"
#include "remote/smb/SMBFile.h"
#include "remote/vault/VaultFileUtils.h"
#include "vault/VaultAPI.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

const char *const childFlag = "--pass-child";
const char *const reportsChildFlag = "--reports-child";
// The share a child's job goes to: host, share, user, password, port and
// folder, one a line.
const char *const shareVariable = "TANDREL_INTERRUPTED_SHARE";
// After this many copies a child's copies wait for ever, and it prints
// "hold": a kill then finds every copy begun before as it ended.
const char *const holdVariable = "TANDREL_INTERRUPTED_HOLD";
const QString VaultPassword = QStringLiteral("interrupted vault password");
constexpr int NewFiles = 300;

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

QString newName(int i)
{
    return QStringLiteral("new/n%1.txt").arg(i, 3, 10, QLatin1Char('0'));
}

// The files below root (trash and temporary copies left out), relative.
QSet<QString> filesBelow(const QString &root)
{
    // A replacement on a share killed between its two renames leaves the
    // old file under an aside name, which the next look puts back: it
    // stands for the file of its final name.
    static const QRegularExpression aside(QStringLiteral("^\\.~tandrel-aside-[0-9a-f]{16}-(.+)$"));
    QSet<QString> found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString rel = it.next().mid(root.size() + 1);
        const QRegularExpressionMatch asideOf = aside.match(it.fileName());
        if (asideOf.hasMatch())
            rel = rel.left(rel.size() - it.fileName().size()) + asideOf.captured(1);
        if (!rel.startsWith(TrashFolderName) && !isTemporaryCopyName(it.fileName()))
            found.insert(rel);
    }
    return found;
}

bool listVault(VaultHandle vault, const QString &folder, QSet<QString> *files,
               QSet<QString> *temporaries = nullptr)
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    if (vapiGetDirectoryList(vault, (QStringLiteral("/") + folder).toUtf8().constData(), &entries, &count) !=
        0) {
        std::free(entries);
        return false;
    }
    QStringList below;
    for (unsigned int i = 0; i < count; ++i) {
        const QString name = VaultFileUtils::entryName(entries[i]);
        const QString rel = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        if (entries[i].isFolder)
            below << rel;
        else if (!isTemporaryCopyName(name))
            files->insert(rel);
        else if (temporaries)
            temporaries->insert(rel);
    }
    std::free(entries);
    for (const QString &sub : qAsConst(below)) {
        if (!listVault(vault, sub, files, temporaries))
            return false;
    }
    return true;
}

// The files of the vault (relative paths), through a handle of the test's;
// temporaries, when given, receives the unfinished copies its index names.
QSet<QString> vaultFiles(const QString &folder, QSet<QString> *temporaries = nullptr)
{
    QSet<QString> files;
    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, QFile::encodeName(folder).constData(), VaultPassword.toUtf8().constData()) != 0)
        return files;
    listVault(vault, QString(), &files, temporaries);
    vapiCloseVault(vault);
    return files;
}

// The child's job from its arguments and environment (see the header).
void childJob(EngineFixture &f, const QStringList &args)
{
    f.job.id = QUuid(args.at(2));
    f.job.sourcePath = args.at(3);
    f.job.destinationPath = args.at(4);
    f.job.allowChangesBackToSource = args.at(5) == QLatin1String("two-way");
    if (args.value(6) == QLatin1String("vault")) {
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
    }
    const QStringList share = qEnvironmentVariable(shareVariable).split(QLatin1Char('\n'));
    if (args.value(6).endsWith(QLatin1String("share")) && share.size() == 6) {
        f.job.destinationKind = DestinationKind::SmbShare;
        f.job.destinationPath = share.at(5);
        f.job.destinationOptions.insert(DestinationOption::ServerName, share.at(0));
        f.job.destinationOptions.insert(DestinationOption::ShareName, share.at(1));
        f.job.destinationOptions.insert(DestinationOption::UserName, share.at(2));
        f.job.destinationOptions.insert(DestinationOption::Password, share.at(3));
        f.job.destinationOptions.insert(DestinationOption::SmbPort, share.at(4).toInt());
    }
}

bool writeAt(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readAt(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// The job's change reports in a child; see the header.
int reportsChildMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    registerSyncTypes();
    const QStringList args = app.arguments();
    if (args.size() < 6)
        return 2;
    EngineFixture f;
    childJob(f, args);
    f.job.trigger = SyncTrigger::Automatic;
    f.job.allowDeletionsOnDestination = true;
    // A burst's report lasts long enough to be killed in.
    f.faults->beforeEachUpload([](const QString &) { QThread::msleep(5); });
    if (!f.start() || !QTest::qWaitFor([&f] { return !f.passEnds.isEmpty(); }, 60000) ||
        f.passEnds.first() != EngineState::Idle)
        return 3;
    std::fputs("go\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

// One pass in a child; see the header.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    registerSyncTypes();
    const QStringList args = app.arguments();
    if (args.size() < 6)
        return 2;
    EngineFixture f;
    childJob(f, args);
    const int holdAfter = qEnvironmentVariableIntValue(holdVariable);
    auto uploads = std::make_shared<std::atomic<int>>(0);
    f.faults->beforeEachUpload([holdAfter, uploads](const QString &) {
        QThread::msleep(3);
        if (holdAfter > 0 && ++*uploads > holdAfter) {
            if (*uploads == holdAfter + 1) {
                std::fputs("hold\n", stdout);
                std::fflush(stdout);
            }
            QThread::sleep(600);
        }
    });
    if (!f.start())
        return 3;
    std::fputs("go\n", stdout);
    std::fflush(stdout);
    f.runPass(120000);
    return 0;
}

} // namespace

class tst_InterruptedPass : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void interruptedPassKeepsItsCopies_data();
    void interruptedPassKeepsItsCopies();
    void stoppedReportKeepsItsCopies();
    void copiesRemovedAfterAKillAreDeletions_data();
    void copiesRemovedAfterAKillAreDeletions();
    void killedReplacementThenSourceEditIsNoConflict_data();
    void killedReplacementThenSourceEditIsNoConflict();
    void killedInASeriesOfReports_data();
    void killedInASeriesOfReports();

private:
    // Runs a pass of f's job in a child and kills it once enough says so.
    // With holdAfter, the child's copies wait after that many (see
    // holdVariable), and the kill comes once they all wait.
    bool killPass(const EngineFixture &f, const QString &kind, bool twoWay, const QString &shareFolder,
                  const std::function<bool()> &enough, int holdAfter = 0, const SambaServer *on = nullptr);
    // Starts the suite's Samba server (or on) and points f's job at a new
    // folder of its share; empty (the row skipped) without Samba.
    QString shareFor(EngineFixture &f);
    QString shareFor(EngineFixture &f, SambaServer &on);

    SambaServer server;
    // A share that lists 2-second times, as a router sharing a FAT disk.
    SambaServer twoSeconds;
};

bool tst_InterruptedPass::killPass(const EngineFixture &f, const QString &kind, bool twoWay,
                                   const QString &shareFolder, const std::function<bool()> &enough,
                                   int holdAfter, const SambaServer *on)
{
    const SambaServer &server = on ? *on : this->server;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!shareFolder.isEmpty()) {
        env.insert(QLatin1String(shareVariable),
                   QStringList{server.host(), server.share(), server.user(), server.password(),
                               QString::number(server.port()), shareFolder}
                       .join(QLatin1Char('\n')));
    }
    if (holdAfter > 0)
        env.insert(QLatin1String(holdVariable), QString::number(holdAfter));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(childFlag), f.job.id.toString(), f.job.sourcePath, f.job.destinationPath,
                 twoWay ? QStringLiteral("two-way") : QStringLiteral("one-way"), kind});
    if (!child.waitForStarted(30000))
        return false;
    QByteArray out;
    while (!out.contains("go\n")) {
        if (!child.waitForReadyRead(60000)) {
            qWarning() << "the child's pass did not begin";
            return false;
        }
        out += child.readAllStandardOutput();
    }
    QElapsedTimer clock;
    clock.start();
    if (holdAfter > 0) {
        while (!out.contains("hold\n") && child.waitForReadyRead(60000))
            out += child.readAllStandardOutput();
        // The copies under way end and the workers wait at the next.
        QThread::msleep(1500);
    }
    while (!enough() && clock.elapsed() < 60000)
        QThread::msleep(1);
    child.kill();
    // Killed, not ended.
    return child.waitForFinished(30000) && child.exitStatus() == QProcess::CrashExit;
}

QString tst_InterruptedPass::shareFor(EngineFixture &f)
{
    return shareFor(f, server);
}

QString tst_InterruptedPass::shareFor(EngineFixture &f, SambaServer &server)
{
    if (&server == &twoSeconds && !server.isRunning())
        server.addShareSetting(QStringLiteral("dos filetime resolution = yes"));
    QString error;
    if (!server.isRunning() && !server.start(&error)) {
        qWarning() << error;
        return QString();
    }
    const QString folder =
        QStringLiteral("interrupted-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    if (!server.makeFolder(folder))
        return QString();
    server.pointJobAt(f.job, folder);
    return folder;
}

void tst_InterruptedPass::cleanupTestCase()
{
    server.stop();
    twoSeconds.stop();
}

void tst_InterruptedPass::interruptedPassKeepsItsCopies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("twoWay");
    // How each pass before the user's deletion ends, across restarts.
    QTest::addColumn<QStringList>("interruptions");
    const QStringList stop{QStringLiteral("stop")};
    const QStringList kill{QStringLiteral("kill")};
    // Each guards the same fault: copies of a pass that did not end are in
    // no record, so the next comparison takes them for the other side's own.
    QTest::newRow("local, two-way, stopped") << "local" << true << stop;
    QTest::newRow("local, one-way, stopped") << "local" << false << stop;
    QTest::newRow("local, two-way, killed") << "local" << true << kill;
    QTest::newRow("local, one-way, killed") << "local" << false << kill;
    QTest::newRow("vault, two-way, stopped") << "vault" << true << stop;
    QTest::newRow("vault, one-way, stopped") << "vault" << false << stop;
    QTest::newRow("vault, two-way, killed") << "vault" << true << kill;
    QTest::newRow("share, two-way, stopped") << "share" << true << stop;
    QTest::newRow("share, one-way, stopped") << "share" << false << stop;
    // Twice in a row: the records the first interruption left must outlive
    // the second pass, which reads them and then ends before it writes the
    // state (the journal was started anew under them).
    for (const char *kind : {"local", "share", "vault"}) {
        QTest::addRow("%s, two-way, killed twice", kind) << kind << true << (kill + kill);
        QTest::addRow("%s, two-way, killed then stopped", kind) << kind << true << (kill + stop);
        QTest::addRow("%s, two-way, stopped twice", kind) << kind << true << (stop + stop);
    }
    QTest::newRow("local, one-way, killed twice") << "local" << false << (kill + kill);
}

void tst_InterruptedPass::interruptedPassKeepsItsCopies()
{
    QFETCH(QString, kind);
    QFETCH(bool, twoWay);
    QFETCH(QStringList, interruptions);
    EngineFixture f;
    f.job.allowChangesBackToSource = twoWay;
    f.job.allowDeletionsOnDestination = true;
    QString shareFolder;
    QString vaultFolder;
    if (kind == QLatin1String("share")) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's rows need a real Samba server");
        shareFolder = shareFor(f);
        QVERIFY(!shareFolder.isEmpty());
    } else if (kind == QLatin1String("vault")) {
        vaultFolder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::writeVault(vaultFolder, VaultPassword, QByteArray(128, 'k'), 1, {},
                                 QStringLiteral("v"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = vaultFolder;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
    }
    const QString destinationFolder =
        shareFolder.isEmpty() ? f.destination.root() : server.sharePath() + QLatin1Char('/') + shareFolder;
    auto onDestination = [&]() -> QSet<QString> {
        if (!vaultFolder.isEmpty())
            return vaultFiles(vaultFolder);
        return filesBelow(destinationFolder);
    };
    // What stands of the copies (in a vault: its data files).
    auto copiesStanding = [&] {
        if (vaultFolder.isEmpty())
            return filesBelow(destinationFolder + QStringLiteral("/new")).size();
        int data = 0;
        for (const QString &file : filesBelow(vaultFolder))
            data += file.size() == 35 && file.at(2) == QLatin1Char('/') ? 1 : 0;
        return data;
    };

    // A job with a baseline, then 300 new files on the source.
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < NewFiles; ++i)
        QVERIFY(f.source.writeFile(newName(i), "new " + QByteArray::number(i), at(200000 + i)));

    int standing = 0;
    for (const QString &how : qAsConst(interruptions)) {
        if (how == QLatin1String("stop")) {
            // The program ends (the job is stopped at once) after some
            // copies.
            if (!f.engine())
                QVERIFY(f.start());
            std::atomic<int> uploads{0};
            SyncEngine *engine = f.engine();
            f.faults->beforeEachUpload([&uploads, engine](const QString &) {
                if (++uploads == 60)
                    engine->requestStop();
            });
            QCOMPARE(f.runPass(), int(EngineState::Stopped));
            f.faults->beforeEachUpload(nullptr);
            f.stop();
        } else {
            f.stop();
            QVERIFY(
                killPass(f, kind, twoWay, shareFolder, [&] { return copiesStanding() >= standing + 20; }));
        }
        standing = copiesStanding();
    }
    QSet<QString> unfinished;
    QSet<QString> copied = (vaultFolder.isEmpty() ? onDestination() : vaultFiles(vaultFolder, &unfinished)) -
                           QSet<QString>{QStringLiteral("old.txt")};
    // A kill while an upload to the share had moved the file at its name
    // aside leaves it under the aside name; the next scan puts it back (or
    // removes it where the new copy took the name), so it counts under its
    // own name.
    for (const QString &p : QSet<QString>(copied)) {
        const int slash = p.lastIndexOf(QLatin1Char('/'));
        const QString name = p.mid(slash + 1);
        if (!SMBFile::isAsideName(name))
            continue;
        copied.remove(p);
        copied.insert(p.left(slash + 1) + SMBFile::finalNameOfAside(name));
    }
    // A vault killed between its saves names none of the copies yet, and
    // never one still being written.
    QVERIFY2(unfinished.isEmpty(), qPrintable(QStringList(unfinished.values()).join(", ")));
    const bool onlyKilledVault = !vaultFolder.isEmpty() && !interruptions.contains(QStringLiteral("stop"));
    QVERIFY2((!copied.isEmpty() || onlyKilledVault) && copied.size() < NewFiles,
             qPrintable(QString::number(copied.size())));

    // The user deletes the new files on the source; the job starts again.
    QVERIFY(f.source.remove(QStringLiteral("new")));
    QVERIFY(f.start());
    const int proposedBefore = f.prompts.size();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QStringList proposed;
    for (const DeleteRequest &r : f.prompts.mid(proposedBefore)) {
        if (r.onDestination && r.type == DeleteRequest::File)
            proposed << r.path;
    }
    QCOMPARE(filesBelow(f.source.root()), QSet<QString>{QStringLiteral("old.txt")});
    for (const QString &p : copied)
        QVERIFY2(proposed.contains(p), qPrintable(p + QStringLiteral(" was not proposed for deletion")));
    f.answerPrompts(true);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    QCOMPARE(onDestination(), QSet<QString>{QStringLiteral("old.txt")});
}

// An automatic job stopped in the middle of a burst of changes: what its
// report copied is recorded, so the deletions that follow reach it.
void tst_InterruptedPass::stoppedReportKeepsItsCopies()
{
    EngineFixture f;
    f.job.trigger = SyncTrigger::Automatic;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(f.destination.path(QStringLiteral("old.txt"))), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!f.passEnds.isEmpty(), 20000);

    std::atomic<int> uploads{0};
    SyncEngine *engine = f.engine();
    f.faults->beforeEachUpload([&uploads, engine](const QString &) {
        if (++uploads == 200)
            engine->requestStop();
    });
    constexpr int Burst = 1000;
    for (int i = 0; i < Burst; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("burst/b%1.txt").arg(i), "b" + QByteArray::number(i),
                                   at(300000 + i)));
    QTRY_VERIFY_WITH_TIMEOUT(uploads >= 200, 30000);
    f.faults->beforeEachUpload(nullptr);
    f.stop();
    const QSet<QString> copied = filesBelow(f.destination.root()) - QSet<QString>{QStringLiteral("old.txt")};
    QVERIFY2(!copied.isEmpty() && copied.size() < Burst, qPrintable(QString::number(copied.size())));

    QVERIFY(f.source.remove(QStringLiteral("burst")));
    const int endsBefore = f.passEnds.size();
    QVERIFY(f.start());
    // The full pass after the start proposes the copies' deletion.
    QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > endsBefore, 30000);
    QStringList proposed;
    for (const DeleteRequest &r : f.prompts)
        proposed << r.path;
    for (const QString &p : copied)
        QVERIFY2(proposed.contains(p), qPrintable(p + QStringLiteral(" was not proposed for deletion")));
    f.answerPrompts(true);
    QCOMPARE(filesBelow(f.destination.root()), QSet<QString>{QStringLiteral("old.txt")});
    QCOMPARE(filesBelow(f.source.root()), QSet<QString>{QStringLiteral("old.txt")});
}

void tst_InterruptedPass::copiesRemovedAfterAKillAreDeletions_data()
{
    QTest::addColumn<QString>("kind");
    // The copies a kill left, removed by the receiving side's user before
    // the next pass, were copied again as if nothing had been there.
    QTest::newRow("local") << "local";
    QTest::newRow("share") << "share";
}

// A two-way job killed in the middle of its copies; the user removes on the
// destination what it copied. Those are the user's deletions: proposed on
// the source, never copied again.
void tst_InterruptedPass::copiesRemovedAfterAKillAreDeletions()
{
    QFETCH(QString, kind);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QString shareFolder;
    if (kind == QLatin1String("share")) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's row needs a real Samba server");
        shareFolder = shareFor(f);
        QVERIFY(!shareFolder.isEmpty());
    }
    const QString destination =
        shareFolder.isEmpty() ? f.destination.root() : server.sharePath() + QLatin1Char('/') + shareFolder;
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    for (int i = 0; i < NewFiles; ++i)
        QVERIFY(f.source.writeFile(newName(i), "new " + QByteArray::number(i), at(200000 + i)));
    f.stop();
    QVERIFY(killPass(
        f, kind, true, shareFolder, [] { return true; }, 40));
    const QSet<QString> copied = filesBelow(destination) - QSet<QString>{QStringLiteral("old.txt")};
    QVERIFY2(!copied.isEmpty() && copied.size() < NewFiles, qPrintable(QString::number(copied.size())));
    for (const QString &p : copied)
        QVERIFY(QFile::remove(destination + QLatin1Char('/') + p));

    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    QStringList proposed;
    for (const DeleteRequest &r : qAsConst(f.prompts)) {
        if (!r.onDestination && r.type == DeleteRequest::File)
            proposed << r.path;
    }
    QStringList copiedAgain;
    for (const QString &p : copied) {
        QVERIFY2(proposed.contains(p), qPrintable(p + QStringLiteral(" was not proposed for deletion")));
        if (QFileInfo::exists(destination + QLatin1Char('/') + p))
            copiedAgain << p;
    }
    QVERIFY2(copiedAgain.isEmpty(), qPrintable(copiedAgain.join(QStringLiteral(", "))));
    // The rest of the new files went over.
    QCOMPARE(filesBelow(destination).size(), NewFiles + 1 - copied.size());
}

void tst_InterruptedPass::killedReplacementThenSourceEditIsNoConflict_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("local") << "local";
    QTest::newRow("share") << "share";
    QTest::newRow("share that lists 2-second times") << "two-second share";
    QTest::newRow("vault") << "vault";
}

// A two-way pass that replaces files on the destination is killed; then
// only the source edits its files, and the job starts again. The copies the journal named hold the source's
// version as the destination keeps it (the even second below on a share that lists FAT's times, whole seconds
// in a vault), so no side changed but the source: no conflict copy.
void tst_InterruptedPass::killedReplacementThenSourceEditIsNoConflict()
{
    QFETCH(QString, kind);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QString shareFolder;
    QString vaultFolder;
    SambaServer *samba = kind == QLatin1String("two-second share") ? &twoSeconds : &server;
    if (kind.endsWith(QLatin1String("share"))) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's rows need a real Samba server");
        shareFolder = shareFor(f, *samba);
        QVERIFY(!shareFolder.isEmpty());
    } else if (kind == QLatin1String("vault")) {
        vaultFolder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::writeVault(vaultFolder, VaultPassword, QByteArray(128, 'k'), 1, {},
                                 QStringLiteral("v"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = vaultFolder;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
    }
    const QString destination =
        shareFolder.isEmpty() ? f.destination.root() : samba->sharePath() + QLatin1Char('/') + shareFolder;
    const auto conflicts = [&] {
        QStringList found = EngineFixture::conflictCopies(f.source.root());
        if (vaultFolder.isEmpty()) {
            found += EngineFixture::conflictCopies(destination);
        } else {
            for (const QString &p : vaultFiles(vaultFolder)) {
                if (p.contains(QLatin1String("conflicted copy")))
                    found << p;
            }
        }
        return found;
    };
    constexpr int Files = 120;
    // Odd seconds with a part, as an editor leaves them: a side that keeps
    // 2-second steps or whole seconds holds another time than the source.
    const auto editAll = [&](const QByteArray &what, qint64 second) {
        for (int i = 0; i < Files; ++i) {
            if (!f.source.writeFile(newName(i), what + QByteArray::number(i),
                                    TreeFixture::utc(second + 2 * i, 250)))
                return false;
        }
        return true;
    };
    QVERIFY(editAll("first ", 300001));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QVERIFY(editAll("replaced, longer ", 400001));
    f.stop();
    QVERIFY(killPass(
        f, kind, true, shareFolder, [] { return true; }, 40, samba));

    QVERIFY(editAll("edited on the source alone ", 500001));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QVERIFY2(conflicts().isEmpty(), qPrintable(conflicts().join(QStringLiteral(", "))));
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    f.stop();
    QVERIFY2(conflicts().isEmpty(), qPrintable(conflicts().join(QStringLiteral(", "))));
    for (int i : {0, 7, Files - 1}) {
        const QByteArray edited = "edited on the source alone " + QByteArray::number(i);
        QCOMPARE(EngineFixture::read(f.source.path(newName(i))), edited);
        if (vaultFolder.isEmpty())
            QCOMPARE(EngineFixture::read(destination + QLatin1Char('/') + newName(i)), edited);
    }
}

void tst_InterruptedPass::killedInASeriesOfReports_data()
{
    QTest::addColumn<QString>("kind");
    // Where the kill comes: just after the last single change arrived
    // (its report may be recording it), or among the copies of a burst.
    QTest::addColumn<bool>("inBurst");
    QTest::newRow("local, after a change") << "local" << false;
    QTest::newRow("local, in a burst") << "local" << true;
    QTest::newRow("share, after a change") << "share" << false;
    QTest::newRow("share, in a burst") << "share" << true;
}

// A two-way automatic job killed in the middle of a series of change
// reports, each change carried one after the other (new, edited and deleted
// files on both sides), the last ones a burst. Nothing a report carried is
// lost from the record: the files the user then deletes are proposed for
// deletion on the other side, never copied back; the files edited again
// are carried without a conflict copy; no file deleted before the kill
// comes back.
void tst_InterruptedPass::killedInASeriesOfReports()
{
    QFETCH(QString, kind);
    QFETCH(bool, inBurst);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    QString shareFolder;
    if (kind == QLatin1String("share")) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's rows need a real Samba server");
        shareFolder = shareFor(f);
        QVERIFY(!shareFolder.isEmpty());
    }
    const QString destination =
        shareFolder.isEmpty() ? f.destination.root() : server.sharePath() + QLatin1Char('/') + shareFolder;
    const QString source = f.source.root();
    auto at = [](const QString &root, const QString &rel) { return root + QLatin1Char('/') + rel; };
    for (int i = 0; i < 4; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("base/b%1.txt").arg(i), "base " + QByteArray::number(i),
                                   ::at(100000 + i)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!shareFolder.isEmpty())
        env.insert(QLatin1String(shareVariable),
                   QStringList{server.host(), server.share(), server.user(), server.password(),
                               QString::number(server.port()), shareFolder}
                       .join(QLatin1Char('\n')));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(reportsChildFlag), f.job.id.toString(), f.job.sourcePath,
                 f.job.destinationPath, QStringLiteral("two-way"), kind});
    QVERIFY(child.waitForStarted(30000));
    QByteArray out;
    while (!out.contains("go\n")) {
        QVERIFY2(child.waitForReadyRead(60000), "the child's job did not start");
        out += child.readAllStandardOutput();
    }
    // One change at a time, each once the one before arrived: its report
    // was recorded by then, as the next comes with a later rescan.
    struct Change
    {
        bool onSource;
        QString path;
        QByteArray content; // empty: deleted
    };
    const QList<Change> changes{{true, "s/new.txt", "new on the source"},
                                {true, "base/b0.txt", "edited on the source"},
                                {true, "base/b1.txt", QByteArray()},
                                {false, "t/new.txt", "new on the destination"},
                                {false, "base/b2.txt", "edited on the destination"},
                                {false, "base/b3.txt", QByteArray()}};
    for (const Change &c : changes) {
        const QString here = at(c.onSource ? source : destination, c.path);
        const QString there = at(c.onSource ? destination : source, c.path);
        QVERIFY(c.content.isEmpty() ? QFile::remove(here) : writeAt(here, c.content));
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return c.content.isEmpty() ? !QFileInfo::exists(there) : readAt(there) == c.content; },
                30000),
            qPrintable(c.path + QStringLiteral(" was not carried")));
    }
    constexpr int Burst = 150;
    if (inBurst) {
        for (int i = 0; i < Burst; ++i)
            QVERIFY(writeAt(at(source, QStringLiteral("burst/b%1.txt").arg(i)),
                            "burst " + QByteArray::number(i)));
        // Killed once some of the burst's copies arrived.
        QVERIFY(QTest::qWaitFor(
            [&] { return filesBelow(at(destination, QStringLiteral("burst"))).size() >= 20; }, 30000));
    }
    child.kill();
    QVERIFY(child.waitForFinished(30000) && child.exitStatus() == QProcess::CrashExit);
    const QSet<QString> burstCopied = filesBelow(at(destination, QStringLiteral("burst")));
    QVERIFY2(!inBurst || burstCopied.size() < Burst, qPrintable(QString::number(burstCopied.size())));

    // The user deletes what the reports brought to each side and edits again
    // what they carried; the job starts again with a full pass.
    QVERIFY(QFile::remove(at(source, QStringLiteral("s/new.txt"))));
    QVERIFY(QFile::remove(at(destination, QStringLiteral("t/new.txt"))));
    QVERIFY(QDir(at(source, QStringLiteral("burst"))).removeRecursively());
    QVERIFY(writeAt(at(source, QStringLiteral("base/b0.txt")), "edited on the source again"));
    QVERIFY(writeAt(at(destination, QStringLiteral("base/b2.txt")), "edited on the destination again"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QSet<QString> proposed[2];
    for (const DeleteRequest &r : qAsConst(f.prompts))
        proposed[r.onDestination ? 1 : 0].insert(r.path);
    QVERIFY2(proposed[1].contains(QStringLiteral("s/new.txt")), "s/new.txt was not proposed for deletion");
    QVERIFY2(proposed[0].contains(QStringLiteral("t/new.txt")), "t/new.txt was not proposed for deletion");
    for (const QString &p : burstCopied)
        QVERIFY2(proposed[1].contains(QStringLiteral("burst/") + p),
                 qPrintable(p + QStringLiteral(" was not proposed for deletion")));
    // Nothing came back, and the edits went over as edits.
    QVERIFY(!QFileInfo::exists(at(source, QStringLiteral("s/new.txt"))));
    QVERIFY(!QFileInfo::exists(at(destination, QStringLiteral("t/new.txt"))));
    QVERIFY(filesBelow(at(source, QStringLiteral("burst"))).isEmpty());
    for (const QString &root : {source, destination}) {
        QVERIFY(!QFileInfo::exists(at(root, QStringLiteral("base/b1.txt"))));
        QVERIFY(!QFileInfo::exists(at(root, QStringLiteral("base/b3.txt"))));
        QCOMPARE(EngineFixture::conflictCopies(root), QStringList());
    }
    QCOMPARE(readAt(at(destination, QStringLiteral("base/b0.txt"))),
             QByteArray("edited on the source again"));
    QCOMPARE(readAt(at(source, QStringLiteral("base/b2.txt"))),
             QByteArray("edited on the destination again"));
    f.answerPrompts(true);
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    f.stop();
    QCOMPARE(filesBelow(source), filesBelow(destination));
    QCOMPARE(filesBelow(source), (QSet<QString>{"base/b0.txt", "base/b2.txt"}));
}

int main(int argc, char **argv)
{
    // The pass runs in the child: it waits for the share there.
    giveServersTheTimeOfALoadedMachine();
    if (argc > 1 && qstrcmp(argv[1], childFlag) == 0)
        return childMain(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], reportsChildFlag) == 0)
        return reportsChildMain(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    registerSyncTypes();
    tst_InterruptedPass test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_interruptedpass.moc"
