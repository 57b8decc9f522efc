// The peer-link pass with two real engines, each on its thread with its own
// source folder, joined in one group on the loopback relay stand-in: a pass
// of the member brings both folders to the same tree (files and folders each
// side lacks, a file edited on both sides with its conflict copy), through the
// master browser's comparison and its orders. The tree and orders messages
// are refused when they do not read back whole; a damaged tree that reaches
// the master browser over the wire gets no orders and moves no file; paths
// that climb out of the source folder are refused.

#include "core/CoreTestKnobs.h"
#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "engine/DestinationSide.h"
#include "engine/SyncEngine.h"
#include "peer/CryptoKey.h"
#include "peer/Network.h"
#include "peer/PeerSettings.h"
#include "support/EngineFixture.h"
#include "support/FaultKnobs.h"
#include "support/FuseVolume.h"
#include "support/NoLinkVolume.h"
#include "support/RawMember.h"
#include "support/RelayServer.h"

#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString GroupId = QStringLiteral("group-pass-17");
const QString GroupKey = QStringLiteral("Key-pass-9b2e");
const QDateTime T1 = TreeFixture::utc(1500000000);

// The scans' clock where a test sets it.
std::atomic<qint64> clockNow{0};

int framesWithId(const RelayServer &relay, uchar id)
{
    int n = 0;
    for (const RelayServer::Frame &frame : relay.frames()) {
        if ((frame.flags & 0x3F) == id)
            ++n;
    }
    return n;
}

QByteArray sampleTree()
{
    FileEntryList files;
    files.insert("a.txt", FileEntry("a.txt", T1, 3, Unchanged));
    files.insert("Docs/b.txt", FileEntry("Docs/b.txt", T1, 5, New));
    FolderEntryList folders;
    folders.insert("Docs", FolderEntry("Docs", T1, Unchanged));
    return SyncEngine::writeTreeData(files, folders);
}

// A whole file as a member sends it to one other: the announce, then one
// encrypted piece.
QByteArray fileFrames(const QUuid &from, const QString &name, const QByteArray &bytes,
                      const QDateTime &modified)
{
    NetworkObject object;
    object.name = name;
    object.modified = modified;
    object.size = bytes.size();
    object.id = NetworkObject::newId();
    QByteArray announce;
    DataStream out(&announce, QIODevice::WriteOnly);
    out << object;
    QByteArray piece = bytes;
    Crypto::encryptBlock(piece.data(), piece.size(), 0,
                         reinterpret_cast<const unsigned char *>(object.id.constData()), CryptoKey(GroupKey));
    return RelayServer::addressedFrame(0xC0 | NetworkMessageId::FileAnnounce, from, announce) +
           RelayServer::addressedFrame(0xFF, from, object.id + piece);
}

// An installation setting of the links started from now on; 0 removes it.
void setPeerSetting(const char *key, int milliseconds)
{
    QSettings installation(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
    if (milliseconds > 0)
        installation.setValue(QLatin1String(key), milliseconds);
    else
        installation.remove(QLatin1String(key));
    installation.sync();
}

void setOrdersTimeout(int milliseconds)
{
    setPeerSetting(PeerSettings::OrdersTimeoutKey, milliseconds);
}

} // namespace

class tst_NetworkPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void messagesRoundTrip();
    void damagedMessagesAreRefused_data();
    void damagedMessagesAreRefused();
    void twoMembersConverge();
    void automaticMemberSendsSingleChanges();
    void damagedTreeOnTheWireIsRefused();
    void pathsThatClimbOutAreRefused();
    void threeMembersConverge();
    void memberOnVolumeWithoutLinks_data();
    void memberOnVolumeWithoutLinks();
    void receivedInTheSecondOfTheScanIsNoEdit();
    void receivedFileOverLocal_data();
    void receivedFileOverLocal();
    void ordersSendOnlyOwnEntries();
    void passWithoutOrdersEnds();
    void memberReachesMasterOfAnEarlierVersion_data();
    void memberReachesMasterOfAnEarlierVersion();
    void settingsWhileAsleepApplyAtWakeUp();
    void receivedFolderDeletionsKeepVersions();
    void manyReceivedDeletionsAsk_data();
    void manyReceivedDeletionsAsk();
    void slowReceivedDeletionsAsk();
    void replayedTransferTakesNothing_data();
    void replayedTransferTakesNothing();
    void deletionsOfUnknownPathsDropped();
    void fileFolderClashSettles_data();
    void fileFolderClashSettles();
    void passesDuringTransferSendOnce();
    void repeatedTreesDoNotMultiplySends();
    void fileWrittenAllTheTimeIsNamed();
    void folderSwappedForALinkWhileFilesArrive_data();
    void folderSwappedForALinkWhileFilesArrive();
    void masterAndMemberEditOneFile_data();
    void masterAndMemberEditOneFile();
    void eightMembersPassAtOnce();
    void oneSidedEditWithAnOlderTime_data();
    void oneSidedEditWithAnOlderTime();
    void receivedConflictCopyStandsBesideOne();
    void stateOnAFullDiskIsNoSync();

private:
    RelayServer relay;

    void peerJob(EngineFixture &f)
    {
        f.job.destinationKind = DestinationKind::NetworkPeer;
        f.job.destinationPath.clear();
        f.job.allowChangesBackToSource = true;
        f.job.destinationOptions.insert(DestinationOption::Broker, relay.broker());
        f.job.destinationOptions.insert(DestinationOption::GroupId, GroupId);
        f.job.destinationOptions.insert(DestinationOption::GroupKey, GroupKey);
    }

    // Starts the member, then the master browser (the last to join); a
    // test that sets the jobs itself says so.
    bool startGroup(EngineFixture &member, EngineFixture &master, bool configure = true)
    {
        if (configure) {
            peerJob(member);
            peerJob(master);
        }
        if (!member.start() || !QTest::qWaitFor([&] { return relay.members().size() == 1; }, 30000))
            return false;
        if (!master.start() || !QTest::qWaitFor([&] { return relay.members().size() == 2; }, 30000))
            return false;
        return groupAgrees({&member, &master});
    }

    // A member with an automatic trigger that keeps versions, and a master
    // browser, both with the same tree, after the member's first pass.
    bool startAutomaticMember(EngineFixture &member, EngineFixture &master, int versions)
    {
        peerJob(member);
        peerJob(master);
        member.job.trigger = SyncTrigger::Automatic;
        member.job.keepVersionsOnSource = versions > 0;
        member.job.sourceVersions = versions;
        return startGroup(member, master, false) &&
               QTest::qWaitFor([&] { return !member.passEnds.isEmpty(); }, 30000) &&
               member.passEnds.last() == int(EngineState::Idle);
    }

    // A path order as a plain broadcast frame, which anyone can send.
    void broadcastOrder(const QUuid &to, uchar id, const QString &path)
    {
        relay.inject(to, RelayServer::broadcastFrame(0xC0 | id, path.toUtf8()));
    }

    // Starts the fixtures one after the other, the last one the master
    // browser.
    bool startInOrder(const QList<EngineFixture *> &fixtures)
    {
        // Members of a test before that failed may still be leaving.
        if (!QTest::qWaitFor([&] { return relay.members().isEmpty(); }, 30000))
            return false;
        for (EngineFixture *f : fixtures) {
            peerJob(*f);
            const int before = relay.members().size();
            if (!f->start() || !QTest::qWaitFor([&] { return relay.members().size() == before + 1; }, 30000))
                return false;
        }
        return QTest::qWaitFor(
            [&] {
                const QList<QUuid> members = relay.members();
                for (EngineFixture *f : fixtures) {
                    QUuid seen;
                    f->onEngineThread([&] {
                        const DestinationSide *side = f->engine()->destinationSide();
                        const Network *link = side ? side->peerLink() : nullptr;
                        if (link && link->partnersPresent())
                            seen = link->masterBrowser();
                    });
                    if (seen != members.last())
                        return false;
                }
                return true;
            },
            30000);
    }

    // Every member of the group starts a pass at the same moment; true once
    // each has ended one.
    static bool passAtOnce(const QList<EngineFixture *> &members)
    {
        QList<int> before;
        for (EngineFixture *f : members) {
            before << f->passEnds.size();
            QMetaObject::invokeMethod(f->engine(), "onStart_clicked", Qt::QueuedConnection);
        }
        return QTest::qWaitFor(
            [&] {
                for (int i = 0; i < members.size(); ++i) {
                    if (members[i]->passEnds.size() <= before[i])
                        return false;
                }
                return true;
            },
            60000);
    }

    static bool sameTrees(const QList<EngineFixture *> &fixtures)
    {
        const auto tree = EngineFixture::snapshot(fixtures.first()->source.root());
        for (EngineFixture *f : fixtures) {
            if (EngineFixture::snapshot(f->source.root()) != tree)
                return false;
        }
        return true;
    }

    // True once the link of every fixture names the relay's last member as
    // its master browser; the member list reaches the links after the join.
    bool groupAgrees(std::initializer_list<EngineFixture *> fixtures)
    {
        return QTest::qWaitFor(
            [&] {
                const QList<QUuid> members = relay.members();
                if (members.size() != int(fixtures.size()))
                    return false;
                for (EngineFixture *f : fixtures) {
                    QUuid seen;
                    f->onEngineThread([&] {
                        const DestinationSide *side = f->engine()->destinationSide();
                        const Network *link = side ? side->peerLink() : nullptr;
                        if (link && link->partnersPresent())
                            seen = link->masterBrowser();
                    });
                    if (seen != members.last())
                        return false;
                }
                return true;
            },
            30000);
    }
};

void tst_NetworkPass::initTestCase()
{
    qRegisterMetaType<DeleteRequest>();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    QVERIFY2(relay.start(), qPrintable(relay.lastError()));
    QSettings installation(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
    installation.setValue(QLatin1String(PeerSettings::CaFileKey), relay.caFile());
    installation.setValue(QLatin1String(PeerSettings::ReconnectDelayKey), 200);
    installation.sync();
}

void tst_NetworkPass::messagesRoundTrip()
{
    FileEntryList files;
    FolderEntryList folders;
    QVERIFY(SyncEngine::readTreeData(sampleTree(), files, folders));
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.value("Docs/b.txt").state, int(New));
    QCOMPARE(files.value("a.txt").modified, T1);
    QCOMPARE(folders.keys(), QStringList{"Docs"});

    // An empty tree is a tree, not a damaged one.
    QVERIFY(SyncEngine::readTreeData(SyncEngine::writeTreeData({}, {}), files, folders));
    QVERIFY(files.isEmpty() && folders.isEmpty());

    const QList<QStringList> orders = {{"x"}, {}, {"F", "F/G"}, {"a b.txt"}, {"c.txt"}};
    QList<QStringList> read;
    QVERIFY(SyncEngine::readOrders(SyncEngine::writeOrders(orders), read));
    QCOMPARE(read, orders);
    // The list form on the wire is the toolkit's string-list form.
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    for (const QStringList &list : orders)
        out << list;
    QCOMPARE(SyncEngine::writeOrders(orders), bytes);
}

void tst_NetworkPass::damagedMessagesAreRefused_data()
{
    QTest::addColumn<bool>("isTree");
    QTest::addColumn<QByteArray>("payload");
    const QByteArray tree = sampleTree();
    const QByteArray orders = SyncEngine::writeOrders({{"x"}, {"y"}, {"z"}, {"a.txt"}, {"b.txt"}});
    QByteArray hugeCount = tree;
    hugeCount[0] = char(0x7f);
    // Read as far as it goes, a cut tree would look like a member that lost
    // the rest of its files.
    QTest::newRow("tree cut in its folder table") << true << tree.left(tree.size() - 3);
    QTest::newRow("tree without its folder table") << true << tree.left(tree.size() - 30);
    QTest::newRow("tree with a count beyond its bytes") << true << hugeCount;
    QTest::newRow("tree with bytes after it") << true << tree + QByteArray("\0", 1);
    QTest::newRow("empty tree payload") << true << QByteArray();
    QTest::newRow("orders cut short") << false << orders.left(orders.size() - 2);
    QTest::newRow("orders with four lists") << false << SyncEngine::writeOrders({{}, {}, {}, {}});
    QTest::newRow("orders with bytes after them") << false << orders + QByteArray(4, '\0');
}

void tst_NetworkPass::damagedMessagesAreRefused()
{
    QFETCH(bool, isTree);
    QFETCH(QByteArray, payload);
    if (isTree) {
        FileEntryList files{{"kept", FileEntry("kept", T1, 1, Unchanged)}};
        FolderEntryList folders;
        QVERIFY(!SyncEngine::readTreeData(payload, files, folders));
        QCOMPARE(files.keys(), QStringList{"kept"});
    } else {
        QList<QStringList> lists{{"kept"}};
        QVERIFY(!SyncEngine::readOrders(payload, lists));
        QCOMPARE(lists, QList<QStringList>{{"kept"}});
    }
}

void tst_NetworkPass::twoMembersConverge()
{
    EngineFixture member;
    EngineFixture master;
    QVERIFY(member.source.writeFile("member.txt", "from the member", T1));
    QVERIFY(member.source.writeFile("Docs/deep.txt", "deep", T1));
    QVERIFY(member.source.makeFolder("OnlyMember"));
    QVERIFY(master.source.writeFile("master.txt", "from the master", T1));
    QVERIFY(master.source.makeFolder("OnlyMaster"));
    QVERIFY(startGroup(member, master));

    // The master browser stands down; the member's pass brings both together.
    QCOMPARE(master.runPass(2000), -1);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(member.source.root()),
                              EngineFixture::snapshot(master.source.root()), 60000);
    QCOMPARE(EngineFixture::read(member.source.path("master.txt")), QByteArray("from the master"));
    QCOMPARE(QFileInfo(master.source.path("member.txt")).lastModified().toUTC(), T1);
    QVERIFY(QFileInfo(master.source.path("OnlyMember")).isDir());
    QVERIFY(QFileInfo(member.source.path("OnlyMaster")).isDir());
    QVERIFY(member.prompts.isEmpty() && master.prompts.isEmpty());

    // Nothing differs any more: the next pass moves no file.
    relay.clearFrames();
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTest::qWait(500);
    QCOMPARE(framesWithId(relay, NetworkMessageId::FileAnnounce), 0);
    QCOMPARE(EngineFixture::snapshot(member.source.root()), EngineFixture::snapshot(master.source.root()));

    // Both edit one file, the member's copy is newer: the master browser's
    // copy becomes a conflict copy on every member and the member's copy
    // stands under the file's own name.
    QVERIFY(master.source.writeFile("master.txt", "master edit", TreeFixture::utc(1600000000)));
    QVERIFY(member.source.writeFile("master.txt", "member edit", TreeFixture::utc(1700000000)));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(member.source.root()),
                              EngineFixture::snapshot(master.source.root()), 60000);
    const QMap<QString, QByteArray> tree = EngineFixture::snapshot(member.source.root());
    QCOMPARE(tree.value("master.txt"), QByteArray("member edit"));
    QStringList conflicts;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key().contains("(conflicted copy of "))
            conflicts << it.key();
    }
    QCOMPARE(conflicts.size(), 1);
    QVERIFY(conflicts.first().startsWith("master("));
    QCOMPARE(tree.value(conflicts.first()), QByteArray("master edit"));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::automaticMemberSendsSingleChanges()
{
    EngineFixture member;
    EngineFixture master;
    for (EngineFixture *f : {&member, &master}) {
        f->job.trigger = SyncTrigger::Automatic;
        f->job.allowDeletionsOnDestination = true;
    }
    QVERIFY(member.source.writeFile("a.txt", "a", T1));
    QVERIFY(member.source.writeFile("gone.txt", "g", T1));
    QVERIFY(startGroup(member, master));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(master.source.root()),
                              EngineFixture::snapshot(member.source.root()), 60000);
    QTest::qWait(1500);
    const int passes = member.passEnds.size();

    // Each change goes out as an order to the group, without another pass.
    QVERIFY(member.source.writeFile("Sub/new.txt", "new", TreeFixture::utc(1600000000)));
    QVERIFY(member.source.remove("gone.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(master.source.root()),
                              EngineFixture::snapshot(member.source.root()), 60000);
    QCOMPARE(QFileInfo(master.source.path("Sub/new.txt")).lastModified().toUTC(),
             TreeFixture::utc(1600000000));
    QCOMPARE(member.passEnds.size(), passes);
    QVERIFY(member.prompts.isEmpty() && master.prompts.isEmpty());
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::damagedTreeOnTheWireIsRefused()
{
    EngineFixture member;
    EngineFixture master;
    QVERIFY(master.source.writeFile("master.txt", "from the master", T1));
    QVERIFY(startGroup(member, master));
    const QList<QUuid> members = relay.members();
    const QUuid memberAddress = members.first();
    const QUuid masterAddress = members.last();

    // The member's own tree, cut short: it lists nothing of what the
    // master browser has, so read as far as it goes it would make the
    // master browser send everything over the member's files.
    const QByteArray tree = sampleTree();
    relay.clearFrames();
    relay.inject(masterAddress, RelayServer::addressedFrame(Network::FirstFlag | Network::LastFlag |
                                                                NetworkMessageId::TreeData,
                                                            memberAddress, tree.left(tree.size() - 3)));
    QTRY_VERIFY_WITH_TIMEOUT(master.details.join('\n').contains("damaged"), 30000);
    QTest::qWait(500);
    QCOMPARE(framesWithId(relay, NetworkMessageId::Orders), 0);
    QCOMPARE(framesWithId(relay, NetworkMessageId::FileAnnounce), 0);
    QVERIFY(!QFileInfo::exists(member.source.path("master.txt")));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Announcements and orders name paths of the sender; one that climbs out of
// the source folder makes, renames and sends nothing. A folder that is fine,
// announced last, shows that the ones before it were handled.
void tst_NetworkPass::pathsThatClimbOutAreRefused()
{
    EngineFixture member;
    EngineFixture master;
    QVERIFY(startGroup(member, master));
    const QList<QUuid> members = relay.members();
    const QUuid memberAddress = members.first();
    const QUuid masterAddress = members.last();
    const QString outsideName =
        QStringLiteral("outside-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString outside = QFileInfo(member.source.root()).absolutePath() + QLatin1Char('/') + outsideName;
    const auto removeOutside = qScopeGuard([&] {
        QFile::remove(outside);
        QFile::remove(member.source.path("linked"));
    });
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not the job's");
    }
    const QString climbing = QStringLiteral("../") + outsideName;
    auto send = [&](uchar id, const QByteArray &payload) {
        relay.inject(memberAddress, RelayServer::addressedFrame(Network::FirstFlag | Network::LastFlag | id,
                                                                masterAddress, payload));
    };
    relay.clearFrames();
    send(NetworkMessageId::MarkFile, climbing.toUtf8());
    send(NetworkMessageId::NewFolder, "../escape");
    send(NetworkMessageId::NewFolder, "Docs/../../escape2");
    send(NetworkMessageId::Orders, SyncEngine::writeOrders({{}, {}, {"../escape3"}, {climbing}, {climbing}}));
    // Plain names, but below a folder that is a link to outside: no prompt,
    // so no answer can reach the link's target.
    QVERIFY(QFile::link(QFileInfo(member.source.root()).absolutePath(), member.source.path("linked")));
    send(NetworkMessageId::DeleteFile, QByteArray("linked/") + outsideName.toUtf8());
    send(NetworkMessageId::DeleteFolder, "linked/sub");
    send(NetworkMessageId::NewFolder, "fine");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(member.source.path("fine")).isDir(), 30000);
    QTest::qWait(300);

    const QString parent = QFileInfo(member.source.root()).absolutePath();
    QCOMPARE(EngineFixture::read(outside), QByteArray("not the job's"));
    QVERIFY(!QFileInfo::exists(parent + "/escape"));
    QVERIFY(!QFileInfo::exists(parent + "/escape2"));
    QVERIFY(!QFileInfo::exists(parent + "/escape3"));
    // Other tests may use the same folder: only names made from this file's count.
    const QStringList beside =
        QDir(parent).entryList({outsideName.left(outsideName.size() - 4) + QLatin1Char('*')}, QDir::Files);
    QCOMPARE(beside, QStringList{outsideName});
    QCOMPARE(framesWithId(relay, NetworkMessageId::FileAnnounce), 0);
    QCOMPARE(framesWithId(relay, NetworkMessageId::MarkFile), 0);
    QVERIFY(member.prompts.isEmpty());
    QVERIFY(member.illegalDeletes.isEmpty());
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Two members edit one file between passes: the first pass spreads the
// older edit, the member with the newer one keeps it under the name and the
// received edit as a conflict copy, and all three end with the same tree,
// the newest edit under the name.
void tst_NetworkPass::threeMembersConverge()
{
    EngineFixture a, b, master;
    for (EngineFixture *f : {&a, &b, &master})
        peerJob(*f);
    QVERIFY(a.source.writeFile("shared.txt", "first", T1));
    QVERIFY(b.source.writeFile("from-b.txt", "b", T1));
    QVERIFY(master.source.makeFolder("Docs"));
    QVERIFY(a.start());
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 30000);
    QVERIFY(b.start());
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 2, 30000);
    QVERIFY(master.start());
    QVERIFY(groupAgrees({&a, &b, &master}));

    auto converged = [&] {
        const auto tree = EngineFixture::snapshot(master.source.root());
        return EngineFixture::snapshot(a.source.root()) == tree &&
               EngineFixture::snapshot(b.source.root()) == tree;
    };
    QCOMPARE(a.runPass(), int(EngineState::Idle));
    QCOMPARE(b.runPass(), int(EngineState::Idle));
    QCOMPARE(a.runPass(), int(EngineState::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(converged(), 60000);
    QCOMPARE(EngineFixture::snapshot(b.source.root()).value("shared.txt"), QByteArray("first"));

    // A edits, B edits later: B's edit is the newest and must not vanish.
    QVERIFY(a.source.writeFile("shared.txt", "edit of a", TreeFixture::utc(1600000000)));
    QVERIFY(b.source.writeFile("shared.txt", "edit of b", TreeFixture::utc(1700000000)));
    QCOMPARE(a.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::conflictCopies(b.source.root(), "shared").size(), 1, 60000);
    QCOMPARE(b.runPass(), int(EngineState::Idle));
    QCOMPARE(a.runPass(), int(EngineState::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(converged(), 60000);
    const auto tree = EngineFixture::snapshot(master.source.root());
    const QStringList copies = EngineFixture::conflictCopies(master.source.root(), "shared");
    QCOMPARE(copies.size(), 1);
    QCOMPARE(tree.value("shared.txt"), QByteArray("edit of b"));
    QCOMPARE(tree.value(copies.first()), QByteArray("edit of a"));
    for (EngineFixture *f : {&a, &b, &master})
        QVERIFY(f->prompts.isEmpty());
    a.stop();
    b.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::memberOnVolumeWithoutLinks_data()
{
    QTest::addColumn<bool>("mounted");
    QTest::newRow("answering as FAT in user space") << false;
    QTest::newRow("exfat-fuse") << true;
}

void tst_NetworkPass::memberOnVolumeWithoutLinks()
{
    // A member whose folder is on a volume with neither hard links nor a
    // rename that refuses to replace receives new files, a conflict copy
    // and a newer version, keeping the one it replaces.
    QFETCH(bool, mounted);
    std::optional<ScopedNoLinkVolume> knob;
    std::unique_ptr<FuseVolume> volume;
    EngineFixture member;
    EngineFixture master;
    if (mounted) {
        volume = std::make_unique<FuseVolume>();
        if (!volume->isValid())
            QSKIP(qPrintable(volume->why()));
        member.job.sourcePath = volume->root();
    } else {
        knob.emplace();
    }
    const QString root = member.job.sourcePath;
    peerJob(member);
    peerJob(master);
    member.job.keepVersionsOnSource = true;
    member.job.sourceVersions = 2;
    QVERIFY(master.source.writeFile("master.txt", "from the master", T1));
    QVERIFY(master.source.writeFile("Docs/deep.txt", "deep", T1));
    QVERIFY(startGroup(member, master, false));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/Docs/deep.txt"), QByteArray("deep"), 60000);
    QCOMPARE(EngineFixture::read(root + "/master.txt"), QByteArray("from the master"));

    QVERIFY(master.source.writeFile("master.txt", "master edit", TreeFixture::utc(1700000000)));
    QFile edit(root + "/master.txt");
    QVERIFY(edit.open(QIODevice::WriteOnly | QIODevice::Truncate) && edit.write("member edit") == 11);
    edit.close();
    const struct timespec older[2] = {{1600000000, 0}, {1600000000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(root + "/master.txt").constData(), older, 0), 0);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/master.txt"), QByteArray("master edit"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::conflictCopies(root, "master").size(), 1, 60000);
    QCOMPARE(EngineFixture::read(root + '/' + EngineFixture::conflictCopies(root, "master").first()),
             QByteArray("member edit"));

    QVERIFY(master.source.writeFile("master.txt", "newest", TreeFixture::utc(1710000000)));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/master.txt"), QByteArray("newest"), 60000);
    QCOMPARE(EngineFixture::read(root + "/.TRASHBIN/1/master.txt"), QByteArray("master edit"));
    QVERIFY2(!member.detailContains("tried again"), qPrintable(member.details.join('\n')));
    if (knob)
        QVERIFY(knob->refusedCalls() > 0);
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// A computer whose folder is on a stick of 2-second times received a file
// and found it in the second of its next scan; after a restart, an edit
// made on the other computer alone arrives as it is, with no conflict copy.
void tst_NetworkPass::receivedInTheSecondOfTheScanIsNoEdit()
{
    FuseVolume volume(FuseVolume::Driver::ExfatFuse);
    if (!volume.isValid())
        QSKIP(qPrintable(volume.why()));
    struct Clock
    {
        Clock()
        {
            coreTestKnobs().clock.store([]() -> qint64 { return clockNow.load(); });
        }
        ~Clock() { coreTestKnobs().clock.store(nullptr); }
    } clock;
    clockNow = 1600000000;
    EngineFixture other, stick;
    stick.job.sourcePath = volume.root();
    const QString root = volume.root();
    QVERIFY(other.source.writeFile("a.txt", "first", TreeFixture::utc(clockNow)));
    QVERIFY(startGroup(stick, other));
    QCOMPARE(stick.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/a.txt"), QByteArray("first"), 60000);
    QVERIFY(other.source.writeFile("other.txt", "other", TreeFixture::utc(clockNow - 100)));
    QCOMPARE(stick.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/other.txt"), QByteArray("other"), 60000);
    QTest::qWait(500);

    clockNow += 10;
    stick.stop();
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 30000);
    QVERIFY(stick.start());
    QVERIFY(groupAgrees({&other, &stick}));
    // Back as the last to join, the stick's computer is the master browser
    // now: the other one passes.
    QVERIFY(other.source.writeFile("a.txt", "edited there", TreeFixture::utc(clockNow)));
    QCOMPARE(other.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(root + "/a.txt"), QByteArray("edited there"), 60000);
    QTest::qWait(500);
    QCOMPARE(EngineFixture::conflictCopies(root), QStringList());
    QCOMPARE(EngineFixture::conflictCopies(other.source.root()), QStringList());
    QCOMPARE(EngineFixture::read(other.source.path("a.txt")), QByteArray("edited there"));
    other.stop();
    stick.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::receivedFileOverLocal_data()
{
    QTest::addColumn<bool>("changesBack");
    QTest::addColumn<bool>("localEdited");
    QTest::addColumn<int>("versions");
    QTest::addColumn<QDateTime>("announced");
    QTest::addColumn<QByteArray>("standing"); // at the path afterwards
    QTest::addColumn<QByteArray>("copy");     // the conflict copy, or empty
    QTest::addColumn<QByteArray>("trashed");  // the trash version, or empty
    const QDateTime later = TreeFixture::utc(1650000000);
    QTest::newRow("edited since the pass: conflict copy")
        << true << true << 3 << later << QByteArray("incoming") << QByteArray("local edit") << QByteArray();
    QTest::newRow("as of the pass, versions kept: trash version")
        << true << false << 3 << later << QByteArray("incoming") << QByteArray() << QByteArray("base");
    QTest::newRow("as of the pass, no versions: replaced")
        << true << false << 0 << later << QByteArray("incoming") << QByteArray() << QByteArray();
    // Older than what the group last agreed on (an old copy restored
    // elsewhere, a member whose clock is behind): still the one edit since.
    QTest::newRow("as of the pass, an older file: replaced all the same")
        << true << false << 3 << T1.addDays(-1) << QByteArray("incoming") << QByteArray()
        << QByteArray("base");
    QTest::newRow("no changes back to the source: refused")
        << false << true << 3 << later << QByteArray("local edit") << QByteArray() << QByteArray();
}

void tst_NetworkPass::receivedFileOverLocal()
{
    QFETCH(bool, changesBack);
    QFETCH(bool, localEdited);
    QFETCH(int, versions);
    QFETCH(QDateTime, announced);
    QFETCH(QByteArray, standing);
    QFETCH(QByteArray, copy);
    QFETCH(QByteArray, trashed);
    EngineFixture member, master;
    QVERIFY(member.source.writeFile("doc.txt", "base", T1));
    QVERIFY(master.source.writeFile("doc.txt", "base", T1));
    peerJob(member);
    peerJob(master);
    member.job.allowChangesBackToSource = changesBack;
    member.job.keepVersionsOnSource = versions > 0;
    member.job.sourceVersions = versions;
    QVERIFY(startGroup(member, master, false));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    if (localEdited)
        QVERIFY(member.source.writeFile("doc.txt", "local edit", TreeFixture::utc(1600000000)));

    const QList<QUuid> members = relay.members();
    relay.inject(members.first(), fileFrames(members.last(), "doc.txt", "incoming", announced) +
                                      fileFrames(members.last(), "marker.txt", "m", T1));
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(member.source.path("marker.txt")) || member.noticeContains("refused"), 30000);
    QCOMPARE(EngineFixture::read(member.source.path("doc.txt")), standing);
    const QStringList copies = EngineFixture::conflictCopies(member.source.root(), "doc");
    const QStringList trash = QDir(member.source.path(".TRASHBIN")).exists()
                                  ? QDir(member.source.path(".TRASHBIN/1")).entryList(QDir::Files)
                                  : QStringList();
    QCOMPARE(copies.size(), copy.isEmpty() ? 0 : 1);
    if (!copy.isEmpty())
        QCOMPARE(EngineFixture::read(member.source.path(copies.first())), copy);
    QCOMPARE(trash, trashed.isEmpty() ? QStringList() : QStringList{"doc.txt"});
    if (!trashed.isEmpty())
        QCOMPARE(EngineFixture::read(member.source.path(".TRASHBIN/1/doc.txt")), trashed);
    // The group gets a local edit's copy at once.
    if (localEdited && changesBack)
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(master.source.path(copies.first())), 30000);
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::ordersSendOnlyOwnEntries()
{
    EngineFixture member, master;
    member.job.excludeList = QStringList{"Private"};
    QVERIFY(member.source.writeFile("ok.txt", "fine", T1));
    QVERIFY(member.source.writeFile("Private/secret.txt", "secret", T1));
    QVERIFY(member.source.writeFile(".TRASHBIN/1/old.txt", "old version", T1));
    const QString outside =
        QDir(member.source.root())
            .absoluteFilePath(
                QStringLiteral("../orders-target-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128)));
    const auto removeOutside = qScopeGuard([&] { QFile::remove(outside); });
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not the job's");
    }
    QVERIFY(QFile::link(outside, member.source.path("link.txt")));
    QVERIFY(startGroup(member, master));
    const QList<QUuid> members = relay.members();
    // The master browser cannot answer: its folder is gone.
    QVERIFY(QDir(master.source.root()).removeRecursively());
    relay.clearFrames();
    QCOMPARE(member.runPass(1000), -1);
    QCOMPARE(framesWithId(relay, NetworkMessageId::TreeData), 1);
    relay.inject(members.first(), RelayServer::addressedFrame(
                                      0xC0 | NetworkMessageId::Orders, members.last(),
                                      SyncEngine::writeOrders({{},
                                                               {},
                                                               {},
                                                               {"Private/secret.txt", ".TRASHBIN/1/old.txt",
                                                                "link.txt", "made-up.txt", "ok.txt"},
                                                               {}})));
    QTRY_COMPARE_WITH_TIMEOUT(member.passEnds.size(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(framesWithId(relay, NetworkMessageId::FileAnnounce), 1, 30000);
    QTest::qWait(300);
    QStringList announced;
    for (const RelayServer::Frame &frame : relay.frames()) {
        if ((frame.flags & 0x3F) != NetworkMessageId::FileAnnounce)
            continue;
        NetworkObject object;
        DataStream in(frame.payload);
        in >> object;
        announced << object.name;
    }
    QCOMPARE(announced, QStringList{"ok.txt"});
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::passWithoutOrdersEnds()
{
    // The master browser never answers: the pass ends, with a notice.
    setOrdersTimeout(2000);
    EngineFixture member, master;
    const bool started = startGroup(member, master);
    setOrdersTimeout(0);
    QVERIFY(started);
    QVERIFY(QDir(master.source.root()).removeRecursively());
    QCOMPARE(member.runPass(60000), int(EngineState::Stopped));
    QVERIFY(member.noticeContains("did not answer"));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::memberReachesMasterOfAnEarlierVersion_data()
{
    QTest::addColumn<bool>("firstList"); // the relay lists the master last though it came first
    QTest::newRow("the master joined after the member") << false;
    QTest::newRow("the member's first list") << true;
}

// A computer of the earlier version as the master browser greets by a
// broadcast frame only and speaks to a member only to answer its tree: the
// member's pass reaches it and carries its orders out.
void tst_NetworkPass::memberReachesMasterOfAnEarlierVersion()
{
    QFETCH(bool, firstList);
    const auto order = qScopeGuard([this] { relay.setMemberOrder({}); });
    EngineFixture member;
    peerJob(member);
    QVERIFY(member.source.writeFile("member.txt", "from the member", T1));
    RawMember earlier;
    QStringList announced;
    earlier.onMessage = [&](const RawMember::Message &message) {
        if (message.id == NetworkMessageId::MemberList) {
            earlier.sendBroadcast(NetworkMessageId::InfoText, "old@earlier is at its address");
        } else if (message.id == NetworkMessageId::TreeData && !message.from.isNull()) {
            earlier.sendAddressed(message.from, NetworkMessageId::Orders,
                                  SyncEngine::writeOrders({{}, {}, {}, {"member.txt"}, {}}));
        } else if (message.id == NetworkMessageId::FileAnnounce) {
            NetworkObject object;
            DataStream in(message.payload);
            in >> object;
            announced << object.name;
        }
    };
    auto startEarlier = [&] {
        earlier.start(relay.serverPort(), relay.caFile(), Network::loginHash(GroupId, GroupKey));
        return QTest::qWaitFor([&] { return !earlier.address().isNull(); }, 30000);
    };
    if (firstList) {
        relay.setMemberOrder(
            [](const QList<QUuid> &members) { return QList<QUuid>(members.rbegin(), members.rend()); });
        QVERIFY(startEarlier());
        QVERIFY(member.start());
    } else {
        QVERIFY(member.start());
        QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 30000);
        QVERIFY(startEarlier());
    }
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 2, 30000);
    auto partnersPresent = [&] {
        bool present = false;
        member.onEngineThread(
            [&] { present = member.engine()->destinationSide()->peerLink()->partnersPresent(); });
        return present;
    };
    QTRY_VERIFY_WITH_TIMEOUT(partnersPresent(), 30000);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(announced, QStringList{"member.txt"}, 30000);
    member.onEngineThread([&] {
        QCOMPARE(member.engine()->destinationSide()->peerLink()->masterBrowser(), earlier.address());
    });
    member.stop();
    earlier.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::settingsWhileAsleepApplyAtWakeUp()
{
    // New group settings while the computer sleeps: the wake-up logs in
    // with them, not with the old ones.
    EngineFixture member;
    peerJob(member);
    QVERIFY(member.start());
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 30000);
    member.onEngineThread([&] { member.engine()->onPowerChanged(APMState::Suspend); });
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
    SyncEntry job = member.job;
    job.destinationOptions.insert(DestinationOption::GroupId, QStringLiteral("moved-group"));
    member.applySettings(job);
    member.onEngineThread([&] { member.engine()->onPowerChanged(APMState::Resume); });
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 60000);
    QCOMPARE(relay.loginOf(relay.members().first()),
             Network::loginHash(QStringLiteral("moved-group"), GroupKey));
    member.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Any member, or the relay, can send deletion orders as plain broadcast
// frames: with versions kept, every synced file of a deleted folder goes to
// the trash first, as a deleted file does.
void tst_NetworkPass::receivedFolderDeletionsKeepVersions()
{
    EngineFixture member, master;
    for (EngineFixture *f : {&member, &master}) {
        QVERIFY(f->source.writeFile("Docs/a.txt", "a", T1));
        QVERIFY(f->source.writeFile("Docs/Sub/b.txt", "b", T1));
        QVERIFY(f->source.writeFile("Keep/c.txt", "c", T1));
        QVERIFY(f->source.writeFile("single.txt", "s", T1));
        QVERIFY(f->source.writeFile("stays.txt", "stays", T1));
    }
    QVERIFY(startAutomaticMember(member, master, 2));
    const QUuid memberAddress = relay.members().first();
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "Docs");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "Keep");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, "single.txt");
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(member.source.path("single.txt")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(member.source.path("Docs")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(member.source.path("Keep")), 30000);
    const QString trash = member.source.path(".TRASHBIN/1/");
    QCOMPARE(EngineFixture::read(trash + "Docs/a.txt"), QByteArray("a"));
    QCOMPARE(EngineFixture::read(trash + "Docs/Sub/b.txt"), QByteArray("b"));
    QCOMPARE(EngineFixture::read(trash + "Keep/c.txt"), QByteArray("c"));
    QCOMPARE(EngineFixture::read(trash + "single.txt"), QByteArray("s"));
    QCOMPARE(EngineFixture::read(member.source.path("stays.txt")), QByteArray("stays"));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::manyReceivedDeletionsAsk_data()
{
    QTest::addColumn<bool>("asFolder");
    QTest::newRow("one folder of 101 files") << true;
    QTest::newRow("101 files one by one") << false;
}

// An automatic job carries out at most a hundred received file deletions
// in a burst without asking; a folder holding more is asked about whole.
void tst_NetworkPass::manyReceivedDeletionsAsk()
{
    QFETCH(bool, asFolder);
    const int count = 101;
    EngineFixture member, master;
    for (EngineFixture *f : {&member, &master}) {
        for (int i = 0; i < count; ++i)
            QVERIFY(f->source.writeFile(QStringLiteral("Big/%1.txt").arg(i), "x", T1));
    }
    QVERIFY(startAutomaticMember(member, master, 0));
    const QUuid memberAddress = relay.members().first();
    if (asFolder) {
        broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "Big");
        QTRY_COMPARE_WITH_TIMEOUT(member.prompts.size(), 1, 30000);
        QCOMPARE(member.prompts.first().path, QStringLiteral("Big"));
        QCOMPARE(member.prompts.first().type, int(DeleteRequest::Folder));
        QTest::qWait(300);
        QCOMPARE(QDir(member.source.path("Big")).entryList(QDir::Files).size(), count);
    } else {
        for (int i = 0; i < count; ++i)
            broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, QStringLiteral("Big/%1.txt").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(member.prompts.size(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(QDir(member.source.path("Big")).entryList(QDir::Files).size(), 1, 30000);
        QCOMPARE(member.prompts.first().path, QStringLiteral("Big/100.txt"));
    }
    // The question asks; only the answer deletes.
    QCOMPARE(member.prompts.first().skip, 1);
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Deletion orders spaced wider apart than a burst still count together:
// past a hundred files within the hour the member asks.
void tst_NetworkPass::slowReceivedDeletionsAsk()
{
    const int count = 60;
    EngineFixture member, master;
    for (EngineFixture *f : {&member, &master}) {
        for (int i = 0; i < count; ++i) {
            QVERIFY(f->source.writeFile(QStringLiteral("A/%1.txt").arg(i), "a", T1));
            QVERIFY(f->source.writeFile(QStringLiteral("B/%1.txt").arg(i), "b", T1));
        }
    }
    QVERIFY(startAutomaticMember(member, master, 0));
    const QUuid memberAddress = relay.members().first();
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "A");
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(member.source.path("A")), 30000);
    QVERIFY(member.prompts.isEmpty());
    // Longer than any pause between the orders of one pass.
    QTest::qWait(10500);
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "B");
    QTRY_COMPARE_WITH_TIMEOUT(member.prompts.size(), 1, 30000);
    QCOMPARE(member.prompts.first().path, QStringLiteral("B"));
    QCOMPARE(member.prompts.first().skip, 1);
    QCOMPARE(QDir(member.source.path("B")).entryList(QDir::Files).size(), count);
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::replayedTransferTakesNothing_data()
{
    QTest::addColumn<bool>("otherName");
    QTest::addColumn<bool>("stampedNow");
    QTest::addColumn<bool>("restart");
    QTest::newRow("the transfer as it was") << false << false << false;
    QTest::newRow("its announce naming another synced file") << true << false << false;
    QTest::newRow("stamped now, after both restarted") << false << true << true;
    QTest::newRow("naming another synced file, after both restarted") << true << false << true;
}

// The relay, which has no key, recorded the transfer of an older version
// from the master browser to the member and sends it again to each as from
// the other once both hold a newer one, with the time it likes, also after
// the application restarted: neither takes it.
void tst_NetworkPass::replayedTransferTakesNothing()
{
    QFETCH(bool, otherName);
    QFETCH(bool, stampedNow);
    QFETCH(bool, restart);
    EngineFixture member, master;
    for (EngineFixture *f : {&member, &master}) {
        QVERIFY(f->source.writeFile("x.txt", "version 1", T1));
        QVERIFY(f->source.writeFile("y.txt", "another file", T1));
    }
    QVERIFY(startGroup(member, master));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    const QUuid memberAddress = relay.members().first();
    const QUuid masterAddress = relay.members().last();

    QVERIFY(master.source.writeFile("x.txt", "version 2", TreeFixture::utc(1600000000)));
    relay.clearFrames();
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(member.source.path("x.txt")), QByteArray("version 2"),
                              30000);
    QList<RelayServer::Frame> recorded;
    for (const RelayServer::Frame &frame : relay.frames()) {
        const int id = frame.flags & 0x3F;
        if (frame.from == masterAddress && frame.to == memberAddress &&
            (id == NetworkMessageId::FileAnnounce || id == NetworkMessageId::FileData))
            recorded << frame;
    }
    QCOMPARE(recorded.size(), 2);

    QVERIFY(master.source.writeFile("x.txt", "version 3", TreeFixture::utc(1700000000)));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(member.source.path("x.txt")), QByteArray("version 3"),
                              30000);
    QUuid memberNow = memberAddress;
    QUuid masterNow = masterAddress;
    if (restart) {
        member.stop();
        master.stop();
        QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
        QVERIFY(startGroup(member, master, false));
        memberNow = relay.members().first();
        masterNow = relay.members().last();
    }

    QByteArray toMember, toMaster;
    for (RelayServer::Frame frame : qAsConst(recorded)) {
        if ((frame.flags & 0x3F) == NetworkMessageId::FileAnnounce && (otherName || stampedNow)) {
            NetworkObject object;
            DataStream in(frame.payload);
            in >> object;
            if (stampedNow)
                object.modified = QDateTime::currentDateTimeUtc();
            if (otherName)
                object.name = QStringLiteral("y.txt");
            frame.payload.clear();
            DataStream out(&frame.payload, QIODevice::WriteOnly);
            out << object;
        }
        toMember += RelayServer::addressedFrame(frame.flags, masterNow, frame.payload);
        toMaster += RelayServer::addressedFrame(frame.flags, memberNow, frame.payload);
    }
    relay.inject(memberNow, toMember + fileFrames(masterNow, "marker.txt", "m", T1));
    relay.inject(masterNow, toMaster + fileFrames(memberNow, "marker.txt", "m", T1));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(member.source.path("marker.txt")) &&
                                 QFileInfo::exists(master.source.path("marker.txt")),
                             30000);
    for (EngineFixture *f : {&member, &master}) {
        QCOMPARE(EngineFixture::read(f->source.path("x.txt")), QByteArray("version 3"));
        QCOMPARE(EngineFixture::read(f->source.path("y.txt")), QByteArray("another file"));
        QCOMPARE(EngineFixture::conflictCopies(f->source.root()), QStringList());
    }
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Deletion orders for paths this member never synchronised, or no longer
// has, ask nothing. A file the member's rescan found before it sent its
// tree stands in its table, but as New: never synchronised either.
void tst_NetworkPass::deletionsOfUnknownPathsDropped()
{
    EngineFixture member, master;
    for (EngineFixture *f : {&member, &master}) {
        QVERIFY(f->source.writeFile("real.txt", "real", T1));
        QVERIFY(f->source.writeFile("gone.txt", "gone", T1));
    }
    QVERIFY(startGroup(member, master));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QVERIFY(member.source.remove("gone.txt"));
    QVERIFY(member.source.writeFile("scanned.txt", "found by the rescan", T1));
    // The master browser cannot answer: the member's pass has rescanned,
    // sent its tree and waits for orders.
    QVERIFY(QDir(master.source.root()).removeRecursively());
    QCOMPARE(member.runPass(1000), -1);
    QVERIFY(member.source.writeFile("unsynced.txt", "never synced", T1));
    const QUuid memberAddress = relay.members().first();
    for (int i = 0; i < 200; ++i)
        broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, QStringLiteral("made-up-%1.txt").arg(i));
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFolder, "NoSuchFolder");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, "gone.txt");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, "unsynced.txt");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, "scanned.txt");
    broadcastOrder(memberAddress, NetworkMessageId::DeleteFile, "real.txt");
    QTRY_COMPARE_WITH_TIMEOUT(member.prompts.size(), 1, 30000);
    QTest::qWait(300);
    QCOMPARE(member.prompts.size(), 1);
    QCOMPARE(member.prompts.first().path, QStringLiteral("real.txt"));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::fileFolderClashSettles_data()
{
    QTest::addColumn<bool>("fileOnMember");
    QTest::newRow("file on the member, folder on the master") << true;
    QTest::newRow("folder on the member, file on the master") << false;
}

// A file on one computer and a folder of the same name on the other: no
// pass adds conflict copies, and the page says so once.
void tst_NetworkPass::fileFolderClashSettles()
{
    QFETCH(bool, fileOnMember);
    EngineFixture member, master;
    EngineFixture &withFile = fileOnMember ? member : master;
    EngineFixture &withFolder = fileOnMember ? master : member;
    QVERIFY(withFile.source.writeFile("X", "a file", T1));
    QVERIFY(withFolder.source.writeFile("X/inner.txt", "in the folder", T1));
    QVERIFY(member.source.writeFile("other.txt", "other", T1));
    QVERIFY(startGroup(member, master));
    for (int pass = 0; pass < 3; ++pass) {
        QCOMPARE(member.runPass(), int(EngineState::Idle));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(master.source.path("other.txt")), 30000);
        QTest::qWait(500);
        QCOMPARE(EngineFixture::conflictCopies(member.source.root()), QStringList());
        QCOMPARE(EngineFixture::conflictCopies(master.source.root()), QStringList());
    }
    QCOMPARE(EngineFixture::read(withFile.source.path("X")), QByteArray("a file"));
    QCOMPARE(EngineFixture::read(withFolder.source.path("X/inner.txt")), QByteArray("in the folder"));
    int shown = 0;
    for (const auto &notice : master.notices)
        shown += notice.second.contains("is a file on one computer and a folder on another") ? 1 : 0;
    QCOMPARE(shown, 1);
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Passes of the member while the master browser's files still stream:
// each file goes once, and no copy of one pushes a version out of the
// member's trash.
void tst_NetworkPass::passesDuringTransferSendOnce()
{
    const int count = 30;
    EngineFixture member, master;
    for (int i = 0; i < count; ++i)
        QVERIFY(master.source.writeFile(QStringLiteral("f%1.bin").arg(i),
                                        QByteArray(512 * 1024, char('a' + i % 26)), T1));
    peerJob(member);
    peerJob(master);
    member.job.keepVersionsOnSource = true;
    member.job.sourceVersions = 2;
    QVERIFY(startGroup(member, master, false));
    relay.clearFrames();
    for (int pass = 0; pass < 3; ++pass)
        QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::contentDifferences(member.source.root(), master.source.root()),
                              QStringList(), 60000);
    QTest::qWait(1000);
    QCOMPARE(framesWithId(relay, NetworkMessageId::FileAnnounce), count);
    QVERIFY(!QFileInfo::exists(member.source.path(".TRASHBIN/1/f0.bin")));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// A member (or the relay in its name) sends many trees at once: one
// outstanding tree per member, so the master browser does not send its
// files once per tree.
void tst_NetworkPass::repeatedTreesDoNotMultiplySends()
{
    const int count = 100;
    EngineFixture member, master;
    for (int i = 0; i < count; ++i)
        QVERIFY(master.source.writeFile(QStringLiteral("m%1.txt").arg(i), QByteArray(2000, 'm'), T1));
    QVERIFY(startGroup(member, master));
    const QList<QUuid> members = relay.members();
    relay.clearFrames();
    QByteArray trees;
    for (int i = 0; i < 50; ++i)
        trees += RelayServer::addressedFrame(0xC0 | NetworkMessageId::TreeData, members.first(),
                                             SyncEngine::writeTreeData({}, {}));
    relay.inject(members.last(), trees);
    QTRY_COMPARE_WITH_TIMEOUT(framesWithId(relay, NetworkMessageId::Orders), 50, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::contentDifferences(member.source.root(), master.source.root()),
                              QStringList(), 60000);
    QTest::qWait(1000);
    const int announced = framesWithId(relay, NetworkMessageId::FileAnnounce);
    QVERIFY2(announced <= 2 * count, qPrintable(QString::number(announced)));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// A member's file that changes under every try of its send: the page names
// it once, the master browser gets nothing of it, and once it holds still
// the next pass brings it over whole.
void tst_NetworkPass::fileWrittenAllTheTimeIsNamed()
{
    EngineFixture member, master;
    const QString name = QStringLiteral("app.log");
    QVERIFY(member.source.writeFile(name, QByteArray(64 * 1024, 'l'), T1));
    QVERIFY(startGroup(member, master));
    std::atomic<int> lastReads{0};
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        if (source != name)
            return;
        ++lastReads;
        QFile log(member.source.path(name));
        if (log.open(QIODevice::Append))
            log.write("one more line\n");
    });
    auto noHook = qScopeGuard([] { coreTestKnobs().afterLastRead.set(nullptr); });
    const QString told = QStringLiteral("app.log is being written all the time and was not sent");
    auto timesTold = [&] {
        int n = 0;
        for (const auto &notice : qAsConst(member.notices))
            n += notice.second.contains(told) ? 1 : 0;
        return n;
    };

    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(timesTold(), 1, 20000);
    QCOMPARE(lastReads.load(), FileUtils::SourceMovingAttempts);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(lastReads.load(), 2 * FileUtils::SourceMovingAttempts, 20000);
    QTest::qWait(200);
    QCOMPARE(timesTold(), 1);
    QCOMPARE(EngineFixture::snapshot(master.source.root()), (QMap<QString, QByteArray>()));

    noHook.dismiss();
    coreTestKnobs().afterLastRead.set(nullptr);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(master.source.root()),
                              EngineFixture::snapshot(member.source.root()), 20000);
    QVERIFY(member.prompts.isEmpty() && master.prompts.isEmpty());
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::folderSwappedForALinkWhileFilesArrive_data()
{
    QTest::addColumn<bool>("masterReceives");
    QTest::addColumn<bool>("senderSwapped");
    QTest::newRow("the member receives") << false << false;
    QTest::newRow("the master browser receives") << true << false;
    QTest::newRow("the sender's folder swapped") << false << true;
}

// While the files of a pass arrive, the receiver's folder d keeps trading
// places with a link to a folder beside the roots that holds files of the
// same names, sizes and times. Nothing there may be written, renamed, moved
// into the trash or made: new files, edits over synced files (versions
// kept), conflict renames and new folders all stay inside the root, and
// once the swaps stop the next passes bring both folders together. With
// the sender's folder swapped, no file from outside its root is sent.
void tst_NetworkPass::folderSwappedForALinkWhileFilesArrive()
{
    QFETCH(bool, masterReceives);
    QFETCH(bool, senderSwapped);
    const int edited = 150;
    const int fresh = 600;
    const int conflicts = 20;
    const int folders = 30;
    const QDateTime T2 = TreeFixture::utc(1600000000);
    const QDateTime T3 = TreeFixture::utc(1700000000);
    EngineFixture member, master;
    EngineFixture &sender = masterReceives ? member : master;
    EngineFixture &receiver = masterReceives ? master : member;
    TreeFixture outside;
    for (int i = 0; i < edited; ++i) {
        const QString name = QStringLiteral("e%1.txt").arg(i);
        QVERIFY(member.source.writeFile("d/" + name, "base", T1));
        QVERIFY(master.source.writeFile("d/" + name, "base", T1));
        QVERIFY(outside.writeFile("target/" + name, "base", T1));
    }
    for (int i = 0; i < conflicts; ++i) {
        const QString name = QStringLiteral("c%1.txt").arg(i);
        QVERIFY(member.source.writeFile("d/" + name, "base", T1));
        QVERIFY(master.source.writeFile("d/" + name, "base", T1));
        QVERIFY(outside.writeFile("target/" + name, "base", T1));
    }
    for (int i = 0; i < fresh; ++i)
        QVERIFY(outside.writeFile(QStringLiteral("target/f%1.txt").arg(i), "OUT", T2));
    QVERIFY(outside.makeSymLink("link", outside.path("target")));
    peerJob(member);
    peerJob(master);
    receiver.job.keepVersionsOnSource = true;
    receiver.job.sourceVersions = 2;
    // What the swaps refused is sent again at the next pass, not a minute later.
    setPeerSetting(PeerSettings::ResendDelayKey, 500);
    const bool started = startGroup(member, master, false);
    setPeerSetting(PeerSettings::ResendDelayKey, 0);
    QVERIFY(started);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QCOMPARE(EngineFixture::contentDifferences(member.source.root(), master.source.root()), QStringList());

    for (int i = 0; i < edited; ++i)
        QVERIFY(sender.source.writeFile(QStringLiteral("d/e%1.txt").arg(i), "edited", T2));
    for (int i = 0; i < fresh; ++i)
        QVERIFY(sender.source.writeFile(QStringLiteral("d/f%1.txt").arg(i), "new", T2));
    // Edited on both sides, the receiver's edit older: the receiver's file
    // takes its conflict name.
    for (int i = 0; i < conflicts; ++i) {
        QVERIFY(receiver.source.writeFile(QStringLiteral("d/c%1.txt").arg(i), "older", T2));
        QVERIFY(outside.writeFile(QStringLiteral("target/c%1.txt").arg(i), "older", T2));
        QVERIFY(sender.source.writeFile(QStringLiteral("d/c%1.txt").arg(i), "newer", T3));
    }
    for (int i = 0; i < folders; ++i)
        QVERIFY(sender.source.makeFolder(QStringLiteral("d/g%1").arg(i)));
    const auto outsideBefore = EngineFixture::snapshot(outside.path("target"));

    // The swaps begin once the swapped tree is read (the member's before it
    // sends it, the master browser's before it answers with orders), so the
    // pass compares real trees and only its writes and reads meet them.
    EngineFixture &swapped = senderSwapped ? sender : receiver;
    relay.clearFrames();
    const int ends = member.passEnds.size();
    QMetaObject::invokeMethod(member.engine(), "onStart_clicked", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(
        framesWithId(relay, &swapped == &master ? NetworkMessageId::Orders : NetworkMessageId::TreeData) > 0,
        30000);
    const QByteArray folder = QFile::encodeName(swapped.source.path("d"));
    const QByteArray link = QFile::encodeName(outside.path("link"));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            // No pause: a look and the write that follows it are a few
            // microseconds apart.
            if (::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE) != 0)
                break;
            ::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    const auto joinSwapper = qScopeGuard([&] {
        stop = true;
        if (swapper.joinable())
            swapper.join();
    });
    auto queued = [](EngineFixture &f) {
        int n = 0;
        f.onEngineThread([&] {
            const DestinationSide *side = f.engine()->destinationSide();
            n = side && side->peerLink() ? side->peerLink()->queuedFiles() : 0;
        });
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(member.passEnds.size() > ends, 30000);
    QCOMPARE(member.passEnds.last(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(queued(sender), 0, 60000);
    QTest::qWait(1000);
    stop = true;
    swapper.join();
    QVERIFY(swaps > 0);
    QVERIFY(FileUtils::isSymLink(outside.path("link")));
    QVERIFY(QFileInfo(swapped.source.path("d")).isDir());
    const auto received = EngineFixture::snapshot(receiver.source.root());
    QVERIFY2(!received.values().contains("OUT"), "a file from outside the sender's root was sent");
    QStringList touched;
    const auto outsideAfter = EngineFixture::snapshot(outside.path("target"));
    for (auto it = outsideAfter.cbegin(); it != outsideAfter.cend(); ++it) {
        if (outsideBefore.value(it.key(), "<missing>") != it.value())
            touched << it.key();
    }
    for (auto it = outsideBefore.cbegin(); it != outsideBefore.cend(); ++it) {
        if (!outsideAfter.contains(it.key()))
            touched << it.key() + " (gone)";
    }
    QVERIFY2(touched.isEmpty(), qPrintable(QStringLiteral("%1 entries outside touched: %2")
                                               .arg(touched.size())
                                               .arg(touched.mid(0, 8).join(", "))));

    // Whatever the swaps refused arrives with the next passes.
    for (int pass = 0; pass < 3; ++pass) {
        QCOMPARE(member.runPass(), int(EngineState::Idle));
        if (QTest::qWaitFor(
                [&] {
                    return EngineFixture::contentDifferences(member.source.root(), master.source.root())
                        .isEmpty();
                },
                10000))
            break;
    }
    QCOMPARE(EngineFixture::contentDifferences(member.source.root(), master.source.root()), QStringList());
    QCOMPARE(EngineFixture::read(receiver.source.path("d/e0.txt")), QByteArray("edited"));
    // Every older edit of the receiver is kept under its conflict name, also
    // where the mark met the link and the received file came first.
    for (int i = 0; i < conflicts; ++i) {
        const QString stem = QStringLiteral("d/c%1").arg(i);
        QCOMPARE(EngineFixture::read(receiver.source.path(stem + ".txt")), QByteArray("newer"));
        const QStringList copies = EngineFixture::conflictCopies(receiver.source.root(), stem + "(");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(EngineFixture::read(receiver.source.path(copies.first())), QByteArray("older"));
    }
    QVERIFY(QFileInfo(receiver.source.path("d/g0")).isDir());
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::masterAndMemberEditOneFile_data()
{
    QTest::addColumn<bool>("memberNewer");
    QTest::addColumn<bool>("masterRestarts");
    QTest::newRow("the member's edit is the newer") << true << false;
    QTest::newRow("the master's edit is the newer") << false << false;
    QTest::newRow("the master restarted between the passes") << true << true;
}

// The master browser and one member edit a file; another member passes
// first and gets the master's edit. What the master sent that member is
// no proof the editing member saw it: both edits end on every member, the
// newer under the name and the other as one conflict copy, and further
// passes change nothing.
void tst_NetworkPass::masterAndMemberEditOneFile()
{
    QFETCH(bool, memberNewer);
    QFETCH(bool, masterRestarts);
    EngineFixture p0, p1, master;
    const QList<EngineFixture *> all{&p0, &p1, &master};
    for (EngineFixture *f : all)
        QVERIFY(f->source.writeFile("x.txt", "base", T1));
    QVERIFY(startInOrder(all));
    QCOMPARE(p0.runPass(), int(EngineState::Idle));
    QCOMPARE(p1.runPass(), int(EngineState::Idle));

    const QDateTime masterTime = TreeFixture::utc(1600000000);
    const QDateTime memberTime = masterTime.addSecs(memberNewer ? 10 : -10);
    QVERIFY(master.source.writeFile("x.txt", "master edit", masterTime));
    QVERIFY(p1.source.writeFile("x.txt", "member edit", memberTime));
    QCOMPARE(p0.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(p0.source.path("x.txt")), QByteArray("master edit"), 30000);
    if (masterRestarts) {
        master.stop();
        QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 2, 30000);
        QVERIFY(master.start());
        QVERIFY(groupAgrees({&p0, &p1, &master}));
    }
    QCOMPARE(p1.runPass(), int(EngineState::Idle));
    QTRY_VERIFY_WITH_TIMEOUT(sameTrees(all) && EngineFixture::conflictCopies(p0.source.root()).size() == 1,
                             60000);
    const QByteArray named = memberNewer ? "member edit" : "master edit";
    const QByteArray copied = memberNewer ? "master edit" : "member edit";
    auto check = [&] {
        for (EngineFixture *f : all) {
            QCOMPARE(EngineFixture::read(f->source.path("x.txt")), named);
            const QStringList copies = EngineFixture::conflictCopies(f->source.root());
            QCOMPARE(copies.size(), 1);
            QCOMPARE(EngineFixture::read(f->source.path(copies.first())), copied);
        }
    };
    check();
    QCOMPARE(p0.runPass(), int(EngineState::Idle));
    QCOMPARE(p1.runPass(), int(EngineState::Idle));
    QTest::qWait(500);
    QVERIFY(sameTrees(all));
    check();
    for (EngineFixture *f : all)
        f->stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Eight members, seven of them (the master browser among them) editing
// three files of thirty each round, two of them one file at a time, and all
// passing at once: every edit of the round ends on every member, under the
// name or as a conflict copy, once.
void tst_NetworkPass::eightMembersPassAtOnce()
{
    const int files = 30;
    const int editors = 7;
    std::vector<std::unique_ptr<EngineFixture>> fixtures;
    QList<EngineFixture *> all;
    for (int i = 0; i < 8; ++i) {
        fixtures.push_back(std::make_unique<EngineFixture>());
        all << fixtures.back().get();
        for (int n = 0; n < files; ++n)
            QVERIFY(all.last()->source.writeFile(QStringLiteral("f%1.txt").arg(n), "base", T1));
    }
    QVERIFY(startInOrder(all));
    const QList<EngineFixture *> peers = all.mid(0, 7);
    QVERIFY(passAtOnce(peers));

    for (int round = 0; round < 3; ++round) {
        // An edit of the round before may be edited over in this one.
        QStringList edits;
        for (int e = 0; e < editors; ++e) {
            // The first editor is the master browser, whose edits the
            // next editor's newer ones meet; the last member only passes.
            EngineFixture *editor = e == 0 ? all.last() : all[e - 1];
            for (int k = 0; k < 3; ++k) {
                const int n = (2 * e + k + 13 * round) % files;
                const QByteArray text =
                    QStringLiteral("round %1 by %2 of f%3").arg(round).arg(e).arg(n).toUtf8();
                // Two edits of one file a second apart: neither is older
                // than the other by more than a FAT volume rounds.
                QVERIFY(editor->source.writeFile(QStringLiteral("f%1.txt").arg(n), text,
                                                 TreeFixture::utc(1600000000 + round * 1000 + n * 10 + e)));
                edits << QString::fromUtf8(text);
            }
        }
        // Transfers of one pass may still be on their way when the next
        // starts: a pass or two more settle what they crossed.
        bool converged = false;
        for (int pass = 0; pass < 5 && !converged; ++pass) {
            QVERIFY(passAtOnce(peers));
            converged = QTest::qWaitFor([&] { return sameTrees(all); }, 8000);
        }
        QVERIFY(converged);
        const auto tree = EngineFixture::snapshot(all.first()->source.root());
        for (const QString &edit : qAsConst(edits)) {
            QStringList found;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                if (it.value() == edit.toUtf8())
                    found << it.key();
            }
            QVERIFY2(found.size() == 1, qPrintable(QStringLiteral("%1 in: %2").arg(edit, found.join(", "))));
        }
    }
    for (EngineFixture *f : all)
        f->stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

void tst_NetworkPass::oneSidedEditWithAnOlderTime_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("onMaster");
    QTest::newRow("a version restored on the member") << "restore" << false;
    QTest::newRow("a version restored on the master browser") << "restore" << true;
    QTest::newRow("an edit on a member whose clock is 3 h behind") << "behind" << false;
    QTest::newRow("an edit on the master browser after a member 3 h ahead") << "ahead" << true;
}

// A file changed on one side only since both last agreed is an edit,
// whatever its time: it keeps its name on every member, with no conflict
// copy.
void tst_NetworkPass::oneSidedEditWithAnOlderTime()
{
    QFETCH(QString, how);
    QFETCH(bool, onMaster);
    EngineFixture member, master;
    EngineFixture &editor = onMaster ? master : member;
    EngineFixture &other = onMaster ? member : master;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QByteArray expected;
    for (EngineFixture *f : {&member, &master}) {
        peerJob(*f);
        f->job.keepVersionsOnSource = true;
        f->job.sourceVersions = 3;
        QVERIFY(f->source.writeFile("x.txt", "version 1", how == "restore" ? T1 : now.addSecs(-60)));
    }
    QVERIFY(startGroup(member, master, false));
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    if (how == "restore") {
        // The other side's edit reaches the editor, whose version 1 goes to
        // its trash; the editor brings version 1 back through the restore
        // dialog's step, which keeps its old time.
        QVERIFY(other.source.writeFile("x.txt", "version 2", now.addSecs(-60)));
        QCOMPARE(member.runPass(), int(EngineState::Idle));
        QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(editor.source.path("x.txt")), QByteArray("version 2"),
                                  30000);
        QString error;
        QVERIFY2(FileUtils::recoverFile("/x.txt", editor.source.root(), 1, &error), qPrintable(error));
        QCOMPARE(QFileInfo(editor.source.path("x.txt")).lastModified().toUTC(), T1);
        expected = "version 1";
    } else if (how == "behind") {
        QVERIFY(editor.source.writeFile("x.txt", "edit 3 h behind", now.addSecs(-3 * 3600)));
        expected = "edit 3 h behind";
    } else {
        QVERIFY(other.source.writeFile("x.txt", "edit 3 h ahead", now.addSecs(3 * 3600)));
        QCOMPARE(member.runPass(), int(EngineState::Idle));
        QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(editor.source.path("x.txt")),
                                  QByteArray("edit 3 h ahead"), 30000);
        QVERIFY(editor.source.writeFile("x.txt", "later edit", now));
        expected = "later edit";
    }
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(other.source.path("x.txt")), expected, 30000);
    // Another pass brings nothing back.
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTest::qWait(500);
    for (EngineFixture *f : {&member, &master}) {
        QCOMPARE(EngineFixture::read(f->source.path("x.txt")), expected);
        QCOMPARE(EngineFixture::conflictCopies(f->source.root()), QStringList());
    }
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// Two computers whose user and computer names are alike name the conflict
// copies they make alike: one received under the name of the copy this
// member made at the master browser's mark, with other contents, stands
// beside it, also once the orders of that pass came.
void tst_NetworkPass::receivedConflictCopyStandsBesideOne()
{
    EngineFixture member;
    peerJob(member);
    QVERIFY(member.source.writeFile("doc.txt", "base", T1));
    RawMember master;
    bool mark = false;
    master.onMessage = [&](const RawMember::Message &message) {
        if (message.id == NetworkMessageId::MemberList) {
            master.sendBroadcast(NetworkMessageId::InfoText, "master@elsewhere is at its address");
        } else if (message.id == NetworkMessageId::TreeData && !message.from.isNull()) {
            if (mark)
                master.sendAddressed(message.from, NetworkMessageId::MarkFile, "doc.txt");
            master.sendAddressed(message.from, NetworkMessageId::Orders,
                                 SyncEngine::writeOrders({{}, {}, {}, {}, {}}));
        }
    };
    QVERIFY(member.start());
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 1, 30000);
    master.start(relay.serverPort(), relay.caFile(), Network::loginHash(GroupId, GroupKey));
    QTRY_COMPARE_WITH_TIMEOUT(relay.members().size(), 2, 30000);
    auto partnersPresent = [&] {
        bool present = false;
        member.onEngineThread(
            [&] { present = member.engine()->destinationSide()->peerLink()->partnersPresent(); });
        return present;
    };
    QTRY_VERIFY_WITH_TIMEOUT(partnersPresent(), 30000);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QVERIFY(member.source.writeFile("doc.txt", "one edit", T1.addSecs(30)));
    mark = true;
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::conflictCopies(member.source.root(), "doc").size(), 1, 30000);
    const QString copy = EngineFixture::conflictCopies(member.source.root(), "doc").first();
    const QUuid memberAddress = relay.members().first();
    relay.inject(memberAddress, fileFrames(master.address(), copy, "another edit", T1.addSecs(60)) +
                                    fileFrames(master.address(), "marker.txt", "m", T1));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(member.source.path("marker.txt")), 30000);
    QStringList contents;
    for (const QString &c : EngineFixture::conflictCopies(member.source.root(), "doc"))
        contents << QString::fromUtf8(EngineFixture::read(member.source.path(c)));
    contents.sort();
    QCOMPARE(contents, QStringList({"another edit", "one edit"}));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

// The state's disk full under both computers of a group: the pass that
// cannot record what it carried out ends "Failed" with the reason on the
// page, never "Done" with a new "Last synced".
void tst_NetworkPass::stateOnAFullDiskIsNoSync()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a small tmpfs (CI runs as root)");
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScopedTmpfs disk(data.filePath(QStringLiteral("state")), 1 << 20);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(disk.path()));
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });

    EngineFixture member, master;
    QVERIFY(member.source.writeFile("first.txt", "first", T1));
    QVERIFY(startGroup(member, master));
    QCOMPARE(master.runPass(2000), -1);
    QCOMPARE(member.runPass(), int(EngineState::Idle));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::snapshot(master.source.root()),
                              EngineFixture::snapshot(member.source.root()), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(master.steps.contains(QStringLiteral("Done")), 30000);

    {
        QFile filler(disk.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    for (int i = 0; i < 200; ++i)
        QVERIFY(
            member.source.writeFile(QStringLiteral("new/n%1.txt").arg(i), "n" + QByteArray::number(i), T1));
    const int masterSyncs = master.lastSyncs.size();
    master.steps.clear();
    member.runPass();
    QTRY_VERIFY_WITH_TIMEOUT(!master.steps.isEmpty(), 60000);
    QVERIFY2(!master.steps.contains(QStringLiteral("Done")), qPrintable(master.steps.join(", ")));
    QCOMPARE(master.lastSyncs.size(), masterSyncs);
    QVERIFY(master.noticeContains(QStringLiteral("could not be saved")) ||
            master.noticeContains(QStringLiteral("cannot be recorded")));
    member.stop();
    master.stop();
    QTRY_VERIFY_WITH_TIMEOUT(relay.members().isEmpty(), 30000);
}

QTEST_GUILESS_MAIN(tst_NetworkPass)
#include "tst_networkpass.moc"
