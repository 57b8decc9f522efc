// The peer link against a relay stand-in over real TLS on loopback: login,
// member list and master browser, broadcast and addressed messages with
// fragments, the checks on who may send what, the frame reader, TLS
// verification, client certificates, reconnection and power events.

#include "core/DataStream.h"
#include "core/Logger.h"
#include "peer/Network.h"
#include "support/RelayServer.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString GroupId = QStringLiteral("group-4711");
const QString GroupKey = QStringLiteral("Key-7f3a-never-in-a-log");
const QRegularExpression SocketError(QStringLiteral("^Error: "));

void configure(const QString &caFile, const QString &keyFile = QString(), const QString &certFile = QString())
{
    QSettings installation(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
    installation.clear();
    installation.setValue(QLatin1String(PeerSettings::CaFileKey), caFile);
    installation.setValue(QLatin1String(PeerSettings::ReconnectDelayKey), 200);
    installation.setValue(QLatin1String(PeerSettings::WakeupDelayKey), 300);
    if (!keyFile.isEmpty())
        installation.setValue(QLatin1String(PeerSettings::ClientKeyFileKey), keyFile);
    if (!certFile.isEmpty())
        installation.setValue(QLatin1String(PeerSettings::ClientCertificateFileKey), certFile);
    installation.sync();
}

// The frames of one message id; the members' greetings travel meanwhile.
QList<RelayServer::Frame> framesOf(const RelayServer &relay, uchar id)
{
    QList<RelayServer::Frame> result;
    for (const RelayServer::Frame &frame : relay.frames()) {
        if ((frame.flags & 0x3F) == id)
            result << frame;
    }
    return result;
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.value(0).toString();
    return result;
}

} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private:
    RelayServer relay;
    std::vector<std::unique_ptr<Network>> clients;
    QString logPath;

    Network *join(const QString &groupId = GroupId, const QString &groupKey = GroupKey)
    {
        clients.push_back(std::make_unique<Network>());
        Network *network = clients.back().get();
        network->start(relay.broker(), groupId, groupKey);
        return network;
    }
    // Three members of one group; the last to join is the master browser.
    bool joinThree(Network *&a, Network *&b, Network *&c)
    {
        a = join();
        if (!QTest::qWaitFor([&] { return !a->myAddress.isNull(); }, 10000))
            return false;
        b = join();
        if (!QTest::qWaitFor([&] { return !b->myAddress.isNull(); }, 10000))
            return false;
        c = join();
        return QTest::qWaitFor(
            [&] {
                return a->masterBrowser == c->myAddress && b->masterBrowser == c->myAddress &&
                       !c->myAddress.isNull() && c->masterBrowser == c->myAddress;
            },
            10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QVERIFY2(relay.start(), qPrintable(relay.lastError()));
        configure(relay.caFile());
        logPath = QDir::temp().filePath(QStringLiteral("peer.log"));
        Logger::setLogFile(logPath);
        Logger::openLogFile();
    }

    void cleanup()
    {
        clients.clear();
        configure(relay.caFile());
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 10000);
        relay.clearFrames();
    }

    void cleanupTestCase()
    {
        // Nothing of the group's key reaches the log, neither as text nor as
        // the login bytes it makes.
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray lines = log.readAll();
        QVERIFY(lines.contains("masterbrowser is"));
        QVERIFY(!lines.contains(GroupKey.toUtf8()));
        QVERIFY(!lines.contains(Network::loginHash(GroupId, GroupKey).toHex()));
    }

    void brokerText_data()
    {
        QTest::addColumn<QString>("broker");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("no colon: 443") << "relay.example"
                                       << "relay.example" << 443;
        QTest::newRow("explicit port") << "relay.example:8443"
                                       << "relay.example" << 8443;
        QTest::newRow("colon alone: port 0") << "relay.example:"
                                             << "relay.example" << 0;
        QTest::newRow("letters: port 0") << "relay.example:abc"
                                         << "relay.example" << 0;
        QTest::newRow("beyond 16 bits: port 0") << "relay.example:70000"
                                                << "relay.example" << 0;
    }
    void brokerText()
    {
        QFETCH(QString, broker);
        QString host;
        quint16 port = 1;
        Network::splitBroker(broker, host, port);
        QTEST(host, "host");
        QTEST(int(port), "port");
    }

    void loginMembersAndMaster()
    {
        Network *early = join();
        // Written before the session is up: it must not precede the login.
        early->sendInfo(QStringLiteral("too early"));
        QTRY_VERIFY_WITH_TIMEOUT(!early->myAddress.isNull(), 10000);
        QVERIFY(!early->partnersPresent);
        QCOMPARE(early->masterBrowser, early->myAddress);

        Network *b = join();
        QSignalSpy earlyInfo(early, &Network::info);
        Network *c = join();
        Network *stranger = join(QStringLiteral("other-group"), GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!c->myAddress.isNull() && early->masterBrowser == c->myAddress &&
                                     b->masterBrowser == c->myAddress && c->masterBrowser == c->myAddress,
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!stranger->myAddress.isNull(), 10000);

        const QByteArray login = relay.loginOf(c->myAddress);
        QCOMPARE(login.size(), Network::LoginLength);
        QCOMPARE(login, QCryptographicHash::hash((GroupId + GroupKey + GroupId).toUtf8(),
                                                 QCryptographicHash::Sha256));
        QCOMPARE(relay.loginOf(early->myAddress), login);
        QVERIFY(relay.loginOf(stranger->myAddress) != login);
        for (Network *member : {early, b, c})
            QVERIFY(member->partnersPresent);
        QVERIFY(!stranger->partnersPresent);
        QCOMPARE(stranger->masterBrowser, stranger->myAddress);

        // The newcomer's greeting shows at the others; the stranger's does not.
        QTRY_VERIFY(texts(earlyInfo).filter(QStringLiteral(" is at ") + c->myAddress.toString()).size() == 1);
        QVERIFY(texts(earlyInfo).contains(QStringLiteral("Number of channel partners 3")));
        QVERIFY(texts(earlyInfo).filter(stranger->myAddress.toString()).isEmpty());
        for (const RelayServer::Frame &frame : relay.frames())
            QVERIFY(frame.payload != QByteArray("too early"));

        // A member leaving makes the new last entry the master.
        const QUuid bAddress = b->myAddress;
        clients.erase(clients.begin() + 2);
        QTRY_VERIFY_WITH_TIMEOUT(early->masterBrowser == bAddress, 10000);
        QVERIFY(early->partnersPresent);
    }

    void pathOrders_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("addressed");
        for (int kind = 0; kind < 4; ++kind) {
            QTest::addRow("order %d to all", kind) << kind << false;
            QTest::addRow("order %d to one", kind) << kind << true;
        }
    }
    void pathOrders()
    {
        QFETCH(int, kind);
        QFETCH(bool, addressed);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        using Signal = void (Network::*)(QString);
        const Signal signals_[] = {&Network::delFileReceived, &Network::delFolderReceived,
                                   &Network::newFolderReceived, &Network::markFileReceived};
        const uchar ids[] = {48, 49, 51, 52};
        QSignalSpy atB(b, signals_[kind]);
        QSignalSpy atC(c, signals_[kind]);
        const QString path = QStringLiteral("Ordner/Bericht \u00e9t\u00e9.txt");
        const QUuid destination = addressed ? c->myAddress : QUuid();
        relay.clearFrames();
        switch (kind) {
        case 0:
            a->sendDelFile(path, destination);
            break;
        case 1:
            a->sendDelFolder(path, destination);
            break;
        case 2:
            a->sendNewFolder(path, destination);
            break;
        default:
            a->sendMarkFile(path, destination);
        }
        QTRY_COMPARE(atC.count(), 1);
        QCOMPARE(atC.first().value(0).toString(), path);
        QTest::qWait(100);
        QCOMPARE(atB.count(), addressed ? 0 : 1);
        QCOMPARE(framesOf(relay, ids[kind]).size(), 1);
        const RelayServer::Frame frame = framesOf(relay, ids[kind]).first();
        QCOMPARE(frame.addressed, addressed);
        QCOMPARE(frame.flags, uchar(0xC0 | ids[kind]));
        QCOMPARE(frame.payload, path.toUtf8());
    }

    void fragments_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<QList<int>>("flags");
        QTest::newRow("empty") << 0 << QList<int>{0} << QList<int>{0xC2};
        QTest::newRow("one full fragment") << 8192 << QList<int>{8192} << QList<int>{0xC2};
        QTest::newRow("one byte more") << 8193 << QList<int>{8192, 1} << QList<int>{0x82, 0x42};
        QTest::newRow("two full") << 16384 << QList<int>{8192, 8192} << QList<int>{0x82, 0x42};
        QTest::newRow("three") << 20000 << QList<int>{8192, 8192, 3616} << QList<int>{0x82, 0x02, 0x42};
    }
    void fragments()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, lengths);
        QFETCH(QList<int>, flags);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QByteArray tree(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            tree[i] = char(i * 7 + i / 251);
        QSignalSpy request(c, &Network::treedataRequest);
        relay.clearFrames();
        a->sendUObject(a->masterBrowser, NetworkMessageId::TreeData, tree);
        QTRY_COMPARE(request.count(), 1);
        QCOMPARE(request.first().value(0).value<QUuid>(), a->myAddress);
        QCOMPARE(request.first().value(1).toByteArray(), tree);
        QList<int> seenLengths, seenFlags;
        for (const RelayServer::Frame &frame : framesOf(relay, NetworkMessageId::TreeData)) {
            QVERIFY(frame.addressed);
            QCOMPARE(frame.to, c->myAddress);
            seenLengths << frame.payload.size();
            seenFlags << frame.flags;
        }
        QCOMPARE(seenLengths, lengths);
        QCOMPARE(seenFlags, flags);

        // The master's orders go back to the peer and carry only the payload.
        QSignalSpy orders(a, &Network::treedataAvailable);
        c->sendUObject(a->myAddress, NetworkMessageId::Orders, tree);
        QTRY_COMPARE(orders.count(), 1);
        QCOMPARE(orders.first().value(0).toByteArray(), tree);
    }

    void senderChecks()
    {
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QSignalSpy ordersAtA(a, &Network::treedataAvailable);
        QSignalSpy treeAtB(b, &Network::treedataRequest);
        QSignalSpy mark(a, &Network::markFileReceived);
        const QUuid aAddress = a->myAddress;
        const QUuid master = c->myAddress;

        // Orders from a member that is not the master browser.
        b->sendUObject(a->myAddress, NetworkMessageId::Orders, QByteArray("forged orders"));
        // A tree for a member that is not the master browser.
        a->sendUObject(b->myAddress, NetworkMessageId::TreeData, QByteArray("tree"));
        // A member pretending to be the relay: own address and member list.
        b->sendBObject(NetworkMessageId::OwnAddress, QUuid::createUuid().toRfc4122());
        QByteArray list;
        DataStream out(&list, QIODevice::WriteOnly);
        out << QList<QByteArray>{QUuid::createUuid().toRfc4122(), b->myAddress.toRfc4122()};
        b->sendBObject(NetworkMessageId::MemberList, list);
        b->sendUObject(a->myAddress, NetworkMessageId::MemberList, list);
        // Then a legitimate message, so everything before it has been handled.
        b->sendMarkFile(QStringLiteral("done"), a->myAddress);
        QTRY_COMPARE(mark.count(), 1);
        QCOMPARE(ordersAtA.count(), 0);
        QCOMPARE(treeAtB.count(), 0);
        QCOMPARE(a->myAddress, aAddress);
        QCOMPARE(a->masterBrowser, master);
        QVERIFY(a->partnersPresent);

        // An addressed frame from someone outside the member list.
        QSignalSpy deleted(a, &Network::delFileReceived);
        relay.inject(aAddress, RelayServer::addressedFrame(0xC0 | 48, QUuid::createUuid(), "x"));
        relay.inject(aAddress, RelayServer::broadcastFrame(0xC0 | 48, "y"));
        QTRY_COMPARE(deleted.count(), 1);
        QCOMPARE(deleted.first().value(0).toString(), QStringLiteral("y"));
    }

    void frameReader()
    {
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->myAddress.isNull(), 10000);
        const QUuid self = a->myAddress;
        QSignalSpy info(a, &Network::info);
        QSignalSpy files(a, &Network::delFileReceived);
        QSignalSpy folders(a, &Network::delFolderReceived);

        // Two stray bytes, then a frame.
        relay.inject(self, QByteArray("\x00\x01", 2) + RelayServer::broadcastFrame(0xC0 | 32, "hello"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("hello")));
        QCOMPARE(texts(info).count(QStringLiteral("protcol error, illegal start")), 2);

        // One frame in three writes, three frames in one write.
        const QByteArray frame = RelayServer::broadcastFrame(0xC0 | 48, "split");
        relay.inject(self, frame.left(2));
        QTest::qWait(50);
        relay.inject(self, frame.mid(2, 3));
        QTest::qWait(50);
        relay.inject(self, frame.mid(5));
        relay.inject(self, RelayServer::broadcastFrame(0xC0 | 48, "one") +
                               RelayServer::broadcastFrame(0xC0 | 48, "two") +
                               RelayServer::broadcastFrame(0xC0 | 48, "three"));
        QTRY_COMPARE(files.count(), 4);
        QCOMPARE(texts(files), (QStringList{"split", "one", "two", "three"}));

        // Fragments of two messages interleaved; a stray middle fragment after
        // a completed message joins nothing.
        relay.inject(
            self,
            RelayServer::broadcastFrame(0x80 | 48, "ab") + RelayServer::broadcastFrame(0x80 | 49, "xy") +
                RelayServer::broadcastFrame(0x00 | 48, "cd") + RelayServer::broadcastFrame(0x40 | 49, "z") +
                RelayServer::broadcastFrame(0x40 | 48, "e") + RelayServer::broadcastFrame(48, "stray"));
        QTRY_COMPARE(folders.count(), 1);
        QTRY_COMPARE(files.count(), 5);
        QCOMPARE(files.last().value(0).toString(), QStringLiteral("abcde"));
        QCOMPARE(folders.first().value(0).toString(), QStringLiteral("xyz"));

        // A member list whose count promises far more entries than it holds.
        QByteArray list;
        DataStream out(&list, QIODevice::WriteOnly);
        out << quint32(0x10000000) << self.toRfc4122();
        relay.inject(self, RelayServer::broadcastFrame(0xC0 | 0, list));
        relay.inject(self, RelayServer::broadcastFrame(0xC0 | 48, "after"));
        QTRY_COMPARE(files.count(), 6);
        QCOMPARE(a->masterBrowser, self);
    }

    void oversizedMessage()
    {
        // Middle fragments without end: the joined message stops at its bound
        // instead of growing with whatever the sender keeps sending.
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->myAddress.isNull(), 10000);
        QSignalSpy files(a, &Network::delFileReceived);
        const QByteArray piece(8192, 'x');
        const QByteArray middle = RelayServer::broadcastFrame(48, piece);
        relay.inject(a->myAddress, RelayServer::broadcastFrame(0x80 | 48, piece));
        const int frames = Network::MaxMessageSize / piece.size() + 1;
        QByteArray block;
        for (int i = 0; i < 512; ++i)
            block += middle;
        for (int sent = 0; sent < frames; sent += 512) {
            relay.inject(a->myAddress, block);
            QTest::qWait(1);
        }
        relay.inject(a->myAddress, RelayServer::broadcastFrame(0x40 | 48, piece) +
                                       RelayServer::broadcastFrame(0xC0 | 48, "after"));
        QTRY_COMPARE_WITH_TIMEOUT(files.count(), 1, 60000);
        QCOMPARE(files.first().value(0).toString(), QStringLiteral("after"));
    }

    void tlsVerification_data()
    {
        QTest::addColumn<QStringList>("dnsNames");
        QTest::addColumn<bool>("trustAuthority");
        QTest::newRow("certificate for another host") << QStringList{"relay.invalid"} << true;
        QTest::newRow("authority not trusted") << QStringList{"localhost"} << false;
    }
    void tlsVerification()
    {
        QFETCH(QStringList, dnsNames);
        QFETCH(bool, trustAuthority);
        RelayServer other;
        RelayServer::Options options;
        options.dnsNames = dnsNames;
        options.ipAddresses.clear();
        QVERIFY2(other.start(options), qPrintable(other.lastError()));
        configure(trustAuthority ? other.caFile() : QString());
        Network network;
        QSignalSpy info(&network, &Network::info);
        network.start(other.broker(), GroupId, GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(QStringLiteral("SSL Error: ")).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(SocketError).isEmpty(), 10000);
        QVERIFY(!texts(info).contains(QStringLiteral("Encrypted connection is open")));
        QVERIFY(other.members().isEmpty());
        QVERIFY(network.myAddress.isNull());
    }

    void clientCertificate()
    {
        RelayServer strict;
        RelayServer::Options options;
        options.requireClientCertificate = true;
        QVERIFY2(strict.start(options), qPrintable(strict.lastError()));

        // Without the key setting no certificate goes out, and this relay refuses.
        configure(strict.caFile(), QString(), strict.clientCertificateFile());
        {
            Network network;
            QSignalSpy info(&network, &Network::info);
            network.start(strict.broker(), GroupId, GroupKey);
            QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(SocketError).isEmpty(), 10000);
            QVERIFY(strict.members().isEmpty());
        }

        configure(strict.caFile(), strict.clientKeyFile(), strict.clientCertificateFile());
        Network network;
        QSignalSpy info(&network, &Network::info);
        network.start(strict.broker(), GroupId, GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!network.myAddress.isNull(), 10000);
        QCOMPARE(strict.members(), QList<QUuid>{network.myAddress});
        const QStringList lines = texts(info);
        QVERIFY(lines.contains(QStringLiteral("Encrypted connection is open")));
        QVERIFY(lines.contains(QStringLiteral("CommonName: localhost")));
        QVERIFY(lines.contains(QStringLiteral("Signed by: Relay Test Authority")));
        QVERIFY(!lines.filter(QRegularExpression(QStringLiteral("^Used Bits: [1-9]"))).isEmpty());
    }

    void reconnectAfterRelayDrop()
    {
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        const QUuid before = a->myAddress;
        QSignalSpy info(a, &Network::info);
        QSignalSpy sendReset(a, &Network::sendFileUpdate);
        relay.dropAll();
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(QStringLiteral("Disconnected from")).isEmpty(), 10000);
        QVERIFY(!sendReset.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->myAddress != before &&
                                     a->partnersPresent && a->masterBrowser == relay.members().last(),
                                 10000);
        // One retry per failure, not one per signal of the failure.
        QCOMPARE(texts(info).count(QStringLiteral("connecting..")), 1);
    }

    void livesOnJobThread()
    {
        // As the engine runs it: made, started and deleted on the job's thread.
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->myAddress.isNull(), 10000);
        QThread job;
        QObject anchor;
        anchor.moveToThread(&job);
        Network *remote = nullptr;
        connect(&job, &QThread::started, &anchor, [&] {
            remote = new Network();
            remote->start(relay.broker(), GroupId, GroupKey);
        });
        connect(
            &job, &QThread::finished, &anchor, [&] { delete remote; }, Qt::DirectConnection);
        QSignalSpy greeted(a, &Network::info);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(a->partnersPresent, 10000);
        QTRY_VERIFY(!texts(greeted).filter(QStringLiteral(" is at ")).isEmpty());
        QSignalSpy deleted(a, &Network::delFileReceived);
        QMetaObject::invokeMethod(&anchor,
                                  [&] { remote->sendDelFile(QStringLiteral("from the job"), QUuid()); });
        QTRY_COMPARE(deleted.count(), 1);
        job.quit();
        QVERIFY(job.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!a->partnersPresent, 10000);
    }

    void sleepAndWakeUp()
    {
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        a->onPowerChanged(APMState::Suspend);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 2, 10000);
        QVERIFY(!a->partnersPresent);
        // Asleep: the usual retry after the disconnection does not come.
        QTest::qWait(600);
        QCOMPARE(relay.members().size(), 2);
        a->onPowerChanged(APMState::Resume);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->partnersPresent, 10000);

        // A wake-up while connected changes nothing.
        const QUuid address = a->myAddress;
        a->onPowerChanged(APMState::Resume);
        QTest::qWait(600);
        QCOMPARE(a->myAddress, address);
        QCOMPARE(relay.members().size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
