// The file of transfers a peer link keeps beside the job's state: what it
// holds comes back after a restart, the oldest go once more are held than
// the bound, a record a kill cut short is dropped without taking the rest
// with it, the file stays near the size of what is held, and a file that is
// not one of these is put aside, never overwritten.

#include "peer/TransferMemory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestTransferMemory : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/job.sync.transfers"); }

private slots:
    void init() { QFile::remove(path()); }

    void keptAcrossRestartsWithinTheBound()
    {
        {
            TransferMemory memory;
            QString error;
            QVERIFY2(memory.open(path(), &error), qPrintable(error));
            memory.setBound(3);
            for (quint64 nonce = 1; nonce <= 5; ++nonce)
                QVERIFY(memory.remember(nonce));
            QVERIFY(!memory.remember(5));
            QCOMPARE(memory.size(), 3);
            QVERIFY(!memory.contains(2) && memory.contains(3));
        }
        TransferMemory again;
        QString error;
        QVERIFY2(again.open(path(), &error), qPrintable(error));
        again.setBound(3);
        for (quint64 nonce : {3, 4, 5})
            QVERIFY(again.contains(nonce));
        QVERIFY(!again.contains(1) && !again.contains(2));
    }

    void recordCutShortIsDropped()
    {
        {
            TransferMemory memory;
            QString error;
            QVERIFY(memory.open(path(), &error));
            memory.remember(7);
            memory.remember(8);
        }
        QFile file(path());
        QVERIFY(file.open(QIODevice::Append));
        file.write("\x01\x02\x03", 3);
        file.close();
        {
            TransferMemory memory;
            QString error;
            QVERIFY2(memory.open(path(), &error), qPrintable(error));
            QVERIFY(memory.contains(7) && memory.contains(8));
            QCOMPARE(memory.size(), 2);
            memory.remember(9);
        }
        TransferMemory memory;
        QString error;
        QVERIFY(memory.open(path(), &error));
        QCOMPARE(memory.size(), 3);
        QVERIFY(memory.contains(9));
        QCOMPARE(QFileInfo(path()).size(), TransferMemory::HeaderLength + 3 * TransferMemory::RecordLength);
    }

    void fileStaysNearWhatIsHeld()
    {
        TransferMemory memory;
        QString error;
        QVERIFY(memory.open(path(), &error));
        memory.setBound(1000);
        for (quint64 nonce = 1; nonce <= 300000; ++nonce)
            memory.remember(nonce);
        memory.flush();
        QCOMPARE(memory.size(), 1000);
        QVERIFY(QFileInfo(path()).size() <=
                TransferMemory::HeaderLength + 70000 * TransferMemory::RecordLength);
        TransferMemory again;
        QVERIFY(again.open(path(), &error));
        again.setBound(1000);
        QVERIFY(again.contains(300000) && again.contains(299001) && !again.contains(299000));
    }

    void damagedFileIsPutAside()
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a file of transfers");
        file.close();
        TransferMemory memory;
        QString error;
        QVERIFY(!memory.open(path(), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(memory.size(), 0);
        QFile aside(path() + QStringLiteral(".damaged"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("not a file of transfers"));
        // A fresh file takes the transfers from now on.
        memory.remember(42);
        TransferMemory again;
        error.clear();
        QVERIFY2(again.open(path(), &error), qPrintable(error));
        QVERIFY(again.contains(42));
    }
};

QTEST_GUILESS_MAIN(TestTransferMemory)
#include "tst_transfermemory.moc"
