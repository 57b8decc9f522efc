// The local file operations: a failed or aborted copy never harms the old
// destination nor leaves a temporary file, links are copied as links, a move
// never replaces a folder, conflict names stay unique, times are stamped on
// the entry itself and folder removal never follows a link.

#include "core/CoreTestKnobs.h"
#include "core/FileUtils.h"
#include "core/SystemIdentity.h"
#include "core/TempNames.h"
#include "support/FaultKnobs.h"
#include "support/ResultNames.h"
#include "support/SwapLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Makes the parent folders too, so a test that needs a folder to be missing must not write through
// this helper. A failed check leaves this function only: the test is marked as failed but runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The marker for a file that cannot be opened keeps a missing file apart from an empty one. Links
// are followed, so reading a link gives its target's content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Looks in this one folder and not below it. Hidden entries are listed because a temporary name
// may start with a dot, and System adds dangling links, so a leftover link counts too.
QStringList temporaryFilesIn(const QString &folder)
{
    QStringList found;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (isTemporaryCopyName(name))
            found << name;
    }
    return found;
}

// The i / 7 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is (33536 +
// 36) & 0xff = 36. A block that is lost, doubled or out of place therefore changes the content.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
}

// Reads the time with lstat, so a link answers for itself and not for its target. A path that
// cannot be read gives -1.
qint64 linkOwnSeconds(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mtim.tv_sec;
}

} // namespace

// The copy tests share one pattern: put something at the destination, provoke an outcome, then
// check the result code, what stands at the destination and that no temporary name is left beside
// it. Tests that need a place outside the tree make a sibling of root within dir.
class TestFileUtils : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and before each of its data rows, so no row
    // sees files of the one before.
    void init();

    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so the two names must change together.
    void copyContent_data();
    void copyContent();
    void copyFailureKeepsOldDestination_data();
    void copyFailureKeepsOldDestination();
    void copyOntoFullFileSystemKeepsOldDestination();
    void copyPastSizeLimitKeepsOldDestination();
    void abortedCopy_data();
    void abortedCopy();
    void copyRecreatesLink();
    void copyKeepsModeAndNanoseconds_data();
    void copyKeepsModeAndNanoseconds();
    void copyNeverReplacesWhenAskedToKeep();
    void copyReplacesOnlyWhatTheCheckAccepts();
    void sourceThatMovesUnderTheCopy_data();
    void sourceThatMovesUnderTheCopy();

    void moveReplacesFileAndMakesParents();
    void moveNeverReplacesFolder();
    void moveTakesLinkItself();
    void moveAcrossFileSystems();

    void conflictName_data();
    void conflictName();
    void repeatedConflictGetsFreshName();
    void conflictNameFitsInOneName_data();
    void conflictNameFitsInOneName();
    void conflictNameFreeOnEverySide();
    void conflictCopyNames_data();
    void conflictCopyNames();

    void mkPathChecksWhatStandsInTheWay_data();
    void mkPathChecksWhatStandsInTheWay();
    void sweepRemovesOnlyLeftovers();
    void leftoversAreToldByTheirWritersCheck();
    void temporaryNamesFitWhateverTheFinalName();
    void sweepNeverLeavesTheRoot();
    void makeFolderBelowNeverMakesTheRoot_data();
    void makeFolderBelowNeverMakesTheRoot();
    void namesThatCannotBeCarried();

    void modificationTimeOnEntryItself();
    void invalidTimeIsNeverStamped();

    void removeTreeDoesNotFollowLinks();
    void removeMissingPathFails();

private:
    // Lives as long as the test object and takes all the roots with it when it goes.
    QTemporaryDir dir;
    // Set anew by init(); a folder of its own below dir.
    QString root;
};

void TestFileUtils::init()
{
    QVERIFY(dir.isValid());
    root = dir.path() + QLatin1String("/") + generateId();
    QVERIFY(QDir().mkpath(root));
}

void TestFileUtils::sourceThatMovesUnderTheCopy_data()
{
    QTest::addColumn<bool>("bound");    // to the version the scan saw
    QTest::addColumn<bool>("mayCarry"); // a later version, which the caller records
    QTest::addColumn<int>("moves");     // times the source changes under a copy; -1: all the time
    QTest::addColumn<int>("result");
    QTest::newRow("moves once: copied again as it then stands")
        << false << false << 1 << int(FileUtils::CopyDone);
    QTest::newRow("moves three times: the fourth try holds")
        << false << false << 3 << int(FileUtils::CopyDone);
    QTest::newRow("never holds still") << false << false << -1 << int(FileUtils::CopySourceMoving);
    // The bound copy must match the scanned size and time. Once the source has changed no further
    // try can match them, so this ends with a read error where the unbound row copies again.
    QTest::newRow("bound, moves once: tried at the next pass")
        << true << false << 1 << int(FileUtils::CopyReadError);
    QTest::newRow("bound, never holds still: said so")
        << true << false << -1 << int(FileUtils::CopySourceMoving);
    QTest::newRow("bound, may carry a later one: copied again")
        << true << true << 1 << int(FileUtils::CopyDone);
    QTest::newRow("bound, may carry, never holds still")
        << true << true << -1 << int(FileUtils::CopySourceMoving);
}

// A file written all the time (a log, a mail store, a virtual disk) moves
// under every copy. A copy is never put in place unlike every state the
// source had; one that may carry whatever version holds still is tried a
// few times within the pass, and one that still meets a moving source says
// so with a result of its own.
void TestFileUtils::sourceThatMovesUnderTheCopy()
{
    QFETCH(bool, bound);
    QFETCH(bool, mayCarry);
    QFETCH(int, moves);
    QFETCH(int, result);
    const QString src = root + QStringLiteral("/log.txt");
    const QString dst = root + QStringLiteral("/out/log.txt");
    writeFile(src, "line 0\n");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/out")));
    struct stat scanned;
    QCOMPARE(::stat(QFile::encodeName(src).constData(), &scanned), 0);
    // Left as constructed it binds the copy to nothing; filled in below, it names the one version
    // that may be copied.
    FileUtils::ExpectedSource expected;
    if (bound) {
        expected.size = qint64(scanned.st_size);
        expected.seconds = qint64(scanned.st_mtim.tv_sec);
        // The nanoseconds matter: the appends below usually fall within the same second as the
        // scan.
        expected.nsec = qint32(scanned.st_mtim.tv_nsec);
    }
    // Atomic because the copy's hook and the writer thread both append, and each line needs a
    // number of its own.
    std::atomic<int> line{0};
    auto append = [&src, &line] {
        QFile file(src);
        if (file.open(QIODevice::Append))
            file.write("line " + QByteArray::number(++line) + '\n');
    };
    // The change after the copy's last read, as many times as the row says,
    // and for a source written all the time a writer beside the copies.
    std::atomic<int> changed{0};
    // Runs within the copy after its last read, which is when a change is hardest to notice. With
    // moves = 3 the first three tries each meet a new line; at the fourth, changed is 3 and the
    // source stays as it is.
    coreTestKnobs().afterLastRead.set([&](const QString &source) {
        if (source == src && (moves < 0 || changed < moves)) {
            ++changed;
            append();
        }
    });
    // False for rows that count their changes, so their writer thread ends without having written
    // a line.
    std::atomic<bool> writing{moves < 0};
    std::thread writer([&] {
        while (writing) {
            append();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    FileUtils::ExpectedSource carried;
    const FileUtils::CopyResult copied = FileUtils::copy(
        src, dst, nullptr, FileUtils::ExistingTarget::Replace, expected, mayCarry ? &carried : nullptr);
    // The writer is stopped and joined before the first check. A failing QCOMPARE returns at once,
    // and destroying a thread that is still joinable would end the whole program.
    writing = false;
    writer.join();
    // The hook refers to locals of this function, so it must not outlive them. It is taken out
    // before a check can return early.
    coreTestKnobs().afterLastRead.set(nullptr);
    QCOMPARE(copied, FileUtils::CopyResult(result));
    QCOMPARE(temporaryFilesIn(root + QStringLiteral("/out")), QStringList());
    // Giving up must leave nothing at the destination, not even a partial copy. The rows that
    // never hold still end here, so the loop below never sees moves = -1.
    if (copied != FileUtils::CopyDone) {
        QVERIFY(!QFileInfo::exists(dst));
        return;
    }
    // The copy is the source as it stood once, and the whole of it.
    QByteArray wanted = "line 0\n";
    for (int i = 1; i <= moves; ++i)
        wanted += "line " + QByteArray::number(i) + '\n';
    QCOMPARE(readFile(dst), wanted);
    if (mayCarry) {
        // The caller records what was carried, so it must describe the later version: 14 bytes
        // after one move, not the 7 that were scanned.
        QCOMPARE(carried.size, qint64(wanted.size()));
        QCOMPARE(carried.seconds, QFileInfo(src).lastModified().toSecsSinceEpoch());
    }
}

void TestFileUtils::copyContent_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("oldDestination");
    QTest::newRow("empty file still gets a destination") << 0 << false;
    QTest::newRow("one byte") << 1 << false;
    // 3145728 + 12345 = 3158073 bytes, so the last block is not a full one.
    QTest::newRow("several blocks with a ragged end") << (3 << 20) + 12345 << false;
    // 1000 bytes over 50000: writing into the old file without cutting it would leave 49000 old
    // bytes at the end.
    QTest::newRow("replaces a longer old destination") << 1000 << true;
}

void TestFileUtils::copyContent()
{
    QFETCH(int, size);
    QFETCH(bool, oldDestination);
    const QString src = root + "/src.bin";
    const QString dst = root + "/out/dst.bin";
    const QByteArray content = pattern(size);
    writeFile(src, content);
    QVERIFY(::chmod(QFile::encodeName(src).constData(), 0750) == 0);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1500000000);
    // Stamped after the content is written, since writing would set the time to now.
    QCOMPARE(FileUtils::setModificationTime(src, stamp), 0);
    // The folder is needed in both cases, as copy() does not make it. writeFile() makes it on the
    // way; without an old file it is made by hand.
    if (oldDestination)
        writeFile(dst, QByteArray(50000, 'o'));
    else
        QDir().mkpath(root + "/out");

    // A flag that is present but not set must not change anything, as opposed to the null pointer
    // that other tests pass.
    const std::atomic<bool> abort(false);
    QCOMPARE(FileUtils::copy(src, dst, &abort), int(FileUtils::CopyDone));
    QCOMPARE(readFile(dst), content);
    QCOMPARE(QFileInfo(dst).lastModified().toSecsSinceEpoch(), stamp.toSecsSinceEpoch());
    // The owner's execute bit comes from the 0750 above; a newly made file would normally lack it.
    QCOMPARE(QFileInfo(dst).permissions() & QFileDevice::ExeOwner, QFileDevice::ExeOwner);
    QVERIFY(temporaryFilesIn(root + "/out").isEmpty());
}

void TestFileUtils::copyFailureKeepsOldDestination_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("result");
    QTest::newRow("missing source") << "missing.txt"
                                    << "dst.txt" << int(FileUtils::CopySourceError);
    QTest::newRow("folder as source") << "folder"
                                      << "dst.txt" << int(FileUtils::CopySourceError);
    // Reading this file at offset 0 fails with an I/O error.
    QTest::newRow("source read fails") << "/proc/self/mem"
                                       << "dst.txt" << int(FileUtils::CopyReadError);
    // The source is fine, but copy() does not make parent folders, so the temporary file has
    // nowhere to be opened.
    QTest::newRow("destination folder missing") << "src.txt"
                                                << "nowhere/dst.txt" << int(FileUtils::CopyOpenError);
    // The folder around the target exists, so the copy can be opened and written. What fails is
    // putting it in the place of a folder, hence another result than in the row above.
    QTest::newRow("folder stands at the destination") << "src.txt"
                                                      << "folder" << int(FileUtils::CopyWriteError);
}

void TestFileUtils::copyFailureKeepsOldDestination()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(int, result);
    writeFile(root + "/src.txt", "new content");
    writeFile(root + "/folder/inside.txt", "kept");
    const QString dst = root + "/" + destination;
    // No old file for the row with the missing folder, because writeFile() would make that folder
    // and the failure would not happen.
    if (!destination.contains('/') && destination != "folder")
        writeFile(dst, "old content");
    // Absolute sources are taken as they are, the others lie below root.
    const QString src = source.startsWith('/') ? source : root + "/" + source;

    QCOMPARE(FileUtils::copy(src, dst, nullptr), result);
    // Each destination is checked for what it held before: the folder for its file, a plain name
    // for the old content. Below the missing folder there is nothing to compare.
    if (destination == "folder")
        QCOMPARE(readFile(dst + "/inside.txt"), QByteArray("kept"));
    else if (!destination.contains('/'))
        QCOMPARE(readFile(dst), QByteArray("old content"));
    QVERIFY(temporaryFilesIn(root).isEmpty());
}

void TestFileUtils::copyOntoFullFileSystemKeepsOldDestination()
{
    // Mounting may not be permitted where the test runs; the test is then skipped, not failed.
    ScopedTmpfs tmpfs(root + "/small", 256 * 1024);
    if (!tmpfs.isMounted())
        QSKIP(qPrintable(tmpfs.error()));
    const QString dst = tmpfs.path() + "/dst.bin";
    // Written before the file system is filled, while there is still room for it.
    writeFile(dst, "old content");
    // 200 KiB would fit into the empty 256 KiB, so it is the filler that makes the copy fail.
    writeFile(root + "/src.bin", pattern(200 * 1024));
    QVERIFY(fillFileSystem(tmpfs.path() + "/filler"));

    QCOMPARE(FileUtils::copy(root + "/src.bin", dst, nullptr), int(FileUtils::CopyWriteError));
    QCOMPARE(readFile(dst), QByteArray("old content"));
    QVERIFY(temporaryFilesIn(tmpfs.path()).isEmpty());
}

void TestFileUtils::copyPastSizeLimitKeepsOldDestination()
{
    const QString dst = root + "/dst.bin";
    writeFile(dst, "old content");
    // Made before the limit is set, as 300 KiB would run into the 64 KiB limit itself.
    writeFile(root + "/src.bin", pattern(300 * 1024));
    int result = -1;
    {
        // The limit lasts to the end of this block. The result is carried out in a variable and
        // compared once the limit is gone.
        ScopedFileSizeLimit limit(64 * 1024);
        QVERIFY(limit.isActive());
        result = FileUtils::copy(root + "/src.bin", dst, nullptr);
    }
    // Told apart from other write errors: copying it again meets the same limit.
    QCOMPARE(result, int(FileUtils::CopyTooLarge));
    QCOMPARE(readFile(dst), QByteArray("old content"));
    QVERIFY(temporaryFilesIn(root).isEmpty());
}

void TestFileUtils::abortedCopy_data()
{
    QTest::addColumn<bool>("oldDestination");
    QTest::addColumn<int>("size");
    QTest::newRow("old destination stays") << true << 100000;
    QTest::newRow("no destination appears") << false << 100000;
    // With no bytes to copy, a flag looked at only between blocks might never be seen.
    QTest::newRow("empty source also aborts") << false << 0;
}

void TestFileUtils::abortedCopy()
{
    QFETCH(bool, oldDestination);
    QFETCH(int, size);
    const QString dst = root + "/dst.bin";
    writeFile(root + "/src.bin", pattern(size));
    if (oldDestination)
        writeFile(dst, "old content");
    // Set before the call, so copy() has to notice it without any help from timing.
    const std::atomic<bool> abort(true);

    QCOMPARE(FileUtils::copy(root + "/src.bin", dst, &abort), int(FileUtils::CopyAborted));
    if (oldDestination)
        QCOMPARE(readFile(dst), QByteArray("old content"));
    else
        QVERIFY(!QFileInfo::exists(dst));
    QVERIFY(temporaryFilesIn(root).isEmpty());
}

void TestFileUtils::copyRecreatesLink()
{
    writeFile(root + "/src/data/target.txt", "target");
    QVERIFY(QDir().mkpath(root + "/dst/data"));
    // Same relative path but other content than on the source side, so reading through the copied
    // link tells which tree it points into.
    writeFile(root + "/dst/data/target.txt", "the destination's own target");
    const QString link = root + "/src/link";
    QVERIFY(FileUtils::createSymLink(link, "data/target.txt"));
    QCOMPARE(FileUtils::setModificationTime(link, QDateTime::fromSecsSinceEpoch(1400000000)), 0);
    writeFile(root + "/dst/link", "a file that the link replaces");

    // The abort flag does not stop a link copy.
    const std::atomic<bool> abort(true);
    QCOMPARE(FileUtils::copy(link, root + "/dst/link", &abort), int(FileUtils::CopyDone));
    QString target;
    QVERIFY(FileUtils::readSymLink(root + "/dst/link", target));
    // The text of the link is carried unchanged; made absolute, it would lead back into the source
    // tree.
    QCOMPARE(target, QString("data/target.txt"));
    QCOMPARE(readFile(root + "/dst/link"), QByteArray("the destination's own target"));
    // The link's own time, which needs a call that does not follow links: the target keeps a
    // different time.
    QCOMPARE(linkOwnSeconds(root + "/dst/link"), qint64(1400000000));
    QVERIFY(temporaryFilesIn(root + "/dst").isEmpty());
}

void TestFileUtils::copyKeepsModeAndNanoseconds_data()
{
    QTest::addColumn<bool>("oldDestination");
    QTest::addColumn<bool>("link");
    QTest::newRow("to a free name") << false << false;
    QTest::newRow("over an old file") << true << false;
    QTest::newRow("a link keeps its own time") << false << true;
}

void TestFileUtils::copyKeepsModeAndNanoseconds()
{
    QFETCH(bool, oldDestination);
    QFETCH(bool, link);
    const QString src = root + "/src.sh";
    const QString dst = root + "/dst.sh";
    // Present in both kinds of row; for a link it is what src points at, and it holds the same
    // content.
    writeFile(root + "/target", "#!/bin/sh\n");
    if (link)
        QVERIFY(FileUtils::createSymLink(src, "target"));
    else
        writeFile(src, "#!/bin/sh\n");
    QVERIFY(::chmod(QFile::encodeName(root + "/target").constData(), 0775) == 0);
    // Skipped for a link, since chmod follows links and would only reach the target again.
    QVERIFY(link || ::chmod(QFile::encodeName(src).constData(), 0775) == 0);
    if (oldDestination)
        writeFile(dst, "old");
    const struct timespec times[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
    // Both access and modification time get a part below the second. NOFOLLOW stamps src itself
    // when it is a link.
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(src).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);

    // A strict umask would strip the group's bits from a plain open().
    const mode_t previous = ::umask(077);
    // Kept in a variable so that the old umask is back before a check can return; otherwise the
    // tests that follow would run with 077.
    const int result = FileUtils::copy(src, dst, nullptr);
    ::umask(previous);
    QCOMPARE(result, int(FileUtils::CopyDone));
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(dst).constData(), &st) == 0);
    QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1500000000));
    QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(123456789));
    // All twelve mode bits are compared: with the umask in force a plain open would leave 0700 of
    // the 0775. Links are left out, as Linux gives them no mode of their own.
    if (!link)
        QCOMPARE(st.st_mode & 07777, mode_t(0775));
}

void TestFileUtils::copyNeverReplacesWhenAskedToKeep()
{
    writeFile(root + "/src.txt", "incoming");
    writeFile(root + "/taken.txt", "an earlier conflict copy");
    QVERIFY(FileUtils::createSymLink(root + "/link", "src.txt"));
    // A test for existence that follows links would call this name free. It is taken by the link
    // itself and must not be overwritten.
    QVERIFY(FileUtils::createSymLink(root + "/dangling", "nothing-here"));
    const auto keep = FileUtils::ExistingTarget::Keep;

    // A regular file and a link are both tried, as a link is made rather than written, and each
    // must respect a name that is taken.
    for (const QString &from : {QString("src.txt"), QString("link")}) {
        QCOMPARE(FileUtils::copy(root + "/" + from, root + "/taken.txt", nullptr, keep),
                 int(FileUtils::CopyOpenError));
        QCOMPARE(readFile(root + "/taken.txt"), QByteArray("an earlier conflict copy"));
        QCOMPARE(FileUtils::copy(root + "/" + from, root + "/dangling", nullptr, keep),
                 int(FileUtils::CopyOpenError));
        QVERIFY(QFileInfo(root + "/dangling").isSymLink());
        // A free name still works with Keep, so the refusals above are due to the name being
        // taken.
        QCOMPARE(FileUtils::copy(root + "/" + from, root + "/free-" + from, nullptr, keep),
                 int(FileUtils::CopyDone));
    }
    QCOMPARE(readFile(root + "/free-src.txt"), QByteArray("incoming"));
    QVERIFY(QFileInfo(root + "/free-link").isSymLink());
    QVERIFY(temporaryFilesIn(root).isEmpty());
}

void TestFileUtils::copyReplacesOnlyWhatTheCheckAccepts()
{
    // The check sees the target as it stands at the moment of the
    // replacement: refused, the target stays and no temporary is left.
    writeFile(root + "/src.txt", "incoming");
    QVERIFY(FileUtils::createSymLink(root + "/link", "src.txt"));
    // copyAt() takes the open folder and a name in it, not a path. This local hides the member dir
    // for the rest of the test.
    const int dir = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(dir >= 0);
    const auto replace = FileUtils::ExistingTarget::Replace;
    for (const QString &from : {QString("src.txt"), QString("link")}) {
        writeFile(root + "/target.txt", "edited meanwhile");
        // Stays -1 if the check is never called, which the size comparison below would show.
        qint64 seenSize = -1;
        const FileUtils::ReplaceCheck refuse = [&seenSize](const struct stat &st) {
            seenSize = st.st_size;
            return false;
        };
        QCOMPARE(FileUtils::copyAt(root + "/" + from, dir, "target.txt", nullptr, replace, refuse),
                 int(FileUtils::CopyOpenError));
        // "edited meanwhile" has 16 bytes and "incoming" has 8, so the check was given the target
        // and not the source.
        QCOMPARE(seenSize, qint64(16));
        QCOMPARE(readFile(root + "/target.txt"), QByteArray("edited meanwhile"));
        QVERIFY(temporaryFilesIn(root).isEmpty());
        QCOMPARE(FileUtils::copyAt(root + "/" + from, dir, "target.txt", nullptr, replace,
                                   [](const struct stat &) { return true; }),
                 int(FileUtils::CopyDone));
        QCOMPARE(FileUtils::isSymLink(root + "/target.txt"), from == "link");
        // Removes the entry itself, so a link is not left behind for a later writeFile() to write
        // through into src.txt.
        QVERIFY(QFile::remove(root + "/target.txt"));
    }
    ::close(dir);
}

void TestFileUtils::moveReplacesFileAndMakesParents()
{
    writeFile(root + "/a.txt", "moving");
    // writeFile() also makes deep/er, so this first move replaces a file in a folder that exists;
    // the second one below has to make its parents.
    writeFile(root + "/deep/er/b.txt", "replaced");
    QVERIFY(FileUtils::move(root + "/a.txt", root + "/deep/er/b.txt"));
    QCOMPARE(readFile(root + "/deep/er/b.txt"), QByteArray("moving"));
    QVERIFY(!QFileInfo::exists(root + "/a.txt"));

    writeFile(root + "/c.txt", "to new folders");
    QVERIFY(FileUtils::move(root + "/c.txt", root + "/new/folders/c.txt"));
    QCOMPARE(readFile(root + "/new/folders/c.txt"), QByteArray("to new folders"));
}

void TestFileUtils::moveNeverReplacesFolder()
{
    writeFile(root + "/a.txt", "moving");
    writeFile(root + "/tree/sub/keep.txt", "keep");
    // Refusing is not enough: the folder's content and the source must both still be there
    // afterwards.
    QVERIFY(!FileUtils::move(root + "/a.txt", root + "/tree"));
    QCOMPARE(readFile(root + "/tree/sub/keep.txt"), QByteArray("keep"));
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("moving"));

    // An empty folder is the tempting case, since removing it first would succeed. It has to be
    // refused as well.
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(!FileUtils::move(root + "/a.txt", root + "/empty"));
    QVERIFY(QFileInfo(root + "/empty").isDir());
}

void TestFileUtils::moveTakesLinkItself()
{
    writeFile(root + "/target.txt", "target");
    QVERIFY(FileUtils::createSymLink(root + "/link", "target.txt"));
    QVERIFY(FileUtils::move(root + "/link", root + "/moved/link"));
    // Asks for the link, not for existence: the target is still there, but the moved link looks
    // for target.txt in its new folder and dangles, so exists() would say no for it.
    QVERIFY(!QFileInfo(root + "/link").isSymLink());
    QVERIFY(QFileInfo(root + "/moved/link").isSymLink());
    QCOMPARE(readFile(root + "/target.txt"), QByteArray("target"));
}

void TestFileUtils::moveAcrossFileSystems()
{
    // A file system of its own, because rename cannot cross from one to another. The move then has
    // to copy the entry and remove the original.
    ScopedTmpfs tmpfs(root + "/other", 1024 * 1024);
    if (!tmpfs.isMounted())
        QSKIP(qPrintable(tmpfs.error()));
    writeFile(root + "/a.txt", "across");
    QCOMPARE(FileUtils::setModificationTime(root + "/a.txt", QDateTime::fromSecsSinceEpoch(1450000000)), 0);
    writeFile(tmpfs.path() + "/sub/a.txt", "replaced");
    QVERIFY(FileUtils::createSymLink(root + "/link", "a.txt"));

    QVERIFY(FileUtils::move(root + "/a.txt", tmpfs.path() + "/sub/a.txt"));
    QCOMPARE(readFile(tmpfs.path() + "/sub/a.txt"), QByteArray("across"));
    // A copy would normally have a new time, so the old one must be stamped on it.
    QCOMPARE(FileUtils::lastModified(tmpfs.path() + "/sub/a.txt").toSecsSinceEpoch(), qint64(1450000000));
    QVERIFY(!QFileInfo::exists(root + "/a.txt"));
    // The link crosses as a link; following it would leave a regular file with the content of
    // a.txt.
    QVERIFY(FileUtils::move(root + "/link", tmpfs.path() + "/link"));
    QVERIFY(QFileInfo(tmpfs.path() + "/link").isSymLink());
    QVERIFY(!QFileInfo(root + "/link").isSymLink());
    QVERIFY(temporaryFilesIn(tmpfs.path() + "/sub").isEmpty());
}

void TestFileUtils::conflictName_data()
{
    // Built from the same user and host as the code under test uses, so the expectation holds on
    // any machine.
    const QString marker = QString("(conflicted copy of %1@%2)").arg(currentUserName(), localHostName());
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // The marker goes before the first dot, not the last, so a double suffix such as .final.txt
    // stays in one piece.
    QTest::newRow("suffix from the first dot") << "docs/report.final.txt"
                                               << "docs/report" + marker + ".final.txt";
    QTest::newRow("no dot") << "README"
                            << "README" + marker;
    // The first dot is the first character, so nothing comes before the marker and the whole old
    // name becomes the suffix.
    QTest::newRow("dot file") << ".profile" << marker + ".profile";
    QTest::newRow("plain name in a folder") << "a/b"
                                            << "a/b" + marker;
    // The dot in v1.2 must not count: the search for the suffix is limited to the last part of the
    // path.
    QTest::newRow("dot in the folder only") << "v1.2/notes"
                                            << "v1.2/notes" + marker;
}

void TestFileUtils::conflictName()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // The same answer in three ways of asking: a relative path alone, one with its root, and an
    // absolute path. No copy exists yet, so no number is added.
    QCOMPARE(FileUtils::genConflictName(path), expected);
    QCOMPARE(FileUtils::genConflictName(path, root), expected);
    QCOMPARE(FileUtils::genConflictName(root + "/" + path), root + "/" + expected);
}

void TestFileUtils::repeatedConflictGetsFreshName()
{
    const QString marker = QString("(conflicted copy of %1@%2)").arg(currentUserName(), localHostName());
    writeFile(root + "/docs/report.txt", "third version");
    writeFile(root + "/docs/report" + marker + ".txt", "first loser");

    // The plain marker name is taken by the first loser, so counting starts at 2.
    const QString second = FileUtils::genConflictName("docs/report.txt", root);
    QCOMPARE(second, "docs/report" + marker + " (2).txt");
    // The rename takes the name just generated. With the plain one and (2) both in use the next
    // call has to answer (3).
    QVERIFY(FileUtils::rename(root + "/docs/report.txt", root + "/" + second));
    writeFile(root + "/docs/report.txt", "fourth version");
    QCOMPARE(FileUtils::genConflictName(root + "/docs/report.txt"),
             root + "/docs/report" + marker + " (3).txt");
    QCOMPARE(readFile(root + "/docs/report" + marker + ".txt"), QByteArray("first loser"));

    // Remote sides answer through their own test.
    const QSet<QString> taken{"x" + marker, "x" + marker + " (2)"};
    // The callback says whether a name is taken. It is asked until it denies one: the first two
    // are in the set, so (3) is the answer.
    QCOMPARE(FileUtils::genConflictName("x", [&taken](const QString &name) { return taken.contains(name); }),
             "x" + marker + " (3)");
}

void TestFileUtils::conflictNameFitsInOneName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("keptSuffix");
    // 240 + 4 = 244 bytes, which is a valid name by itself but has no room for the marker, so the
    // part before the suffix must be shortened.
    QTest::newRow("long name part") << QString(240, 'n') + ".txt"
                                    << ".txt";
    // 124 characters but 244 bytes in UTF-8: a limit counted in characters would let the name grow
    // too long.
    QTest::newRow("long name of two-byte letters") << QString(120, QChar(0xe9)) + ".doc"
                                                   << ".doc";
    // 60 characters of four bytes each, stored as 120 UTF-16 units. Cutting at any unit could
    // split a pair.
    QTest::newRow("letters outside the basic plane")
        << QString::fromUcs4(std::u32string(60, U'\U0001F600').c_str()) + ".md"
        << ".md";
    // The suffix runs from the first dot and so is the whole name of 251 bytes. It cannot be kept
    // entire, hence no suffix is expected.
    QTest::newRow("long suffix of a dot file") << "." + QString(250, 's') << "";
}

// A conflict copy whose name does not fit would be retried on every pass.
void TestFileUtils::conflictNameFitsInOneName()
{
    QFETCH(QString, name);
    QFETCH(QString, keptSuffix);
    // Makes the sub folder with one file in it, under a shortened name. That file is the first of
    // the four counted at the end.
    writeFile(root + "/sub/" + name.left(200), "x");
    // Three rounds, because the number added from the second copy on needs room as well and must
    // survive the shortening.
    for (int copies = 0; copies < 3; ++copies) {
        const QString conflict = FileUtils::genConflictName("sub/" + name, root);
        QVERIFY(conflict.startsWith("sub/"));
        const QString last = conflict.mid(4);
        // The limit of 255 holds for the encoded bytes of one path component, so the folder is cut
        // off first.
        QVERIFY2(QFile::encodeName(last).size() <= 255, qPrintable(last));
        QVERIFY(FileUtils::isConflictCopyName(conflict));
        QVERIFY(last.endsWith(keptSuffix));
        // A high surrogate at the end would be half a character that lost its other half to the
        // cut.
        QVERIFY(!last.isEmpty() && !last.at(last.size() - 1).isHighSurrogate());
        // It can be made, and the next conflict gets a name of its own.
        writeFile(root + "/" + conflict, "copy");
        QCOMPARE(readFile(root + "/" + conflict), QByteArray("copy"));
    }
    // One file from the start and three copies. If two rounds had been given the same name, there
    // would be fewer.
    QCOMPARE(QDir(root + "/sub").entryList(QDir::Files | QDir::Hidden).size(), 4);
}

void TestFileUtils::conflictNameFreeOnEverySide()
{
    const QString marker = QString("(conflicted copy of %1@%2)").arg(currentUserName(), localHostName());
    const QString other = dir.path() + "/" + generateId();
    // A copy left on the other side (by a pass killed after its rename, or
    // made by hand) must not be met by this side's copy.
    writeFile(other + "/docs/a" + marker + ".txt", "the other side's copy");
    writeFile(root + "/docs/a" + marker + " (2).txt", "this side's copy");
    // The plain marker name is taken on the other side and (2) on this one, so (3) is the first
    // that is free on both.
    QCOMPARE(FileUtils::genConflictName("docs/a.txt", QStringList{root, other}),
             "docs/a" + marker + " (3).txt");
    // Asked about this side alone, the plain name is free and is chosen, although (2) exists: a
    // gap is used and not skipped.
    QCOMPARE(FileUtils::genConflictName("docs/a.txt", QStringList{root}), "docs/a" + marker + ".txt");
}

void TestFileUtils::conflictCopyNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isCopy");
    QTest::newRow("ours") << FileUtils::genConflictName("d/report.txt") << true;
    // Recognised by its form, for any user and host, since copies made on other machines arrive
    // here too.
    QTest::newRow("numbered") << "d/report(conflicted copy of ann@desk) (2).txt" << true;
    QTest::newRow("another user and computer") << "x(conflicted copy of bob@laptop)" << true;
    QTest::newRow("plain file") << "d/report.txt" << false;
    // Only the last part of the path counts; a file in a folder with such a name is no conflict
    // copy.
    QTest::newRow("marker only in the folder") << "(conflicted copy of a@b)/report.txt" << false;
    // Without the host and the closing bracket the marker is incomplete and must not match.
    QTest::newRow("marker cut short") << "report(conflicted copy of ann.txt" << false;
}

void TestFileUtils::conflictCopyNames()
{
    QFETCH(QString, path);
    QFETCH(bool, isCopy);
    QCOMPARE(FileUtils::isConflictCopyName(path), isCopy);
}

void TestFileUtils::mkPathChecksWhatStandsInTheWay_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<bool>("made");
    // The entry that the error has to name, relative to root; empty where the call succeeds.
    QTest::addColumn<QString>("clash");
    QTest::newRow("new folders") << "new/deeper/folders" << true << "";
    QTest::newRow("folder that exists") << "folder" << true << "";
    // Links to folders are followed here, unlike in makeFolderBelow(), which refuses them below
    // its root.
    QTest::newRow("through a link to a folder") << "to-folder/inside" << true << "";
    QTest::newRow("file at the end") << "file.txt" << false << "file.txt";
    // The error names the file and not the full path asked for, so the user learns what to move
    // away.
    QTest::newRow("file on the way") << "file.txt/sub" << false << "file.txt";
    QTest::newRow("dangling link on the way") << "dangling/sub" << false << "dangling";
    QTest::newRow("link to a file") << "to-file" << false << "to-file";
}

void TestFileUtils::mkPathChecksWhatStandsInTheWay()
{
    QFETCH(QString, make);
    QFETCH(bool, made);
    QFETCH(QString, clash);
    writeFile(root + "/file.txt", "a file");
    QVERIFY(QDir().mkpath(root + "/folder"));
    QVERIFY(FileUtils::createSymLink(root + "/to-folder", "folder"));
    QVERIFY(FileUtils::createSymLink(root + "/to-file", "file.txt"));
    QVERIFY(FileUtils::createSymLink(root + "/dangling", "nothing-here"));

    QString error;
    QCOMPARE(FileUtils::mkPath(root + "/" + make, &error), made);
    // QFileInfo follows links, so the row through to-folder finds its new folder as well.
    QCOMPARE(QFileInfo(root + "/" + make).isDir(), made);
    if (!made) {
        QVERIFY2(error.contains("a file stands where the folder " + root + "/" + clash), qPrintable(error));
        QCOMPARE(readFile(root + "/file.txt"), QByteArray("a file"));
        // Making the missing target of the dangling link would also clear the way, but at a place
        // nobody asked for.
        QVERIFY(!QFileInfo::exists(root + "/nothing-here"));
    }
}

void TestFileUtils::sweepRemovesOnlyLeftovers()
{
    // The id of a process that has ended.
    const pid_t gone = ::fork();
    // The child leaves with _exit, so it runs none of the cleanup that belongs to the test
    // process.
    if (gone == 0)
        ::_exit(0);
    QVERIFY(gone > 0);
    // Until it has been waited for, an ended child still holds its id and would look like a living
    // process.
    QCOMPARE(::waitpid(gone, nullptr, 0), gone);
    // The process id fills the upper 32 bits of 16 hex digits: id 0x1234 gives 000012340000abcd.
    // The lower half is the same for every name here.
    auto named = [](quint64 pid, const QString &finalName) {
        return TemporaryCopyPrefix + QString("%1-").arg((pid << 32) | 0xabcdu, 16, 16, QLatin1Char('0')) +
               finalName;
    };
    const QString outside = dir.path() + "/" + generateId();
    const QStringList leftovers{named(quint64(gone), "a.txt"), "sub/" + named(quint64(gone), "b.txt"),
                                ".TRASHBIN/1/" + named(quint64(gone), "c.txt"),
                                // Names of older versions carry random digits there.
                                named(0xfedcba98u, "d.txt")};
    // What must stay: a temporary of this process, one of its parent, which is still running, a
    // plain file, and a name that has the prefix but no id to judge it by.
    const QStringList kept{temporaryCopyName("mine.txt"), named(quint64(::getppid()), "parents.txt"),
                           "sub/plain.txt", TemporaryCopyPrefix + "no-id.txt"};
    for (const QString &rel : leftovers + kept)
        writeFile(root + "/" + rel, "x");
    writeFile(outside + "/" + named(quint64(gone), "outside.txt"), "x");
    // Behind this link lies a leftover that would qualify by its name, so it goes missing if the
    // sweep follows links.
    QVERIFY(FileUtils::createSymLink(root + "/link", outside));

    QStringList removed;
    QCOMPARE(FileUtils::sweepTemporaries(root, &removed), leftovers.size());
    for (const QString &rel : leftovers)
        QVERIFY2(removed.contains(root + "/" + rel) && !QFileInfo::exists(root + "/" + rel), qPrintable(rel));
    for (const QString &rel : kept)
        QVERIFY2(QFileInfo::exists(root + "/" + rel), qPrintable(rel));
    QVERIFY(QFileInfo::exists(outside + "/" + named(quint64(gone), "outside.txt")));
    // A second sweep finds nothing, so the first removed everything it counted.
    QCOMPARE(FileUtils::sweepTemporaries(root), 0);
}

// Temporaries name their writer by its id and a check of that process: a
// leftover whose id another process has now (ids come round fast on a busy
// machine) was kept for as long as that process ran, and one with this
// process's id for ever.
void TestFileUtils::leftoversAreToldByTheirWritersCheck()
{
    quint32 ours = 0;
    quint32 parents = 0;
    if (!temporaryWriterCheck(quint32(::getpid()), &ours) ||
        !temporaryWriterCheck(quint32(::getppid()), &parents))
        QSKIP("/proc does not tell the start time of processes here");
    // This form has three fields of eight hex digits: process id, check and a last part that is
    // fixed here. Id 0x1234 with check 0xab gives 00001234000000ab00001234.
    auto named = [](quint32 pid, quint32 check, const QString &finalName) {
        return TemporaryCopyPrefix +
               QString("%1%2%3-")
                   .arg(pid, 8, 16, QLatin1Char('0'))
                   .arg(check, 8, 16, QLatin1Char('0'))
                   .arg(0x1234u, 8, 16, QLatin1Char('0')) +
               finalName;
    };
    // Flipping one bit gives a check that is sure to differ from the real one, whatever its value.
    // The last id is beyond the highest that Linux hands out, so no process can have it.
    const QStringList leftovers{named(quint32(::getppid()), parents ^ 1u, "reused-id.txt"),
                                named(quint32(::getpid()), ours ^ 1u, "own-id-earlier.txt"),
                                named(0x7ffffff0u, 0, "gone.txt")};
    // The same ids as above but with their true checks: it is the check alone that decides between
    // keeping and removing.
    const QStringList kept{named(quint32(::getppid()), parents, "parents.txt"), temporaryCopyName("mine.txt"),
                           named(quint32(::getpid()), ours, "mine-too.txt")};
    for (const QString &name : leftovers + kept)
        writeFile(root + "/" + name, "x");
    QStringList removed;
    QCOMPARE(FileUtils::sweepTemporaries(root, &removed), leftovers.size());
    for (const QString &name : leftovers)
        QVERIFY2(!QFileInfo::exists(root + "/" + name), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(root + "/" + name), qPrintable(name));
}

// A final name of 224-255 bytes made a temporary name past the 255 a file
// system holds, so such a file was never copied.
void TestFileUtils::temporaryNamesFitWhateverTheFinalName()
{
    // In bytes the long names are 255, 85 * 3 = 255, 244 and 63 * 4 = 252, so adding a prefix and
    // an id passes 255 for each. The fourth is built from 63 placeholders, each replaced by a
    // whole character.
    for (const QString &finalName :
         {QString(255, QLatin1Char('n')), QString(85, QChar(0x6587)), QString(240, QLatin1Char('x')) + ".txt",
          QString(63, QChar(0xD83D)).replace(QChar(0xD83D), QStringLiteral("\U0001F600")),
          QStringLiteral("short.txt")}) {
        const QString temporary = temporaryCopyName(finalName);
        QVERIFY2(QFile::encodeName(temporary).size() <= 255, qPrintable(temporary));
        QVERIFY(isTemporaryCopyName(temporary));
        // Never half a character.
        QCOMPARE(QString::fromUtf8(QFile::encodeName(temporary)), temporary);
        writeFile(root + "/" + temporary, "x");
        QVERIFY2(QFileInfo::exists(root + "/" + temporary), qPrintable(temporary));
        // Shortening may cost part of the final name but never the writer's id, or the sweep could
        // not tell whose file it is.
        TemporaryWriter writer;
        QVERIFY(temporaryCopyWriter(temporary, &writer));
        QCOMPARE(writer.pid, quint32(::getpid()));
        // The writer is this running process, so the file is not a leftover yet.
        QVERIFY(!FileUtils::isLeftoverTemporary(root + "/" + temporary));
    }
}

void TestFileUtils::sweepNeverLeavesTheRoot()
{
    // While a folder of the trash keeps trading places with a link to a
    // folder outside holding leftovers of the same names, the sweep runs
    // again and again: not one file outside may go.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    QVERIFY(gone > 0);
    QCOMPARE(::waitpid(gone, nullptr, 0), gone);
    QStringList names;
    // Names of an ended process, so that the sweep wants to remove every one of them wherever it
    // meets it.
    for (int i = 0; i < 100; ++i)
        names << TemporaryCopyPrefix +
                     QString("%1-f%2.txt").arg(quint64(gone) << 32, 16, 16, QLatin1Char('0')).arg(i);
    const QString outside = dir.path() + "/" + generateId();
    for (const QString &name : names)
        writeFile(outside + "/target/" + name, "outside");
    QVERIFY(FileUtils::createSymLink(outside + "/link", outside + "/target"));
    const QString folder = root + "/.TRASHBIN/1/d";
    QVERIFY(QDir().mkpath(folder));
    // The real folder, wherever the swaps put it.
    const int real = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(real >= 0);
    // From here on the path d leads to the real folder at one moment and to the link at the next,
    // also between two steps of a single sweep.
    SwapLoop swap(folder, outside + "/link");
    QElapsedTimer clock;
    clock.start();
    // Ends after 300 rounds or five seconds, whichever comes first, so a slow machine does not
    // hold up the run.
    for (int round = 0; round < 300 && clock.elapsed() < 5000; ++round) {
        // Sweeps that met the real folder have emptied it. Filling it again gives the next one
        // something to remove, and so time in which a swap can hit it.
        for (const QString &name : names)
            ::close(::openat(real, QFile::encodeName(name).constData(), O_WRONLY | O_CREAT, 0644));
        FileUtils::sweepTemporaries(root);
    }
    swap.stop();
    ::close(real);
    // Without a single swap the test would have shown nothing.
    QVERIFY(swap.swaps() > 0);
    QVERIFY(FileUtils::isSymLink(outside + "/link"));
    // Comparing the content also catches a file that was removed and made again empty.
    for (const QString &name : names)
        QVERIFY2(readFile(outside + "/target/" + name) == "outside", qPrintable(name));
}

void TestFileUtils::makeFolderBelowNeverMakesTheRoot_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("rel");
    QTest::addColumn<bool>("made");
    QTest::newRow("new folders below the root") << "side"
                                                << "a/b/c" << true;
    QTest::newRow("root reached through a link") << "side-link"
                                                 << "a/b" << true;
    // An unmounted volume leaves its root missing: nothing is made there.
    QTest::newRow("missing root") << "gone/side"
                                  << "a" << false;
    // The link leads to a folder within the same root and is refused all the same: below the root
    // no link is followed, wherever it goes.
    QTest::newRow("below a link to a folder inside") << "side"
                                                     << "inner/new" << false;
    QTest::newRow("a link at the folder itself") << "side"
                                                 << "inner" << false;
    QTest::newRow("file in the way") << "side"
                                     << "file.txt/new" << false;
    QTest::newRow("unsafe key") << "side"
                                << "../escape" << false;
}

void TestFileUtils::makeFolderBelowNeverMakesTheRoot()
{
    // The column hides the member of the same name, hence this->root for the test's own folder
    // below.
    QFETCH(QString, root);
    QFETCH(QString, rel);
    QFETCH(bool, made);
    QVERIFY(QDir().mkpath(this->root + "/side/real"));
    writeFile(this->root + "/side/file.txt", "a file");
    QVERIFY(FileUtils::createSymLink(this->root + "/side/inner", "real"));
    QVERIFY(FileUtils::createSymLink(this->root + "/side-link", "side"));

    QString error;
    QCOMPARE(FileUtils::makeFolderBelow(this->root + "/" + root, rel, &error), made);
    // A refusal must come with a reason for the user.
    QVERIFY(made || !error.isEmpty());
    const QFileInfo result(this->root + "/" + root + "/" + rel);
    // isDir() follows links and would be true for the row that ends at inner, so the link is
    // excluded explicitly.
    QCOMPARE(result.isDir() && !result.isSymLink(), made);
    QVERIFY(!QFileInfo::exists(this->root + "/gone"));
    // Where the rows with inner/new and ../escape would have made their folders, had the link or
    // the key been followed.
    QVERIFY(!QFileInfo::exists(this->root + "/side/real/new"));
    QVERIFY(!QFileInfo::exists(this->root + "/escape"));
}

void TestFileUtils::namesThatCannotBeCarried()
{
    // Takes the raw bytes of a name, before any decoding. These two bytes are one letter in valid
    // UTF-8.
    QVERIFY(FileUtils::isCarriableName("caf\xc3\xa9.txt"));
    QVERIFY(FileUtils::isCarriableName("plain.txt"));
    // Latin-1 bytes that are no UTF-8: two such names would become one key.
    QVERIFY(!FileUtils::isCarriableName("caf\xe9.txt"));
    QVERIFY(!FileUtils::isCarriableName("caf\xe8.txt"));
    // An empty name is refused too, though it holds no invalid byte.
    QVERIFY(!FileUtils::isCarriableName(QByteArray()));
}

void TestFileUtils::modificationTimeOnEntryItself()
{
    writeFile(root + "/target.txt", "target");
    const QDateTime targetTime = QDateTime::fromSecsSinceEpoch(1300000000);
    QCOMPARE(FileUtils::setModificationTime(root + "/target.txt", targetTime), 0);
    QVERIFY(FileUtils::createSymLink(root + "/link", "target.txt"));

    const QDateTime linkTime = QDateTime::fromSecsSinceEpoch(1600000123);
    QCOMPARE(FileUtils::setModificationTime(root + "/link", linkTime), 0);
    QCOMPARE(FileUtils::lastModified(root + "/link"), linkTime);
    // Had the stamp gone through the link, the target would now carry the link's time.
    QCOMPARE(QFileInfo(root + "/target.txt").lastModified(), targetTime);

    // Sub-second parts of the wanted time are dropped; whole seconds compare equal.
    QCOMPARE(
        FileUtils::setModificationTime(root + "/target.txt", QDateTime::fromMSecsSinceEpoch(1300000000999)),
        0);
    // 1300000000999 milliseconds become 1300000000 seconds: cut off, not rounded up to the next
    // one.
    QCOMPARE(FileUtils::lastModified(root + "/target.txt").toSecsSinceEpoch(), qint64(1300000000));

    // A missing path gives -1, where success gives 0.
    QCOMPARE(FileUtils::setModificationTime(root + "/missing", linkTime), -1);
}

void TestFileUtils::invalidTimeIsNeverStamped()
{
    writeFile(root + "/a.txt", "a");
    const QDateTime before = QDateTime::fromSecsSinceEpoch(1234567890);
    QCOMPARE(FileUtils::setModificationTime(root + "/a.txt", before), 0);
    // Refused with the same -1 as a missing file. The old time must still stand afterwards, which
    // the last check makes sure of.
    QCOMPARE(FileUtils::setModificationTime(root + "/a.txt", QDateTime()), -1);
    QCOMPARE(FileUtils::setFileTime(root + "/a.txt", QDateTime(), 0), -1);
    QCOMPARE(FileUtils::lastModified(root + "/a.txt"), before);
}

void TestFileUtils::removeTreeDoesNotFollowLinks()
{
    writeFile(root + "/outside/precious.txt", "precious");
    // If hidden entries were overlooked, the folder a would not be empty and could not be removed.
    writeFile(root + "/tree/a/.hidden", "h");
    writeFile(root + "/tree/b.txt", "b");
    QVERIFY(FileUtils::createSymLink(root + "/tree/a/to-outside", root + "/outside"));
    // A dangling link does not exist for a check that follows links, yet it has to go before its
    // folder can.
    QVERIFY(FileUtils::createSymLink(root + "/tree/dangling", root + "/nothing-here"));
    QVERIFY(FileUtils::createSymLink(root + "/link-to-outside", root + "/outside"));

    QVERIFY(FileUtils::remove(root + "/tree"));
    QVERIFY(!QFileInfo::exists(root + "/tree"));
    // Given a link to a folder, removeDir() takes away the link and leaves the folder behind it
    // alone.
    QVERIFY(FileUtils::removeDir(root + "/link-to-outside"));
    QVERIFY(!QFileInfo(root + "/link-to-outside").isSymLink());
    QCOMPARE(readFile(root + "/outside/precious.txt"), QByteArray("precious"));
}

void TestFileUtils::removeMissingPathFails()
{
    // A path that is not there counts as a failure and not as work already done, so callers must
    // expect false for it.
    QVERIFY(!FileUtils::remove(root + "/missing"));
}

QTEST_GUILESS_MAIN(TestFileUtils)
#include "tst_fileutils.moc"
