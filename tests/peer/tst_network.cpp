// The peer link against a relay stand-in over real TLS on loopback: login,
// member list and master browser, broadcast and addressed messages with
// fragments, the checks on who may send what (forged member lists, orders
// nobody asked for, unsafe path orders), the frame reader and its bounds,
// TLS verification, client certificates, reconnection, restarts and power
// events.

#include "core/DataStream.h"
#include "core/Logger.h"
#include "peer/Network.h"
#include "support/RawMember.h"
#include "support/RelayServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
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
    installation.setValue(QLatin1String(PeerSettings::SleepGuardDelayKey), 1500);
    installation.setValue(QLatin1String(PeerSettings::OrdersTimeoutKey), 1500);
    if (!keyFile.isEmpty())
        installation.setValue(QLatin1String(PeerSettings::ClientKeyFileKey), keyFile);
    if (!certFile.isEmpty())
        installation.setValue(QLatin1String(PeerSettings::ClientCertificateFileKey), certFile);
    installation.sync();
}

// One delay of the installation settings for the links made after it, for
// the tests whose timers must not fire while something else is awaited;
// cleanup() sets the usual ones again.
void setDelay(const char *key, int milliseconds)
{
    QSettings installation(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
    installation.setValue(QLatin1String(key), milliseconds);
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

QByteArray broadcast(uchar flags, const QByteArray &payload)
{
    return RelayServer::broadcastFrame(flags, payload);
}

} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private:
    RelayServer relay;
    std::vector<std::unique_ptr<Network>> clients;
    QString logPath;

    int logLines(const QByteArray &text) const
    {
        QFile log(logPath);
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        return log.readAll().count(text);
    }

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
        if (!QTest::qWaitFor([&] { return !a->ownAddress().isNull(); }, 10000))
            return false;
        b = join();
        if (!QTest::qWaitFor([&] { return !b->ownAddress().isNull(); }, 10000))
            return false;
        c = join();
        return QTest::qWaitFor(
            [&] {
                return a->masterBrowser() == c->ownAddress() && b->masterBrowser() == c->ownAddress() &&
                       !c->ownAddress().isNull() && c->masterBrowser() == c->ownAddress();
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
        QTRY_VERIFY_WITH_TIMEOUT(!early->ownAddress().isNull(), 10000);
        QVERIFY(!early->partnersPresent());
        QCOMPARE(early->masterBrowser(), early->ownAddress());

        Network *b = join();
        // Logged in one after the other, so that the last is known.
        QTRY_VERIFY_WITH_TIMEOUT(!b->ownAddress().isNull(), 10000);
        QSignalSpy earlyInfo(early, &Network::info);
        Network *c = join();
        Network *stranger = join(QStringLiteral("other-group"), GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!c->ownAddress().isNull() && early->masterBrowser() == c->ownAddress() &&
                                     b->masterBrowser() == c->ownAddress() &&
                                     c->masterBrowser() == c->ownAddress(),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!stranger->ownAddress().isNull(), 10000);

        const QByteArray login = relay.loginOf(c->ownAddress());
        QCOMPARE(login.size(), Network::LoginLength);
        QCOMPARE(login, QCryptographicHash::hash((GroupId + GroupKey + GroupId).toUtf8(),
                                                 QCryptographicHash::Sha256));
        QCOMPARE(relay.loginOf(early->ownAddress()), login);
        QVERIFY(relay.loginOf(stranger->ownAddress()) != login);
        for (Network *member : {early, b, c})
            QVERIFY(member->partnersPresent());
        QVERIFY(!stranger->partnersPresent());
        QCOMPARE(stranger->masterBrowser(), stranger->ownAddress());

        // The newcomer's greeting shows at the others; the stranger's does not.
        QTRY_VERIFY(texts(earlyInfo).filter(QStringLiteral(" is at ") + c->ownAddress().toString()).size() ==
                    1);
        QVERIFY(texts(earlyInfo).contains(QStringLiteral("Number of channel partners 3")));
        QVERIFY(texts(earlyInfo).filter(stranger->ownAddress().toString()).isEmpty());
        for (const RelayServer::Frame &frame : relay.frames())
            QVERIFY(frame.payload != QByteArray("too early"));

        // A member leaving makes the new last entry the master.
        const QUuid bAddress = b->ownAddress();
        clients.erase(clients.begin() + 2);
        QTRY_VERIFY_WITH_TIMEOUT(early->masterBrowser() == bAddress, 10000);
        QVERIFY(early->partnersPresent());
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
        // A mark to the whole group is told apart from one to this member.
        const Signal signals_[] = {&Network::delFileReceived, &Network::delFolderReceived,
                                   &Network::newFolderReceived,
                                   addressed ? &Network::markFileReceived : &Network::groupMarkReceived};
        const uchar ids[] = {48, 49, 51, 52};
        QSignalSpy atB(b, signals_[kind]);
        QSignalSpy atC(c, signals_[kind]);
        const QString path = QStringLiteral("Ordner/Bericht \u00e9t\u00e9.txt");
        const QUuid destination = addressed ? c->ownAddress() : QUuid();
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
        if (addressed) {
            // A later broadcast of the sender has reached B: the order would have too.
            QSignalSpy info(b, &Network::info);
            a->sendInfo(QStringLiteral("sync"));
            QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
            QCOMPARE(atB.count(), 0);
        } else {
            QTRY_COMPARE(atB.count(), 1);
        }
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
        a->sendUObject(a->masterBrowser(), NetworkMessageId::TreeData, tree);
        QTRY_COMPARE(request.count(), 1);
        QCOMPARE(request.first().value(0).value<QUuid>(), a->ownAddress());
        QCOMPARE(request.first().value(1).toByteArray(), tree);
        QList<int> seenLengths, seenFlags;
        for (const RelayServer::Frame &frame : framesOf(relay, NetworkMessageId::TreeData)) {
            QVERIFY(frame.addressed);
            QCOMPARE(frame.to, c->ownAddress());
            seenLengths << frame.payload.size();
            seenFlags << frame.flags;
        }
        QCOMPARE(seenLengths, lengths);
        QCOMPARE(seenFlags, flags);

        // The master's orders go back to the peer and carry only the payload.
        QSignalSpy orders(a, &Network::treedataAvailable);
        c->sendUObject(a->ownAddress(), NetworkMessageId::Orders, tree);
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
        const QUuid aAddress = a->ownAddress();
        const QUuid master = c->ownAddress();

        // Orders from a member that is not the master browser.
        b->sendUObject(a->ownAddress(), NetworkMessageId::Orders, QByteArray("forged orders"));
        // A tree for a member that is not the master browser.
        a->sendUObject(b->ownAddress(), NetworkMessageId::TreeData, QByteArray("tree"));
        // A member pretending to be the relay: own address and member list.
        b->sendBObject(NetworkMessageId::OwnAddress, QUuid::createUuid().toRfc4122());
        QByteArray list;
        DataStream out(&list, QIODevice::WriteOnly);
        out << QList<QByteArray>{QUuid::createUuid().toRfc4122(), b->ownAddress().toRfc4122()};
        b->sendBObject(NetworkMessageId::MemberList, list);
        b->sendUObject(a->ownAddress(), NetworkMessageId::MemberList, list);
        // Then a legitimate message, so everything before it has been handled.
        b->sendMarkFile(QStringLiteral("done"), a->ownAddress());
        QTRY_COMPARE(mark.count(), 1);
        QCOMPARE(ordersAtA.count(), 0);
        QCOMPARE(treeAtB.count(), 0);
        QCOMPARE(a->ownAddress(), aAddress);
        QCOMPARE(a->masterBrowser(), master);
        QVERIFY(a->partnersPresent());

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
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        const QUuid self = a->ownAddress();
        QSignalSpy info(a, &Network::info);
        QSignalSpy files(a, &Network::delFileReceived);
        QSignalSpy folders(a, &Network::delFolderReceived);

        // Stray bytes, then a frame: one notice for the run, with its length.
        relay.inject(self, QByteArray("\x00\x01", 2) + RelayServer::broadcastFrame(0xC0 | 32, "hello"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("hello")));
        QCOMPARE(texts(info).filter(QStringLiteral("protcol error")),
                 QStringList{"protcol error, illegal start: 2 bytes skipped"});
        info.clear();
        QByteArray garbage(200000, '\x01');
        relay.inject(self, garbage.left(70000));
        QTest::qWait(50);
        relay.inject(self, garbage.mid(70000) + RelayServer::broadcastFrame(0xC0 | 32, "after garbage"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("after garbage")));
        QCOMPARE(texts(info).filter(QStringLiteral("protcol error")),
                 QStringList{"protcol error, illegal start: 200000 bytes skipped"});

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

        // Fragments of two messages interleaved; stray middle and last
        // fragments after a completed message join nothing and are no
        // message of their own.
        relay.inject(self, broadcast(0x80 | 48, "ab") + broadcast(0x80 | 49, "xy") +
                               broadcast(0x00 | 48, "cd") + broadcast(0x40 | 49, "z") +
                               broadcast(0x40 | 48, "e") + broadcast(48, "stray") +
                               broadcast(0x40 | 48, "stray-last") + broadcast(0x40 | 49, "other-last") +
                               broadcast(0xC0 | 49, "marker"));
        QTRY_COMPARE(folders.count(), 2);
        QCOMPARE(files.count(), 5);
        QCOMPARE(files.last().value(0).toString(), QStringLiteral("abcde"));
        QCOMPARE(texts(folders), (QStringList{"xyz", "marker"}));

        // Another member's text reaches the page cut to a line's length.
        info.clear();
        const QByteArray longText(1024 * 1024, 'w');
        for (int at = 0; at < longText.size(); at += 8192) {
            const uchar flags = uchar((at == 0 ? 0x80 : 0) | (at + 8192 >= longText.size() ? 0x40 : 0) | 32);
            relay.inject(self, broadcast(flags, longText.mid(at, 8192)));
        }
        QTRY_COMPARE(info.count(), 1);
        QCOMPARE(texts(info).first(),
                 QString(Network::MaxInfoText, QLatin1Char('w')) + QStringLiteral("..."));

        // A member list whose count promises far more entries than it holds.
        QByteArray list;
        DataStream out(&list, QIODevice::WriteOnly);
        out << quint32(0x10000000) << self.toRfc4122();
        relay.inject(self, RelayServer::broadcastFrame(0xC0 | 0, list));
        relay.inject(self, RelayServer::broadcastFrame(0xC0 | 48, "after"));
        QTRY_COMPARE(files.count(), 6);
        QCOMPARE(a->masterBrowser(), self);
    }

    void oversizedMessage()
    {
        // Middle fragments without end: the joined message stops at its bound
        // instead of growing with whatever the sender keeps sending.
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        QSignalSpy files(a, &Network::delFileReceived);
        const QByteArray piece(8192, 'x');
        const QByteArray middle = RelayServer::broadcastFrame(48, piece);
        relay.inject(a->ownAddress(), RelayServer::broadcastFrame(0x80 | 48, piece));
        const int frames = int(Network::MaxPendingFragmentBytes / piece.size()) + 1;
        QByteArray block;
        for (int i = 0; i < 512; ++i)
            block += middle;
        for (int sent = 0; sent < frames; sent += 512) {
            relay.inject(a->ownAddress(), block);
            QTest::qWait(1);
        }
        relay.inject(a->ownAddress(), RelayServer::broadcastFrame(0x40 | 48, piece) +
                                          RelayServer::broadcastFrame(0xC0 | 48, "after"));
        QTRY_COMPARE_WITH_TIMEOUT(files.count(), 1, 60000);
        QCOMPARE(files.first().value(0).toString(), QStringLiteral("after"));
    }

    void fragmentsPerSender()
    {
        // Two members send the master browser trees under one message id at
        // once; each is joined from its own sender's fragments.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QSignalSpy request(c, &Network::treedataRequest);
        const QByteArray treeA = QByteArray(9000, 'a'), treeB = QByteArray(9000, 'b');
        auto piece = [&](uchar flags, Network *from, const QByteArray &bytes) {
            return RelayServer::addressedFrame(flags | NetworkMessageId::TreeData, from->ownAddress(), bytes);
        };
        relay.inject(c->ownAddress(), piece(0x80, a, treeA.left(8192)) + piece(0x80, b, treeB.left(8192)) +
                                          piece(0x40, a, treeA.mid(8192)) + piece(0x40, b, treeB.mid(8192)));
        QTRY_COMPARE(request.count(), 2);
        QCOMPARE(request.at(0).value(0).value<QUuid>(), a->ownAddress());
        QCOMPARE(request.at(0).value(1).toByteArray(), treeA);
        QCOMPARE(request.at(1).value(0).value<QUuid>(), b->ownAddress());
        QCOMPARE(request.at(1).value(1).toByteArray(), treeB);
        QCOMPARE(c->pendingFragmentBytes(), 0);
    }

    void fragmentBoundOverAll()
    {
        // What all senders hold in fragments is bounded together, over all
        // their message ids, and each sender holds at most its share: one
        // member that never ends its message leaves room for another's tree.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        const qint64 limit = 4 * 1024 * 1024;
        c->setFragmentLimit(limit);
        QSignalSpy request(c, &Network::treedataRequest);
        QSignalSpy info(c, &Network::info);
        auto piece = [&](uchar flags, uchar id, Network *from, const QByteArray &bytes) {
            return RelayServer::addressedFrame(flags | id, from->ownAddress(), bytes);
        };
        const QByteArray part(8192, 'p');
        QByteArray unended = piece(0x80, 2, a, part);
        for (int i = 0; i < 510; ++i)
            unended += piece(0x00, 2, a, part);
        relay.inject(c->ownAddress(), unended + piece(0xC0, 32, a, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QVERIFY2(c->pendingFragmentBytes() <= limit / 2,
                 qPrintable(QString::number(c->pendingFragmentBytes())));
        // B's tree of three pieces arrives whole; A's message, cut at its
        // share, never does.
        const QByteArray tree(20000, 't');
        b->sendUObject(c->ownAddress(), NetworkMessageId::TreeData, tree);
        QTRY_COMPARE(request.count(), 1);
        QCOMPARE(request.first().value(0).value<QUuid>(), b->ownAddress());
        QCOMPARE(request.first().value(1).toByteArray(), tree);
        relay.inject(c->ownAddress(), piece(0x40, 2, a, "end") + piece(0xC0, 32, a, "sync again"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync again")));
        QCOMPARE(request.count(), 1);
        QVERIFY(c->pendingFragmentBytes() <= limit / 2);
    }

    void largeTreeInALargerGroup()
    {
        // Members that have spoken but hold nothing make no one's share
        // smaller: a tree of more than the bound over the members reaches
        // the master browser while no one else holds a message.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        Network *d = join();
        QTRY_VERIFY_WITH_TIMEOUT(!d->ownAddress().isNull() && a->masterBrowser() == d->ownAddress() &&
                                     b->masterBrowser() == d->ownAddress() &&
                                     c->masterBrowser() == d->ownAddress(),
                                 10000);
        const qint64 limit = 4 * 1024 * 1024;
        d->setFragmentLimit(limit);
        QSignalSpy request(d, &Network::treedataRequest);
        QSignalSpy info(d, &Network::info);
        for (Network *member : {a, b, c})
            member->sendUObject(d->ownAddress(), NetworkMessageId::InfoText, "spoken");
        QTRY_COMPARE(texts(info).count(QStringLiteral("spoken")), 3);
        const QByteArray tree(int(limit / 3), 't');
        a->sendUObject(d->ownAddress(), NetworkMessageId::TreeData, tree);
        QTRY_COMPARE_WITH_TIMEOUT(request.count(), 1, 10000);
        QCOMPARE(request.first().value(1).toByteArray(), tree);
    }

    void tinyFragmentsFromManyMembers()
    {
        // The relay names hundreds of made-up members and sends a 1-byte
        // first fragment from each on every id: the link keeps a bounded
        // number of them, and the work for each does not grow with what is
        // pending (a walk of every pending message per fragment took 78 s
        // for as many; the bound here is far below that).
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        const int members = 404;
        QList<QUuid> made;
        for (int i = 0; i < members; ++i)
            made << QUuid::createUuid();
        relay.inject(a->ownAddress(),
                     broadcast(0xC0 | NetworkMessageId::MemberList,
                               RelayServer::memberListPayload(made + QList<QUuid>{a->ownAddress()})));
        QByteArray bytes;
        for (int id = 0; id < 62; ++id) {
            for (const QUuid &member : qAsConst(made))
                bytes += RelayServer::addressedFrame(0x80 | id, member, "x");
        }
        QSignalSpy info(a, &Network::info);
        QElapsedTimer took;
        took.start();
        relay.inject(a->ownAddress(), bytes + broadcast(0xC0 | 32, "sync"));
        QTRY_VERIFY_WITH_TIMEOUT(texts(info).contains(QStringLiteral("sync")), 30000);
        QVERIFY(texts(info).contains(QStringLiteral("Number of channel partners %1").arg(members + 1)));
        QVERIFY2(a->pendingMessages() <= Network::MaxPendingMessages,
                 qPrintable(QString::number(a->pendingMessages())));
        qInfo("%d fragments handled in %lld ms", members * 62, took.elapsed());
    }

    void broadcastMessagesDoNotMix()
    {
        // Broadcast frames name no sender: two texts that overlap cannot be
        // told apart, so neither is taken with pieces of the other; a text
        // after them is.
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        QSignalSpy info(a, &Network::info);
        const QByteArray first = QByteArray(8192, 'a') + "end of a",
                         second = QByteArray(8192, 'b') + "end of b";
        auto frame = [](uchar flags, const QByteArray &bytes) {
            return RelayServer::broadcastFrame(flags | NetworkMessageId::InfoText, bytes);
        };
        relay.inject(a->ownAddress(), frame(0x80, first.left(8192)) + frame(0x80, second.left(8192)) +
                                          frame(0x40, first.mid(8192)) + frame(0x40, second.mid(8192)) +
                                          frame(0xC0, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        for (const QString &text : texts(info))
            QVERIFY2(!text.startsWith(QLatin1Char('a')) && !text.startsWith(QLatin1Char('b')),
                     qPrintable(text.right(20)));
        QCOMPARE(a->pendingFragmentBytes(), qint64(0));
    }

    void greetingOncePerList()
    {
        // The same member list again makes no new greeting; a changed one does.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QTest::qWait(300);
        QSignalSpy info(c, &Network::info);
        auto greetings = [&] {
            int n = 0;
            for (const QString &text : texts(info))
                n += text.contains(QStringLiteral(" is at ")) ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 20; ++i)
            relay.resendMemberList(a->ownAddress());
        relay.inject(c->ownAddress(), broadcast(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QTest::qWait(300);
        QCOMPARE(greetings(), 0);
        Network *d = join();
        QTRY_VERIFY_WITH_TIMEOUT(!d->ownAddress().isNull() && c->masterBrowser() == d->ownAddress(), 10000);
        // A, B and the newcomer greet once each.
        QTRY_COMPARE(greetings(), 3);
        QTest::qWait(300);
        QCOMPARE(greetings(), 3);
    }

    void memberLists_data()
    {
        // Members by index: 0, 1, 2 the three that joined (2 the master
        // browser), 3 a newcomer, 4 a member with a 15-byte address, 5 a
        // made-up member that never speaks.
        QTest::addColumn<bool>("fromRelay"); // else forged by member 1
        QTest::addColumn<QList<int>>("list");
        QTest::addColumn<int>("padding"); // made-up members before the list
        QTest::addColumn<bool>("taken");
        QTest::newRow("relay: a member left") << true << QList<int>{0, 2} << 0 << true;
        // The newcomer greets this member as the relay's new master browser.
        QTest::newRow("relay: a newcomer") << true << QList<int>{0, 1, 2, 3} << 0 << true;
        QTest::newRow("relay: reordered") << true << QList<int>{0, 2, 1} << 0 << false;
        QTest::newRow("relay: without this member") << true << QList<int>{1, 2} << 0 << false;
        QTest::newRow("relay: damaged entry") << true << QList<int>{0, 1, 2, 4} << 0 << false;
        QTest::newRow("relay: more members than a group has")
            << true << QList<int>{0, 1, 2} << Network::MaxMembers << false;
        QTest::newRow("forged: the forger last") << false << QList<int>{0, 2, 1} << 0 << false;
        QTest::newRow("forged: the forger alone with us") << false << QList<int>{1, 0} << 0 << false;
        QTest::newRow("forged: without this member") << false << QList<int>{1} << 0 << false;
        QTest::newRow("forged: a made-up master") << false << QList<int>{0, 1, 2, 5} << 0 << false;
        // What a broadcast frame cannot tell: a member may still drop the
        // members after it, as the relay does when they leave, and speak to
        // this one as the master browser.
        QTest::newRow("forged: the master dropped (not detectable)")
            << false << QList<int>{0, 1} << 0 << true;
    }
    void memberLists()
    {
        QFETCH(bool, fromRelay);
        QFETCH(QList<int>, list);
        QFETCH(int, padding);
        QFETCH(bool, taken);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        const QUuid newcomer = QUuid::createUuid();
        const QList<QByteArray> addresses{a->ownAddress().toRfc4122(), b->ownAddress().toRfc4122(),
                                          c->ownAddress().toRfc4122(), newcomer.toRfc4122(),
                                          QByteArray(15, 'x'),         QUuid::createUuid().toRfc4122()};
        QList<QByteArray> entries;
        for (int i = 0; i < padding; ++i)
            entries << QUuid::createUuid().toRfc4122();
        for (int index : list)
            entries << addresses.at(index);
        QByteArray payload;
        DataStream out(&payload, QIODevice::WriteOnly);
        out << entries;
        const int refusalsBefore = logLines("member list refused");
        QSignalSpy info(a, &Network::info);
        const QByteArray listFrame = broadcast(0xC0 | NetworkMessageId::MemberList, payload);
        if (fromRelay) {
            relay.inject(a->ownAddress(), listFrame);
            if (list.contains(3))
                relay.inject(a->ownAddress(),
                             RelayServer::addressedFrame(0xC0 | 32, newcomer, "newcomer is at its address"));
        } else {
            relay.sendAs(b->ownAddress(), listFrame);
            relay.sendAs(b->ownAddress(), RelayServer::addressedFrame(0xC0 | 32, a->ownAddress(), "from b"));
        }
        relay.inject(a->ownAddress(), broadcast(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        if (taken) {
            QCOMPARE(a->masterBrowser(), QUuid::fromRfc4122(entries.last()));
        } else {
            QCOMPARE(a->masterBrowser(), c->ownAddress());
            QVERIFY(a->partnersPresent());
        }
        // Logged (a forged list reaches the master browser too).
        if (!taken && !list.contains(5))
            QVERIFY(logLines("member list refused") > refusalsBefore);
    }

    void memberListBeforeOwnAddress()
    {
        RelayServer early;
        RelayServer::Options options;
        options.listBeforeAddress = true;
        QVERIFY2(early.start(options), qPrintable(early.lastError()));
        configure(early.caFile());
        Network a;
        a.start(early.broker(), GroupId, GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!a.ownAddress().isNull(), 10000);
        QTest::qWait(200);
        // The list before the address is not the relay's way: not taken.
        QVERIFY(a.masterBrowser().isNull());
        Network b;
        b.start(early.broker(), GroupId, GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!b.ownAddress().isNull() && early.members().size() == 2, 10000);
        // The newcomer took no list either, so it cannot greet as the master
        // browser; once it speaks to A, A takes the relay's list.
        b.sendUObject(a.ownAddress(), NetworkMessageId::InfoText, "b speaks");
        QTRY_VERIFY_WITH_TIMEOUT(a.masterBrowser() == b.ownAddress(), 10000);
        QVERIFY(a.partnersPresent());
    }

    void relayReordersKnownMembers()
    {
        // The relay itself turns the order round: every member would take
        // another master; the list is refused and the master stays.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        const QUuid master = c->ownAddress();
        relay.setMemberOrder([](const QList<QUuid> &members) {
            QList<QUuid> reversed(members.rbegin(), members.rend());
            return reversed;
        });
        relay.resendMemberList(a->ownAddress());
        relay.setMemberOrder({});
        QSignalSpy info(a, &Network::info);
        relay.inject(a->ownAddress(), broadcast(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QCOMPARE(a->masterBrowser(), master);
        QCOMPARE(b->masterBrowser(), master);
        QCOMPARE(c->masterBrowser(), master);
    }

    void ordersOnlyWhenAsked()
    {
        // Long enough for an answer to come back through a busy relay.
        const int timeout = 3000;
        setDelay(PeerSettings::OrdersTimeoutKey, timeout);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QSignalSpy orders(a, &Network::treedataAvailable);
        QSignalSpy abandoned(a, &Network::ordersAbandoned);
        QSignalSpy notices(a, &Network::notice);
        QSignalSpy marks(a, &Network::markFileReceived);
        auto sync = [&](const QString &text) {
            c->sendMarkFile(text, a->ownAddress());
            return QTest::qWaitFor([&] { return texts(marks).contains(text); }, 10000);
        };

        // Nobody asked: the master browser's orders are dropped.
        c->sendUObject(a->ownAddress(), NetworkMessageId::Orders, "unasked");
        QVERIFY(sync("one"));
        QCOMPARE(orders.count(), 0);

        // One tree, one answer: a second answer is dropped, and the answered
        // tree is not abandoned later.
        a->sendUObject(c->ownAddress(), NetworkMessageId::TreeData, "tree");
        c->sendUObject(a->ownAddress(), NetworkMessageId::Orders, "answer");
        c->sendUObject(a->ownAddress(), NetworkMessageId::Orders, "again");
        QVERIFY(sync("two"));
        QCOMPARE(texts(orders), QStringList{"answer"});
        QTest::qWait(timeout + 500);
        QCOMPARE(abandoned.count(), 0);

        // No answer in time: the wait ends with a notice; a late answer is dropped.
        a->sendUObject(c->ownAddress(), NetworkMessageId::TreeData, "tree");
        QTRY_COMPARE_WITH_TIMEOUT(abandoned.count(), 1, 10000 + timeout);
        QCOMPARE(notices.count(), 1);
        QVERIFY(texts(notices).first().contains(QStringLiteral("did not answer")));
        c->sendUObject(a->ownAddress(), NetworkMessageId::Orders, "late");
        QVERIFY(sync("three"));
        QCOMPARE(texts(orders), QStringList{"answer"});
    }

    void ordersEndWhenMasterLeaves()
    {
        // The master browser leaves while a tree waits: the wait ends then,
        // long before the time-out would end it.
        setDelay(PeerSettings::OrdersTimeoutKey, 120000);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QSignalSpy abandoned(a, &Network::ordersAbandoned);
        QSignalSpy notices(a, &Network::notice);
        a->sendUObject(c->ownAddress(), NetworkMessageId::TreeData, "tree");
        clients.pop_back();
        QTRY_COMPARE_WITH_TIMEOUT(abandoned.count(), 1, 30000);
        QCOMPARE(notices.count(), 1);
        QVERIFY(texts(notices).first().contains(QStringLiteral("left the group")));
    }

    void masterOfAnEarlierVersion_data()
    {
        // The earlier version greets as the master browser by a broadcast
        // frame only, and speaks to a member only to answer its tree.
        QTest::addColumn<bool>("firstList");   // the relay lists it last though it came first
        QTest::addColumn<bool>("forgedAfter"); // a member forges a made-up master after the relay's list
        QTest::newRow("it joined after this member") << false << false;
        QTest::newRow("this member's first list") << true << false;
        QTest::newRow("a made-up master forged after it") << false << true;
    }
    void masterOfAnEarlierVersion()
    {
        QFETCH(bool, firstList);
        QFETCH(bool, forgedAfter);
        const auto order = qScopeGuard([this] { relay.setMemberOrder({}); });
        RawMember earlier;
        earlier.onMessage = [&earlier](const RawMember::Message &message) {
            if (message.id == NetworkMessageId::MemberList)
                earlier.sendBroadcast(NetworkMessageId::InfoText, "old@earlier is at its address");
            else if (message.id == NetworkMessageId::TreeData && !message.from.isNull())
                earlier.sendAddressed(message.from, NetworkMessageId::Orders,
                                      "orders for " + message.payload);
        };
        auto startEarlier = [&] {
            earlier.start(relay.serverPort(), relay.caFile(), Network::loginHash(GroupId, GroupKey));
            return QTest::qWaitFor([&] { return !earlier.address().isNull(); }, 10000);
        };
        Network *a = nullptr;
        Network *forger = nullptr;
        if (firstList) {
            relay.setMemberOrder(
                [](const QList<QUuid> &members) { return QList<QUuid>(members.rbegin(), members.rend()); });
            QVERIFY(startEarlier());
            a = join();
        } else {
            a = join();
            QTRY_VERIFY_WITH_TIMEOUT(a->masterBrowser() == a->ownAddress() && !a->ownAddress().isNull(),
                                     10000);
            if (forgedAfter) {
                forger = join();
                QTRY_VERIFY_WITH_TIMEOUT(
                    a->masterBrowser() == forger->ownAddress() && !forger->ownAddress().isNull(), 10000);
            }
            QVERIFY(startEarlier());
        }
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == (forgedAfter ? 3 : 2) && a->partnersPresent(),
                                 10000);
        if (forger) {
            QList<QUuid> forged = relay.members();
            forged << QUuid::createUuid();
            QSignalSpy info(a, &Network::info);
            relay.sendAs(forger->ownAddress(), broadcast(0xC0 | NetworkMessageId::MemberList,
                                                         RelayServer::memberListPayload(forged)));
            relay.inject(a->ownAddress(), broadcast(0xC0 | 32, "sync"));
            QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        }
        QSignalSpy orders(a, &Network::treedataAvailable);
        a->sendTree("tree of a");
        QTRY_COMPARE_WITH_TIMEOUT(texts(orders), QStringList{"orders for tree of a"}, 10000);
        QCOMPARE(a->masterBrowser(), earlier.address());
    }

    void madeUpMasterCostsNoPass()
    {
        // A forged list names a made-up master after the relay's: the trees
        // ask it too, but the master taken answers as before, and the master
        // itself, which asked only the made-up one, sees no failed pass.
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        connect(c, &Network::treedataRequest, c,
                [c](const QUuid &from, const QByteArray &tree) { c->sendOrders(from, "answer to " + tree); });
        QList<QUuid> forged = relay.members();
        const QUuid madeUp = QUuid::createUuid();
        forged << madeUp;
        QSignalSpy infoA(a, &Network::info);
        QSignalSpy infoC(c, &Network::info);
        relay.sendAs(b->ownAddress(),
                     broadcast(0xC0 | NetworkMessageId::MemberList, RelayServer::memberListPayload(forged)));
        for (Network *member : {a, c})
            relay.inject(member->ownAddress(), broadcast(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(infoA).contains(QStringLiteral("sync")) &&
                    texts(infoC).contains(QStringLiteral("sync")));

        QSignalSpy orders(a, &Network::treedataAvailable);
        QList<QSignalSpy *> failures;
        for (Network *member : {a, c}) {
            failures << new QSignalSpy(member, &Network::ordersAbandoned);
            failures << new QSignalSpy(member, &Network::notice);
        }
        const auto freeSpies = qScopeGuard([&] { qDeleteAll(failures); });
        relay.clearFrames();
        a->sendTree("tree of a");
        QVERIFY(c->hasMasterToAsk());
        c->sendTree("tree of c");
        QTRY_COMPARE_WITH_TIMEOUT(texts(orders), QStringList{"answer to tree of a"}, 10000);
        int askedMadeUp = 0;
        for (const RelayServer::Frame &frame : framesOf(relay, NetworkMessageId::TreeData))
            askedMadeUp += frame.to == madeUp ? 1 : 0;
        QCOMPARE(askedMadeUp, 2);
        // Beyond the time the orders may take.
        QTest::qWait(2000);
        for (QSignalSpy *spy : qAsConst(failures))
            QCOMPARE(spy->count(), 0);
        QCOMPARE(a->masterBrowser(), c->ownAddress());
        QCOMPARE(c->masterBrowser(), c->ownAddress());
    }

    void unsafePathOrders_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("path");
        QTest::newRow("delete file above the root") << 48 << "../x0";
        QTest::newRow("delete folder, absolute") << 49 << "/etc";
        QTest::newRow("delete file in the trash") << 48 << ".TRASHBIN/1/a.txt";
        QTest::newRow("delete the trash") << 49 << ".TRASHBIN";
        QTest::newRow("new folder through parent segments") << 51 << "a/../../b";
        QTest::newRow("mark a temporary copy") << 52 << "d/.~tandrel-part-0123456789abcdef-a.txt";
        QTest::newRow("new file, never sent by a member") << 50 << "a.txt";
    }
    void unsafePathOrders()
    {
        QFETCH(int, id);
        QFETCH(QString, path);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        QSignalSpy files(a, &Network::delFileReceived);
        QSignalSpy folders(a, &Network::delFolderReceived);
        QSignalSpy made(a, &Network::newFolderReceived);
        QSignalSpy marks(a, &Network::markFileReceived);
        QSignalSpy received(a, &Network::newFileReceived);
        QSignalSpy info(a, &Network::info);
        const int before = logLines("path order");
        const int newFileBefore = logLines("new file message");
        b->sendUObject(a->ownAddress(), uchar(id), path.toUtf8());
        b->sendUObject(a->ownAddress(), NetworkMessageId::InfoText, "sync");
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QCOMPARE(files.count() + folders.count() + made.count() + marks.count() + received.count(), 0);
        // One log line for the message, no prompt and no box.
        QCOMPARE(logLines("path order") - before + logLines("new file message") - newFileBefore, 1);
    }

    void tlsVerification_data()
    {
        using Certificate = RelayServer::Certificate;
        QTest::addColumn<QStringList>("dnsNames");
        QTest::addColumn<QStringList>("ipAddresses");
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<int>("certificate");
        QTest::addColumn<bool>("trustAuthority");
        const QStringList host{"localhost"}, none;
        QTest::newRow("certificate for another host")
            << QStringList{"relay.invalid"} << none << QString() << int(Certificate::Good) << true;
        QTest::newRow("authority not trusted")
            << host << none << QString() << int(Certificate::Good) << false;
        QTest::newRow("expired") << host << none << QString() << int(Certificate::Expired) << true;
        QTest::newRow("not yet valid") << host << none << QString() << int(Certificate::NotYetValid) << true;
        QTest::newRow("self-signed") << host << none << QString() << int(Certificate::SelfSigned) << true;
        QTest::newRow("for clients only")
            << host << none << QString() << int(Certificate::ClientOnly) << true;
        // The common name names the host, but the alternative names, which
        // alone count where there are any, name another.
        QTest::newRow("the common name only names the host")
            << QStringList{"relay.invalid"} << none << QStringLiteral("localhost") << int(Certificate::Good)
            << true;
        QTest::newRow("an address of another computer only")
            << none << QStringList{"127.0.0.2"} << QStringLiteral("localhost") << int(Certificate::Good)
            << true;
    }
    void tlsVerification()
    {
        QFETCH(QStringList, dnsNames);
        QFETCH(QStringList, ipAddresses);
        QFETCH(QString, commonName);
        QFETCH(int, certificate);
        QFETCH(bool, trustAuthority);
        RelayServer other;
        RelayServer::Options options;
        options.dnsNames = dnsNames;
        options.ipAddresses = ipAddresses;
        options.commonName = commonName;
        options.certificate = RelayServer::Certificate(certificate);
        QVERIFY2(other.start(options), qPrintable(other.lastError()));
        configure(trustAuthority ? other.caFile() : QString());
        Network network;
        QSignalSpy info(&network, &Network::info);
        network.start(other.broker(), GroupId, GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(QStringLiteral("SSL Error: ")).isEmpty(), 10000);
        // The handshake fails, or the link ends the session it gave.
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(SocketError).isEmpty() ||
                                     !texts(info).filter(QStringLiteral("Disconnected from")).isEmpty(),
                                 10000);
        QVERIFY(!texts(info).contains(QStringLiteral("Encrypted connection is open")));
        // No login reached the relay.
        QVERIFY(other.members().isEmpty());
        QVERIFY(network.ownAddress().isNull());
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
        QTRY_VERIFY_WITH_TIMEOUT(!network.ownAddress().isNull(), 10000);
        QCOMPARE(strict.members(), QList<QUuid>{network.ownAddress()});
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
        const QUuid before = a->ownAddress();
        QSignalSpy info(a, &Network::info);
        QSignalSpy sendReset(a, &Network::sendFileUpdate);
        relay.dropAll();
        QTRY_VERIFY_WITH_TIMEOUT(!texts(info).filter(QStringLiteral("Disconnected from")).isEmpty(), 10000);
        QVERIFY(!sendReset.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->ownAddress() != before &&
                                     a->partnersPresent() && a->masterBrowser() == relay.members().last(),
                                 10000);
        // One retry per failure, not one per signal of the failure.
        QCOMPARE(texts(info).count(QStringLiteral("connecting..")), 1);
    }

    void livesOnJobThread()
    {
        // As the engine runs it: made, started and deleted on the job's thread.
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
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
        QTRY_VERIFY_WITH_TIMEOUT(a->partnersPresent(), 10000);
        QTRY_VERIFY(!texts(greeted).filter(QStringLiteral(" is at ")).isEmpty());
        QSignalSpy deleted(a, &Network::delFileReceived);
        QMetaObject::invokeMethod(&anchor,
                                  [&] { remote->sendDelFile(QStringLiteral("from the job"), QUuid()); });
        QTRY_COMPARE(deleted.count(), 1);
        job.quit();
        QVERIFY(job.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!a->partnersPresent(), 10000);
    }

    void sleepAndWakeUp()
    {
        // Only the wake-up may bring the link back here.
        setDelay(PeerSettings::SleepGuardDelayKey, 120000);
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        a->onPowerChanged(APMState::Suspend);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 2, 10000);
        QVERIFY(!a->partnersPresent());
        // Asleep: the usual retry after the disconnection does not come.
        QTest::qWait(600);
        QCOMPARE(relay.members().size(), 2);
        a->onPowerChanged(APMState::Resume);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->partnersPresent(), 10000);

        // A wake-up while connected changes nothing.
        const QUuid address = a->ownAddress();
        a->onPowerChanged(APMState::Resume);
        QTest::qWait(600);
        QCOMPARE(a->ownAddress(), address);
        QCOMPARE(relay.members().size(), 3);
    }

    void settingsWhileAsleep()
    {
        // New settings while the link sleeps: nothing connects before the
        // wake-up, which logs in with them.
        setDelay(PeerSettings::SleepGuardDelayKey, 120000);
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        a->onPowerChanged(APMState::Suspend);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 10000);
        a->start(relay.broker(), QStringLiteral("new-group"), QStringLiteral("new-key"));
        QTest::qWait(500);
        QVERIFY(relay.members().isEmpty());
        a->onPowerChanged(APMState::Resume);
        QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 10000);
        QCOMPARE(relay.loginOf(relay.members().first()),
                 Network::loginHash(QStringLiteral("new-group"), QStringLiteral("new-key")));
    }

    void missingWakeUp()
    {
        // The wake-up event never comes: the link does not stay closed, and
        // it comes back at the guard's time, not at the usual retry's.
        const int guard = 3000;
        setDelay(PeerSettings::SleepGuardDelayKey, guard);
        Network *a = join();
        QTRY_VERIFY_WITH_TIMEOUT(!a->ownAddress().isNull(), 10000);
        QElapsedTimer asleep;
        asleep.start();
        a->onPowerChanged(APMState::Suspend);
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 10000 + guard);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(asleep.elapsed() >= guard * 95 / 100, qPrintable(QString::number(asleep.elapsed())));
        // And it goes on reconnecting after later drops.
        relay.dropAll();
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 10000);
    }

    void restartAppliesAtOnce()
    {
        Network *a, *b, *c;
        QVERIFY(joinThree(a, b, c));
        const QUuid before = a->ownAddress();
        a->restart(relay.broker(), QStringLiteral("moved-group"), GroupKey);
        QTRY_VERIFY_WITH_TIMEOUT(a->ownAddress() != before && !a->ownAddress().isNull(), 10000);
        QCOMPARE(relay.loginOf(a->ownAddress()), Network::loginHash(QStringLiteral("moved-group"), GroupKey));
        QVERIFY(!a->partnersPresent());
        QTRY_COMPARE(b->masterBrowser(), c->ownAddress());
    }
};

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
