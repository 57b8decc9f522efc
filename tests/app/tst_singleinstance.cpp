// The instance lock and its socket with real files and local sockets: locks
// that no running instance holds are taken over, a live one is not, a start
// during the end of the running instance waits for the lock, and without a
// lock file the socket alone decides.

#include "app/SingleInstance.h"
#include "support/FaultKnobs.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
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

    // Two starts at one instant: the first holds the lock a moment before it
    // listens, and the later one said at once that nobody answered. It asks
    // again for a while now, and takes the lock when it is let go meanwhile.
    void startingInstanceIsWaitedFor_data()
    {
        QTest::addColumn<bool>("letGo"); // the first gives up instead of answering
        QTest::newRow("answers late") << false;
        QTest::newRow("lets go of the lock") << true;
    }

    void startingInstanceIsWaitedFor()
    {
        QFETCH(bool, letGo);
        QLockFile first(dir->filePath(QStringLiteral("tandrel.lock")));
        QVERIFY(first.tryLock(0));
        const QString name = SingleInstance::serverName(dir->path());
        std::atomic<bool> answered{false};
        std::thread late([&] {
            QThread::msleep(800);
            if (letGo) {
                first.unlock();
                return;
            }
            QLocalServer server;
            QLocalServer::removeServer(name);
            if (!server.listen(name) || !server.waitForNewConnection(10000))
                return;
            QLocalSocket *socket = server.nextPendingConnection();
            if (socket && socket->waitForReadyRead(5000) && socket->readAll() == "activate\n") {
                socket->write("ok\n");
                socket->waitForBytesWritten(5000);
                answered = true;
                socket->waitForDisconnected(5000);
            }
        });
        SingleInstance later(dir->path());
        const bool acquired = later.acquire();
        const SingleInstance::Answer answer =
            acquired ? SingleInstance::Answer::NoAnswer : later.reachRunning(10000);
        late.join();
        QVERIFY(!acquired);
        QCOMPARE(answer, letGo ? SingleInstance::Answer::Acquired : SingleInstance::Answer::Activated);
        QCOMPARE(answered.load(), !letGo);
        QCOMPARE(later.isHeld(), letGo);
    }

    // A lock file is worth removing by hand only when its process is gone;
    // one of a running process would let a second instance in.
    void lockHolderIsToldApart_data()
    {
        QTest::addColumn<bool>("gone");
        QTest::newRow("a running process") << false;
        QTest::newRow("a process that ended") << true;
    }

    void lockHolderIsToldApart()
    {
        QFETCH(bool, gone);
        const QString path = dir->filePath(QStringLiteral("tandrel.lock"));
        QLockFile held(path);
        QVERIFY(held.tryLock(0));
        qint64 named = QCoreApplication::applicationPid();
        if (gone) {
            // The file names an ended process while this one still holds it
            // (as a process of another pid namespace would).
            QProcess ended;
            ended.start(QStringLiteral("sleep"), QStringList{QStringLiteral("0.1")});
            QVERIFY(ended.waitForStarted(10000));
            named = ended.processId();
            QVERIFY(ended.waitForFinished(10000));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            bytes = QByteArray::number(named) + bytes.mid(bytes.indexOf('\n'));
            QVERIFY(file.resize(0));
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        SingleInstance later(dir->path());
        QVERIFY(!later.acquire());
        qint64 pid = 0;
        QCOMPARE(later.lockHolder(&pid),
                 gone ? SingleInstance::Holder::Gone : SingleInstance::Holder::Running);
        QCOMPARE(pid, named);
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
