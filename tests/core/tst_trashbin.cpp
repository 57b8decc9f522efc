// Trash versions: the rotation into numbered version folders, pruning to the
// version count, and the restore of a version, which must never lose the
// live file, whatever is missing or fails on the way.

#include "core/FileUtils.h"
#include "core/SystemIdentity.h"
#include "core/TrashBin.h"
#include "support/FaultKnobs.h"
#include "support/SwapLoop.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString Trash = QStringLiteral(".TRASHBIN");

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The contents of versions 1 … count of rel, "" for a missing one.
QStringList versionContents(const QString &root, const QString &rel, int count)
{
    QStringList contents;
    for (int k = 1; k <= count; ++k)
        contents << readFile(root + "/" + Trash + "/" + QString::number(k) + "/" + rel);
    return contents;
}

// Every file below folder, with its content.
QMap<QString, QString> filesBelow(const QString &folder)
{
    QMap<QString, QString> found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found.insert(path.mid(folder.size()),
                     it.fileInfo().isDir() ? QStringLiteral("<dir>") : readFile(path));
    }
    return found;
}

QStringList trashFolders(const QString &root)
{
    QStringList names =
        QDir(root + "/" + Trash).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    return names;
}

} // namespace

class TestTrashBin : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void rotation_data();
    void rotation();
    void foldersAndLinks();
    void nothingLeavesTheRoot();

    void prune_data();
    void prune();
    void pruneNeverLeavesTheRoot();

    void recoverShiftsVersions();
    void recoverRefusesWithoutVersion_data();
    void recoverRefusesWithoutVersion();
    void recoverUndoesFailedStep();
    void recoverWithoutLiveFile();
    void recoverNeverLeavesLivePathEmpty();
    void recoverFromTrashOnOtherFileSystem();
    void recoverNeverLeavesTheRoot_data();
    void recoverNeverLeavesTheRoot();

private:
    QTemporaryDir dir;
    QString root;
};

void TestTrashBin::init()
{
    QVERIFY(dir.isValid());
    root = dir.path() + "/" + generateId();
    QVERIFY(QDir().mkpath(root));
}

void TestTrashBin::rotation_data()
{
    QTest::addColumn<int>("keep");
    QTest::addColumn<QList<int>>("present");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("shifts 1 and 2") << 3 << QList<int>{1, 2} << QStringList{"live", "v1", "v2", ""};
    QTest::newRow("drops the oldest") << 3 << QList<int>{1, 2, 3} << QStringList{"live", "v1", "v2", ""};
    QTest::newRow("a gap leaves the older version")
        << 3 << QList<int>{1, 3} << QStringList{"live", "v1", "v3", ""};
    QTest::newRow("keep 1 replaces version 1") << 1 << QList<int>{1, 2} << QStringList{"live", "v2", "", ""};
    QTest::newRow("keep 0 replaces version 1") << 0 << QList<int>{1} << QStringList{"live", "", "", ""};
    QTest::newRow("first version") << 3 << QList<int>{} << QStringList{"live", "", "", ""};
}

void TestTrashBin::rotation()
{
    QFETCH(int, keep);
    QFETCH(QList<int>, present);
    QFETCH(QStringList, expected);
    const QString rel = "docs/a.txt";
    for (int k : present)
        writeFile(root + "/" + Trash + "/" + QString::number(k) + "/" + rel, "v" + QByteArray::number(k));
    writeFile(root + "/" + rel, "live");

    QVERIFY(TrashBin::moveToTrash(root, Trash, root + "/" + rel, keep));
    QVERIFY(!QFileInfo::exists(root + "/" + rel));
    QCOMPARE(versionContents(root, rel, 4), expected);

    // A root given with its final "/" names the same trash.
    writeFile(root + "/" + rel, "next");
    QVERIFY(TrashBin::moveToTrash(root + "/", Trash, root + "/" + rel, keep));
    QCOMPARE(versionContents(root, rel, 1), QStringList{"next"});
}

void TestTrashBin::foldersAndLinks()
{
    writeFile(root + "/folder/inside.txt", "inside");
    QVERIFY(!TrashBin::moveToTrash(root, Trash, root + "/folder", 3));
    QCOMPARE(readFile(root + "/folder/inside.txt"), QString("inside"));
    QVERIFY(!QFileInfo::exists(root + "/" + Trash));

    QVERIFY(FileUtils::createSymLink(root + "/link", "folder"));
    QVERIFY(TrashBin::moveToTrash(root, Trash, root + "/link", 3));
    QString target;
    QVERIFY(FileUtils::readSymLink(root + "/" + Trash + "/1/link", target));
    QCOMPARE(target, QString("folder"));
    QCOMPARE(readFile(root + "/folder/inside.txt"), QString("inside"));
}

void TestTrashBin::nothingLeavesTheRoot()
{
    const QString outside = dir.path() + "/" + generateId();
    QVERIFY(QDir().mkpath(outside));
    writeFile(outside + "/other.txt", "other");
    QVERIFY(!TrashBin::moveToTrash(root, Trash, outside + "/other.txt", 3));
    QCOMPARE(readFile(outside + "/other.txt"), QString("other"));

    // A trash folder that is a link must not carry versions elsewhere.
    QVERIFY(FileUtils::createSymLink(root + "/" + Trash, outside));
    writeFile(root + "/a.txt", "live");
    QVERIFY(!TrashBin::moveToTrash(root, Trash, root + "/a.txt", 3));
    QCOMPARE(readFile(root + "/a.txt"), QString("live"));
    TrashBin::prune(root, Trash, 2);
    QVERIFY(FileUtils::recoverFile("/a.txt", root, 1) == false);
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"other.txt"});
    QCOMPARE(readFile(root + "/a.txt"), QString("live"));

    // Nor a link inside the trash that leads back into the live tree: the
    // "version" would be the live file itself, which the copy then replaces.
    QVERIFY(FileUtils::remove(root + "/" + Trash));
    writeFile(root + "/docs/b.txt", "live b");
    QVERIFY(QDir().mkpath(root + "/" + Trash + "/1"));
    QVERIFY(FileUtils::createSymLink(root + "/" + Trash + "/1/docs", "../../docs"));
    QVERIFY(!TrashBin::moveToTrash(root, Trash, root + "/docs/b.txt", 3));
    QCOMPARE(readFile(root + "/docs/b.txt"), QString("live b"));
}

void TestTrashBin::prune_data()
{
    // Folders holding a version ("v") and empty ones ("e").
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<int>("keep");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("versions off without trash") << QStringList{} << 0 << QStringList{};
    // Another job on the folder may keep them: versions off touches nothing.
    QTest::newRow("versions off leaves the trash alone")
        << QStringList{"1v", "2v"} << 0 << QStringList{"1", "2"};
    QTest::newRow("creates the folders") << QStringList{} << 2 << QStringList{"1", "2"};
    QTest::newRow("a lower count keeps the versions above it")
        << QStringList{"1v", "2v", "3v", "4v", "5v"} << 2 << QStringList{"1", "2", "3", "4", "5"};
    QTest::newRow("surplus folders without a version go")
        << QStringList{"1v", "2v", "3e", "4e", "5v"} << 2 << QStringList{"1", "2", "5"};
    QTest::newRow("stops at the first gap")
        << QStringList{"1v", "2v", "4e"} << 2 << QStringList{"1", "2", "4"};
    // A damaged record's count made one folder per version it named: hundreds
    // of thousands within seconds, the job's thread held past the end.
    QStringList offered;
    for (int k = 1; k <= 99; ++k)
        offered << QString::number(k);
    QTest::newRow("a count the page cannot set makes the folders it offers")
        << QStringList{} << 1000 << offered;
    QStringList leftBehind;
    for (int k = 1; k <= 120; ++k)
        leftBehind << QString::number(k) + (k == 2 ? "v" : "e");
    QTest::newRow("the empty folders such a count left go") << leftBehind << 1000 << offered;
}

void TestTrashBin::prune()
{
    QFETCH(QStringList, present);
    QFETCH(int, keep);
    QFETCH(QStringList, expected);
    for (const QString &p : present) {
        const QString folder = root + "/" + Trash + "/" + p.chopped(1);
        if (p.endsWith('v'))
            writeFile(folder + "/sub/a.txt", "v");
        else
            QVERIFY(QDir().mkpath(folder + "/sub/empty"));
    }

    TrashBin::prune(root, Trash, keep);
    QCOMPARE(trashFolders(root), expected);
    QCOMPARE(QFileInfo::exists(root + "/" + Trash), !expected.isEmpty());
    for (const QString &p : present) {
        if (p.endsWith('v'))
            QCOMPARE(readFile(root + "/" + Trash + "/" + p.chopped(1) + "/sub/a.txt"), QString("v"));
    }
}

void TestTrashBin::pruneNeverLeavesTheRoot()
{
    // While the trash folder keeps trading places with a link to a folder
    // outside that holds a tree of the same names, prune makes its version
    // folders and removes empty surplus ones, again and again: nothing may
    // be made or removed where the link points.
    const QString outside = dir.path() + "/" + generateId();
    for (int k = 1; k <= 40; ++k)
        writeFile(outside + "/target/" + QString::number(k) + "/keep.txt", "outside");
    QVERIFY(FileUtils::createSymLink(outside + "/link", outside + "/target"));
    const auto before = filesBelow(outside + "/target");
    QVERIFY(QDir().mkpath(root + "/" + Trash));
    // The real trash folder, wherever the swaps put it.
    const int trash = ::open(QFile::encodeName(root + "/" + Trash).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(trash >= 0);
    SwapLoop swap(root + "/" + Trash, outside + "/link");
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 400 && clock.elapsed() < 5000; ++round) {
        for (int k = 3; k <= 40; ++k)
            ::mkdirat(trash, QByteArray::number(k).constData(), 0755);
        TrashBin::prune(root, Trash, 2);
    }
    swap.stop();
    ::close(trash);
    QVERIFY(swap.swaps() > 0);
    QVERIFY(FileUtils::isSymLink(outside + "/link"));
    QCOMPARE(filesBelow(outside + "/target"), before);
    TrashBin::prune(root, Trash, 2);
    QCOMPARE(trashFolders(root), (QStringList{"1", "2"}));
}

void TestTrashBin::recoverShiftsVersions()
{
    writeFile(root + "/a.txt", "live");
    for (int k = 1; k <= 3; ++k)
        writeFile(root + "/" + Trash + "/" + QString::number(k) + "/a.txt", "v" + QByteArray::number(k));
    QVERIFY(FileUtils::setModificationTime(root + "/" + Trash + "/2/a.txt",
                                           QDateTime::fromSecsSinceEpoch(1500000000)) == 0);

    QVERIFY(FileUtils::recoverFile("/a.txt", root, 2));
    QCOMPARE(readFile(root + "/a.txt"), QString("v2"));
    QCOMPARE(FileUtils::lastModified(root + "/a.txt").toSecsSinceEpoch(), qint64(1500000000));
    QCOMPARE(versionContents(root, "a.txt", 4), (QStringList{"live", "v1", "v3", ""}));
    QCOMPARE(trashFolders(root), (QStringList{"1", "2", "3"}));
}

void TestTrashBin::recoverRefusesWithoutVersion_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("file");
    QTest::newRow("missing version") << 3 << "/a.txt";
    QTest::newRow("version is a folder") << 2 << "/a.txt";
    QTest::newRow("version zero") << 0 << "/a.txt";
    QTest::newRow("path leaves the root") << 1 << "/../a.txt";
    QTest::newRow("empty path") << 1 << "";
}

void TestTrashBin::recoverRefusesWithoutVersion()
{
    QFETCH(int, version);
    QFETCH(QString, file);
    writeFile(root + "/a.txt", "live");
    writeFile(root + "/" + Trash + "/1/a.txt", "v1");
    writeFile(root + "/" + Trash + "/2/a.txt/inside", "a folder");

    QVERIFY(!FileUtils::recoverFile(file, root, version));
    QCOMPARE(readFile(root + "/a.txt"), QString("live"));
    QCOMPARE(versionContents(root, "a.txt", 1), QStringList{"v1"});
    QCOMPARE(readFile(root + "/" + Trash + "/2/a.txt/inside"), QString("a folder"));
    QCOMPARE(trashFolders(root), (QStringList{"1", "2"}));
}

void TestTrashBin::recoverUndoesFailedStep()
{
    // Version 2 is a folder, so version 1 cannot shift into its place.
    writeFile(root + "/a.txt", "live");
    writeFile(root + "/" + Trash + "/1/a.txt", "v1");
    writeFile(root + "/" + Trash + "/2/a.txt/inside", "a folder");
    writeFile(root + "/" + Trash + "/3/a.txt", "v3");

    QVERIFY(!FileUtils::recoverFile("/a.txt", root, 3));
    QCOMPARE(readFile(root + "/a.txt"), QString("live"));
    QCOMPARE(versionContents(root, "a.txt", 3), (QStringList{"v1", "", "v3"}));
    QCOMPARE(readFile(root + "/" + Trash + "/2/a.txt/inside"), QString("a folder"));
    QCOMPARE(trashFolders(root), (QStringList{"1", "2", "3"}));

    // A folder at the live path is never replaced.
    QVERIFY(QFile::remove(root + "/a.txt"));
    writeFile(root + "/a.txt/kept", "kept");
    QVERIFY(!FileUtils::recoverFile("/a.txt", root, 1));
    QCOMPARE(readFile(root + "/a.txt/kept"), QString("kept"));
    QCOMPARE(versionContents(root, "a.txt", 1), QStringList{"v1"});
}

void TestTrashBin::recoverWithoutLiveFile()
{
    writeFile(root + "/" + Trash + "/1/gone/a.txt", "v1");
    QVERIFY(FileUtils::recoverFile("/gone/a.txt", root + "/", 1));
    QCOMPARE(readFile(root + "/gone/a.txt"), QString("v1"));
    QCOMPARE(trashFolders(root), QStringList{"1"});
    QVERIFY(QDir(root + "/" + Trash + "/1/gone").isEmpty());
}

void TestTrashBin::recoverNeverLeavesLivePathEmpty()
{
    writeFile(root + "/a.txt", "live");
    writeFile(root + "/" + Trash + "/1/a.txt", "v1");
    const QByteArray live = QFile::encodeName(root + "/a.txt");
    std::atomic<bool> running(true);
    std::atomic<int> missing(0);
    std::thread watcher([&] {
        struct stat st;
        while (running.load()) {
            if (::lstat(live.constData(), &st) != 0)
                ++missing;
        }
    });
    bool allRecovered = true;
    for (int i = 0; i < 300; ++i)
        allRecovered = FileUtils::recoverFile("/a.txt", root, 1) && allRecovered;
    running = false;
    watcher.join();
    QVERIFY(allRecovered);
    QCOMPARE(missing.load(), 0);
    // 300 swaps put the two contents back where they started.
    QCOMPARE(readFile(root + "/a.txt"), QString("live"));
    QCOMPARE(versionContents(root, "a.txt", 1), QStringList{"v1"});
    QCOMPARE(trashFolders(root), QStringList{"1"});
}

void TestTrashBin::recoverFromTrashOnOtherFileSystem()
{
    // No hard link and no rename between the trash and the live folder: the
    // restore falls back to copies and still ends with both contents kept.
    ScopedTmpfs tmpfs(root + "/" + Trash, 1024 * 1024);
    if (!tmpfs.isMounted())
        QSKIP(qPrintable(tmpfs.error()));
    writeFile(root + "/docs/a.txt", "live");
    QCOMPARE(FileUtils::setModificationTime(root + "/docs/a.txt", QDateTime::fromSecsSinceEpoch(1400000000)),
             0);
    writeFile(root + "/" + Trash + "/1/docs/a.txt", "v1");
    writeFile(root + "/" + Trash + "/2/docs/a.txt", "v2");

    QVERIFY(FileUtils::recoverFile("/docs/a.txt", root, 2));
    QCOMPARE(readFile(root + "/docs/a.txt"), QString("v2"));
    QCOMPARE(versionContents(root, "docs/a.txt", 3), (QStringList{"live", "v1", ""}));
    QCOMPARE(FileUtils::lastModified(root + "/" + Trash + "/1/docs/a.txt").toSecsSinceEpoch(),
             qint64(1400000000));
    QCOMPARE(trashFolders(root), (QStringList{"1", "2"}));
    QCOMPARE(QDir(root + "/docs").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"a.txt"});
}

void TestTrashBin::recoverNeverLeavesTheRoot_data()
{
    QTest::addColumn<QString>("swapped");
    QTest::newRow("the live file's folder") << "docs";
    QTest::newRow("the version's folder") << ".TRASHBIN/1/docs";
}

void TestTrashBin::recoverNeverLeavesTheRoot()
{
    // While a folder on the way keeps trading places with a link to a
    // folder outside that holds a file of the same name, the restore runs
    // again and again: the outside file is never replaced, moved or linked
    // in, and the live file and its version stay in the root.
    QFETCH(QString, swapped);
    writeFile(root + "/docs/a.txt", "live");
    writeFile(root + "/" + Trash + "/1/docs/a.txt", "v1");
    const QString outside = dir.path() + "/" + generateId();
    writeFile(outside + "/target/a.txt", "outside");
    QVERIFY(FileUtils::createSymLink(outside + "/link", outside + "/target"));
    const auto before = filesBelow(outside + "/target");
    SwapLoop swap(root + "/" + swapped, outside + "/link");
    QElapsedTimer clock;
    clock.start();
    int restored = 0;
    for (int round = 0; round < 3000 && clock.elapsed() < 5000; ++round)
        restored += FileUtils::recoverFile("/docs/a.txt", root, 1) ? 1 : 0;
    swap.stop();
    QVERIFY(swap.swaps() > 0);
    // Between the swaps the restore works.
    QVERIFY(restored > 0);
    QVERIFY(FileUtils::isSymLink(outside + "/link"));
    QCOMPARE(filesBelow(outside + "/target"), before);
    const QSet<QString> contents{readFile(root + "/docs/a.txt"),
                                 readFile(root + "/" + Trash + "/1/docs/a.txt")};
    QCOMPARE(contents, (QSet<QString>{"live", "v1"}));
}

QTEST_GUILESS_MAIN(TestTrashBin)
#include "tst_trashbin.moc"
