// The vault destination database on vaults written by the test fixture and
// opened through the vault interface: first scan and rescans with their marks
// and change reports, exclusions, names that must not become paths, and
// listings that fail (a damaged folder index, a closed handle), which must
// leave the tables as they were.

#include "core/CoreTestKnobs.h"
#include "remote/vault/VaultFolderWrapper.h"
#include "support/VaultFixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(FileEntryList)
Q_DECLARE_METATYPE(FolderEntryList)

namespace {
const QString Password = QStringLiteral("vault password");
const QDateTime Created = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(91 + i * 13);
    return k;
}

VaultFixture::Entry entry(const QString &path, const QByteArray &contents = QByteArray(), bool folder = false)
{
    VaultFixture::Entry e;
    e.path = path;
    e.folder = folder;
    e.contents = contents;
    return e;
}

// The scans run at a second far from the items' times: a file stamped in
// the second of the last scan is looked at again (tst_samesecondrewrites),
// which these expectations leave aside.
qint64 scanClock()
{
    return 1000000000;
}

QString idHex(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

int writeVaultFile(VaultHandle vault, const QString &path, const QByteArray &bytes)
{
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::WriteOnly), &file);
    if (rc != 0)
        return rc;
    if (vapiWriteFile(file, bytes.constData(), bytes.size()) != bytes.size())
        return -1;
    return vapiCloseFile(file);
}

// key -> state, for both tables; folders carry a trailing "/".
QMap<QString, int> marks(const Folder &db)
{
    QMap<QString, int> out;
    for (const FileEntry &e : db.files)
        out.insert(e.relPath, e.state);
    for (const FolderEntry &e : db.folders)
        out.insert(e.relPath + QLatin1Char('/'), e.state);
    return out;
}
} // namespace

class TestVaultFolderWrapper : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    QList<VaultFixture::Entry> entries;

    VaultHandle open()
    {
        VaultHandle vault = nullptr;
        return vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()) == 0 ? vault
                                                                                                : nullptr;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<FileEntryList>();
        qRegisterMetaType<FolderEntryList>();
        coreTestKnobs().clock.store(scanClock);
    }
    void cleanupTestCase() { coreTestKnobs().clock.store(nullptr); }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        entries = VaultFixture::writeVault(
            folder, Password, masterKey(), 1,
            {entry(QStringLiteral("/docs"), {}, true), entry(QStringLiteral("/docs/a.txt"), "alpha"),
             entry(QStringLiteral("/docs/sub"), {}, true),
             entry(QStringLiteral("/docs/sub/deep.bin"), QByteArray(3000, 'd')),
             entry(QStringLiteral("/top.txt"), "top"), entry(QStringLiteral("/.."), "dot dot"),
             entry(QStringLiteral("/back\\slash.txt"), "bs")},
            QStringLiteral("Fixture"));
    }

    void firstScanThenRescansMarkAndReport()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        VaultFolderWrapper db(vault);
        db.setup(QStringLiteral("/some/vault/folder"), {}, {}, {});
        QCOMPARE(db.root, QStringLiteral("/"));
        QSignalSpy changed(&db, &Folder::folderChanged);

        // The first scan records the whole vault from its top folder, reports
        // nothing and leaves out names that could not be joined to a local root.
        db.update(true);
        QVERIFY(db.initialised);
        QCOMPARE(changed.count(), 0);
        const QMap<QString, int> first{{"docs/", Unchanged},
                                       {"docs/a.txt", Unchanged},
                                       {"docs/sub/", Unchanged},
                                       {"docs/sub/deep.bin", Unchanged},
                                       {"top.txt", Unchanged}};
        QCOMPARE(marks(db), first);
        QCOMPARE(db.files.value("docs/sub/deep.bin").size, qint64(3000));
        QCOMPARE(db.files.value("docs/a.txt").modified, Created);
        QCOMPARE(db.folders.value("docs/sub").modified, Created);

        // Change the vault through the interface: a new file and folder, a
        // removed file, a file replaced with another size.
        QCOMPARE(writeVaultFile(vault, QStringLiteral("/new.txt"), "new"), 0);
        QCOMPARE(vapiCreateDirectory(vault, "/fresh"), 0);
        QCOMPARE(vapiDeleteFile(vault, "/top.txt"), 0);
        QCOMPARE(vapiDeleteFile(vault, "/docs/a.txt"), 0);
        QCOMPARE(writeVaultFile(vault, QStringLiteral("/docs/a.txt"), "alpha, longer"), 0);

        // With signals the changes are reported once and cleared, deleted entries go.
        db.update(true);
        QCOMPARE(changed.count(), 1);
        const FileEntryList files = changed.at(0).at(0).value<FileEntryList>();
        const FolderEntryList folders = changed.at(0).at(1).value<FolderEntryList>();
        QCOMPARE(files.size(), 3);
        QCOMPARE(files.value("top.txt").state, int(Deleted));
        QCOMPARE(files.value("new.txt").state, int(New));
        QCOMPARE(files.value("docs/a.txt").state, int(Modified));
        QCOMPARE(files.value("docs/a.txt").size, qint64(13));
        QCOMPARE(folders.keys(), QList<QString>{"fresh"});
        QVERIFY(!db.files.contains("top.txt"));
        for (int state : marks(db))
            QCOMPARE(state, int(Unchanged));
        db.update(true);
        QCOMPARE(changed.count(), 1);

        // Without signals the marks stay in the tables for the pass to read.
        QCOMPARE(vapiDeleteFile(vault, "/new.txt"), 0);
        QCOMPARE(writeVaultFile(vault, QStringLiteral("/fresh/in.txt"), "in"), 0);
        db.update(false);
        QCOMPARE(changed.count(), 1);
        const QMap<QString, int> rescanned{{"docs/", Unchanged},     {"docs/a.txt", Unchanged},
                                           {"docs/sub/", Unchanged}, {"docs/sub/deep.bin", Unchanged},
                                           {"new.txt", Deleted},     {"fresh/", Unchanged},
                                           {"fresh/in.txt", New}};
        QCOMPARE(marks(db), rescanned);

        // Single-entry refreshes: present, gone, and a folder asked for as a file.
        db.files.insert("gone.txt", FileEntry("gone.txt", Created, 1, Unchanged));
        db.updateFile("gone.txt", Unchanged);
        QVERIFY(!db.files.contains("gone.txt"));
        db.updateFile("fresh/in.txt", Unchanged);
        QCOMPARE(db.files.value("fresh/in.txt").state, int(Unchanged));
        QCOMPARE(db.files.value("fresh/in.txt").size, qint64(2));
        db.files.insert("fresh", FileEntry("fresh", Created, 1, Unchanged));
        db.updateFile("fresh", Unchanged);
        QVERIFY(!db.files.contains("fresh"));
        db.updateFolder("docs/sub", New);
        QCOMPARE(db.folders.value("docs/sub").state, int(New));

        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void exclusionsAndIncludes()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        {
            // First scan: nothing below an excluded folder, except an included path.
            VaultFolderWrapper db(vault);
            db.setup(QString(), {"docs/sub/deep.bin"}, {"docs/sub"}, {"top*"});
            db.update(false);
            const QMap<QString, int> expected{
                {"docs/", Unchanged}, {"docs/a.txt", Unchanged}, {"docs/sub/deep.bin", Unchanged}};
            QCOMPARE(marks(db), expected);
        }
        {
            // Excluding a folder after a scan marks its whole former subtree deleted.
            VaultFolderWrapper db(vault);
            db.setup(QString(), {}, {}, {});
            db.update(false);
            db.setup(QString(), {}, {"docs"}, {});
            db.update(false);
            const QMap<QString, int> expected{{"docs/a.txt", Deleted},
                                              {"docs/sub/", Deleted},
                                              {"docs/sub/deep.bin", Deleted},
                                              {"top.txt", Unchanged}};
            QCOMPARE(marks(db), expected);
        }
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void failedListingsLeaveTheTables()
    {
        // A baseline from a good vault, kept in a state file.
        const QString state = dir->filePath(QStringLiteral("baseline.sync"));
        {
            VaultHandle vault = open();
            QVERIFY(vault);
            VaultFolderWrapper db(vault);
            db.setup(QString(), {}, {}, {});
            db.update(false);
            QCOMPARE(db.writeState(state), 0);
            QCOMPARE(vapiCloseVault(vault), 0);
        }
        // Damage the index of /docs/sub on disk.
        const QString index = folder + QStringLiteral("/idx/") + idHex(entries[2].id);
        QByteArray bytes = VaultFixture::readFile(index);
        for (int i = 540; i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5A);
        VaultFixture::writeFile(index, bytes);

        VaultHandle vault = open();
        QVERIFY(vault);
        VaultFolderWrapper db(vault);
        db.setup(QString(), {}, {}, {});
        QCOMPARE(db.readState(state, false), 0);
        QVERIFY(db.initialised);
        const QMap<QString, int> before = marks(db);
        QCOMPARE(before.size(), 5);
        QSignalSpy changed(&db, &Folder::folderChanged);
        db.update(false);
        QCOMPARE(marks(db), before);
        db.update(true);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(marks(db), before);
        QVERIFY(db.initialised);

        // Below the damaged folder a look-up cannot tell "missing": the entry stays.
        db.files["docs/sub/deep.bin"].state = Modified;
        db.updateFile("docs/sub/deep.bin", Unchanged);
        QCOMPARE(db.files.value("docs/sub/deep.bin").state, int(Modified));
        // Beside it the vault can tell, and a missing item loses its entry.
        db.files.insert("docs/none.txt", FileEntry("docs/none.txt", Created, 1, Unchanged));
        db.updateFile("docs/none.txt", Unchanged);
        QVERIFY(!db.files.contains("docs/none.txt"));

        // A first scan over the damaged vault records the rest and names the damaged folder unread.
        QCOMPARE(db.unreadFolders, QStringList{"docs/sub"});
        VaultFolderWrapper fresh(vault);
        fresh.setup(QString(), {}, {}, {});
        fresh.update(false);
        QVERIFY(fresh.initialised && fresh.readWhole());
        QCOMPARE(fresh.unreadFolders, QStringList{"docs/sub"});
        QVERIFY(fresh.files.contains("top.txt") && !fresh.files.contains("docs/sub/deep.bin"));

        // A closed handle lists nothing: the tables stay as well.
        const QMap<QString, int> kept = marks(db);
        QCOMPARE(vapiCloseVault(vault), 0);
        db.update(true);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(marks(db), kept);
        QVERIFY(!db.readWhole()); // the pass stops instead of ending with nothing done
        db.updateFile("top.txt", New);
        QCOMPARE(db.files.value("top.txt").state, int(Unchanged));

        // No handle at all: nothing happens.
        VaultFolderWrapper none(nullptr);
        none.setup(QString(), {}, {}, {});
        none.update(false);
        QVERIFY(!none.initialised);
    }
};

QTEST_GUILESS_MAIN(TestVaultFolderWrapper)
#include "tst_vaultfolderwrapper.moc"
