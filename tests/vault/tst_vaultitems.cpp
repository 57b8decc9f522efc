// Vault items (paths, dates, hash, record) and the item locks between threads.

#include "core/DataStream.h"
#include "support/TestSemaphore.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELException.h"
#include "vault/XELItem.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace Coffrex;

namespace {
// Tests vault items: their paths, dates, hash and record, then their locks. Before each test init
// builds a new tree of root, docs and a.txt and sets the lock time-out to 300 ms. Locks are held
// by an XELItemTryLocker on the test's thread or by a Holder on another; attemptHere and
// attemptElsewhere then try for one and return 0 when it was taken or the exception's code, 13 for
// a lock not got in time. Which thread asks matters, because a thread passes its own write lock.
class TestItem : public XELItem
{
public:
    TestItem(const QString &name, int kind, TestItem *parent = nullptr) : XELItem(name), kind(kind)
    {
        if (parent)
            setParentItem(parent);
    }
    int type() const override { return kind; }
    void setSize(qint64 s) { setSizes(s, s + 512); }
    int kind;
};

// Holds a lock on its own thread from start() until release().
class Holder
{
public:
    // Returns only once the lock is held. The lock must be there to take: an exception from the
    // locker would leave the thread's function and end the program.
    Holder(XELItem *item, bool write)
    {
        thread = std::thread([this, item, write] {
            XELItemTryLocker locker(item, write);
            taken.release();
            done.acquire();
        });
        taken.acquire();
    }
    ~Holder()
    {
        done.release();
        thread.join();
    }

private:
    TestSemaphore taken;
    TestSemaphore done;
    std::thread thread;
};

// The code a locker attempt on another thread ends with: 0 when it got the lock.
int attemptElsewhere(XELItem *item, bool write, bool descendants = false,
                     int timeout = XELItemTryLocker::UseDefault)
{
    int code = -1;
    std::thread t([&] {
        try {
            // The locker takes the time-out before descendants, the reverse of this helper's
            // parameters.
            XELItemTryLocker locker(item, write, timeout, descendants);
            code = 0;
        } catch (const XELException &e) {
            code = e.code();
        }
    });
    t.join();
    return code;
}

// Runs on the caller's thread, so locks that thread holds already count as its own; the one taken
// here is given back on return.
int attemptHere(XELItem *item, bool write)
{
    try {
        XELItemTryLocker locker(item, write);
        return 0;
    } catch (const XELException &e) {
        return e.code();
    }
}
} // namespace

class TestVaultItems : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestItem> root;
    TestItem *docs = nullptr;
    TestItem *file = nullptr;

private slots:
    void init()
    {
        vaultTestKnobs().lockTimeoutMs.store(300);
        root = std::make_unique<TestItem>(QStringLiteral("USB Flash Drive"), XELItem::VaultType);
        docs = new TestItem(QStringLiteral("docs"), XELItem::FolderType, root.get());
        docs->setParent(root.get());
        file = new TestItem(QStringLiteral("a.txt"), XELItem::FileType, docs);
        file->setParent(docs);
    }

    void paths()
    {
        QCOMPARE(file->getPath(), QStringLiteral("USB Flash Drive/docs/a.txt"));
        QCOMPARE(file->getParentPath(), QStringLiteral("USB Flash Drive/docs"));
        QCOMPARE(root->getPath(), QStringLiteral("USB Flash Drive"));
        QCOMPARE(root->getParentPath(), QString());
    }

    void datesMoveUpOnlyForward()
    {
        // A day ahead, so base is later than any date the items may hold from init; setModified
        // would ignore an earlier one.
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(1);
        for (XELItem *i : std::initializer_list<XELItem *>{root.get(), docs, file})
            i->setCreated(base);
        root->setModified(base);
        docs->setModified(base);
        file->setModified(base.addSecs(60));
        QCOMPARE(docs->modified(), base.addSecs(60));
        QCOMPARE(root->modified(), base.addSecs(60));
        file->setModified(base); // earlier: nothing changes, here or above
        QCOMPARE(file->modified(), base.addSecs(60));

        file->setCreated(base.addSecs(-100)); // earlier: the item only
        QCOMPARE(file->created(), base.addSecs(-100));
        QCOMPARE(docs->created(), base);
        file->setCreated(base.addSecs(100)); // later: every folder above with an earlier date
        QCOMPARE(docs->created(), base.addSecs(100));
        QCOMPARE(root->created(), base.addSecs(100));
    }

    void hashIgnoresLetterCase()
    {
        TestItem a(QStringLiteral("Report.TXT"), XELItem::FileType);
        TestItem b(QStringLiteral("report.txt"), XELItem::FileType);
        a.setSize(42);
        b.setSize(42);
        // setModified only moves forward, so the two calls together bring both items to the later
        // date: if a is 5 ms older, the first changes nothing and the second raises a.
        b.setModified(a.modified());
        a.setModified(b.modified());
        QCOMPARE(a.hash(), b.hash());
        QVERIFY(a.hash() != 0);
    }

    void recordRoundTrip_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("version 3 carries the hash") << 3;
        QTest::newRow("version 2 has no hash") << 2;
    }
    void recordRoundTrip()
    {
        QFETCH(int, version);
        file->setSize(1000);
        const quint32 h = file->hash();
        QByteArray bytes;
        {
            DataStream out(&bytes, QIODevice::WriteOnly);
            file->serialize_imp(out, version);
        }
        DataStream in(bytes);
        // serialize_imp puts the type and the parent's path first. They are read here because
        // deserialize begins after them, at the item's own fields.
        qint32 type = 0;
        QString parentPath;
        in >> type >> parentPath;
        QCOMPARE(type, 1);
        QCOMPARE(parentPath, QStringLiteral("USB Flash Drive/docs"));
        TestItem copy(QStringLiteral("load"), XELItem::FileType);
        copy.deserialize(in, version);
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QCOMPARE(copy.name(), file->name());
        QCOMPARE(copy.id(), file->id());
        QCOMPARE(copy.size(), qint64(1000));
        QCOMPARE(copy.physicalSize(), qint64(1512));
        QCOMPARE(copy.created(), file->created());
        QCOMPARE(copy.modified(), file->modified());
        QVERIFY(copy.matches(file));
        QCOMPARE(copy.hash(), h); // version 2: recomputed from the same fields
    }

    // A lock on an item also checks the folders above it, so a writer on docs keeps others from
    // a.txt for the full 300 ms set in init, but not from root, which lies above.
    void writerAboveBlocksOthersNotItself()
    {
        Holder hold(docs, true);
        QElapsedTimer t;
        t.start();
        QCOMPARE(attemptElsewhere(file, false), 13);
        QVERIFY(t.elapsed() >= 300);
        QCOMPARE(attemptElsewhere(root.get(), false), 0); // only the items below are probed
    }

    void ownerReentersItsWriteLock()
    {
        XELItemTryLocker write(docs, true);
        QCOMPARE(attemptHere(file, false), 0);
        QCOMPARE(attemptHere(docs, false), 0);
        QCOMPARE(attemptHere(docs, true), 0);
        // This read hold is taken inside the write hold and released after it, so the count must
        // go to 1 and then 0 rather than free the lock with the first release.
        XELItemTryLocker read(docs, false);
        write.release(); // the read hold outlives the write hold
        QCOMPARE(docs->itemLock().holdCount(), 1);
        read.release();
        QCOMPARE(docs->itemLock().holdCount(), 0);
        QCOMPARE(attemptElsewhere(docs, true), 0); // the lock is free again
    }

    // Folders above block only when another thread writes there, so a read hold on docs lets a
    // writer into a.txt; on docs itself the two exclude each other.
    void readerAboveDoesNotBlockWriterBelow()
    {
        Holder hold(docs, false);
        QCOMPARE(attemptElsewhere(file, true), 0);
        QCOMPARE(attemptElsewhere(docs, true), 13);
    }

    void readHolderCannotUpgrade()
    {
        XELItemTryLocker read(file, false);
        QCOMPARE(attemptHere(file, true), 13);
    }

    void noTimeoutWaitsForTheLock()
    {
        auto holder = std::make_unique<Holder>(file, true);
        // Frees the lock after 500 ms, beyond the 300 ms time-out; the 400 below allows for the
        // timer starting later than this thread. The join must come before holder leaves scope, as
        // the lambda refers to it.
        std::thread releaser([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            holder.reset();
        });
        QElapsedTimer t;
        t.start();
        QCOMPARE(attemptElsewhere(file, true, false, XELItemTryLocker::NoTimeout), 0);
        QVERIFY(t.elapsed() >= 400);
        releaser.join();
    }

    void nullItemIsRefusedAtOnce()
    {
        QElapsedTimer t;
        t.start();
        QCOMPARE(attemptHere(nullptr, true), 10);
        QVERIFY(t.elapsed() < 100);
    }

    // A lookup down a deep path holds each folder it passed, so taking the
    // next one checks no folder above again: the probes grow with the depth,
    // not with its square (a chain of 200 took 19,900 before).
    void deepLookupProbesEachFolderOnce()
    {
        XELItemContainer top(QStringLiteral("vault"), nullptr);
        top.setLoaded(true);
        XELItemContainer *folder = &top;
        QString path;
        const int depth = 200;
        for (int i = 0; i < depth; ++i) {
            folder = folder->createFolder(QStringLiteral("d%1").arg(i));
            path += QStringLiteral("/d%1").arg(i);
        }
        // Read after the chain is built, so only findItem's probes count. Checking every folder
        // above at each step would take 0 + 1 + ... + 199 = 19,900; the bound here is 200.
        const quint64 before = vaultTestKnobs().ancestorProbes.load();
        QCOMPARE(top.findItem(path), static_cast<XELItem *>(folder));
        QVERIFY(vaultTestKnobs().ancestorProbes.load() - before <= quint64(depth));
        // Nothing stays held once the lookup returned.
        for (XELItem *up = folder; up; up = up->parentItem())
            QCOMPARE(up->itemLock().holdCount(), 0);
    }

    // A hold given back out of order: what rested on it checks the folders
    // above again, and so sees a writer that came meanwhile.
    void earlyReleaseAboveProbesAgain()
    {
        auto *sub = new TestItem(QStringLiteral("sub"), XELItem::FolderType, docs);
        sub->setParent(docs);
        auto *deep = new TestItem(QStringLiteral("deep.txt"), XELItem::FileType, sub);
        deep->setParent(sub);
        XELItemTryLocker top(root.get(), false);
        XELItemTryLocker middle(docs, false);
        XELItemTryLocker below(sub, false);
        // Root must be free for the Holder to get its write lock; the read holds on docs and sub,
        // below it, do not stand in its way.
        top.release();
        Holder writer(root.get(), true);
        // sub is still held, yet its hold no longer vouches for root, so the check climbs to the
        // writer there and ends with 13.
        QCOMPARE(attemptHere(deep, false), 13);
        below.release();
        middle.release();
    }

    // setName needs a lock of its own and throws when refused, before the name changes. The
    // exception is caught inside the thread, since it cannot cross to the test's.
    void setNameTimesOutUnderAWriter()
    {
        Holder hold(docs, true);
        int code = 0;
        std::thread t([&] {
            try {
                file->setName(QStringLiteral("b.txt"));
            } catch (const XELException &e) {
                code = e.code();
            }
        });
        t.join();
        QCOMPARE(code, 13);
        QCOMPARE(file->name(), QStringLiteral("a.txt"));
    }
};

QTEST_GUILESS_MAIN(TestVaultItems)
#include "tst_vaultitems.moc"
