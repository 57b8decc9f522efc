// One vault used by many threads at once through the outward interface, as
// the copy workers of two jobs use it: a writer replacing files in a folder
// while readers look them up, list and read them; a folder chain made and
// deleted while another thread lists below it; several readers of one file;
// calls still running on a vault that its last holder closes. Nothing may
// touch an item another thread freed, no two readers may share one open
// file, and no call may wait for a lock that the other side keeps while
// waiting for one of its own (a lock time-out here is such a wait). The
// threads are plain std::threads, whose joins the thread sanitizer sees.

#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELItemTryLocker.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace Coffrex;

namespace {
const QString Password = QStringLiteral("many threads");
// Long enough for any honest hold on a loaded machine under a sanitizer; a
// call that meets it waited for a thread that was waiting for it.
constexpr int LockTimeoutMs = 8000;

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(17 + i * 29);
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

// The contents of version `version` of file `file`: every byte tells both,
// so a read that mixed two versions or two files' keystreams shows.
QByteArray versionOf(int file, int version, int size = 3000)
{
    const QByteArray stamp = QByteArray::number(file) + ':' + QByteArray::number(version) + ';';
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += stamp;
    bytes.truncate(size);
    return bytes;
}

bool isSomeVersion(const QByteArray &bytes, int file)
{
    const int colon = bytes.indexOf(':');
    if (colon < 0 || bytes.left(colon) != QByteArray::number(file))
        return false;
    const int version = bytes.mid(colon + 1, bytes.indexOf(';') - colon - 1).toInt();
    return bytes == versionOf(file, version, bytes.size());
}

// The whole contents, or the code of the open that failed.
int readAll(VaultHandle vault, const QString &path, QByteArray &out, int piece = 4096)
{
    out.clear();
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file);
    if (rc != 0)
        return rc;
    QByteArray buffer(piece, '\0');
    qint64 n = 0;
    while ((n = vapiReadFile(file, buffer.data(), buffer.size())) > 0)
        out.append(buffer.constData(), int(n));
    const int closed = vapiCloseFile(file);
    return n < 0 ? -1 : closed;
}

int writeAll(VaultHandle vault, const QString &path, const QByteArray &bytes)
{
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::WriteOnly), &file);
    if (rc != 0)
        return rc;
    if (vapiWriteFile(file, bytes.constData(), bytes.size()) != bytes.size()) {
        vapiCloseFile(file);
        return -1;
    }
    return vapiCloseFile(file);
}

// The names a listing gave, or its code.
int listNames(VaultHandle vault, const QString &path, QStringList &names)
{
    names.clear();
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    const int rc = vapiGetDirectoryList(vault, utf8(path).constData(), &entries, &count);
    if (rc != 0)
        return rc;
    for (unsigned int i = 0; i < count; ++i)
        names << QString::fromUtf8(entries[i].name);
    std::free(entries);
    return 0;
}

// The codes the threads met that no call may give under contention alone.
struct Tally
{
    std::atomic<int> locked{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> wrongBytes{0};
    std::atomic<int> reads{0};
    void count(int rc, std::initializer_list<int> allowed)
    {
        if (rc == XEL_ITEM_LOCKED)
            ++locked;
        else if (rc != 0 && std::find(allowed.begin(), allowed.end(), rc) == allowed.end())
            ++unexpected;
    }
};
} // namespace

class TestVaultThreads : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;

    VaultHandle open()
    {
        VaultHandle vault = nullptr;
        return vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData()) == 0
                   ? vault
                   : nullptr;
    }

private slots:
    void init()
    {
        vaultTestKnobs().lockTimeoutMs.store(LockTimeoutMs);
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        VaultFixture::writeVault(folder, Password, masterKey(), 1,
                                 {entry(QStringLiteral("/docs"), {}, true),
                                  entry(QStringLiteral("/docs/f0.txt"), versionOf(0, 0)),
                                  entry(QStringLiteral("/docs/f1.txt"), versionOf(1, 0)),
                                  entry(QStringLiteral("/docs/f2.txt"), versionOf(2, 0)),
                                  entry(QStringLiteral("/docs/f3.txt"), versionOf(3, 0))},
                                 QStringLiteral("Threads"));
    }
    void cleanup() { vaultTestKnobs().lockTimeoutMs.store(XELItemTryLocker::DefaultTimeoutMs); }

    // A copy worker's replace (a new item under a temporary name, then the
    // target's name in one step) and deletes, while readers look the same
    // files up, list their folder and read them: each read gives one whole
    // version, and no reader touches the item the replace freed.
    void replacesUnderLookupsAndReads_data()
    {
        QTest::addColumn<int>("readers");
        QTest::newRow("one reader") << 1;
        QTest::newRow("three readers") << 3;
        QTest::newRow("seven readers") << 7;
    }
    void replacesUnderLookupsAndReads()
    {
        QFETCH(int, readers);
        VaultHandle vault = open();
        QVERIFY(vault);
        constexpr int Files = 4;
        constexpr int Rounds = 150;
        std::atomic<bool> done{false};
        Tally tally;
        std::thread writer([&] {
            for (int round = 1; round <= Rounds; ++round) {
                for (int file = 0; file < Files; ++file) {
                    const QString target = QStringLiteral("/docs/f%1.txt").arg(file);
                    if (round % 10 == 0 && file == 0) {
                        // Refused while a reader has it open, which the next round may find closed.
                        const int deleted = vapiDeleteFile(vault, utf8(target).constData());
                        if (deleted != XEL_ITEM_LOCKED)
                            tally.count(deleted, {});
                        continue;
                    }
                    const QString temp = QStringLiteral("/docs/.part-%1-%2").arg(file).arg(round);
                    tally.count(writeAll(vault, temp, versionOf(file, round)), {});
                    // A reader that has the target open keeps it: the next round replaces it.
                    const int placed = vapiPlaceFile(vault, utf8(temp).constData(), utf8(target).constData(),
                                                     VaultReplaceAnything, nullptr, 1600000000u + round);
                    if (placed == XEL_ITEM_LOCKED)
                        tally.count(vapiDeleteFile(vault, utf8(temp).constData()), {XEL_ITEM_NOT_FOUND});
                    else
                        tally.count(placed, {});
                }
            }
            done = true;
        });
        std::vector<std::thread> pool;
        pool.reserve(size_t(readers));
        for (int r = 0; r < readers; ++r) {
            pool.emplace_back([&, r] {
                int turn = r;
                do {
                    const int file = turn++ % Files;
                    const QString path = QStringLiteral("/docs/f%1.txt").arg(file);
                    VaultEntryInfo info;
                    tally.count(vapiGetFileInfo(vault, utf8(path).constData(), &info), {XEL_ITEM_NOT_FOUND});
                    QStringList names;
                    tally.count(listNames(vault, QStringLiteral("/docs"), names), {});
                    QByteArray bytes;
                    const int rc = readAll(vault, path, bytes);
                    tally.count(rc, {XEL_ITEM_NOT_FOUND});
                    if (rc == 0) {
                        ++tally.reads;
                        if (!isSomeVersion(bytes, file))
                            ++tally.wrongBytes;
                    }
                } while (!done);
            });
        }
        writer.join();
        for (std::thread &t : pool)
            t.join();
        QCOMPARE(tally.unexpected.load(), 0);
        QCOMPARE(tally.locked.load(), 0);
        QCOMPARE(tally.wrongBytes.load(), 0);
        QVERIFY(tally.reads.load() > 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A folder chain made, filled and deleted again and again while another
    // thread lists, looks up and reads below it: the delete waits only for
    // holds the lister gives back without waiting, and the lister only for
    // the delete's, so no call of either meets the lock time-out.
    void deletesAndWalksBelowNeverWaitForEachOther()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        constexpr int Rounds = 120;
        std::atomic<bool> done{false};
        Tally tally;
        std::atomic<int> refusedDeletes{0};
        std::thread maker([&] {
            for (int round = 0; round < Rounds; ++round) {
                for (const char *path : {"/c", "/c/d", "/c/d/e"})
                    tally.count(vapiCreateDirectory(vault, path), {});
                tally.count(writeAll(vault, QStringLiteral("/c/d/e/.f.part"), versionOf(9, round)), {});
                tally.count(vapiPlaceFile(vault, "/c/d/e/.f.part", "/c/d/e/f.txt", VaultReplaceAnything,
                                          nullptr, NoVaultTime),
                            {});
                // A tree with a file open below it stays until the reader closes it.
                int deleted = 0;
                while ((deleted = vapiDeleteDirectory(vault, "/c")) == XEL_ITEM_LOCKED)
                    ++refusedDeletes;
                tally.count(deleted, {});
            }
            done = true;
        });
        std::thread lister([&] {
            do {
                QStringList names;
                tally.count(listNames(vault, QStringLiteral("/c/d/e"), names), {XEL_GENERAL_ERROR});
                tally.count(listNames(vault, QStringLiteral("/c/d"), names), {XEL_GENERAL_ERROR});
                tally.count(vapiGetFileInfo(vault, "/c/d/e/f.txt", nullptr), {XEL_ITEM_NOT_FOUND});
                QByteArray bytes;
                const int rc = readAll(vault, QStringLiteral("/c/d/e/f.txt"), bytes);
                tally.count(rc, {XEL_ITEM_NOT_FOUND});
                if (rc == 0 && !isSomeVersion(bytes, 9))
                    ++tally.wrongBytes;
            } while (!done);
        });
        maker.join();
        lister.join();
        QCOMPARE(tally.locked.load(), 0);
        QCOMPARE(tally.unexpected.load(), 0);
        QCOMPARE(tally.wrongBytes.load(), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A job's thread saves while its copy workers write files and close
    // them: the save reads each file's size and times as one close left
    // them, and every file reads back as some whole version after a reopen.
    void savesBesideWritesAndCloses()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        constexpr int Files = 4;
        constexpr int Rounds = 60;
        std::atomic<bool> done{false};
        Tally tally;
        std::thread writer([&] {
            for (int round = 1; round <= Rounds; ++round)
                for (int file = 0; file < Files; ++file)
                    tally.count(writeAll(vault, QStringLiteral("/docs/f%1.txt").arg(file),
                                         versionOf(file, round, 2000 + 10 * round)),
                                {});
            done = true;
        });
        std::thread saver([&] {
            do
                tally.count(vapiSaveVaultIndex(vault), {});
            while (!done);
        });
        writer.join();
        saver.join();
        QCOMPARE(tally.locked.load(), 0);
        QCOMPARE(tally.unexpected.load(), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QVERIFY(vault);
        for (int file = 0; file < Files; ++file) {
            QByteArray bytes;
            QCOMPARE(readAll(vault, QStringLiteral("/docs/f%1.txt").arg(file), bytes), 0);
            QCOMPARE(bytes, versionOf(file, Rounds, 2000 + 10 * Rounds));
        }
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // Two jobs downloading one vault read the same file at the same moment:
    // each open is a handle of its own, with its own position and cipher
    // state, and none is refused for the other.
    void readersOfOneFileEachHaveTheirOwn()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        const QByteArray contents = versionOf(5, 1, 300000);
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/big.bin"), contents), 0);
        Tally tally;
        std::vector<std::thread> pool;
        pool.reserve(6);
        for (int r = 0; r < 6; ++r) {
            pool.emplace_back([&, r] {
                for (int round = 0; round < 25; ++round) {
                    QByteArray bytes;
                    const int rc = readAll(vault, QStringLiteral("/docs/big.bin"), bytes, 4096 + 512 * r);
                    tally.count(rc, {});
                    if (rc == 0 && bytes != contents)
                        ++tally.wrongBytes;
                }
            });
        }
        for (std::thread &t : pool)
            t.join();
        QCOMPARE(tally.locked.load(), 0);
        QCOMPARE(tally.unexpected.load(), 0);
        QCOMPARE(tally.wrongBytes.load(), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A removal that looks at what it removes (a job's answered deletion of
    // a folder it synced, while another job copies into that folder): the
    // look at every file and the removal are one step, so a file another
    // thread puts there meanwhile is either seen by the look or put after
    // the removal, never removed unseen; and a "no" for one file keeps all.
    void removalLooksAndRemovesInOneStep_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("looks");
        QTest::newRow("folder") << "/docs"
                                << "" << 0 << 4;
        QTest::newRow("folder, one file changed") << "/docs"
                                                  << "/docs/f2.txt" << int(XEL_TARGET_CHANGED) << 3;
        QTest::newRow("file") << "/docs/f1.txt"
                              << "" << 0 << 1;
        QTest::newRow("file changed") << "/docs/f1.txt"
                                      << "/docs/f1.txt" << int(XEL_TARGET_CHANGED) << 1;
        QTest::newRow("nothing there") << "/docs/none.txt"
                                       << "" << int(XEL_ITEM_NOT_FOUND) << 0;
    }
    void removalLooksAndRemovesInOneStep()
    {
        QFETCH(QString, path);
        QFETCH(QString, refused);
        QFETCH(int, expected);
        QFETCH(int, looks);
        VaultHandle vault = open();
        QVERIFY(vault);
        struct Look
        {
            VaultHandle vault = nullptr;
            QString refused;
            QStringList seen;
            std::thread writer;
            std::atomic<int> written{-100}; // no copy was tried
        } look;
        look.vault = vault;
        look.refused = refused;
        const VaultRemovalCheck check = [](void *context, const char *at, const VaultEntryInfo *entry) {
            auto *l = static_cast<Look *>(context);
            const QString file = QString::fromUtf8(at);
            l->seen << file;
            if (entry->size != 3000)
                return 0;
            if (l->seen.size() == 1) {
                // Another job's copy into the folder, started in the middle of the look.
                l->writer = std::thread([l] {
                    int rc = writeAll(l->vault, QStringLiteral("/docs/.new.part"), versionOf(7, 1));
                    if (rc == 0)
                        rc = vapiPlaceFile(l->vault, "/docs/.new.part", "/docs/new.txt", VaultReplaceNothing,
                                           nullptr, NoVaultTime);
                    l->written = rc;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return file == l->refused ? 0 : 1;
        };
        QCOMPARE(vapiDeleteItemIf(vault, utf8(path).constData(), check, &look), expected);
        if (look.writer.joinable())
            look.writer.join();
        QCOMPARE(look.seen.size(), looks);
        QStringList names;
        const int listed = listNames(vault, QStringLiteral("/docs"), names);
        if (expected == 0 && path == QLatin1String("/docs")) {
            // The copy came after the removal: its folder was gone.
            QVERIFY(look.written != 0);
            QCOMPARE(listed, int(XEL_GENERAL_ERROR));
        } else {
            QCOMPARE(listed, 0);
            if (look.written == 0) {
                QByteArray bytes;
                QCOMPARE(readAll(vault, QStringLiteral("/docs/new.txt"), bytes), 0);
                QCOMPARE(bytes, versionOf(7, 1));
            }
            const bool fileGone = expected == 0;
            QCOMPARE(names.contains(QStringLiteral("f1.txt")),
                     !(fileGone && path == QLatin1String("/docs/f1.txt")));
            QVERIFY(names.contains(QStringLiteral("f2.txt")));
        }
        // An open file below stays, and says so.
        VaultFileHandle open = nullptr;
        QCOMPARE(vapiOpenFile(vault, "/docs/f3.txt", int(QIODevice::ReadOnly), &open),
                 listed == 0 ? 0 : int(XEL_ITEM_NOT_FOUND));
        if (open) {
            QCOMPARE(vapiDeleteItemIf(vault, "/docs", check, &look), int(XEL_ITEM_LOCKED));
            QCOMPARE(vapiCloseFile(open), 0);
        }
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // The last close of a vault while another thread's calls on it still
    // run: the close waits for the calls under way, and every later call
    // is refused as on a closed handle.
    void lastCloseWaitsForCallsUnderWay()
    {
        for (int round = 0; round < 20; ++round) {
            VaultHandle vault = open();
            QVERIFY(vault);
            std::atomic<bool> started{false};
            std::atomic<int> unexpected{0};
            std::thread caller([&] {
                for (int i = 0; i < 400; ++i) {
                    VaultEntryInfo info;
                    const int rc = vapiGetFileInfo(vault, "/docs/f1.txt", &info);
                    QStringList names;
                    const int listed = listNames(vault, QStringLiteral("/docs"), names);
                    started = true;
                    if ((rc != 0 && rc != XEL_INVALID_POINTER) ||
                        (listed != 0 && listed != XEL_INVALID_POINTER))
                        ++unexpected;
                }
            });
            while (!started)
                std::this_thread::yield();
            QCOMPARE(vapiCloseVault(vault), 0);
            caller.join();
            QCOMPARE(unexpected.load(), 0);
            QCOMPARE(vapiGetFileInfo(vault, "/docs/f1.txt", nullptr), int(XEL_INVALID_POINTER));
        }
    }
};

QTEST_GUILESS_MAIN(TestVaultThreads)
#include "tst_vaultthreads.moc"
