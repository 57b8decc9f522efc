// The port mapper: removal before any mapping, the end of its thread
// without a mapping, a mapping attempt on a computer without any address but
// loopback, and against a gateway stand-in the mapping, its renewal, its
// removal (on request and at the end of the thread) and a refused mapping.
// Discovery sends multicast, so those runs happen only in a network
// namespace of their own, made by the test around a second run of this
// program (with a private address and a multicast route on its loopback
// where a gateway answers); nothing leaves it.

#include "peer/UPNP.h"
#include "support/GatewayStandIn.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {
const char NamespaceMark[] = "TANDREL_UPNP_IN_NAMESPACE";
const QString LanAddress = QStringLiteral("10.77.0.2");

bool onlyLoopback()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!(interface.flags() & QNetworkInterface::IsLoopBack))
            return false;
    }
    return true;
}
// Runs one test function of this program again inside a new network
// namespace, after the shell commands in setup; false with the reason in
// skip when no namespace can be made here.
bool runInNamespace(const char *function, const QString &setup, QByteArray &output, QString &skip)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(NamespaceMark), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString script =
        (setup.isEmpty() ? QString() : setup + QStringLiteral(" && ")) + QStringLiteral("exec \"$0\" \"$@\"");
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                 QCoreApplication::applicationFilePath(), QString::fromLatin1(function)});
    if (!child.waitForStarted(10000)) {
        skip = QStringLiteral("unshare is not available");
        return false;
    }
    child.waitForFinished(120000);
    output = child.readAll();
    if (output.contains("unshare failed")) {
        skip = QStringLiteral("no network namespace can be made here");
        return false;
    }
    output += "\nexit code " + QByteArray::number(child.exitCode());
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
           output.contains(QByteArray("PASS   : TestUpnp::") + function + "()");
}

// What the mapper reports, gathered on the test's thread.
struct Reports : QObject
{
    QList<QPair<int, QString>> progress;
    QList<bool> mapped;
    QStringList external;
};

} // namespace

class TestUpnp : public QObject
{
    Q_OBJECT

private slots:
    void removalWithoutMapping()
    {
        UPNP upnp;
        upnp.onStarted();
        QSignalSpy progress(&upnp, &UPNP::portMapperProgress);
        QSignalSpy mapped(&upnp, &UPNP::portMapped);
        upnp.delPortMap();
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.first().value(0).toInt(), 0);
        QCOMPARE(progress.first().value(1).toString(), QStringLiteral("UPnP inactive"));
        QCOMPARE(mapped.count(), 0);

        QSignalSpy any(&upnp, &UPNP::portMapperProgress);
        upnp.onFinished();
        QCOMPARE(any.count(), 0);
    }

    void mappingWithoutGateway()
    {
        if (!qEnvironmentVariableIsSet(NamespaceMark)) {
            QByteArray output;
            QString skip;
            const bool passed = runInNamespace("mappingWithoutGateway", QString(), output, skip);
            if (!skip.isEmpty())
                QSKIP(qPrintable(skip));
            QVERIFY2(passed, output.constData());
            return;
        }

        // Never let discovery reach a real network.
        QVERIFY2(onlyLoopback(), "not inside an isolated network namespace");
        UPNP upnp;
        // Without onStarted: the renewal timer is made on first use.
        QSignalSpy progress(&upnp, &UPNP::portMapperProgress);
        QSignalSpy mapped(&upnp, &UPNP::portMapped);
        QSignalSpy local(&upnp, &UPNP::signalLocalIp);
        upnp.setPortMap(QStringLiteral("5536"));
        QCOMPARE(local.count(), 1);
        QCOMPARE(local.first().value(0).toString(), QString());
        QVERIFY(progress.count() >= 2);
        QCOMPARE(progress.first().value(0).toInt(), 1);
        QCOMPARE(progress.first().value(1).toString(), QStringLiteral("local ipnumber is "));
        const int stage = progress.last().value(0).toInt();
        const QString text = progress.last().value(1).toString();
        QVERIFY2((stage == 2 && text == QStringLiteral("UPnP discover failed")) ||
                     (stage == 3 && text == QStringLiteral("UPnP no capable device found")),
                 qPrintable(text));
        QCOMPARE(mapped.count(), 1);
        QCOMPARE(mapped.first().value(0).toBool(), false);

        progress.clear();
        upnp.delPortMap();
        QCOMPARE(progress.last().value(1).toString(), QStringLiteral("UPnP inactive"));
    }

    void gateway()
    {
        if (!qEnvironmentVariableIsSet(NamespaceMark)) {
            QByteArray output;
            QString skip;
            const bool passed =
                runInNamespace("gateway",
                               QStringLiteral("ip link set lo up && ip link set lo multicast on && "
                                              "ip addr add %1/24 dev lo && ip route add 224.0.0.0/4 dev lo")
                                   .arg(LanAddress),
                               output, skip);
            if (!skip.isEmpty())
                QSKIP(qPrintable(skip));
            QVERIFY2(passed, output.constData());
            return;
        }
        QVERIFY2(onlyLoopback(), "not inside an isolated network namespace");
        GatewayStandIn gateway;
        QVERIFY2(gateway.start(), qPrintable(gateway.lastError()));

        // As its owner runs it: on a thread of its own, which blocks while
        // the gateway answers.
        QThread thread;
        auto *upnp = new UPNP;
        upnp->moveToThread(&thread);
        connect(&thread, &QThread::started, upnp, &UPNP::onStarted);
        connect(&thread, &QThread::finished, upnp, &UPNP::onFinished, Qt::DirectConnection);
        Reports reports;
        connect(upnp, &UPNP::portMapperProgress, &reports,
                [&](int stage, const QString &text) { reports.progress << qMakePair(stage, text); });
        connect(upnp, &UPNP::portMapped, &reports, [&](bool result) { reports.mapped << result; });
        connect(upnp, &UPNP::signalExternalIp, &reports,
                [&](const QString &address) { reports.external << address; });
        thread.start();
        const QString key = QStringLiteral("5536/TCP");

        QMetaObject::invokeMethod(upnp, [upnp] { upnp->setPortMap(QStringLiteral("5536")); });
        QTRY_COMPARE_WITH_TIMEOUT(reports.mapped.size(), 1, 20000);
        QVERIFY2(reports.mapped.first(),
                 qPrintable(reports.progress.value(reports.progress.size() - 1).second));
        QCOMPARE(reports.progress.first(), qMakePair(1, QStringLiteral("local ipnumber is ") + LanAddress));
        QCOMPARE(reports.progress.last(), qMakePair(4, QStringLiteral("UPnP PortMap active on 81.2.69.160")));
        QCOMPARE(reports.external, QStringList{"81.2.69.160"});
        QVERIFY(gateway.mappings().contains(key));
        const GatewayStandIn::Mapping mapping = gateway.mappings().value(key);
        QCOMPARE(mapping.internalPort, QStringLiteral("5536"));
        QCOMPARE(mapping.internalClient, LanAddress);
        QCOMPARE(mapping.description, QStringLiteral("XEL"));
        QCOMPARE(mapping.leaseDuration, QStringLiteral("900"));

        // The renewal is armed for 600000 ms; when it comes, the same
        // mapping is asked for again.
        bool armed = false;
        int interval = 0;
        QMetaObject::invokeMethod(
            upnp,
            [&] {
                const QTimer *timer = upnp->findChild<QTimer *>();
                armed = timer && timer->isActive();
                interval = timer ? timer->interval() : 0;
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(armed);
        QCOMPARE(interval, UPNP::LeaseRenewal);
        const int added = gateway.actions().count(QStringLiteral("AddPortMapping"));
        QMetaObject::invokeMethod(upnp, "slotLeaseTimerCallBack", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(reports.mapped.size(), 2, 20000);
        QVERIFY(reports.mapped.last());
        QCOMPARE(gateway.actions().count(QStringLiteral("AddPortMapping")), added + 1);

        // Removal on request ends the renewals too.
        QMetaObject::invokeMethod(upnp, &UPNP::delPortMap);
        QTRY_COMPARE_WITH_TIMEOUT(reports.mapped.size(), 3, 20000);
        QVERIFY(!reports.mapped.last());
        QCOMPARE(reports.progress.last(), qMakePair(0, QStringLiteral("UPnP delete PortMap succesful")));
        QVERIFY(gateway.mappings().isEmpty());
        QMetaObject::invokeMethod(
            upnp, [&] { armed = upnp->findChild<QTimer *>()->isActive(); }, Qt::BlockingQueuedConnection);
        QVERIFY(!armed);

        // A gateway that refuses the mapping.
        gateway.refuseMappings = true;
        QMetaObject::invokeMethod(upnp, [upnp] { upnp->setPortMap(QStringLiteral("5536")); });
        QTRY_COMPARE_WITH_TIMEOUT(reports.mapped.size(), 4, 20000);
        QVERIFY(!reports.mapped.last());
        QCOMPARE(reports.progress.last(), qMakePair(4, QStringLiteral("UPnP PortMap failed")));
        QVERIFY(gateway.mappings().isEmpty());
        // No mapping was made, so there is none to remove: no request goes out.
        const int deletesBefore = gateway.actions().count(QStringLiteral("DeletePortMapping"));
        QMetaObject::invokeMethod(upnp, &UPNP::delPortMap);
        QTRY_COMPARE_WITH_TIMEOUT(reports.progress.last(), qMakePair(0, QStringLiteral("UPnP inactive")),
                                  20000);
        QCOMPARE(gateway.actions().count(QStringLiteral("DeletePortMapping")), deletesBefore);

        // Mapped again, then the thread ends: the mapping goes with it.
        gateway.refuseMappings = false;
        QMetaObject::invokeMethod(upnp, [upnp] { upnp->setPortMap(QStringLiteral("5536")); });
        QTRY_COMPARE_WITH_TIMEOUT(reports.mapped.size(), 5, 20000);
        QVERIFY(reports.mapped.last());
        QVERIFY(gateway.mappings().contains(key));
        const int deletes = gateway.actions().count(QStringLiteral("DeletePortMapping"));
        // The thread's last act blocks on the gateway, which answers from
        // here between short waits. isFinished() would not do: it holds as
        // soon as the thread begins to end, before that last act.
        thread.quit();
        QTRY_VERIFY_WITH_TIMEOUT(thread.wait(10), 20000);
        QCOMPARE(gateway.actions().count(QStringLiteral("DeletePortMapping")), deletes + 1);
        QVERIFY(gateway.mappings().isEmpty());
        delete upnp;
    }
};

QTEST_GUILESS_MAIN(TestUpnp)
#include "tst_upnp.moc"
