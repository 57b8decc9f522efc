// Refused incoming files under a running GUI: a peer can make the link
// refuse files as fast as it sends announcements, so a refusal never opens a
// box; the job page gets one plain notice per burst, with the count and the
// peer's name as text.

#include "core/DataStream.h"
#include "peer/Network.h"
#include "support/RelayServer.h"
#include "support/TreeFixture.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

class TestNetworkRefusal : public QObject
{
    Q_OBJECT

private slots:
    void refusalsOpenNoBox_data()
    {
        QTest::addColumn<int>("slices");
        QTest::newRow("all at once") << 1;
        // A burst that takes longer to arrive (or to handle, on a busy
        // machine) than the quiet window is still one burst.
        QTest::newRow("longer than the window") << 4;
    }

    void refusalsOpenNoBox()
    {
        QFETCH(int, slices);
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
        network.setRootFolder(root.root());
        network.start(relay.broker(), QStringLiteral("g"), QStringLiteral("k"));
        QTRY_VERIFY_WITH_TIMEOUT(!network.ownAddress().isNull(), 10000);

        int boxes = 0;
        QTimer probe;
        probe.setInterval(10);
        connect(&probe, &QTimer::timeout, this, [&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *box = qobject_cast<QMessageBox *>(widget)) {
                    ++boxes;
                    box->done(QMessageBox::Yes);
                    box->deleteLater();
                }
            }
        });
        probe.start();

        QSignalSpy notices(&network, &Network::notice);
        QByteArray bytes;
        const int count = 2000;
        for (int i = 0; i < count; ++i) {
            NetworkObject object;
            object.name = QStringLiteral("<b>bold</b>/../../escape%1.txt").arg(i);
            object.modified = QDateTime::currentDateTimeUtc();
            object.size = 3;
            object.id = NetworkObject::newId();
            QByteArray payload;
            DataStream out(&payload, QIODevice::WriteOnly);
            out << object;
            bytes += RelayServer::broadcastFrame(0xC0 | NetworkMessageId::FileAnnounce, payload) +
                     RelayServer::broadcastFrame(0xFF, object.id + "abc");
        }
        const int step = bytes.size() / slices;
        for (int i = 0; i < slices; ++i) {
            relay.inject(network.ownAddress(), bytes.mid(i * step, i + 1 < slices ? step : -1));
            if (i + 1 < slices)
                QTest::qWait(Network::RefusalBurstWindow * 6 / 10);
        }
        QTRY_COMPARE_WITH_TIMEOUT(notices.count(), 1, 20000);
        QTest::qWait(Network::RefusalBurstWindow + 500);
        QCOMPARE(notices.count(), 1);
        QCOMPARE(boxes, 0);
        QCOMPARE(notices.first().value(0).toString(),
                 QStringLiteral("%1 received files were refused, the first: "
                                "<b>bold</b>/../../escape0.txt (the name leaves the folder)")
                     .arg(count));
        QVERIFY(!QFileInfo::exists(QFileInfo(root.root()).path() + "/escape0.txt"));
    }
};

QTEST_MAIN(TestNetworkRefusal)
#include "tst_networkrefusal.moc"
