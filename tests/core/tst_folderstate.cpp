// The state file of a folder-state database: its exact bytes, the refusal of
// damaged files, the safe replacement on write, and the exclusions applied
// when a file is read.

#include "core/DataStream.h"
#include "core/Folder.h"

#include "support/TreeFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QDateTime When = QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A database holding the given keys, files where the key has a ".", folders
// otherwise.
void fill(Folder &db, const QStringList &keys)
{
    for (const QString &k : keys) {
        if (k.contains(QLatin1Char('.')))
            db.files.insert(k, FileEntry(k, When, 3, Unchanged));
        else
            db.folders.insert(k, FolderEntry(k, When, Unchanged));
    }
}

// The state file as the entries' own stream operators write it: each file
// entry followed by its nanoseconds, or in the older form without them.
QByteArray streamForm(const Folder &db, bool withNanoseconds = true)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(withNanoseconds ? 2 : 1) << db.folders;
    if (!withNanoseconds) {
        out << db.files;
        return bytes;
    }
    out << quint32(db.files.size());
    for (auto it = db.files.cbegin(); it != db.files.cend(); ++it)
        out << it.key() << *it << qint32(it->nsec);
    return bytes;
}

// Entries as one line each, for comparing tables whatever their order.
template <typename Table> QStringList describe(const Table &table)
{
    QStringList lines;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        QByteArray time;
        DataStream out(&time, QIODevice::WriteOnly);
        out << it->modified;
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(it.key(), it->relPath.isNull() ? QStringLiteral("<null>") : it->relPath,
                          QString::fromLatin1(time.toHex()))
                     .arg(it->state)
                     .arg(it.key().isNull() ? QStringLiteral("null key") : QString());
    }
    lines.sort();
    return lines;
}

QStringList describe(const Folder &db)
{
    QStringList lines = describe(db.folders);
    for (auto it = db.files.cbegin(); it != db.files.cend(); ++it)
        lines << QStringLiteral("size %1 %2 ns %3").arg(it.key()).arg(it->size).arg(it->nsec);
    return lines + describe(db.files);
}

// What the toolkit's stream reads from bytes (the reference reader).
bool streamRead(const QByteArray &bytes, Folder &db)
{
    DataStream in(bytes);
    qint32 version = 0;
    quint32 count = 0;
    in >> version >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        FolderEntry e;
        in >> key >> e;
        db.folders.insert(key, e);
    }
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        FileEntry e;
        in >> key >> e;
        if (version == 2)
            in >> e.nsec;
        db.files.insert(key, e);
    }
    return (version == 1 || version == 2) && in.status() == QDataStream::Ok && in.atEnd();
}

QStringList keysOf(const Folder &db)
{
    QStringList keys = db.folders.keys() + db.files.keys();
    keys.sort();
    return keys;
}

} // namespace

class TestFolderState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { signal(SIGXFSZ, SIG_IGN); }

    // Pins the layout other versions and the peer link rely on.
    void goldenBytes()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("{job}.sync"));
        Folder db;
        db.folders.insert(QStringLiteral("a"), FolderEntry(QStringLiteral("a"), When, New));
        db.files.insert(QStringLiteral("a/b.txt"),
                        FileEntry(QStringLiteral("a/b.txt"), When, 5, Modified, 89000123));
        QCOMPARE(db.writeState(path), 0);

        const QByteArray expected = QByteArray::fromHex("00000002"         // format version
                                                        "00000001"         // folder count
                                                        "000000020061"     // key "a"
                                                        "000000020061"     // relPath "a"
                                                        "000000000025868e" // Julian day 2459278
                                                        "01184271"         // 05:06:07.089 in ms
                                                        "01"               // UTC
                                                        "00000001"         // New
                                                        "00000001"         // file count
                                                        "0000000e0061002f0062002e007400780074" // key
                                                        "0000000e0061002f0062002e007400780074" // relPath
                                                        "000000000025868e"
                                                        "01184271"
                                                        "01"
                                                        "0000000000000005" // size
                                                        "00000004"         // Modified
                                                        "054e08bb");       // 89000123 ns
        QCOMPARE(readAll(path).toHex(), expected.toHex());

        Folder back;
        QCOMPARE(back.readState(path, false), 0);
        QVERIFY(back.initialised);
        QCOMPARE(back.folders.size(), 1);
        QCOMPARE(back.files.size(), 1);
        const FileEntry f = back.files.value(QStringLiteral("a/b.txt"));
        QCOMPARE(f.relPath, QStringLiteral("a/b.txt"));
        QCOMPARE(f.modified, When);
        QCOMPARE(f.modified.timeSpec(), Qt::UTC);
        QCOMPARE(f.size, qint64(5));
        QCOMPARE(f.state, int(Modified));
        QCOMPARE(f.nsec, 89000123);
        QCOMPARE(back.folders.value(QStringLiteral("a")).state, int(New));

        // The older form, without nanoseconds, still reads: its times are
        // known to the millisecond only.
        QByteArray older = expected;
        older.chop(4);
        older[3] = 1;
        QVERIFY(writeAll(path, older));
        Folder old;
        QCOMPARE(old.readState(path, false), 0);
        QCOMPARE(old.files.value(QStringLiteral("a/b.txt")).modified, When);
        QCOMPARE(old.files.value(QStringLiteral("a/b.txt")).nsec, -1);
        // The same through the general reader, which a file it cannot take
        // by hand goes to (a time not in UTC).
        old.files.insert(QStringLiteral("a/c.txt"),
                         FileEntry(QStringLiteral("a/c.txt"), When.toLocalTime(), 1, Unchanged));
        QVERIFY(writeAll(path, streamForm(old, false)));
        Folder general;
        QCOMPARE(general.readState(path, false), 0);
        Folder reference;
        QVERIFY(streamRead(streamForm(old, false), reference));
        QCOMPARE(describe(general), describe(reference));
        QCOMPARE(general.files.value(QStringLiteral("a/c.txt")).nsec, -1);
    }

    // The state file is written and read by hand in blocks; both must agree
    // with the stream form of the entries for every value an entry can
    // hold, the ones the hand reader leaves to the toolkit's reader
    // included (times not in UTC, invalid times).
    void handFormMatchesTheStreamForm_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QDateTime>("modified");
        QTest::addColumn<qint64>("size");
        const QString k = QStringLiteral("dir/f.txt");
        QTest::newRow("plain") << k << k << When << qint64(5);
        QTest::newRow("a millisecond before 1970")
            << k << k << QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC) << qint64(0);
        QTest::newRow("last millisecond of a day")
            << k << k << QDateTime(QDate(2020, 2, 29), QTime(23, 59, 59, 999), Qt::UTC) << qint64(1);
        QTest::newRow("far future") << k << k << QDateTime(QDate(9999, 12, 31), QTime(1, 2), Qt::UTC)
                                    << Q_INT64_C(0x7fffffffffffffff);
        QTest::newRow("local time") << k << k << QDateTime(QDate(2021, 7, 1), QTime(12, 0), Qt::LocalTime)
                                    << qint64(2);
        QTest::newRow("offset from UTC")
            << k << k << QDateTime(QDate(2021, 7, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600) << qint64(2);
        QTest::newRow("invalid time") << k << k << QDateTime() << qint64(3);
        QTest::newRow("beyond Latin-1 and the basic plane")
            << QStringLiteral("r\u00e9sum\u00e9/\U0001F600.txt")
            << QStringLiteral("r\u00e9sum\u00e9/\U0001F600.txt") << When << qint64(6);
    }
    void handFormMatchesTheStreamForm()
    {
        QFETCH(QString, key);
        QFETCH(QString, relPath);
        QFETCH(QDateTime, modified);
        QFETCH(qint64, size);
        Folder db;
        db.folders.insert(QStringLiteral("dir"), FolderEntry(QStringLiteral("dir"), When, Unchanged));
        db.folders.insert(key, FolderEntry(relPath, modified, Deleted));
        for (int i = 0; i < 3; ++i) {
            const QString other = QStringLiteral("dir/%1.txt").arg(i);
            db.files.insert(other, FileEntry(other, When.addSecs(i), i, New));
        }
        db.files.insert(key, FileEntry(relPath, modified, size, Modified, 999999999));

        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        QCOMPARE(db.writeState(path), 0);
        const QByteArray written = readAll(path);
        QCOMPARE(written.toHex(), streamForm(db).toHex());

        Folder reference;
        QVERIFY(streamRead(written, reference));
        Folder back;
        QCOMPARE(back.readState(path, false), 0);
        QCOMPARE(describe(back), describe(reference));
        // A path equal to its key shares the key's text: one string per entry.
        const auto it = back.files.constFind(QStringLiteral("dir/0.txt"));
        QCOMPARE(it->relPath.constData(), it.key().constData());
    }

    void emptyTablesLoad()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        QVERIFY(writeAll(path, QByteArray::fromHex("000000010000000000000000")));
        Folder db;
        fill(db, {QStringLiteral("old")});
        QCOMPARE(db.readState(path, true), 0);
        QVERIFY(db.initialised);
        QVERIFY(db.persistent);
        QCOMPARE(db.statePath, path);
        QVERIFY(db.files.isEmpty() && db.folders.isEmpty());
    }

    void missingFileIsNoError()
    {
        QTemporaryDir tmp;
        Folder db;
        fill(db, {QStringLiteral("old")});
        QCOMPARE(db.readState(tmp.filePath(QStringLiteral("none.sync")), true), 0);
        QVERIFY(db.folders.isEmpty());
        QVERIFY(!db.initialised);
        QVERIFY(!db.persistent);
        QVERIFY(db.statePath.isEmpty());
    }

    // Whatever is wrong with the file, the baseline in memory stays as it was:
    // an empty one would make every file "new" on both sides.
    void badFilesKeepTheBaseline_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("result");
        QByteArray good;
        {
            Folder db;
            fill(db, {QStringLiteral("a"), QStringLiteral("a/b.txt")});
            QTemporaryDir tmp;
            db.writeState(tmp.filePath(QStringLiteral("g")));
            good = readAll(tmp.filePath(QStringLiteral("g")));
        }
        QTest::newRow("other format version") << QByteArray::fromHex("000000630000000000000000") << 1;
        QTest::newRow("empty file") << QByteArray() << 1;
        QTest::newRow("trailing bytes") << good + QByteArray("x") << 1;
        QTest::newRow("odd string length") << QByteArray::fromHex("0000000100000001000000030061") << 1;
        QTest::newRow("count beyond the data") << QByteArray::fromHex("00000001ffffffff") << 1;
        // Well formed but not what a database holds: refused by the hand
        // reader's way as by the entries' readers.
        for (const auto &odd :
             {std::make_pair("negative size", FileEntry(QStringLiteral("f"), When, -1, New)),
              std::make_pair("unknown mark", FileEntry(QStringLiteral("f"), When, 1, 3)),
              std::make_pair("nanoseconds past the second",
                             FileEntry(QStringLiteral("f"), When, 1, New, 1000000000)),
              std::make_pair("negative nanoseconds", FileEntry(QStringLiteral("f"), When, 1, New, -2))}) {
            Folder db;
            db.files.insert(QStringLiteral("f"), odd.second);
            QTest::newRow(odd.first) << streamForm(db) << 1;
        }
        // A key is the path of its own entry and a plain path below the
        // root; joined to a root, any other could lead elsewhere. Refused
        // in both forms, for files and for folders, whichever reader runs.
        const std::pair<const char *, std::pair<QString, QString>> pairs[] = {
            {"path other than the key", {QStringLiteral("dir/f.txt"), QStringLiteral("dir/g.txt")}},
            {"null path", {QStringLiteral("f.txt"), QString()}},
            {"empty key", {QString(QLatin1String("")), QString(QLatin1String(""))}},
            {"key leaving the root", {QStringLiteral("../up.txt"), QStringLiteral("../up.txt")}},
            {"dot-dot inside", {QStringLiteral("a/../../up.txt"), QStringLiteral("a/../../up.txt")}},
            {"absolute key", {QStringLiteral("/etc/x.txt"), QStringLiteral("/etc/x.txt")}},
            {"empty segment", {QStringLiteral("a//x.txt"), QStringLiteral("a//x.txt")}},
            {"dot segment", {QStringLiteral("./x.txt"), QStringLiteral("./x.txt")}},
            {"backslash", {QStringLiteral("a\\x.txt"), QStringLiteral("a\\x.txt")}},
        };
        for (const auto &pair : pairs) {
            for (int form = 0; form < 4; ++form) {
                Folder db;
                const QDateTime time = form % 2 ? When.toLocalTime() : When; // the general reader
                if (form < 2)
                    db.files.insert(pair.second.first, FileEntry(pair.second.second, time, 1, New));
                else
                    db.folders.insert(pair.second.first, FolderEntry(pair.second.second, time, New));
                QTest::addRow("%s, %s, %s", pair.first, form < 2 ? "file" : "folder",
                              form % 2 ? "general reader" : "hand reader")
                    << streamForm(db) << 1;
            }
        }
        // Every possible cut of a crash in the middle of a write.
        for (int length = 1; length < good.size(); ++length)
            QTest::addRow("cut at %d", length) << good.left(length) << 1;
    }
    void badFilesKeepTheBaseline()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, result);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        QVERIFY(writeAll(path, content));
        Folder db;
        fill(db, {QStringLiteral("keep"), QStringLiteral("keep/x.txt")});
        QCOMPARE(db.readState(path, true), result);
        QCOMPARE(keysOf(db), QStringList({QStringLiteral("keep"), QStringLiteral("keep/x.txt")}));
        QVERIFY(!db.initialised);
        QVERIFY(!db.persistent);
        QCOMPARE(readAll(path), content); // never rewritten here
    }

    void unopenableFileReportsItsError()
    {
        QTemporaryDir tmp;
        Folder db;
        fill(db, {QStringLiteral("keep")});
        QCOMPARE(db.readState(tmp.path(), true), int(QFileDevice::OpenError)); // a folder
        QCOMPARE(db.folders.size(), 1);
        QVERIFY(!db.initialised);
    }

    void excludesDropEntriesOnRead_data()
    {
        QTest::addColumn<QStringList>("excludes");
        QTest::addColumn<QStringList>("includes");
        QTest::addColumn<QStringList>("kept");
        const QStringList all = {"a",  "a/x",      "a/x/y.txt", "a/keep", "a/keep/k.txt",
                                 "ab", "ab/c.txt", "b.txt",     "A2"};
        QTest::newRow("excluded folder drops its subtree, not look-alike names")
            << QStringList{"a"} << QStringList{} << QStringList{"A2", "ab", "ab/c.txt", "b.txt"};
        QTest::newRow("an include below keeps the whole subtree, not the folder itself")
            << QStringList{"a"} << QStringList{"a/keep"}
            << QStringList{"A2", "a/keep", "a/keep/k.txt", "a/x", "a/x/y.txt", "ab", "ab/c.txt", "b.txt"};
        QTest::newRow("excluded file key")
            << QStringList{"b.txt"} << QStringList{}
            << QStringList{"A2", "a", "a/keep", "a/keep/k.txt", "a/x", "a/x/y.txt", "ab", "ab/c.txt"};
        QTest::newRow("case-sensitive") << QStringList{"A"} << QStringList{} << all;
        QTest::newRow("exclude given with a final slash")
            << QStringList{"a/x/"} << QStringList{}
            << QStringList{"A2", "a", "a/keep", "a/keep/k.txt", "a/x", "ab", "ab/c.txt", "b.txt"};
    }
    void excludesDropEntriesOnRead()
    {
        QFETCH(QStringList, excludes);
        QFETCH(QStringList, includes);
        QFETCH(QStringList, kept);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        Folder writer;
        fill(writer, {"a", "a/x", "a/x/y.txt", "a/keep", "a/keep/k.txt", "ab", "ab/c.txt", "b.txt", "A2"});
        QCOMPARE(writer.writeState(path), 0);

        Folder db;
        db.setup(tmp.path(), QSet<QString>(includes.begin(), includes.end()),
                 QSet<QString>(excludes.begin(), excludes.end()), {});
        QCOMPARE(db.readState(path, false), 0);
        kept.sort();
        QCOMPARE(keysOf(db), kept);
    }

    // Only a database read with keepWriting writes its later changes back.
    void keepWritingDecidesPersistence()
    {
        TreeFixture tree;
        QVERIFY(tree.writeFile(QStringLiteral("n.txt"), "new", TreeFixture::utc(1600000000)));
        const QString path = tree.path(QStringLiteral("s.sync"));
        QVERIFY(writeAll(path, QByteArray::fromHex("000000010000000000000000")));

        Folder reader;
        reader.setup(tree.root(), {}, {}, {});
        QCOMPARE(reader.readState(path, false), 0);
        reader.updateFile(QStringLiteral("n.txt"), Unchanged);
        QCOMPARE(readAll(path), QByteArray::fromHex("000000010000000000000000"));

        Folder writer;
        writer.setup(tree.root(), {}, {}, {});
        QCOMPARE(writer.readState(path, true), 0);
        writer.updateFile(QStringLiteral("n.txt"), Unchanged);
        Folder check;
        QCOMPARE(check.readState(path, false), 0);
        QCOMPARE(check.files.value(QStringLiteral("n.txt")).size, qint64(3));
    }

    // The second database of a job takes what the first read from the same
    // file: the same tables a read would give it, with its own exclusions,
    // whatever the first does with its tables meanwhile.
    void aSecondDatabaseTakesTheImage()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        Folder writer;
        fill(writer, {"a", "a/x.txt", "b", "b/y.txt", "c.txt"});
        QCOMPARE(writer.writeState(path), 0);

        Folder first;
        Folder::StateImage image;
        QCOMPARE(first.readState(path, false, image), 0);
        first.files.remove(QStringLiteral("a/x.txt"));
        first.files[QStringLiteral("b/y.txt")].state = Modified;
        first.folders.insert(QStringLiteral("d"), FolderEntry(QStringLiteral("d"), When, New));

        for (const bool excluding : {false, true}) {
            const QSet<QString> excludes = excluding ? QSet<QString>{QStringLiteral("a")} : QSet<QString>{};
            Folder read;
            read.setup(tmp.path(), {}, excludes, {});
            QCOMPARE(read.readState(path, false), 0);
            Folder taker;
            taker.setup(tmp.path(), {}, excludes, {});
            fill(taker, {"gone"});
            QVERIFY(taker.takeState(image, path, true));
            // Its own tables: two scans that start together must not both
            // copy one shared table.
            QVERIFY(taker.files.isDetached() && taker.folders.isDetached());
            QCOMPARE(describe(taker), describe(read));
            QVERIFY(taker.initialised);
            QVERIFY(taker.persistent);
            QCOMPARE(taker.statePath, path);
        }
        QCOMPARE(keysOf(first), QStringList({"a", "b", "b/y.txt", "c.txt", "d"}));
    }

    // An image stands for one version of one file only; for any other the
    // taker reads the file itself.
    void anImageOfAnotherFileIsNotTaken_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("file replaced by a later write") << "rewrite";
        QTest::newRow("another path") << "other path";
        QTest::newRow("file removed") << "remove";
        QTest::newRow("first read failed") << "damaged";
        QTest::newRow("no file at the first read") << "missing";
    }
    void anImageOfAnotherFileIsNotTaken()
    {
        QFETCH(QString, change);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        Folder writer;
        fill(writer, {"a", "a/x.txt"});
        QCOMPARE(writer.writeState(path), 0);
        QVERIFY(QFile::copy(path, tmp.filePath(QStringLiteral("copy.sync"))));

        Folder first;
        Folder::StateImage image;
        QCOMPARE(first.readState(path, false, image), 0);
        QVERIFY(!image.isEmpty());
        QString takenPath = path;
        if (change == QLatin1String("rewrite")) {
            QCOMPARE(writer.writeState(path), 0); // the same bytes in a new file
        } else if (change == QLatin1String("other path")) {
            takenPath = tmp.filePath(QStringLiteral("copy.sync"));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("damaged")) {
            QVERIFY(writeAll(path, "damaged"));
            QCOMPARE(first.readState(path, false, image), 1);
        } else {
            QVERIFY(QFile::remove(path));
            QCOMPARE(first.readState(path, false, image), 0);
        }
        Folder taker;
        fill(taker, {"keep"});
        QVERIFY(!taker.takeState(image, takenPath, true));
        QCOMPARE(keysOf(taker), QStringList({"keep"}));
        QVERIFY(!taker.initialised);
        QVERIFY(!taker.persistent);
    }

    // State files and the data folder are the owner's alone, also when an
    // older file had a wider mode.
    void ownerOnly()
    {
        QTemporaryDir tmp;
        const QString data = tmp.filePath(QStringLiteral("data/Tandrel"));
        QVERIFY(Folder::makeOwnerOnlyFolder(data));
        QCOMPARE(modeOf(data), 0700);
        const QString path = data + QStringLiteral("/s.sync");
        QVERIFY(writeAll(path, "old"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        Folder db;
        QCOMPARE(db.writeState(path), 0);
        QCOMPARE(modeOf(path), 0600);
        QFile::remove(path);
        QCOMPARE(db.writeState(path), 0);
        QCOMPARE(modeOf(path), 0600);
    }

    void failedOpenIsReported()
    {
        QTemporaryDir tmp;
        QVERIFY(writeAll(tmp.filePath(QStringLiteral("file")), "x"));
        Folder db;
        QVERIFY(db.writeState(tmp.filePath(QStringLiteral("file/s.sync"))) !=
                0); // a file where a folder belongs
    }

    // A disk that fills up in the middle of the write leaves the old file
    // whole and no temporary file behind.
    void failedWriteKeepsTheOldFile()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("s.sync"));
        Folder small;
        fill(small, {QStringLiteral("a")});
        QCOMPARE(small.writeState(path), 0);
        const QByteArray old = readAll(path);

        Folder big;
        for (int i = 0; i < 2000; ++i)
            fill(big, {QStringLiteral("folder%1/file.txt").arg(i)});
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limit = saved;
        limit.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const int result = big.writeState(path);
        setrlimit(RLIMIT_FSIZE, &saved);

        QVERIFY(result != 0);
        QCOMPARE(readAll(path), old);
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("s.sync")});
    }
};

QTEST_GUILESS_MAIN(TestFolderState)
#include "tst_folderstate.moc"
