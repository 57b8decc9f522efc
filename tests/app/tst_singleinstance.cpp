// The instance lock and its socket with real files and local sockets: locks
// that no running instance holds are taken over, a live one is not, a start
// during the end of the running instance waits for the lock, and without a
// lock file the socket alone decides.

#include "app/SingleInstance.h"
#include "support/FaultKnobs.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void init() { dir.reset(new QTemporaryDir); }

    // A power cut leaves the lock empty; a data folder seen from two hosts
    // leaves one of the other host: each blocked every start and every
    // reset, with no instance running.
    void lockWithoutAnInstance_data()
    {
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<bool>("listening"); // something answers on the socket
        QTest::addColumn<bool>("taken");
        const QByteArray otherHost = "4242\ntandrel\nanother-" + QSysInfo::machineHostName().toUtf8() + "\n";
        QTest::newRow("empty") << QByteArray() << false << true;
        QTest::newRow("garbage") << QByteArray("\xff\x01not a lock\n", 13) << false << true;
        QTest::newRow("another host") << otherHost << false << true;
        // Whoever answers is alive: the lock stays, whatever it looks like.
        QTest::newRow("empty, an instance answers") << QByteArray() << true << false;
        QTest::newRow("another host, an instance answers") << otherHost << true << false;
    }

    void lockWithoutAnInstance()
    {
        QFETCH(QByteArray, lock);
        QFETCH(bool, listening);
        QFETCH(bool, taken);
        const QString lockPath = dir->filePath(QStringLiteral("tandrel.lock"));
        {
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(lock);
        }
        QLocalServer other;
        if (listening) {
            QLocalServer::removeServer(SingleInstance::serverName(dir->path()));
            QVERIFY(other.listen(SingleInstance::serverName(dir->path())));
        }
        SingleInstance instance(dir->path());
        QCOMPARE(instance.acquire(), taken);
        QCOMPARE(instance.isHeld(), taken);
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        if (taken)
            QVERIFY(now.startsWith(QByteArray::number(QCoreApplication::applicationPid()) + '\n'));
        else
            QCOMPARE(now, lock);
    }

    // The lock of a running instance of this host is never taken.
    void liveLockIsKept()
    {
        SingleInstance first(dir->path());
        QVERIFY(first.acquire());
        SingleInstance second(dir->path());
        QVERIFY(!second.acquire());
        QCOMPARE(second.activateRunning(), SingleInstance::Answer::Activated);
    }

    // A start while the running instance waited for its jobs was answered by
    // nobody and ended: nothing ran afterwards. Now it waits and starts.
    void startDuringTheEndWaitsForTheLock()
    {
        auto *first = new SingleInstance(dir->path());
        QVERIFY(first->acquire());
        QSignalSpy activations(first, &SingleInstance::activationRequested);
        first->setClosing();

        std::atomic<int> answer{-1};
        std::atomic<bool> acquired{false};
        std::atomic<bool> done{false};
        const QString folder = dir->path();
        std::thread second([&] {
            SingleInstance later(folder);
            if (!later.acquire()) {
                const SingleInstance::Answer got = later.activateRunning();
                answer = int(got);
                if (got == SingleInstance::Answer::Closing)
                    acquired = later.acquireWhenFree(10000);
            }
            done = true;
        });
        QTRY_COMPARE(answer.load(), int(SingleInstance::Answer::Closing));
        QTest::qWait(200);
        QVERIFY(!done.load());
        delete first; // the last job thread has ended
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 15000);
        second.join();
        QVERIFY(acquired);
        QCOMPARE(activations.count(), 0);
    }

    // A data folder that takes no lock file: every start ran beside the
    // first, two windows and two engines per job on one state file.
    void withoutALockTheSocketDecides_data()
    {
        QTest::addColumn<bool>("fullDisk"); // else a file stands where the folder should be
        QTest::newRow("a file in the data folder's place") << false;
        QTest::newRow("a full file system") << true;
    }

    void withoutALockTheSocketDecides()
    {
        QFETCH(bool, fullDisk);
        QString folder = dir->filePath(QStringLiteral("in-the-way/data"));
        QScopedPointer<ScopedTmpfs> volume;
        if (fullDisk) {
            volume.reset(new ScopedTmpfs(dir->filePath(QStringLiteral("volume")), 64 << 10));
            if (!volume->isMounted())
                QSKIP(qPrintable("no tmpfs: " + volume->error()));
            folder = volume->path();
            QVERIFY(fillFileSystem(folder + QStringLiteral("/filler")));
        } else {
            QFile inTheWay(dir->filePath(QStringLiteral("in-the-way")));
            QVERIFY(inTheWay.open(QIODevice::WriteOnly));
        }
        SingleInstance first(folder);
        QVERIFY(first.acquire());
        QVERIFY(!first.isHeld());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        SingleInstance second(folder);
        QVERIFY(!second.acquire());
        QCOMPARE(second.activateRunning(), SingleInstance::Answer::Activated);
        QTRY_COMPARE(activations.count(), 1);
        // The first one says so; the second started nothing.
        QVERIFY(first.startedWithoutLock());
        QVERIFY(!second.startedWithoutLock());
    }

    // The disk freed while the first instance ran without a lock: a later
    // start could take the lock and then took the first one's socket too.
    void aLockBesideAnInstanceWithoutOneIsLetGo()
    {
        const QString inTheWay = dir->filePath(QStringLiteral("data"));
        {
            QFile file(inTheWay);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        SingleInstance first(inTheWay);
        QVERIFY(first.acquire());
        QVERIFY(!first.isHeld());
        QVERIFY(QFile::remove(inTheWay));
        QVERIFY(QDir().mkpath(inTheWay));

        SingleInstance second(inTheWay);
        QVERIFY(!second.acquire());
        QVERIFY(!second.isHeld());
        QVERIFY(!QFile::exists(second.lockFilePath()));
        QCOMPARE(second.activateRunning(), SingleInstance::Answer::Activated);
    }

private:
    QScopedPointer<QTemporaryDir> dir;
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
