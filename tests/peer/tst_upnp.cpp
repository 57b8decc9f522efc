// The port mapper's paths that need no gateway: removal before any mapping,
// the end of its thread without a mapping, and a mapping attempt on a
// computer without any address but loopback. Discovery sends multicast, so
// that attempt runs only in a network namespace of its own, made by the test
// around a second run of this program; nothing leaves it.

#include "peer/UPNP.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {
const char NamespaceMark[] = "TANDREL_UPNP_IN_NAMESPACE";

bool onlyLoopback()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!(interface.flags() & QNetworkInterface::IsLoopBack))
            return false;
    }
    return true;
}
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
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QLatin1String(NamespaceMark), QStringLiteral("1"));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QStringLiteral("unshare"),
                        {QStringLiteral("--net"), QCoreApplication::applicationFilePath(),
                         QStringLiteral("mappingWithoutGateway")});
            if (!child.waitForStarted(10000))
                QSKIP("unshare is not available");
            QVERIFY(child.waitForFinished(60000));
            const QByteArray output = child.readAll();
            if (output.contains("unshare failed"))
                QSKIP("no network namespace can be made here");
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
            QVERIFY2(output.contains("PASS   : TestUpnp::mappingWithoutGateway()"), output.constData());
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
};

QTEST_GUILESS_MAIN(TestUpnp)
#include "tst_upnp.moc"
