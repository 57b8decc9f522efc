// A job started again over its state file: the file is read once and both
// sides start from what it holds, then part, so each side's own changes
// since the last pass are found against that baseline and nowhere else.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"

#include <QtTest>

namespace {

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

// Entries as one line each, whatever the tables' order.
QStringList describe(const Folder &db)
{
    QStringList lines;
    for (auto it = db.folders.cbegin(); it != db.folders.cend(); ++it)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(it.key(), it->modified.toString(Qt::ISODateWithMs))
                     .arg(it->state);
    for (auto it = db.files.cbegin(); it != db.files.cend(); ++it)
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(it.key(), it->modified.toString(Qt::ISODateWithMs))
                     .arg(it->size)
                     .arg(it->state);
    lines.sort();
    return lines;
}

} // namespace

class TestBaselineLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerSyncTypes(); }

    void bothSidesStartFromTheFileAndPart()
    {
        EngineFixture f;
        f.job.allowChangesBackToSource = true;
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d/e.txt"})
            QVERIFY(f.source.writeFile(name, name, at(1000)));
        QVERIFY(f.start());
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        f.stop();

        // Started again with the excluded folder the file still lists.
        f.job.excludeList = QStringList{QStringLiteral("d")};
        QVERIFY(f.start());
        Folder onDisk;
        onDisk.setup(f.source.root(), {}, {QStringLiteral("d")}, {});
        QCOMPARE(onDisk.readState(f.engine()->stateFile(), false), 0);
        QStringList source;
        QStringList destination;
        f.onEngineThread([&] {
            source = describe(f.engine()->sourceDatabase());
            destination = describe(*f.engine()->destinationDatabase());
        });
        QCOMPARE(source, describe(onDisk));
        QCOMPARE(destination, describe(onDisk));

        QVERIFY(f.source.writeFile("a.txt", "source edit", at(2000)));
        QVERIFY(f.source.remove("b.txt"));
        QVERIFY(f.destination.writeFile("c.txt", "destination edit", at(3000)));
        QVERIFY(f.destination.writeFile("n.txt", "new", at(1000)));
        QCOMPARE(f.runPass(), int(EngineState::Idle));
        QCOMPARE(EngineFixture::read(f.destination.path("a.txt")), QByteArray("source edit"));
        QCOMPARE(EngineFixture::read(f.source.path("c.txt")), QByteArray("destination edit"));
        QCOMPARE(EngineFixture::read(f.source.path("n.txt")), QByteArray("new"));
        QCOMPARE(f.prompts.size(), 1);
        QCOMPARE(f.prompts.first().path, QStringLiteral("b.txt"));
        QCOMPARE(f.prompts.first().onDestination, 1);
        QVERIFY(QFile::exists(f.destination.path("b.txt")));
    }
};

QTEST_GUILESS_MAIN(TestBaselineLoad)
#include "tst_baselineload.moc"
