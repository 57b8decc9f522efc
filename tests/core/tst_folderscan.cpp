// The folder scanner: what a first scan records, how a rescan marks entries,
// the change report, name patterns, include and exclude lists, and folders
// that cannot be read.

#include "core/CoreTestKnobs.h"
#include "core/Folder.h"
#include "core/Logger.h"
#include "core/TempNames.h"

#include "support/EioVolume.h"
#include "support/TreeFixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QDateTime T1 = TreeFixture::utc(1600000000, 250);

QStringList sortedKeys(const QStringList &keys)
{
    QStringList k = keys;
    k.sort();
    return k;
}

QString marks(const Folder &db)
{
    QStringList out;
    for (const FolderEntry &e : db.folders)
        out << QStringLiteral("%1/=%2").arg(e.relPath).arg(e.state);
    for (const FileEntry &e : db.files)
        out << QStringLiteral("%1=%2").arg(e.relPath).arg(e.state);
    out.sort();
    return out.join(QLatin1Char(' '));
}

// Collects the change reports of a database.
struct Reports
{
    explicit Reports(Folder &db)
    {
        QObject::connect(&db, &Folder::folderChanged, [this](FileEntryList f, FolderEntryList d) {
            files.append(f);
            folders.append(d);
        });
    }
    QList<FileEntryList> files;
    QList<FolderEntryList> folders;
};

} // namespace

class TestFolderScan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<FileEntryList>("FileEntryList");
        qRegisterMetaType<FolderEntryList>("FolderEntryList");
    }
    void cleanup() { coreTestKnobs().failingListings.set({}); }

    void setupForms_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("root");
        QTest::newRow("final slash added") << "/data/x"
                                           << "/data/x/";
        QTest::newRow("kept") << "/data/x/"
                              << "/data/x/";
        QTest::newRow("cleaned") << "/data/./y/../x"
                                 << "/data/x/";
        QTest::newRow("empty root is not the working folder") << ""
                                                              << "";
        QTest::newRow("relative root is not available") << "data/x"
                                                        << "";
        QTest::newRow("file system root is not available") << "/"
                                                           << "";
    }
    void setupForms()
    {
        QFETCH(QString, given);
        QFETCH(QString, root);
        Folder db;
        db.initialised = true;
        db.setup(given, {}, {}, {});
        QCOMPARE(db.root, root);
        QCOMPARE(db.rootLength, root.size());
        QVERIFY(!db.initialised);
        db.update(false);
        QVERIFY(db.files.isEmpty() && db.folders.isEmpty());
    }

    // Dot-files are user files; the trash, in-progress copies, dangling links
    // and special files are not; a link to a folder is a file and not entered.
    void firstScanRecordsTheTree()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("a/b.txt"), "hello", T1));
        QVERIFY(tree.writeFile(QStringLiteral(".profile"), "x"));
        QVERIFY(tree.writeFile(QStringLiteral(".config/app.ini"), "xy"));
        QVERIFY(tree.writeFile(QStringLiteral(".TRASHBIN/1/a/b.txt"), "old"));
        QVERIFY(tree.writeFile(QStringLiteral("a/") + temporaryCopyName(QStringLiteral("b.txt")), "partial"));
        QVERIFY(tree.makeFolder(QStringLiteral("a/empty")));
        QVERIFY(tree.makeSymLink(QStringLiteral("link"), tree.path(QStringLiteral("a"))));
        QVERIFY(tree.makeSymLink(QStringLiteral("dangling"), tree.path(QStringLiteral("nowhere"))));
        QCOMPARE(mkfifo(QFile::encodeName(tree.path(QStringLiteral("fifo"))).constData(), 0600), 0);

        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.update(true); // not initialised: a first scan, no report
        QVERIFY(db.initialised);
        QCOMPARE(sortedKeys(db.folders.keys()),
                 QStringList({QStringLiteral(".config"), QStringLiteral("a"), QStringLiteral("a/empty")}));
        QCOMPARE(sortedKeys(db.files.keys()),
                 QStringList({QStringLiteral(".config/app.ini"), QStringLiteral(".profile"),
                              QStringLiteral("a/b.txt"), QStringLiteral("link")}));
        const FileEntry b = db.files.value(QStringLiteral("a/b.txt"));
        QCOMPARE(b.relPath, QStringLiteral("a/b.txt"));
        QCOMPARE(b.modified, T1);
        QCOMPARE(b.modified.timeSpec(), Qt::UTC);
        QCOMPARE(b.size, qint64(5));
        QVERIFY(!marks(db).contains(QStringLiteral("=1")));
    }

    // Marks of a rescan without signals, and that they stay until met again.
    void rescanMarks()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("same.txt"), "12345", T1));
        QVERIFY(tree.writeFile(QStringLiteral("millis.txt"), "12345", T1));
        QVERIFY(tree.writeFile(QStringLiteral("resized.txt"), "12345", T1));
        QVERIFY(tree.writeFile(QStringLiteral("later.txt"), "12345", T1));
        QVERIFY(tree.writeFile(QStringLiteral("gone.txt"), "12345", T1));
        QVERIFY(tree.makeFolder(QStringLiteral("oldfolder")));
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.init();

        QVERIFY(tree.setModified(QStringLiteral("millis.txt"), TreeFixture::utc(1600000000, 999)));
        QVERIFY(tree.writeFile(QStringLiteral("resized.txt"), "123456", T1));
        QVERIFY(tree.setModified(QStringLiteral("later.txt"), TreeFixture::utc(1600000001, 250)));
        QVERIFY(tree.remove(QStringLiteral("gone.txt")));
        QVERIFY(tree.remove(QStringLiteral("oldfolder")));
        QVERIFY(tree.writeFile(QStringLiteral("sub/one.txt"), "1"));
        QVERIFY(tree.writeFile(QStringLiteral("sub/two.txt"), "2"));
        db.update(false);
        // A rewrite within the same second shows: the tree keeps nanoseconds.
        QCOMPARE(marks(db), QStringLiteral("gone.txt=2 later.txt=4 millis.txt=4 oldfolder/=2 resized.txt=4 "
                                           "same.txt=0 sub/=1 sub/one.txt=1 sub/two.txt=1"));
        QCOMPARE(db.files.value(QStringLiteral("resized.txt")).size, qint64(6));
        QCOMPARE(db.files.value(QStringLiteral("later.txt")).modified, TreeFixture::utc(1600000001, 250));

        // Without signals nothing is dropped; the marks are found again or kept.
        QVERIFY(tree.writeFile(QStringLiteral("gone.txt"), "12345", T1));
        db.update(false);
        QCOMPARE(marks(db), QStringLiteral("gone.txt=0 later.txt=0 millis.txt=0 oldfolder/=2 resized.txt=0 "
                                           "same.txt=0 sub/=0 sub/one.txt=0 sub/two.txt=0"));
    }

    void reportsAndPersistence()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("data/a.txt"), "a", T1));
        QVERIFY(tree.writeFile(QStringLiteral("data/b.txt"), "b", T1));
        const QString statePath = tree.path(QStringLiteral("state/s.sync"));
        QVERIFY(tree.makeFolder(QStringLiteral("state")));
        const QString root = tree.path(QStringLiteral("data"));
        {
            Folder first;
            first.setup(root, {}, {}, {});
            first.init();
            QCOMPARE(first.writeState(statePath), 0);
        }
        Folder db;
        db.setup(root, {}, {}, {});
        QCOMPARE(db.readState(statePath, true), 0);
        Reports reports(db);
        // The engine and the window connect by signature.
        QSignalSpy bySignature(&db, SIGNAL(folderChanged(FileEntryList, FolderEntryList)));
        QVERIFY(bySignature.isValid());

        QFile::remove(statePath);
        db.update(true);
        QCOMPARE(reports.files.size(), 0);
        QVERIFY2(!QFile::exists(statePath), "a rescan without changes writes nothing");

        QVERIFY(tree.remove(QStringLiteral("data/a.txt")));
        db.update(true);
        QCOMPARE(reports.files.size(), 1);
        QCOMPARE(reports.files[0].keys(), QStringList{QStringLiteral("a.txt")});
        QCOMPARE(reports.files[0].value(QStringLiteral("a.txt")).state, int(Deleted));
        QVERIFY(reports.folders[0].isEmpty());
        QVERIFY(!db.files.contains(QStringLiteral("a.txt")));
        QCOMPARE(marks(db), QStringLiteral("b.txt=0"));
        Folder saved;
        QCOMPARE(saved.readState(statePath, false), 0);
        QCOMPARE(saved.files.keys(), QStringList{QStringLiteral("b.txt")});

        db.update(true);
        QCOMPARE(reports.files.size(), 1); // reported once

        QVERIFY(tree.writeFile(QStringLiteral("data/new/c.txt"), "c"));
        db.update(true);
        QCOMPARE(reports.files.size(), 2);
        QCOMPARE(reports.files[1].value(QStringLiteral("new/c.txt")).state, int(New));
        QCOMPARE(reports.folders[1].value(QStringLiteral("new")).state, int(New));
        QCOMPARE(marks(db), QStringLiteral("b.txt=0 new/=0 new/c.txt=0"));
        QCOMPARE(bySignature.size(), 2);
    }

    // A rescan that marks thousands of entries logs a bounded number of lines
    // and counts the rest, so logging never outweighs the scan.
    void markedEntryLinesAreBounded()
    {
        TreeFixture tree;
        for (int i = 0; i < 1500; ++i)
            QVERIFY(tree.writeFile(QStringLiteral("f%1.txt").arg(i), "x"));
        QTemporaryDir logDir;
        const QString logPath = logDir.filePath(QStringLiteral("scan.log"));
        Logger::setLogFile(logPath);
        Logger::openLogFile();
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.initialised = true; // an empty baseline: every file is new
        db.update(false);

        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QCOMPARE(db.files.size(), 1500);
        QCOMPARE(text.count(QStringLiteral("is new")), 1000);
        QVERIFY(text.contains(QStringLiteral("500 more marked entry lines not logged")));
    }

    void patterns_data()
    {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("equal ignoring case") << QStringList{"thumbs.db"} << "Thumbs.DB" << true;
        QTest::newRow("suffix") << QStringList{"*.tmp"} << "A.TMP" << true;
        QTest::newRow("suffix only at the end") << QStringList{"*.tmp"} << "a.tmp.txt" << false;
        QTest::newRow("prefix") << QStringList{"~*"} << "~lock" << true;
        QTest::newRow("middle star is literal") << QStringList{"a*b"} << "axb" << false;
        QTest::newRow("middle star equal text") << QStringList{"a*b"} << "a*b" << true;
        QTest::newRow("star alone") << QStringList{"*"} << "anything" << true;
        QTest::newRow("no pattern") << QStringList{} << "a.txt" << false;
        // A broken pattern must not switch matching off for the others.
        QTest::newRow("two stars skip only that pattern")
            << QStringList{"*x*", "*.tmp", "~*"} << "a.tmp" << true;
        QTest::newRow("two stars never match") << QStringList{"*x*"} << "axb" << false;
        QTest::newRow("trash always excluded") << QStringList{} << ".TRASHBIN" << true;
        QTest::newRow("in-progress copy always excluded")
            << QStringList{} << temporaryCopyName(QStringLiteral("a.txt")) << true;
        QTest::newRow("other dot names are user files") << QStringList{} << ".trashbin2" << false;
    }
    void patterns()
    {
        QFETCH(QStringList, patterns);
        QFETCH(QString, name);
        QFETCH(bool, excluded);
        Folder db;
        db.setup(QStringLiteral("/data"), {}, {}, QSet<QString>(patterns.begin(), patterns.end()));
        QCOMPARE(db.isExcludedByPattern(name), excluded);
        QCOMPARE(db.isExcludedByPattern(name), excluded); // the compiled form agrees with the first
    }

    void patternChangeIsSeen()
    {
        Folder db;
        db.setup(QStringLiteral("/data"), {}, {}, {QStringLiteral("*.tmp")});
        QVERIFY(db.isExcludedByPattern(QStringLiteral("a.tmp")));
        db.excludePatterns = {QStringLiteral("*.bak")};
        QVERIFY(!db.isExcludedByPattern(QStringLiteral("a.tmp")));
        QVERIFY(db.isExcludedByPattern(QStringLiteral("a.bak")));
    }

    void excludeAndInclude()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("skip/x.txt"), "x", T1));
        QVERIFY(tree.writeFile(QStringLiteral("skip/keep/k.txt"), "k", T1));
        QVERIFY(tree.writeFile(QStringLiteral("skip/keep/deep/d.txt"), "d", T1));
        QVERIFY(tree.writeFile(QStringLiteral("open/o.txt"), "o", T1));
        QVERIFY(tree.writeFile(QStringLiteral("open/one.bak"), "o", T1));
        QVERIFY(tree.writeFile(QStringLiteral("top.txt"), "t", T1));
        QVERIFY(tree.makeFolder(QStringLiteral("outside")));

        Folder db;
        db.setup(tree.root(),
                 {QStringLiteral("skip/keep"), QStringLiteral("open"), QStringLiteral("../outside")},
                 {QStringLiteral("skip")}, {QStringLiteral("*.bak")});
        db.init();
        QCOMPARE(marks(db), QStringLiteral("open/=0 open/o.txt=0 outside/=0 skip/keep/=0 skip/keep/deep/=0 "
                                           "skip/keep/deep/d.txt=0 skip/keep/k.txt=0 top.txt=0"));

        // An include path the walk also reaches is classified once, as the
        // walk alone would: its new file is New.
        QVERIFY(tree.writeFile(QStringLiteral("open/new.txt"), "n"));
        QVERIFY(tree.writeFile(QStringLiteral("skip/keep/new.txt"), "n"));
        db.update(false);
        QCOMPARE(marks(db), QStringLiteral("open/=0 open/new.txt=1 open/o.txt=0 outside/=0 skip/keep/=0 "
                                           "skip/keep/deep/=0 skip/keep/deep/d.txt=0 skip/keep/k.txt=0 "
                                           "skip/keep/new.txt=1 top.txt=0"));

        // Entries left from before an exclusion are Deleted by the rescan; the
        // excluded name itself is dropped without a mark.
        db.files.insert(QStringLiteral("skip/x.txt"),
                        FileEntry(QStringLiteral("skip/x.txt"), T1, 1, Unchanged));
        db.folders.insert(QStringLiteral("skip"), FolderEntry(QStringLiteral("skip"), T1, Unchanged));
        db.update(false);
        QCOMPARE(db.files.value(QStringLiteral("skip/x.txt")).state, int(Deleted));
        QVERIFY(!db.folders.contains(QStringLiteral("skip")));
    }

    void includeThroughALinkIsRefused()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("elsewhere/secret.txt"), "s"));
        QVERIFY(tree.makeFolder(QStringLiteral("root/skip")));
        QVERIFY(tree.makeSymLink(QStringLiteral("root/skip/out"), tree.path(QStringLiteral("elsewhere"))));
        Folder db;
        db.setup(tree.path(QStringLiteral("root")), {QStringLiteral("skip/out/secret.txt")},
                 {QStringLiteral("skip")}, {});
        db.init();
        QVERIFY(db.files.isEmpty());
    }

    // A failed read is not a deletion: a folder that cannot be listed keeps the
    // marks below it, while the rest of the rescan goes on.
    void unreadableFolderDeletesNothing()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("bad/x.txt"), "x", T1));
        QVERIFY(tree.writeFile(QStringLiteral("bad/sub/y.txt"), "y", T1));
        QVERIFY(tree.writeFile(QStringLiteral("good/z.txt"), "z", T1));
        QVERIFY(tree.writeFile(QStringLiteral("badly.txt"), "b", T1));
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.init();
        db.files[QStringLiteral("bad/sub/y.txt")].state = Modified; // from an earlier rescan without signals
        QVERIFY(tree.remove(QStringLiteral("good/z.txt")));
        QVERIFY(tree.remove(QStringLiteral("badly.txt")));

        coreTestKnobs().failingListings.set({tree.path(QStringLiteral("bad"))});
        Reports reports(db);
        db.update(true);
        QCOMPARE(reports.files.size(), 1);
        QCOMPARE(sortedKeys(reports.files[0].keys()),
                 QStringList({QStringLiteral("bad/sub/y.txt"), QStringLiteral("badly.txt"),
                              QStringLiteral("good/z.txt")}));
        QCOMPARE(reports.files[0].value(QStringLiteral("bad/sub/y.txt")).state, int(Modified));
        QCOMPARE(marks(db), QStringLiteral("bad/=0 bad/sub/=0 bad/sub/y.txt=0 bad/x.txt=0 good/=0"));
    }

    // A look that fails other than as not there (a disk that answers EIO for
    // one entry) is no absence: the entry keeps its state, a folder keeps
    // all below it, and the scan names them, at the first scan as at a
    // rescan, for entries of the listing and of the include list alike.
    void failedLookIsNoAbsence_data()
    {
        QTest::addColumn<bool>("withInclude");
        QTest::newRow("listed") << false;
        QTest::newRow("through the include list") << true;
    }
    void failedLookIsNoAbsence()
    {
        QFETCH(bool, withInclude);
        EioVolume volume;
        QVERIFY2(volume.isValid(), qPrintable(volume.why()));
        TreeFixture tree(volume.root());
        const QString top = QDir(volume.root()).relativeFilePath(tree.root()) + QLatin1Char('/');
        QVERIFY(tree.writeFile(QStringLiteral("a.txt"), "a", T1));
        for (int i = 0; i < 5; ++i)
            QVERIFY(tree.writeFile(QStringLiteral("dir/sub/f%1.txt").arg(i), "f", T1));
        QVERIFY(tree.writeFile(QStringLiteral("gone.txt"), "g", T1));
        QVERIFY(tree.writeFile(QStringLiteral("ok.txt"), "o", T1));
        QVERIFY(tree.writeFile(QStringLiteral("skip/in.txt"), "i", T1));
        Folder db;
        if (withInclude)
            db.setup(tree.root(), {QStringLiteral("skip/in.txt")}, {QStringLiteral("skip")}, {});
        else
            db.setup(tree.root(), {}, {QStringLiteral("skip")}, {});
        db.init();
        QVERIFY(db.unreadEntries.isEmpty());
        const QString before = marks(db);
        QCOMPARE(db.files.size(), withInclude ? 9 : 8);

        QVERIFY(tree.remove(QStringLiteral("gone.txt")));
        QVERIFY(tree.writeFile(QStringLiteral("new.txt"), "n", T1));
        QVERIFY(volume.fail({top + QStringLiteral("a.txt"), top + QStringLiteral("dir"),
                             top + QStringLiteral("new.txt"), top + QStringLiteral("skip/in.txt")}));
        Reports reports(db);
        db.update(true);
        // Only the file that went is reported, and only it left the tables.
        QCOMPARE(reports.files.size(), 1);
        QCOMPARE(reports.files[0].keys(), QStringList{QStringLiteral("gone.txt")});
        QCOMPARE(reports.files[0].value(QStringLiteral("gone.txt")).state, int(Deleted));
        QString expected = before;
        expected.remove(QStringLiteral(" gone.txt=0"));
        QCOMPARE(marks(db), expected);
        QCOMPARE(db.unreadEntries,
                 withInclude ? QStringList({QStringLiteral("a.txt"), QStringLiteral("dir"),
                                            QStringLiteral("new.txt"), QStringLiteral("skip/in.txt")})
                             : QStringList({QStringLiteral("a.txt"), QStringLiteral("dir"),
                                            QStringLiteral("new.txt")}));
        QVERIFY(db.unreadFolders.isEmpty());

        // A first scan leaves the unread entries out of the tables and names
        // them all the same.
        Folder fresh;
        fresh.setup(tree.root(), {}, {QStringLiteral("skip")}, {});
        fresh.init();
        QCOMPARE(fresh.unreadEntries,
                 QStringList({QStringLiteral("a.txt"), QStringLiteral("dir"), QStringLiteral("new.txt")}));
        QCOMPARE(fresh.files.keys(), QStringList{QStringLiteral("ok.txt")});

        // A single entry's record stays while its look fails.
        db.updateFile(QStringLiteral("a.txt"), Unchanged);
        db.updateFolder(QStringLiteral("dir"), Unchanged);
        QVERIFY(db.files.contains(QStringLiteral("a.txt")));
        QVERIFY(db.folders.contains(QStringLiteral("dir")));

        QVERIFY(volume.heal());
        db.update(false);
        QVERIFY(db.unreadEntries.isEmpty());
        QCOMPARE(db.files.value(QStringLiteral("new.txt")).state, int(New));
    }

    // The copies write through folder descriptors, so a tree can hold paths
    // longer than the kernel takes at once; the scan reads them back whole.
    void treeDeeperThanPathMax()
    {
        TreeFixture tree;
        const QByteArray name(200, 'd');
        int fd = ::open(QFile::encodeName(tree.root()).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        QString deepest;
        for (int depth = 0; depth < 25; ++depth) {
            QVERIFY(::mkdirat(fd, name.constData(), 0755) == 0);
            const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            QVERIFY(fd >= 0);
            deepest += (depth ? QStringLiteral("/") : QString()) + QString::fromLatin1(name);
            if (depth % 6 == 5) {
                const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
                QVERIFY(file >= 0 && ::write(file, "abc", 3) == 3);
                ::close(file);
            }
        }
        ::close(fd);
        QVERIFY(QFile::encodeName(tree.root() + QLatin1Char('/') + deepest).size() > PATH_MAX);
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.init();
        QCOMPARE(db.folders.size(), 25);
        QCOMPARE(db.files.size(), 4);
        QVERIFY(db.files.contains(deepest.left(deepest.lastIndexOf(QLatin1Char('/'))) +
                                  QStringLiteral("/f.txt")));
        db.update(false);
        QVERIFY(db.unreadFolders.isEmpty());
        QCOMPARE(marks(db).count(QStringLiteral("=0")), 29);
    }

    void unreadableOrMissingRootDeletesNothing()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("root/a/x.txt"), "x", T1));
        const QString root = tree.path(QStringLiteral("root"));
        Folder db;
        db.setup(root, {}, {}, {});
        db.init();
        Reports reports(db);

        coreTestKnobs().failingListings.set({root + QLatin1Char('/')});
        db.update(true);
        QCOMPARE(marks(db), QStringLiteral("a/=0 a/x.txt=0"));
        coreTestKnobs().failingListings.set({});

        QVERIFY(tree.remove(QStringLiteral("root")));
        db.update(true);
        db.update(false);
        QCOMPARE(marks(db), QStringLiteral("a/=0 a/x.txt=0"));
        QCOMPARE(reports.files.size(), 0);
    }

    // A tree of many folders is listed by several threads at once; every
    // entry must still be classified once and marked right, wherever it
    // lies, and a folder that cannot be read keeps its entries.
    void manyFoldersAreMarkedRight()
    {
        TreeFixture tree;
        QStringList expected;
        for (int top = 0; top < 12; ++top) {
            for (int sub = 0; sub < 4; ++sub) {
                const QString folder = QStringLiteral("t%1/s%2").arg(top).arg(sub);
                for (int i = 0; i < 5; ++i)
                    QVERIFY(tree.writeFile(QStringLiteral("%1/f%2.txt").arg(folder).arg(i), "12345", T1));
                QVERIFY(tree.writeFile(folder + QStringLiteral("/scratch.tmp"), "x", T1));
            }
        }
        QVERIFY(tree.writeFile(QStringLiteral("t0/s0/caf\u00e9.txt"), "12345", T1));
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.init();
        QCOMPARE(db.files.size(), 12 * 4 * 6 + 1);
        QCOMPARE(db.folders.size(), 12 + 12 * 4);
        const QString unchanged = marks(db);
        for (int round = 0; round < 5; ++round) {
            db.update(false);
            QCOMPARE(marks(db), unchanged);
        }

        db.excludePatterns = {QStringLiteral("*.tmp")};
        for (int top = 0; top < 12; ++top) {
            QVERIFY(tree.writeFile(QStringLiteral("t%1/s1/f0.txt").arg(top), "123456", T1));
            QVERIFY(tree.remove(QStringLiteral("t%1/s2/f1.txt").arg(top)));
            QVERIFY(tree.writeFile(QStringLiteral("t%1/s3/new/n.txt").arg(top), "n", T1));
        }
        QVERIFY(tree.remove(QStringLiteral("t5/s0")));
        QVERIFY(tree.writeFile(QStringLiteral("t0/s0/caf\u00e9.txt"), "123", T1));
        QVERIFY(tree.remove(QStringLiteral("t7/s2/f2.txt")));
        coreTestKnobs().failingListings.set({tree.path(QStringLiteral("t7/s2"))});
        db.update(false);
        coreTestKnobs().failingListings.set({});

        QStringList marked;
        for (auto it = db.files.cbegin(); it != db.files.cend(); ++it) {
            // The newly excluded names leave the table, except where no
            // listing saw them: the folder that could not be read, and the
            // one removed.
            QVERIFY2(!it.key().endsWith(QLatin1String(".tmp")) ||
                         it.key().startsWith(QLatin1String("t7/s2/")) ||
                         it.key().startsWith(QLatin1String("t5/s0/")),
                     qPrintable(it.key()));
            if (it->state != Unchanged)
                marked << QStringLiteral("%1=%2").arg(it.key()).arg(it->state);
        }
        for (auto it = db.folders.cbegin(); it != db.folders.cend(); ++it) {
            if (it->state != Unchanged)
                marked << QStringLiteral("%1/=%2").arg(it.key()).arg(it->state);
        }
        marked.sort();
        for (int top = 0; top < 12; ++top) {
            expected << QStringLiteral("t%1/s1/f0.txt=4").arg(top) << QStringLiteral("t%1/s3/new/=1").arg(top)
                     << QStringLiteral("t%1/s3/new/n.txt=1").arg(top);
            if (top != 7)
                expected << QStringLiteral("t%1/s2/f1.txt=2").arg(top);
        }
        expected << QStringLiteral("t5/s0/=2") << QStringLiteral("t5/s0/scratch.tmp=2")
                 << QStringLiteral("t0/s0/caf\u00e9.txt=4");
        for (int i = 0; i < 5; ++i)
            expected << QStringLiteral("t5/s0/f%1.txt=2").arg(i);
        expected.sort();
        QCOMPARE(marked, expected);
    }

    // What the scan never lists still counts: a name that cannot be carried
    // is shown with its odd bytes escaped, so two such names never look
    // alike; a folder holding a fifo or a dangling link holds more than the
    // tables say; the dangling links are named.
    void entriesTheJobNeverCarries()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("ok.txt"), "1", T1));
        QVERIFY(tree.makeFolder(QStringLiteral("pipes/deeper")));
        QVERIFY(::mkfifo(QFile::encodeName(tree.path(QStringLiteral("pipes/deeper/fifo"))).constData(),
                         0600) == 0);
        QVERIFY(tree.makeSymLink(QStringLiteral("links/dead"), tree.path(QStringLiteral("missing"))));
        for (const char *raw : {"/caf\xe9.txt", "/caf\xe8.txt", "/r\xc3\xa9\xff"}) {
            const QByteArray path = QFile::encodeName(tree.root()) + raw;
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.init();
        QCOMPARE(db.uncarriableNames,
                 QStringList({QStringLiteral("caf\\350.txt"), QStringLiteral("caf\\351.txt"),
                              QString::fromUtf8("r\xc3\xa9\\377")}));
        QCOMPARE(db.danglingLinks, QStringList{QStringLiteral("links/dead")});
        QCOMPARE(db.foldersHoldingExcluded,
                 QSet<QString>(
                     {QStringLiteral("pipes"), QStringLiteral("pipes/deeper"), QStringLiteral("links")}));
        QCOMPARE(db.files.keys(), QStringList{QStringLiteral("ok.txt")});
    }

    void singleEntryUpdates()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("f.txt"), "abc", T1));
        QVERIFY(tree.makeFolder(QStringLiteral("d")));
        QVERIFY(tree.setModified(QStringLiteral("d"), T1));
        Folder db;
        db.setup(tree.root(), {}, {}, {});
        db.updateFile(QStringLiteral("f.txt"), New);
        db.updateFolder(QStringLiteral("d"), Unchanged);
        QCOMPARE(db.files.value(QStringLiteral("f.txt")).size, qint64(3));
        QCOMPARE(db.files.value(QStringLiteral("f.txt")).modified, T1);
        QCOMPARE(db.files.value(QStringLiteral("f.txt")).state, int(New));
        QCOMPARE(db.folders.value(QStringLiteral("d")).modified, T1);

        QVERIFY(tree.remove(QStringLiteral("f.txt")));
        db.updateFile(QStringLiteral("f.txt"), Unchanged);
        QVERIFY(!db.files.contains(QStringLiteral("f.txt")));
        db.removeFolder(QStringLiteral("d"));
        QVERIFY(db.folders.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
