// What the vault writes and when, through its outward interface on vaults
// written by the test fixture: files leave the disk only after a save has
// published their removal, open modes never put two contents under one
// keystream, folder sizes are current in the saved records, a missing folder
// index reads as an empty folder that the caller learns of, a body whose
// declared size deflate could not produce is damaged, an open for writing
// sweeps what crashes left, saves can wait for a number of changes or
// seconds, one vault's slow close holds up no other vault, one program
// writes a vault at a time (two real processes), a replace looks at its
// target in the same step, two threads of one program write one vault at once, an open that fails leaves no
// item behind, reads end at the item's size, dates survive a change of time zone, a save never
// overwrites an index.dat that another program wrote, a save names no file still being written, and no
// save names a file whose flush failed.

#include "core/DataStream.h"
#include "support/FaultyDisk.h"
#include "support/TestSemaphore.h"
#include "support/VaultFixture.h"
#include "vault/BackgroundFlush.h"
#include "vault/FlushBehind.h"
#include "vault/VaultAPI.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELVault.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Coffrex;

namespace {
const QString Password = QStringLiteral("write rules");

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(91 + i * 13);
    return k;
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

VaultFixture::Entry entry(const QString &path, const QByteArray &contents = QByteArray(), bool folder = false)
{
    VaultFixture::Entry e;
    e.path = path;
    e.folder = folder;
    e.contents = contents;
    return e;
}

QString idHex(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

QStringList listing(VaultHandle vault, const QString &path, int *code = nullptr)
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    const int rc = vapiGetDirectoryList(vault, utf8(path).constData(), &entries, &count);
    if (code)
        *code = rc;
    QStringList names;
    if (rc != 0)
        return names;
    for (unsigned int i = 0; i < count; ++i)
        names << QString::fromUtf8(entries[i].name) + (entries[i].isFolder ? QStringLiteral("/") : QString());
    std::free(entries);
    return names;
}

QByteArray readAll(VaultHandle vault, const QString &path, int piece = 65536)
{
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return QByteArray("<open failed>");
    QByteArray out;
    QByteArray buffer(piece, '\0');
    for (qint64 n; (n = vapiReadFile(file, buffer.data(), buffer.size())) > 0;)
        out.append(buffer.constData(), int(n));
    vapiCloseFile(file);
    return out;
}

int writeAll(VaultHandle vault, const QString &path, const QByteArray &bytes,
             int mode = int(QIODevice::WriteOnly), int pieceSize = 65536)
{
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), mode, &file);
    if (rc != 0)
        return rc;
    for (int at = 0; at < bytes.size(); at += pieceSize) {
        const QByteArray piece = bytes.mid(at, pieceSize);
        if (vapiWriteFile(file, piece.constData(), piece.size()) != piece.size())
            return -1;
    }
    return vapiCloseFile(file);
}

// Every regular file below the vault folder, relative to it.
QStringList filesOnDisk(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

QStringList lostFolders(VaultHandle vault)
{
    char *paths = nullptr;
    unsigned int count = 0;
    QStringList found;
    if (vapiGetLostFolders(vault, &paths, &count) == 0) {
        for (const char *at = paths; *at; at += qstrlen(at) + 1)
            found << QString::fromUtf8(at);
    }
    std::free(paths);
    return found;
}

QString dataFileOf(const QString &folder, XELItem *item)
{
    return folder + QLatin1Char('/') + item->idText().left(2) + QLatin1Char('/') + item->idText();
}
} // namespace

class TestVaultWrites : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    QList<VaultFixture::Entry> entries;

    VaultHandle open(bool forWriting = false)
    {
        VaultHandle vault = nullptr;
        const int rc =
            forWriting ? vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData())
                       : vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData());
        return rc == 0 ? vault : nullptr;
    }
    QString dataFile(int entryIndex) const
    {
        const QString id = idHex(entries[entryIndex].id);
        return folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
    }
    QString indexFile(int entryIndex) const
    {
        return folder + QStringLiteral("/idx/") + idHex(entries[entryIndex].id);
    }

private slots:
    void init()
    {
        vaultTestKnobs().lockTimeoutMs.store(300);
        vaultTestKnobs().failIndexWrites.store(false);
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        entries = VaultFixture::writeVault(
            folder, Password, masterKey(), 1,
            {entry(QStringLiteral("/docs"), {}, true), entry(QStringLiteral("/docs/a.txt"), "alpha"),
             entry(QStringLiteral("/docs/sub"), {}, true),
             entry(QStringLiteral("/docs/sub/deep.txt"), "deep"), entry(QStringLiteral("/top.txt"), "top")},
            QStringLiteral("Writes"));
    }

    // A second program that opens the vault for writing is refused and
    // touches nothing (its sweep would take the first one's unsaved files);
    // one that only reads may read but not write; the lock goes with the
    // process that held it, even killed.
    void secondWriterIsRefusedUntilTheFirstEnds()
    {
        const QString orphan = folder + QStringLiteral("/ab/ab") + QString(30, QLatin1Char('0'));
        int ready[2];
        int hold[2];
        QVERIFY(::pipe(ready) == 0 && ::pipe(hold) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            VaultHandle held = nullptr;
            const char rc =
                char(vapiOpenVaultForWriting(&held, utf8(folder).constData(), utf8(Password).constData()));
            if (::write(ready[1], &rc, 1) != 1)
                ::_exit(2);
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0); // killed before it gets here
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char childOpened = -1;
        QCOMPARE(::read(ready[0], &childOpened, 1), ssize_t(1));
        QCOMPARE(int(childOpened), 0);
        // As a data file the holder wrote and has not saved yet.
        QDir().mkpath(folder + QStringLiteral("/ab"));
        VaultFixture::writeFile(orphan, "not yet saved by the holder");

        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData()),
                 int(XEL_VAULT_IN_USE));
        QVERIFY(!vault);
        QVERIFY(QFileInfo::exists(orphan));
        vault = open();
        QVERIFY(vault);
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(writeAll(vault, QStringLiteral("/new.txt"), "x"), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiCreateDirectory(vault, "/made"), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiDeleteFile(vault, "/top.txt"), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiSaveVaultIndex(vault), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiCloseVault(vault), 0);

        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(hold[1]);
        vault = open(true);
        QVERIFY(vault);
        QVERIFY(!QFileInfo::exists(orphan)); // this writer's sweep ran
        QCOMPARE(writeAll(vault, QStringLiteral("/new.txt"), "x"), 0);

        // And the other way round: while this process writes, a fresh program
        // (a forked child would share this one's lock) cannot take the lock.
        const QString lock = folder + QStringLiteral("/lock");
        QCOMPARE(
            QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), lock, QStringLiteral("true")}),
            1);
        QCOMPARE(vapiCloseVault(vault), 0);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/lock")));
    }

    // An item made for an open that then fails goes again: it named no
    // contents and would have stayed in the index for good.
    void failedOpenLeavesNoItem()
    {
        // No data folder can be made: a file stands at every name one could take.
        for (int i = 0; i < 256; ++i) {
            const QString name =
                folder + QLatin1Char('/') + QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
            if (!QFileInfo(name).isDir())
                VaultFixture::writeFile(name, "in the way");
        }
        const QString blocked = folder + QStringLiteral("/") + idHex(entries[1].id).left(2);
        QVERIFY(QDir(blocked).removeRecursively());
        for (const QString &path : {idHex(entries[3].id), idHex(entries[4].id)})
            QDir(folder + QLatin1Char('/') + path.left(2)).removeRecursively();
        for (int i = 0; i < 256; ++i) {
            const QString name =
                folder + QLatin1Char('/') + QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
            if (!QFileInfo::exists(name))
                VaultFixture::writeFile(name, "in the way");
        }
        VaultHandle vault = open(true);
        QVERIFY(vault);
        VaultFileHandle file = nullptr;
        QVERIFY(vapiOpenFile(vault, "/docs/new.txt", int(QIODevice::WriteOnly), &file) != 0);
        QCOMPARE(vapiGetFileInfo(vault, "/docs/new.txt", nullptr), int(XEL_ITEM_NOT_FOUND));
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt", "sub/"}));
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt", "sub/"}));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A data file may be longer than its item (the padding of a last block):
    // reads end at the item's size.
    void readsEndAtTheItemSize()
    {
        QFile data(dataFile(4));
        QVERIFY(data.open(QIODevice::Append));
        QCOMPARE(data.write(QByteArray(13, '\x7')), qint64(13));
        data.close();
        VaultHandle vault = open();
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("top"));
        VaultFileHandle file = nullptr;
        QCOMPARE(vapiOpenFile(vault, "/top.txt", int(QIODevice::ReadOnly), &file), 0);
        char buffer[64];
        QCOMPARE(vapiReadFile(file, buffer, 2), qint64(2));
        QCOMPARE(vapiReadFile(file, buffer, 64), qint64(1));
        QCOMPARE(vapiReadFile(file, buffer, 64), qint64(0));
        QCOMPARE(vapiCloseFile(file), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // Dates written in one time zone read back the same instant in another.
    void datesKeepTheirInstantAcrossTimeZones()
    {
        const QByteArray zone = qgetenv("TZ");
        auto setZone = [](const char *tz) {
            qputenv("TZ", tz);
            ::tzset();
        };
        setZone("Pacific/Kiritimati"); // UTC+14
        VaultHandle vault = open();
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/zoned.txt"), "z"), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        setZone("Pacific/Pago_Pago"); // UTC-11
        vault = open();
        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/docs/zoned.txt", &info), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        ::tzset();
        QVERIFY2(qint64(info.modified) >= before - 2 && qint64(info.modified) <= before + 60,
                 qPrintable(QString::number(qint64(info.modified) - before)));
        QVERIFY2(qint64(info.created) >= before - 2 && qint64(info.created) <= before + 60,
                 qPrintable(QString::number(qint64(info.created) - before)));
    }

    void removalsWaitForACompleteSave()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        QCOMPARE(vapiDeleteFile(vault, "/top.txt"), 0);
        QCOMPARE(vapiDeleteDirectory(vault, "/docs/sub"), 0);
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/a.txt"), "rewritten"), 0);
        const QStringList waiting = {dataFile(1), dataFile(3), dataFile(4), indexFile(2)};
        for (const QString &path : waiting)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));

        // A save that fails publishes nothing, so nothing goes.
        vaultTestKnobs().failIndexWrites.store(true);
        QCOMPARE(vapiSaveVaultIndex(vault), 1);
        vaultTestKnobs().failIndexWrites.store(false);
        for (const QString &path : waiting)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));

        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        for (const QString &path : waiting)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"docs/"}));
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt"}));
        QCOMPARE(readAll(vault, QStringLiteral("/docs/a.txt")), QByteArray("rewritten"));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void wholeFileOperationsKeepTheOldContent()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        auto *file = qobject_cast<XELFile *>(vault->findItem(QStringLiteral("/docs/a.txt")));
        QVERIFY(file);
        const QString source = dir->filePath(QStringLiteral("plain.txt"));
        VaultFixture::writeFile(source, "encrypted whole");
        const QByteArray old = VaultFixture::readFile(dataFile(1));
        file->encrypt(source);
        QCOMPARE(VaultFixture::readFile(dataFile(1)), old); // until the save publishes the new one
        QCOMPARE(readAll(vault, QStringLiteral("/docs/a.txt")), QByteArray("encrypted whole"));

        const QString target = dir->filePath(QStringLiteral("out.txt"));
        VaultFixture::writeFile(target, "the old local file");
        VaultFixture::writeFile(dataFileOf(folder, file),
                                VaultFixture::readFile(dataFileOf(folder, file)).left(100));
        QVERIFY_EXCEPTION_THROWN(file->decrypt(target), XELException);
        QCOMPARE(VaultFixture::readFile(target), QByteArray("the old local file"));
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList({"out.txt", "plain.txt"}));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void openModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("expected"); // empty: the open is refused
        QTest::addColumn<bool>("sameNonce");
        const int w = int(QIODevice::WriteOnly);
        QTest::newRow("append: after the last byte, old bytes untouched")
            << (w | int(QIODevice::Append)) << QByteArray("alphaXY") << true;
        QTest::newRow("write-only truncates, as a file does") << w << QByteArray("XY") << false;
        QTest::newRow("truncate") << (w | int(QIODevice::Truncate)) << QByteArray("XY") << false;
        QTest::newRow("read-write truncate")
            << int(QIODevice::ReadWrite | QIODevice::Truncate) << QByteArray("XY") << false;
        QTest::newRow("read-write in place: one keystream for two contents")
            << int(QIODevice::ReadWrite) << QByteArray() << false;
        QTest::newRow("append without the write bit") << int(QIODevice::Append) << QByteArray() << false;
        QTest::newRow("truncate without the write bit")
            << int(QIODevice::ReadOnly | QIODevice::Truncate) << QByteArray() << false;
    }
    void openModes()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, expected);
        QFETCH(bool, sameNonce);
        VaultHandle vault = open();
        QVERIFY(vault);
        const QByteArray before = VaultFixture::readFile(dataFile(1));
        VaultFileHandle file = nullptr;
        const int opened = vapiOpenFile(vault, "/docs/a.txt", mode, &file);
        if (expected.isEmpty()) {
            QVERIFY(opened != 0);
            QCOMPARE(VaultFixture::readFile(dataFile(1)), before);
            QCOMPARE(readAll(vault, QStringLiteral("/docs/a.txt")), QByteArray("alpha"));
            QCOMPARE(vapiCloseVault(vault), 0);
            return;
        }
        QCOMPARE(opened, 0);
        QCOMPARE(vapiWriteFile(file, "XY", 2), qint64(2));
        QCOMPARE(vapiCloseFile(file), 0);
        QCOMPARE(readAll(vault, QStringLiteral("/docs/a.txt")), expected);
        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/docs/a.txt", &info), 0);
        QCOMPARE(info.size, qint64(expected.size()));
        const QByteArray after = VaultFixture::readFile(dataFileOf(folder, vault->findItem("/docs/a.txt")));
        QCOMPARE(VaultFixture::dataPlain(after, masterKey(), 1), expected);
        if (sameNonce)
            QCOMPARE(after.left(before.size()), before);
        else
            QVERIFY(after.left(8) != before.left(8));
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QCOMPARE(readAll(vault, QStringLiteral("/docs/a.txt")), expected);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void folderSizesAreCurrentInTheSavedRecords()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/sub/big.bin"), QByteArray(3000000, 'b')), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/docs", &info), 0);
        QCOMPARE(info.size, qint64(3000009));
        QCOMPARE(vapiGetFileInfo(vault, "/docs/sub", &info), 0);
        QCOMPARE(info.size, qint64(3000004));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void missingFolderIndexReadsAsEmpty()
    {
        QVERIFY(QFile::remove(indexFile(2)));
        VaultHandle vault = open();
        QVERIFY(vault);
        char *paths = nullptr;
        unsigned int count = 99;
        QCOMPARE(vapiTakeMissingIndexes(vault, &paths, &count), 0);
        QCOMPARE(count, 0u);
        std::free(paths);
        int rc = -1;
        QCOMPARE(listing(vault, QStringLiteral("/docs/sub"), &rc), QStringList());
        QCOMPARE(rc, 0);
        QCOMPARE(vapiGetFileInfo(vault, "/docs/sub/deep.txt", nullptr), int(XEL_ITEM_NOT_FOUND));
        QCOMPARE(vapiTakeMissingIndexes(vault, &paths, &count), 0);
        QCOMPARE(count, 1u);
        QCOMPARE(QByteArray(paths), QByteArray("/docs/sub"));
        QCOMPARE(paths[10], '\0');
        std::free(paths);
        QCOMPARE(vapiTakeMissingIndexes(vault, &paths, &count), 0); // told once
        QCOMPARE(count, 0u);
        std::free(paths);
        // What the folder held is unknown: it is marked lost on the disk, no
        // empty index takes the missing one's place, and the sweeps of later
        // opens for writing keep the data file the lost index named.
        const QString mark = indexFile(2) + QStringLiteral(".lost");
        QVERIFY(QFileInfo::exists(mark));
        QCOMPARE(lostFolders(vault), QStringList{"/docs/sub"});
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
        for (int i = 0; i < 2; ++i) {
            vault = open(true);
            QVERIFY(vault);
            QCOMPARE(vapiSaveVaultIndex(vault), 0);
            QCOMPARE(lostFolders(vault), QStringList{"/docs/sub"});
            QCOMPARE(vapiCloseVault(vault), 0);
            QVERIFY(!QFileInfo::exists(indexFile(2)));
            QVERIFY(QFileInfo::exists(dataFile(3)));
        }
        // Partly filled again: the index holds the new file, the mark and the
        // old data file stay.
        vault = open(true);
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/sub/new.txt"), "new"), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open(true);
        QCOMPARE(listing(vault, QStringLiteral("/docs/sub"), &rc), QStringList{"new.txt"});
        QCOMPARE(lostFolders(vault), QStringList{"/docs/sub"});
        QVERIFY(QFileInfo::exists(mark) && QFileInfo::exists(dataFile(3)));
        // Filled again whole: the next save drops the mark, and the sweep then
        // takes the data file no index names any more.
        QCOMPARE(vapiFolderRefilled(vault, "/docs/sub"), 0);
        QCOMPARE(vapiFolderRefilled(vault, "/docs/none"), 8);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QVERIFY(!QFileInfo::exists(mark));
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open(true);
        QCOMPARE(listing(vault, QStringLiteral("/docs/sub"), &rc), QStringList{"new.txt"});
        QCOMPARE(lostFolders(vault), QStringList());
        QVERIFY(!QFileInfo::exists(dataFile(3)));
        QCOMPARE(vapiCloseVault(vault), 0);

        // Without the folder of the index files nothing can be told: an error, not an empty folder.
        QVERIFY(QDir(folder + QStringLiteral("/idx")).removeRecursively());
        vault = open();
        QCOMPARE(listing(vault, QStringLiteral("/docs"), &rc), QStringList());
        QCOMPARE(rc, 15);
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void declaredSizeBeyondDeflateIsDamaged()
    {
        QByteArray block;
        {
            DataStream out(&block, QIODevice::WriteOnly);
            out << qint32(0) << QStringLiteral("Writes") << QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC)
                << QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
        }
        QByteArray compressed = qCompress(block, 6);
        const QString indexPath = folder + QStringLiteral("/index.dat");
        // Just below what the toolkit itself refuses, and just above what deflate allows.
        const quint32 tooLarge = 0x7FFF0000u;
        const quint32 beyondDeflate = quint32(compressed.size() - 4) * 1032u + 1u;
        for (const quint32 declared : {quint32(block.size()), tooLarge, beyondDeflate}) {
            qToBigEndian<quint32>(declared, compressed.data());
            QByteArray body;
            {
                DataStream out(&body, QIODevice::WriteOnly);
                out << compressed;
            }
            VaultFixture::writeFile(indexPath,
                                    VaultFixture::streamFile(masterKey(), 1, 3, QByteArray(8, '\x5'), body));
            VaultHandle vault = nullptr;
            const int rc = vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData());
            if (declared != quint32(block.size())) {
                QCOMPARE(rc, 1);
            } else {
                QCOMPARE(rc, 0);
                QCOMPARE(vapiCloseVault(vault), 0);
            }
        }
    }

    void openForWritingSweepsWhatCrashesLeft()
    {
        const QString orphanData = folder + QStringLiteral("/ab/ab") + QString(30, QLatin1Char('0'));
        const QString orphanIndex = folder + QStringLiteral("/idx/") + QString(32, QLatin1Char('c'));
        const QStringList leftovers = {
            folder + QStringLiteral("/{3f2504e0-4f89-11d3-9a0c-0305e82c3301}.tmp"),
            indexFile(0) + QStringLiteral(".tmp"),
            orphanData,
            orphanIndex,
        };
        const QStringList foreign = {
            folder + QStringLiteral("/notes.txt"),
            folder + QStringLiteral("/ab/readme"),
            folder + QStringLiteral("/zz/") + QString(32, QLatin1Char('0')),
        };
        QDir().mkpath(folder + QStringLiteral("/ab"));
        QDir().mkpath(folder + QStringLiteral("/zz"));
        for (const QString &path : leftovers + foreign)
            VaultFixture::writeFile(path, "left over");
        QVERIFY(QFile::link(dataFile(4), folder + QStringLiteral("/ab/ab") + QString(30, QLatin1Char('1'))));
        const QStringList named = filesOnDisk(folder);

        // A damaged folder index hides what it names: only temporary files go.
        const QByteArray subIndex = VaultFixture::readFile(indexFile(2));
        QByteArray damaged = subIndex;
        damaged[damaged.size() - 2] = char(damaged[damaged.size() - 2] ^ 0x40);
        VaultFixture::writeFile(indexFile(2), damaged);
        VaultHandle vault = open(true);
        QVERIFY(vault);
        QCOMPARE(vapiCloseVault(vault), 0);
        for (const QString &path : leftovers.mid(0, 2))
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFileInfo::exists(orphanData));
        QVERIFY(QFileInfo::exists(orphanIndex));

        VaultFixture::writeFile(indexFile(2), subIndex);
        vault = open(true);
        QVERIFY(vault);
        QStringList expected = named;
        expected << QStringLiteral("lock");
        expected.sort();
        for (const QString &path : leftovers)
            expected.removeOne(QDir(folder).relativeFilePath(path));
        QCOMPARE(filesOnDisk(folder), expected);
        QCOMPARE(readAll(vault, QStringLiteral("/docs/sub/deep.txt")), QByteArray("deep"));
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A folder or a link at the name of the vault's lock file (or of a
    // folder's lost mark): no program can hold the vault there, so a writer
    // is refused with the vault's own code and a reader reads without
    // writing; nothing at the link's far end is touched. A mark that is no
    // file marks nothing and goes at the sweep.
    void lockAndMarkThatAreNoFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("lock a folder") << "folder";
        QTest::newRow("lock a link to a file") << "link";
        QTest::newRow("lock a dangling link") << "dangling";
        QTest::newRow("lock a pipe") << "fifo";
    }
    void lockAndMarkThatAreNoFiles()
    {
        QFETCH(QString, kind);
        const QString lock = folder + QStringLiteral("/lock");
        const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
        VaultFixture::writeFile(elsewhere, "untouched");
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(lock));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, lock));
        else if (kind == QLatin1String("dangling"))
            QVERIFY(QFile::link(dir->filePath(QStringLiteral("nothing")), lock));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData()),
                 int(XEL_LOCK_UNUSABLE));
        QVERIFY(!vault);
        vault = open();
        QVERIFY(vault);
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(vapiCreateDirectory(vault, "/new"), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiCloseVault(vault), 0);
        QCOMPARE(VaultFixture::readFile(elsewhere), QByteArray("untouched"));
        QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("nothing"))));

        QVERIFY(QFile::remove(lock) || QDir(lock).removeRecursively());
        const QString mark = indexFile(0) + QStringLiteral(".lost");
        QVERIFY(QDir().mkpath(mark + QStringLiteral("/inside")));
        vault = open(true);
        QVERIFY(vault);
        QCOMPARE(lostFolders(vault), QStringList());
        QVERIFY(!QFileInfo::exists(mark));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void sweepSparesUnsavedWork()
    {
        // A second holder that opens for writing while the first has unsaved
        // changes must not take their data files, nor those waiting for removal.
        VaultHandle first = open();
        QVERIFY(first);
        QCOMPARE(writeAll(first, QStringLiteral("/new.txt"), "unsaved"), 0);
        QCOMPARE(vapiDeleteFile(first, "/top.txt"), 0);
        VaultHandle second = open(true);
        QCOMPARE(second, first);
        QVERIFY(QFileInfo::exists(dataFile(4)));
        QCOMPARE(readAll(first, QStringLiteral("/new.txt")), QByteArray("unsaved"));
        QCOMPARE(vapiCloseVault(second), 0);
        QCOMPARE(vapiCloseVault(first), 0);
        VaultHandle again = open();
        QCOMPARE(readAll(again, QStringLiteral("/new.txt")), QByteArray("unsaved"));
        QCOMPARE(vapiCloseVault(again), 0);
    }

    // Two programs reaching the vault through two mounts of one folder (a
    // user-space file system, two computers on one share) both hold a lock
    // that is local to their mount. A save finds index.dat written by the
    // other since this program loaded or last wrote it, and refuses: the
    // other's index stays as it is.
    void indexWrittenByAnotherProgramIsNotOverwritten()
    {
        VaultHandle vault = open(true);
        QVERIFY(vault);
        const QString index = folder + QStringLiteral("/index.dat");
        const QByteArray before = VaultFixture::readFile(index);
        QCOMPARE(writeAll(vault, QStringLiteral("/mine.txt"), "mine"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        // The other program's save: its own index.dat, renamed into place.
        const QString theirs = folder + QStringLiteral("/theirs.tmp");
        VaultFixture::writeFile(theirs, before);
        QVERIFY(::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(index).constData()) == 0);

        QCOMPARE(writeAll(vault, QStringLiteral("/later.txt"), "later"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), int(XEL_VAULT_IN_USE));
        QCOMPARE(VaultFixture::readFile(index), before);
        QCOMPARE(vapiCloseVault(vault), int(XEL_VAULT_IN_USE));
        QCOMPARE(VaultFixture::readFile(index), before);
        // The next open reads what the other program saved, not the tree
        // this one held.
        vault = open(true);
        QVERIFY(vault);
        QCOMPARE(vapiGetFileInfo(vault, "/mine.txt", nullptr), int(XEL_ITEM_NOT_FOUND));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void savesWhenDue()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        const QString indexPath = folder + QStringLiteral("/index.dat");
        const QByteArray saved = VaultFixture::readFile(indexPath);
        QCOMPARE(vapiSaveVaultIndexIfDue(vault, 3, 3600), 0); // nothing to save
        QCOMPARE(VaultFixture::readFile(indexPath), saved);
        QCOMPARE(vapiCreateDirectory(vault, "/one"), 0);
        QCOMPARE(vapiCreateDirectory(vault, "/two"), 0);
        QCOMPARE(vapiUnsavedChanges(vault), 2u);
        QCOMPARE(vapiSaveVaultIndexIfDue(vault, 3, 3600), 0);
        QCOMPARE(VaultFixture::readFile(indexPath), saved);
        QCOMPARE(vapiCreateDirectory(vault, "/three"), 0);
        QCOMPARE(vapiSaveVaultIndexIfDue(vault, 3, 3600), 0);
        QVERIFY(VaultFixture::readFile(indexPath) != saved);
        QCOMPARE(vapiUnsavedChanges(vault), 0u);
        QVERIFY(!vapiNeedsSaving(vault));

        // By age: the first unsaved change is old enough at once.
        const QByteArray second = VaultFixture::readFile(indexPath);
        QCOMPARE(vapiCreateDirectory(vault, "/four"), 0);
        QCOMPARE(vapiSaveVaultIndexIfDue(vault, 1000, 0), 0);
        QVERIFY(VaultFixture::readFile(indexPath) != second);
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void oneVaultsCloseHoldsUpNoOther()
    {
        // Another vault, whose close waits for a lock held below it.
        const QString slowFolder = dir->filePath(QStringLiteral("slow"));
        VaultFixture::writeVault(slowFolder, Password, masterKey(), 1, {entry(QStringLiteral("/held"), "x")},
                                 QStringLiteral("Slow"));
        VaultHandle slow = nullptr;
        QCOMPARE(vapiOpenVault(&slow, utf8(slowFolder).constData(), utf8(Password).constData()), 0);
        VaultHandle vault = open();
        QVERIFY(vault);
        vaultTestKnobs().lockTimeoutMs.store(3000);
        TestSemaphore held;
        TestSemaphore release;
        std::thread holder([&] {
            XELItemTryLocker lock(slow->findItem(QStringLiteral("/held")), false);
            held.release();
            release.acquire();
        });
        held.acquire();
        std::atomic<bool> closed{false};
        int closeResult = -1;
        std::thread closer([&] {
            closeResult = vapiCloseVault(slow);
            closed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QCOMPARE(vapiGetFileInfo(vault, "/top.txt", nullptr), 0);
        VaultHandle third = nullptr;
        QCOMPARE(vapiOpenVault(&third, utf8(folder).constData(), utf8(Password).constData()), 0);
        QCOMPARE(vapiCloseVault(third), 0);
        const bool closeStillWaiting = !closed;
        release.release();
        holder.join();
        closer.join();
        QVERIFY(closeStillWaiting);
        QCOMPARE(closeResult, 0); // it went on once the item was free
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A replace looks at its target in the same step: only what its rule
    // allows goes, and the old contents leave the disk only after a save.
    // The copy's own last step (vapiPlaceFile) does the same and gives the
    // item its source's time in that step, kept whatever the answer.
    void replaceLooksAtItsTarget_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("expect"); // "recorded", "other size", "other time"
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("placed");
        for (const bool placed : {false, true}) {
            auto row = [placed](const char *name) {
                return &QTest::newRow(qPrintable(QString::fromLatin1(name) +
                                                 QLatin1String(placed ? " (placed)" : " (replaced)")));
            };
            *row("anything over a file") << "/docs/a.txt" << int(VaultReplaceAnything) << "" << 0 << placed;
            *row("nothing where nothing stands")
                << "/docs/b.txt" << int(VaultReplaceNothing) << "" << 0 << placed;
            *row("nothing where a file appeared")
                << "/docs/a.txt" << int(VaultReplaceNothing) << "" << int(XEL_TARGET_CHANGED) << placed;
            *row("the version looked at")
                << "/docs/a.txt" << int(VaultReplaceVersion) << "recorded" << 0 << placed;
            *row("a version of another size") << "/docs/a.txt" << int(VaultReplaceVersion) << "other size"
                                              << int(XEL_TARGET_CHANGED) << placed;
            *row("a version of another time") << "/docs/a.txt" << int(VaultReplaceVersion) << "other time"
                                              << int(XEL_TARGET_CHANGED) << placed;
            *row("a version gone since")
                << "/docs/b.txt" << int(VaultReplaceVersion) << "recorded" << 0 << placed;
            *row("never a folder") << "/docs/sub" << int(VaultReplaceAnything) << "" << int(XEL_FILE_EXISTS)
                                   << placed;
            *row("never into another folder")
                << "/top.txt" << int(VaultReplaceAnything) << "" << int(XEL_DESTINATION_MISSING) << placed;
        }
    }
    void replaceLooksAtItsTarget()
    {
        QFETCH(QString, target);
        QFETCH(int, rule);
        QFETCH(QString, expect);
        QFETCH(int, code);
        QFETCH(bool, placed);
        VaultHandle vault = open(true);
        QVERIFY(vault);
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/new.tmp"), "new contents"), 0);
        const quint32 sourceSecond = 1500000000u;
        VaultEntryInfo recorded;
        std::memset(&recorded, 0, sizeof recorded);
        vapiGetFileInfo(vault, "/docs/a.txt", &recorded);
        if (expect == QLatin1String("other size"))
            ++recorded.size;
        else if (expect == QLatin1String("other time"))
            --recorded.created;
        const QByteArray before = readAll(vault, target);
        const QStringList diskBefore = filesOnDisk(folder);
        if (placed)
            QCOMPARE(vapiPlaceFile(vault, "/docs/new.tmp", utf8(target).constData(), rule, &recorded,
                                   sourceSecond),
                     code);
        else
            QCOMPARE(vapiReplaceFile(vault, "/docs/new.tmp", utf8(target).constData(), rule, &recorded),
                     code);
        const QString placedAs = code == 0 ? target : QStringLiteral("/docs/new.tmp");
        VaultEntryInfo after;
        if (placed && code != int(XEL_DESTINATION_MISSING)) {
            QCOMPARE(vapiGetFileInfo(vault, utf8(placedAs).constData(), &after), 0);
            QCOMPARE(after.created, quint64(sourceSecond));
        }
        if (code == 0) {
            QCOMPARE(readAll(vault, target), QByteArray("new contents"));
            QCOMPARE(vapiGetFileInfo(vault, "/docs/new.tmp", nullptr), int(XEL_ITEM_NOT_FOUND));
            // The replaced data file waits for the save that drops it from the index.
            QCOMPARE(filesOnDisk(folder), diskBefore);
            QCOMPARE(vapiSaveVaultIndex(vault), 0);
            QCOMPARE(vapiCloseVault(vault), 0);
            vault = open();
            QCOMPARE(readAll(vault, target), QByteArray("new contents"));
            if (target == QLatin1String("/docs/a.txt"))
                QVERIFY(!QFileInfo::exists(dataFile(1)));
        } else {
            QCOMPARE(readAll(vault, target), before);
            QCOMPARE(readAll(vault, QStringLiteral("/docs/new.tmp")), QByteArray("new contents"));
            QCOMPARE(listing(vault, QStringLiteral("/docs/sub")), QStringList({"deep.txt"}));
        }
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // Two threads of one program (two jobs into one vault) write and read
    // files of that vault at the same time, each through its own handle:
    // every file reads back as written. The vault's one key must not carry
    // one thread's keystream position into the other's bytes.
    void threadsWriteOneVaultAtOnce()
    {
        VaultHandle first = open(true);
        VaultHandle second = open(true);
        QVERIFY(first && second);
        auto contents = [](int thread, int file) {
            QByteArray bytes(2 * 1024 * 1024 + 17 * file, Qt::Uninitialized);
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 131 + thread * 7 + file) >> 3);
            return bytes;
        };
        std::atomic<int> failures{0};
        // Small pieces: most calls then run the cipher, not the disk.
        auto work = [&](VaultHandle vault, int thread) {
            for (int file = 0; file < 8; ++file) {
                const QString path = QStringLiteral("/docs/t%1-%2.bin").arg(thread).arg(file);
                if (writeAll(vault, path, contents(thread, file), int(QIODevice::WriteOnly), 1000) != 0 ||
                    readAll(vault, path, 1000) != contents(thread, file))
                    ++failures;
            }
        };
        std::thread a(work, first, 1);
        std::thread b(work, second, 2);
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(vapiCloseVault(second), 0);
        QCOMPARE(vapiCloseVault(first), 0);
        VaultHandle again = open();
        for (int thread = 1; thread <= 2; ++thread)
            for (int file = 0; file < 8; ++file)
                QVERIFY(readAll(again, QStringLiteral("/docs/t%1-%2.bin").arg(thread).arg(file)) ==
                        contents(thread, file));
        QCOMPARE(vapiCloseVault(again), 0);
    }

    // A save while new files are still being written (a copy of another
    // job, or a worker of this one) names none of them: its indexes, as a
    // power cut would leave them, list the items whose data stands whole,
    // and the files join the index at the first save after their close.
    void saveNamesNoFileStillBeingWritten()
    {
        VaultHandle vault = open(true);
        QVERIFY(vault);
        const QByteArray bytes(100000, 'w');
        QList<VaultFileHandle> files;
        for (const QString &path : {QStringLiteral("/docs/open.bin"), QStringLiteral("/open.bin")}) {
            VaultFileHandle file = nullptr;
            QCOMPARE(vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::WriteOnly), &file), 0);
            QCOMPARE(vapiWriteFile(file, bytes.constData(), bytes.size()), qint64(bytes.size()));
            files << file;
        }
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/closed.txt"), "closed"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QTemporaryDir cut;
        const QString copy = cut.filePath(QStringLiteral("vault"));
        QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), folder, copy}) == 0);
        for (VaultFileHandle file : qAsConst(files))
            QCOMPARE(vapiCloseFile(file), 0);
        QCOMPARE(vapiCloseVault(vault), 0);

        VaultHandle atCut = nullptr;
        QCOMPARE(vapiOpenVault(&atCut, utf8(copy).constData(), utf8(Password).constData()), 0);
        QCOMPARE(listing(atCut, QStringLiteral("/docs")), QStringList({"a.txt", "sub/", "closed.txt"}));
        QCOMPARE(listing(atCut, QStringLiteral("/")), QStringList({"docs/", "top.txt"}));
        QCOMPARE(readAll(atCut, QStringLiteral("/docs/closed.txt")), QByteArray("closed"));
        QCOMPARE(vapiCloseVault(atCut), 0);
        VaultHandle again = open();
        QCOMPARE(readAll(again, QStringLiteral("/docs/open.bin")), bytes);
        QCOMPARE(readAll(again, QStringLiteral("/open.bin")), bytes);
        QCOMPARE(vapiCloseVault(again), 0);
    }

    // The flush that runs beside a large write: a file shorter than a step
    // starts none, and one that fails is reported when the file is finished
    // (the kernel tells a flush's error once, to the flush that met it).
    void flushBehindReportsAFailedFlush()
    {
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        {
            FlushBehind shortFile(ends[1]);
            shortFile.wrote(FlushBehind::Step - 1);
            QVERIFY(shortFile.finish());
        }
        {
            // A pipe cannot be flushed: the thread's fdatasync fails.
            FlushBehind failing(ends[1]);
            failing.wrote(FlushBehind::Step);
            failing.wrote(2 * FlushBehind::Step);
            QVERIFY(!failing.finish());
            QVERIFY(!failing.finish());
            failing.wrote(3 * FlushBehind::Step);
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }

    // One flush at a time behind the writes: the asks made while a flush
    // runs make one flush after it, a hold waits for both and refuses asks
    // until it is let go, and a failed flush fails the finish.
    void backgroundFlushOneAtATime()
    {
        TestSemaphore started, go;
        std::atomic<int> flushes{0};
        std::atomic<bool> fail{false};
        BackgroundFlush behind([&] {
            ++flushes;
            started.release();
            go.acquire();
            return !fail;
        });
        std::atomic<bool> holding{false};
        std::thread saver;
        const auto cleanUp = qScopeGuard([&] {
            go.release(10);
            if (saver.joinable())
                saver.join();
        });
        QVERIFY(behind.ask());
        started.acquire();
        QVERIFY(behind.busy());
        QVERIFY(behind.ask());
        QVERIFY(behind.ask());
        saver = std::thread([&] {
            behind.hold();
            holding = true;
        });
        go.release();
        started.acquire();
        QCOMPARE(flushes.load(), 2);
        QVERIFY(!holding);
        go.release();
        saver.join();
        QVERIFY(holding);
        QVERIFY(!behind.busy());
        QCOMPARE(flushes.load(), 2);
        QVERIFY(!behind.ask());
        behind.release();
        fail = true;
        QVERIFY(behind.ask());
        started.acquire();
        go.release();
        QVERIFY(!behind.finish());
        QCOMPARE(flushes.load(), 3);
        QVERIFY(!behind.ask());
    }

    // A disk that refuses the data while the flush behind the writes runs:
    // that flush alone is told (the kernel tells an error once), and the
    // saves after it name none of the files it did not write, though their
    // own flushes of the file system then meet no error. The vault opened
    // again holds what the last good save held.
    void saveAfterAFailedFlushBehindTheWrites()
    {
        FaultyDisk disk;
        QVERIFY2(disk.isValid(), qPrintable(disk.why()));
        folder = disk.root() + QStringLiteral("/vault");
        entries =
            VaultFixture::writeVault(folder, Password, masterKey(), 1,
                                     {entry(QStringLiteral("/top.txt"), "top")}, QStringLiteral("Writes"));
        VaultHandle vault = open(true);
        QVERIFY(vault);
        QCOMPARE(writeAll(vault, QStringLiteral("/before.txt"), "before"), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QVERIFY(disk.arm(true));
        QByteArray bytes(8192, '\0');
        for (int i = 0; i < 600; ++i) {
            for (int at = 0; at < bytes.size(); ++at)
                bytes[at] = char(std::rand());
            QCOMPARE(writeAll(vault, QStringLiteral("/f%1.bin").arg(i), bytes), 0);
        }
        // The flush behind the writes meets the refusal and ends.
        QTRY_VERIFY_WITH_TIMEOUT(disk.refusedWrites() > 0, 30000);
        QTest::qWait(1000);
        QVERIFY(disk.arm(false));
        QVERIFY(vapiSaveVaultIndex(vault) != 0);
        QVERIFY(vapiSaveVaultIndex(vault) != 0);
        QTemporaryDir cut;
        const QString copy = cut.filePath(QStringLiteral("vault"));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), folder, copy}), 0);
        VaultHandle onDisk = nullptr;
        QCOMPARE(vapiOpenVault(&onDisk, utf8(copy).constData(), utf8(Password).constData()), 0);
        QStringList saved = listing(onDisk, QStringLiteral("/"));
        saved.sort();
        QCOMPARE(saved, QStringList({"before.txt", "top.txt"}));
        QCOMPARE(vapiCloseVault(onDisk), 0);

        // Written again, the files are saved, and the vault closes.
        for (int i = 0; i < 600; ++i)
            QCOMPARE(writeAll(vault, QStringLiteral("/f%1.bin").arg(i), QByteArray::number(i)), 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        VaultHandle again = open();
        QVERIFY(again);
        QCOMPARE(listing(again, QStringLiteral("/")).size(), 602);
        QCOMPARE(readAll(again, QStringLiteral("/f7.bin")), QByteArray("7"));
        QCOMPARE(vapiCloseVault(again), 0);
    }

    void largeFolderLookups()
    {
        // Lookups by name go through a table that renames and removals keep in step.
        VaultHandle vault = open();
        QVERIFY(vault);
        for (int i = 0; i < 300; ++i)
            QCOMPARE(vapiCreateDirectory(vault, utf8(QStringLiteral("/docs/F%1").arg(i)).constData()), 0);
        QCOMPARE(vapiRenameItem(vault, "/docs/f7", "Seven"), 0);
        QCOMPARE(vapiGetFileInfo(vault, "/docs/F7", nullptr), int(XEL_ITEM_NOT_FOUND));
        QCOMPARE(vapiGetFileInfo(vault, "/docs/sEVEN", nullptr), 0);
        QCOMPARE(vapiCreateDirectory(vault, "/docs/f7"), 0);
        QCOMPARE(vapiDeleteDirectory(vault, "/docs/F8"), 0);
        QCOMPARE(vapiGetFileInfo(vault, "/docs/f8", nullptr), int(XEL_ITEM_NOT_FOUND));
        QCOMPARE(vapiRenameItem(vault, "/docs/F9", "\xC3\x84rger"), 0); // Ä
        QCOMPARE(vapiGetFileInfo(vault, "/docs/\xC3\xA4RGER", nullptr), 0);
        QCOMPARE(listing(vault, QStringLiteral("/docs")).size(), 2 + 300);
        QCOMPARE(vapiCloseVault(vault), 0);
    }
};

QTEST_GUILESS_MAIN(TestVaultWrites)
#include "tst_vaultwrites.moc"
