// A file of a share (real Samba server) or of a vault (real vault files)
// that was read in the second it is stamped with, then rewritten within that
// second to the same size: its record and the listing agree, yet the next
// scan looks at it again and marks it modified, once; also after a restart,
// when the tables and the seconds come back from the state file. A file
// stamped in a settled second is not looked at again on the share; the
// vault names each file's revision, so its rewrite is seen in any second.

#include "core/CoreTestKnobs.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBFolderWrapper.h"
#include "remote/vault/VaultFolderWrapper.h"
#include "support/LoadedMachine.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

namespace {

constexpr qint64 Stamp = 1700000500;
std::atomic<qint64> clockNow{Stamp};

qint64 testClock()
{
    return clockNow.load();
}

const QString Password = QStringLiteral("vault password");

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(17 + i * 7);
    return k;
}

} // namespace

class tst_SameSecondRewrites : public QObject
{
    Q_OBJECT

private:
    SambaServer server;
    bool samba = false;
    int round = 0;

    // One side under test: a database over it, and the writes of someone
    // else (the share's folder, the vault through its library).
    struct Side
    {
        std::function<std::unique_ptr<Folder>()> database;
        std::function<bool(const QString &, const QByteArray &, qint64)> write;
        std::function<void()> close = [] {};
    };

    bool shareSide(Side &side, std::unique_ptr<SMBConnection> &connection)
    {
        const QString top = QStringLiteral("same%1").arg(++round);
        if (!server.makeFolder(top))
            return false;
        connection = std::make_unique<SMBConnection>(server.host(), server.user(), server.password(),
                                                     server.share(), top);
        connection->setPort(server.port());
        connection->connectShare();
        SMBConnection *c = connection.get();
        side.database = [c] {
            auto db = std::make_unique<SMBFolderWrapper>(c);
            db->setup(QString(), {}, {}, {});
            return std::unique_ptr<Folder>(std::move(db));
        };
        side.write = [this, top](const QString &rel, const QByteArray &data, qint64 seconds) {
            return server.putFile(top + "/" + rel, data, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC));
        };
        return c->isConnected();
    }

    bool vaultSide(Side &side, const QString &folder)
    {
        VaultFixture::writeVault(folder, Password, masterKey(), 1, {}, QStringLiteral("Rewrites"));
        VaultHandle vault = nullptr;
        if (vapiOpenVaultForWriting(&vault, folder.toUtf8().constData(), Password.toUtf8().constData()) != 0)
            return false;
        side.database = [vault] {
            auto db = std::make_unique<VaultFolderWrapper>(vault);
            db->setup(QString(), {}, {}, {});
            return std::unique_ptr<Folder>(std::move(db));
        };
        side.write = [vault](const QString &rel, const QByteArray &data, qint64 seconds) {
            const QByteArray path = "/" + rel.toUtf8();
            vapiDeleteFile(vault, path.constData());
            VaultFileHandle file = nullptr;
            if (vapiOpenFile(vault, path.constData(), int(QIODevice::WriteOnly), &file) != 0)
                return false;
            const bool written = vapiWriteFile(file, data.constData(), data.size()) == data.size();
            return vapiCloseFile(file) == 0 && written &&
                   vapiSetCreationTime(vault, path.constData(), quint32(seconds)) == 0 &&
                   vapiSaveVaultIndex(vault) == 0;
        };
        side.close = [vault] { vapiCloseVault(vault); };
        return true;
    }

private slots:
    void initTestCase()
    {
        giveServersTheTimeOfALoadedMachine();
        coreTestKnobs().clock.store(testClock);
        if (SambaServer::isInstalled()) {
            QString error;
            QVERIFY2(server.start(&error), qPrintable(error));
            samba = true;
        }
    }
    void cleanupTestCase() { coreTestKnobs().clock.store(nullptr); }

    void rewriteIsLookedAtAgain_data()
    {
        QTest::addColumn<bool>("share");
        QTest::addColumn<bool>("restart");
        QTest::newRow("share") << true << false;
        QTest::newRow("share, after a restart") << true << true;
        QTest::newRow("vault") << false << false;
        QTest::newRow("vault, after a restart") << false << true;
    }

    void rewriteIsLookedAtAgain()
    {
        QFETCH(bool, share);
        QFETCH(bool, restart);
        if (share && !samba)
            QSKIP("smbd is not installed");
        QTemporaryDir dir;
        Side side;
        std::unique_ptr<SMBConnection> connection;
        QVERIFY(share ? shareSide(side, connection) : vaultSide(side, dir.filePath("vault")));

        clockNow = Stamp;
        QVERIFY(side.write("f.txt", "version A", Stamp));
        QVERIFY(side.write("old.txt", "settled", Stamp - 100));
        std::unique_ptr<Folder> db = side.database();
        db->update(false);
        QVERIFY(db->initialised);
        QCOMPARE(db->files.value("f.txt").size, qint64(9));

        QVERIFY(side.write("f.txt", "version B", Stamp));
        QVERIFY(side.write("old.txt", "settled", Stamp - 100));
        if (restart) {
            const QString state = dir.filePath("job.sync");
            QCOMPARE(db->writeState(state), 0);
            // The vault's revisions are kept beside the state, as its side does.
            const QString revisions = state + QLatin1String(".revisions");
            if (auto *vault = dynamic_cast<VaultFolderWrapper *>(db.get())) {
                QString error;
                QVERIFY2(vault->writeRevisions(revisions, &error), qPrintable(error));
            }
            db = side.database();
            if (auto *vault = dynamic_cast<VaultFolderWrapper *>(db.get()))
                vault->readRevisions(revisions);
            QCOMPARE(db->readState(state, false), 0);
        }
        clockNow = Stamp + 10;
        db->update(false);
        QCOMPARE(db->files.value("f.txt").state, int(Modified));
        QCOMPARE(db->files.value("f.txt").nsec, -1);
        // Same bytes, size and time: the share cannot tell, the vault's new
        // revision says it was written again.
        QCOMPARE(db->files.value("old.txt").state, int(share ? Unchanged : Modified));

        // Looked at once: the next scan finds both settled.
        db->update(false);
        QCOMPARE(db->files.value("f.txt").state, int(Unchanged));
        QCOMPARE(db->files.value("old.txt").state, int(Unchanged));
        db.reset();
        side.close();
    }
};

QTEST_GUILESS_MAIN(tst_SameSecondRewrites)
#include "tst_samesecondrewrites.moc"
