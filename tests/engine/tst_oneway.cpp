// A one-way job leaves what the destination's user changed alone, and its
// record says so: a version counts as agreed only once both sides hold it.
// An edit the job left on the destination stays that side's change at every
// later pass, after a restart too: a later source edit makes it a conflict
// copy before going over it, a source deletion never asks to delete it, the
// destination user's removal of his edit lets a source version he never had
// reach him, and the job counts no copies to the source it will not make,
// so its counts come to zero. Every kind of destination the pass writes: a
// local folder, a flash drive, a share on the suite's Samba server, a vault
// and a Dropbox folder on the stand-in. And the automatic reports follow
// the record the first pass left.

#include "core/USB.h"
#include "engine/SyncEngine.h"
#include "platform/MountTable.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/DropboxStandIn.h"
#include "support/EngineFixture.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"

#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

const QString VaultPassword = QStringLiteral("one-way vault password");
const QString Token = QStringLiteral("one-way-token-5d2");

QDateTime at(qint64 seconds)
{
    return TreeFixture::utc(seconds);
}

QString deviceOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

// The destination as its own user (or another program there) changes it:
// the files at the top of the job's folder, by name.
struct Destination
{
    std::function<bool(const QString &, const QByteArray &, const QDateTime &)> write;
    std::function<bool(const QString &)> remove;
    std::function<QMap<QString, QByteArray>()> files;
};

Destination folderAt(const QString &root,
                     std::function<bool(const QString &, const QByteArray &, const QDateTime &)> write)
{
    Destination d;
    d.write = std::move(write);
    d.remove = [root](const QString &name) { return QFile::remove(root + QLatin1Char('/') + name); };
    d.files = [root] {
        QMap<QString, QByteArray> files = EngineFixture::snapshot(root);
        for (auto it = files.begin(); it != files.end();)
            it = it.value() == "<dir>" ? files.erase(it) : it + 1;
        return files;
    };
    return d;
}

// A vault written through a handle of the test's own, as a second program.
Destination vaultAt(const QString &folder)
{
    auto withVault = [folder](const std::function<bool(VaultHandle)> &use) {
        VaultHandle handle = nullptr;
        if (vapiOpenVault(&handle, folder.toUtf8().constData(), VaultPassword.toUtf8().constData()) != 0)
            return false;
        const bool done = use(handle);
        vapiCloseVault(handle);
        return done;
    };
    Destination d;
    d.write = [withVault](const QString &name, const QByteArray &bytes, const QDateTime &time) {
        QTemporaryDir in;
        const QString local = in.filePath(QStringLiteral("in"));
        QFile file(local);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
            !file.setFileTime(time, QFileDevice::FileModificationTime))
            return false;
        file.close();
        return withVault([&](VaultHandle h) {
            return VaultFileUtils(h).copyToVault(local, QLatin1Char('/') + name, nullptr) ==
                   FileUtils::CopyDone;
        });
    };
    d.remove = [withVault](const QString &name) {
        return withVault([&](VaultHandle h) { return VaultFileUtils(h).remove(QLatin1Char('/') + name); });
    };
    d.files = [withVault] {
        QMap<QString, QByteArray> files;
        withVault([&](VaultHandle h) {
            VaultEntryInfo *entries = nullptr;
            unsigned int count = 0;
            if (vapiGetDirectoryList(h, "/", &entries, &count) != 0)
                return false;
            QTemporaryDir out;
            for (unsigned int i = 0; i < count; ++i) {
                const QString name = QString::fromUtf8(entries[i].name);
                const QString local = out.filePath(QStringLiteral("out"));
                QFile::remove(local);
                if (VaultFileUtils(h).copyFromVault(QLatin1Char('/') + name, local, nullptr) ==
                    FileUtils::CopyDone)
                    files.insert(name, EngineFixture::read(local));
            }
            std::free(entries);
            return true;
        });
        return files;
    };
    return d;
}

int workCounted(const SyncEngine *engine)
{
    int n = 0;
    for (int count : engine->lastComparisonCounts())
        n += count;
    return n;
}

QStringList holding(const QMap<QString, QByteArray> &files, const QByteArray &bytes)
{
    QStringList names;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.value() == bytes)
            names << it.key();
    }
    return names;
}

} // namespace

class tst_OneWay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void destinationChangesStayTheDestinations_data();
    void destinationChangesStayTheDestinations();
    void automaticReportsFollowTheFirstPass();

private:
    SambaServer server;
    DropboxStandIn standIn;
};

void tst_OneWay::initTestCase()
{
    registerSyncTypes();
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 3000, 2000);
}

void tst_OneWay::cleanupTestCase()
{
    server.stop();
}

void tst_OneWay::cleanup()
{
    USB::setVolumeSource(nullptr);
}

void tst_OneWay::destinationChangesStayTheDestinations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("restart");
    for (const char *kind : {"local", "flash", "share", "vault", "dropbox"}) {
        QTest::addRow("%s, one engine", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s, restarted between passes", kind) << QString::fromLatin1(kind) << true;
    }
}

void tst_OneWay::destinationChangesStayTheDestinations()
{
    QFETCH(QString, kind);
    QFETCH(bool, restart);
    EngineFixture f;
    f.job.allowChangesBackToSource = false;
    f.job.allowDeletionsOnDestination = true;
    TreeFixture stick;
    Destination d;
    if (kind == QLatin1String("local")) {
        d = folderAt(f.destination.root(),
                     [&f](const QString &name, const QByteArray &bytes, const QDateTime &time) {
                         return f.destination.writeFile(name, bytes, time);
                     });
    } else if (kind == QLatin1String("flash")) {
        auto volumes = std::make_shared<FixedVolumeSource>();
        volumes->setVolumes({{stick.root() + "/", deviceOf(stick.root()), "ONEWAY1"}});
        USB::setVolumeSource(volumes);
        USB::instance()->refreshDrives();
        QVERIFY(stick.makeFolder("backup"));
        f.job.destinationKind = DestinationKind::FlashDrive;
        f.job.destinationPath = QStringLiteral("backup");
        f.job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("ONEWAY1"));
        d = folderAt(stick.path("backup"),
                     [&stick](const QString &name, const QByteArray &bytes, const QDateTime &time) {
                         return stick.writeFile("backup/" + name, bytes, time);
                     });
    } else if (kind == QLatin1String("share")) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's rows need a real Samba server");
        QString error;
        if (!server.isRunning())
            QVERIFY2(server.start(&error), qPrintable(error));
        const QString folder =
            QStringLiteral("oneway-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        QVERIFY(server.makeFolder(folder));
        server.pointJobAt(f.job, folder);
        d = folderAt(server.sharePath() + QLatin1Char('/') + folder,
                     [this, folder](const QString &name, const QByteArray &bytes, const QDateTime &time) {
                         return server.putFile(folder + QLatin1Char('/') + name, bytes, time);
                     });
    } else if (kind == QLatin1String("vault")) {
        const QString folder = f.destination.root() + QStringLiteral("/vault");
        VaultFixture::writeVault(folder, VaultPassword, QByteArray(128, 'w'), 1, {},
                                 QStringLiteral("one-way"));
        f.job.destinationKind = DestinationKind::Vault;
        f.job.destinationPath = folder;
        f.job.destinationOptions.insert(DestinationOption::Password, VaultPassword);
        d = vaultAt(folder);
    } else {
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.putFolder(QStringLiteral("/Job"));
        f.job.destinationKind = DestinationKind::Dropbox;
        f.job.destinationPath = QStringLiteral("/Job");
        f.job.destinationOptions.insert(DestinationOption::AccessToken, Token);
        d.write = [this](const QString &name, const QByteArray &bytes, const QDateTime &time) {
            standIn.putFile(QStringLiteral("/Job/") + name, bytes, time);
            return true;
        };
        d.remove = [this](const QString &name) {
            standIn.removePath(QStringLiteral("/Job/") + name);
            return true;
        };
        d.files = [this] {
            QMap<QString, QByteArray> files;
            for (const QString &p : standIn.paths()) {
                if (p.startsWith(QLatin1String("/Job/")) && !standIn.isFolder(p))
                    files.insert(p.mid(5), standIn.fileData(p));
            }
            return files;
        };
    }
    auto start = [&] {
        if (!f.start())
            return false;
        return kind != QLatin1String("dropbox") ||
               QTest::qWaitFor(
                   [&f] {
                       return dynamic_cast<const CloudFolderWrapper *>(f.engine()->destinationDatabase());
                   },
                   10000);
    };
    auto pass = [&] { return f.runPass(60000) == int(EngineState::Idle); };
    auto restartIfAsked = [&] {
        if (!restart)
            return true;
        f.stop();
        return start();
    };

    const QStringList names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (const QString &name : names)
        QVERIFY(f.source.writeFile(name, "base " + name.toLatin1(), at(1000000)));
    QVERIFY(start());
    QVERIFY(pass());
    for (const QString &name : names)
        QCOMPARE(d.files().value(name), "base " + name.toLatin1());

    // a and b: only the destination's user edits. c, d and e: both edit,
    // the destination's edit the newer one.
    for (const QString &name : names)
        QVERIFY(d.write(name, "destination " + name.toLatin1(), at(3000000)));
    for (const QString &name : QStringList{"c.txt", "d.txt", "e.txt"})
        QVERIFY(f.source.writeFile(name, "source " + name.toLatin1(), at(2000000)));
    const QMap<QString, QByteArray> edited = d.files();
    QVERIFY(pass());
    QCOMPARE(d.files(), edited);
    QCOMPARE(workCounted(f.engine()), 0);
    QVERIFY(restartIfAsked());

    // Later: the source edits a and e again (newer than the destination's
    // edits) and deletes b and d; the destination's user removes his c.
    QVERIFY(f.source.writeFile("a.txt", "source again a.txt", at(4000000)));
    QVERIFY(f.source.writeFile("e.txt", "source again e.txt", at(4000000)));
    QVERIFY(f.source.remove("b.txt"));
    QVERIFY(f.source.remove("d.txt"));
    QVERIFY(d.remove("c.txt"));
    QVERIFY(pass());
    QMap<QString, QByteArray> now = d.files();
    // An edit the source goes over is kept beside it first.
    for (const QString &name : QStringList{"a.txt", "e.txt"}) {
        QCOMPARE(now.value(name), "source again " + name.toLatin1());
        const QStringList kept = holding(now, "destination " + name.toLatin1());
        QCOMPARE(kept.size(), 1);
        QVERIFY2(kept.first().contains(QLatin1String("conflicted copy")), qPrintable(kept.first()));
    }
    // A version the source never held is not asked to be deleted.
    QVERIFY2(f.prompts.isEmpty(), qPrintable(f.prompts.value(0).path));
    for (const QString &name : QStringList{"b.txt", "d.txt"})
        QCOMPARE(holding(now, "destination " + name.toLatin1()).size(), 1);
    // With the destination's own edit gone, the source's version reaches it.
    QCOMPARE(now.value("c.txt"), QByteArray("source c.txt"));
    // Nothing went to the source.
    QMap<QString, QByteArray> source = EngineFixture::snapshot(f.source.root());
    QCOMPARE(source.keys(), QStringList({"a.txt", "c.txt", "e.txt"}));

    // The job settles: nothing to do, nothing counted, nothing asked.
    QVERIFY(restartIfAsked());
    QVERIFY(pass());
    QCOMPARE(workCounted(f.engine()), 0);
    QVERIFY(pass());
    QCOMPARE(workCounted(f.engine()), 0);
    QCOMPARE(d.files(), now);
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(EngineFixture::snapshot(f.source.root()), source);
    f.stop();
}

// An automatic job whose first pass found an edit of the destination's:
// the source's later edit keeps it as a conflict copy, and the source's
// deletion does not remove it.
void tst_OneWay::automaticReportsFollowTheFirstPass()
{
    EngineFixture f;
    f.job.allowChangesBackToSource = false;
    f.job.allowDeletionsOnDestination = true;
    QVERIFY(f.source.writeFile("a.txt", "base", at(1000000)));
    QVERIFY(f.source.writeFile("b.txt", "base", at(1000000)));
    QVERIFY(f.start());
    QCOMPARE(f.runPass(), int(EngineState::Idle));
    f.stop();

    QVERIFY(f.destination.writeFile("a.txt", "destination a", at(3000000)));
    QVERIFY(f.destination.writeFile("b.txt", "destination b", at(3000000)));
    f.job.trigger = SyncTrigger::Automatic;
    f.passEnds.clear();
    QVERIFY(f.start());
    QVERIFY(QTest::qWaitFor([&f] { return f.passEnds.contains(int(EngineState::Idle)); }, 10000));
    QVERIFY(f.source.writeFile("a.txt", "source a", at(4000000)));
    QVERIFY(f.source.remove("b.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(EngineFixture::read(f.destination.path("a.txt")), QByteArray("source a"), 8000);
    // The heartbeats that follow carry nothing more.
    QTest::qWait(2500);
    const QStringList copies = EngineFixture::conflictCopies(f.destination.root(), "a");
    QCOMPARE(copies.size(), 1);
    QCOMPARE(EngineFixture::read(f.destination.path(copies.first())), QByteArray("destination a"));
    QCOMPARE(EngineFixture::read(f.destination.path("b.txt")), QByteArray("destination b"));
    QCOMPARE(EngineFixture::snapshot(f.source.root()).keys(), QStringList({"a.txt"}));
    f.stop();
}

QTEST_GUILESS_MAIN(tst_OneWay)

#include "tst_oneway.moc"
