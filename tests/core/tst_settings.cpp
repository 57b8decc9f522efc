// The settings store against real files: the format on disk, owner-only mode,
// damaged and unknown files kept aside and never overwritten unseen, and
// write failures that keep the old file.

#include "core/DataStream.h"
#include "core/Settings.h"
#include "core/SyncEntry.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Answers every message box that a blocking call opens, and keeps its text.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start(20);
    }
    QStringList texts;

private:
    QTimer timer;
};

// Lowers the largest file size this process may write, for as long as it lives.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }

private:
    rlimit saved;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

SyncEntry job(const QString &name)
{
    SyncEntry entry;
    entry.id = QUuid::createUuid();
    entry.name = name;
    entry.sourcePath = QStringLiteral("/home/user/") + name;
    entry.destinationProtectedOptions = QByteArray("\x01\x02protected", 11);
    return entry;
}

QByteArray validFile()
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    QMap<QString, QVariant> map;
    map.insert(QStringLiteral("language"), QStringLiteral("de_DE"));
    map.insert(QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList{job(QStringLiteral("a"))}));
    out << qint32(1) << map;
    return bytes;
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir);
        path = dir->filePath(QStringLiteral("config.dat"));
    }

    void missingFileReadsEmpty()
    {
        BoxAnswerer boxes;
        Settings settings(path);
        QCOMPARE(settings.read(), 0);
        QVERIFY(!settings.readFailed());
        QVERIFY(!settings.value(QStringLiteral("synclist")).isValid());
        QVERIFY(boxes.texts.isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    void roundTripKeepsJobsAndFormat()
    {
        const SyncEntryList jobs = {job(QStringLiteral("first")), job(QStringLiteral("second"))};
        {
            Settings settings(path);
            QCOMPARE(settings.read(), 0);
            settings.setValue(QStringLiteral("synclist"), QVariant::fromValue(jobs));
            settings.setValue(QStringLiteral("checkVersion"), 1700000000u);
            settings.setValue(QStringLiteral("eulaAccepted"), true);
            QCOMPARE(settings.write(), 0);
        }
        struct stat info;
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        // Version 1, three entries, greatest key first, the job list under its type name.
        const QByteArray bytes = readAll(path);
        DataStream in(bytes);
        qint32 version = 0;
        quint32 count = 0;
        QString firstKey;
        in >> version >> count >> firstKey;
        QCOMPARE(version, 1);
        QCOMPARE(count, 3u);
        QCOMPARE(firstKey, QStringLiteral("synclist"));
        QVERIFY(bytes.contains("SyncEntryList"));

        Settings again(path);
        QCOMPARE(again.read(), 0);
        const SyncEntryList back = again.value(QStringLiteral("synclist")).value<SyncEntryList>();
        QCOMPARE(back.size(), 2);
        QCOMPARE(back[1].id, jobs[1].id);
        QCOMPARE(back[1].name, jobs[1].name);
        QCOMPARE(back[0].destinationProtectedOptions, jobs[0].destinationProtectedOptions);
        QCOMPARE(again.value(QStringLiteral("checkVersion")).toUInt(), 1700000000u);
        QCOMPARE(again.value(QStringLiteral("upnp"), true).toBool(), true);
    }

    void unreadableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray valid = validFile();
        // An empty file was once read as "no settings": every job gone.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("unknown version") << QByteArray::fromHex("00000002") + valid.mid(4);
        // A cut-short file used to load as an empty map with success.
        QTest::newRow("cut short") << valid.left(valid.size() - 7);
        QTest::newRow("trailing bytes") << valid + QByteArray("junk");
        QByteArray unknownType = valid;
        unknownType.replace("SyncEntryList", "SyncEntryLisX");
        QTest::newRow("unknown type") << unknownType;

        // Counts that the toolkit's readers reserved before reading an item:
        // each aborted the program at every start, before the file was kept.
        const int list = valid.indexOf(QByteArray("SyncEntryList") + '\0') + 14;
        QByteArray jobCount = valid;
        jobCount.replace(list, 4, QByteArray::fromHex("7fffffff"));
        QTest::newRow("job list count") << jobCount;
        SyncEntry withInclude = job(QStringLiteral("b"));
        withInclude.includeList = QStringList{QStringLiteral("INC")};
        QByteArray includeCount;
        {
            DataStream out(&includeCount, QIODevice::WriteOnly);
            QMap<QString, QVariant> map;
            map.insert(QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList{withInclude}));
            out << qint32(1) << map;
        }
        // The count stands before the string's length and its UTF-16 units.
        const int include = includeCount.indexOf(QByteArray::fromHex("0049004e0043")) - 8;
        includeCount.replace(include, 4, QByteArray::fromHex("7fffffff"));
        QTest::newRow("include list count") << includeCount;
        // Value types the program never stores, each with a damaged count.
        // Version 1, one entry, the key "xx".
        const QByteArray entry = QByteArray::fromHex("00000001"
                                                     "00000001"
                                                     "0000000400780078");
        QTest::newRow("string list") << entry + QByteArray::fromHex("0000000b007fffffff");
        QTest::newRow("variant list") << entry + QByteArray::fromHex("00000009007fffffff");
        QTest::newRow("polygon") << entry + QByteArray::fromHex("00000047007fffffff");
        // A date in a zone this machine does not know read cleanly, and the
        // next write crashed inside the toolkit.
        QTest::newRow("date with a zone") << entry +
                                                 QByteArray::fromHex("0000001000000000000025848a0000000003") +
                                                 QByteArray::fromHex("0000000e004e006f00770068006500720065");
    }

    void unreadableFileIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        writeAll(path, bytes);
        BoxAnswerer boxes;
        Settings settings(path);
        QCOMPARE(settings.read(), 1);
        QVERIFY(settings.readFailed());
        QVERIFY(!settings.value(QStringLiteral("synclist")).isValid());
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts[0].contains(path + QStringLiteral(".damaged")));
        QCOMPARE(settings.damagedCopyPath(), path + QStringLiteral(".damaged"));
        QCOMPARE(readAll(path + QStringLiteral(".damaged")), bytes);
        QCOMPARE(readAll(path), bytes);

        // The copy is safe, so a deliberate write may replace the original.
        settings.setValue(QStringLiteral("language"), QStringLiteral("fr_FR"));
        QCOMPARE(settings.write(), 0);
        QVERIFY(!settings.readFailed());
        QCOMPARE(readAll(path + QStringLiteral(".damaged")), bytes);

        // A second failure never replaces the first copy.
        writeAll(path, "xx");
        Settings later(path);
        QCOMPARE(later.read(), 1);
        QCOMPARE(later.damagedCopyPath(), path + QStringLiteral(".damaged.1"));
        QCOMPARE(readAll(path + QStringLiteral(".damaged")), bytes);
    }

    // Each start with the same damaged file used to add another copy.
    void sameDamagedFileIsKeptOnce()
    {
        QByteArray bytes = validFile();
        bytes.chop(5);
        writeAll(path, bytes);
        BoxAnswerer boxes;
        for (int start = 0; start < 3; ++start) {
            Settings settings(path);
            QCOMPARE(settings.read(), 1);
            QCOMPARE(settings.damagedCopyPath(), path + QStringLiteral(".damaged"));
        }
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("config.dat"), QStringLiteral("config.dat.damaged")}));
        QCOMPARE(boxes.texts.size(), 3);
        QVERIFY(boxes.texts[0].contains(QStringLiteral("jobs were not loaded")));
        QVERIFY(boxes.texts[0].contains(QStringLiteral("next change of the settings replaces the file")));
    }

    void unreadableFileWithoutCopyIsNeverReplaced()
    {
        std::signal(SIGXFSZ, SIG_IGN);
        QByteArray bytes = validFile();
        bytes.chop(3);
        writeAll(path, bytes);
        BoxAnswerer boxes;
        Settings settings(path);
        {
            FileSizeLimit limit(16);
            QCOMPARE(settings.read(), 1);
        }
        QVERIFY(settings.damagedCopyPath().isEmpty());
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts[0].contains(QStringLiteral("will not be overwritten")));
        settings.setValue(QStringLiteral("language"), QStringLiteral("fr_FR"));
        QCOMPARE(settings.write(), 1);
        QCOMPARE(readAll(path), bytes);
    }

    void failedWriteKeepsOldFile_data()
    {
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<int>("limit");
        // Past the file's buffer: the stream itself sees the failure.
        QTest::newRow("large map") << 20000 << 4096;
        // All of it in the buffer until the commit, which did not count a
        // failed flush and renamed a cut-short file over the old one.
        QTest::newRow("small map, full disk") << 40 << 64;
    }

    void failedWriteKeepsOldFile()
    {
        QFETCH(int, nameLength);
        QFETCH(int, limit);
        std::signal(SIGXFSZ, SIG_IGN);
        Settings settings(path);
        settings.setValue(QStringLiteral("language"), QStringLiteral("de_DE"));
        QCOMPARE(settings.write(), 0);
        const QByteArray good = readAll(path);

        settings.setValue(QStringLiteral("synclist"),
                          QVariant::fromValue(SyncEntryList{job(QString(nameLength, QLatin1Char('x')))}));
        {
            const FileSizeLimit fileLimit{rlim_t(limit)};
            QCOMPARE(settings.write(), 1);
        }
        QVERIFY(!settings.lastError().isEmpty());
        QCOMPARE(readAll(path), good);
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("config.dat")});

        // A folder where the file should be: the open fails, nothing is lost.
        Settings blocked(dir->filePath(QStringLiteral("config.dat/inner")));
        QCOMPARE(blocked.write(), 1);
        QCOMPARE(readAll(path), good);
    }

    // A write killed at the rename left a complete copy of the job list that
    // stayed for good; other files beside it are the user's or ours to keep.
    void leftoversOfInterruptedWritesAreRemoved()
    {
        const QStringList leftovers = {QStringLiteral("config.dat.aB3dE9"),
                                       QStringLiteral("config.dat.000000")};
        const QStringList kept = {QStringLiteral("config.dat.damaged"),
                                  QStringLiteral("config.dat.damaged.1"), QStringLiteral("config.dat.a-b_cd"),
                                  QStringLiteral("other.dat.aB3dE9")};
        for (const QString &name : leftovers + kept)
            writeAll(dir->filePath(name), validFile());
        writeAll(path, validFile());
        BoxAnswerer boxes;
        Settings settings(path);
        QCOMPARE(settings.read(), 0);
        for (const QString &name : leftovers)
            QVERIFY2(!QFile::exists(dir->filePath(name)), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(dir->filePath(name)), qPrintable(name));
        QVERIFY(boxes.texts.isEmpty());
    }

    // A power cut leaves an empty file; it was taken for one of an older program.
    void emptyFileIsCalledEmptyOrDamaged()
    {
        writeAll(path, QByteArray("\0\0", 2));
        BoxAnswerer boxes;
        Settings settings(path);
        QCOMPARE(settings.read(), 1);
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].contains(QStringLiteral("empty or damaged")), qPrintable(boxes.texts[0]));
        QVERIFY(!boxes.texts[0].contains(QStringLiteral("previous version")));
    }

private:
    QScopedPointer<QTemporaryDir> dir;
    QString path;
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
