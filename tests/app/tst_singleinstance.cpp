// The instance lock and its socket with real files and local sockets: locks
// that no running instance holds are taken over, a live one is not, and a
// start during the end of the running instance waits for the lock.

#include "app/SingleInstance.h"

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

private:
    QScopedPointer<QTemporaryDir> dir;
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
