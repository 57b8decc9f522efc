// What the master browser knows of each member's files turns the states of
// its own table and a member's tree into "changed since both last agreed":
// a table of one path, the version both agreed on, what was sent, the two
// sides as they stand, and a file of another member on its way. The file
// it is kept in writes only what differs from the table, and reads back
// what it wrote, and no more when the table was written after it.

#include "engine/PeerVersions.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Path = QStringLiteral("d/x.txt");
const QUuid Member = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
const QUuid Other = QUuid::fromString(QStringLiteral("{66666666-7777-8888-9999-000000000000}"));

FileEntry entry(const QString &path, qint64 seconds, int state)
{
    return FileEntry(path, QDateTime::fromSecsSinceEpoch(1600000000 + seconds, Qt::UTC), 10, state);
}

PeerVersions::Version version(qint64 seconds)
{
    return PeerVersions::versionOf(entry(Path, seconds, Unchanged));
}

// Both sides of the path at the given seconds: the member's tree holds
// them equal, so what both agreed on is that version.
void agreeOn(PeerVersions &versions, qint64 seconds)
{
    FileEntryList own{{Path, entry(Path, seconds, Unchanged)}};
    FileEntryList tree{{Path, entry(Path, seconds, Unchanged)}};
    versions.prepare(Member, own, tree);
}

} // namespace

class TestPeerVersions : public QObject
{
    Q_OBJECT

private slots:
    void changedSinceAgreed_data()
    {
        QTest::addColumn<int>("agreed"); // seconds, -1 nothing known
        QTest::addColumn<int>("sent");   // -1 nothing sent
        QTest::addColumn<int>("mine");
        QTest::addColumn<int>("theirs");
        QTest::addColumn<int>("theirState");
        QTest::addColumn<int>("copyThere"); // a conflict copy of the path on the member, -1 none
        QTest::addColumn<int>("awaited");   // another member's file on its way, -1 none
        QTest::addColumn<int>("mineAfter");
        QTest::addColumn<int>("theirsAfter");
        QTest::addColumn<bool>("leftOut");
        QTest::addColumn<bool>("keptAsConflict");
        const int U = Unchanged, M = Modified;
        // The scan saw no change here since the last member passed, yet
        // this member never saw the version.
        QTest::newRow("changed here only") << 0 << -1 << 20 << 0 << U << -1 << -1 << M << U << false << false;
        QTest::newRow("changed there only, stamped earlier")
            << 0 << -1 << 0 << -50 << U << -1 << -1 << U << M << false << false;
        QTest::newRow("changed on both") << 0 << -1 << 20 << 30 << U << -1 << -1 << M << M << false << false;
        QTest::newRow("nothing known: the states decide")
            << -1 << -1 << 20 << 30 << M << -1 << -1 << U << M << false << false;
        // The member recorded what was sent, then brought its old version
        // back from the trash.
        QTest::newRow("sent, then the old version restored there")
            << 0 << 20 << 20 << 0 << M << -1 << -1 << U << M << false << false;
        QTest::newRow("sent, stamped a second off there")
            << 0 << 21 << 21 << 20 << U << -1 << -1 << M << U << false << false;
        QTest::newRow("this version kept there as a conflict copy")
            << 0 << -1 << 20 << 30 << U << 20 << -1 << U << M << false << false;
        QTest::newRow("another member's file on its way, the agreed one there")
            << 0 << -1 << 20 << 0 << U << -1 << 40 << U << U << true << false;
        QTest::newRow("another member's file on its way, an edit there")
            << 0 << -1 << 0 << 30 << M << -1 << 40 << U << M << true << true;
    }
    void changedSinceAgreed()
    {
        QFETCH(int, agreed);
        QFETCH(int, sent);
        QFETCH(int, mine);
        QFETCH(int, theirs);
        QFETCH(int, theirState);
        QFETCH(int, copyThere);
        QFETCH(int, awaited);
        QFETCH(int, mineAfter);
        QFETCH(int, theirsAfter);
        QFETCH(bool, leftOut);
        QFETCH(bool, keptAsConflict);
        PeerVersions versions;
        if (agreed >= 0)
            agreeOn(versions, agreed);
        if (sent >= 0)
            versions.sending(Member, Path, version(sent));
        if (awaited >= 0)
            versions.ordered(Other, Path, version(awaited), 0);
        FileEntryList own{{Path, entry(Path, mine, Unchanged)}};
        FileEntryList tree{{Path, entry(Path, theirs, theirState)}};
        if (copyThere >= 0) {
            const QString copy = QStringLiteral("d/x(conflicted copy of u@h).txt");
            tree.insert(copy, entry(copy, copyThere, New));
        }
        const PeerVersions::View view = versions.prepare(Member, own, tree);
        QCOMPARE(view.awaited.contains(Path), leftOut);
        QCOMPARE(view.keepAsConflict.contains(Path), keptAsConflict);
        if (!leftOut) {
            QCOMPARE(own.value(Path).state, mineAfter);
            QCOMPARE(tree.value(Path).state, theirsAfter);
        }
        // The table's own states come back after the comparison.
        versions.restore(view, own);
        QCOMPARE(own.value(Path).state, int(Unchanged));
    }

    void awaitedUntilItArrives()
    {
        PeerVersions versions;
        versions.ordered(Other, Path, version(40), 0);
        versions.expire(PeerVersions::AwaitedFor + 1, [](const QString &) { return true; });
        QVERIFY(versions.awaits(Path));
        versions.arrived(Path, version(40));
        QVERIFY(!versions.awaits(Path));
        versions.ordered(Other, Path, version(50), 0);
        versions.expire(PeerVersions::AwaitedFor + 1, [](const QString &) { return false; });
        QVERIFY(!versions.awaits(Path));
    }

    void keptInTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/job.sync.members");
        const QString same = QStringLiteral("same.txt");
        const QString unseen = QStringLiteral("new.txt");
        FileEntryList own{{Path, entry(Path, 0, Unchanged)},
                          {same, entry(same, 0, Unchanged)},
                          {unseen, entry(unseen, 0, Unchanged)}};
        {
            PeerVersions versions;
            QString error;
            QVERIFY(versions.load(file, own, false, 0, &error));
            FileEntryList mine{{Path, entry(Path, 0, Unchanged)}, {same, entry(same, 0, Unchanged)}};
            FileEntryList tree = mine;
            versions.prepare(Member, mine, tree);
            versions.sending(Member, Path, version(20));
            versions.ordered(Other, QStringLiteral("coming.txt"), version(40), 0);
            QVERIFY2(versions.save(own, &error), qPrintable(error));
        }
        for (bool tableNewer : {false, true}) {
            PeerVersions versions;
            QString error;
            QVERIFY2(versions.load(file, own, tableNewer, 0, &error), qPrintable(error));
            // A restart drops the transfer here, not its broadcast to the
            // others: it is still awaited.
            QVERIFY(versions.awaits(QStringLiteral("coming.txt")));
            FileEntryList mine{{Path, entry(Path, 20, Unchanged)},
                               {same, entry(same, 20, Unchanged)},
                               {unseen, entry(unseen, 5, Unchanged)}};
            FileEntryList tree{{Path, entry(Path, 0, Modified)},
                               {same, entry(same, 0, Unchanged)},
                               {unseen, entry(unseen, 9, New)}};
            versions.prepare(Member, mine, tree);
            // What was sent is written: the member recorded it and brought
            // its old version back.
            QCOMPARE(mine.value(Path).state, int(Unchanged));
            QCOMPARE(tree.value(Path).state, int(Modified));
            // What agreed with the table is not: it holds only while the
            // table was not written after the file.
            QCOMPARE(mine.value(same).state, tableNewer ? int(Unchanged) : int(Modified));
            // A path the member never held stays unknown: its states decide.
            QCOMPARE(tree.value(unseen).state, int(New));
            QCOMPARE(mine.value(unseen).state, int(Unchanged));
        }
        // A file that is not one of these is put aside.
        QFile damaged(file);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("damaged");
        damaged.close();
        PeerVersions versions;
        QString error;
        QVERIFY(!versions.load(file, own, false, 0, &error));
        QVERIFY(QFile::exists(file + QStringLiteral(".damaged")));
        QCOMPARE(versions.members(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPeerVersions)
#include "tst_peerversions.moc"
