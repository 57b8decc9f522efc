// The vault through its outward interface, on vaults written by the test
// fixture without the library: open, list, read, write, rename, date, delete,
// save, close and open again; wrong passwords, shared opens, failed saves,
// damaged indexes and lock time-outs.

#include "core/DataStream.h"
#include "support/TestSemaphore.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELException.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELVault.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using namespace Coffrex;

namespace {
const QString Password = QStringLiteral("correct horse");

// Bytes that fall by 7 from 200, modulo 256: byte 28 is 4 and byte 29 is 253. As 7 is odd, the 128
// bytes all differ, so a part of the key taken from the wrong offset does not go unnoticed.
QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(200 - i * 7);
    return k;
}

// i >> 9 changes the pattern every 512 bytes and lets it repeat after 131072, so stretches that
// land in the wrong place show in a comparison. The seed gives another file other contents.
QByteArray pattern(int n, int seed = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 131 + seed) ^ (i >> 9));
    return b;
}

// The order counts. Tests take ids by index (0 is /docs, 2 is /docs/sub, 3 is deep.bin, 4 is
// /top.txt), and listings are expected in this order with new items after it. An entry added in
// the middle moves those indexes and changes the counts and sizes that the tests expect.
QList<VaultFixture::Entry> standardEntries()
{
    VaultFixture::Entry docs;
    docs.path = QStringLiteral("/docs");
    docs.folder = true;
    VaultFixture::Entry a;
    a.path = QStringLiteral("/docs/a.txt");
    a.contents = "alpha";
    VaultFixture::Entry sub;
    sub.path = QStringLiteral("/docs/sub");
    sub.folder = true;
    VaultFixture::Entry deep;
    deep.path = QStringLiteral("/docs/sub/deep.bin");
    deep.contents = pattern(5000);
    VaultFixture::Entry top;
    top.path = QStringLiteral("/top.txt");
    top.contents = "top level";
    top.modified = QDateTime::fromSecsSinceEpoch(1650000000, Qt::UTC);
    return {docs, a, sub, deep, top};
}

// The bytes live as long as the returned array. In utf8(x).constData() written as an argument they
// last until the call has returned; a pointer kept beyond that statement would dangle.
QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// Lists names in the vault's own order, folders with a trailing slash. A failed call gives an
// empty list just as an empty folder does, so a test that has to tell them apart passes code.
QStringList listing(VaultHandle vault, const QString &path, int *code = nullptr)
{
    VaultEntryInfo *entries = nullptr;
    // A count that no test folder has: a call that succeeds without setting it cannot pass for an
    // empty folder.
    unsigned int count = 12345;
    const int rc = vapiGetDirectoryList(vault, utf8(path).constData(), &entries, &count);
    if (code)
        *code = rc;
    QStringList names;
    if (rc != 0)
        return names;
    for (unsigned int i = 0; i < count; ++i)
        names << QString::fromUtf8(entries[i].name) + (entries[i].isFolder ? QStringLiteral("/") : QString());
    // The list is the caller's to free. The names have been copied into QStrings by now, so
    // nothing returned points into it.
    std::free(entries);
    return names;
}

// Reads to the end in pieces of the given size. A failed open gives a text and not empty bytes, so
// it cannot be taken for an empty file. A read error ends the loop as the end of the file does and
// shows as missing bytes when the caller compares.
QByteArray readAll(VaultHandle vault, const QString &path, int piece = 65536)
{
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return QByteArray("<open failed>");
    QByteArray out;
    QByteArray buffer(piece, '\0');
    for (;;) {
        const qint64 n = vapiReadFile(file, buffer.data(), piece);
        if (n <= 0)
            break;
        out.append(buffer.constData(), int(n));
    }
    vapiCloseFile(file);
    return out;
}

// Returns the open's code if that fails, -1 for a short write, otherwise the code of the close; a
// test needs 0 here before it can count on the contents. 200000 bytes go in as three pieces of
// 65536 and one of 3392. With empty bytes the file is just opened and closed.
int writeAll(VaultHandle vault, const QString &path, const QByteArray &bytes,
             int mode = int(QIODevice::WriteOnly))
{
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), mode, &file);
    if (rc != 0)
        return rc;
    for (int at = 0; at < bytes.size(); at += 65536) {
        const QByteArray piece = bytes.mid(at, 65536);
        if (vapiWriteFile(file, piece.constData(), piece.size()) != piece.size())
            return -1;
    }
    return vapiCloseFile(file);
}

// The form in which ids name files on disk: 32 hex digits without dashes. A data file lies in a
// folder named by the first two digits, a folder index directly in idx.
QString idHex(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

// Looks for files alone, so a folder whose name ends in .tmp, such as the one
// failedSavesKeepTheOldIndex makes, does not count.
QStringList tempFiles(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, {QStringLiteral("*.tmp")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Holds an item's lock on another thread until destroyed.
class Holder
{
public:
    // Returns once the other thread has passed its locker, so that the test's next call meets the
    // lock. The thread then sleeps on done, which keeps the locker in scope.
    explicit Holder(XELItem *item, bool write = true)
    {
        thread = std::thread([this, item, write] {
            XELItemTryLocker locker(item, write);
            taken.release();
            done.acquire();
        });
        taken.acquire();
    }
    // The order matters: done lets the thread leave its scope and drop the lock, and join waits
    // until it has. Joining first would wait for ever. After the closing brace of a block with a
    // Holder in it, the item is free again.
    ~Holder()
    {
        done.release();
        thread.join();
    }

private:
    TestSemaphore taken;
    TestSemaphore done;
    std::thread thread;
};
} // namespace

class TestVaultApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    // What writeVault returned, including the ids of the entries; the tests build the paths of
    // files on disk from them.
    QList<VaultFixture::Entry> entries;

    // Null stands for a refusal of whatever kind; tests that need the code call vapiOpenVault
    // themselves. The path is read from folder at the time of the call.
    VaultHandle open(const QString &password = Password)
    {
        VaultHandle vault = nullptr;
        const int rc = vapiOpenVault(&vault, utf8(folder).constData(), utf8(password).constData());
        return rc == 0 ? vault : nullptr;
    }

private slots:
    // Qt Test runs this before each test function and each data row, so no test sees the changes
    // another one made to its vault.
    void init()
    {
        // Kept short because each call that is meant to end with 13 sits out this time.
        vaultTestKnobs().lockTimeoutMs.store(300);
        // The assignment destroys the previous QTemporaryDir, which deletes the last test's vault
        // from disk.
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        entries = VaultFixture::writeVault(folder, Password, masterKey(), 1, standardEntries(),
                                           QStringLiteral("Fixture Vault"));
    }

    void listsAndReadsAFixtureVault()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"docs/", "top.txt"}));
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt", "sub/"}));
        QCOMPARE(listing(vault, QStringLiteral("/docs/sub/")), QStringList({"deep.bin"}));
        // 5000 is 714 * 7 + 2, so the pieces start at changing places within a cipher block and
        // the last one comes back short.
        QCOMPARE(readAll(vault, QStringLiteral("/docs/sub/deep.bin"), 7), pattern(5000));
        QCOMPARE(readAll(vault, QStringLiteral("/DOCS/A.TXT")), QByteArray("alpha"));

        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/", &info), 0);
        // The root answers with the vault's name and with isFolder 0, although it can be listed
        // like a folder. A caller has to know it by its path.
        QCOMPARE(QByteArray(info.name), QByteArray("Fixture Vault"));
        QCOMPARE(int(info.isFolder), 0);
        QCOMPARE(vapiGetFileInfo(vault, "/docs", &info), 0);
        QCOMPARE(int(info.isFolder), 1);
        // A folder's size is the sum of the files at every depth below it: 5 bytes of a.txt and
        // 5000 of deep.bin.
        QCOMPARE(info.size, qint64(5005));
        QCOMPARE(vapiGetFileInfo(vault, "/top.txt", &info), 0);
        QCOMPARE(info.size, qint64(9));
        QCOMPARE(info.modified, quint64(1650000000));
        // A null info asks just whether the path exists; later tests use the call that way.
        QCOMPARE(vapiGetFileInfo(vault, "/top.txt", nullptr), 0);
        QCOMPARE(vapiGetFileInfo(vault, "/missing", nullptr), int(XEL_ITEM_NOT_FOUND));
        // A path that goes on below a file gives the same code as a missing name.
        QCOMPARE(vapiGetFileInfo(vault, "/top.txt/x", nullptr), int(XEL_ITEM_NOT_FOUND));
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // Checks the written vault in two ways: the fixture's decoder reads the files, then the
    // library opens them again. The second way alone would miss an error that the library's writer
    // and reader share.
    void changesSurviveSaveAndReopen()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        QCOMPARE(vapiCreateDirectory(vault, "/new"), 0);
        const QByteArray big = pattern(200000, 3);
        QCOMPARE(writeAll(vault, QStringLiteral("/new/big.bin"), big), 0);
        QVERIFY(vapiNeedsSaving(vault));
        QCOMPARE(vapiRenameItem(vault, "/top.txt", "renamed.txt"), 0);
        // Times move forward: 1900000000 is taken, while the 1000000000 below lies before the
        // stored 1650000000 and is dropped, with 0 returned all the same.
        QCOMPARE(vapiSetFileTime(vault, "/docs/a.txt", 1900000000u), 0);
        QCOMPARE(vapiSetFileTime(vault, "/renamed.txt", 1000000000u), 0); // earlier: unchanged
        const QString deepData = folder + QStringLiteral("/") + idHex(entries[3].id).left(2) +
                                 QStringLiteral("/") + idHex(entries[3].id);
        const QString subIndex = folder + QStringLiteral("/idx/") + idHex(entries[2].id);
        QVERIFY(QFileInfo::exists(deepData));
        QCOMPARE(vapiDeleteDirectory(vault, "/docs/sub"), 0);
        // The saved index still names them: they go only once a save has published the removal.
        QVERIFY(QFileInfo::exists(deepData));
        QVERIFY(QFileInfo::exists(subIndex));
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QVERIFY(!QFileInfo::exists(deepData));
        QVERIFY(!QFileInfo::exists(subIndex));
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(tempFiles(folder), QStringList());
        // A save without changes rewrites index.dat only: no folder index is replaced.
        const auto inode = [](const QString &path) {
            struct stat st;
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const QString docsIndex = folder + QStringLiteral("/idx/") + idHex(entries[0].id);
        // A file written beside the old one and renamed over it has another inode number, because
        // both exist for a moment; a file left alone keeps its number. Zero means that stat
        // failed, and two failures would compare equal, hence the check that docsBefore is not 0.
        const ino_t docsBefore = inode(docsIndex);
        const ino_t indexBefore = inode(folder + QStringLiteral("/index.dat"));
        QVERIFY(docsBefore != 0);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QCOMPARE(inode(docsIndex), docsBefore);
        QVERIFY(inode(folder + QStringLiteral("/index.dat")) != indexBefore);
        QCOMPARE(vapiCloseVault(vault), 0);

        // The written files read back with the fixture's own decoder.
        const QByteArray index = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
        const QByteArray body = VaultFixture::streamBody(index, masterKey(), false);
        QVERIFY(!body.isNull());
        // Three layers come off in this order: the stream cipher above, the QDataStream byte
        // array, then the compression. The records inside begin with a 32-bit zero and the vault's
        // name.
        QByteArray compressed;
        DataStream bodyStream(body);
        bodyStream >> compressed;
        QByteArray block = qUncompress(compressed);
        DataStream records(block);
        qint32 reserved = -1;
        QString name;
        records >> reserved >> name;
        QCOMPARE(reserved, 0);
        QCOMPARE(name, QStringLiteral("Fixture Vault"));

        vault = open();
        QVERIFY(vault);
        // The list is not sorted by name: a renamed item keeps its place and a new one goes to the
        // end.
        QCOMPARE(listing(vault, QStringLiteral("/")), QStringList({"docs/", "renamed.txt", "new/"}));
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt"}));
        QCOMPARE(readAll(vault, QStringLiteral("/new/big.bin")), big);
        QCOMPARE(readAll(vault, QStringLiteral("/renamed.txt")), QByteArray("top level"));
        VaultEntryInfo info;
        QCOMPARE(vapiGetFileInfo(vault, "/docs/a.txt", &info), 0);
        QCOMPARE(info.modified, quint64(1900000000));
        QCOMPARE(vapiGetFileInfo(vault, "/renamed.txt", &info), 0);
        QCOMPARE(info.modified, quint64(1650000000));
        QCOMPARE(vapiGetFileInfo(vault, "/new/big.bin", &info), 0);
        QCOMPARE(info.size, qint64(200000));

        // The new data file is the header and the bytes by file offset.
        XELItem *item = vault->findItem(QStringLiteral("/new/big.bin"));
        QVERIFY(item);
        // The item belongs to the vault, so its id is read here, ahead of the close.
        const QByteArray data = VaultFixture::readFile(folder + QStringLiteral("/") + item->idText().left(2) +
                                                       QStringLiteral("/") + item->idText());
        // The header takes 512 bytes and encryption adds nothing to the contents, so the size on
        // disk is the plain size plus 512.
        QCOMPARE(data.size(), 200000 + 512);
        QCOMPARE(VaultFixture::dataPlain(data, masterKey(), 1), big);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    // A revision stays through renames, saves and a new open, and changes
    // with every write that replaces the contents, whatever times the writer
    // stamps; an append changes the size instead. Listing and look agree.
    void revisionsTellVersionsApart()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        // A failed lookup gives an empty array. The check below that first holds 16 bytes keeps
        // the later comparisons from matching two failures with each other.
        auto revisionOf = [&](const char *path) {
            VaultEntryInfo info;
            VaultItemRevision revision;
            if (vapiGetFileRevision(vault, path, &info, &revision) != 0)
                return QByteArray();
            return QByteArray(reinterpret_cast<const char *>(revision.id), sizeof revision.id);
        };
        // The call hands out two arrays in the same order, entry i belonging to revision i, and
        // both are the caller's to free. They start as null, which free accepts, in case the call
        // fails without setting them.
        auto listedRevision = [&](const char *folder, const QString &name) {
            VaultEntryInfo *entries = nullptr;
            VaultItemRevision *revisions = nullptr;
            unsigned int count = 0;
            QByteArray found;
            if (vapiGetDirectoryRevisions(vault, folder, &entries, &revisions, &count) == 0) {
                for (unsigned int i = 0; i < count; ++i) {
                    if (QString::fromUtf8(entries[i].name) == name)
                        found = QByteArray(reinterpret_cast<const char *>(revisions[i].id),
                                           sizeof revisions[i].id);
                }
            }
            std::free(entries);
            std::free(revisions);
            return found;
        };
        const QByteArray first = revisionOf("/top.txt");
        QCOMPARE(first.size(), 16);
        QCOMPARE(listedRevision("/", "top.txt"), first);
        QVERIFY(revisionOf("/docs/a.txt") != first);
        QCOMPARE(revisionOf("/missing"), QByteArray());

        QCOMPARE(vapiRenameItem(vault, "/top.txt", "renamed.txt"), 0);
        QCOMPARE(revisionOf("/renamed.txt"), first);
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QVERIFY(vault);
        QCOMPARE(revisionOf("/renamed.txt"), first);

        // The same bytes, the same creation time: another version all the same.
        VaultEntryInfo before;
        QCOMPARE(vapiGetFileInfo(vault, "/renamed.txt", &before), 0);
        QByteArray bytes;
        {
            VaultFileHandle file = nullptr;
            QCOMPARE(vapiOpenFile(vault, "/renamed.txt", int(QIODevice::ReadOnly), &file), 0);
            char buffer[64];
            qint64 n;
            while ((n = vapiReadFile(file, buffer, int(sizeof buffer))) > 0)
                bytes.append(buffer, int(n));
            QCOMPARE(vapiCloseFile(file), 0);
        }
        QCOMPARE(writeAll(vault, QStringLiteral("/renamed.txt"), bytes,
                          int(QIODevice::WriteOnly | QIODevice::Truncate)),
                 0);
        // Puts the old creation time back after the rewrite. With time and size both equal to
        // those in before, the revision alone can tell the two versions apart.
        QCOMPARE(vapiSetCreationTime(vault, "/renamed.txt", quint32(before.created)), 0);
        VaultEntryInfo after;
        QCOMPARE(vapiGetFileInfo(vault, "/renamed.txt", &after), 0);
        QCOMPARE(after.created, before.created);
        QCOMPARE(after.size, before.size);
        const QByteArray rewritten = revisionOf("/renamed.txt");
        QVERIFY(rewritten != first);
        QCOMPARE(listedRevision("/", "renamed.txt"), rewritten);

        // Replaces the file in another way: written under a second name, then placed over the old
        // one. The bytes are the same once more, yet the revision has to differ from both earlier
        // ones.
        QCOMPARE(writeAll(vault, QStringLiteral("/new.tmp"), bytes), 0);
        QCOMPARE(vapiPlaceFile(vault, "/new.tmp", "/renamed.txt", VaultReplaceAnything, nullptr,
                               quint32(before.created)),
                 0);
        const QByteArray placed = revisionOf("/renamed.txt");
        QVERIFY(placed != rewritten && placed != first);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void wrongPasswordLeavesNothing()
    {
        const QByteArray before = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
        // A junk value that the call has to overwrite: a refused open must leave null, or the
        // caller might go on to use or close a vault it does not have.
        VaultHandle vault = reinterpret_cast<VaultHandle>(0x1);
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), "wrong"), 12);
        QVERIFY(!vault);
        QCOMPARE(VaultFixture::readFile(folder + QStringLiteral("/index.dat")), before);
        // Without keychain.dat even the right password gives 1. The 12 above is kept for a
        // password that was tried and did not fit.
        QFile::remove(folder + QStringLiteral("/keychain.dat"));
        QCOMPARE(vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData()), 1);
    }

    // The key is made from the password's Latin-1 bytes, as stored vaults
    // need: other characters all read as "?", which the interface tells.
    void passwordsBeyondLatin1AreTold()
    {
        // U+00E4 lies within Latin-1 and a typed "?" stands for itself, so both are kept; the two
        // Cyrillic letters on the next line are not. A null password has nothing to lose and
        // counts as kept.
        QVERIFY(vapiPasswordKeepsEveryCharacter("p\xc3\xa4ss ?"));
        QVERIFY(!vapiPasswordKeepsEveryCharacter("\xd1\x81\xd0\xb5"));
        QVERIFY(vapiPasswordKeepsEveryCharacter(nullptr));
        const QString made = dir->filePath(QStringLiteral("cyrillic"));
        VaultFixture::writeVault(made, QStringLiteral("секрет"), masterKey(), 1, {}, QStringLiteral("C"));
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVault(&vault, utf8(made).constData(), utf8(QStringLiteral("пароль")).constData()),
                 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void secondOpenSharesTheVault()
    {
        VaultHandle first = open();
        VaultHandle second = open();
        QVERIFY(first);
        // One vault object serves both opens, so the handles are equal, yet each open needs its
        // own close. The first close takes away one user; the last one saves and ends the handle.
        QCOMPARE(second, first);
        VaultHandle wrong = nullptr;
        // The password is checked although the vault is already open, so a caller with a wrong one
        // does not get to share it.
        QCOMPARE(vapiOpenVault(&wrong, utf8(folder).constData(), "wrong"), 12);
        QCOMPARE(vapiCreateDirectory(first, "/shared"), 0);
        QCOMPARE(vapiCloseVault(first), 0);
        QVERIFY(vapiNeedsSaving(second)); // still open, nothing saved yet
        QCOMPARE(vapiCloseVault(second), 0);
        // The handle is stale after the last close, but calls on it still have to answer: false
        // here, 10 below.
        QVERIFY(!vapiNeedsSaving(second));
        QCOMPARE(vapiGetFileInfo(second, "/", nullptr), 10);
        QCOMPARE(vapiCloseVault(second), 10);
        VaultHandle again = open();
        QVERIFY(again);
        QCOMPARE(vapiGetFileInfo(again, "/shared", nullptr), 0);
        QCOMPARE(vapiCloseVault(again), 0);
    }

    // The codes depend on the operation. A missing item is 9 for rmdir, 1 for rename and 8 for rm
    // and for opening to read; a create whose parent is missing gives 9. A bad name is 3 and a
    // taken one 4.
    void namesAreChecked_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("expected");
        QTest::newRow("create: bare name has no parent") << "create"
                                                         << "docs"
                                                         << "" << 9;
        // The last slash leaves an empty name, which counts as a bad one. Listing is different: it
        // takes "/docs/sub/" with the slash.
        QTest::newRow("create: empty leaf") << "create"
                                            << "/docs/"
                                            << "" << 3;
        QTest::newRow("create: taken in another case") << "create"
                                                       << "/DOCS"
                                                       << "" << 4;
        QTest::newRow("create: missing parent") << "create"
                                                << "/nope/x"
                                                << "" << 9;
        QTest::newRow("rename: colon") << "rename"
                                       << "/top.txt"
                                       << "a:b" << 3;
        QTest::newRow("rename: a path") << "rename"
                                        << "/top.txt"
                                        << "../../etc" << 3;
        QTest::newRow("rename: sibling in another case") << "rename"
                                                         << "/top.txt"
                                                         << "Docs" << 4;
        // The search for a sibling of the same name has to leave out the item itself, or a change
        // of case alone would be refused as taken.
        QTest::newRow("rename: own name in another case") << "rename"
                                                          << "/top.txt"
                                                          << "TOP.txt" << 0;
        QTest::newRow("rename: missing item") << "rename"
                                              << "/nope"
                                              << "x" << 1;
        QTest::newRow("delete dir: missing") << "rmdir"
                                             << "/docs/nope"
                                             << "" << 9;
        // A file's path is accepted here and gives 0, so a caller that means folders alone has to
        // look first.
        QTest::newRow("delete dir: names a file") << "rmdir"
                                                  << "/docs/a.txt"
                                                  << "" << 0;
        QTest::newRow("delete file: missing") << "rm"
                                              << "/nope"
                                              << "" << 8;
        QTest::newRow("delete file: the root") << "rm"
                                               << "/"
                                               << "" << 8;
        QTest::newRow("open: missing for reading") << "read"
                                                   << "/nope"
                                                   << "" << 8;
        // The name is taken by a folder, so opening it to write gives the same 4 as creating a
        // folder over it.
        QTest::newRow("open: a folder for writing") << "write"
                                                    << "/docs"
                                                    << "" << 4;
        QTest::newRow("open: bad name for writing") << "write"
                                                    << "/docs/a*b"
                                                    << "" << 3;
    }
    void namesAreChecked()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(int, expected);
        VaultHandle vault = open();
        QVERIFY(vault);
        int rc = -1;
        VaultFileHandle file = nullptr;
        if (operation == QLatin1String("create"))
            rc = vapiCreateDirectory(vault, utf8(path).constData());
        else if (operation == QLatin1String("rename"))
            rc = vapiRenameItem(vault, utf8(path).constData(), utf8(name).constData());
        else if (operation == QLatin1String("rmdir"))
            rc = vapiDeleteDirectory(vault, utf8(path).constData());
        else if (operation == QLatin1String("rm"))
            rc = vapiDeleteFile(vault, utf8(path).constData());
        else
            rc = vapiOpenFile(
                vault, utf8(path).constData(),
                int(operation == QLatin1String("read") ? QIODevice::ReadOnly : QIODevice::WriteOnly), &file);
        QCOMPARE(rc, expected);
        vapiCloseVault(vault);
    }

    void recordsAndBuffers()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        // 200 three-byte characters: the record keeps 170 whole ones (510 bytes).
        const QString longName(200, QChar(0x20AC));
        QCOMPARE(vapiCreateDirectory(vault, utf8(QStringLiteral("/") + longName).constData()), 0);
        QCOMPARE(vapiCreateDirectory(vault, "/empty"), 0);
        VaultEntryInfo *list = nullptr;
        unsigned int count = 0;
        QCOMPARE(vapiGetDirectoryList(vault, "/", &list, &count), 0);
        QCOMPARE(count, 4u);
        // docs and top.txt come first, so the long name is entry 2. A 171st character would take
        // bytes 511 to 513; cutting inside a character would leave invalid UTF-8.
        QCOMPARE(QByteArray(list[2].name), utf8(longName.left(170)));
        std::free(list);
        QCOMPARE(vapiGetDirectoryList(vault, "/empty", &list, &count), 0);
        QCOMPARE(count, 0u);
        std::free(list);
        QCOMPARE(vapiGetDirectoryList(vault, "/", nullptr, &count), 10);

        VaultFileHandle file = nullptr;
        QCOMPARE(vapiOpenFile(vault, "/empty/f", int(QIODevice::WriteOnly), &file), 0);
        // The bytes are encrypted on their way to disk. The comparison after the write makes sure
        // that this happens in a copy and not in the caller's buffer.
        const QByteArray caller("caller's bytes");
        QCOMPARE(vapiWriteFile(file, caller.constData(), caller.size()), qint64(caller.size()));
        QCOMPARE(caller, QByteArray("caller's bytes"));
        char one = 0;
        QCOMPARE(vapiReadFile(file, &one, 1), qint64(-1)); // opened for writing only
        QCOMPARE(vapiCloseFile(file), 0);
        QCOMPARE(vapiCloseFile(file), 10);                 // closed handle
        QCOMPARE(vapiWriteFile(file, "x", 1), qint64(-1)); // closed handle
        // This address was not handed out by an open. Getting 10 and not a crash means that a
        // handle is looked up before it is followed.
        QCOMPARE(vapiCloseFile(reinterpret_cast<VaultFileHandle>(0x1234)), 10);
        QCOMPARE(vapiGetFileInfo(reinterpret_cast<VaultHandle>(0x1234), "/", nullptr), 10);
        QVERIFY(vapiNeedsSaving(vault));

        // Rewriting an existing file writes a new data file under a fresh nonce;
        // the old one, still named by the saved index, goes with the next save.
        const QString data = folder + QStringLiteral("/") + idHex(entries[4].id).left(2) +
                             QStringLiteral("/") + idHex(entries[4].id);
        const QByteArray old = VaultFixture::readFile(data);
        QCOMPARE(writeAll(vault, QStringLiteral("/top.txt"), "TOP"), 0);
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("TOP"));
        QCOMPARE(VaultFixture::readFile(data), old);
        XELItem *top = vault->findItem(QStringLiteral("/top.txt"));
        QVERIFY(top && top->id() != entries[4].id);
        const QByteArray fresh = VaultFixture::readFile(folder + QStringLiteral("/") + top->idText().left(2) +
                                                        QStringLiteral("/") + top->idText());
        // The first eight bytes of a data file hold its nonce. With the same key and nonce both
        // versions would get the same keystream, and the XOR of the two files would be the XOR of
        // their contents.
        QVERIFY(fresh.left(8) != old.left(8));
        QCOMPARE(VaultFixture::dataPlain(fresh, masterKey(), 1), QByteArray("TOP"));
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QVERIFY(!QFileInfo::exists(data));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void failedSavesKeepTheOldIndex()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        const QByteArray index = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
        QCOMPARE(vapiCreateDirectory(vault, "/pending"), 0);
        // The knob is shared by the whole process and stays set until it is cleared, so the close
        // further down fails with 1 as well.
        vaultTestKnobs().failIndexWrites.store(true);
        QCOMPARE(vapiSaveVaultIndex(vault), 1);
        QVERIFY(vapiNeedsSaving(vault));
        // The new index goes into a temporary file that replaces index.dat at the end. A save that
        // fails before that leaves the old bytes in place, and it has to clear its temporary file
        // away.
        QCOMPARE(VaultFixture::readFile(folder + QStringLiteral("/index.dat")), index);
        QCOMPARE(tempFiles(folder), QStringList());
        QCOMPARE(vapiCloseVault(vault), 1); // the unsaved tree stays for the next open
        vaultTestKnobs().failIndexWrites.store(false);
        vault = open();
        QVERIFY(vault);
        // The index on disk does not know /pending, as the comparison above showed, so it can come
        // from nowhere but the tree that the failed close left in memory.
        QCOMPARE(vapiGetFileInfo(vault, "/pending", nullptr), 0);

        // Only a folder index fails: the save reports it and keeps the mark.
        QCOMPARE(writeAll(vault, QStringLiteral("/docs/b.txt"), "b"), 0);
        const QString docsIndex = folder + QStringLiteral("/idx/") + idHex(entries[0].id);
        QVERIFY(QDir().mkpath(docsIndex + QStringLiteral(".tmp"))); // a folder where the temporary file goes
        // One folder index that cannot be written is enough for the save to return 1 and for the
        // vault to stay marked. Otherwise b.txt would be missing from the saved folder without
        // anyone being told.
        QCOMPARE(vapiSaveVaultIndex(vault), 1);
        QVERIFY(vapiNeedsSaving(vault));
        QVERIFY(QDir(docsIndex + QStringLiteral(".tmp")).removeRecursively());
        QCOMPARE(vapiSaveVaultIndex(vault), 0);
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QCOMPARE(listing(vault, QStringLiteral("/docs")), QStringList({"a.txt", "sub/", "b.txt"}));
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void fullDiskKeepsTheVault()
    {
        const QString mount = dir->filePath(QStringLiteral("tiny"));
        QDir().mkpath(mount);
        if (::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a tmpfs here");
        // open() takes its path from folder, so this sends the rest of the test to the vault on
        // the small tmpfs.
        folder = mount + QStringLiteral("/vault");
        entries = VaultFixture::writeVault(folder, Password, masterKey(), 2, standardEntries(),
                                           QStringLiteral("Fixture Vault"));
        const QByteArray index = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
        VaultHandle vault = open();
        QVERIFY(vault);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(vapiCreateDirectory(vault, utf8(QStringLiteral("/d%1").arg(i)).constData()), 0);
        {
            QFile filler(mount + QStringLiteral("/filler"));
            filler.open(QIODevice::WriteOnly);
            const QByteArray chunk(4096, 'f');
            // The flush sends each chunk to the file system, so a full disk shows at once. The
            // loop ends with the first write or flush that fails, when there is no room for
            // another chunk.
            while (filler.write(chunk) == chunk.size() && filler.flush()) {
            }
        }
        // From here to the umount the results are kept in variables and compared afterwards: a
        // failing QCOMPARE returns at once and would leave the tmpfs mounted.
        const int saved = vapiSaveVaultIndex(vault);
        const bool stillUnsaved = vapiNeedsSaving(vault);
        const QByteArray after = VaultFixture::readFile(folder + QStringLiteral("/index.dat"));
        const QStringList temps = tempFiles(folder);
        // The filler has to go before the close, which tries the save again and needs the room.
        QFile::remove(mount + QStringLiteral("/filler"));
        const int closed = vapiCloseVault(vault);
        VaultHandle reopened = open();
        const QStringList names = listing(reopened, QStringLiteral("/"));
        vapiCloseVault(reopened);
        ::umount(QFile::encodeName(mount).constData());
        QCOMPARE(saved, 1);
        QVERIFY(stillUnsaved);
        QCOMPARE(after, index);
        QCOMPARE(temps, QStringList());
        QCOMPARE(closed, 0); // room again: the last close saves
        // The 20 new folders, docs and top.txt: the changes made before the failed save are there
        // after the later one.
        QCOMPARE(names.size(), 22);
    }

    void damagedIndexesAreErrors()
    {
        // A folder index whose body is garbage: the folder lists as an error, never as empty.
        const QString docsIndex = folder + QStringLiteral("/idx/") + idHex(entries[0].id);
        QByteArray bytes = VaultFixture::readFile(docsIndex);
        // The first 540 bytes stay as they were, so the file still passes for one made with this
        // key and the damage is met in the body.
        for (int i = 540; i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5A);
        VaultFixture::writeFile(docsIndex, bytes);
        VaultHandle vault = open();
        QVERIFY(vault);
        int rc = 0;
        QCOMPARE(listing(vault, QStringLiteral("/docs"), &rc), QStringList());
        QCOMPARE(rc, 22); // damaged, not a wrong key: the vault's own index took the key
        QCOMPARE(vapiGetFileInfo(vault, "/docs/a.txt", nullptr), 22); // not "no such item"
        QCOMPARE(vapiCreateDirectory(vault, "/docs/x"), 22);
        // A refused create must not mark the vault as changed, or the close would have something
        // to save. The comparison below makes sure that the damaged file is left as it is.
        QVERIFY(!vapiNeedsSaving(vault));
        QCOMPARE(vapiCloseVault(vault), 0);
        QCOMPARE(VaultFixture::readFile(docsIndex), bytes);

        // A data file shorter than its header does not open, unless it is written anew.
        const QString topData = folder + QStringLiteral("/") + idHex(entries[4].id).left(2) +
                                QStringLiteral("/") + idHex(entries[4].id);
        VaultFixture::writeFile(topData, VaultFixture::readFile(topData).left(300));
        vault = open();
        VaultFileHandle file = nullptr;
        // Reading, read-write and append build on what the file holds, and 300 bytes do not cover
        // the 512-byte header. A plain WriteOnly starts a new data file, so the damaged one does
        // not stand in its way.
        QCOMPARE(vapiOpenFile(vault, "/top.txt", int(QIODevice::ReadOnly), &file), 1);
        QCOMPARE(vapiOpenFile(vault, "/top.txt", int(QIODevice::ReadWrite), &file), 1);
        QCOMPARE(vapiOpenFile(vault, "/top.txt", int(QIODevice::WriteOnly | QIODevice::Append), &file), 1);
        QCOMPARE(writeAll(vault, QStringLiteral("/top.txt"), "new"), 0);
        QCOMPARE(readAll(vault, QStringLiteral("/top.txt")), QByteArray("new"));
        QCOMPARE(vapiCloseVault(vault), 0);

        // A damaged index.dat body refuses the open.
        const QString indexPath = folder + QStringLiteral("/index.dat");
        QByteArray index = VaultFixture::readFile(indexPath);
        // One flipped bit near the end leaves the start of the file alone. The key still fits, and
        // the open fails with 1 and not with the 12 of a wrong password.
        index[index.size() - 3] = char(index[index.size() - 3] ^ 0x01);
        VaultFixture::writeFile(indexPath, index);
        VaultHandle broken = nullptr;
        QCOMPARE(vapiOpenVault(&broken, utf8(folder).constData(), utf8(Password).constData()), 1);
        QVERIFY(!broken);
    }

    void heldFolderTimesOutChangesBelow()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        XELItem *docs = vault->findItem(QStringLiteral("/docs"));
        QVERIFY(docs);
        {
            Holder hold(docs);
            // These three calls have to lock /docs or something below it, so they give up with 13
            // after the 300 ms set in init. /top.txt lies outside the held folder, and its lookup
            // goes through.
            QCOMPARE(vapiRenameItem(vault, "/docs/a.txt", "b.txt"), 13);
            QCOMPARE(vapiDeleteFile(vault, "/docs/a.txt"), 13);
            QCOMPARE(vapiDeleteDirectory(vault, "/docs"), 13);
            QCOMPARE(vapiGetFileInfo(vault, "/top.txt", nullptr), 0);
        }
        // The rename that timed out works once the holder has gone with its block, so the attempt
        // left neither a lock nor half a change behind.
        QCOMPARE(vapiRenameItem(vault, "/docs/a.txt", "b.txt"), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }

    void closeWaitsBoundedForHeldItems()
    {
        VaultHandle vault = open();
        QVERIFY(vault);
        // Gives the close something to save, so that the end of the test can tell whether a close
        // that first timed out still brings the change to disk.
        QCOMPARE(vapiCreateDirectory(vault, "/later"), 0);
        XELItem *file = vault->findItem(QStringLiteral("/docs/a.txt"));
        QVERIFY(file);
        {
            // A reader below blocks the unload: the close reports it and frees nothing.
            Holder hold(file, false);
            QCOMPARE(vapiCloseVault(vault), 13);
            // The close that timed out has not used up the open: the handle goes on working, and
            // the close after this block is the one that ends it.
            QCOMPARE(vapiGetFileInfo(vault, "/docs/a.txt", nullptr), 0);
            QCOMPARE(vapiCreateDirectory(vault, "/docs/new"), 0); // a writer on the folder alone is fine
            QCOMPARE(vapiDeleteDirectory(vault, "/docs"), 13);    // one with descendants is not
        }
        QCOMPARE(vapiCloseVault(vault), 0);
        vault = open();
        QCOMPARE(vapiGetFileInfo(vault, "/later", nullptr), 0);
        // Made between the failed close and the final one, so it shows that the final close saves
        // the tree as it stands then.
        QCOMPARE(vapiGetFileInfo(vault, "/docs/new", nullptr), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
    }
};

QTEST_GUILESS_MAIN(TestVaultApi)
#include "tst_vaultapi.moc"
