// The engine's vault file operations on vaults written by the test fixture
// and opened through the vault interface: copies into the vault and back with
// their times, copies that fail part-way (abort, a file-size limit, a cut data
// file, a file where a folder belongs, a full disk) and must keep the old
// content, a source that moves under its copy, folders, removals, renames and
// conflict names that never meet an earlier copy.

#include "core/CoreTestKnobs.h"
#include "core/SystemIdentity.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/FaultKnobs.h"
#include "support/ResultNames.h"
#include "support/VaultFixture.h"
#include "vault/FlushBehind.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace {
const QString Password = QStringLiteral("vault password");
// writeVault() is not handed this value, so it has to equal the creation time the fixture gives
// its items. The time checks on /docs/old.bin rest on it.
const qint64 FixtureCreated = 1600000000;

// The bytes follow from the index alone, so each vault a test writes gets the same key. The sum
// wraps at 256: byte 0 is 17 and byte 9 is 278, kept as 22. Since 29 is odd, no two of the 128
// bytes are equal.
QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(17 + i * 29);
    return k;
}

// Test content that can be rebuilt from length and seed instead of being stored. The product alone
// would repeat after 256 bytes; the shifted index changes the run with each 512 bytes, so swapped
// or repeated blocks show up in a comparison. With seed 1, byte 0 is 1 while byte 512 is 1 ^ 1 =
// 0. The unsigned arithmetic lets large indexes wrap.
QByteArray pattern(int n, int seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((quint32(i) * 131u + quint32(seed)) ^ (quint32(i) >> 9));
    return b;
}

// Describes one item for writeVault(). The id is not set here; a test that needs it to find a file
// on the disk reads it from the list that writeVault() returns.
VaultFixture::Entry entry(const QString &path, const QByteArray &contents = QByteArray(), bool folder = false)
{
    VaultFixture::Entry e;
    e.path = path;
    e.folder = folder;
    e.contents = contents;
    return e;
}

// The 32 digits without dashes are the name of an item's file on the disk: a folder's index lies
// under idx/ by this name, and a data file lies in a subfolder named after its first two digits.
QString idHex(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

// The result is a temporary that lives until the end of the full expression, so constData() on it
// is valid for the call it is passed to but must not be stored.
QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// Returns the names sorted, folders with a trailing slash, so that a comparison does not depend on
// the vault's order and tells a file from a folder of the same name. A failed listing gives a
// marker entry, which keeps it apart from an empty folder. The array belongs to the caller and is
// released with free().
QStringList listing(VaultHandle vault, const QString &path)
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    QStringList names;
    if (vapiGetDirectoryList(vault, utf8(path).constData(), &entries, &count) != 0)
        return {QStringLiteral("<listing failed>")};
    for (unsigned int i = 0; i < count; ++i)
        names << QString::fromUtf8(entries[i].name) + (entries[i].isFolder ? QStringLiteral("/") : QString());
    std::free(entries);
    names.sort();
    return names;
}

// Reads an item through the vault interface itself, not through VaultFileUtils, so that the class
// under test does not check its own work. An item that does not open gives a marker, which differs
// from the empty result of an empty item.
QByteArray readVault(VaultHandle vault, const QString &path)
{
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return QByteArray("<open failed>");
    QByteArray out;
    QByteArray buffer(65536, '\0');
    // The loop ends on zero and on a negative result alike, so a read that fails part-way returns
    // the bytes so far and the caller's comparison fails. No read exceeds the 65536 bytes of the
    // buffer, so the cast to int loses nothing.
    for (qint64 n; (n = vapiReadFile(file, buffer.data(), buffer.size())) > 0;)
        out.append(buffer.constData(), int(n));
    vapiCloseFile(file);
    return out;
}

// The time is set after the write, since writing would move it to the present. Access and
// modification time both get the given whole second.
void writeLocal(const QString &path, const QByteArray &bytes, qint64 mtime)
{
    VaultFixture::writeFile(path, bytes);
    struct utimbuf times = {time_t(mtime), time_t(mtime)};
    utime(QFile::encodeName(path).constData(), &times);
}

// Hidden files are included so that a temporary file with a leading dot, left behind by a copy,
// shows up in the comparison.
QStringList filesIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    return names;
}

// Lowers the process's file-size limit for the life of the object; a write
// past it fails with EFBIG instead of ending the process.
class FileSizeLimit
{
public:
    // Applies to every file the process writes, so files the test itself needs at full size have
    // to be written before the object exists.
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default this signal ends the process. Ignored, it lets the write return an error that
        // the copy can report.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lowered = old;
        // The hard limit stays as it was: an ordinary process may raise its soft limit again up to
        // the hard one, which the destructor relies on.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }

private:
    struct rlimit old;
};
} // namespace

// Qt Test calls init() before and cleanup() after each test function and each of its data rows, so
// every row starts from a freshly written vault. A failed QCOMPARE or QVERIFY leaves the test
// function at once, and cleanup() then closes whatever is open. A test that closes the vault
// itself therefore sets the handle to null before it goes on, or the vault would be closed twice.
class TestRemoteVaultFileUtils : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    QString local;
    // In the order given to writeVault(): index 0 is /docs and index 1 is /docs/old.bin. The
    // damage tests use these ids to find the files on the disk.
    QList<VaultFixture::Entry> entries;
    // Null means that no vault is open and cleanup() has nothing to close.
    VaultHandle vault = nullptr;

private slots:
    void init()
    {
        // Replacing the pointer deletes the directory of the previous row with all its content. By
        // then cleanup() has closed the vault that lay in it.
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        local = dir->filePath(QStringLiteral("local"));
        QDir().mkpath(local);
        entries = VaultFixture::writeVault(folder, Password, masterKey(), 1,
                                           {entry(QStringLiteral("/docs"), {}, true),
                                            entry(QStringLiteral("/docs/old.bin"), pattern(300000, 1)),
                                            entry(QStringLiteral("/top.txt"), "top")},
                                           QStringLiteral("Fixture"));
        vault = nullptr;
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
    }

    void cleanup()
    {
        if (vault)
            QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
    }

    void copyInAndBackWithTimes_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty file: an empty item") << 0;
        QTest::newRow("one block") << 5;
        QTest::newRow("many blocks and a partial one") << 200001;
        // Derived from the flush step, so the row keeps crossing it twice and ending with a
        // partial step even if the step is changed.
        QTest::newRow("flushed while it is written") << int(2 * Coffrex::FlushBehind::Step + 12345);
    }

    // Follows one file through the whole round: into the vault, back out over an existing local
    // file, over an existing item, and once more after the vault is closed and reopened. The times
    // used differ from each other, so a time taken from the wrong side is noticed.
    void copyInAndBackWithTimes()
    {
        QFETCH(int, size);
        VaultFileUtils utils(vault);
        const QByteArray bytes = pattern(size, 7);
        const QString source = local + QStringLiteral("/source.bin");
        writeLocal(source, bytes, 1500000000);

        // The folders on the way are made; the item's time (its creation
        // date) is the local file's, as a share keeps the sender's time.
        QCOMPARE(utils.copyToVault(source, QStringLiteral("/a/b/c.bin"), nullptr), int(FileUtils::CopyDone));
        QCOMPARE(listing(vault, QStringLiteral("/a")), QStringList{"b/"});
        QCOMPARE(listing(vault, QStringLiteral("/a/b")), QStringList{"c.bin"});
        QCOMPARE(readVault(vault, QStringLiteral("/a/b/c.bin")), bytes);
        const QDateTime itemTime = utils.modified(QStringLiteral("/a/b/c.bin"));
        QCOMPARE(itemTime.toSecsSinceEpoch(), qint64(1500000000));
        // No save policy is set here, so the copy must have written its index changes by the time
        // it returns.
        QVERIFY(!vapiNeedsSaving(vault));

        // Back out over an existing local file: replaced whole, stamped with
        // the item's time, with the mode of the file it replaced.
        const QString target = local + QStringLiteral("/back.bin");
        writeLocal(target, "older local content", 1400000000);
        // A mode that a newly created file would not normally get, so the check below shows that
        // it was carried over from the replaced file.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0600), 0);
        QCOMPARE(utils.copyFromVault(QStringLiteral("/a/b/c.bin"), target, nullptr),
                 int(FileUtils::CopyDone));
        QCOMPARE(VaultFixture::readFile(target), bytes);
        QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), itemTime.toSecsSinceEpoch());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permission
        // bits.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        // Just the source and the target: a temporary file used on the way would appear here.
        QCOMPARE(filesIn(local), QStringList({"back.bin", "source.bin"}));

        // A fixture item carries its own creation time to the local copy.
        const QString fromFixture = local + QStringLiteral("/old.bin");
        QCOMPARE(utils.copyFromVault(QStringLiteral("/docs/old.bin"), fromFixture, nullptr),
                 int(FileUtils::CopyDone));
        QCOMPARE(VaultFixture::readFile(fromFixture), pattern(300000, 1));
        QCOMPARE(QFileInfo(fromFixture).lastModified().toSecsSinceEpoch(), FixtureCreated);

        // Copying over an existing item replaces it and leaves nothing beside it.
        QCOMPARE(utils.copyToVault(source, QStringLiteral("/docs/old.bin"), nullptr),
                 int(FileUtils::CopyDone));
        QCOMPARE(readVault(vault, QStringLiteral("/docs/old.bin")), bytes);
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList{"old.bin"});

        // The index on disk holds the result: a fresh open reads it back.
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        QCOMPARE(readVault(vault, QStringLiteral("/a/b/c.bin")), bytes);
        QCOMPARE(readVault(vault, QStringLiteral("/docs/old.bin")), bytes);
    }

    void failedUploadKeepsTheOldItem_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expected");
        QTest::newRow("aborted") << "/docs/old.bin"
                                 << "abort" << int(FileUtils::CopyAborted);
        QTest::newRow("vault data file hits the size limit") << "/docs/old.bin"
                                                             << "limit" << int(FileUtils::CopyWriteError);
        QTest::newRow("a file stands where a folder belongs") << "/top.txt/x.bin"
                                                              << "" << int(FileUtils::CopyOpenError);
        QTest::newRow("missing local file") << "/docs/old.bin"
                                            << "nosource" << int(FileUtils::CopySourceError);
    }

    // The rows end in different results but share the checks after the copy: old item, folder
    // listings and /top.txt must be as the fixture wrote them. For the target /top.txt/x.bin this
    // also means that the file was not turned into a folder.
    void failedUploadKeepsTheOldItem()
    {
        QFETCH(QString, target);
        QFETCH(QString, fault);
        QFETCH(int, expected);
        VaultFileUtils utils(vault);
        const QString source = local + QStringLiteral("/new.bin");
        // Written before the size limit is lowered; its 400000 bytes would otherwise be cut at
        // 100000 themselves.
        if (fault != QLatin1String("nosource"))
            writeLocal(source, pattern(400000, 9), 1500000000);
        // The flag is already set when the copy starts, so the result does not depend on timing.
        const std::atomic<bool> abort{fault == QLatin1String("abort")};
        int result = -1;
        {
            // The pointer is filled in for one row only, and the block restores the old limit
            // before the checks run. At 100000 bytes the 400000-byte copy fails after part of it
            // has been written.
            std::unique_ptr<FileSizeLimit> limit;
            if (fault == QLatin1String("limit"))
                limit = std::make_unique<FileSizeLimit>(100000);
            result = utils.copyToVault(source, target, &abort);
        }
        QCOMPARE(result, expected);
        QCOMPARE(readVault(vault, QStringLiteral("/docs/old.bin")), pattern(300000, 1));
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList{"old.bin"});
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"docs/", "top.txt"}));
        QCOMPARE(readVault(vault, QStringLiteral("/top.txt")), QByteArray("top"));
    }

    void sourceThatMovesUnderTheCopy_data()
    {
        QTest::addColumn<bool>("always"); // a writer appends all the time; else one edit
        QTest::addColumn<int>("result");
        QTest::newRow("changed once after the last read: copied again, whole")
            << false << int(FileUtils::CopyDone);
        QTest::newRow("appended every few ms: nothing placed") << true << int(FileUtils::CopySourceMoving);
    }

    // A copy into the vault whose source moved after its last read is taken
    // up again within the call, and the item then carries the bytes and the
    // time of the version it read; a file written all the time ends with a
    // result of its own and leaves the item it would replace, and no data
    // file, behind.
    void sourceThatMovesUnderTheCopy()
    {
        QFETCH(bool, always);
        QFETCH(int, result);
        VaultFileUtils utils(vault);
        const QString source = local + QStringLiteral("/log.bin");
        const QByteArray first = pattern(400000, 3);
        const QByteArray edited = pattern(250000, 4);
        writeLocal(source, first, 1500000000);
        const QString target = QStringLiteral("/docs/old.bin");
        // Collects the paths of the files below the vault folder, data files and indexes alike.
        // Equal lists before and after mean that an abandoned copy left no data file behind, which
        // a listing through the vault could not show.
        auto filesOnDisk = [this] {
            QStringList names;
            for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
                names << it.next();
            names.sort();
            return names;
        };
        const QStringList before = filesOnDisk();

        // Shared between the writer thread and the hook, hence atomic. It goes up only after a
        // complete append has been flushed, so a higher count proves that the file has changed.
        std::atomic<int> appended{0};
        // False in the row with a single edit: the thread then ends without touching the file, and
        // the hook does the edit.
        std::atomic<bool> writing{always};
        std::thread writer([&] {
            while (writing) {
                QFile file(source);
                if (file.open(QIODevice::Append) && file.write("more\n") == 5 && file.flush())
                    ++appended;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        // Each last read is met by the writer's next append (as a copy longer
        // than its few ms would be), or the first by one edit.
        std::atomic<int> lastReads{0};
        // Called with the path of a file after its last read; other paths are ignored. The lambda
        // refers to locals of this function, so the hook has to be cleared before the function
        // returns.
        coreTestKnobs().afterLastRead.set([&](const QString &path) {
            if (path != source)
                return;
            if (!always) {
                // Only the first attempt is disturbed. It has read the 400000 bytes of the first
                // version and finds 250000 bytes with a new time; the second attempt meets no
                // change and completes, which gives the count of 2 checked below.
                if (lastReads++ == 0)
                    writeLocal(source, edited, 1600000100);
                return;
            }
            ++lastReads;
            // Waits until the writer has appended at least once after this last read, so that each
            // attempt is sure to see a moved source. The limit of 5000 ms keeps a writer that
            // cannot append from hanging the test.
            const int seen = appended;
            QElapsedTimer waited;
            waited.start();
            while (appended == seen && waited.elapsed() < 5000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        QString why;
        VaultFileUtils::Written written;
        const FileUtils::CopyResult copied =
            utils.copyToVault(source, target, nullptr, VaultFileUtils::Replaces(), &why, &written);
        // The writer is stopped and joined and the hook cleared before the first check. A failing
        // check returns at once, and destroying a thread that is still joinable would end the
        // process.
        writing = false;
        writer.join();
        coreTestKnobs().afterLastRead.set(nullptr);

        QCOMPARE(int(copied), result);
        // One last read per attempt: the file that keeps moving uses up all attempts, while the
        // single edit costs one extra.
        QCOMPARE(lastReads.load(), always ? FileUtils::SourceMovingAttempts : 2);
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList{"old.bin"});
        if (always) {
            QCOMPARE(readVault(vault, target), pattern(300000, 1));
            QCOMPARE(utils.modified(target).toSecsSinceEpoch(), FixtureCreated);
            QCOMPARE(filesOnDisk(), before);
            QVERIFY2(why.contains(QStringLiteral("written all the time")), qPrintable(why));
            return;
        }
        QCOMPARE(readVault(vault, target), edited);
        QCOMPARE(utils.modified(target).toSecsSinceEpoch(), qint64(1600000100));
        // The copy reports the version it placed, 250000 bytes with the later time, not the one it
        // found when it started.
        QCOMPARE(written.size, qint64(edited.size()));
        QCOMPARE(written.modified.toSecsSinceEpoch(), qint64(1600000100));
    }

    // The vault's disk fills up in the middle of a copy in: the old item
    // stays whole and under its name, the indexes on the disk are as they
    // were, and once there is room again the vault saves, holds no temporary
    // item, and the copy goes through.
    void fullDiskKeepsTheOldItem()
    {
        // A file system of its own of 2 MiB, so that filling it does not touch the disk the other
        // tests run on. Where it cannot be mounted the test is skipped.
        ScopedTmpfs tiny(dir->filePath(QStringLiteral("tiny")), 2 << 20);
        if (!tiny.isMounted())
            QSKIP(qPrintable(tiny.error()));
        const QString small = tiny.path() + QStringLiteral("/vault");
        VaultFixture::writeVault(small, Password, masterKey(), 1,
                                 {entry(QStringLiteral("/docs"), {}, true),
                                  entry(QStringLiteral("/docs/old.bin"), pattern(300000, 1))},
                                 QStringLiteral("Small"));
        // Each index under idx/ as its name and content in hex, followed by index.dat, so a
        // comparison notices an added, missing or altered index.
        auto indexes = [&small] {
            QStringList both;
            for (const QString &name : QDir(small + QStringLiteral("/idx")).entryList(QDir::Files))
                both << name + QLatin1Char('=') +
                            VaultFixture::readFile(small + QStringLiteral("/idx/") + name).toHex();
            both << VaultFixture::readFile(small + QStringLiteral("/index.dat")).toHex();
            return both;
        };
        const QStringList before = indexes();
        VaultHandle onTiny = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&onTiny, utf8(small).constData(), utf8(Password).constData()), 0);
        const QString filler = tiny.path() + QStringLiteral("/filler");
        QVERIFY(fillFileSystem(filler));
        // Filling the disk first and then giving back 150000 bytes sets the free space without
        // having to know what the vault takes up. The copy of 1500000 bytes can start but cannot
        // finish.
        QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - 150000));
        const QString source = local + QStringLiteral("/new.bin");
        writeLocal(source, pattern(1500000, 7), 1500000000);
        {
            VaultFileUtils utils(onTiny);
            QCOMPARE(utils.copyToVault(source, QStringLiteral("/docs/old.bin"), nullptr),
                     int(FileUtils::CopyWriteError));
        }
        QCOMPARE(listing(onTiny, QStringLiteral("/docs")), QStringList{"old.bin"});
        QCOMPARE(readVault(onTiny, QStringLiteral("/docs/old.bin")), pattern(300000, 1));
        // Read straight from the disk: the failed copy must not have left a half-written index
        // where a good one was.
        QCOMPARE(indexes(), before);

        // Room is made before the vault is closed, so that closing can write what is still
        // unsaved.
        QVERIFY(QFile::remove(filler));
        QCOMPARE(vapiCloseVault(onTiny), 0);
        onTiny = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&onTiny, utf8(small).constData(), utf8(Password).constData()), 0);
        QCOMPARE(listing(onTiny, QStringLiteral("/docs")), QStringList{"old.bin"});
        QCOMPARE(readVault(onTiny, QStringLiteral("/docs/old.bin")), pattern(300000, 1));
        VaultFileUtils again(onTiny);
        // The same copy now fits even while the old item still exists: 1500000 and 300000 bytes
        // are 1800000 of the 2097152 there are.
        QCOMPARE(again.copyToVault(source, QStringLiteral("/docs/old.bin"), nullptr),
                 int(FileUtils::CopyDone));
        QCOMPARE(readVault(onTiny, QStringLiteral("/docs/old.bin")), pattern(1500000, 7));
        QCOMPARE(vapiCloseVault(onTiny), 0);
    }

    void failedDownloadKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expected");
        QTest::newRow("aborted") << "/docs/old.bin"
                                 << "abort" << int(FileUtils::CopyAborted);
        QTest::newRow("local file hits the size limit") << "/docs/old.bin"
                                                        << "limit" << int(FileUtils::CopyWriteError);
        QTest::newRow("no such item") << "/docs/none.bin"
                                      << "" << int(FileUtils::CopySourceError);
        QTest::newRow("a folder is not a file") << "/docs"
                                                << "" << int(FileUtils::CopySourceError);
    }

    // The mirror of failedUploadKeepsTheOldItem(): the local file must keep its bytes and also its
    // old time, which a file rewritten with the same content would lose. The folder listing shows
    // that no partial file stays beside it.
    void failedDownloadKeepsTheOldFile()
    {
        QFETCH(QString, item);
        QFETCH(QString, fault);
        QFETCH(int, expected);
        VaultFileUtils utils(vault);
        const QString target = local + QStringLiteral("/kept.bin");
        writeLocal(target, "the old local content", 1400000000);
        const std::atomic<bool> abort{fault == QLatin1String("abort")};
        int result = -1;
        {
            // Lifted at the end of the block, as in the upload test. The limit of 100000 bytes
            // stops the 300000-byte item part-way.
            std::unique_ptr<FileSizeLimit> limit;
            if (fault == QLatin1String("limit"))
                limit = std::make_unique<FileSizeLimit>(100000);
            result = utils.copyFromVault(item, target, &abort);
        }
        QCOMPARE(result, expected);
        QCOMPARE(VaultFixture::readFile(target), QByteArray("the old local content"));
        QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), qint64(1400000000));
        QCOMPARE(filesIn(local), QStringList{"kept.bin"});
    }

    // A data file cut short or removed on the disk: the item is listed and
    // read with what is left (none for a removed one, which does not open),
    // and the vault names it once per listing, so that a job sees it changed
    // and says why.
    void shortDataFileIsTakenForWhatIsLeft_data()
    {
        QTest::addColumn<int>("left");
        QTest::newRow("cut short") << 70000;
        QTest::newRow("removed") << -1;
    }

    void shortDataFileIsTakenForWhatIsLeft()
    {
        QFETCH(int, left);
        // The data file is changed while no vault is open, and the reopened vault has to find the
        // damage by itself.
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
        const QString id = idHex(entries[1].id);
        const QString data = folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
        // A negative value stands for removal. Otherwise the first 512 bytes of the file are kept
        // on top of what is to be left: cut to 70512 bytes, it must be reported below with 70000
        // bytes of content.
        if (left < 0)
            QVERIFY(QFile::remove(data));
        else
            VaultFixture::writeFile(data, VaultFixture::readFile(data).left(512 + left));
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        // The paths come as one buffer, each ended by a zero byte, with an empty string closing
        // the list. For /docs/old.bin the pointer moves on by 13 + 1 bytes and meets that empty
        // string. The buffer is released with free().
        auto shortFiles = [&] {
            char *paths = nullptr;
            unsigned int count = 0;
            QStringList named;
            if (vapiTakeShortFiles(vault, &paths, &count) == 0)
                for (const char *at = paths; *at; at += qstrlen(at) + 1)
                    named << QString::fromUtf8(at);
            std::free(paths);
            return named;
        };
        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/docs/old.bin", &info), 0);
        // A removed data file leaves -1, which counts as size 0.
        QCOMPARE(info.size, qint64(qMax(left, 0)));
        QCOMPARE(shortFiles(), QStringList{"/docs/old.bin"});
        // Taking the list also empties it, so the second call returns nothing until the vault
        // looks at the item again.
        QCOMPARE(shortFiles(), QStringList());
        const QString target = local + QStringLiteral("/copy.bin");
        const int result =
            VaultFileUtils(vault).copyFromVault(QStringLiteral("/docs/old.bin"), target, nullptr);
        if (left < 0) {
            QCOMPARE(result, int(FileUtils::CopySourceError));
            QVERIFY(!QFileInfo::exists(target));
        } else {
            QCOMPARE(result, int(FileUtils::CopyDone));
            QCOMPARE(VaultFixture::readFile(target), pattern(300000, 1).left(left));
        }
        // The copy looked again; a whole file is named by no one.
        QCOMPARE(readVault(vault, QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(shortFiles(), QStringList{"/docs/old.bin"});
    }

    void savePolicyBatchesTheIndexWrites()
    {
        VaultFileUtils utils(vault);
        // Both limits are out of reach for three copies and one removal, so nothing is saved on
        // the way.
        utils.setSavePolicy(50, 3600);
        const QString index = folder + QStringLiteral("/index.dat");
        const QByteArray saved = VaultFixture::readFile(index);
        const QString source = local + QStringLiteral("/batch.bin");
        for (int i = 0; i < 3; ++i) {
            writeLocal(source, pattern(1000 + i, i), 1500000000);
            QCOMPARE(utils.copyToVault(source, QStringLiteral("/batch/f%1").arg(i), nullptr),
                     int(FileUtils::CopyDone));
        }
        QVERIFY(utils.remove(QStringLiteral("/top.txt")));
        // The index on the disk is unchanged although four operations have succeeded; the changes
        // exist in the open vault alone until saveNow().
        QCOMPARE(VaultFixture::readFile(index), saved);
        QVERIFY(vapiNeedsSaving(vault));
        QVERIFY(utils.saveNow());
        QVERIFY(!vapiNeedsSaving(vault));
        QVERIFY(VaultFixture::readFile(index) != saved);
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        // The new folder is there and /top.txt is gone, so both the copies and the removal reached
        // the disk with the one save.
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"batch/", "docs/"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(readVault(vault, QStringLiteral("/batch/f%1").arg(i)), pattern(1000 + i, i));
    }

    // Every save rewrites the whole index of each folder that changed: saves
    // a fixed number of changes apart made a long run of copies into one
    // folder cost the square of its length. They now grow apart with the
    // run, and what they saved reads back whole.
    void savesOfALongRunGrowApart()
    {
        VaultFileUtils utils(vault);
        utils.setSavePolicy(8, 3600);
        const QString index = folder + QStringLiteral("/index.dat");
        const QString source = local + QStringLiteral("/many.bin");
        writeLocal(source, "x", 1500000000);
        constexpr int Copies = 256;
        QByteArray last = VaultFixture::readFile(index);
        int saves = 0;
        for (int i = 0; i < Copies; ++i) {
            QCOMPARE(utils.copyToVault(source, QStringLiteral("/many/f%1").arg(i), nullptr),
                     int(FileUtils::CopyDone));
            const QByteArray now = VaultFixture::readFile(index);
            // Compares the index after each copy with the one before it, so several saves within a
            // single copy count as one. At four changes a copy, 256 copies make 1024 changes, or
            // 128 saves if they stayed 8 apart.
            saves += now != last ? 1 : 0;
            last = now;
        }
        // About four changes a copy: 8 apart, that was over a hundred saves.
        QVERIFY2(saves >= 2 && saves <= 12, qPrintable(QString::number(saves)));
        // The run normally ends between two saves; this writes the remainder before the vault is
        // reopened for the check.
        QVERIFY(utils.saveNow());
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        QCOMPARE(listing(vault, QStringLiteral("/many")).size(), Copies);
        QCOMPARE(readVault(vault, QStringLiteral("/many/f%1").arg(Copies - 1)), QByteArray("x"));
    }

    // Absent is the answer when the folders on the way could be read and the item is not among
    // them, and also for a path that leads through a file. With no vault there is nothing to read,
    // so the answer is CannotTell.
    void lookUpTellsMissingFromUnreadable()
    {
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/docs/old.bin"), nullptr), Presence::Present);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/"), nullptr), Presence::Present);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/docs/none"), nullptr), Presence::Absent);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/top.txt/below"), nullptr), Presence::Absent);
        QCOMPARE(VaultFileUtils::lookUp(nullptr, QStringLiteral("/docs"), nullptr), Presence::CannotTell);
    }

    // A folder whose index cannot be read hides whatever it holds: each
    // damage reads as a failed look, never as the absence the engine turns
    // into a deletion, while the rest of the vault still answers.
    void damagedIndexIsNoAbsence_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("last byte flipped") << "flip";
        QTest::newRow("body scrambled") << "scramble";
        QTest::newRow("cut in half") << "half";
        QTest::newRow("emptied") << "empty";
        QTest::newRow("a folder in its place") << "folder";
    }
    void damagedIndexIsNoAbsence()
    {
        QFETCH(QString, damage);
        // Closed first, so that the reopened vault reads the damaged index and does not answer
        // from what it had in memory.
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = nullptr;
        const QString docsIndex = folder + QStringLiteral("/idx/") + idHex(entries[0].id);
        QByteArray bytes = VaultFixture::readFile(docsIndex);
        // The scramble starts at byte 540, so this makes sure that it alters more than 60 bytes.
        QVERIFY(bytes.size() > 600);
        if (damage == QLatin1String("flip"))
            bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x10);
        else if (damage == QLatin1String("scramble"))
            for (int i = 540; i < bytes.size(); ++i)
                bytes[i] = char(bytes[i] ^ 0x5A);
        else if (damage == QLatin1String("half"))
            bytes.truncate(bytes.size() / 2);
        else
            bytes.clear();
        // The file has to go first, since a folder cannot be made under a name that is taken.
        if (damage == QLatin1String("folder")) {
            QVERIFY(QFile::remove(docsIndex));
            QVERIFY(QDir().mkdir(docsIndex));
        } else {
            VaultFixture::writeFile(docsIndex, bytes);
        }
        // Damage to the index of one folder must not keep the vault from opening.
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/docs/old.bin"), nullptr),
                 Presence::CannotTell);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/docs/none"), nullptr), Presence::CannotTell);
        // The root's own index is intact, so a name missing from it is known to be absent.
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/none"), nullptr), Presence::Absent);
        QCOMPARE(VaultFileUtils::lookUp(vault, QStringLiteral("/top.txt"), nullptr), Presence::Present);
    }

    void foldersRemovalsAndTimes()
    {
        VaultFileUtils utils(vault);
        // mkPath() takes the last part for a file name and makes the folders above it; mkDir()
        // below makes the last part as well.
        QVERIFY(utils.mkPath(QStringLiteral("/p/q/file.txt")));
        QCOMPARE(listing(vault, QStringLiteral("/p")), QStringList{"q/"});
        QCOMPARE(listing(vault, QStringLiteral("/p/q")), QStringList());
        QVERIFY(utils.mkDir(QStringLiteral("/m/n")));
        QCOMPARE(listing(vault, QStringLiteral("/m")), QStringList{"n/"});
        QVERIFY(utils.mkDir(QStringLiteral("/m/n"))); // already there
        QVERIFY(!utils.mkDir(QStringLiteral("/top.txt/below")));
        QVERIFY(!utils.mkDir(QStringLiteral("/bad/../path")));
        QVERIFY(!vapiNeedsSaving(vault));

        QVERIFY(utils.fileInfo(QStringLiteral("/docs/old.bin")));
        QVERIFY(!utils.fileInfo(QStringLiteral("/docs/none")));
        QCOMPARE(utils.modified(QStringLiteral("/docs/old.bin")).toSecsSinceEpoch(), FixtureCreated);
        // A missing item has no time, so nobody stamps 1970 on a local file.
        QVERIFY(!utils.modified(QStringLiteral("/docs/none")).isValid());
        // An invalid time is refused, so the result of modified() on a missing item cannot be
        // stamped on another one.
        QVERIFY(!utils.setModificationTime(QStringLiteral("/docs/old.bin"), QDateTime()));
        QVERIFY(utils.setModificationTime(QStringLiteral("/docs/old.bin"), QDateTime::currentDateTimeUtc()));

        QVERIFY(!utils.remove(QStringLiteral("/docs/none")));
        // Unlike the single removal above, this takes the folder together with the item in it.
        QVERIFY(utils.removePath(QStringLiteral("/docs")));
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"m/", "p/", "top.txt"}));
        QVERIFY(!vapiNeedsSaving(vault));
    }

    void conflictNamesNeverMeetAnEarlierCopy()
    {
        VaultFileUtils utils(vault);
        // Built from the same user and host names as the engine's, so the test holds on any
        // machine.
        const QString marker =
            QStringLiteral("(conflicted copy of %1@%2)").arg(currentUserName(), localHostName());
        // The marker goes in before the first dot of the name, not the last, so .final.txt stays
        // together. A name without a dot gets it at the end, and one that starts with a dot gets
        // it in front.
        QCOMPARE(utils.genConflictName(QStringLiteral("/docs/report.final.txt")),
                 QStringLiteral("/docs/report") + marker + QStringLiteral(".final.txt"));
        QCOMPARE(utils.genConflictName(QStringLiteral("/docs/README")),
                 QStringLiteral("/docs/README") + marker);
        QCOMPARE(utils.genConflictName(QStringLiteral("/docs/.profile")),
                 QStringLiteral("/docs/") + marker + QStringLiteral(".profile"));

        // The first conflict takes the plain name; a second conflict of the
        // same file, in either form of path, gets a numbered one.
        const QString first = utils.genConflictName(QStringLiteral("docs/old.bin"));
        QCOMPARE(first, QStringLiteral("docs/old") + marker + QStringLiteral(".bin"));
        // rename() takes a bare name within the same folder, so mid(5) cuts off the five
        // characters of docs/.
        QVERIFY(utils.rename(QStringLiteral("/docs/old.bin"), first.mid(5)));
        const QString source = local + QStringLiteral("/again.bin");
        writeLocal(source, "second version", 1500000000);
        QCOMPARE(utils.copyToVault(source, QStringLiteral("/docs/old.bin"), nullptr),
                 int(FileUtils::CopyDone));
        const QString second = utils.genConflictName(QStringLiteral("docs/old.bin"));
        QCOMPARE(second, QStringLiteral("docs/old") + marker + QStringLiteral(" (2).bin"));
        // The form of the path changes only the leading slash: both forms find the same taken name
        // and arrive at the same number.
        QCOMPARE(utils.genConflictName(QStringLiteral("/docs/old.bin")), QLatin1Char('/') + second);

        // A rename to a taken name is refused and hides nothing.
        QVERIFY(!utils.rename(QStringLiteral("/docs/old.bin"), first.mid(5)));
        // A new name with a slash would be a move into another folder, which rename() refuses.
        QVERIFY(!utils.rename(QStringLiteral("/docs/old.bin"), QStringLiteral("x/y")));
        QVERIFY(utils.rename(QStringLiteral("/docs/old.bin"), second.mid(5)));
        // Each conflict name holds its own version: the first the fixture's content, the second
        // the one copied in later.
        QCOMPARE(readVault(vault, QLatin1Char('/') + first), pattern(300000, 1));
        QCOMPARE(readVault(vault, QLatin1Char('/') + second), QByteArray("second version"));
    }
};

QTEST_GUILESS_MAIN(TestRemoteVaultFileUtils)
#include "tst_vaultfileutils.moc"
