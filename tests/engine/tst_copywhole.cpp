// A copy is put in place only as the whole of the version it began with: a
// file cut short (or rewritten) on the sending side between the copy's first
// and last read is not published, the copy counts as failed, and the next
// pass carries the new version whole (a copy between local folders, and an
// upload to a share or an account, take the new version within the pass and
// record that). A file that never holds still is named on the page once. Every kind of
// destination that reads or writes the bytes itself: a local folder both ways, a vault both ways, a
// folder of a share on the suite's Samba server both ways, and a Dropbox
// folder on the loopback stand-in (uploads). The change is made by the copy
// code's own knob, called after the last read of each copy.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/StateJournal.h"
#include "engine/SyncEngine.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/DropboxStandIn.h"
#include "support/EngineFixture.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"

#include <QDirIterator>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

const QString VaultPassword = QStringLiteral("copy whole vault password");
const QString Token = QStringLiteral("copy-whole-token-9e1");
const QString Name = QStringLiteral("big.bin");
constexpr int FullBytes = 3 << 20;
constexpr int CutBytes = 1 << 20;

QByteArray bytesOf(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 31) % 97);
    return bytes;
}

QByteArray readLocal(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_CopyWhole : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sourceCutDuringTheCopyIsNotPublished_data();
    void sourceCutDuringTheCopyIsNotPublished();
    void fileWrittenAllTheTimeIsToldOnce_data();
    void fileWrittenAllTheTimeIsToldOnce();
    void laterVersionCarriedIsRecorded_data();
    void laterVersionCarriedIsRecorded();
    void laterVersionCarriedIsJournaled();

private:
    // Points f's job at kind ("local", "share" or "dropbox"); the sender's
    // folder (f.source, or f.destination for a copy to the source of a
    // local job) and what the receiving side holds at a relative path.
    bool aimJob(EngineFixture &f, const QString &kind, bool toSource, const TreeFixture **sender,
                std::function<QByteArray(const QString &)> *received);

    SambaServer server;
    DropboxStandIn standIn;
};

void tst_CopyWhole::initTestCase()
{
    giveServersTheTimeOfALoadedMachine();
    registerSyncTypes();
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 3000, 2000);
}

void tst_CopyWhole::cleanupTestCase()
{
    coreTestKnobs().afterLastRead.set(nullptr);
    server.stop();
}

void tst_CopyWhole::sourceCutDuringTheCopyIsNotPublished_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("toSource");
    QTest::newRow("local folder, to the destination") << "local" << false;
    QTest::newRow("local folder, to the source") << "local" << true;
    QTest::newRow("vault, to the destination") << "vault" << false;
    QTest::newRow("vault, to the source") << "vault" << true;
    QTest::newRow("share, to the destination") << "share" << false;
    QTest::newRow("share, to the source") << "share" << true;
    QTest::newRow("Dropbox, to the destination") << "dropbox" << false;
}

void tst_CopyWhole::sourceCutDuringTheCopyIsNotPublished()
{
    QFETCH(QString, kind);
    QFETCH(bool, toSource);
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    f.job.allowDeletionsOnDestination = true;
    const QByteArray full = bytesOf(FullBytes, 'a');
    const QByteArray cut = full.left(CutBytes);
    const QDateTime written = TreeFixture::utc(1600000000);
    const QDateTime rewritten = TreeFixture::utc(1600000100);
    // The knob's change, and what the receiving side holds.
    std::function<void()> cutTheSender;
    std::function<QByteArray()> received;
    QString shareFolder;
    VaultHandle vault = nullptr;

    if (kind == QLatin1String("local")) {
        const TreeFixture &sender = toSource ? f.destination : f.source;
        const TreeFixture &receiver = toSource ? f.source : f.destination;
        const QString path = sender.path(Name);
        QVERIFY((toSource ? f.destination : f.source).writeFile(Name, full, written));
        cutTheSender = [path, cut, rewritten] {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(cut) == cut.size() &&
                file.flush())
                file.setFileTime(rewritten, QFileDevice::FileModificationTime);
        };
        const QString target = receiver.path(Name);
        received = [target] { return readLocal(target); };
    } else if (kind == QLatin1String("vault")) {
        const QString folder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::Entry entry;
        entry.path = QStringLiteral("/") + Name;
        entry.contents = full;
        entry.created = written;
        entry.modified = written;
        VaultFixture::writeVault(folder, VaultPassword, QByteArray(128, 'v'), 1,
                                 toSource ? QList<VaultFixture::Entry>{entry} : QList<VaultFixture::Entry>(),
                                 QStringLiteral("v"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = folder;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
        if (!toSource)
            QVERIFY(f.source.writeFile(Name, full, written));
        QVERIFY(vapiOpenVaultForWriting(&vault, QFile::encodeName(folder).constData(),
                                        VaultPassword.toUtf8().constData()) == 0);
        const QString local = f.source.path(Name);
        const QString shorter = f.destination.root() + QStringLiteral("/shorter version");
        if (toSource) {
            // Another job of the program writes the vault item meanwhile.
            cutTheSender = [vault, shorter, cut, rewritten] {
                QFile file(shorter);
                if (file.open(QIODevice::WriteOnly) && file.write(cut) == cut.size() && file.flush())
                    file.setFileTime(rewritten, QFileDevice::FileModificationTime);
                file.close();
                VaultFileUtils(vault).copyToVault(shorter, QStringLiteral("/") + Name, nullptr);
            };
            received = [local] { return readLocal(local); };
        } else {
            cutTheSender = [local, cut, rewritten] {
                QFile file(local);
                if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(cut) == cut.size() &&
                    file.flush())
                    file.setFileTime(rewritten, QFileDevice::FileModificationTime);
            };
            const QString out = f.destination.root() + QStringLiteral("/out-") + Name;
            received = [vault, out] {
                QFile::remove(out);
                if (VaultFileUtils(vault).copyFromVault(QStringLiteral("/") + Name, out, nullptr) != 0)
                    return QByteArray();
                return readLocal(out);
            };
        }
    } else if (kind == QLatin1String("share")) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's rows need a real Samba server");
        QString error;
        if (!server.isRunning())
            QVERIFY2(server.start(&error), qPrintable(error));
        shareFolder = QStringLiteral("whole-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        QVERIFY(server.makeFolder(shareFolder));
        server.pointJobAt(f.job, shareFolder);
        const QString onShare = server.sharePath() + QLatin1Char('/') + shareFolder + QLatin1Char('/') + Name;
        const QString local = f.source.path(Name);
        if (toSource)
            QVERIFY(server.putFile(shareFolder + QLatin1Char('/') + Name, full, written));
        else
            QVERIFY(f.source.writeFile(Name, full, written));
        const QString sender = toSource ? onShare : local;
        cutTheSender = [sender, cut, rewritten] {
            QFile file(sender);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(cut) == cut.size() &&
                file.flush())
                file.setFileTime(rewritten, QFileDevice::FileModificationTime);
        };
        const QString target = toSource ? local : onShare;
        received = [target] { return readLocal(target); };
    } else {
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
        QVERIFY(f.source.writeFile(Name, full, written));
        const QString local = f.source.path(Name);
        cutTheSender = [local, cut, rewritten] {
            QFile file(local);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(cut) == cut.size() &&
                file.flush())
                file.setFileTime(rewritten, QFileDevice::FileModificationTime);
        };
        received = [this] {
            return standIn.exists(QStringLiteral("/Job/") + Name)
                       ? standIn.fileData(QStringLiteral("/Job/") + Name)
                       : QByteArray();
        };
    }

    // Cut once, after the copy's last read of the file.
    std::atomic<int> cuts{0};
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        if (source.endsWith(Name) && cuts++ == 0)
            cutTheSender();
    });
    QVERIFY(f.start());
    if (kind == QLatin1String("dropbox"))
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            10000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    coreTestKnobs().afterLastRead.set(nullptr);
    // A copy between local folders, or an upload to the vault, the share or
    // the account, read the file a second time, after the cut.
    const bool uploadTriesAgain = kind == QLatin1String("local") ||
                                  ((kind == QLatin1String("vault") || kind == QLatin1String("share") ||
                                    kind == QLatin1String("dropbox")) &&
                                   !toSource);
    QCOMPARE(cuts.load(), uploadTriesAgain ? 2 : 1);
    // No copy of a part of the old version went in place: an upload took the
    // cut version up whole, the others wait for the next pass.
    if (uploadTriesAgain) {
        QCOMPARE(received(), cut);
    } else {
        QCOMPARE(received(), QByteArray());
        QVERIFY2(f.detailContains(QStringLiteral("Could not copy")), qPrintable(f.details.join('\n')));
    }

    // The next pass carries the version that stands now, whole.
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    QCOMPARE(received().size(), cut.size());
    QVERIFY(received() == cut);
    f.stop();
    if (vault)
        vapiCloseVault(vault);
}

namespace {

const QString LogName = QStringLiteral("logs/app.log");
const QString MovingText = QStringLiteral("is being written all the time and was not backed up");

bool appendTo(const QString &path, const QByteArray &line)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(line) == line.size();
}

bool namesTheLog(const QString &text)
{
    return text.contains(MovingText) && text.contains(LogName);
}

// The page's notices that name the log as written all the time.
int movingNotices(const EngineFixture &f)
{
    int count = 0;
    for (const auto &n : f.notices) {
        if (n.first == NoticeType::Message && namesTheLog(n.second))
            ++count;
    }
    return count;
}

// What the page shows now names the log (the page shows the last notice
// until one clears it; a side that comes back shows it again).
bool pageNamesTheLog(const EngineFixture &f)
{
    for (int i = f.notices.size() - 1; i >= 0; --i) {
        const auto &n = f.notices.at(i);
        if (n.first == NoticeType::Message || n.first == NoticeType::Clear)
            return n.first == NoticeType::Message && namesTheLog(n.second);
    }
    return false;
}

// Temporary copies a local copy left below root.
QStringList temporariesBelow(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(QLatin1String(".~tandrel")))
            found << it.filePath();
    }
    return found;
}

} // namespace

bool tst_CopyWhole::aimJob(EngineFixture &f, const QString &kind, bool toSource, const TreeFixture **sender,
                           std::function<QByteArray(const QString &)> *received)
{
    *sender = toSource ? &f.destination : &f.source;
    if (kind == QLatin1String("local")) {
        const TreeFixture *receiver = toSource ? &f.source : &f.destination;
        *received = [receiver](const QString &rel) { return readLocal(receiver->path(rel)); };
        return true;
    }
    if (kind == QLatin1String("share")) {
        QString error;
        if (!server.isRunning() && !server.start(&error)) {
            qWarning() << error;
            return false;
        }
        const QString folder =
            QStringLiteral("moving-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        if (!server.makeFolder(folder))
            return false;
        server.pointJobAt(f.job, folder);
        const QString onShare = server.sharePath() + QLatin1Char('/') + folder + QLatin1Char('/');
        *received = [onShare](const QString &rel) { return readLocal(onShare + rel); };
        return true;
    }
    standIn.reset();
    standIn.setAccessToken(Token);
    standIn.putFolder(QStringLiteral("/Job"));
    f.job.destinationKind = DestinationKind::Dropbox;
    f.job.destinationPath = QStringLiteral("/Job");
    f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
    *received = [this](const QString &rel) {
        const QString path = QStringLiteral("/Job/") + rel;
        return standIn.exists(path) ? standIn.fileData(path) : QByteArray();
    };
    return true;
}

void tst_CopyWhole::fileWrittenAllTheTimeIsToldOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("toSource");
    QTest::addColumn<bool>("automatic");
    QTest::newRow("local folder, to the destination") << "local" << false << false;
    QTest::newRow("local folder, to the source") << "local" << true << false;
    QTest::newRow("local folder, automatic") << "local" << false << true;
    QTest::newRow("share, to the destination") << "share" << false << false;
    QTest::newRow("Dropbox, to the destination") << "dropbox" << false << false;
}

// A log appended every 50 ms, which also grows between each copy's reads
// and its last look (as one written all the time does whatever the timing):
// the page names it once, nothing of it is published, the pass does not
// count it as synced, and once it holds still the next pass backs it up.
void tst_CopyWhole::fileWrittenAllTheTimeIsToldOnce()
{
    QFETCH(QString, kind);
    QFETCH(bool, toSource);
    QFETCH(bool, automatic);
    if (kind == QLatin1String("share") && !SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share's rows need a real Samba server");
    EngineFixture f;
    f.job.allowChangesBackToSource = toSource;
    const TreeFixture *sender = nullptr;
    std::function<QByteArray(const QString &)> received;
    QVERIFY(aimJob(f, kind, toSource, &sender, &received));
    QVERIFY(const_cast<TreeFixture *>(sender)->writeFile(QStringLiteral("notes.txt"), "still",
                                                         TreeFixture::utc(1600000000)));
    const QString log = sender->path(LogName);
    if (automatic)
        QVERIFY(const_cast<TreeFixture *>(sender)->makeFolder(QStringLiteral("logs")));
    else
        QVERIFY(const_cast<TreeFixture *>(sender)->writeFile(LogName, bytesOf(2 << 20, 'l')));

    std::atomic<bool> writing{true};
    std::atomic<int> lastReads{0};
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        if (source.endsWith(QLatin1String("app.log")) && writing) {
            ++lastReads;
            appendTo(log, "a line written during the copy\n");
        }
    });
    std::thread writer([&] {
        for (int line = 0; writing; ++line) {
            appendTo(log, QByteArray("line ") + QByteArray::number(line) + '\n');
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto stopWriting = [&] {
        writing = false;
        if (writer.joinable())
            writer.join();
        coreTestKnobs().afterLastRead.set(nullptr);
    };
    // Also when a check fails on the way.
    const std::unique_ptr<void, std::function<void(void *)>> writerEnds(&writing,
                                                                        [&](void *) { stopWriting(); });

    if (automatic) {
        f.job.trigger = SyncTrigger::Automatic;
        QVERIFY(f.start());
        QVERIFY(QTest::qWaitFor([&f] { return f.passEnds.contains(EngineState::Idle); }, 10000));
        // The log appears now: its change reports carry it, try after try.
        QTRY_VERIFY_WITH_TIMEOUT(lastReads >= 3 * FileUtils::SourceMovingAttempts, 20000);
    } else {
        QVERIFY(f.start());
        if (kind == QLatin1String("dropbox"))
            QVERIFY(QTest::qWaitFor(
                [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
                10000));
        QCOMPARE(f.runPass(60000), int(EngineState::Idle));
        QVERIFY(pageNamesTheLog(f));
        // The next pass that meets it moving does not say it again.
        QCOMPARE(f.runPass(60000), int(EngineState::Idle));
        QVERIFY(!pageNamesTheLog(f));
        QCOMPARE(lastReads.load(), 2 * FileUtils::SourceMovingAttempts);
    }
    QVERIFY(movingNotices(f) >= 1);
    if (automatic)
        QCOMPARE(movingNotices(f), 1);
    QVERIFY(received(LogName).isEmpty());
    QCOMPARE(received(QStringLiteral("notes.txt")), QByteArray("still"));
    if (kind == QLatin1String("local"))
        QCOMPARE(temporariesBelow((toSource ? f.source : f.destination).root()), QStringList());

    // It holds still: backed up whole.
    stopWriting();
    const QByteArray settled = readLocal(log);
    if (automatic) {
        QTRY_COMPARE_WITH_TIMEOUT(received(LogName).size(), settled.size(), 30000);
    } else {
        QCOMPARE(f.runPass(60000), int(EngineState::Idle));
        QCOMPARE(received(LogName).size(), settled.size());
    }
    QVERIFY(received(LogName) == settled);
    if (automatic)
        QCOMPARE(movingNotices(f), 1);
    else
        QVERIFY(!pageNamesTheLog(f));
    f.stop();
}

void tst_CopyWhole::laterVersionCarriedIsRecorded_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("toSource");
    QTest::newRow("local folder, to the destination") << "local" << false;
    QTest::newRow("local folder, to the source") << "local" << true;
    QTest::newRow("share, to the destination") << "share" << false;
    QTest::newRow("Dropbox, to the destination") << "dropbox" << false;
}

// A file edited once in the middle of its copy goes again as it then
// stands; that version is what both tables record, so the next pass has
// nothing to copy and no conflict to settle.
void tst_CopyWhole::laterVersionCarriedIsRecorded()
{
    QFETCH(QString, kind);
    QFETCH(bool, toSource);
    if (kind == QLatin1String("share") && !SambaServer::isInstalled())
        QSKIP("smbd is not installed: the share's rows need a real Samba server");
    EngineFixture f;
    f.job.allowChangesBackToSource = true;
    const TreeFixture *sender = nullptr;
    std::function<QByteArray(const QString &)> received;
    QVERIFY(aimJob(f, kind, toSource, &sender, &received));
    const QString log = sender->path(LogName);
    QVERIFY(const_cast<TreeFixture *>(sender)->writeFile(LogName, bytesOf(1 << 20, 'l')));
    std::atomic<int> edits{0};
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        if (source.endsWith(QLatin1String("app.log")) && edits++ == 0)
            appendTo(log, "one more line\n");
    });
    QVERIFY(f.start());
    if (kind == QLatin1String("dropbox"))
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            10000));
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    coreTestKnobs().afterLastRead.set(nullptr);
    const QByteArray carried = readLocal(log);
    QCOMPARE(edits.load(), 2);
    QVERIFY(received(LogName) == carried);
    qint64 recorded = -1;
    f.onEngineThread([&] {
        const Folder &table = toSource ? *f.engine()->destinationDatabase() : f.engine()->sourceDatabase();
        recorded = table.files.value(LogName).size;
    });
    QCOMPARE(recorded, qint64(carried.size()));

    f.details.clear();
    QCOMPARE(f.runPass(60000), int(EngineState::Idle));
    QVERIFY2(!f.detailContains(QStringLiteral("Copy ")), qPrintable(f.details.join('\n')));
    QCOMPARE(EngineFixture::conflictCopies(f.source.root()), QStringList());
    QVERIFY(received(LogName) == carried);
    f.stop();
}

// The same copy in a pass stopped before it ends: the journal's last record
// of the file names the version the copy holds.
void tst_CopyWhole::laterVersionCarriedIsJournaled()
{
    EngineFixture f;
    f.job.keepVersionsOnDestination = true;
    for (const char *name : {"a.log", "b.log", "c.log"})
        QVERIFY(f.source.writeFile(QString::fromLatin1(name), bytesOf(64 << 10, name[0])));
    // The copies run side by side: the first file read is edited after its
    // last read, and the Stop comes once its copy read the later version
    // whole (a Stop ends the copies still under way, which then carry
    // nothing).
    std::mutex lock;
    QString edited;
    std::atomic<bool> carriedRead{false};
    std::atomic<bool> stopped{false};
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        const QString name = QFileInfo(source).fileName();
        {
            std::lock_guard<std::mutex> held(lock);
            if (edited.isEmpty()) {
                edited = name;
                appendTo(f.source.path(name), "one more line\n");
                return;
            }
            if (name == edited) {
                carriedRead = true;
                return;
            }
        }
        if (stopped.exchange(true))
            return;
        QElapsedTimer waited;
        waited.start();
        while (!carriedRead && waited.elapsed() < 30000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f.engine()->requestStop();
    });
    QVERIFY(f.start());
    QCOMPARE(f.runPass(30000), int(EngineState::Stopped));
    coreTestKnobs().afterLastRead.set(nullptr);
    QVERIFY(!edited.isEmpty());
    const qint64 carried = QFileInfo(f.source.path(edited)).size();
    QCOMPARE(QFileInfo(f.destination.path(edited)).size(), carried);
    const QString state = f.engine()->stateFile();
    const QVector<StateJournal::Record> records = StateJournal::read(state, StateJournal::identityOf(state));
    const StateJournal::Record *last = nullptr;
    for (const StateJournal::Record &record : records) {
        if (record.relPath == edited)
            last = &record;
    }
    QVERIFY(last);
    QCOMPARE(last->size, carried);
    QVERIFY(last->arrived);
    f.stop();
}

QTEST_GUILESS_MAIN(tst_CopyWhole)

#include "tst_copywhole.moc"
