// The pass of jobs into a vault, with a real engine on its thread and real
// vault files written by the fixture writer: a wrong password, a two-way
// pass with a conflict inside a subfolder and deletion answers, the job's
// baseline across a restart, the index saved before the state names it, a
// vault emptied or missing a folder index, a copy that fails and is tried
// again, a vault folder that goes away and returns or is replaced by
// another, an edit made in the vault while a copy replaces it, another
// program refused from pass to pass, renames that change only the case, and
// a file another program moved, settled once copied.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "engine/NoticeType.h"
#include "engine/SyncEngine.h"
#include "engine/VaultSide.h"
#include "platform/Processors.h"
#include "remote/vault/VaultFileUtils.h"
#include "remote/vault/VaultFolderWrapper.h"
#include "support/EngineFixture.h"
#include "support/ResultNames.h"
#include "support/VaultFixture.h"
#include "vault/XELException.h"
#include "vault/XELVault.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

class tst_VaultPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wrongPasswordInstallsNothing();
    void twoWayPassWithConflictAndDeletion();
    void changesWhileClosedAreSeenAfterARestart();
    void stateNamesOnlyWhatTheVaultSaved();
    void emptiedVaultProposesNoDeletions();
    void folderWithoutItsIndexIsNamedAndFilledAgain();
    void failedCopyIsRetried();
    void copiesOnWorkersReadBackWhole();
    void vaultFolderGoneAndBack();
    void deletionLeavingTheVaultIsIllegal();
    void conflictNameTakenOnTheSourceIsNotReused();
    void editDuringTheCopyIsKept();
    void vaultHeldByAnotherProgramIsNotTouched();
    void secondWriterIsRefusedFromPassToPass_data();
    void secondWriterIsRefusedFromPassToPass();
    void vaultFolderReplacedIsNotWritten();
    void namesDifferingOnlyInCaseAreLeftOut();
    void caseOnlyRenameIsCarried_data();
    void caseOnlyRenameIsCarried();
    void caseOnlyRenameOnBothSidesIsOneFile();
    void lostFolderIndexIsNeverSavedEmpty();
    void failedCopyIntoALostFolderIsCopiedAgain();
    void damagedFolderIndexIsAnUnreadFolder();
    void copiesOfThePassAreNoEditsOfTheVault_data();
    void copiesOfThePassAreNoEditsOfTheVault();
    void twoJobsDeleteAndCompareBelowInOneVault();
    void filesWhoseBytesLeftTheVaultAreCopiedAgain();
    void fileMovedInTheVaultIsSettledOnceCopied_data();
    void fileMovedInTheVaultIsSettledOnceCopied();
    void caseRenameInTheVaultIsKept_data();
    void caseRenameInTheVaultIsKept();
    void editRightAfterTheDownloadIsKept();
};

namespace {

const QString Password = QStringLiteral("vault password");

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(17 + i * 11);
    return k;
}

// A vault in the fixture's destination folder holding /docs/a.txt.
QString makeVault(EngineFixture &f, const QString &password = Password)
{
    const QString folder = f.destination.root() + QStringLiteral("/vault");
    VaultFixture::Entry docs;
    docs.path = QStringLiteral("/docs");
    docs.folder = true;
    VaultFixture::Entry a;
    a.path = QStringLiteral("/docs/a.txt");
    a.contents = "alpha";
    a.created = at(500000);
    a.modified = at(500000);
    VaultFixture::writeVault(folder, Password, masterKey(), 1, {docs, a}, QStringLiteral("Job vault"));
    f.job.destinationKind = DestinationKind::Vault;
    f.job.destinationPath = folder;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    f.job.destinationOptions.insert(DestinationOption::Password, password);
    return folder;
}

// The vault as the test sees it, through a counted handle of its own:
// vault path -> contents, or "<missing>".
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
    QByteArray read(const QString &vaultPath)
    {
        QTemporaryDir out;
        const QString local = out.filePath(QStringLiteral("copy"));
        if (!handle || VaultFileUtils(handle).copyFromVault(vaultPath, local, nullptr) != 0)
            return "<missing>";
        return EngineFixture::read(local);
    }
    bool write(const QString &vaultPath, const QByteArray &contents)
    {
        QTemporaryDir in;
        const QString local = in.filePath(QStringLiteral("in"));
        QFile file(local);
        return handle && file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() &&
               (file.close(), VaultFileUtils(handle).copyToVault(local, vaultPath, nullptr) == 0);
    }
    bool remove(const QString &vaultPath) { return handle && VaultFileUtils(handle).remove(vaultPath); }
    // The names in a vault folder, sorted.
    static QStringList listing(VaultHandle vault, const QString &folder)
    {
        VaultEntryInfo *entries = nullptr;
        unsigned int count = 0;
        QStringList names;
        if (vapiGetDirectoryList(vault, folder.toUtf8().constData(), &entries, &count) == 0) {
            for (unsigned int i = 0; i < count; ++i)
                names << QString::fromUtf8(entries[i].name);
        }
        std::free(entries);
        names.sort();
        return names;
    }
    VaultHandle handle = nullptr;
};

// Every file and folder of a folder tree copied to another place.
bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// A job of six files in the vault's /docs, synced once, whose folder index
// is then deleted; the index file's path, or empty when the vault did not
// hold one index for the folder.
QString syncThenLoseTheDocsIndex(EngineFixture &f, const QString &folder)
{
    for (int i = 0; i < 6; ++i) {
        if (!f.source.writeFile(QStringLiteral("docs/f%1.txt").arg(i), QByteArray::number(i), at(100000)))
            return QString();
    }
    if (!f.start() || f.runPass() != int(EngineState::Idle))
        return QString();
    f.stop();
    const QString docsIndex = folder + QStringLiteral("/idx/");
    const QStringList indexes = QDir(docsIndex).entryList(QDir::Files);
    if (indexes.size() != 1 || !QFile::remove(docsIndex + indexes.first()))
        return QString();
    return docsIndex + indexes.first();
}

} // namespace

void tst_VaultPass::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

void tst_VaultPass::wrongPasswordInstallsNothing()
{
    EngineFixture f;
    makeVault(f, QStringLiteral("not the password"));
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    QVERIFY(f.start());
    QTRY_VERIFY(!f.details.filter("failled").isEmpty());
    QCOMPARE(f.runPass(2000), -1);
    for (const QString &d : qAsConst(f.details))
        QVERIFY(!d.contains(QLatin1String("not the password")));
    QVERIFY(f.noticeContains(QStringLiteral("does not open with the job's password")));
    f.onEngineThread([&] {
        QVERIFY(!qobject_cast<const VaultFolderWrapper *>(f.engine()->destinationDatabase()));
        QCOMPARE(f.engine()->engineState(), int(EngineState::Stopped));
    });

    // The heartbeat does not try the refused password again: each try is a
    // key derivation on the job's thread.
    const int failures = f.details.filter("failled").size();
    f.onEngineThread([&] {
        for (int i = 0; i < 12; ++i)
            f.engine()->processCheckAvailability(true);
    });
    QCoreApplication::processEvents();
    QCOMPARE(f.details.filter("failled").size(), failures);

    // The right password in the job's settings opens it.
    SyncEntry fixed = f.job;
    fixed.destinationOptions.insert(DestinationOption::Password, Password);
    f.applySettings(fixed);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    VaultView vault(fixed.destinationPath);
    QCOMPARE(vault.read("/b.txt"), QByteArray("b"));
}

void tst_VaultPass::twoWayPassWithConflictAndDeletion()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "bravo", at(100000)));
    QVERIFY(f.source.writeFile("sub/c.txt", "charlie", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        VaultView vault(folder);
        QCOMPARE(vault.read("/b.txt"), QByteArray("bravo"));
        QCOMPARE(vault.read("/sub/c.txt"), QByteArray("charlie"));
    }
    QCOMPARE(EngineFixture::read(f.source.root() + "/docs/a.txt"), QByteArray("alpha"));
    QVERIFY(f.prompts.isEmpty());

    // Both sides change docs/a.txt; the vault's new item is the newer one,
    // so the source's edit becomes a conflict copy in docs/ on both sides.
    QVERIFY(f.source.writeFile("docs/a.txt", "source edit", at(200000)));
    {
        VaultView vault(folder);
        QVERIFY(vault.write("/docs/a.txt", "vault edit"));
    }
    QVERIFY(f.source.remove("b.txt"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.root() + "/docs/a.txt"), QByteArray("vault edit"));
    const QStringList copies = QDir(f.source.root() + "/docs").entryList({"*conflicted copy*"}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    {
        VaultView vault(folder);
        QCOMPARE(vault.read("/docs/" + copies.first()), QByteArray("source edit"));
        QCOMPARE(vault.read("/docs/a.txt"), QByteArray("vault edit"));
        // Proposed only: the vault still holds it.
        QCOMPARE(vault.read("/b.txt"), QByteArray("bravo"));
    }
    QCOMPARE(f.prompts.size(), 1);
    QCOMPARE(f.prompts.first().path, QStringLiteral("b.txt"));
    QCOMPARE(f.prompts.first().onDestination, 1);

    f.answerPrompts(true);
    {
        VaultView vault(folder);
        QCOMPARE(VaultFileUtils::lookUp(vault.handle, "/b.txt", nullptr), Presence::Absent);
    }
    f.prompts.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
}

// An edit made in the vault and one made in the source while the program
// was closed meet as a conflict, and a file deleted from the vault meanwhile
// is proposed for deletion, not copied back: the job's state is the vault
// side's baseline too.
void tst_VaultPass::changesWhileClosedAreSeenAfterARestart()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "bravo", at(100000)));
    QVERIFY(f.source.writeFile("c.txt", "charlie", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();

    QVERIFY(f.source.writeFile("c.txt", "source edit", at(300000)));
    {
        VaultView vault(folder);
        QVERIFY(vault.write("/c.txt", "vault edit")); // dated now: the newer one
        QVERIFY(vault.remove("/b.txt"));
    }
    f.prompts.clear();
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QCOMPARE(EngineFixture::read(f.source.root() + "/c.txt"), QByteArray("vault edit"));
    const QStringList copies = EngineFixture::conflictCopies(f.source.root(), QStringLiteral("c"));
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(f.source.root() + "/" + copies.first()), QByteArray("source edit"));
    VaultView vault(folder);
    QCOMPARE(vault.read("/" + copies.first()), QByteArray("source edit"));
    QCOMPARE(vault.read("/b.txt"), QByteArray("<missing>"));
    QCOMPARE(f.prompts.size(), 1);
    QCOMPARE(f.prompts.first().path, QStringLiteral("b.txt"));
    QCOMPARE(f.prompts.first().onDestination, 0);
}

// The vault's files on the disk at the moment the state file is written
// (the copy is made on the engine's thread as the pass ends, before any
// heartbeat can save) hold every file the state names.
void tst_VaultPass::stateNamesOnlyWhatTheVaultSaved()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    for (int i = 0; i < 20; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("many/f%1.txt").arg(i), QByteArray::number(i), at(100000)));
    QVERIFY(f.start());
    QTemporaryDir atEnd;
    std::atomic<int> copied{0}; // 1 copied, 2 failed
    SyncEngine *engine = f.engine();
    QObject::connect(
        engine, &SyncEngine::passFinished, engine,
        [&, engine] {
            copied = copyTree(folder, atEnd.filePath("vault")) && QFile::exists(engine->stateFile()) ? 1 : 2;
        },
        Qt::DirectConnection);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QTRY_VERIFY(copied != 0);
    QCOMPARE(copied.load(), 1);

    VaultView vault(atEnd.filePath("vault"));
    QVERIFY(vault.handle);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(vault.read(QStringLiteral("/many/f%1.txt").arg(i)), QByteArray::number(i));
}

// A vault that lists nothing after a pass that left files in it (here made
// anew under the same password) is not available: the source's files are
// not proposed for deletion.
void tst_VaultPass::emptiedVaultProposesNoDeletions()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "bravo", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();

    QVERIFY(QDir(folder).removeRecursively());
    VaultFixture::writeVault(folder, Password, masterKey(), 1, {}, QStringLiteral("Job vault"));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(2000), -1);
    QVERIFY(f.noticeContains(QStringLiteral("is empty although it held synchronised files")));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(EngineFixture::read(f.source.root() + "/b.txt"), QByteArray("bravo"));
}

// A folder whose index file went missing (a crash of an older version)
// reads as empty: the page names it, the job copies its files there again,
// and nothing is proposed for deletion on the source.
void tst_VaultPass::folderWithoutItsIndexIsNamedAndFilledAgain()
{
    EngineFixture f;
    const QString folder = f.destination.root() + QStringLiteral("/vault");
    VaultFixture::Entry sub;
    sub.path = QStringLiteral("/sub");
    sub.folder = true;
    VaultFixture::Entry c;
    c.path = QStringLiteral("/sub/c.txt");
    c.contents = "charlie";
    c.created = at(500000);
    c.modified = at(500000);
    const QList<VaultFixture::Entry> written =
        VaultFixture::writeVault(folder, Password, masterKey(), 1, {sub, c}, QStringLiteral("Job vault"));
    f.job.destinationKind = DestinationKind::Vault;
    f.job.destinationPath = folder;
    f.job.allowChangesBackToSource = true;
    f.job.destinationOptions.insert(DestinationOption::Password, Password);
    QVERIFY(f.source.writeFile("top.txt", "t", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.root() + "/sub/c.txt"), QByteArray("charlie"));
    f.stop();

    const QString index = folder + QStringLiteral("/idx/") + written.first().id.toString(QUuid::Id128);
    QVERIFY2(QFile::remove(index), qPrintable(index));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QVERIFY(f.noticeContains(QStringLiteral("/sub"))); // by the pass that found it
    QCOMPARE(EngineFixture::read(f.source.root() + "/sub/c.txt"), QByteArray("charlie"));
    VaultView vault(folder);
    QCOMPARE(vault.read("/sub/c.txt"), QByteArray("charlie"));
}

void tst_VaultPass::failedCopyIsRetried()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("big.bin", QByteArray(400000, 'x'), at(100000)));
    QVERIFY(f.source.writeFile("small.txt", "s", at(100000)));

    // No file of the process may grow past 200000 bytes: the vault's data
    // file for big.bin cannot be written.
    struct rlimit old;
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 200000;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    QVERIFY(f.start());
    const int first = f.runPass();
    setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(first, int(EngineState::Idle));
    QVERIFY(!f.details.filter("Could not copy").isEmpty());
    {
        VaultView vault(folder);
        QCOMPARE(vault.read("/small.txt"), QByteArray("s"));
        QCOMPARE(vault.read("/big.bin"), QByteArray("<missing>"));
    }

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    VaultView vault(folder);
    QCOMPARE(vault.read("/big.bin"), QByteArray(400000, 'x'));
    QVERIFY(f.prompts.isEmpty());
}

// The copies of a pass run on several workers, into one vault folder and
// into several: every file reads back as its source, files of several
// blocks too, and the next pass finds nothing to copy.
void tst_VaultPass::copiesOnWorkersReadBackWhole()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(VaultSide(f.job).copyWorkers(false) > 1 || Processors::usable() < 2);
    auto contents = [](int i) {
        QByteArray bytes(i % 3 == 0 ? 150000 + i : 40 + i, Qt::Uninitialized);
        for (int k = 0; k < bytes.size(); ++k)
            bytes[k] = char((k * 7 + i * 31) >> 2);
        return bytes;
    };
    auto pathOf = [](int i) {
        return i < 30 ? QStringLiteral("one/f%1.bin").arg(i)
                      : QStringLiteral("d%1/f%2.bin").arg(i % 6).arg(i);
    };
    for (int i = 0; i < 60; ++i)
        QVERIFY(f.source.writeFile(pathOf(i), contents(i), at(100000 + i)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        VaultView vault(folder);
        for (int i = 0; i < 60; ++i)
            QVERIFY2(vault.read(QLatin1Char('/') + pathOf(i)) == contents(i), qPrintable(pathOf(i)));
        QCOMPARE(VaultView::listing(vault.handle, QStringLiteral("/one")).size(), 30);
    }
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.details.filter("from source to destination").isEmpty());
}

void tst_VaultPass::vaultFolderGoneAndBack()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    const QString aside = folder + QStringLiteral(".aside");
    QVERIFY(QFile::rename(folder, aside));
    auto isOpen = [&f] {
        bool open = false;
        f.onEngineThread([&] {
            const auto *faulty = static_cast<const FaultySide *>(f.engine()->destinationSide());
            const auto *vault = faulty ? qobject_cast<const VaultSide *>(faulty->wrapped()) : nullptr;
            open = vault && vault->isOpen();
        });
        return open;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!isOpen(), 5000);
    QCOMPARE(f.runPass(2000), -1);

    QVERIFY(QFile::rename(aside, folder));
    QVERIFY(f.source.writeFile("later.txt", "l", at(100000)));
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(), 20000);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    VaultView vault(folder);
    QCOMPARE(vault.read("/later.txt"), QByteArray("l"));
    QVERIFY(f.prompts.isEmpty());
}

void tst_VaultPass::deletionLeavingTheVaultIsIllegal()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.answer(DeleteRequest{QStringLiteral("docs/../docs/a.txt"), DeleteRequest::File, 1, 0});
    QTRY_COMPARE(f.illegalDeletes.size(), 1);
    QVERIFY(f.illegalDeletes.first().startsWith("illegal delete"));
    f.stop();
    VaultView vault(folder);
    QCOMPARE(vault.read("/docs/a.txt"), QByteArray("alpha"));
}

void tst_VaultPass::conflictNameTakenOnTheSourceIsNotReused()
{
    // What a pass killed right after its conflict rename on the source
    // leaves: the source's doc.txt renamed by hand to the conflict name, the
    // old state kept, and the vault's newer edit. Both versions must stay.
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(f.source.writeFile("doc.txt", "A-v2", at(100010)));
    {
        VaultView vault(folder);
        QVERIFY(vault.write("/doc.txt", "B-v2"));
    }
    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), f.source.root());
    QVERIFY(QDir().rename(f.source.path("doc.txt"), f.source.path(name)));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QSet<QByteArray> onSource;
    const QStringList names = EngineFixture::snapshot(f.source.root()).keys();
    for (const QString &p : names)
        onSource << EngineFixture::read(f.source.path(p));
    QVERIFY2(onSource.contains("A-v2") && onSource.contains("B-v2"), qPrintable(names.join(", ")));
    VaultView vault(folder);
    QSet<QByteArray> inVault;
    for (const QString &p : names) {
        if (!p.startsWith("docs"))
            inVault << vault.read("/" + p);
    }
    QVERIFY(inVault.contains("A-v2") && inVault.contains("B-v2"));
}

// The writer lock keeps other programs out, but one program may hold one
// vault for two jobs (each opens the same vault object), so an edit can
// reach the vault while a pass copies over that very item. Here the test's
// own handle writes it once the pass's temporary item stands: the edit is
// not replaced, the copy counts as failed, and the next pass keeps both
// versions. An attempt whose copy ended before the edit went in proves
// nothing and is made again in a fresh job.
void tst_VaultPass::editDuringTheCopyIsKept()
{
    const QByteArray edit("edited in the vault during the copy");
    for (int attempt = 0; attempt < 6; ++attempt) {
        EngineFixture f;
        const QString folder = makeVault(f);
        QVERIFY(f.source.writeFile("big.bin", QByteArray(48 << 20, 'a'), at(100000)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        const QByteArray second(48 << 20, 'b');
        QVERIFY(f.source.writeFile("big.bin", second, at(200000)));

        VaultView vault(folder);
        QTemporaryDir local;
        const QString editFile = local.filePath(QStringLiteral("edit"));
        {
            QFile out(editFile);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(edit) == edit.size());
        }
        auto copyStands = [&] {
            VaultEntryInfo *entries = nullptr;
            unsigned int count = 0;
            bool found = false;
            if (vapiGetDirectoryList(vault.handle, "/", &entries, &count) == 0) {
                for (unsigned int i = 0; i < count; ++i)
                    found = found || isTemporaryCopyName(QString::fromUtf8(entries[i].name));
            }
            std::free(entries);
            return found;
        };
        const int ends = f.passEnds.size();
        QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
        QElapsedTimer waited;
        waited.start();
        while (!copyStands() && f.passEnds.size() == ends && waited.elapsed() < 30000) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
        if (!copyStands()) { // the copy went by unseen
            QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > ends, 60000);
            continue;
        }
        // Not saved here: the check below must come right after the edit.
        VaultFileUtils editor(vault.handle);
        editor.setSavePolicy(1000, 3600);
        QCOMPARE(editor.copyToVault(editFile, QStringLiteral("/big.bin"), nullptr), 0);
        const bool duringTheCopy = copyStands();
        QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.size() > ends, 60000);
        if (!duringTheCopy)
            continue;

        QCOMPARE(vault.read("/big.bin"), edit);
        QVERIFY(!f.details.filter("changed since the scan").isEmpty());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        const QStringList copies = EngineFixture::conflictCopies(f.source.root(), QStringLiteral("big"));
        QCOMPARE(copies.size(), 1);
        const QSet<QByteArray> onSource{EngineFixture::read(f.source.path("big.bin")),
                                        EngineFixture::read(f.source.path(copies.first()))};
        QCOMPARE(onSource, QSet<QByteArray>({edit, second}));
        QCOMPARE(QSet<QByteArray>({vault.read("/big.bin"), vault.read("/" + copies.first())}), onSource);
        QVERIFY(f.prompts.isEmpty());
        return;
    }
    QFAIL("no attempt met the pass's copy still running");
}

// Another program (here the flock tool) holds the vault's writer lock: the
// job says so, copies nothing and sweeps nothing; once that program is gone
// the job goes on.
void tst_VaultPass::vaultHeldByAnotherProgramIsNotTouched()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    const QString orphan = folder + QStringLiteral("/ab/ab") + QString(30, QLatin1Char('0'));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/ab")));
    VaultFixture::writeFile(orphan, "the other program's unsaved file");
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    QProcess holder;
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-o"), folder + QStringLiteral("/lock"), QStringLiteral("sh"),
                  QStringLiteral("-c"), QStringLiteral("echo held; exec sleep 60")});
    QVERIFY(holder.waitForReadyRead(10000));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(2000), -1);
    QVERIFY(f.noticeContains(QStringLiteral("in use by another program")));
    QVERIFY(QFileInfo::exists(orphan));
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));

    QCOMPARE(f.runPass(), int(EngineState::Idle));
    VaultView vault(folder);
    QCOMPARE(vault.read("/b.txt"), QByteArray("b"));
    QVERIFY(!QFileInfo::exists(orphan));
}

// Another program that opens the job's vault for writing through the library
// (this test's executable started again as that program) is refused from
// the job's start to its end: before any pass, during a pass, between passes
// over several heartbeats, and while an automatic job carries a change. Once
// the job has ended it gets the vault.
void tst_VaultPass::secondWriterIsRefusedFromPassToPass_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("a job run by hand") << false;
    QTest::newRow("an automatic job") << true;
}
void tst_VaultPass::secondWriterIsRefusedFromPassToPass()
{
    QFETCH(bool, automatic);
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    auto otherProgramOpens = [folder] {
        QProcess other;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TANDREL_TEST_OPEN_VAULT"), folder);
        other.setProcessEnvironment(env);
        other.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!other.waitForFinished(30000))
            return -1;
        return other.exitCode();
    };
    // Run on the job's thread just before the copy starts: inside the pass.
    std::atomic<int> duringFirstCopy{-2};
    std::atomic<int> duringSecondCopy{-2};
    f.faults->beforeUpload(QStringLiteral("b.txt"), [&] { duringFirstCopy = otherProgramOpens(); });
    f.faults->beforeUpload(QStringLiteral("c.txt"), [&] { duringSecondCopy = otherProgramOpens(); });
    if (automatic) {
        f.job.trigger = SyncTrigger::Automatic;
        QVERIFY(f.start());
        QTRY_VERIFY_WITH_TIMEOUT(f.passEnds.contains(EngineState::Idle), 30000);
    } else {
        QVERIFY(f.start());
        QCOMPARE(otherProgramOpens(), int(Coffrex::XEL_VAULT_IN_USE)); // opened, no pass yet
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    QCOMPARE(duringFirstCopy.load(), int(Coffrex::XEL_VAULT_IN_USE));
    QTest::qWait(3500); // a few heartbeats
    QCOMPARE(otherProgramOpens(), int(Coffrex::XEL_VAULT_IN_USE));

    QVERIFY(f.source.writeFile("c.txt", "c", at(100000)));
    if (automatic)
        QTRY_COMPARE_WITH_TIMEOUT(duringSecondCopy.load(), int(Coffrex::XEL_VAULT_IN_USE), 30000);
    else
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(duringSecondCopy.load(), int(Coffrex::XEL_VAULT_IN_USE));
    f.stop();
    QCOMPARE(otherProgramOpens(), 0);
    VaultView vault(folder);
    QCOMPARE(vault.read("/b.txt"), QByteArray("b"));
    QCOMPARE(vault.read("/c.txt"), QByteArray("c"));
}

// The job holds its vault's writer lock from one pass to the next, but the
// lock is a lock on the lock file it opened, and every write goes by the
// folder's path. Another vault put in the folder's place (the old one moved
// aside) is then not the vault the job holds: its own lock is free for any
// program, and the job neither writes into it nor saves its index over the
// other vault's; it opens what stands there now, which here does not take
// the job's password.
void tst_VaultPass::vaultFolderReplacedIsNotWritten()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("b.txt", "b", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    const QString lock = folder + QStringLiteral("/lock");
    auto freeForAnother = [&lock] {
        return QProcess::execute(QStringLiteral("flock"),
                                 {QStringLiteral("-n"), lock, QStringLiteral("true")}) == 0;
    };
    QVERIFY(!freeForAnother());

    QVERIFY(QFile::rename(folder, folder + QStringLiteral(".aside")));
    const QString otherPassword = QStringLiteral("the other vault");
    QByteArray otherKey = masterKey();
    otherKey[0] = char(otherKey.at(0) ^ 0x55);
    VaultFixture::Entry theirs;
    theirs.path = QStringLiteral("/theirs.txt");
    theirs.contents = "not the job's";
    VaultFixture::writeVault(folder, otherPassword, otherKey, 1, {theirs}, QStringLiteral("Another vault"));
    const QByteArray theirIndex = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
    QVERIFY(f.source.writeFile("c.txt", "c", at(100000)));
    QCOMPARE(f.runPass(2000), -1);
    QCOMPARE(VaultFixture::readFile(folder + QStringLiteral("/index.dat")), theirIndex);
    VaultHandle other = nullptr;
    QCOMPARE(vapiOpenVault(&other, folder.toUtf8().constData(), otherPassword.toUtf8().constData()), 0);
    QCOMPARE(VaultView::listing(other, QStringLiteral("/")), QStringList({QStringLiteral("theirs.txt")}));
    QCOMPARE(vapiCloseVault(other), 0);
    QVERIFY(freeForAnother());
    QVERIFY(f.noticeContains(QStringLiteral("does not open with the job's password")));
}

// The vault looks names up without regard to case: two source names that
// differ only in case are both left out and named, not one lost to the other.
void tst_VaultPass::namesDifferingOnlyInCaseAreLeftOut()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("docs/note.txt", "lower", at(100000)));
    QVERIFY(f.source.writeFile("docs/NOTE.txt", "upper", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.noticeContains(QStringLiteral("differ only in case")));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(EngineFixture::read(f.source.root() + "/docs/note.txt"), QByteArray("lower"));
    QCOMPARE(EngineFixture::read(f.source.root() + "/docs/NOTE.txt"), QByteArray("upper"));
    VaultView vault(folder);
    QCOMPARE(vault.read("/docs/note.txt"), QByteArray("<missing>"));
    QCOMPARE(vault.read("/docs/a.txt"), QByteArray("alpha"));
}

// "Report.txt" renamed to "report.txt" in the source and edited: the vault's
// item takes the new name and the new contents, nothing is proposed for
// deletion and nothing is left out as a clash; a folder goes with what it
// holds.
void tst_VaultPass::caseOnlyRenameIsCarried_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("inside");
    QTest::newRow("a file") << "Report.txt"
                            << "report.txt" << QString();
    QTest::newRow("a folder") << "Papers"
                              << "papers"
                              << "p.txt";
}
void tst_VaultPass::caseOnlyRenameIsCarried()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, inside);
    EngineFixture f;
    const QString folder = makeVault(f);
    const QString file = inside.isEmpty() ? before : before + "/" + inside;
    const QString renamed = inside.isEmpty() ? after : after + "/" + inside;
    QVERIFY(f.source.writeFile(file, "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        VaultView vault(folder);
        QCOMPARE(vault.read("/" + file), QByteArray("v1"));
    }

    QVERIFY(QFile::rename(f.source.path(before), f.source.path(after)));
    QVERIFY(f.source.writeFile(renamed, "v2, edited", at(200000)));
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        VaultView vault(folder);
        QCOMPARE(VaultView::listing(vault.handle, QStringLiteral("/")),
                 QStringList({QStringLiteral("docs"), after}));
        QCOMPARE(vault.read("/" + renamed), QByteArray("v2, edited"));
        QCOMPARE(EngineFixture::read(f.source.path(renamed)), QByteArray("v2, edited"));
        QVERIFY(f.prompts.isEmpty());
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
}

// A pass that renamed the vault's file by case and ended before its record
// was saved leaves both sides under the new name and the record under the
// old: the rename is done, the file is the one the sides agreed on, and an
// edit made since on one side is that side's edit, never a conflict.
void tst_VaultPass::caseOnlyRenameOnBothSidesIsOneFile()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("report.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    QVERIFY(QFile::rename(f.source.path("report.txt"), f.source.path("Report.txt")));
    {
        VaultView vault(folder);
        QVERIFY(vault.remove("/report.txt"));
        QVERIFY(vault.write("/Report.txt", "v2, the vault's edit"));
    }
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        VaultView vault(folder);
        QCOMPARE(VaultView::listing(vault.handle, QStringLiteral("/")),
                 QStringList({QStringLiteral("Report.txt"), QStringLiteral("docs")}));
        QCOMPARE(vault.read("/Report.txt"), QByteArray("v2, the vault's edit"));
        QCOMPARE(QDir(f.source.path(QString())).entryList(QDir::Files), QStringList({"Report.txt"}));
        QCOMPARE(EngineFixture::read(f.source.path("Report.txt")), QByteArray("v2, the vault's edit"));
        QVERIFY(f.prompts.isEmpty());
        QVERIFY(f.details.filter("differ only in case").isEmpty());
    }
}

// A folder whose index went missing: an open and close elsewhere, and a pass
// that is stopped before it filled the folder again, never leave an empty
// index in its place; the page names the folder in the pass that finds it,
// nothing is proposed for deletion, and once a pass completed the folder
// holds its files again and is no longer marked.
void tst_VaultPass::lostFolderIndexIsNeverSavedEmpty()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    const QString lostIndex = syncThenLoseTheDocsIndex(f, folder);
    QVERIFY(!lostIndex.isEmpty());
    {
        VaultView other(folder);
        QCOMPARE(other.read("/docs/a.txt"), QByteArray("<missing>"));
    }
    QVERIFY(!QFileInfo::exists(lostIndex));

    // The refilling pass is stopped in the middle.
    f.faults->hangUpload(QStringLiteral("docs/f3.txt"));
    QVERIFY(f.start());
    const int ends = f.passEnds.size();
    QMetaObject::invokeMethod(f.engine(), "onStart_clicked", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(f.faults->hanging(), 10000);
    f.engine()->requestStop();
    QTRY_VERIFY(f.passEnds.size() > ends);
    QCOMPARE(f.passEnds.last(), int(EngineState::Stopped));
    f.stop();
    f.faults->clear();
    QVERIFY(!QFileInfo::exists(lostIndex) || QFileInfo::exists(lostIndex + QStringLiteral(".lost")));

    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.noticeContains(QStringLiteral("/docs")));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.prompts.isEmpty());
    f.stop();
    VaultView vault(folder);
    for (int i = 0; i < 6; ++i)
        QCOMPARE(vault.read(QStringLiteral("/docs/f%1.txt").arg(i)), QByteArray::number(i));
    QCOMPARE(vault.read("/docs/a.txt"), QByteArray("alpha"));
    QCOMPARE(QDir(QFileInfo(lostIndex).path()).entryList({QStringLiteral("*.lost")}, QDir::Files),
             QStringList());
}

// A refilling pass whose copy of one file fails ends as usual, the folder
// not whole again: the next pass takes the missing file for a new one, puts
// it back and asks nothing.
void tst_VaultPass::failedCopyIntoALostFolderIsCopiedAgain()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(!syncThenLoseTheDocsIndex(f, folder).isEmpty());

    f.faults->failUpload(QStringLiteral("docs/f3.txt"), FileUtils::CopyWriteError);
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    f.faults->clear();
    QCOMPARE(VaultView(folder).read("/docs/f3.txt"), QByteArray("<missing>"));
    QCOMPARE(VaultView(folder).read("/docs/f2.txt"), QByteArray("2"));
    for (int round = 0; round < 2; ++round) {
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();
        QVERIFY2(f.prompts.isEmpty(), qPrintable(f.prompts.isEmpty() ? QString() : f.prompts.first().path));
    }
    QCOMPARE(EngineFixture::read(f.source.path("docs/f3.txt")), QByteArray("3"));
    VaultView vault(folder);
    for (int i = 0; i < 6; ++i)
        QCOMPARE(vault.read(QStringLiteral("/docs/f%1.txt").arg(i)), QByteArray::number(i));
}

// A vault folder whose index is damaged stops nothing else: the page names
// it, nothing below it is copied or proposed for deletion, and the rest of
// the vault is synchronised.
void tst_VaultPass::damagedFolderIndexIsAnUnreadFolder()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    const QString idx = folder + QStringLiteral("/idx/");
    const QStringList indexes = QDir(idx).entryList(QDir::Files);
    QCOMPARE(indexes.size(), 1);
    QByteArray bytes = VaultFixture::readFile(idx + indexes.first());
    for (int i = 540; i < bytes.size(); ++i)
        bytes[i] = char(bytes[i] ^ 0x5A);
    VaultFixture::writeFile(idx + indexes.first(), bytes);
    QVERIFY(f.source.writeFile("docs/new.txt", "n", at(100000)));
    QVERIFY(f.source.writeFile("top.txt", "t", at(100000)));

    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.noticeContains(QStringLiteral("could not be read")));
    QVERIFY(f.noticeContains(QStringLiteral("/docs")));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(EngineFixture::read(f.source.root() + "/docs/a.txt"), QByteArray("alpha"));
    f.stop();
    QCOMPARE(VaultFixture::readFile(idx + indexes.first()), bytes);
    VaultView vault(folder);
    QCOMPARE(vault.read("/top.txt"), QByteArray("t"));
}

void tst_VaultPass::copiesOfThePassAreNoEditsOfTheVault_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the next pass") << false;
    // The program does not remember its own copies across a restart; the
    // bytes decide then.
    QTest::newRow("after a restart") << true;
}

// The vault keeps whole seconds, and a pass copies files stamped in the
// second of its own scan: such a copy is no edit of the vault at the next
// pass. The source is then rewritten at the same size keeping its time (as
// cp -p, rsync -a and restores do): the vault's older copy must not be
// carried over it.
void tst_VaultPass::copiesOfThePassAreNoEditsOfTheVault()
{
    QFETCH(bool, restart);
    struct Clock
    {
        Clock()
        {
            coreTestKnobs().clock.store([] { return qint64(100000); });
        }
        ~Clock() { coreTestKnobs().clock.store(nullptr); }
    } clock;
    EngineFixture f;
    makeVault(f);
    QVERIFY(f.source.writeFile("a.txt", QByteArray(3000, 'a'), at(100000)));
    QVERIFY(f.source.writeFile("sub/b.txt", "bravo", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    if (restart) {
        f.stop();
        QVERIFY(f.start());
    }
    QVERIFY(f.source.writeFile("a.txt", QByteArray(3000, 'b'), at(100000)));
    // A copy back would put a new file in place of the untouched one.
    auto inodeOf = [](const QString &path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
    };
    const quint64 inode = inodeOf(f.source.path("sub/b.txt"));
    QVERIFY(inode != 0);
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(inodeOf(f.source.path("sub/b.txt")), inode);
    QCOMPARE(EngineFixture::conflictCopies(f.source.root(), "sub/b"), QStringList());
    QVERIFY(f.prompts.isEmpty());
    if (!restart) {
        QCOMPARE(EngineFixture::read(f.source.path("a.txt")), QByteArray(3000, 'b'));
        return;
    }
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("a.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "a"))
        kept << EngineFixture::read(f.source.path(copy));
    QVERIFY(kept.contains(QByteArray(3000, 'b')));
}

// Another program moves a file the job had copied into another folder of
// the vault, through the library as a second program does (the bytes
// written anew, put in place with the old item's time, the old item
// deleted). The pass after copies it to the source; from then on the file
// is the same on both sides, within the process and after a restart, and a
// new version the source user writes goes to the vault with no conflict copy.
void tst_VaultPass::fileMovedInTheVaultIsSettledOnceCopied_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the next passes") << false;
    QTest::newRow("after a restart") << true;
}

void tst_VaultPass::fileMovedInTheVaultIsSettledOnceCopied()
{
    QFETCH(bool, restart);
    // The passes run in the second the file is dated, as fast passes do
    // after the other program's move: whole seconds cannot tell whether it
    // was rewritten after a look.
    constexpr qint64 Moved = 200000;
    struct Clock
    {
        Clock()
        {
            coreTestKnobs().clock.store([] { return Moved; });
        }
        ~Clock() { coreTestKnobs().clock.store(nullptr); }
    } clock;
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("keep.txt", "k", at(100000)));
    QVERIFY(f.source.writeFile("d/x.txt", "moved bytes", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    {
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, folder.toUtf8().constData(), Password.toUtf8().constData()),
                 0);
        VaultFileHandle file = nullptr;
        QCOMPARE(vapiOpenFile(vault, "/.moving", int(QIODevice::WriteOnly), &file), 0);
        QCOMPARE(vapiWriteFile(file, "moved bytes", 11), qint64(11));
        QCOMPARE(vapiCloseFile(file), 0);
        QCOMPARE(vapiPlaceFile(vault, "/.moving", "/y.txt", VaultReplaceAnything, nullptr, quint32(Moved)),
                 0);
        QCOMPARE(vapiDeleteFile(vault, "/d/x.txt"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        vapiCloseVault(vault);
    }
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::read(f.source.path("y.txt")), QByteArray("moved bytes"));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.engine()->lastComparisonCounts().value(QStringLiteral("filesToCopyToSource")), 0);
    if (restart)
        f.stop();
    // Only the source changes now.
    QVERIFY(f.source.writeFile("y.txt", "the source's new version", at(Moved - 3600)));
    if (restart)
        QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root(), "y"), QStringList());
    f.stop();
    VaultView view(folder);
    QCOMPARE(view.read("/y.txt"), QByteArray("the source's new version"));
    QCOMPARE(VaultView::listing(view.handle, "/").filter("conflicted"), QStringList());
}

void tst_VaultPass::caseRenameInTheVaultIsKept_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("sourceDeletes");
    QTest::newRow("one-way") << false << false;
    QTest::newRow("one-way, the source deletes") << false << true;
    QTest::newRow("two-way, the source deletes") << true << true;
}

// The vault's other program renames "Report.txt" to "report.txt". A one-way
// job keeps that name (it once put the source's back over it) and its next
// copy of the source's edit goes into the vault's file; where the source
// deleted the file meanwhile, the deletion is proposed for the vault's file,
// which was neither kept as the vault's own nor copied back to the source.
void tst_VaultPass::caseRenameInTheVaultIsKept()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, sourceDeletes);
    EngineFixture f;
    const QString folder = makeVault(f);
    f.job.allowChangesBackToSource = twoWay;
    QVERIFY(f.source.writeFile("Report.txt", "v1", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    {
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, folder.toUtf8().constData(), Password.toUtf8().constData()),
                 0);
        QCOMPARE(vapiRenameItem(vault, "/Report.txt", "report.txt"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        vapiCloseVault(vault);
    }
    if (sourceDeletes)
        QVERIFY(QFile::remove(f.source.path("Report.txt")));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    if (sourceDeletes) {
        const QList<DeleteRequest> asked = f.answerPrompts(true);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().onDestination, 1);
    }
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    int work = 0;
    for (int n : f.engine()->lastComparisonCounts())
        work += n;
    QCOMPARE(work, 0);
    if (!sourceDeletes) {
        QVERIFY(f.source.writeFile("Report.txt", "v2, edited", at(100100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
    }
    QCOMPARE(f.prompts.size(), sourceDeletes ? 1 : 0);
    f.stop();
    QVERIFY(!QFile::exists(f.source.path("report.txt")));
    QCOMPARE(QFile::exists(f.source.path("Report.txt")), !sourceDeletes);
    VaultView view(folder);
    QCOMPARE(VaultView::listing(view.handle, "/"),
             sourceDeletes ? QStringList{"docs"} : QStringList({"docs", "report.txt"}));
    if (!sourceDeletes)
        QCOMPARE(view.read("/report.txt"), QByteArray("v2, edited"));
}

// Started again with TANDREL_TEST_OPEN_VAULT set, the executable is another
// program that opens that vault for writing and exits with the code.
// The source's user writes a file the pass has just put in place from the
// vault, before the pass records it: the edit must read as an edit at the
// next pass, so the vault's next edit meets it as a conflict.
void tst_VaultPass::editRightAfterTheDownloadIsKept()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        VaultView vault(folder);
        QVERIFY(vault.write("/new.txt", "from the vault"));
    }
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

    {
        VaultView vault(folder);
        QVERIFY(vault.write("/new.txt", "edit in the vault"));
    }
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QSet<QByteArray> kept{EngineFixture::read(f.source.path("new.txt"))};
    for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "new"))
        kept << EngineFixture::read(f.source.path(copy));
    QCOMPARE(kept, (QSet<QByteArray>{"edit on the source", "edit in the vault"}));
}

int main(int argc, char *argv[])
{
    const QByteArray other = qgetenv("TANDREL_TEST_OPEN_VAULT");
    if (!other.isEmpty()) {
        VaultHandle vault = nullptr;
        const int rc = vapiOpenVaultForWriting(&vault, other.constData(), Password.toUtf8().constData());
        if (rc == 0)
            vapiCloseVault(vault);
        return rc;
    }
    QCoreApplication app(argc, argv);
    tst_VaultPass test;

    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

// Two jobs of this program on one vault, each with its own engine thread:
// one carries out the deletion of a tree that its user allowed while the
// other compares its files with the vault's below that tree and copies new
// ones there. Neither touches an item the other freed, nor waits for the
// other's locks until they time out: after the second job's next pass each
// of its files is in the vault, whole, or its deletion (the first job's) is
// proposed to its user, and every item the vault lists reads back whole.
void tst_VaultPass::twoJobsDeleteAndCompareBelowInOneVault()
{
    EngineFixture deleter;
    const QString folder = makeVault(deleter);
    EngineFixture comparer;
    comparer.job.destinationKind = DestinationKind::Vault;
    comparer.job.destinationPath = folder;
    comparer.job.destinationOptions.insert(DestinationOption::Password, Password);
    constexpr int Files = 120;
    QVERIFY(deleter.start());
    QVERIFY(comparer.start());
    for (int round = 0; round < 4; ++round) {
        auto pathOf = [round](int i) {
            return QStringLiteral("t%1/d%2/f%3.bin").arg(round).arg(i % 6).arg(i);
        };
        auto contents = [round](int i) { return QByteArray(2000 + i, char('a' + (i + round) % 26)); };
        // The deleter's tree reaches the vault; the comparer holds the same
        // files, newer, so that its pass reads them from the vault, and more.
        for (int i = 0; i < Files; ++i) {
            QVERIFY(deleter.source.writeFile(pathOf(i), contents(i), at(100000)));
            QVERIFY(comparer.source.writeFile(pathOf(i), contents(i), at(200000)));
            QVERIFY(
                comparer.source.writeFile(pathOf(i) + QStringLiteral(".more"), contents(i + 1), at(200000)));
        }
        QCOMPARE(deleter.runPass(60000), int(EngineState::Idle));
        QVERIFY(QDir(deleter.source.root() + QStringLiteral("/t%1").arg(round)).removeRecursively());
        deleter.prompts.clear();
        QCOMPARE(deleter.runPass(60000), int(EngineState::Idle));
        QVERIFY(!deleter.prompts.isEmpty());
        // The answers are carried out on the deleter's thread while the
        // comparer's passes run on theirs.
        for (DeleteRequest r : qAsConst(deleter.prompts)) {
            r.skip = 0;
            QMetaObject::invokeMethod(deleter.engine(), "onAnswerDelete", Qt::QueuedConnection,
                                      Q_ARG(DeleteRequest, r));
        }
        deleter.prompts.clear();
        comparer.prompts.clear();
        for (int pass = 0; pass < 2; ++pass) {
            const int before = comparer.passEnds.size();
            QMetaObject::invokeMethod(comparer.engine(), "onStart_clicked", Qt::QueuedConnection);
            QTRY_VERIFY_WITH_TIMEOUT(comparer.passEnds.size() > before, 120000);
        }
        deleter.onEngineThread([] {});
        QCOMPARE(comparer.runPass(60000), int(EngineState::Idle));
        QSet<QString> proposed;
        for (const DeleteRequest &r : qAsConst(comparer.prompts))
            proposed.insert(r.path);
        VaultView vault(folder);
        for (int i = 0; i < Files; ++i) {
            for (const QString &path : {pathOf(i), pathOf(i) + QStringLiteral(".more")}) {
                const QByteArray read = vault.read(QLatin1Char('/') + path);
                const QByteArray expected =
                    path.endsWith(QLatin1String(".more")) ? contents(i + 1) : contents(i);
                QVERIFY2(read == expected || (read == "<missing>" && proposed.contains(path)),
                         qPrintable(path));
            }
        }
        for (int d = 0; d < 6; ++d) {
            const QString sub = QStringLiteral("/t%1/d%2").arg(round).arg(d);
            for (const QString &name : VaultView::listing(vault.handle, sub))
                QVERIFY2(vault.read(sub + QLatin1Char('/') + name) != "<missing>", qPrintable(name));
        }
    }
}

// The vault still names files whose data files went (another program's
// sweep, a damage) or were cut short: they are listed with the bytes they
// hold, so the job sees its copies cut short and copies them again.
void tst_VaultPass::filesWhoseBytesLeftTheVaultAreCopiedAgain()
{
    EngineFixture f;
    const QString folder = makeVault(f);
    QVERIFY(f.source.writeFile("sub/gone.txt", QByteArray(5000, 'g'), at(100000)));
    QVERIFY(f.source.writeFile("sub/cut.txt", QByteArray(5000, 'c'), at(100000)));
    QVERIFY(f.source.writeFile("sub/kept.txt", QByteArray(5000, 'k'), at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    {
        VaultView vault(folder);
        auto dataFileOf = [&](const char *path) {
            const QString id = vault.handle->findItem(QString::fromLatin1(path))->idText();
            return folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
        };
        QVERIFY(QFile::remove(dataFileOf("/sub/gone.txt")));
        QVERIFY(QFile::resize(dataFileOf("/sub/cut.txt"), 512 + 100));
    }
    f.details.clear();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QVERIFY(f.noticeContains(QStringLiteral("lost bytes on the disk")));
    QVERIFY(f.noticeContains(QStringLiteral("/sub/gone.txt")));
    QVERIFY(f.noticeContains(QStringLiteral("/sub/cut.txt")));
    VaultView vault(folder);
    QCOMPARE(vault.read("/sub/gone.txt"), QByteArray(5000, 'g'));
    QCOMPARE(vault.read("/sub/cut.txt"), QByteArray(5000, 'c'));
    QCOMPARE(vault.read("/sub/kept.txt"), QByteArray(5000, 'k'));
    // The bytes that stood in the cut one are kept aside, as for any copy
    // cut short; of the one that went nothing stood.
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), QStringLiteral("sub/gone")).isEmpty());
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), QStringLiteral("sub/kept")).isEmpty());
    QVERIFY(f.prompts.isEmpty());
}

#include "tst_vaultpass.moc"
