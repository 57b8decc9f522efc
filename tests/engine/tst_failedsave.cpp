// A side that could not keep its changes has not done the work: a vault on a
// full volume whose save fails after the user allowed deletions, and a vault
// whose index another program wrote meanwhile (through a second mount of its
// folder, which the writer lock does not see). The page says why, the job's
// record keeps what the vault still holds, and once the vault can save again
// the work is done and recorded. And the job's own state on a full disk
// (the destination elsewhere): a pass that cannot record what it copies is
// a failed pass, never "Done".

#include "engine/SyncEngine.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"

#include "support/RunTool.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>

namespace {

const QString Password = QStringLiteral("failed save vault password");

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// The file names of the vault's top folder, through a handle of the test's.
QStringList vaultNames(const QString &folder)
{
    QStringList names;
    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, QFile::encodeName(folder).constData(), Password.toUtf8().constData()) != 0)
        return {QStringLiteral("<does not open>")};
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    if (vapiGetDirectoryList(vault, "/", &entries, &count) == 0) {
        for (unsigned int i = 0; i < count; ++i)
            names << VaultFileUtils::entryName(entries[i]);
    }
    std::free(entries);
    vapiCloseVault(vault);
    names.sort();
    return names;
}

void vaultJob(EngineFixture &f, const QString &folder)
{
    VaultFixture::writeVault(folder, Password, QByteArray(128, 's'), 1, {}, QStringLiteral("saves"));
    f.job.destinationKind = DestinationKind::Vault;
    f.job.destinationPath = folder;
    f.job.destinationOptions.insert(DestinationOption::Password, Password);
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
}

} // namespace

class tst_FailedSave : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerSyncTypes(); }
    void vaultOnAFullVolumeCountsNothingAsDone();
    void indexWrittenByAnotherProgramIsNotOverwritten();
    void stateOnAFullDiskCountsNothingAsDone();
};

void tst_FailedSave::vaultOnAFullVolumeCountsNothingAsDone()
{
    EngineFixture f;
    ScopedTmpfs volume(f.destination.path(QStringLiteral("volume")), 4 << 20);
    if (!volume.isMounted())
        QSKIP(qPrintable(volume.error()));
    const QString folder = volume.path() + QStringLiteral("/vault");
    vaultJob(f, folder);
    const QStringList names = {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"),
                               QStringLiteral("d.txt")};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(f.source.writeFile(names.at(i), "file " + QByteArray::number(i), at(100000 + i)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(vaultNames(folder), names);

    // The user deletes two files; the pass proposes their deletion in the
    // vault, and the volume is full when the answers come.
    QVERIFY(f.source.remove(QStringLiteral("a.txt")));
    QVERIFY(f.source.remove(QStringLiteral("b.txt")));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), 2);
    const QString filler = volume.path() + QStringLiteral("/filler");
    QVERIFY(fillFileSystem(filler));
    f.answerPrompts(true);
    QVERIFY2(f.noticeContains(QStringLiteral("could not be saved")), qPrintable(f.details.join('\n')));
    // Not counted as done: the record still has both, as the vault on the
    // disk does.
    f.onEngineThread([&f] {
        QVERIFY(f.engine()->sourceDatabase().files.contains(QStringLiteral("a.txt")));
        QVERIFY(f.engine()->sourceDatabase().files.contains(QStringLiteral("b.txt")));
    });

    // With room again the next pass asks again, as nothing was done; the
    // answers are kept this time.
    QVERIFY(QFile::remove(filler));
    const int asked = f.prompts.size();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), asked + 2);
    f.answerPrompts(true);
    f.stop();
    QCOMPARE(vaultNames(folder), names.mid(2));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(f.prompts.size(), asked + 2);
    f.stop();
    QCOMPARE(vaultNames(folder), names.mid(2));
}

void tst_FailedSave::indexWrittenByAnotherProgramIsNotOverwritten()
{
    EngineFixture f;
    const QString folder = f.destination.path(QStringLiteral("vault"));
    vaultJob(f, folder);
    QVERIFY(f.source.writeFile(QStringLiteral("a.txt"), "a", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));

    // Another program, through another mount of the folder, saves its own
    // index of the vault (here: the one that stands, written anew).
    const QString index = folder + QStringLiteral("/index.dat");
    const QByteArray theirs = VaultFixture::readFile(index);
    VaultFixture::writeFile(folder + QStringLiteral("/theirs.tmp"), theirs);
    QVERIFY(QFile::remove(index));
    QVERIFY(QFile::rename(folder + QStringLiteral("/theirs.tmp"), index));

    QVERIFY(f.source.writeFile(QStringLiteral("b.txt"), "b", at(100001)));
    f.runPass();
    QVERIFY2(f.noticeContains(QStringLiteral("in use by another program")), qPrintable(f.details.join('\n')));
    QCOMPARE(VaultFixture::readFile(index), theirs);
    f.stop();
    QCOMPARE(VaultFixture::readFile(index), theirs);
}

// The state's disk full (a full home disk), the destination elsewhere: the
// pass must not copy what it cannot record, and says so, or a file the user
// deletes then came back from the other side.
void tst_FailedSave::stateOnAFullDiskCountsNothingAsDone()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a small tmpfs (CI runs as root)");
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QString problem;
    if (!runTool(QStringLiteral("mount"),
                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                  QStringLiteral("size=1m"), QStringLiteral("tmpfs"), data.path()},
                 &problem))
        QSKIP(qPrintable(problem));
    const auto unmount = qScopeGuard([&] { runTool(QStringLiteral("umount"), {data.path()}, &problem); });
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));

    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    QVERIFY(f.source.writeFile(QStringLiteral("old.txt"), "synced before", at(100000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    // The disk fills up.
    {
        QFile filler(data.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    constexpr int Files = 600;
    for (int i = 0; i < Files; ++i)
        QVERIFY(f.source.writeFile(QStringLiteral("new/n%1.txt").arg(i), "n" + QByteArray::number(i),
                                   at(200000 + i)));
    const int syncsBefore = f.lastSyncs.size();
    f.steps.clear();
    f.runPass();
    QVERIFY2(!f.steps.contains(QStringLiteral("Done")), qPrintable(f.steps.join(", ")));
    QCOMPARE(f.lastSyncs.size(), syncsBefore);
    QVERIFY2(f.noticeContains(QStringLiteral("cannot be recorded")) ||
                 f.noticeContains(QStringLiteral("could not be saved")),
             qPrintable(f.details.mid(f.details.size() - 5).join('\n')));

    // Room again; the user deletes the new files. None comes back, and
    // whatever the destination holds of them is proposed for deletion.
    QVERIFY(QFile::remove(data.path() + QStringLiteral("/filler")));
    QVERIFY(f.source.remove(QStringLiteral("new")));
    const int proposedBefore = f.prompts.size();
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();
    QVERIFY(!QFileInfo::exists(f.source.path(QStringLiteral("new"))));
    const QStringList left =
        QDir(f.destination.path(QStringLiteral("new"))).entryList(QDir::Files, QDir::Name);
    QStringList proposed;
    for (const DeleteRequest &r : f.prompts.mid(proposedBefore))
        proposed << r.path.mid(r.path.lastIndexOf(QLatin1Char('/')) + 1);
    for (const QString &name : left)
        QVERIFY2(proposed.contains(name),
                 qPrintable(name + QStringLiteral(" was not proposed for deletion")));
}

QTEST_GUILESS_MAIN(tst_FailedSave)

#include "tst_failedsave.moc"
