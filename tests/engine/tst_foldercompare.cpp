// The comparison that turns two folder tables into the ten work lists, as a
// table of (source entries, destination entries, job direction) rows. No
// disk is touched: the tables are filled by hand.
//
// An entry is written "F path state seconds" (a file) or "D path state" (a
// folder), state one of U N D M; entries are separated by ";". A seconds
// value of -1 stands for an invalid time, -5 for a time before 1970. A file
// may add milliseconds, a size (10 when left out) and the nanoseconds within
// the second: "F path state s ms size ns". An item "ns" says the table keeps
// nanoseconds (a local tree); "step2" that it keeps 2-second times (FAT, a
// share listing FAT's times), "local" that it keeps local times; "first" in
// the source's layout makes it a first pass, without a baseline.

#include "engine/FolderCompare.h"

#include <QtTest>

class tst_FolderCompare : public QObject
{
    Q_OBJECT

private slots:
    void compare_data();
    void compare();
    void leavesDatabasesUnchanged();
};

namespace {

int parseState(const QString &s)
{
    if (s == QLatin1String("N"))
        return New;
    if (s == QLatin1String("D"))
        return Deleted;
    if (s == QLatin1String("M"))
        return Modified;
    return Unchanged;
}

void fill(Folder &folder, const QString &layout)
{
    for (const QString &item : layout.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = item.trimmed().split(QLatin1Char(' '));
        if (f.at(0) == QLatin1String("ns")) {
            folder.subSecondTimes = true;
            continue;
        }
        if (f.at(0) == QLatin1String("first"))
            continue;
        if (f.at(0) == QLatin1String("step2")) {
            folder.secondsStep = 2;
            continue;
        }
        if (f.at(0) == QLatin1String("local")) {
            folder.volume.localTimes = true;
            continue;
        }
        if (f.at(0) == QLatin1String("D")) {
            folder.folders.insert(f.at(1),
                                  FolderEntry(f.at(1), QDateTime::currentDateTimeUtc(), parseState(f.at(2))));
            continue;
        }
        const qint64 secs = f.at(3).toLongLong();
        QDateTime time;
        if (secs == -5)
            time = QDateTime::fromSecsSinceEpoch(-5, Qt::UTC);
        else if (secs >= 0)
            time =
                QDateTime::fromMSecsSinceEpoch(secs * 1000 + (f.size() > 4 ? f.at(4).toInt() : 0), Qt::UTC);
        const qint64 size = f.size() > 5 ? f.at(5).toLongLong() : 10;
        const qint32 nsec = f.size() > 6 ? f.at(6).toInt() : -1;
        folder.files.insert(f.at(1), FileEntry(f.at(1), time, size, parseState(f.at(2)), nsec));
    }
}

QStringList results(const Comparison &c)
{
    const WorkLists &e = c.lists;
    QStringList out;
    const QList<QPair<const char *, const QStringList *>> lists = {
        {"copyToSource", &e.filesToCopyToSource},
        {"copyToDestination", &e.filesToCopyToDestination},
        {"deleteOnSource", &e.filesToDeleteOnSource},
        {"deleteOnDestination", &e.filesToDeleteOnDestination},
        {"conflictOnSource", &e.conflictsToMarkOnSource},
        {"conflictOnDestination", &e.conflictsToMarkOnDestination},
        {"makeOnSource", &e.foldersToMakeOnSource},
        {"makeOnDestination", &e.foldersToMakeOnDestination},
        {"deleteFolderOnSource", &e.foldersToDeleteOnSource},
        {"deleteFolderOnDestination", &e.foldersToDeleteOnDestination},
    };
    for (const auto &l : lists) {
        for (const QString &p : *l.second)
            out.append(QLatin1String(l.first) + QLatin1Char(':') + p);
    }
    for (const QString &p : c.keptFolders)
        out.append(QLatin1String("keptFolder:") + p);
    for (const QString &p : c.equalIfSameContents)
        out.append(QLatin1String("unlessSameBytes:") + p);
    for (const QString &p : c.differentIfOtherContents)
        out.append(QLatin1String("unlessOtherBytes:") + p);
    out.sort();
    return out;
}

} // namespace

void tst_FolderCompare::compare_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<QString>("expected");

    // Equal seconds mean nothing happens, whatever the milliseconds.
    QTest::newRow("unchanged, equal seconds") << "F a U 100 0"
                                              << "F a U 100 900" << true << "";
    QTest::newRow("unchanged, dst newer: copy without conflict") << "F a U 100"
                                                                 << "F a U 200" << true << "copyToSource:a";
    QTest::newRow("unchanged, src newer: copy without conflict")
        << "F a U 300"
        << "F a U 200" << true << "copyToDestination:a";
    // A side that keeps 2-second times holds the even second below the
    // other side's time; one keeping local times shows it whole hours off
    // after a change of zone. Neither is newer.
    QTest::newRow("unchanged, odd second as kept on 2-second side") << "F a U 101"
                                                                    << "step2; F a U 100" << true << "";
    QTest::newRow("unchanged, two seconds apart on 2-second side")
        << "F a U 103"
        << "step2; F a U 100" << true << "copyToDestination:a";
    QTest::newRow("edited, odd second as kept on 2-second side")
        << "F a M 101"
        << "step2; F a U 100" << true << "copyToDestination:a";
    QTest::newRow("unchanged, hours off on local-time side") << "F a U 7300"
                                                             << "local; F a U 100" << true << "";
    QTest::newRow("unchanged, not whole hours off on local-time side")
        << "F a U 7301"
        << "local; F a U 100" << true << "copyToDestination:a";
    QTest::newRow("modified both, dst newer: source copy kept as conflict")
        << "F a M 100"
        << "F a M 200" << true << "conflictOnSource:a copyToSource:a unlessSameBytes:a";
    // Two edits in one second on sides that keep only the second: they may
    // differ, so the destination's is kept unless the bytes are the same.
    QTest::newRow("modified both, equal seconds, seconds only: conflict")
        << "F a M 100"
        << "F a M 100" << true << "conflictOnDestination:a copyToDestination:a unlessSameBytes:a";
    // Two edits in one tick of the clock: only the bytes tell them apart.
    QTest::newRow("modified both, equal nanoseconds: the bytes decide")
        << "ns; F a M 100 0 10 5"
        << "ns; F a M 100 0 10 5" << true << "unlessOtherBytes:a";
    // Sub-second times, where both sides keep them, tell the newer copy.
    QTest::newRow("unchanged src, modified dst later in the same second")
        << "ns; F a U 100 100 10 100000000"
        << "ns; F a M 100 900 10 900000000" << true << "copyToSource:a";
    QTest::newRow("modified both in one second: newer wins, older kept")
        << "ns; F a M 100 900 10 900000001"
        << "ns; F a M 100 900 10 900000000" << true
        << "conflictOnDestination:a copyToDestination:a unlessSameBytes:a";
    QTest::newRow("nanoseconds on one side only: compared in seconds")
        << "ns; F a U 100 100 10 100000000"
        << "F a U 100 900 10 900000000" << true << "";
    QTest::newRow("a side without nanoseconds in its entry: seconds")
        << "ns; F a M 100 100 10"
        << "ns; F a M 100 900 10 900000000" << true
        << "conflictOnDestination:a copyToDestination:a unlessSameBytes:a";
    // A first pass has no baseline: two different files at one path are a
    // conflict, the older kept under its conflict name; equal ones are one.
    QTest::newRow("first pass, dst newer: source kept as conflict")
        << "first; F a U 100"
        << "F a U 200" << true << "conflictOnSource:a copyToSource:a unlessSameBytes:a";
    QTest::newRow("first pass, same second, other size")
        << "first; F a U 100 0 30"
        << "F a U 100 0 10" << true << "conflictOnDestination:a copyToDestination:a";
    QTest::newRow("first pass, same second and size: one file unless the bytes differ")
        << "first; F a U 100"
        << "F a U 100" << true << "unlessOtherBytes:a";
    QTest::newRow("first pass, one-way, src newer: destination kept as conflict")
        << "first; F a U 300 0 5"
        << "F a U 200" << false << "conflictOnDestination:a copyToDestination:a";
    QTest::newRow("first pass, only on one side: copied")
        << "first; F a U 100"
        << "F b U 100" << true << "copyToDestination:a copyToSource:b";
    // Two different files in one second: neither may be lost.
    QTest::newRow("modified both, equal seconds, other size: conflict")
        << "F a M 100 0 10"
        << "F a M 100 0 20" << true << "conflictOnDestination:a copyToDestination:a";
    QTest::newRow("new both, equal seconds, other size, one-way: conflict")
        << "F a N 100 0 10"
        << "F a N 100 0 20" << false << "conflictOnDestination:a copyToDestination:a";
    QTest::newRow("new both, src newer: destination copy kept as conflict")
        << "F a N 300"
        << "F a N 200" << true << "conflictOnDestination:a copyToDestination:a unlessSameBytes:a";
    QTest::newRow("deleted src, modified dst: conflict, no deletion")
        << "F a D 100"
        << "F a M 200" << true << "conflictOnDestination:a";
    QTest::newRow("deleted src, unchanged dst: propose deletion")
        << "F a D 100"
        << "F a U 100" << true << "deleteOnDestination:a";
    QTest::newRow("deleted both: proposed on destination") << "F a D 100"
                                                           << "F a D 100" << true << "deleteOnDestination:a";
    // A file that was never synced is copied, never proposed for deletion.
    QTest::newRow("deleted src, new dst: copied back") << "F a D 100"
                                                       << "F a N 200" << true << "copyToSource:a";
    QTest::newRow("new src, deleted dst: copied") << "F a N 100"
                                                  << "F a D 100" << true << "copyToDestination:a";
    QTest::newRow("modified src, deleted dst, two-way: conflict on source")
        << "F a M 200"
        << "F a D 100" << true << "conflictOnSource:a";
    // A one-way job must not lose the edit: it is copied.
    QTest::newRow("modified src, deleted dst, one-way: copied")
        << "F a M 200"
        << "F a D 100" << false << "copyToDestination:a";
    QTest::newRow("unchanged src, deleted dst: propose on source")
        << "F a U 100"
        << "F a D 100" << true << "deleteOnSource:a";
    QTest::newRow("modified src only") << "F a M 200"
                                       << "F a U 100" << true << "copyToDestination:a";
    QTest::newRow("modified dst only, even when older") << "F a U 200"
                                                        << "F a M 100" << true << "copyToSource:a";
    QTest::newRow("only on source") << "F a N 100"
                                    << "" << true << "copyToDestination:a";
    QTest::newRow("deleted, only on source: nothing") << "F a D 100"
                                                      << "" << true << "";
    QTest::newRow("only on destination") << ""
                                         << "F a U 100" << false << "copyToSource:a";
    // An unreadable time counts as the newest.
    QTest::newRow("invalid source time is newest")
        << "F a N -1"
        << "F a N 200" << true << "conflictOnDestination:a copyToDestination:a unlessSameBytes:a";
    QTest::newRow("time before 1970 is newest") << "F a U 200"
                                                << "F a U -5" << true << "copyToSource:a";

    QTest::newRow("folder only on source") << "D f N"
                                           << "" << true << "makeOnDestination:f";
    QTest::newRow("folder only on destination") << ""
                                                << "D f U" << true << "makeOnSource:f";
    QTest::newRow("folder deleted on source") << "D f D"
                                              << "D f U" << true << "deleteFolderOnDestination:f";
    QTest::newRow("folder deleted on destination") << "D f U"
                                                   << "D f D" << true << "deleteFolderOnSource:f";
    QTest::newRow("folder deleted on both") << "D f D"
                                            << "D f D" << true << "deleteFolderOnDestination:f";
    // Deleting the folder would take a file that was never synced with it.
    QTest::newRow("folder deleted on source holds new file on destination")
        << "D f D"
        << "D f U; F f/new N 100" << true << "copyToSource:f/new makeOnSource:f keptFolder:f";
    QTest::newRow("one-way: folder with new file on destination is kept")
        << "D f D"
        << "D f U; F f/new N 100" << false << "copyToSource:f/new keptFolder:f";
    QTest::newRow("folder deleted on source holds edited file on destination")
        << "D f D; D f/g D; F f/g/x D 100"
        << "D f U; D f/g U; F f/g/x M 200" << true
        << "conflictOnDestination:f/g/x makeOnSource:f makeOnSource:f/g keptFolder:f keptFolder:f/g";
    QTest::newRow("folder deleted on destination holds new file on source")
        << "D f U; F f/new N 100"
        << "D f D" << true << "copyToDestination:f/new makeOnDestination:f keptFolder:f";
    QTest::newRow("sibling folder still proposed")
        << "D f D; D g D; F g/x D 100"
        << "D f U; D g U; F g/x U 100; F f/y N 100" << true
        << "copyToSource:f/y deleteFolderOnDestination:g deleteOnDestination:g/x makeOnSource:f keptFolder:f";
}

void tst_FolderCompare::compare()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, twoWay);
    QFETCH(QString, expected);

    Folder src, dst;
    fill(src, source);
    fill(dst, destination);
    const Comparison result = compareFolders(src, dst, twoWay, !source.startsWith(QLatin1String("first")));
    QStringList want = expected.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    want.sort();
    QCOMPARE(results(result), want);
}

void tst_FolderCompare::leavesDatabasesUnchanged()
{
    Folder src, dst;
    fill(src, QStringLiteral("F a M 300; F b D 1; D f D"));
    fill(dst, QStringLiteral("F a M 200; F b U 1; D f U; F c N 5"));
    compareFolders(src, dst, false);
    const Comparison again = compareFolders(src, dst, false);
    QCOMPARE(src.files.value("a").state, int(Modified));
    QCOMPARE(src.files.size(), 2);
    QCOMPARE(dst.files.size(), 3);
    QCOMPARE(again.lists.filesToCopyToDestination, QStringList{"a"});
}

QTEST_GUILESS_MAIN(tst_FolderCompare)
#include "tst_foldercompare.moc"
