// logind's sleep signal against a private D-Bus daemon standing in for the
// system bus: a client that owns org.freedesktop.login1 and one that only
// pretends to be logind.

#include "platform/PowerEvents.h"

#include <QtTest>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

namespace {

// Starts a private dbus-daemon and checks which PrepareForSleep signals PowerEvents passes on as
// suspending and resumed. The daemon's printed address is kept in busAddress, and the first test
// opens three named connections to it: one that takes logind's name, one that does not, and one
// handed to PowerEvents. Both senders go through the function below, so their messages are alike
// except for the sender. The second test gives PowerEvents a connection that could not be made.
void sendPrepareForSleep(QDBusConnection &connection, bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << start;
    QVERIFY(connection.send(signal));
}

} // namespace

class TestPowerEvents : public QObject
{
    Q_OBJECT

    QProcess daemon;
    QString busAddress;

private slots:
    void initTestCase()
    {
        // With --nofork the daemon stays this QProcess's own child, so terminate() reaches it
        // later; the address arrives on its standard output, which waitForReadyRead watches.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
            QSKIP("no dbus-daemon to stand in for the system bus");
        busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
        QVERIFY(!busAddress.isEmpty());
    }

    void cleanupTestCase()
    {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            daemon.waitForFinished(5000);
        }
    }

    void onlyLogindIsHeard()
    {
        QDBusConnection logind = QDBusConnection::connectToBus(busAddress, "logind");
        QVERIFY(logind.isConnected());
        QVERIFY(logind.registerService("org.freedesktop.login1"));
        // Another connection name gives another connection with its own unique bus name; using
        // "logind" again would return the connection that owns the service.
        QDBusConnection intruder = QDBusConnection::connectToBus(busAddress, "intruder");
        QDBusConnection system = QDBusConnection::connectToBus(busAddress, "system");
        QVERIFY(intruder.isConnected() && system.isConnected());

        PowerEvents events(system);
        QVERIFY(events.isListening());
        // A call on the object's connection returns only after the bus has
        // taken the subscription sent before it.
        QCOMPARE(system.interface()->serviceOwner("org.freedesktop.login1").value(), logind.baseService());
        QStringList seen;
        connect(&events, &PowerEvents::suspending, [&] { seen << "suspending"; });
        connect(&events, &PowerEvents::resumed, [&] { seen << "resumed"; });

        sendPrepareForSleep(intruder, true);
        sendPrepareForSleep(logind, true);
        QTRY_COMPARE(seen, QStringList{"suspending"});
        sendPrepareForSleep(intruder, false);
        sendPrepareForSleep(logind, false);
        QTRY_COMPARE(seen, (QStringList{"suspending", "resumed"}));
        sendPrepareForSleep(intruder, true);
        // There is nothing to poll for when no signal is expected, so the event loop runs for 200
        // ms before the list is compared again.
        QTest::qWait(200);
        QCOMPARE(seen, (QStringList{"suspending", "resumed"}));

        QDBusConnection::disconnectFromBus("logind");
        QDBusConnection::disconnectFromBus("intruder");
        QDBusConnection::disconnectFromBus("system");
    }

    void noBusReportsNothing()
    {
        QDBusConnection none =
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tandrel-bus"), "none");
        QVERIFY(!none.isConnected());
        PowerEvents events(none);
        QVERIFY(!events.isListening());
        QDBusConnection::disconnectFromBus("none");
    }
};

QTEST_GUILESS_MAIN(TestPowerEvents)
#include "tst_powerevents.moc"
