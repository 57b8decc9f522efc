// Power notifications and window docking. The logind path runs against a
// private D-Bus daemon that stands in for the system bus.

#include "app/AdvancedPowerManagement.h"
#include "app/Docking.h"
#include "core/SyncEntry.h"

#include <QtTest>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMainWindow>
#include <QProcess>
#include <QThread>

Q_DECLARE_METATYPE(QList<APMState>)

namespace {

// Stands in for an engine: receives the states on its own thread.
class Receiver : public QObject
{
    Q_OBJECT

public:
    QList<APMState> states;
    QList<QThread *> threads;

public slots:
    void onPowerChanged(APMState state)
    {
        states.append(state);
        threads.append(QThread::currentThread());
    }
};

void sendPrepareForSleep(QDBusConnection &connection, bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << start;
    QVERIFY(connection.send(signal));
}

} // namespace

class TestPower : public QObject
{
    Q_OBJECT

    QProcess daemon;
    QString busAddress;

private slots:
    void initTestCase()
    {
        registerSyncTypes();
        // The private daemon becomes "the system bus" before anything asks for one.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
            QSKIP("no dbus-daemon to stand in for the system bus");
        busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
        QVERIFY(!busAddress.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
    }

    void cleanupTestCase()
    {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            daemon.waitForFinished(5000);
        }
    }

    void everyEventIsOneQueuedSignal_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QList<APMState>>("expected");
        QTest::newRow("two suspends in a row give two signals")
            << "ss" << QList<APMState>{APMState::Suspend, APMState::Suspend};
        QTest::newRow("a resume without a suspend is signalled") << "r" << QList<APMState>{APMState::Resume};
        QTest::newRow("sleep and wake-up in order")
            << "srsr"
            << QList<APMState>{APMState::Suspend, APMState::Resume, APMState::Suspend, APMState::Resume};
    }

    // The engines live on their own threads: the state must survive the
    // queued hop, which needs the registered type.
    void everyEventIsOneQueuedSignal()
    {
        QFETCH(QString, events);
        QFETCH(QList<APMState>, expected);

        AdvancedPowerManagement power;
        QThread thread;
        Receiver receiver;
        receiver.moveToThread(&thread);
        connect(&power, &AdvancedPowerManagement::powerChanged, &receiver, &Receiver::onPowerChanged);
        thread.start();

        for (QChar event : events)
            event == 's' ? power.emitSuspend() : power.emitResume();

        // A queued call behind the signals: once it has run, all have arrived.
        QMetaObject::invokeMethod(
            &receiver, [] {}, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        QCOMPARE(receiver.states, expected);
        for (QThread *t : receiver.threads)
            QCOMPARE(t, &thread);
    }

    // The window's object follows the system bus on its own.
    void logindSleepBecomesPowerChanged()
    {
        QDBusConnection logind = QDBusConnection::connectToBus(busAddress, "logind");
        QVERIFY(logind.isConnected());
        QVERIFY(logind.registerService("org.freedesktop.login1"));

        AdvancedPowerManagement power;
        QVERIFY(power.isListening());
        // A call on the object's own connection returns only after the bus
        // has taken the subscription sent before it, and names the owner
        // that the signals must come from.
        QDBusConnection system = QDBusConnection::systemBus();
        QCOMPARE(system.interface()->serviceOwner("org.freedesktop.login1").value(), logind.baseService());
        QSignalSpy spy(&power, &AdvancedPowerManagement::powerChanged);
        // One at a time: each signal is seen before the next one goes.
        sendPrepareForSleep(logind, true);
        QTRY_COMPARE(spy.count(), 1);
        sendPrepareForSleep(logind, false);
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<APMState>(), APMState::Suspend);
        QCOMPARE(spy.at(1).at(0).value<APMState>(), APMState::Resume);
        QDBusConnection::disconnectFromBus("logind");
    }

    void dockingHidesAndRestores_data()
    {
        QTest::addColumn<Qt::WindowState>("before");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("a window minimised while maximised comes back normal") << Qt::WindowMaximized << true;
        QTest::newRow("a full-screen window comes back normal") << Qt::WindowFullScreen << true;
        QTest::newRow("a normal window") << Qt::WindowNoState << true;
        QTest::newRow("restore of a window that is not hidden") << Qt::WindowMaximized << false;
    }

    void dockingHidesAndRestores()
    {
        QFETCH(Qt::WindowState, before);
        QFETCH(bool, hidden);
        QMainWindow window;
        window.resize(300, 200);
        window.setWindowState(before);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Docking docking(&window);

        if (hidden) {
            window.setWindowState(window.windowState() | Qt::WindowMinimized);
            docking.hide();
            QVERIFY(!window.isVisible());
        }
        // Meanwhile the user works in another window.
        QMainWindow other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());

        docking.restore();
        QVERIFY(window.isVisible());
        QCOMPARE(window.windowState(), Qt::WindowNoState);
        QTRY_VERIFY(window.isActiveWindow());
    }
};

QTEST_MAIN(TestPower)
#include "tst_power.moc"
