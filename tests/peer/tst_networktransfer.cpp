// File transfer over the peer link between real clients on a relay stand-in:
// data frames and their flags, the keystream on the wire, placing the file
// with its time, progress, and the receiver's refusals: names that leave the
// root, transfers that are short, long or cut off, and a full disk.

#include "core/DataStream.h"
#include "core/TempNames.h"
#include "peer/Network.h"
#include "support/FaultKnobs.h"
#include "support/RelayServer.h"
#include "support/TreeFixture.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QString GroupId = QStringLiteral("transfer-group");
const QString GroupKey = QStringLiteral("transfer-key");
const QDateTime Stamp = QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);

QByteArray content(int size, int seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 17 + i / 509) & 0xFF);
    return bytes;
}

// Every path below root, "/" separated, folders ending in "/".
QStringList tree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries << it.filePath().mid(root.size() + 1) +
                       (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    entries.sort();
    return entries;
}

bool hasTemporaryFile(const QString &root)
{
    for (const QString &entry : tree(root)) {
        if (isTemporaryCopyName(entry.section(QLatin1Char('/'), -1)) ||
            isTemporaryCopyName(entry.section(QLatin1Char('/'), -2, -2)))
            return true;
    }
    return false;
}

QByteArray announce(const QString &name, qint64 size, const QByteArray &id)
{
    NetworkObject object;
    object.name = name;
    object.modified = Stamp;
    object.size = size;
    object.id = id;
    QByteArray payload;
    DataStream out(&payload, QIODevice::WriteOnly);
    out << object;
    return RelayServer::broadcastFrame(0xC0 | NetworkMessageId::FileAnnounce, payload);
}

QByteArray dataFrame(uchar flags, const QByteArray &id, QByteArray piece, qint64 offset)
{
    Crypto::encryptBlock(piece.data(), piece.size(), offset,
                         reinterpret_cast<const unsigned char *>(id.constData()), CryptoKey(GroupKey));
    return RelayServer::broadcastFrame(flags, id + piece);
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.value(0).toString();
    return result;
}

QList<int> ints(const QSignalSpy &spy)
{
    QList<int> result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.value(0).toInt();
    return result;
}

} // namespace

class TestNetworkTransfer : public QObject
{
    Q_OBJECT

private:
    RelayServer relay;
    std::vector<std::unique_ptr<Network>> clients;
    std::vector<std::unique_ptr<TreeFixture>> roots;
    Network *a = nullptr, *b = nullptr, *c = nullptr;

    Network *join()
    {
        roots.push_back(std::make_unique<TreeFixture>());
        clients.push_back(std::make_unique<Network>());
        Network *network = clients.back().get();
        network->start(relay.broker(), GroupId, GroupKey);
        network->rootDir = roots.back()->root();
        if (!QTest::qWaitFor([network] { return !network->myAddress.isNull(); }, 10000))
            qWarning("a member got no address from the relay in time");
        return network;
    }
    TreeFixture &rootOf(Network *network)
    {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].get() == network)
                return *roots[i];
        }
        return *roots.front();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QVERIFY2(relay.start(), qPrintable(relay.lastError()));
        QSettings installation(QSettings::IniFormat, QSettings::UserScope,
                               QCoreApplication::organizationName(), QCoreApplication::applicationName());
        installation.setValue(QLatin1String(PeerSettings::CaFileKey), relay.caFile());
        installation.setValue(QLatin1String(PeerSettings::ReconnectDelayKey), 200);
        installation.sync();
    }

    void init()
    {
        a = join();
        b = join();
        c = join();
        QTRY_VERIFY_WITH_TIMEOUT(a->partnersPresent && b->partnersPresent && c->partnersPresent &&
                                     a->masterBrowser == c->myAddress && b->masterBrowser == c->myAddress,
                                 10000);
        relay.clearFrames();
    }

    void cleanup()
    {
        clients.clear();
        roots.clear();
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 10000);
    }

    void transfer_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("addressed");
        QTest::addColumn<QList<int>>("flags");
        QTest::newRow("empty file") << 0 << false << QList<int>{0xFF};
        QTest::newRow("one byte, to one member") << 1 << true << QList<int>{0xFF};
        QTest::newRow("one full piece") << 8192 << false << QList<int>{0xFF};
        QTest::newRow("one byte more") << 8193 << true << QList<int>{0xBF, 0x7F};
        QTest::newRow("three pieces") << 20000 << false << QList<int>{0xBF, 0x3F, 0x7F};
        QList<int> many{0xBF};
        for (int i = 0; i < 50; ++i)
            many << 0x3F;
        many << 0x7F;
        QTest::newRow("past the send window") << 52 * 8192 - 100 << true << many;
    }
    void transfer()
    {
        QFETCH(int, size);
        QFETCH(bool, addressed);
        QFETCH(QList<int>, flags);
        const QString name = QStringLiteral("sub dir/\u00e4rger.bin");
        const QByteArray bytes = content(size);
        QVERIFY(rootOf(a).writeFile(name, bytes, Stamp));
        QSignalSpy atB(b, &Network::newFileReceived);
        QSignalSpy atC(c, &Network::newFileReceived);
        QSignalSpy begun(b, &Network::receiveFileBegin);
        QSignalSpy sent(a, &Network::sendFileCompleted);

        a->sendFile(name, addressed ? b->myAddress : QUuid());
        QTRY_COMPARE_WITH_TIMEOUT(atB.count(), 1, 20000);
        QCOMPARE(atB.first().value(0).toString(), name);
        QCOMPARE(begun.first().value(1).toLongLong(), qint64(size));
        QCOMPARE(sent.first().value(0).toString(), name);
        QCOMPARE(sent.first().value(1).toLongLong(), qint64(size));
        QFile received(rootOf(b).path(name));
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), bytes);
        QCOMPARE(QFileInfo(received).lastModified().toUTC(), Stamp);
        QCOMPARE(tree(rootOf(b).root()), (QStringList{"sub dir/", "sub dir/" + name.section('/', 1)}));
        if (addressed) {
            QTest::qWait(100);
            QCOMPARE(atC.count(), 0);
            QCOMPARE(tree(rootOf(c).root()), QStringList());
        } else {
            QTRY_COMPARE(atC.count(), 1);
        }

        // On the wire: one frame per piece, the id first, then the piece under
        // the keystream at its file offset.
        QList<int> seen;
        QByteArray decrypted;
        const CryptoKey key(GroupKey);
        for (const RelayServer::Frame &frame : relay.frames()) {
            if ((frame.flags & 0x3F) != NetworkMessageId::FileData)
                continue;
            QCOMPARE(frame.addressed, addressed);
            seen << frame.flags;
            const QByteArray id = frame.payload.left(16);
            QByteArray piece = frame.payload.mid(16);
            QVERIFY(piece.size() <= 8192);
            if (piece.size() >= 16)
                QVERIFY(piece != bytes.mid(decrypted.size(), piece.size()));
            Crypto::decryptBlock(piece.data(), piece.size(), decrypted.size(),
                                 reinterpret_cast<const unsigned char *>(id.constData()), key);
            decrypted += piece;
        }
        QCOMPARE(seen, flags);
        QCOMPARE(decrypted, bytes);
    }

    void progress()
    {
        QVERIFY(rootOf(a).writeFile(QStringLiteral("p.bin"), content(20000)));
        QSignalSpy sendUpdates(a, &Network::sendFileUpdate);
        QSignalSpy receiveUpdates(b, &Network::receiveFileUpdate);
        QSignalSpy done(b, &Network::newFileReceived);
        a->sendFile(QStringLiteral("p.bin"), b->myAddress);
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(ints(sendUpdates), (QList<int>{40, 81, 100, 0}));
        QCOMPARE(ints(receiveUpdates), (QList<int>{40, 81, 0}));

        // A second file of the same size, queued from a slot as the first
        // starts: both count towards one total.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("q.bin"), content(20000, 2)));
        sendUpdates.clear();
        done.clear();
        QMetaObject::Connection queueing =
            connect(a, &Network::sendFileBegin, this, [this](const QString &name) {
                if (name == QStringLiteral("p.bin"))
                    a->sendFile(QStringLiteral("q.bin"), b->myAddress);
            });
        a->sendFile(QStringLiteral("p.bin"), b->myAddress);
        QTRY_COMPARE(done.count(), 2);
        disconnect(queueing);
        QCOMPARE(ints(sendUpdates), (QList<int>{20, 40, 50, 70, 90, 100, 0}));
        QFile second(rootOf(b).path(QStringLiteral("q.bin")));
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(second.readAll(), content(20000, 2));
    }

    void sendRefusals()
    {
        QSignalSpy done(b, &Network::newFileReceived);
        QVERIFY(rootOf(a).writeFile(QStringLiteral("good.txt"), "good"));
        a->sendFile(QStringLiteral("../outside.txt"), QUuid());
        a->sendFile(QStringLiteral("missing.txt"), QUuid());
        a->sendFile(QStringLiteral("good.txt"), QUuid());
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.first().value(0).toString(), QStringLiteral("good.txt"));
        int announces = 0;
        for (const RelayServer::Frame &frame : relay.frames())
            announces += (frame.flags & 0x3F) == NetworkMessageId::FileAnnounce;
        QCOMPARE(announces, 1);
    }

    void refusedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent segments") << "../outside.txt";
        QTest::newRow("parent segments inside") << "sub/../../outside.txt";
        QTest::newRow("absolute") << "/outside.txt";
        QTest::newRow("backslash") << "..\\outside.txt";
        QTest::newRow("through a link out of the root") << "link/outside.txt";
    }
    void refusedNames()
    {
        QFETCH(QString, name);
        TreeFixture outside;
        QVERIFY(rootOf(b).makeSymLink(QStringLiteral("link"), outside.root()));
        const QStringList before = tree(rootOf(b).root());
        const QString parent = QFileInfo(rootOf(b).root()).path();
        const QStringList parentBefore = tree(parent);
        QSignalSpy info(b, &Network::info);
        QSignalSpy done(b, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        relay.inject(b->myAddress, announce(name, 5, id) + dataFrame(0xFF, id, "evil!", 0));
        relay.inject(b->myAddress, RelayServer::broadcastFrame(0xC0 | 32, "end"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("end")));
        QVERIFY(!texts(info).filter(QRegularExpression(QStringLiteral("^illegal write to"))).isEmpty());
        QCOMPARE(done.count(), 0);
        QCOMPARE(tree(rootOf(b).root()), before);
        QCOMPARE(tree(outside.root()), QStringList());
        QCOMPARE(tree(parent), parentBefore);
    }

    void replaces_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a file of that name") << false;
        QTest::newRow("a folder of that name") << true;
    }
    void replaces()
    {
        QFETCH(bool, folder);
        if (folder)
            QVERIFY(rootOf(b).writeFile(QStringLiteral("doc.txt/inner.txt"), "inner"));
        else
            QVERIFY(rootOf(b).writeFile(QStringLiteral("doc.txt"), "old content"));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("doc.txt"), "new", Stamp));
        QSignalSpy done(b, &Network::newFileReceived);
        a->sendFile(QStringLiteral("doc.txt"), b->myAddress);
        QTRY_COMPARE(done.count(), 1);
        QFile file(rootOf(b).path(QStringLiteral("doc.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("new"));
        QCOMPARE(tree(rootOf(b).root()), QStringList{"doc.txt"});
    }

    void damagedTransfers_data()
    {
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QList<int>>("pieces"); // sizes; the last one ends the file
        QTest::addColumn<bool>("withAnnounce");
        QTest::newRow("fewer bytes than announced") << qint64(100) << QList<int>{50} << true;
        QTest::newRow("more bytes than announced") << qint64(10) << QList<int>{8, 8} << true;
        QTest::newRow("no first piece") << qint64(10) << QList<int>{-10} << true;
        QTest::newRow("never announced") << qint64(10) << QList<int>{10} << false;
        QTest::newRow("negative size") << qint64(-5) << QList<int>{10} << true;
    }
    void damagedTransfers()
    {
        QFETCH(qint64, announced);
        QFETCH(QList<int>, pieces);
        QFETCH(bool, withAnnounce);
        QVERIFY(rootOf(b).writeFile(QStringLiteral("keep.txt"), "the good copy"));
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy info(b, &Network::info);
        const QByteArray id = NetworkObject::newId();
        QByteArray bytes = withAnnounce ? announce(QStringLiteral("keep.txt"), announced, id) : QByteArray();
        qint64 offset = 0;
        for (int i = 0; i < pieces.size(); ++i) {
            // A negative size: a piece that lacks the first-piece flag.
            const int size = qAbs(pieces[i]);
            uchar flags = (offset == 0 && pieces[i] > 0) ? 0xBF : 0x3F;
            if (i == pieces.size() - 1)
                flags |= 0x40;
            bytes += dataFrame(flags, id, content(size, i), offset);
            offset += size;
        }
        relay.inject(b->myAddress, bytes + RelayServer::broadcastFrame(0xC0 | 32, "end"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("end")));
        QCOMPARE(done.count(), 0);
        QCOMPARE(tree(rootOf(b).root()), QStringList{"keep.txt"});
        QFile file(rootOf(b).path(QStringLiteral("keep.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("the good copy"));
    }

    void dataFromAnotherMember()
    {
        // A's announce to B; pieces claiming the same id from C, or broadcast
        // by anyone, do not feed it; A's own piece does.
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy info(b, &Network::info);
        const QByteArray id = NetworkObject::newId();
        const QByteArray announced = announce(QStringLiteral("mine.txt"), 5, id).mid(4);
        QByteArray forged = "evil!";
        Crypto::encryptBlock(forged.data(), 5, 0, reinterpret_cast<const unsigned char *>(id.constData()),
                             CryptoKey(GroupKey));
        QByteArray genuine = "good!";
        Crypto::encryptBlock(genuine.data(), 5, 0, reinterpret_cast<const unsigned char *>(id.constData()),
                             CryptoKey(GroupKey));
        relay.inject(b->myAddress, RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce,
                                                               a->myAddress, announced) +
                                       RelayServer::addressedFrame(0xFF, c->myAddress, id + forged) +
                                       RelayServer::broadcastFrame(0xFF, id + forged) +
                                       RelayServer::broadcastFrame(0xC0 | 32, "forged"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("forged")));
        QCOMPARE(done.count(), 0);
        relay.inject(b->myAddress, RelayServer::addressedFrame(0xFF, a->myAddress, id + genuine));
        QTRY_COMPARE(done.count(), 1);
        QFile file(rootOf(b).path(QStringLiteral("mine.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("good!"));
    }

    void connectionLostMidTransfer()
    {
        QSignalSpy done(b, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        relay.inject(b->myAddress,
                     announce(QStringLiteral("big.bin"), 100000, id) + dataFrame(0xBF, id, content(8192), 0));
        QTRY_VERIFY(hasTemporaryFile(rootOf(b).root()));
        QVERIFY(!QFileInfo::exists(rootOf(b).path(QStringLiteral("big.bin"))));
        relay.dropAll();
        QTRY_VERIFY(!hasTemporaryFile(rootOf(b).root()));
        QCOMPARE(tree(rootOf(b).root()), QStringList());
        QCOMPARE(done.count(), 0);
        // Back in the group, a whole file goes through again.
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->partnersPresent && b->partnersPresent,
                                 10000);
        QVERIFY(rootOf(a).writeFile(QStringLiteral("again.txt"), "again"));
        a->sendFile(QStringLiteral("again.txt"), QUuid());
        QTRY_COMPARE(done.count(), 1);
    }

    void fullDisk()
    {
        ScopedTmpfs small(rootOf(b).path(QStringLiteral("small")), 64 * 1024);
        if (!small.isMounted())
            QSKIP(qPrintable(small.error()));
        b->rootDir = small.path();
        QVERIFY(rootOf(a).writeFile(QStringLiteral("large.bin"), content(300000)));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("small.txt"), "fits"));
        QSignalSpy done(b, &Network::newFileReceived);
        a->sendFile(QStringLiteral("large.bin"), b->myAddress);
        a->sendFile(QStringLiteral("small.txt"), b->myAddress);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
        QCOMPARE(done.first().value(0).toString(), QStringLiteral("small.txt"));
        QCOMPARE(tree(small.path()), QStringList{"small.txt"});
    }
};

QTEST_GUILESS_MAIN(TestNetworkTransfer)
#include "tst_networktransfer.moc"
