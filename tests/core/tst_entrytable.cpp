// The table type of the folder-state database against the toolkit's hash it
// stands in for: the same contents after any run of changes, iteration and
// erasing while iterating, shared copies that part on the first change, and
// references that survive inserts.

#include "core/DataStream.h"
#include "core/FileEntry.h"

#include <QHash>
#include <QRandomGenerator>
#include <QtTest>

#include <thread>

namespace {

FileEntry entry(const QString &key, qint64 size)
{
    return FileEntry(key, QDateTime::fromMSecsSinceEpoch(size * 1000, Qt::UTC), size, int(size % 3));
}

// Empty when equal, otherwise what differs.
QString differences(const FileEntryList &table, const QHash<QString, FileEntry> &model)
{
    if (table.size() != model.size())
        return QStringLiteral("size %1, expected %2").arg(table.size()).arg(model.size());
    int walked = 0;
    for (auto it = table.cbegin(); it != table.cend(); ++it, ++walked) {
        const auto m = model.constFind(it.key());
        if (m == model.cend())
            return QStringLiteral("unexpected key %1").arg(it.key());
        if (it->relPath != m->relPath || it->size != m->size || it->state != m->state)
            return QStringLiteral("other entry at %1").arg(it.key());
    }
    if (walked != model.size())
        return QStringLiteral("iteration saw %1 entries").arg(walked);
    // Looked up with a hint, as a walk in the table's order does: the
    // previous entry found, which is the right neighbour only sometimes.
    FileEntryList::const_iterator previous;
    for (auto m = model.cbegin(); m != model.cend(); ++m) {
        if (!table.contains(m.key()) || table.value(m.key()).size != m->size)
            return QStringLiteral("lookup of %1 failed").arg(m.key());
        const auto found = table.constFind(m.key(), previous);
        if (found == table.cend() || found.key() != m.key())
            return QStringLiteral("lookup of %1 with a hint failed").arg(m.key());
        previous = found;
    }
    for (auto it = table.cbegin(); it != table.cend(); previous = it, ++it) {
        const auto found = table.constFind(it.key(), previous);
        if (found != it)
            return QStringLiteral("lookup of %1 in order failed").arg(it.key());
    }
    if (table.constFind(QStringLiteral("absent"), previous) != table.cend())
        return QStringLiteral("found an absent key");
    return QString();
}

} // namespace

class TestEntryTable : public QObject
{
    Q_OBJECT

private slots:
    // Random inserts, replacements, removals and erasures while iterating,
    // through many index rebuilds and reused places, always equal to the
    // toolkit's hash given the same changes. A copy taken on the way keeps
    // what it held.
    void behavesLikeTheToolkitHash()
    {
        QRandomGenerator random(7);
        FileEntryList table;
        QHash<QString, FileEntry> model;
        FileEntryList snapshot;
        QHash<QString, FileEntry> snapshotModel;
        for (int round = 0; round < 40; ++round) {
            for (int n = 0; n < 500; ++n) {
                // Few distinct keys, so replacements and removals of present
                // keys are frequent.
                const QString key = QStringLiteral("d%1/f%2").arg(random.bounded(8)).arg(random.bounded(300));
                const qint64 size = random.bounded(1000000);
                switch (random.bounded(4)) {
                case 0:
                case 1:
                    table.insert(key, entry(key, size));
                    model.insert(key, entry(key, size));
                    break;
                case 2:
                    QCOMPARE(table.remove(key), model.remove(key));
                    break;
                default:
                    QCOMPARE(table.take(key).size, model.take(key).size);
                    break;
                }
            }
            // Erase about a third while iterating.
            for (auto it = table.begin(); it != table.end();) {
                if (it->size % 3 == 0) {
                    model.remove(it.key());
                    it = table.erase(it);
                } else {
                    it->state = Modified;
                    model[it.key()].state = Modified;
                    ++it;
                }
            }
            const QString diff = differences(table, model);
            QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(diff)));
            if (round == 10) {
                snapshot = table;
                snapshotModel = model;
            }
        }
        const QString diff = differences(snapshot, snapshotModel);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        table.clear();
        QVERIFY(table.isEmpty() && table.cbegin() == table.cend());
    }

    // The engine keeps references into a table while it inserts into the
    // same table (an entry copied over another); entries never move.
    void referencesSurviveInserts()
    {
        FileEntryList table;
        table.insert(QStringLiteral("first"), entry(QStringLiteral("first"), 1));
        const FileEntry &first = *table.constFind(QStringLiteral("first"));
        for (int i = 0; i < 5000; ++i)
            table.insert(QString::number(i), entry(QString::number(i), i));
        QCOMPARE(first.relPath, QStringLiteral("first"));
        table.insert(QStringLiteral("copy"), *table.constFind(QStringLiteral("first")));
        QCOMPARE(table.value(QStringLiteral("copy")).size, qint64(1));
    }

    // A table handed on (a queued signal, a copy for the other side) is
    // shared until one of them changes; neither sees the other's change.
    void copiesPartOnChange()
    {
        FileEntryList a;
        a.insert(QStringLiteral("x"), entry(QStringLiteral("x"), 1));
        FileEntryList b = a;
        b.find(QStringLiteral("x"))->size = 2;
        b.insert(QStringLiteral("y"), entry(QStringLiteral("y"), 3));
        QCOMPARE(a.value(QStringLiteral("x")).size, qint64(1));
        QVERIFY(!a.contains(QStringLiteral("y")));
        for (FileEntry &e : a)
            e.size = 9;
        QCOMPARE(b.value(QStringLiteral("x")).size, qint64(2));
    }

    // The two sides of a job start from one shared table and scan side by
    // side: both copies part at once on their own threads, and each ends
    // with its own changes only.
    void copiesPartOnTwoThreads()
    {
        FileEntryList original;
        for (int i = 0; i < 2000; ++i)
            original.insert(QString::number(i), entry(QString::number(i), i));
        for (int round = 0; round < 50; ++round) {
            FileEntryList left = original;
            FileEntryList right = original;
            auto mark = [](FileEntryList *table, int state) {
                for (FileEntry &e : *table)
                    e.state = state;
                table->remove(QString::number(state));
            };
            std::thread other(mark, &right, int(Modified));
            mark(&left, int(Deleted));
            other.join();
            QCOMPARE(left.size(), 1999);
            QCOMPARE(right.size(), 1999);
            QCOMPARE(left.value(QStringLiteral("7")).state, int(Deleted));
            QCOMPARE(right.value(QStringLiteral("7")).state, int(Modified));
            QCOMPARE(original.value(QStringLiteral("7")).state, 7 % 3);
            QCOMPARE(original.size(), 2000);
        }
    }

    // The change reports carry tables through queued signals, which find
    // the type by the name the application registers.
    void registersAsAMetaType()
    {
        const int id = qRegisterMetaType<FileEntryList>("FileEntryList");
        QCOMPARE(QMetaType::type("FileEntryList"), id);
        QCOMPARE(qMetaTypeId<FileEntryList>(), id);
        FileEntryList table;
        table.insert(QStringLiteral("k"), entry(QStringLiteral("k"), 4));
        const QVariant v = QVariant::fromValue(table);
        QCOMPARE(v.value<FileEntryList>().value(QStringLiteral("k")).size, qint64(4));
    }

    // A null key and an empty one are one key, as in the toolkit's hash; a
    // damaged state file or a member's tree can hold either. Every lookup
    // path compares them (under the sanitizers a null view's pointer
    // reached memcmp).
    void nullAndEmptyKeysAreOne()
    {
        FileEntryList table;
        table.insert(QString(), entry(QString(), 1));
        table.insert(QStringLiteral(""), entry(QString(), 2));
        QCOMPARE(table.size(), 1);
        QCOMPARE(table.value(QString()).size, qint64(2));
        QVERIFY(table.contains(QStringView()));
        const auto first = table.cbegin();
        table.insert(QStringLiteral("a"), entry(QStringLiteral("a"), 3));
        QVERIFY(table.constFind(QString(), table.cend()) == first);
        QVERIFY(table.constFind(QStringLiteral("a"), first) != table.cend());
        QCOMPARE(table.remove(QString()), 1);
        QVERIFY(!table.contains(QStringLiteral("")));
    }

    // The stream form is the toolkit's hash form: a hash reads it back.
    void streamsAsTheToolkitHash()
    {
        FileEntryList table;
        for (int i = 0; i < 100; ++i)
            table.insert(QStringLiteral("p%1").arg(i), entry(QStringLiteral("p%1").arg(i), i));
        QByteArray bytes;
        {
            DataStream out(&bytes, QIODevice::WriteOnly);
            out << table;
        }
        DataStream in(bytes);
        QHash<QString, FileEntry> hash;
        in >> hash;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QVERIFY(differences(table, hash).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestEntryTable)
#include "tst_entrytable.moc"
