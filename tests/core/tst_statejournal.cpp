// The journal's records of the state (what change reports settled between two
// writes of the whole state file): they read back in their order with the
// set of whole seconds, a commit cut short by a kill or a power cut loses
// only itself, and a state file written since holds them (they are not read
// again once a frame names it).

#include "core/StateJournal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Record = StateJournal::Record;

const QDateTime When = QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 123), Qt::UTC);

Record settled(Record::Kind kind, const QString &path, qint64 size = 0, qint32 nsec = -1)
{
    Record r;
    r.kind = kind;
    r.relPath = path;
    if (kind == Record::FileRecorded || kind == Record::FolderRecorded)
        r.modified = When;
    r.size = size;
    r.nsec = nsec;
    return r;
}

bool writeState(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class tst_StateJournal : public QObject
{
    Q_OBJECT

private slots:
    void settledRecordsReadBackInOrder();
    void aStateFileWrittenSinceHoldsThem();
};

void tst_StateJournal::settledRecordsReadBackInOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString state = dir.filePath(QStringLiteral("job.sync"));
    QVERIFY(writeState(state, "state"));
    const StateJournal::Identity base = StateJournal::identityOf(state);

    const QVector<Record> first{settled(Record::FileRecorded, QStringLiteral("d/a.txt"), 12, 345678901),
                                settled(Record::FolderRecorded, QStringLiteral("d")),
                                settled(Record::FileForgotten, QStringLiteral("gone.txt"))};
    const QVector<Record> second{settled(Record::FolderForgotten, QStringLiteral("old")),
                                 settled(Record::FileRecorded, QStringLiteral("d/a.txt"), 13)};
    const StateJournal::Seconds seconds{{100, 102}, {200, 200}};
    {
        StateJournal journal;
        journal.setStatePath(state);
        for (const Record &r : first)
            journal.add(r);
        journal.addSeconds(seconds);
        QString error;
        QVERIFY2(journal.commit(&error), qPrintable(error));
        for (const Record &r : second)
            journal.add(r);
        QVERIFY2(journal.commit(&error), qPrintable(error));
    }
    StateJournal::Seconds readSeconds;
    bool known = false;
    QCOMPARE(StateJournal::read(state, base, &readSeconds, &known), first + second);
    QVERIFY(known);
    QCOMPARE(readSeconds, seconds);
    for (const Record &r : first + second)
        QVERIFY(r.isSettled());

    // The last commit cut short: the one before it stands whole.
    QFile file(StateJournal::pathFor(state));
    QVERIFY(file.resize(file.size() - 3));
    QCOMPARE(StateJournal::read(state, base, &readSeconds, &known), first);
    QVERIFY(known);
    // The next commit writes over the cut frame and is read after the first.
    {
        StateJournal journal;
        journal.setStatePath(state);
        journal.add(second.first());
        QString error;
        QVERIFY2(journal.commit(&error), qPrintable(error));
    }
    QCOMPARE(StateJournal::read(state, base), first + QVector<Record>{second.first()});
    // The journal of another state file says nothing about this one.
    QVERIFY(writeState(state, "another state"));
    QVERIFY(StateJournal::read(state, StateJournal::identityOf(state), &readSeconds, &known).isEmpty());
    QVERIFY(!known);
}

void tst_StateJournal::aStateFileWrittenSinceHoldsThem()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString state = dir.filePath(QStringLiteral("job.sync"));
    QVERIFY(writeState(state, "state"));
    StateJournal journal;
    journal.setStatePath(state);
    journal.add(settled(Record::FileRecorded, QStringLiteral("a.txt"), 1));
    journal.addSeconds({{5, 6}});
    QString error;
    QVERIFY2(journal.commit(&error), qPrintable(error));

    // A new state file that holds them, with one copy still to look at: a
    // kill between its rename and the journal's new start leaves the old
    // journal, which must give the copy alone for the new file.
    const QString next = dir.filePath(QStringLiteral("job.sync.new"));
    QVERIFY(writeState(next, "newer state"));
    Record copy;
    copy.kind = Record::FileToDestination;
    copy.relPath = QStringLiteral("b.txt");
    copy.modified = When;
    copy.size = 4;
    QFile opened(next);
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QVERIFY2(journal.beforeStateReplaced(StateJournal::identityOfOpen(int(opened.handle())), {copy}, &error),
             qPrintable(error));
    opened.close();
    QVERIFY(QFile::remove(state) && QFile::rename(next, state));
    StateJournal::Seconds seconds;
    bool known = true;
    QCOMPARE(StateJournal::read(state, StateJournal::identityOf(state), &seconds, &known),
             QVector<Record>{copy});
    QVERIFY(!known);
}

QTEST_GUILESS_MAIN(tst_StateJournal)
#include "tst_statejournal.moc"
