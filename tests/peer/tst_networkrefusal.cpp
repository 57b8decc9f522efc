// The user sees a refused incoming file: a peer's name that leaves the root
// folder brings up the critical box on the GUI thread, with the
// application's name in its title, the offending path and a single Yes
// button; the link itself never waits for the answer.

#include "core/DataStream.h"
#include "peer/Network.h"
#include "support/RelayServer.h"
#include "support/TreeFixture.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

class TestNetworkRefusal : public QObject
{
    Q_OBJECT

private slots:
    void refusalShownToTheUser()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        RelayServer relay;
        QVERIFY2(relay.start(), qPrintable(relay.lastError()));
        QSettings installation(QSettings::IniFormat, QSettings::UserScope,
                               QCoreApplication::organizationName(), QCoreApplication::applicationName());
        installation.setValue(QLatin1String(PeerSettings::CaFileKey), relay.caFile());
        installation.sync();

        TreeFixture root;
        Network network;
        network.rootDir = root.root();
        network.start(relay.broker(), QStringLiteral("g"), QStringLiteral("k"));
        QTRY_VERIFY_WITH_TIMEOUT(!network.myAddress.isNull(), 10000);

        NetworkObject object;
        object.name = QStringLiteral("../escape.txt");
        object.modified = QDateTime::currentDateTimeUtc();
        object.size = 3;
        object.id = NetworkObject::newId();
        QByteArray payload;
        DataStream out(&payload, QIODevice::WriteOnly);
        out << object;

        QString title, text;
        QList<QMessageBox::StandardButton> buttons;
        bool refusedBeforeBox = false;
        QSignalSpy info(&network, &Network::info);
        // The box runs its own loop; this timer fires inside it.
        QTimer probe;
        probe.setInterval(20);
        connect(&probe, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            for (QAbstractButton *button : box->buttons())
                buttons << box->standardButton(button);
            refusedBeforeBox = !info.isEmpty();
            box->button(QMessageBox::Yes)->click();
        });
        probe.start();
        relay.inject(network.myAddress,
                     RelayServer::broadcastFrame(0xC0 | NetworkMessageId::FileAnnounce, payload) +
                         RelayServer::broadcastFrame(0xFF, object.id + "abc"));
        QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), 10000);
        QCOMPARE(title, QStringLiteral("Tandrel Problem"));
        QCOMPARE(text, QStringLiteral("illegal write to") + QFileInfo(root.root()).path() + "/escape.txt");
        QCOMPARE(buttons, QList<QMessageBox::StandardButton>{QMessageBox::Yes});
        QVERIFY(refusedBeforeBox);
        QVERIFY(!QFileInfo::exists(QFileInfo(root.root()).path() + "/escape.txt"));
    }
};

QTEST_MAIN(TestNetworkRefusal)
#include "tst_networkrefusal.moc"
