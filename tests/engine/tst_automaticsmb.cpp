// Automatic jobs onto an SMB share, with a real engine on its thread and a
// real Samba server on loopback: single changes carried over both ways with
// their times, an edit on both sides, a conflict name already taken on the
// source, a one-way job, and a share that stops answering or cannot be
// listed, which must delete nothing anywhere.

#include "core/FileUtils.h"
#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"

#include <QtTest>

#include <sys/stat.h>

class tst_AutomaticSmb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void changesTravelBothWays();
    void editOnBothSidesKeepsConflictCopy();
    void editsOfOneSizeAndTimeOnBothSides();
    void conflictNameTakenOnTheSourceIsNotReused();
    void oneWayJobLeavesSourceAlone();
    void unreadableShareDeletesNothing_data();
    void unreadableShareDeletesNothing();

private:
    SambaServer server;
    int jobCount = 0;
    QString lockedFolder;

    // An automatic job of the fixture onto a fresh folder of the share;
    // returns that folder's path relative to the share.
    QString smbJob(EngineFixture &f, bool twoWay)
    {
        const QString folder = QStringLiteral("auto%1").arg(++jobCount);
        server.makeFolder(folder);
        f.job.trigger = SyncTrigger::Automatic;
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
};

namespace {

const int Settle = 15000;

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

bool waitForFirstPass(EngineFixture &f)
{
    if (!f.start())
        return false;
    return QTest::qWaitFor([&f] { return f.passEnds.contains(EngineState::Idle); }, 20000);
}

QDateTime localTime(const QString &path)
{
    return QFileInfo(path).lastModified().toUTC();
}

} // namespace

void tst_AutomaticSmb::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    if (!SambaServer::isInstalled())
        QSKIP("smbd is not installed: the SMB tests need a real Samba server");
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
}

void tst_AutomaticSmb::cleanup()
{
    if (!lockedFolder.isEmpty()) {
        ::chmod(QFile::encodeName(lockedFolder).constData(), 0755);
        lockedFolder.clear();
    }
    if (!server.isRunning()) {
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
    }
}

void tst_AutomaticSmb::changesTravelBothWays()
{
    EngineFixture f;
    const QString folder = smbJob(f, true);
    QVERIFY(f.source.writeFile("a.txt", "a", at(100000)));
    QVERIFY(f.source.writeFile("gone.txt", "g", at(100000)));
    QVERIFY(f.source.writeFile("old/inner.txt", "i", at(100000)));
    QVERIFY(server.putFile(folder + "/s.txt", "s", at(100000)));
    QVERIFY(server.putFile(folder + "/fromshare/dropped.txt", "d", at(100000)));
    QVERIFY(waitForFirstPass(f));
    QCOMPARE(differences(f, folder), QStringList());

    // Source changes: a new nested file, an edit, a file and a folder removed.
    int shown = f.lastSyncs.size();
    QVERIFY(f.source.writeFile("n1/n2/new.txt", "new", at(300000)));
    QVERIFY(f.source.writeFile("a.txt", "a edited", at(300500)));
    QVERIFY(f.source.remove("gone.txt"));
    QVERIFY(f.source.remove("old"));
    QTRY_COMPARE_WITH_TIMEOUT(differences(f, folder), QStringList(), Settle);
    QCOMPARE(server.fileTime(folder + "/n1/n2/new.txt"), at(300000));
    QCOMPARE(server.fileTime(folder + "/a.txt"), at(300500));
    // The page's "Last synced" follows the changes carried, both ways.
    QTRY_VERIFY(f.lastSyncs.size() > shown);
    shown = f.lastSyncs.size();

    // Share changes: an edit, a new file in a new folder, a file removed.
    QVERIFY(server.putFile(folder + "/s.txt", "s edited", at(400000)));
    QVERIFY(server.putFile(folder + "/deep/er/x.txt", "x", at(400500)));
    QVERIFY(QFile::remove(onShare(folder) + "/fromshare/dropped.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(differences(f, folder), QStringList(), Settle);
    QCOMPARE(localTime(f.source.path("s.txt")), at(400000));
    QCOMPARE(localTime(f.source.path("deep/er/x.txt")), at(400500));
    QVERIFY(!QFile::exists(f.source.path("fromshare/dropped.txt")));
    QTRY_VERIFY(f.lastSyncs.size() > shown);

    // Nothing was asked and nothing needed a full pass.
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.passEnds.size(), 1);
    QVERIFY(EngineFixture::conflictCopies(f.source.root()).isEmpty());
}

void tst_AutomaticSmb::editOnBothSidesKeepsConflictCopy()
{
    EngineFixture f;
    const QString folder = smbJob(f, true);
    QVERIFY(f.source.writeFile("sub/a.txt", "base", at(100000)));
    QVERIFY(waitForFirstPass(f));
    // Both edits land between two heartbeats: the engine is held meanwhile.
    bool written = false;
    f.onEngineThread([&] {
        written = f.source.writeFile("sub/a.txt", "source edit", at(300000)) &&
                  server.putFile(folder + "/sub/a.txt", "share edit", at(200000));
    });
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(differences(f, folder), QStringList(), Settle);
    const QStringList copies = EngineFixture::conflictCopies(f.source.root());
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(f.source.path(copies.first())), QByteArray("share edit"));
    QCOMPARE(server.fileData(folder + "/sub/a.txt"), QByteArray("source edit"));
}

// Both sides rewritten to other bytes of the same size with the same time:
// the share keeps no content hash, so its file is read; the same bytes on
// both make no conflict copy.
void tst_AutomaticSmb::editsOfOneSizeAndTimeOnBothSides()
{
    EngineFixture f;
    const QString folder = smbJob(f, true);
    QVERIFY(f.source.writeFile("db.bin", "base", at(100000)));
    QVERIFY(f.source.writeFile("same.bin", "base", at(100000)));
    QVERIFY(waitForFirstPass(f));
    bool written = false;
    f.onEngineThread([&] {
        written = f.source.writeFile("db.bin", "SRC!", at(300000)) &&
                  server.putFile(folder + "/db.bin", "DST!", at(300000)) &&
                  f.source.writeFile("same.bin", "SAME", at(300000)) &&
                  server.putFile(folder + "/same.bin", "SAME", at(300000));
    });
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::conflictCopies(f.source.root(), "db").size(), 1, Settle);
    QTRY_COMPARE_WITH_TIMEOUT(differences(f, folder), QStringList(), Settle);
    const QString copy = EngineFixture::conflictCopies(f.source.root(), "db").first();
    const QSet<QByteArray> kept{server.fileData(folder + "/db.bin"), server.fileData(folder + "/" + copy)};
    QCOMPARE(kept, (QSet<QByteArray>{"SRC!", "DST!"}));
    QVERIFY(EngineFixture::conflictCopies(f.source.root(), "same").isEmpty());

    // What the record names is what both sides hold: a full pass after a
    // restart changes nothing.
    f.stop();
    const auto before = EngineFixture::snapshot(f.source.root());
    f.job.trigger = SyncTrigger::Manual;
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::snapshot(f.source.root()), before);
    QCOMPARE(differences(f, folder), QStringList());
}

// A one-way job mirrors the source's names onto the share, so the share's
// conflict copy must not take a name the source uses: here the source holds
// a file of that very name, which the share's user removed from the share
// (a one-way job does not bring it back). When the source's file is edited
// next, it would go over the share's conflict copy, the only copy of the
// share's edit.
void tst_AutomaticSmb::conflictNameTakenOnTheSourceIsNotReused()
{
    EngineFixture f;
    const QString folder = smbJob(f, false);
    const QString name = FileUtils::genConflictName(QStringLiteral("doc.txt"), QString());
    QVERIFY(f.source.writeFile("doc.txt", "v1", at(100000)));
    QVERIFY(f.source.writeFile(name, "kept on the source", at(100000)));
    QVERIFY(waitForFirstPass(f));
    QCOMPARE(server.fileData(folder + "/" + name), QByteArray("kept on the source"));
    QVERIFY(QFile::remove(onShare(folder) + "/" + name));
    // Heartbeats go by; the share's table learns that the file is gone.
    QTest::qWait(3000);

    bool written = false;
    f.onEngineThread([&] {
        written = f.source.writeFile("doc.txt", "A-v2", at(100010)) &&
                  server.putFile(folder + "/doc.txt", "B-v2", at(100020));
    });
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(server.fileData(folder + "/doc.txt"), QByteArray("A-v2"), Settle);
    QTest::qWait(3000);
    QVERIFY(f.source.writeFile(name, "kept on the source, edited", at(100030)));
    QTRY_COMPARE_WITH_TIMEOUT(server.fileData(folder + "/" + name), QByteArray("kept on the source, edited"),
                              Settle);

    QSet<QByteArray> onShareNow;
    const QMap<QString, QByteArray> share = EngineFixture::snapshot(onShare(folder));
    for (auto it = share.cbegin(); it != share.cend(); ++it)
        onShareNow << it.value();
    QVERIFY2(onShareNow.contains("B-v2"), qPrintable(QStringList(share.keys()).join(", ")));
    QCOMPARE(EngineFixture::read(f.source.path("doc.txt")), QByteArray("A-v2"));
}

void tst_AutomaticSmb::oneWayJobLeavesSourceAlone()
{
    EngineFixture f;
    const QString folder = smbJob(f, false);
    f.job.allowDeletionsOnDestination = false;
    QVERIFY(f.source.writeFile("kept.txt", "k", at(100000)));
    QVERIFY(f.source.writeFile("mine.txt", "mine", at(100000)));
    QVERIFY(waitForFirstPass(f));

    QVERIFY(f.source.remove("kept.txt"));
    QVERIFY(server.putFile(folder + "/mine.txt", "share edit", at(500000)));
    QVERIFY(server.putFile(folder + "/extra.txt", "e", at(500000)));
    QVERIFY(f.source.writeFile("later.txt", "l", at(600000)));
    QTRY_COMPARE_WITH_TIMEOUT(server.fileData(folder + "/later.txt"), QByteArray("l"), Settle);
    // A few more heartbeats for the share's changes to come round.
    QTest::qWait(3000);
    QCOMPARE(server.fileData(folder + "/kept.txt"), QByteArray("k"));
    QCOMPARE(EngineFixture::read(f.source.path("mine.txt")), QByteArray("mine"));
    QVERIFY(!QFile::exists(f.source.path("extra.txt")));
    QVERIFY(f.prompts.isEmpty());
}

void tst_AutomaticSmb::unreadableShareDeletesNothing_data()
{
    QTest::addColumn<bool>("stopServer");
    QTest::newRow("server stopped") << true;
    QTest::newRow("folder on the share cannot be listed") << false;
}

void tst_AutomaticSmb::unreadableShareDeletesNothing()
{
    QFETCH(bool, stopServer);
    EngineFixture f;
    const QString folder = smbJob(f, true);
    QStringList names;
    for (int i = 0; i < 6; ++i)
        names << QStringLiteral("d%1/f%2.txt").arg(i % 2).arg(i);
    for (const QString &n : names)
        QVERIFY(f.source.writeFile(n, n.toUtf8(), at(100000)));
    QVERIFY(waitForFirstPass(f));
    QCOMPARE(differences(f, folder), QStringList());

    if (stopServer) {
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!f.notices.isEmpty() && f.notices.last().first == 1, Settle);
    } else {
        lockedFolder = onShare(folder) + "/d1";
        QCOMPARE(::chmod(QFile::encodeName(lockedFolder).constData(), 0), 0);
    }
    // The source keeps changing meanwhile; heartbeats go by.
    QVERIFY(f.source.writeFile("while.txt", "w", at(200000)));
    QTest::qWait(4000);
    for (const QString &n : names)
        QCOMPARE(EngineFixture::read(f.source.path(n)), n.toUtf8());
    QVERIFY(f.prompts.isEmpty());

    if (stopServer) {
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
    } else {
        QCOMPARE(::chmod(QFile::encodeName(lockedFolder).constData(), 0755), 0);
        lockedFolder.clear();
    }
    QTRY_COMPARE_WITH_TIMEOUT(differences(f, folder), QStringList(), 30000);
    for (const QString &n : names)
        QCOMPARE(server.fileData(folder + "/" + n), n.toUtf8());
    QCOMPARE(server.fileData(folder + "/while.txt"), QByteArray("w"));
    QVERIFY(f.prompts.isEmpty());
}

QTEST_GUILESS_MAIN(tst_AutomaticSmb)
#include "tst_automaticsmb.moc"
