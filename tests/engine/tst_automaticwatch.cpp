// The change notices that let an automatic job skip the rescan of a quiet
// side: every kind of change that a rescan would see must wake it, including
// writes in place and a touch, also inside folders made after the watcher
// started; and a root that goes away must be told apart from a change.

#include "platform/PlatformTestKnobs.h"
#include "platform/TreeWatcher.h"
#include "support/TreeFixture.h"

#include <QScopeGuard>
#include <QtTest>

#include <functional>

class tst_AutomaticWatch : public QObject
{
    Q_OBJECT

private slots:
    void quietTreeStaysQuiet();
    void everyChangeIsSeen_data();
    void everyChangeIsSeen();
    void newFolderIsWatched();
    void trashFolderIsNotWatched();
    void removedRootIsLost();
    void watchLimitLeavesTheTreeIncomplete();
};

namespace {

using Change = std::function<bool(TreeFixture &)>;

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

bool rewriteInPlace(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.write("X") == 1;
}

} // namespace

Q_DECLARE_METATYPE(Change)

void tst_AutomaticWatch::quietTreeStaysQuiet()
{
    TreeFixture tree;
    QVERIFY(tree.writeFile("a/b/c.txt", "c", at(1000)));
    TreeWatcher watcher(tree.root());
    QVERIFY(watcher.isComplete());
    QCOMPARE(watcher.watchCount(), 3);
    QCOMPARE(watcher.poll(), TreeWatcher::Quiet);
    // Reading is no change.
    QCOMPARE(QFile(tree.path("a/b/c.txt")).open(QIODevice::ReadOnly), true);
    QCOMPARE(watcher.poll(), TreeWatcher::Quiet);
}

void tst_AutomaticWatch::everyChangeIsSeen_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("new file deep down")
        << Change([](TreeFixture &t) { return t.writeFile("a/b/n.txt", "n"); });
    // Same size, same second: only the write notice shows it.
    QTest::newRow("write in place") << Change(
        [](TreeFixture &t) { return rewriteInPlace(t.path("a/b/c.txt")); });
    QTest::newRow("touch") << Change([](TreeFixture &t) { return t.setModified("a/b/c.txt", at(5000)); });
    QTest::newRow("removed file") << Change([](TreeFixture &t) { return t.remove("a/b/c.txt"); });
    QTest::newRow("removed folder") << Change([](TreeFixture &t) { return t.remove("a/b"); });
    QTest::newRow("renamed file") << Change(
        [](TreeFixture &t) { return QFile::rename(t.path("a/b/c.txt"), t.path("a/c.txt")); });
}

void tst_AutomaticWatch::everyChangeIsSeen()
{
    QFETCH(Change, change);
    TreeFixture tree;
    QVERIFY(tree.writeFile("a/b/c.txt", "c", at(1000)));
    TreeWatcher watcher(tree.root());
    QCOMPARE(watcher.poll(), TreeWatcher::Quiet);
    QVERIFY(change(tree));
    QCOMPARE(watcher.poll(), TreeWatcher::Changed);
    QCOMPARE(watcher.poll(), TreeWatcher::Quiet);
}

void tst_AutomaticWatch::newFolderIsWatched()
{
    TreeFixture tree;
    TreeWatcher watcher(tree.root());
    QVERIFY(tree.makeFolder("fresh"));
    QCOMPARE(watcher.poll(), TreeWatcher::Changed);
    QVERIFY(tree.writeFile("fresh/inside.txt", "i"));
    QCOMPARE(watcher.poll(), TreeWatcher::Changed);

    // A tree moved in from outside arrives with its folders.
    TreeFixture outside;
    QVERIFY(outside.writeFile("moved/sub/x.txt", "x"));
    QVERIFY(QDir().rename(outside.path("moved"), tree.path("moved")));
    QCOMPARE(watcher.poll(), TreeWatcher::Changed);
    QVERIFY(rewriteInPlace(tree.path("moved/sub/x.txt")));
    QCOMPARE(watcher.poll(), TreeWatcher::Changed);
}

void tst_AutomaticWatch::trashFolderIsNotWatched()
{
    // Versions are moved into the trash by the job itself; the scan never
    // records them, so they need no rescan.
    TreeFixture tree;
    QVERIFY(tree.writeFile(".TRASHBIN/1/old.txt", "o"));
    TreeWatcher watcher(tree.root());
    QCOMPARE(watcher.watchCount(), 1);
    QVERIFY(tree.writeFile(".TRASHBIN/1/older.txt", "o"));
    QCOMPARE(watcher.poll(), TreeWatcher::Quiet);
}

void tst_AutomaticWatch::removedRootIsLost()
{
    TreeFixture tree;
    QVERIFY(tree.makeFolder("root"));
    TreeWatcher watcher(tree.path("root"));
    QVERIFY(tree.remove("root"));
    QCOMPARE(watcher.poll(), TreeWatcher::Lost);
    QCOMPARE(watcher.poll(), TreeWatcher::Lost);
}

// The per-user watch limit: the part of the tree beyond it is unwatched, so
// every poll says Changed; a root the limit leaves unwatched is no lost root.
void tst_AutomaticWatch::watchLimitLeavesTheTreeIncomplete()
{
    TreeFixture tree;
    QVERIFY(tree.writeFile("a/b/c.txt", "c", at(1000)));
    platformTestKnobs().watchLimit.store(2);
    const auto unset = qScopeGuard([] { platformTestKnobs().watchLimit.store(-1); });
    TreeWatcher first(tree.root());
    QVERIFY(!first.isComplete());
    QVERIFY(first.limitReached());
    QCOMPARE(first.watchCount(), 2);
    QCOMPARE(first.poll(), TreeWatcher::Changed);
    TreeWatcher second(tree.root());
    QCOMPARE(second.watchCount(), 0);
    QVERIFY(second.limitReached());
    QCOMPARE(second.poll(), TreeWatcher::Changed);
    QCOMPARE(second.poll(), TreeWatcher::Changed);
}

QTEST_GUILESS_MAIN(tst_AutomaticWatch)
#include "tst_automaticwatch.moc"
