/*
 * Checks the rules that decide whether a name may be joined to a root folder, and the fixed format
 * of DataStream. The first tables feed plain strings to the name checks; most later tests build
 * real folders and symbolic links in a temporary folder, because the answers then depend on what
 * is on disk. join and joinForWrite report a refusal as an empty string and can give the reason
 * through an optional pointer. A _data slot fills a table, and Qt Test calls the slot of the same
 * name once per row.
 */
#include "core/DataStream.h"
#include "core/PathGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestPathGuard : public QObject
{
    Q_OBJECT

private slots:
    // Each path against the three name rules: whether a local tree, a
    // listing from outside and a share or FAT volume take it.
    void relativePaths_data()
    {
        // The three columns narrow from left to right: a path that the windows rule takes is taken
        // by the portable one too, and a path that the portable rule takes is taken by the posix
        // one.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("posix");
        QTest::addColumn<bool>("portable");
        QTest::addColumn<bool>("windows");
        QTest::newRow("plain") << "a/b.txt" << true << true << true;
        QTest::newRow("dot-file") << ".hidden/x" << true << true << true;
        QTest::newRow("dots inside a name") << "a..b/c" << true << true << true;
        QTest::newRow("empty") << "" << false << false << false;
        QTest::newRow("dot") << "." << false << false << false;
        QTest::newRow("parent") << "a/../../etc" << false << false << false;
        QTest::newRow("parent alone") << ".." << false << false << false;
        QTest::newRow("absolute") << "/etc/passwd" << false << false << false;
        QTest::newRow("empty segment") << "a//b" << false << false << false;
        QTest::newRow("trailing slash") << "a/" << false << false << false;
        // The length is passed because a plain C string would end at the NUL and test just "a",
        // which is an ordinary name.
        QTest::newRow("nul") << QString::fromLatin1("a\0b", 3) << false << false << false;
        // Ordinary names on Linux; a separator or a drive elsewhere.
        QTest::newRow("backslash") << "a\\..\\b" << true << false << false;
        QTest::newRow("backslash in a name") << "back\\slash.txt" << true << false << false;
        QTest::newRow("drive letter") << "C:/x" << true << false << false;
        QTest::newRow("drive form") << "c:notes.txt" << true << false << false;
        QTest::newRow("colon later") << "x/y:z.txt" << true << true << false;
        QTest::newRow("question mark") << "what?.txt" << true << true << false;
        QTest::newRow("control character") << "a\tb" << true << true << false;
        QTest::newRow("trailing dot") << "a." << true << true << false;
        QTest::newRow("trailing blank in a folder") << "trail /x.txt" << true << true << false;
        QTest::newRow("device name") << "CON" << true << true << false;
        QTest::newRow("device name in lower case, extension") << "d/nul.txt" << true << true << false;
        QTest::newRow("numbered device") << "LPT1.log" << true << true << false;
        // Device names count only as the whole part before the extension: "CON" is refused,
        // "console.txt" is not.
        QTest::newRow("device name as a prefix only") << "console.txt" << true << true << true;
        QTest::newRow("LPT0 is no device") << "LPT0.log" << true << true << true;
    }
    void relativePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, posix);
        QFETCH(bool, portable);
        QFETCH(bool, windows);
        QCOMPARE(PathGuard::isSafeRelativePath(path, PathGuard::Names::Posix), posix);
        // Without a third argument the portable rule applies, so a caller with a local tree has to
        // ask for Posix to keep names such as "c:notes.txt".
        QCOMPARE(PathGuard::isSafeRelativePath(path), portable);
        QCOMPARE(PathGuard::isSafeRelativePath(path, PathGuard::Names::Windows), windows);
    }

    void shortNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("shortName");
        QTest::newRow("hashed") << "AQZNE5~G" << true;
        // The 8.3 form: "N9H3ZF~1" has eight characters and "TXT" three. In the row below,
        // "report~old" already has ten before the dot, so a tilde alone does not make a short
        // name.
        QTest::newRow("with extension") << "N9H3ZF~1.TXT" << true;
        QTest::newRow("long") << "report~old.txt" << false;
        QTest::newRow("editor backup") << "notes.txt~" << false;
        QTest::newRow("no tilde") << "README" << false;
    }
    void shortNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, shortName);
        QCOMPARE(PathGuard::looksLikeShortName(name), shortName);
    }

    void escapedNames()
    {
        // The escape is a backslash and three octal digits: a backslash is 92, which is 134 in
        // octal, and a newline is 10, which is 012. Escaping the backslash itself keeps a real one
        // apart from the start of an escape.
        QCOMPARE(PathGuard::escapedName(QStringLiteral("back\\slash.txt")),
                 QStringLiteral("back\\134slash.txt"));
        QCOMPARE(PathGuard::escapedName(QStringLiteral("a\nb")), QStringLiteral("a\\012b"));
        // Printable text stays as it is, including the accented letter, the blank and the colon.
        QCOMPARE(PathGuard::escapedName(QStringLiteral("caf\u00e9 x:y")), QStringLiteral("caf\u00e9 x:y"));
    }

    // A local tree's names join to its root whatever the other rules say.
    void localNamesJoin()
    {
        QTemporaryDir tmp;
        // The portable rule refuses both names in the table above, so this fails if either join
        // function falls back on that default.
        for (const QString &name : {QStringLiteral("back\\slash.txt"), QStringLiteral("c:notes.txt")}) {
            QCOMPARE(PathGuard::join(tmp.path(), name), tmp.path() + QLatin1Char('/') + name);
            QCOMPARE(PathGuard::joinForWrite(tmp.path(), name), tmp.path() + QLatin1Char('/') + name);
        }
    }

    void roots_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("usable");
        QTest::newRow("empty root is never the file system root") << "" << false;
        QTest::newRow("relative") << "data/x" << false;
        QTest::newRow("slash") << "/" << false;
        // Extra slashes still name the file system root, so comparing with "/" alone would not be
        // enough.
        QTest::newRow("slash slash") << "//" << false;
        QTest::newRow("absolute") << "/tmp/x" << true;
    }
    void roots()
    {
        QFETCH(QString, root);
        QFETCH(bool, usable);
        QCOMPARE(PathGuard::isUsableRoot(root), usable);
    }

    // A link inside the root must not carry a write outside it.
    void symlinkedParentStaysInside()
    {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("root"));
        const QString outside = tmp.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, root + QStringLiteral("/escape")));
        QCOMPARE(PathGuard::join(root, QStringLiteral("sub/new.txt")), root + QStringLiteral("/sub/new.txt"));
        // The root may end in a slash without doubling it in the result, and the folders below it
        // need not exist yet.
        QCOMPARE(PathGuard::join(root + QLatin1Char('/'), QStringLiteral("missing/deeper/x")),
                 root + QStringLiteral("/missing/deeper/x"));
        QString why;
        // As text this path lies below the root; only following the link shows that it ends up in
        // the outside folder.
        QVERIFY(PathGuard::join(root, QStringLiteral("escape/x.txt"), &why).isEmpty());
        QVERIFY(!why.isEmpty());
        // The link itself is an entry of the root (a file entry, never followed).
        QVERIFY(!PathGuard::join(root, QStringLiteral("escape")).isEmpty());
        QVERIFY(PathGuard::join(QString(), QStringLiteral("x")).isEmpty());
        // The third argument decides whether the root counts as inside itself; left out, it does
        // not.
        QVERIFY(PathGuard::isInside(root, root, true));
        QVERIFY(!PathGuard::isInside(root, root));
        QVERIFY(!PathGuard::isInside(root, outside + QStringLiteral("/x")));
        // The sibling's path begins with the root's text, so a bare prefix comparison would accept
        // it. The match has to end at a slash.
        QVERIFY(!PathGuard::isInside(root, root + QStringLiteral("-sibling/x")));
    }

    // A write (or a read to be sent) never passes a link below the root, not
    // even one that points inside it; the root itself may be a link.
    void writesRefuseLinkedFolders_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("linkAtEnd");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("plain folders") << "sub/new.txt" << true << true;
        QTest::newRow("folders still to make") << "sub/missing/deeper/x" << true << true;
        QTest::newRow("below a link that leaves the root") << "escape/x.txt" << true << false;
        QTest::newRow("below a link inside the root") << "inner/x.txt" << true << false;
        QTest::newRow("deep below a link") << "inner/a/b/c.txt" << true << false;
        QTest::newRow("the link itself, to be replaced") << "inner" << true << true;
        // The same key as the row above with the other flag: a link as last part may be replaced
        // as an entry, but must not serve as a folder, since later writes would pass through it.
        QTest::newRow("the link itself, as a folder to make") << "inner" << false << false;
        // Only links are refused here. A plain file in the place of a folder passes this check,
        // although nothing can be created below it.
        QTest::newRow("a file on the way") << "sub/file.txt/x" << true << true;
    }
    void writesRefuseLinkedFolders()
    {
        QFETCH(QString, key);
        QFETCH(bool, linkAtEnd);
        QFETCH(bool, allowed);
        QTemporaryDir tmp;
        const QString real = tmp.filePath(QStringLiteral("real-root"));
        QVERIFY(QDir().mkpath(real + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("outside"))));
        QFile file(real + QStringLiteral("/sub/file.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("outside")), real + QStringLiteral("/escape")));
        // The target is relative, so it is resolved from the folder that holds the link and leads
        // to real-root/sub.
        QVERIFY(QFile::link(QStringLiteral("sub"), real + QStringLiteral("/inner")));
        const QString root = tmp.filePath(QStringLiteral("root-link"));
        // Puts a link above the keys as well: the root itself is reached through one, and the rows
        // marked as allowed must still pass.
        QVERIFY(QFile::link(real, root));

        for (const QString &r : {root, root + QLatin1Char('/')}) {
            // Declared inside the loop so that a reason from the first form of the root cannot
            // satisfy the check for the second.
            QString why;
            const QString joined = PathGuard::joinForWrite(r, key, &why, linkAtEnd);
            QCOMPARE(joined.isEmpty(), !allowed);
            // The result keeps the root as the caller spelled it, less a final slash; it is not
            // replaced by real-root, the folder behind the link.
            if (allowed)
                QCOMPARE(joined, root + QLatin1Char('/') + key);
            else
                QVERIFY(why.contains(QStringLiteral("symbolic link")) ||
                        why.contains(QStringLiteral("leaves")));
        }
    }

    // A job between overlapping folders would copy itself into itself.
    void foldersOverlap_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("overlap");
        QTest::newRow("same") << "src"
                              << "src/" << true;
        QTest::newRow("inside") << "src"
                                << "src/sub" << true;
        QTest::newRow("around") << "src/sub"
                                << "src" << true;
        // The folders below src do not exist, so the answer cannot depend on resolving the full
        // path on disk.
        QTest::newRow("inside, not made yet") << "src"
                                              << "src/new/deeper" << true;
        QTest::newRow("sibling sharing a prefix") << "src"
                                                  << "src-copy" << false;
        QTest::newRow("apart") << "src/sub"
                               << "other" << false;
        // link points to src, so link/x means src/x; comparing the two texts would find nothing in
        // common.
        QTest::newRow("through a link into the source") << "src"
                                                        << "link/x" << true;
        // A relative path cannot be placed against the absolute one, and the expected answer is
        // then the cautious one: they overlap.
        QTest::newRow("nothing exists of it") << "src"
                                              << "relative/path" << true;
    }
    void foldersOverlap()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, overlap);
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("src/sub")));
        QVERIFY(QDir().mkpath(tmp.filePath("src-copy")));
        QVERIFY(QDir().mkpath(tmp.filePath("other")));
        QVERIFY(QFile::link(tmp.filePath("src"), tmp.filePath("link")));
        // Leaves the relative row as it is; the other names become absolute paths in the temporary
        // folder. A final slash, as in "src/", is meant to reach the function too.
        const auto full = [&tmp](const QString &p) {
            return p.startsWith(QLatin1String("relative")) ? p : tmp.filePath(p);
        };
        QCOMPARE(PathGuard::foldersOverlap(full(a), full(b)), overlap);
        // Overlap has no direction, so swapping the folders must not change the answer.
        QCOMPARE(PathGuard::foldersOverlap(full(b), full(a)), overlap);
    }

    void streamVersionIsFixed()
    {
        QByteArray bytes;
        {
            // The version is checked without having been set here, so it must come from the
            // DataStream constructor.
            DataStream out(&bytes, QIODevice::WriteOnly);
            QCOMPARE(out.version(), int(QDataStream::Qt_5_9));
            // Written as an 8-byte day, a 4-byte time and a 1-byte time spec, 13 bytes in all,
            // high byte first. The time is 3 * 3600000 + 4 * 60000 + 5 * 1000 + 6 = 11045006 ms,
            // or 00a8888e in hex.
            out << QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
        }
        // Julian day 2458851, 11045006 ms into the day, Qt::UTC stored as 1: version 17 form.
        QCOMPARE(bytes.toHex(), QByteArray("00000000002584e300a8888e01"));
        // The reading side must start with the same version, or bytes written by one stream could
        // be misread by the other.
        DataStream in(bytes);
        QCOMPARE(in.version(), int(QDataStream::Qt_5_9));
    }
};

QTEST_GUILESS_MAIN(TestPathGuard)
#include "tst_pathguard.moc"
