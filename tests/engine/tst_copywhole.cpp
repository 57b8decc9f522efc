// A copy is put in place only as the whole of the version it began with: a
// file cut short (or rewritten) on the sending side between the copy's first
// and last read is not published, the copy counts as failed, and the next
// pass carries the new version whole (an upload to a share, which records
// what it wrote, takes the new version up within the pass). Every kind of
// destination that reads or writes the bytes itself: a local folder both ways, a vault both ways, a
// folder of a share on the suite's Samba server both ways, and a Dropbox
// folder on the loopback stand-in (uploads). The change is made by the copy
// code's own knob, called after the last read of each copy.

#include "core/FileUtils.h"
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

#include <QtTest>

#include <atomic>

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

private:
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
    FileUtils::setAfterLastReadForTesting(nullptr);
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
    FileUtils::setAfterLastReadForTesting([&](const QString &source) {
        if (source.endsWith(Name) && cuts++ == 0)
            cutTheSender();
    });
    QVERIFY(f.start());
    if (kind == QLatin1String("dropbox"))
        QVERIFY(QTest::qWaitFor(
            [&f] { return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase()); },
            10000));
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    FileUtils::setAfterLastReadForTesting(nullptr);
    // An upload to the vault, the share or the account read the file a
    // second time, after the cut.
    const bool uploadTriesAgain = (kind == QLatin1String("vault") || kind == QLatin1String("share") ||
                                   kind == QLatin1String("dropbox")) &&
                                  !toSource;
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

QTEST_GUILESS_MAIN(tst_CopyWhole)

#include "tst_copywhole.moc"
