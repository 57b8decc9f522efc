// File transfer over the peer link between real clients on a relay stand-in:
// data frames and their flags, the keystream on the wire, placing the file
// with its time and what becomes of a local file or folder at its path,
// progress, a source that changes while it is sent, and the receiver's
// refusals: names that leave the root or name reserved entries, one notice
// for a burst of them, transfers that are short, long or cut off, no group
// key, stale temporary files, and a full disk.

#include "core/CoreTestKnobs.h"
#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "peer/Network.h"
#include "peer/PeerTestKnobs.h"
#include "peer/ReceivedNames.h"
#include "support/FaultKnobs.h"
#include "support/FaultyDisk.h"
#include "support/FuseVolume.h"
#include "support/RelayServer.h"
#include "support/TreeFixture.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// The owner's decisions, as a test sets them.
class TestPolicy : public IncomingFilePolicy
{
public:
    bool accept = true;
    Decision decision;
    QStringList placedOver;

    bool acceptsIncoming(const QString &, QString *reason) override
    {
        if (!accept)
            *reason = QStringLiteral("not taken by this job");
        return accept;
    }
    Decision placeOverLocal(const QString &relativePath, const QDateTime &, const Standing &) override
    {
        placedOver << relativePath;
        return decision;
    }
};

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

int temporaryFiles(const QString &root)
{
    int count = 0;
    for (const QString &entry : tree(root))
        count += ReceivedNames::isTemporaryName(entry.section(QLatin1Char('/'), -1)) ? 1 : 0;
    return count;
}

// A lower bound of open files for the scope of a test; the old one comes back.
class FileLimit
{
public:
    explicit FileLimit(rlim_t files)
    {
        ok = getrlimit(RLIMIT_NOFILE, &old) == 0;
        rlimit lower = old;
        lower.rlim_cur = qMin(files, old.rlim_cur);
        ok = ok && setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~FileLimit()
    {
        if (ok)
            setrlimit(RLIMIT_NOFILE, &old);
    }
    bool ok = false;

private:
    rlimit old{};
};

QList<int> ints(const QSignalSpy &spy)
{
    QList<int> result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.value(0).toInt();
    return result;
}

// A log whose last record stays open until the next one comes: each step
// closes it and opens a new one, in one write at the end. Every state of the
// file is some records, all closed but the last; a file pieced together
// from two states has a closed last record (its end read after a step) or
// does not end on a record.
class GrowingLog
{
public:
    static constexpr int Record = 64;
    GrowingLog(const QString &path, int records) : path(path), records(records)
    {
        QByteArray bytes;
        for (int i = 0; i < records; ++i)
            bytes += record(i, i == records - 1);
        QFile file(path);
        ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    bool isValid() const { return ok; }
    // One write: the last record closed, a new open one after it.
    bool step()
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        const QByteArray bytes = record(records - 1, false) + record(records, true);
        const bool written = fd >= 0 && ::pwrite(fd, bytes.constData(), size_t(bytes.size()),
                                                 off_t(records - 1) * Record) == ssize_t(bytes.size());
        if (fd >= 0)
            ::close(fd);
        records += written ? 1 : 0;
        return written;
    }
    static bool isState(const QByteArray &bytes)
    {
        if (bytes.isEmpty() || bytes.size() % Record != 0)
            return false;
        const int n = bytes.size() / Record;
        for (int i = 0; i < n; ++i) {
            if (bytes.mid(i * Record, Record) != record(i, i == n - 1))
                return false;
        }
        return true;
    }

private:
    static QByteArray record(int i, bool open)
    {
        QByteArray line = (open ? QByteArray("open   ") : QByteArray("closed ")) + QByteArray::number(i);
        return line.leftJustified(Record - 1, '.') + '\n';
    }
    QString path;
    int records;
    bool ok = false;
};

} // namespace

class TestNetworkTransfer : public QObject
{
    Q_OBJECT

private:
    RelayServer relay;
    std::vector<std::unique_ptr<Network>> clients;
    std::vector<std::unique_ptr<TreeFixture>> roots;
    Network *a = nullptr, *b = nullptr, *c = nullptr;

    // The files of transfers received or sent, one per member.
    QTemporaryDir kept;

    Network *join()
    {
        roots.push_back(std::make_unique<TreeFixture>());
        clients.push_back(std::make_unique<Network>());
        Network *network = clients.back().get();
        network->rememberTransfersIn(kept.path() + QStringLiteral("/%1.transfers").arg(clients.size()));
        network->start(relay.broker(), GroupId, GroupKey);
        network->setRootFolder(roots.back()->root());
        // A member that never logs in fails the check of init().
        if (!QTest::qWaitFor([network] { return !network->ownAddress().isNull(); }, 10000))
            qWarning("a member did not log in");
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
        QTRY_VERIFY_WITH_TIMEOUT(a->partnersPresent() && b->partnersPresent() && c->partnersPresent() &&
                                     a->masterBrowser() == c->ownAddress() &&
                                     b->masterBrowser() == c->ownAddress(),
                                 10000);
        relay.clearFrames();
    }

    void cleanup()
    {
        clients.clear();
        roots.clear();
        for (const QString &name : QDir(kept.path()).entryList(QDir::Files))
            QFile::remove(kept.path() + QLatin1Char('/') + name);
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

        a->sendFile(name, addressed ? b->ownAddress() : QUuid());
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
        a->sendFile(QStringLiteral("p.bin"), b->ownAddress());
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(ints(sendUpdates), (QList<int>{40, 81, 100, 0}));
        QCOMPARE(ints(receiveUpdates), (QList<int>{40, 81, 0}));

        // A second file of the same size, queued from a slot as the first
        // starts: both count towards one total.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("q.bin"), content(20000, 2)));
        // Changed, or it would not go again so soon.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("p.bin"), content(20000, 3), Stamp));
        sendUpdates.clear();
        done.clear();
        QMetaObject::Connection queueing =
            connect(a, &Network::sendFileBegin, this, [this](const QString &name) {
                if (name == QStringLiteral("p.bin"))
                    a->sendFile(QStringLiteral("q.bin"), b->ownAddress());
            });
        a->sendFile(QStringLiteral("p.bin"), b->ownAddress());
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
        QVERIFY(rootOf(a).writeFile(QStringLiteral(".TRASHBIN/1/good.txt"), "old version"));
        TreeFixture outside;
        QVERIFY(outside.writeFile(QStringLiteral("secret.txt"), "not the job's"));
        QVERIFY(
            rootOf(a).makeSymLink(QStringLiteral("link.txt"), outside.path(QStringLiteral("secret.txt"))));
        a->sendFile(QStringLiteral("../outside.txt"), QUuid());
        a->sendFile(QStringLiteral("missing.txt"), QUuid());
        a->sendFile(QStringLiteral(".TRASHBIN/1/good.txt"), QUuid());
        a->sendFile(QStringLiteral("link.txt"), QUuid());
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
        QTest::newRow("into the trash") << ".TRASHBIN/1/kept.txt";
        QTest::newRow("a trash folder below") << "sub/.TRASHBIN";
        QTest::newRow("a temporary copy's name") << "sub/.~tandrel-part-0123456789abcdef-kept.txt";
        QTest::newRow("a last part too long") << "sub/" + QString(256, QLatin1Char('n'));
        QTest::newRow("a folder part too long") << QString(256, QLatin1Char('n')) + "/a.txt";
    }
    void refusedNames()
    {
        QFETCH(QString, name);
        TreeFixture outside;
        QVERIFY(rootOf(b).makeSymLink(QStringLiteral("link"), outside.root()));
        QVERIFY(rootOf(b).writeFile(QStringLiteral(".TRASHBIN/1/kept.txt"), "kept version"));
        const QStringList before = tree(rootOf(b).root());
        const QString parent = QFileInfo(rootOf(b).root()).path();
        const QStringList parentBefore = tree(parent);
        QSignalSpy notices(b, &Network::notice);
        QSignalSpy begun(b, &Network::receiveFileBegin);
        QSignalSpy done(b, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        relay.inject(b->ownAddress(), announce(name, 5, id) + dataFrame(0xFF, id, "evil!", 0));
        // Refused at the announcement, told to the page as plain text.
        QTRY_COMPARE(notices.count(), 1);
        QVERIFY2(texts(notices).first().startsWith(
                     QStringLiteral("1 received files were refused, the first: ") + name),
                 qPrintable(texts(notices).first()));
        QCOMPARE(begun.count(), 0);
        QCOMPARE(done.count(), 0);
        QCOMPARE(tree(rootOf(b).root()), before);
        QCOMPARE(read(rootOf(b).path(QStringLiteral(".TRASHBIN/1/kept.txt"))), QByteArray("kept version"));
        QCOMPARE(tree(outside.root()), QStringList());
        QCOMPARE(tree(parent), parentBefore);
    }

    void refusalBurst()
    {
        // Many refusals at once: one notice with their count.
        QSignalSpy notices(b, &Network::notice);
        QByteArray bytes;
        for (int i = 0; i < 3000; ++i) {
            const QByteArray id = NetworkObject::newId();
            bytes += announce(QStringLiteral("../x%1").arg(i), 1, id) + dataFrame(0xFF, id, "x", 0);
        }
        relay.inject(b->ownAddress(), bytes);
        QTRY_COMPARE_WITH_TIMEOUT(notices.count(), 1, 20000);
        QTest::qWait(Network::RefusalBurstWindow + 500);
        QCOMPARE(notices.count(), 1);
        QVERIFY2(texts(notices).first().startsWith(
                     QStringLiteral("3000 received files were refused, the first: ../x0")),
                 qPrintable(texts(notices).first()));
        QCOMPARE(tree(rootOf(b).root()), QStringList());
    }

    void placement_data()
    {
        using Action = IncomingFilePolicy::Action;
        QTest::addColumn<QString>("local"); // what stands at doc.txt: "", "file", "folder", "link"
        QTest::addColumn<int>("action");    // the policy's decision; -1: no policy
        QTest::addColumn<QByteArray>("atName");
        QTest::addColumn<QByteArray>("atConflictName");
        QTest::addColumn<QByteArray>("inTrash");
        const QByteArray none("<missing>");
        QTest::newRow("nothing there") << "" << -1 << QByteArray("new") << none << none;
        QTest::newRow("a file, no policy: replaced") << "file" << -1 << QByteArray("new") << none << none;
        QTest::newRow("a file, replaced")
            << "file" << int(Action::Replace) << QByteArray("new") << none << none;
        QTest::newRow("a file, refused")
            << "file" << int(Action::Refuse) << QByteArray("old content") << none << none;
        QTest::newRow("a file, kept as a conflict copy")
            << "file" << int(Action::KeepLocalAsConflict) << QByteArray("new") << QByteArray("old content")
            << none;
        QTest::newRow("a file, into the trash") << "file" << int(Action::MoveLocalToTrash)
                                                << QByteArray("new") << none << QByteArray("old content");
        // A local edit newer than the received file keeps the name.
        QTest::newRow("a file, the received one kept as a conflict copy")
            << "file" << int(Action::KeepIncomingAsConflict) << QByteArray("old content") << QByteArray("new")
            << none;
        // Whatever the policy says, a folder or a link is never replaced.
        QTest::newRow("a folder: both kept")
            << "folder" << int(Action::Replace) << none << QByteArray("new") << none;
        QTest::newRow("a link: both kept")
            << "link" << int(Action::Replace) << QByteArray("outside") << QByteArray("new") << none;
    }
    void placement()
    {
        QFETCH(QString, local);
        QFETCH(int, action);
        QFETCH(QByteArray, atName);
        QFETCH(QByteArray, atConflictName);
        QFETCH(QByteArray, inTrash);
        const QString name = QStringLiteral("docs/doc.txt");
        TreeFixture outside;
        QVERIFY(outside.writeFile(QStringLiteral("target.txt"), "outside"));
        if (local == QLatin1String("file"))
            QVERIFY(rootOf(b).writeFile(name, "old content"));
        else if (local == QLatin1String("folder"))
            QVERIFY(rootOf(b).writeFile(name + "/inner.txt", "inner"));
        else if (local == QLatin1String("link"))
            QVERIFY(rootOf(b).makeSymLink(name, outside.path(QStringLiteral("target.txt"))));
        else
            QVERIFY(rootOf(b).makeFolder(QStringLiteral("docs")));
        TestPolicy policy;
        if (action >= 0) {
            policy.decision.action = IncomingFilePolicy::Action(action);
            policy.decision.versions = 3;
            b->setIncomingFilePolicy(&policy);
        }
        QVERIFY(rootOf(a).writeFile(name, "new", Stamp));
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy notices(b, &Network::notice);
        QSignalSpy conflicts(b, &Network::conflictCopyMade);
        a->sendFile(name, b->ownAddress());
        QTRY_COMPARE(done.count() + notices.count(), 1);
        b->setIncomingFilePolicy(nullptr);

        const QString conflictName = FileUtils::genConflictName(name);
        QCOMPARE(read(rootOf(b).path(name)), atName);
        QCOMPARE(read(rootOf(b).path(conflictName)), atConflictName);
        QCOMPARE(read(rootOf(b).path(QStringLiteral(".TRASHBIN/1/") + name)), inTrash);
        QCOMPARE(read(outside.path(QStringLiteral("target.txt"))), QByteArray("outside"));
        if (local == QLatin1String("folder"))
            QCOMPARE(read(rootOf(b).path(name + "/inner.txt")), QByteArray("inner"));
        if (local == QLatin1String("link"))
            QVERIFY(QFileInfo(rootOf(b).path(name)).isSymLink());
        QCOMPARE(policy.placedOver,
                 action >= 0 && local == QLatin1String("file") ? QStringList{name} : QStringList());
        QVERIFY(!hasTemporaryFile(rootOf(b).root()));
        if (atName == "new") {
            QCOMPARE(texts(done), QStringList{name});
            QCOMPARE(QFileInfo(rootOf(b).path(name)).lastModified().toUTC(), Stamp);
        } else if (atConflictName == "new") {
            // The received file stands beside what it met.
            QCOMPARE(texts(done), QStringList{conflictName});
            QCOMPARE(QFileInfo(rootOf(b).path(conflictName)).lastModified().toUTC(), Stamp);
        } else {
            QCOMPARE(done.count(), 0);
            QCOMPARE(notices.count(), 1);
        }
        if (atConflictName == "old content") {
            QCOMPARE(conflicts.count(), 1);
            QCOMPARE(conflicts.first().value(0).toString(), name);
            QCOMPARE(conflicts.first().value(1).toString(), conflictName);
        } else {
            QCOMPARE(conflicts.count(), 0);
        }
    }

    void queuedOncePerMember()
    {
        // A later pass asks for files still queued or in transfer: each goes
        // once to each destination.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("big.bin"), content(400000)));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("small.txt"), "small"));
        QSignalSpy sent(a, &Network::sendFileCompleted);
        QSignalSpy atB(b, &Network::newFileReceived);
        for (int pass = 0; pass < 3; ++pass) {
            QVERIFY(a->sendFile(QStringLiteral("big.bin"), b->ownAddress()));
            QVERIFY(a->sendFile(QStringLiteral("small.txt"), b->ownAddress()));
        }
        QVERIFY(a->sendFile(QStringLiteral("small.txt"), QUuid()));
        QCOMPARE(a->queuedFiles(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(a->queuedFiles(), 0, 20000);
        QTRY_COMPARE(atB.count(), 3);
        QTest::qWait(200);
        QCOMPARE(atB.count(), 3);
        QStringList names = texts(sent);
        names.removeAll(QString());
        QCOMPARE(names, (QStringList{"big.bin", "small.txt", "small.txt"}));
        // Just sent, it may still be on its way: not sent again unless it changed.
        QVERIFY(a->sendFile(QStringLiteral("small.txt"), b->ownAddress()));
        QCOMPARE(a->queuedFiles(), 0);
        QVERIFY(rootOf(a).writeFile(QStringLiteral("small.txt"), "changed"));
        QVERIFY(a->sendFile(QStringLiteral("small.txt"), b->ownAddress()));
        QTRY_COMPARE(atB.count(), 4);
        QCOMPARE(read(rootOf(b).path(QStringLiteral("small.txt"))), QByteArray("changed"));
    }

    void equalFileNotPlaced_data()
    {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QDateTime>("localTime");
        QTest::addColumn<bool>("placed");
        QTest::newRow("same bytes and time: not placed") << QByteArray("same text") << Stamp << false;
        QTest::newRow("same size and time, other bytes: placed") << QByteArray("SAME TEXT") << Stamp << true;
        QTest::newRow("same bytes, other time: placed")
            << QByteArray("same text") << Stamp.addSecs(60) << true;
    }
    void equalFileNotPlaced()
    {
        QFETCH(QByteArray, local);
        QFETCH(QDateTime, localTime);
        QFETCH(bool, placed);
        const QString name = QStringLiteral("doc.txt");
        QVERIFY(rootOf(b).writeFile(name, local, localTime));
        QVERIFY(rootOf(a).writeFile(name, "same text", Stamp));
        TestPolicy policy;
        policy.decision.action = IncomingFilePolicy::Action::MoveLocalToTrash;
        policy.decision.versions = 2;
        b->setIncomingFilePolicy(&policy);
        QSignalSpy done(b, &Network::newFileReceived);
        a->sendFile(name, b->ownAddress());
        QTRY_COMPARE(done.count(), 1);
        b->setIncomingFilePolicy(nullptr);
        // Recorded as received either way; only a different file moves the
        // local one into the trash.
        QCOMPARE(texts(done), QStringList{name});
        QCOMPARE(read(rootOf(b).path(name)), QByteArray("same text"));
        QCOMPARE(policy.placedOver, placed ? QStringList{name} : QStringList());
        QCOMPARE(read(rootOf(b).path(QStringLiteral(".TRASHBIN/1/") + name)),
                 placed ? local : QByteArray("<missing>"));
        QVERIFY(!hasTemporaryFile(rootOf(b).root()));
    }

    void departedMemberNotServed()
    {
        // The queue for a member that left goes, the file in transfer too.
        for (int i = 0; i < 400; ++i)
            QVERIFY(rootOf(a).writeFile(QStringLiteral("q/%1.bin").arg(i), content(64 * 1024, i)));
        QSignalSpy sent(a, &Network::sendFileCompleted);
        const QUuid gone = b->ownAddress();
        for (int i = 0; i < 400; ++i)
            a->sendFile(QStringLiteral("q/%1.bin").arg(i), gone);
        QVERIFY(a->queuedFiles() > 0);
        clients.erase(clients.begin() + 1);
        roots.erase(roots.begin() + 1);
        QTRY_COMPARE_WITH_TIMEOUT(a->queuedFiles(), 0, 20000);
        QTest::qWait(200);
        QStringList names = texts(sent);
        names.removeAll(QString());
        QVERIFY2(names.size() < 400, qPrintable(QString::number(names.size())));
        // The data frames to it end with the member list that lacks it.
        relay.clearFrames();
        QTest::qWait(300);
        for (const RelayServer::Frame &frame : relay.frames())
            QVERIFY(!(frame.addressed && frame.to == gone));
    }

    void announcedSizesBounded()
    {
        // Sizes beyond the folder's free space, or whose sum wraps, are
        // refused at the announcement; a genuine file still arrives.
        QSignalSpy notices(b, &Network::notice);
        QSignalSpy begun(b, &Network::receiveFileBegin);
        QSignalSpy done(b, &Network::newFileReceived);
        const qint64 free = QStorageInfo(rootOf(b).root()).bytesAvailable();
        QVERIFY(free > 0);
        const QByteArray first = NetworkObject::newId(), second = NetworkObject::newId(),
                         third = NetworkObject::newId();
        relay.inject(b->ownAddress(),
                     announce(QStringLiteral("huge1.bin"), std::numeric_limits<qint64>::max(), first) +
                         announce(QStringLiteral("huge2.bin"), std::numeric_limits<qint64>::max(), second) +
                         announce(QStringLiteral("huge3.bin"), 2 * free, third) +
                         dataFrame(0xBF, first, content(8192), 0) + dataFrame(0xBF, third, content(8192), 0));
        QTRY_COMPARE(notices.count(), 1);
        QVERIFY2(texts(notices).first().startsWith(QStringLiteral("3 received files were refused")),
                 qPrintable(texts(notices).first()));
        QCOMPARE(begun.count(), 0);
        QVERIFY(!hasTemporaryFile(rootOf(b).root()));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("fine.txt"), "fine"));
        a->sendFile(QStringLiteral("fine.txt"), b->ownAddress());
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(read(rootOf(b).path(QStringLiteral("fine.txt"))), QByteArray("fine"));
    }

    void idleTransferGivenUp()
    {
        // A broadcast transfer whose sender went quiet: its half file goes on
        // a timer, with one notice, though no other announce comes.
        QSettings installation(QSettings::IniFormat, QSettings::UserScope,
                               QCoreApplication::organizationName(), QCoreApplication::applicationName());
        installation.setValue(QLatin1String(PeerSettings::OrdersTimeoutKey), 1000);
        installation.sync();
        TreeFixture root;
        Network d;
        installation.remove(QLatin1String(PeerSettings::OrdersTimeoutKey));
        installation.sync();
        d.start(relay.broker(), GroupId, GroupKey);
        d.setRootFolder(root.root());
        QTRY_VERIFY_WITH_TIMEOUT(d.partnersPresent() && relay.members().size() == 4, 10000);
        QSignalSpy notices(&d, &Network::notice);
        const QByteArray id = NetworkObject::newId();
        relay.inject(d.ownAddress(), announce(QStringLiteral("half.bin"), 100000, id) +
                                         dataFrame(0xBF, id, content(8192), 0));
        QTRY_VERIFY(hasTemporaryFile(root.root()));
        QTRY_VERIFY_WITH_TIMEOUT(!hasTemporaryFile(root.root()), 10000);
        QCOMPARE(tree(root.root()), QStringList());
        QTRY_COMPARE(notices.count(), 1);
        QVERIFY2(texts(notices).first().contains(QStringLiteral("could not be written")),
                 qPrintable(texts(notices).first()));
    }

    void writeFailuresNoticed()
    {
        // Files announced and then not written (here: beyond the size a file
        // may reach) reach the page as one notice for the burst.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("one.bin"), content(60000, 1)));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("two.bin"), content(60000, 2)));
        QSignalSpy notices(b, &Network::notice);
        QSignalSpy sent(a, &Network::sendFileCompleted);
        {
            ScopedFileSizeLimit limit(20000);
            QVERIFY(limit.isActive());
            a->sendFile(QStringLiteral("one.bin"), b->ownAddress());
            a->sendFile(QStringLiteral("two.bin"), b->ownAddress());
            QTRY_COMPARE_WITH_TIMEOUT(a->queuedFiles(), 0, 20000);
            QTest::qWait(300);
        }
        QTRY_COMPARE(notices.count(), 1);
        QVERIFY2(texts(notices).first().startsWith(QStringLiteral("2 received files could not be written")),
                 qPrintable(texts(notices).first()));
        QVERIFY(!QFileInfo::exists(rootOf(b).path(QStringLiteral("one.bin"))));
        QVERIFY(!hasTemporaryFile(rootOf(b).root()));
    }

    void refusedAtAnnouncement()
    {
        // The owner refuses at the announcement: not a byte is written.
        TestPolicy policy;
        policy.accept = false;
        b->setIncomingFilePolicy(&policy);
        QVERIFY(rootOf(a).writeFile(QStringLiteral("big.bin"), content(100000)));
        QSignalSpy begun(b, &Network::receiveFileBegin);
        QSignalSpy notices(b, &Network::notice);
        QSignalSpy updates(b, &Network::receiveFileUpdate);
        QSignalSpy atC(c, &Network::newFileReceived);
        a->sendFile(QStringLiteral("big.bin"), QUuid());
        QTRY_COMPARE(atC.count(), 1);
        QTRY_COMPARE(notices.count(), 1);
        b->setIncomingFilePolicy(nullptr);
        QVERIFY(texts(notices).first().contains(QStringLiteral("not taken by this job")));
        QCOMPARE(begun.count(), 0);
        QCOMPARE(tree(rootOf(b).root()), QStringList());
        for (int progress : ints(updates))
            QCOMPARE(progress, 0);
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
        relay.inject(b->ownAddress(), bytes + RelayServer::broadcastFrame(0xC0 | 32, "end"));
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
        relay.inject(b->ownAddress(), RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce,
                                                                  a->ownAddress(), announced) +
                                          RelayServer::addressedFrame(0xFF, c->ownAddress(), id + forged) +
                                          RelayServer::broadcastFrame(0xFF, id + forged) +
                                          RelayServer::broadcastFrame(0xC0 | 32, "forged"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("forged")));
        QCOMPARE(done.count(), 0);
        relay.inject(b->ownAddress(), RelayServer::addressedFrame(0xFF, a->ownAddress(), id + genuine));
        QTRY_COMPARE(done.count(), 1);
        QFile file(rootOf(b).path(QStringLiteral("mine.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("good!"));
    }

    void connectionLostMidTransfer()
    {
        QSignalSpy done(b, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        relay.inject(b->ownAddress(),
                     announce(QStringLiteral("big.bin"), 100000, id) + dataFrame(0xBF, id, content(8192), 0));
        QTRY_VERIFY(hasTemporaryFile(rootOf(b).root()));
        QVERIFY(!QFileInfo::exists(rootOf(b).path(QStringLiteral("big.bin"))));
        relay.dropAll();
        QTRY_VERIFY(!hasTemporaryFile(rootOf(b).root()));
        QCOMPARE(tree(rootOf(b).root()), QStringList());
        QCOMPARE(done.count(), 0);
        // Back in the group, a whole file goes through again.
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().size() == 3 && a->partnersPresent() && b->partnersPresent(),
                                 10000);
        QVERIFY(rootOf(a).writeFile(QStringLiteral("again.txt"), "again"));
        a->sendFile(QStringLiteral("again.txt"), QUuid());
        QTRY_COMPARE(done.count(), 1);
    }

    void senderLeavesMidTransfer()
    {
        // The member that announced a file leaves: its half file goes.
        QSignalSpy done(b, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        const QByteArray announced = announce(QStringLiteral("half.bin"), 100000, id).mid(4);
        QByteArray piece = content(8192);
        Crypto::encryptBlock(piece.data(), piece.size(), 0,
                             reinterpret_cast<const unsigned char *>(id.constData()), CryptoKey(GroupKey));
        relay.inject(b->ownAddress(), RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce,
                                                                  a->ownAddress(), announced) +
                                          RelayServer::addressedFrame(0xBF, a->ownAddress(), id + piece));
        QTRY_VERIFY(hasTemporaryFile(rootOf(b).root()));
        clients.erase(clients.begin());
        roots.erase(roots.begin());
        QTRY_VERIFY(!hasTemporaryFile(rootOf(b).root()));
        QCOMPARE(tree(rootOf(b).root()), QStringList());
        QCOMPARE(done.count(), 0);
    }

    void halfFilesBounded()
    {
        // A member announces file after file and ends none: it holds neither
        // the process's file descriptors nor the folder, and a genuine file
        // of another member still arrives.
        QSettings installation(QSettings::IniFormat, QSettings::UserScope,
                               QCoreApplication::organizationName(), QCoreApplication::applicationName());
        const int idle = 3000;
        installation.setValue(QLatin1String(PeerSettings::OrdersTimeoutKey), idle);
        installation.sync();
        TreeFixture root;
        Network d;
        installation.remove(QLatin1String(PeerSettings::OrdersTimeoutKey));
        installation.sync();
        d.start(relay.broker(), GroupId, GroupKey);
        d.setRootFolder(root.root());
        QTRY_VERIFY_WITH_TIMEOUT(d.partnersPresent() && relay.members().size() == 4, 10000);
        QSignalSpy notices(&d, &Network::notice);
        QSignalSpy info(&d, &Network::info);
        QSignalSpy done(&d, &Network::newFileReceived);
        auto halfFile = [&](int number) {
            const QByteArray id = NetworkObject::newId();
            const QByteArray announced = announce(QStringLiteral("half/%1.bin").arg(number), 100, id).mid(4);
            QByteArray piece = content(10, number);
            Crypto::encryptBlock(piece.data(), piece.size(), 0,
                                 reinterpret_cast<const unsigned char *>(id.constData()),
                                 CryptoKey(GroupKey));
            return RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce, a->ownAddress(),
                                               announced) +
                   RelayServer::addressedFrame(0xBF, a->ownAddress(), id + piece);
        };
        {
            FileLimit limit(768);
            QVERIFY(limit.ok);
            QByteArray bytes;
            for (int i = 0; i < 1500; ++i)
                bytes += halfFile(i);
            relay.inject(d.ownAddress(),
                         bytes + RelayServer::addressedFrame(0xC0 | 32, a->ownAddress(), "flood"));
            QTRY_VERIFY_WITH_TIMEOUT(texts(info).contains(QStringLiteral("flood")), 20000);
            QCOMPARE(temporaryFiles(root.root()), Network::MaxOpenIncoming);
            QTRY_COMPARE(notices.count(), 1);
            QVERIFY2(
                texts(notices).first().startsWith(
                    QStringLiteral("%1 received files were refused").arg(1500 - Network::MaxOpenIncoming)),
                qPrintable(texts(notices).first()));

            QVERIFY(rootOf(c).writeFile(QStringLiteral("genuine.txt"), "from c"));
            c->sendFile(QStringLiteral("genuine.txt"), d.ownAddress());
            QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
            QCOMPARE(read(root.path(QStringLiteral("genuine.txt"))), QByteArray("from c"));
        }

        // Idle for the time-out, the half files go with the next announce.
        QTest::qWait(idle + 500);
        relay.inject(d.ownAddress(), halfFile(9999));
        QTRY_COMPARE(temporaryFiles(root.root()), 1);
    }

    void announcesWithoutDataBounded()
    {
        // Members announce file after file and send no byte: the records
        // they leave are bounded per sender and in all, and the work for
        // each announce does not grow with them (a walk of every record per
        // announce took six minutes for as many; the bound here is far below
        // that). A genuine file still arrives.
        const int each = 10000;
        QSignalSpy info(a, &Network::info);
        QSignalSpy done(a, &Network::newFileReceived);
        auto announces = [&](Network *from, const QString &prefix) {
            QByteArray bytes;
            for (int i = 0; i < each; ++i) {
                const QByteArray payload =
                    announce(prefix + QString::number(i), 100, NetworkObject::newId()).mid(4);
                bytes += from ? RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce,
                                                            from->ownAddress(), payload)
                              : RelayServer::broadcastFrame(0xC0 | NetworkMessageId::FileAnnounce, payload);
            }
            return bytes;
        };
        relay.inject(a->ownAddress(), announces(b, QStringLiteral("b/")) +
                                          announces(nullptr, QStringLiteral("all/")) +
                                          RelayServer::broadcastFrame(0xC0 | 32, "sync"));
        QTRY_VERIFY_WITH_TIMEOUT(texts(info).contains(QStringLiteral("sync")), 30000);
        // Each of the two holds at most its share: half the bound is left.
        QVERIFY2(a->pendingIncoming() <= Network::MaxPendingIncomingTotal / 2,
                 qPrintable(QString::number(a->pendingIncoming())));
        QVERIFY(rootOf(c).writeFile(QStringLiteral("genuine.txt"), "from c"));
        c->sendFile(QStringLiteral("genuine.txt"), a->ownAddress());
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
        QCOMPARE(read(rootOf(a).path(QStringLiteral("genuine.txt"))), QByteArray("from c"));
    }

    void replayedAnnounceRefused_data()
    {
        QTest::addColumn<bool>("sameId"); // else the id changed after its nonce
        QTest::addColumn<bool>("whileInTransfer");
        QTest::addColumn<QString>("between"); // what the receiver meets before the replay
        QTest::newRow("once more after it arrived") << true << false << QString();
        QTest::newRow("under another id with its nonce") << false << false << QString();
        QTest::newRow("again while it arrives") << true << true << QString();
        QTest::newRow("after the receiver restarted") << true << false << "restart";
        QTest::newRow("after a flood of made-up announces") << false << false << "flood";
    }
    void replayedAnnounceRefused()
    {
        // A transfer recorded and sent again is not taken again, whatever
        // name the announce then gives it, after a restart of the receiver
        // too, and whatever came in between; one in course goes on.
        QFETCH(bool, sameId);
        QFETCH(bool, whileInTransfer);
        QFETCH(QString, between);
        const QByteArray id = NetworkObject::newId();
        const QByteArray first = content(10000, 1);
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy info(b, &Network::info);
        QByteArray transfer =
            announce(QStringLiteral("x.txt"), first.size(), id) + dataFrame(0xBF, id, first.left(8192), 0);
        const QByteArray end = dataFrame(0x7F, id, first.mid(8192), 8192);
        if (!whileInTransfer) {
            relay.inject(b->ownAddress(), transfer + end);
            QTRY_COMPARE(done.count(), 1);
            QVERIFY(rootOf(b).writeFile(QStringLiteral("x.txt"), "newer", Stamp.addDays(1)));
            QVERIFY(rootOf(b).writeFile(QStringLiteral("y.txt"), "other", Stamp.addDays(1)));
        }
        if (between == QLatin1String("restart")) {
            // The same job's link anew: same folder, same file of transfers.
            const QString root = rootOf(b).root();
            clients[1] = std::make_unique<Network>();
            b = clients[1].get();
            b->rememberTransfersIn(kept.path() + QStringLiteral("/2.transfers"));
            b->start(relay.broker(), GroupId, GroupKey);
            b->setRootFolder(root);
            QTRY_VERIFY_WITH_TIMEOUT(b->partnersPresent(), 10000);
        } else if (between == QLatin1String("flood")) {
            // More fresh announces than any bound of transfers kept: none
            // of them is a transfer received.
            QByteArray flood;
            const int count = Network::MinRememberedTransfers + 1;
            flood.reserve(count * 72);
            for (int i = 0; i < count; ++i) {
                QByteArray madeUp(NetworkObject::IdLength, Qt::Uninitialized);
                for (int k = 0; k < madeUp.size(); k += 4) {
                    const quint32 r = QRandomGenerator::global()->generate();
                    std::memcpy(madeUp.data() + k, &r, 4);
                }
                // From another member: the replay's sender keeps its own
                // room for files announced.
                flood += RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce, a->ownAddress(),
                                                     announce(QStringLiteral("../f"), 1, madeUp).mid(4));
            }
            relay.inject(b->ownAddress(), flood + RelayServer::broadcastFrame(0xC0 | 32, "flooded"));
            QTRY_VERIFY_WITH_TIMEOUT(texts(info).contains(QStringLiteral("flooded")), 60000);
        }
        QSignalSpy infoAfter(b, &Network::info);
        QSignalSpy doneAfter(b, &Network::newFileReceived);
        QByteArray again = id;
        if (!sameId)
            again.replace(NetworkObject::NonceLength, 8, QByteArray(8, 'z'));
        QByteArray replay = announce(QStringLiteral("y.txt"), first.size(), again) +
                            dataFrame(0xBF, again, first.left(8192), 0);
        replay += RelayServer::broadcastFrame(0x7F, again + end.mid(4 + 16));
        if (whileInTransfer)
            relay.inject(b->ownAddress(),
                         transfer + announce(QStringLiteral("y.txt"), first.size(), id) + end);
        else
            relay.inject(b->ownAddress(), replay);
        relay.inject(b->ownAddress(), RelayServer::broadcastFrame(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(infoAfter).contains(QStringLiteral("sync")));
        if (whileInTransfer) {
            QTRY_COMPARE(doneAfter.count(), 1);
            QCOMPARE(read(rootOf(b).path(QStringLiteral("x.txt"))), first);
            QVERIFY(!QFileInfo::exists(rootOf(b).path(QStringLiteral("y.txt"))));
        } else {
            QCOMPARE(doneAfter.count(), 0);
            QCOMPARE(read(rootOf(b).path(QStringLiteral("x.txt"))), QByteArray("newer"));
            QCOMPARE(read(rootOf(b).path(QStringLiteral("y.txt"))), QByteArray("other"));
        }
        QVERIFY(!hasTemporaryFile(rootOf(b).root()));
    }

    void broadcastReachesNewcomer()
    {
        // A file just sent to the whole group goes again when a member joins
        // that was not among them.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("shared.txt"), "for all"));
        QSignalSpy atB(b, &Network::newFileReceived);
        QVERIFY(a->sendFile(QStringLiteral("shared.txt"), QUuid()));
        QTRY_COMPARE(atB.count(), 1);
        QTRY_COMPARE(a->queuedFiles(), 0);
        // Unchanged and just sent: not again to the same group.
        QVERIFY(a->sendFile(QStringLiteral("shared.txt"), QUuid()));
        QCOMPARE(a->queuedFiles(), 0);
        Network *d = join();
        QTRY_VERIFY_WITH_TIMEOUT(a->masterBrowser() == d->ownAddress() && d->partnersPresent(), 10000);
        QSignalSpy atD(d, &Network::newFileReceived);
        QVERIFY(a->sendFile(QStringLiteral("shared.txt"), QUuid()));
        QTRY_COMPARE(atD.count(), 1);
        QCOMPARE(read(rootOf(d).path(QStringLiteral("shared.txt"))), QByteArray("for all"));
    }

    void broadcastDuringJoinReachesNewcomer()
    {
        // A member joins while a file for the whole group is on its way: it
        // missed the announce, so the file goes again when it is asked for.
        QVERIFY(rootOf(a).writeFile(QStringLiteral("big.bin"), content(8 * 1024 * 1024)));
        QSignalSpy begun(a, &Network::sendFileBegin);
        QSignalSpy completed(a, &Network::sendFileCompleted);
        relay.hold(a->ownAddress(), true);
        QVERIFY(a->sendFile(QStringLiteral("big.bin"), QUuid()));
        QTRY_COMPARE(begun.count(), 1);
        Network *d = join();
        QTRY_VERIFY_WITH_TIMEOUT(a->masterBrowser() == d->ownAddress(), 10000);
        // Still on its way.
        QCOMPARE(a->queuedFiles(), 1);
        relay.hold(a->ownAddress(), false);
        QTRY_VERIFY_WITH_TIMEOUT(completed.count() == 1 && !completed.first().value(0).toString().isEmpty(),
                                 30000);
        QSignalSpy atD(d, &Network::newFileReceived);
        QVERIFY(a->sendFile(QStringLiteral("big.bin"), QUuid()));
        QTRY_COMPARE_WITH_TIMEOUT(atD.count(), 1, 30000);
    }

    void receivedOnExfat()
    {
        // A source folder on exFAT in user space, as on many flash drives:
        // no hard links and no rename that refuses to replace, and names in
        // any case. Received files are placed, a local file kept beside
        // them or put in the trash, and the trash in other letters refused.
        FuseVolume volume;
        if (!volume.isValid())
            QSKIP(qPrintable(volume.why()));
        b->setRootFolder(volume.root());
        TestPolicy policy;
        b->setIncomingFilePolicy(&policy);
        const auto noPolicy = qScopeGuard([this] { b->setIncomingFilePolicy(nullptr); });
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy notices(b, &Network::notice);
        auto receive = [&](const QString &name, const QByteArray &bytes, IncomingFilePolicy::Action action) {
            policy.decision.action = action;
            policy.decision.versions = 2;
            const int before = done.count() + notices.count();
            return rootOf(a).writeFile(name, bytes, Stamp) && a->sendFile(name, b->ownAddress()) &&
                   QTest::qWaitFor([&] { return done.count() + notices.count() > before; }, 10000);
        };
        const QString root = volume.root();
        QVERIFY(receive(QStringLiteral("Docs/Note.txt"), "first", IncomingFilePolicy::Action::Replace));
        QVERIFY(receive(QStringLiteral("Docs/Note.txt"), "second",
                        IncomingFilePolicy::Action::KeepLocalAsConflict));
        QVERIFY(
            receive(QStringLiteral("Docs/Note.txt"), "third", IncomingFilePolicy::Action::MoveLocalToTrash));
        QCOMPARE(notices.count(), 0);
        QCOMPARE(read(root + QStringLiteral("/Docs/Note.txt")), QByteArray("third"));
        QCOMPARE(read(root + QLatin1Char('/') + FileUtils::genConflictName(QStringLiteral("Docs/Note.txt"))),
                 QByteArray("first"));
        QCOMPARE(read(root + QStringLiteral("/.TRASHBIN/1/Docs/Note.txt")), QByteArray("second"));

        const QByteArray id = NetworkObject::newId();
        QSignalSpy info(b, &Network::info);
        relay.inject(b->ownAddress(), announce(QStringLiteral(".trashbin/1/x.txt"), 5, id) +
                                          dataFrame(0xFF, id, "evil!", 0) +
                                          RelayServer::broadcastFrame(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/.TRASHBIN/1/x.txt")));
        QVERIFY(!hasTemporaryFile(root));
        b->setRootFolder(rootOf(b).root());
    }

    void trashNameInOtherLetters_data()
    {
        QTest::addColumn<bool>("ignoresCase");
        QTest::newRow("a folder that ignores case: refused") << true;
        QTest::newRow("a folder that tells case apart: an ordinary name") << false;
    }
    void trashNameInOtherLetters()
    {
        // Where the folder ignores case, ".trashbin" is the trash: a file
        // for it, or its deletion, is refused like one for ".TRASHBIN".
        QFETCH(bool, ignoresCase);
        const QString root = rootOf(b).root();
        bool known = false;
        QCOMPARE(ReceivedNames::ignoresCase(root, &known), false);
        QVERIFY(known);
        QCOMPARE(tree(root), QStringList());
        peerTestKnobs().caseIgnoringRoots.set(ignoresCase ? QSet<QString>{root} : QSet<QString>());
        const auto restore = qScopeGuard([] { peerTestKnobs().caseIgnoringRoots.set({}); });
        QVERIFY(rootOf(b).writeFile(QStringLiteral(".TRASHBIN/1/kept.txt"), "kept version"));
        QSignalSpy done(b, &Network::newFileReceived);
        QSignalSpy deleted(b, &Network::delFolderReceived);
        QSignalSpy info(b, &Network::info);
        const QByteArray id = NetworkObject::newId();
        relay.inject(b->ownAddress(),
                     announce(QStringLiteral(".trashbin/1/x.txt"), 5, id) + dataFrame(0xFF, id, "evil!", 0) +
                         RelayServer::broadcastFrame(0xC0 | NetworkMessageId::DeleteFolder, ".Trashbin") +
                         RelayServer::broadcastFrame(0xC0 | 32, "sync"));
        QTRY_VERIFY(texts(info).contains(QStringLiteral("sync")));
        QCOMPARE(done.count(), ignoresCase ? 0 : 1);
        QCOMPARE(deleted.count(), ignoresCase ? 0 : 1);
        QCOMPARE(QFileInfo::exists(rootOf(b).path(QStringLiteral(".trashbin/1/x.txt"))), !ignoresCase);
        QCOMPARE(read(rootOf(b).path(QStringLiteral(".TRASHBIN/1/kept.txt"))), QByteArray("kept version"));
    }

    void noGroupKey()
    {
        // Without a key the pieces would travel as they stand: nothing is
        // sent, and nothing is taken.
        TreeFixture sendRoot, receiveRoot;
        Network sender, receiver;
        QSignalSpy notice(&sender, &Network::notice);
        sender.start(relay.broker(), QStringLiteral("keyless"), QString());
        receiver.start(relay.broker(), QStringLiteral("keyless"), QString());
        QCOMPARE(notice.count(), 1);
        sender.setRootFolder(sendRoot.root());
        receiver.setRootFolder(receiveRoot.root());
        QTRY_VERIFY_WITH_TIMEOUT(sender.partnersPresent() && receiver.partnersPresent(), 10000);
        relay.clearFrames();
        QVERIFY(sendRoot.writeFile(QStringLiteral("plain.txt"), "secret"));
        sender.sendFile(QStringLiteral("plain.txt"), QUuid());
        QSignalSpy refused(&receiver, &Network::notice);
        QSignalSpy done(&receiver, &Network::newFileReceived);
        const QByteArray id = NetworkObject::newId();
        QByteArray piece = "secret";
        Crypto::encryptBlock(piece.data(), piece.size(), 0,
                             reinterpret_cast<const unsigned char *>(id.constData()), CryptoKey(QString()));
        relay.inject(receiver.ownAddress(), announce(QStringLiteral("in.txt"), 6, id) +
                                                RelayServer::broadcastFrame(0xFF, id + piece));
        QTRY_COMPARE(refused.count(), 1);
        QCOMPARE(done.count(), 0);
        QCOMPARE(tree(receiveRoot.root()), QStringList());
        for (const RelayServer::Frame &frame : relay.frames()) {
            const int id = frame.flags & 0x3F;
            QVERIFY(id != NetworkMessageId::FileAnnounce && id != NetworkMessageId::FileData);
        }
    }

    void staleTemporaryFiles()
    {
        // Files a crash left under a received transfer's temporary name go at
        // the first login; other temporary copies and the user's files stay.
        TreeFixture root;
        const QString stale = ReceivedNames::temporaryPathBeside(root.path(QStringLiteral("sub/doc.txt")));
        QVERIFY(root.writeFile(stale.mid(root.root().size() + 1), "half"));
        QVERIFY(isTemporaryCopyName(QFileInfo(stale).fileName()));
        const QString otherCopy = QStringLiteral("sub/") + temporaryCopyName(QStringLiteral("doc.txt"));
        QVERIFY(root.writeFile(otherCopy, "another copy's"));
        QVERIFY(root.writeFile(QStringLiteral("sub/doc.txt"), "mine"));
        Network network;
        network.start(relay.broker(), GroupId, GroupKey);
        network.setRootFolder(root.root());
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(stale), 10000);
        QCOMPARE(tree(root.root()), (QStringList{"sub/", otherCopy, "sub/doc.txt"}));
    }

    void sourceThatMovesWhileSent_data()
    {
        // Steps of the log at the first last reads of the send; -1: a writer
        // that never stops.
        QTest::addColumn<int>("edits");
        QTest::newRow("changed once") << 1;
        QTest::newRow("changed at the first three tries") << 3;
        QTest::newRow("written all the time") << -1;
    }
    void sourceThatMovesWhileSent()
    {
        QFETCH(int, edits);
        const QString name = QStringLiteral("app.log");
        GrowingLog log(rootOf(a).path(name), 2 * 1024 * 1024 / GrowingLog::Record);
        QVERIFY(log.isValid());
        QSignalSpy atB(b, &Network::newFileReceived);
        QSignalSpy atC(c, &Network::newFileReceived);
        QSignalSpy completed(a, &Network::sendFileCompleted);
        QSignalSpy failed(a, &Network::sendFileFailed);
        int lastReads = 0;
        coreTestKnobs().afterLastRead.set([&](const QString &source) {
            if (source == name && lastReads++ < edits)
                QVERIFY(log.step());
        });
        const auto noHook = qScopeGuard([] { coreTestKnobs().afterLastRead.set(nullptr); });
        std::atomic<bool> stop{false};
        std::thread writer;
        if (edits < 0) {
            writer = std::thread([&] {
                while (!stop.load()) {
                    log.step();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        auto stopWriter = [&] {
            stop = true;
            if (writer.joinable())
                writer.join();
        };
        const auto joinWriter = qScopeGuard(stopWriter);

        QVERIFY(a->sendFile(name, QUuid()));
        if (edits >= 0) {
            // Sent again within the send, as it stood after the last change,
            // and taken whole by every member.
            QTRY_VERIFY_WITH_TIMEOUT(atB.count() == 1 && atC.count() == 1, 20000);
            QCOMPARE(lastReads, edits + 1);
            const QByteArray now = read(rootOf(a).path(name));
            for (Network *member : {b, c}) {
                QCOMPARE(read(rootOf(member).path(name)), now);
                QCOMPARE(QFileInfo(rootOf(member).path(name)).lastModified().toSecsSinceEpoch(),
                         QFileInfo(rootOf(a).path(name)).lastModified().toSecsSinceEpoch());
                QCOMPARE(tree(rootOf(member).root()), QStringList{name});
            }
            QCOMPARE(completed.count(), 1);
            QCOMPARE(failed.count(), 0);
            return;
        }
        // Written all the time: the sender gives up after its tries and says
        // so, and the members throw away what they got of each try at once.
        QTRY_VERIFY_WITH_TIMEOUT(failed.count() == 1 || atB.count() + atC.count() > 0, 20000);
        for (Network *member : {b, c}) {
            const QString placed = rootOf(member).path(name);
            QVERIFY2(!QFileInfo::exists(placed) || GrowingLog::isState(read(placed)),
                     "a member placed a file pieced together from two states");
        }
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().value(0).toString(), name);
        QCOMPARE(failed.first().value(1).toInt(), int(FileUtils::CopySourceMoving));
        QCOMPARE(a->queuedFiles(), 0);
        for (Network *member : {b, c})
            QTRY_COMPARE(tree(rootOf(member).root()), QStringList());
        QCOMPARE(completed.count(), 0);
        QCOMPARE(atB.count() + atC.count(), 0);
        QCOMPARE(lastReads, FileUtils::SourceMovingAttempts);

        // Once it holds still it goes whole.
        stopWriter();
        QVERIFY(a->sendFile(name, QUuid()));
        QTRY_VERIFY_WITH_TIMEOUT(atB.count() == 1 && atC.count() == 1, 20000);
        for (Network *member : {b, c}) {
            const QByteArray got = read(rootOf(member).path(name));
            QVERIFY(GrowingLog::isState(got));
            QCOMPARE(got, read(rootOf(a).path(name)));
        }
    }

    void fullDisk()
    {
        ScopedTmpfs small(rootOf(b).path(QStringLiteral("small")), 64 * 1024);
        if (!small.isMounted())
            QSKIP(qPrintable(small.error()));
        b->setRootFolder(small.path());
        QVERIFY(rootOf(a).writeFile(QStringLiteral("large.bin"), content(300000)));
        QVERIFY(rootOf(a).writeFile(QStringLiteral("small.txt"), "fits"));
        QSignalSpy done(b, &Network::newFileReceived);
        a->sendFile(QStringLiteral("large.bin"), b->ownAddress());
        a->sendFile(QStringLiteral("small.txt"), b->ownAddress());
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
        QCOMPARE(done.first().value(0).toString(), QStringLiteral("small.txt"));
        QCOMPARE(tree(small.path()), QStringList{"small.txt"});
    }

    void receivedFilesAreWholeAfterAPowerCut()
    {
        // Once a received file has its name, a power cut leaves it whole:
        // another program's flush (or the file system's own commit) takes
        // the name and time to the disk, and the bytes must have gone
        // before them.
        FaultyDisk disk(32, FaultyDisk::Journal::Kept);
        if (!disk.isValid())
            QSKIP(qPrintable(disk.why()));
        b->setRootFolder(disk.root());
        constexpr int Files = 4;
        auto nameOf = [](int i) { return QStringLiteral("in/f%1.bin").arg(i); };
        QSignalSpy done(b, &Network::newFileReceived);
        for (int i = 0; i < Files; ++i) {
            QVERIFY(rootOf(a).writeFile(nameOf(i), content(20000 + i, i), Stamp));
            a->sendFile(nameOf(i), b->ownAddress());
        }
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), Files, 20000);
        QFile other(disk.root() + QStringLiteral("/other.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly) && other.write("x") == 1 && other.flush());
        QCOMPARE(::fsync(other.handle()), 0);
        other.close();
        QVERIFY(disk.cutPower());
        b->setRootFolder(rootOf(b).root());
        QVERIFY2(disk.restorePower(), qPrintable(disk.why()));
        QStringList wrong;
        for (int i = 0; i < Files; ++i) {
            const QString path = disk.root() + QLatin1Char('/') + nameOf(i);
            if (read(path) != content(20000 + i, i))
                wrong << QStringLiteral("%1 (%2 bytes)").arg(nameOf(i)).arg(QFileInfo(path).size());
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
    }
};

QTEST_GUILESS_MAIN(TestNetworkTransfer)
#include "tst_networktransfer.moc"
