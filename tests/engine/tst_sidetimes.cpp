// Times as each side keeps them, with a real engine on its thread, restarted
// between passes on its saved state: a file another computer put on a share
// (times to the 100 ns), files on a share that lists 2-second times (a
// router or NAS sharing a FAT disk) and files a pass copied into a vault in
// the second of its scan are settled once copied, and a pass never makes a
// conflict copy of a file that only one side changed.

#include "core/CoreTestKnobs.h"
#include "engine/SyncEngine.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SmbTestKnobs.h"
#include "support/EngineFixture.h"
#include "support/FuseVolume.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::atomic<qint64> clockNow{0};

qint64 testClock()
{
    return clockNow.load();
}

const QString VaultPassword = QStringLiteral("vault password");

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(29 + i * 13);
    return k;
}

// Stamps a file the way another program there would, to the nanosecond.
bool stamp(const QString &path, qint64 seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

int copiesIn(const QStringList &details)
{
    int n = 0;
    for (const QString &line : details)
        n += line.startsWith(QLatin1String("Copy ")) ? 1 : 0;
    return n;
}

} // namespace

class tst_SideTimes : public QObject
{
    Q_OBJECT

private:
    SambaServer plain;
    SambaServer twoSeconds;
    int jobCount = 0;
    bool samba = false;

    QString shareJob(EngineFixture &f, SambaServer &server, bool twoWay)
    {
        const QString folder = QStringLiteral("job%1").arg(++jobCount);
        server.makeFolder(folder);
        server.pointJobAt(f.job, folder);
        f.job.allowChangesBackToSource = twoWay;
        return folder;
    }

    // Passes on a fresh engine each, on the state the last one saved: the
    // copies and conflict copies they made.
    static void quietPasses(EngineFixture &f, int passes, int *copies)
    {
        *copies = 0;
        for (int i = 0; i < passes; ++i) {
            f.stop();
            f.details.clear();
            QVERIFY(f.start());
            QCOMPARE(f.runPass(), int(EngineState::Idle));
            *copies += copiesIn(f.details);
        }
    }

private slots:
    void initTestCase()
    {
        giveServersTheTimeOfALoadedMachine();
        registerSyncTypes();
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        if (!SambaServer::isInstalled())
            return;
        QString error;
        QVERIFY2(plain.start(&error), qPrintable(error));
        twoSeconds.addShareSetting(QStringLiteral("dos filetime resolution = yes"));
        QVERIFY2(twoSeconds.start(&error), qPrintable(error));
        samba = true;
    }

    // The download was stamped to the millisecond while the record kept the
    // share's time to the 100 ns: every start took the share's file for an
    // edit and, of the same size and second, for a conflict.
    void fileAnotherComputerPutIsSettled()
    {
        if (!samba)
            QSKIP("Samba is not installed");
        EngineFixture f;
        const QString folder = shareJob(f, plain, true);
        QVERIFY(plain.putFile(folder + "/other.txt", "from another computer"));
        QVERIFY(stamp(plain.sharePath() + '/' + folder + "/other.txt", 1700000001, 123456789));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.source.path("other.txt")), QByteArray("from another computer"));

        int copies = 0;
        quietPasses(f, 3, &copies);
        QCOMPARE(copies, 0);
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(plain.sharePath() + '/' + folder), QStringList());

        // An edit on the share alone comes over as a plain copy.
        QVERIFY(plain.putFile(folder + "/other.txt", "edited on the share!!"));
        QVERIFY(stamp(plain.sharePath() + '/' + folder + "/other.txt", 1700000001, 723456789));
        quietPasses(f, 1, &copies);
        QCOMPARE(EngineFixture::read(f.source.path("other.txt")), QByteArray("edited on the share!!"));
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        f.stop();
    }

    void shareEditWithinAWholeSecondIsKept_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("within one process") << false;
        QTest::newRow("after a restart") << true;
    }

    // The synced version's time lay exactly on a second (a file from an
    // archive), so its record knew the second alone, and a same-size edit on
    // the share stamped within that second read as unchanged: lost.
    void shareEditWithinAWholeSecondIsKept()
    {
        QFETCH(bool, restart);
        if (!samba)
            QSKIP("Samba is not installed");
        EngineFixture f;
        const QString folder = shareJob(f, plain, true);
        QVERIFY(f.source.writeFile("archived.txt", "from an archive", TreeFixture::utc(1700000100)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(plain.fileData(folder + "/archived.txt"), QByteArray("from an archive"));
        if (restart) {
            f.stop();
            QVERIFY(f.start());
        }
        QVERIFY(plain.putFile(folder + "/archived.txt", "edited there!!!"));
        QVERIFY(stamp(plain.sharePath() + '/' + folder + "/archived.txt", 1700000100, 500000000));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QSet<QByteArray> kept{EngineFixture::read(f.source.path("archived.txt"))};
        for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "archived"))
            kept << EngineFixture::read(f.source.path(copy));
        QVERIFY(kept.contains("edited there!!!"));
        f.stop();
    }

    void twoSecondShareSettlesUploads_data()
    {
        QTest::addColumn<bool>("twoWay");
        QTest::newRow("two-way: no downloads, no conflict copies") << true;
        QTest::newRow("one-way: no uploads again") << false;
    }

    // The upload recorded the time it stamped, not the even second the
    // share keeps, so the next pass took every file for an edit there.
    void twoSecondShareSettlesUploads()
    {
        QFETCH(bool, twoWay);
        if (!samba)
            QSKIP("Samba is not installed");
        EngineFixture f;
        const QString folder = shareJob(f, twoSeconds, twoWay);
        for (int i = 0; i < 12; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            QVERIFY(f.source.writeFile(name, "content " + name.toUtf8(), TreeFixture::utc(1700000001 + i)));
            QVERIFY(stamp(f.source.path(name), 1700000001 + i, 250000000));
        }
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));

        int copies = 0;
        quietPasses(f, 2, &copies);
        QCOMPARE(copies, 0);
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(twoSeconds.sharePath() + '/' + folder), QStringList());
        QCOMPARE(f.contentDifferences(f.source.root(), twoSeconds.sharePath() + '/' + folder), QStringList());

        // A source edit goes over as an edit, not as a conflict.
        QVERIFY(f.source.writeFile("f3.txt", "edited here", TreeFixture::utc(1700000101)));
        quietPasses(f, 1, &copies);
        QCOMPARE(copies, 1);
        QCOMPARE(twoSeconds.fileData(folder + "/f3.txt"), QByteArray("edited here"));
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        f.stop();
    }

    void twoSecondShareCarriedThenSourceChange_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QByteArray>("edit");
        QTest::addColumn<QByteArray>("rewrite");
        QTest::newRow("download, edit of another size")
            << false << QByteArray("edited in the source, longer") << QByteArray();
        QTest::newRow("download, edit of the same size")
            << false << QByteArray("EDITED ON SOURCE") << QByteArray();
        QTest::newRow("download, deletion") << false << QByteArray() << QByteArray();
        QTest::newRow("upload, edit of the same size")
            << true << QByteArray("EDITED ON SOURCE") << QByteArray();
        QTest::newRow("download, rewritten on the share too: both kept")
            << false << QByteArray("EDITED ON SOURCE") << QByteArray("rewritten there!");
    }

    // A file the job carried, stamped in the second of a scan that found it
    // there, stays a possible rewrite of the share at the next scan (the
    // 2-second listing cannot show a rewrite within its step). A change of
    // the source alone then met that "rewrite": a conflict copy of a file the
    // share never changed again. A real rewrite within the step still is one.
    void twoSecondShareCarriedThenSourceChange()
    {
        QFETCH(bool, upload);
        QFETCH(QByteArray, edit);
        QFETCH(QByteArray, rewrite);
        if (!samba)
            QSKIP("Samba is not installed");
        const QByteArray first = "from another pc!";
        coreTestKnobs().clock.store(testClock);
        clockNow = 1700000200;
        EngineFixture f;
        const QString folder = shareJob(f, twoSeconds, true);
        const QString onShare = twoSeconds.sharePath() + '/' + folder + "/shared.txt";
        if (upload) {
            QVERIFY(f.source.writeFile("shared.txt", first, TreeFixture::utc(1700000200)));
        } else {
            QVERIFY(twoSeconds.putFile(folder + "/shared.txt", first));
            QVERIFY(stamp(onShare, 1700000200, 0));
        }
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        // The next pass in the same second finds the file in its scan, and
        // saves the state with another copy.
        QVERIFY(f.source.writeFile("other.txt", "other", TreeFixture::utc(1700000100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.source.path("shared.txt")), first);
        QCOMPARE(twoSeconds.fileData(folder + "/shared.txt"), first);

        clockNow = 1700000260;
        f.stop();
        if (!rewrite.isEmpty()) {
            QVERIFY(twoSeconds.putFile(folder + "/shared.txt", rewrite));
            QVERIFY(stamp(onShare, 1700000200, 0));
        }
        if (edit.isEmpty())
            QVERIFY(QFile::remove(f.source.path("shared.txt")));
        else
            QVERIFY(f.source.writeFile("shared.txt", edit, TreeFixture::utc(1700000250)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        int copies = 0;
        quietPasses(f, 1, &copies);
        coreTestKnobs().clock.store(nullptr);
        if (!rewrite.isEmpty()) {
            QSet<QByteArray> kept{EngineFixture::read(f.source.path("shared.txt"))};
            for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "shared"))
                kept << EngineFixture::read(f.source.path(copy));
            QCOMPARE(kept, (QSet<QByteArray>{edit, rewrite}));
        } else {
            QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
            QCOMPARE(EngineFixture::conflictCopies(twoSeconds.sharePath() + '/' + folder), QStringList());
            if (edit.isEmpty()) {
                QVERIFY(!QFile::exists(f.source.path("shared.txt")));
            } else {
                QCOMPARE(EngineFixture::read(f.source.path("shared.txt")), edit);
                QCOMPARE(twoSeconds.fileData(folder + "/shared.txt"), edit);
            }
        }
        f.stop();
    }

    void sourceStickReceivedThenShareChange_data()
    {
        QTest::addColumn<bool>("twoSecondShare");
        QTest::newRow("share of 100 ns times") << false;
        QTest::newRow("share of 2-second times") << true;
    }

    // The same window on a source that sits on an exFAT stick: a file
    // another computer put on the share came into the source, and the next
    // pass, in the same second, found it in its scan of the source. After a
    // restart, an edit made on the share alone is no conflict with the
    // source (whose digests stand beside a 2-second share's own).
    void sourceStickReceivedThenShareChange()
    {
        QFETCH(bool, twoSecondShare);
        if (!samba)
            QSKIP("Samba is not installed");
        FuseVolume stick(FuseVolume::Driver::ExfatFuse);
        if (!stick.isValid())
            QSKIP(qPrintable(stick.why()));
        SambaServer &server = twoSecondShare ? twoSeconds : plain;
        coreTestKnobs().clock.store(testClock);
        clockNow = 1700000400;
        EngineFixture f;
        f.job.sourcePath = stick.root();
        const QString folder = shareJob(f, server, true);
        const QString onShare = server.sharePath() + '/' + folder + "/shared.txt";
        QVERIFY(server.putFile(folder + "/shared.txt", "from another pc!"));
        QVERIFY(stamp(onShare, 1700000400, 0));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(stick.root() + "/shared.txt"), QByteArray("from another pc!"));
        QVERIFY(server.putFile(folder + "/other.txt", "other"));
        QVERIFY(stamp(server.sharePath() + '/' + folder + "/other.txt", 1700000100, 0));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(stick.root() + "/other.txt"), QByteArray("other"));

        clockNow = 1700000460;
        f.stop();
        QVERIFY(server.putFile(folder + "/shared.txt", "edited on the share"));
        QVERIFY(stamp(onShare, 1700000450, 0));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        int copies = 0;
        quietPasses(f, 1, &copies);
        coreTestKnobs().clock.store(nullptr);
        QCOMPARE(EngineFixture::conflictCopies(stick.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(server.sharePath() + '/' + folder), QStringList());
        QCOMPARE(EngineFixture::read(stick.root() + "/shared.txt"), QByteArray("edited on the share"));
        f.stop();
    }

    // A download the source refused to put in place (the source's file
    // changed under the pass) carried nothing: the share's version must still
    // meet the source's edit as a conflict, not be taken for what the job
    // carried and overwritten.
    void twoSecondShareRefusedDownloadSettlesNothing()
    {
        if (!samba)
            QSKIP("Samba is not installed");
        coreTestKnobs().clock.store(testClock);
        clockNow = 1700000300;
        EngineFixture f;
        const QString folder = shareJob(f, twoSeconds, true);
        const QString onShare = twoSeconds.sharePath() + '/' + folder + "/shared.txt";
        QVERIFY(f.source.writeFile("shared.txt", "the first text", TreeFixture::utc(1700000100)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QVERIFY(twoSeconds.putFile(folder + "/shared.txt", "from another pc!"));
        QVERIFY(stamp(onShare, 1700000300, 0));
        bool edited = false;
        smbTestKnobs().afterTransferBlock = [&](qint64) {
            if (!edited)
                edited = f.source.writeFile("shared.txt", "edited in the source meanwhile",
                                            TreeFixture::utc(1700000290));
        };
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        smbTestKnobs().afterTransferBlock = nullptr;
        QVERIFY(edited);
        QCOMPARE(EngineFixture::read(f.source.path("shared.txt")),
                 QByteArray("edited in the source meanwhile"));

        clockNow = 1700000360;
        f.stop();
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        int copies = 0;
        quietPasses(f, 1, &copies);
        coreTestKnobs().clock.store(nullptr);
        QSet<QByteArray> kept{EngineFixture::read(f.source.path("shared.txt"))};
        for (const QString &copy : EngineFixture::conflictCopies(f.source.root(), "shared"))
            kept << EngineFixture::read(f.source.path(copy));
        QCOMPARE(kept, (QSet<QByteArray>{"edited in the source meanwhile", "from another pc!"}));
        f.stop();
    }

    // The vault keeps whole seconds; the pass wrote its copies in the second
    // of its own scan. Its own copies were settled within the process but
    // looked at again after a restart, and a later edit of the source alone
    // then met an "edit" of the vault: a conflict pair of every such file.
    void vaultCopiesOfTheScanSecondAreSettled()
    {
        coreTestKnobs().clock.store(testClock);
        clockNow = 200000;
        EngineFixture f;
        const QString folder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::writeVault(folder, VaultPassword, masterKey(), 1, {}, QStringLiteral("Times"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = folder;
        f.job.allowChangesBackToSource = true;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
        for (int i = 0; i < 6; ++i)
            QVERIFY(
                f.source.writeFile(QStringLiteral("d/f%1.txt").arg(i), "first", TreeFixture::utc(200000)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));

        clockNow = 200100;
        f.stop();
        QVERIFY(f.start());
        for (int i = 0; i < 6; ++i)
            QVERIFY(f.source.writeFile(QStringLiteral("d/f%1.txt").arg(i), "edited in the source",
                                       TreeFixture::utc(200100)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        int copies = 0;
        quietPasses(f, 1, &copies);
        coreTestKnobs().clock.store(nullptr);
        QCOMPARE(copies, 0);
        QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
        for (int i = 0; i < 6; ++i)
            QCOMPARE(EngineFixture::read(f.source.path(QStringLiteral("d/f%1.txt").arg(i))),
                     QByteArray("edited in the source"));
        f.stop();
    }
};

QTEST_GUILESS_MAIN(tst_SideTimes)
#include "tst_sidetimes.moc"
