// The SMB destination database against a real Samba server: the first scan
// and the rescan with their marks and change reports, exclusions, leftovers of
// broken uploads, and the rule that a share which cannot be read (server
// stopped, login refused, one folder unreadable) changes nothing.

#include "core/Logger.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SMBFolderWrapper.h"
#include "remote/smb/SmbTestKnobs.h"
#include "support/LoadedMachine.h"
#include "support/ResultNames.h"
#include "support/SambaServer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(FileEntryList)
Q_DECLARE_METATYPE(FolderEntryList)

namespace {

const QDateTime T1 = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);

// key -> state, for comparing tables and reports in one line.
template <typename Table> QMap<QString, int> states(const Table &table)
{
    QMap<QString, int> result;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        result.insert(it.key(), it->state);
    return result;
}

} // namespace

class TestSmbFolderWrapper : public QObject
{
    Q_OBJECT

private:
    SambaServer server;
    QScopedPointer<SMBConnection> connection;
    int round = 0;
    QString top; // a fresh folder on the share per test, the job's folder

    void startServer()
    {
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
    }

    bool put(const QString &rel, const QByteArray &data, const QDateTime &time = T1)
    {
        return server.putFile(top + "/" + rel, data, time);
    }

    // A wrapper over the job's folder, first-scanned.
    SMBFolderWrapper *scanned(const QSet<QString> &include = {}, const QSet<QString> &exclude = {},
                              const QSet<QString> &patterns = {})
    {
        auto *w = new SMBFolderWrapper(connection.data(), this);
        w->setup(QString(), include, exclude, patterns);
        w->update(false);
        return w;
    }

private slots:
    void initTestCase()
    {
        giveServersTheTimeOfALoadedMachine();
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the SMB tests need a real Samba server");
        qRegisterMetaType<FileEntryList>();
        qRegisterMetaType<FolderEntryList>();
        server.logRequests();
        startServer();
    }

    void cleanup() { smbTestKnobs().listingHook.set(nullptr); }

    void init()
    {
        if (!server.isRunning())
            startServer();
        top = QStringLiteral("job%1").arg(++round);
        QVERIFY(server.makeFolder(top));
        connection.reset(
            new SMBConnection(server.host(), server.user(), server.password(), server.share(), top));
        connection->setPort(server.port());
        connection->connectShare();
        QVERIFY(connection->isConnected());
    }

    void firstScanThenRescan()
    {
        QVERIFY(put("a.txt", "aaaa"));
        QVERIFY(put("d/b.txt", "bb"));
        QVERIFY(put("d/e/c.txt", "c"));
        QVERIFY(put("d/" + temporaryCopyName("b.txt"), "half an upload"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(w->initialised);
        QCOMPARE(states(w->files), (QMap<QString, int>{{"a.txt", 0}, {"d/b.txt", 0}, {"d/e/c.txt", 0}}));
        QCOMPARE(states(w->folders), (QMap<QString, int>{{"d", 0}, {"d/e", 0}}));
        QCOMPARE(w->files.value("d/b.txt").size, qint64(2));
        QCOMPARE(w->files.value("d/b.txt").modified, T1);
        QCOMPARE(w->files.value("d/b.txt").modified.timeSpec(), Qt::UTC);
        // The leftover of a broken upload is neither recorded nor kept.
        QCOMPARE(QDir(server.sharePath() + "/" + top + "/d").entryList(QDir::Files | QDir::Hidden),
                 QStringList({"b.txt"}));

        QVERIFY(put("a.txt", "aaaaa"));                  // same time, other size
        QVERIFY(put("d/b.txt", "bb", T1.addMSecs(400))); // same whole second
        QVERIFY(QFile::remove(server.sharePath() + "/" + top + "/d/e/c.txt"));
        QVERIFY(put("d/new.txt", "n"));
        QVERIFY(put("d/e/f/deep.txt", "x"));
        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        QCOMPARE(changed.count(), 1);
        const auto files = changed.at(0).at(0).value<FileEntryList>();
        const auto folders = changed.at(0).at(1).value<FolderEntryList>();
        QCOMPARE(
            states(files),
            (QMap<QString, int>{
                {"a.txt", Modified}, {"d/e/c.txt", Deleted}, {"d/new.txt", New}, {"d/e/f/deep.txt", New}}));
        QCOMPARE(states(folders), (QMap<QString, int>{{"d/e/f", New}}));
        QCOMPARE(files.value("a.txt").size, qint64(5));
        QVERIFY(!w->files.contains("d/e/c.txt"));
        QCOMPARE(w->files.value("a.txt").state, int(Unchanged));

        w->update(true);
        QCOMPARE(changed.count(), 1);
    }

    // Over a network each request is a round trip: a scan, first or not,
    // opens nothing but the folders it lists (the listing of the job's
    // folder shows it there), and finds a missing folder all the same.
    void scanOpensOnlyWhatItLists()
    {
        QVERIFY(put("a.txt", "a"));
        QVERIFY(put("d/b.txt", "b"));
        QVERIFY(put("d/e/c.txt", "c"));
        auto opens = [this] { return server.requestCounts().value("CREATE"); };
        qint64 before = opens();
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(w->initialised);
        QCOMPARE(opens() - before, qint64(3));
        QVERIFY(put("d/e/new.txt", "n"));
        before = opens();
        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        QCOMPARE(opens() - before, qint64(3));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(states(changed.at(0).at(0).value<FileEntryList>()),
                 (QMap<QString, int>{{"d/e/new.txt", New}}));

        // A file where the job's folder stood: missing, and said so.
        QVERIFY(QDir(server.sharePath() + "/" + top).removeRecursively());
        QVERIFY(server.putFile(top, "a file", T1));
        w->update(true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!w->lastScanComplete());
        QCOMPARE(w->failure(), connection->rootMissingText(true));
        QCOMPARE(states(w->files).size(), 4);
    }

    // Over a network a scan lists a few folders at once, each on a session
    // of its own; a server that takes no further session is listed whole
    // over the scan's own.
    void foldersListedSideBySide_data()
    {
        QTest::addColumn<int>("maxConnections"); // the share's limit, 0 for none
        QTest::newRow("the server takes the sessions") << 0;
        QTest::newRow("one connection to the share at most") << 1;
    }
    void foldersListedSideBySide()
    {
        QFETCH(int, maxConnections);
        SambaServer limited;
        limited.logRequests();
        if (maxConnections > 0)
            limited.addShareSetting(QStringLiteral("max connections = %1").arg(maxConnections));
        QString error;
        QVERIFY2(limited.start(&error), qPrintable(error));
        QVERIFY(limited.makeFolder("job"));
        const int folders = 8;
        for (int i = 0; i < folders; ++i)
            QVERIFY(limited.putFile(QStringLiteral("job/d%1/f.txt").arg(i), "f", T1));
        SMBConnection c(limited.host(), limited.user(), limited.password(), limited.share(), "job");
        c.setPort(limited.port());
        c.connectShare();
        QVERIFY(c.isConnected());
        std::atomic<int> atOnce{0};
        std::atomic<int> most{0};
        smbTestKnobs().listingHook.set([&](const QByteArray &, QList<SmbDirEntry> *) {
            const int now = ++atOnce;
            int seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            QThread::msleep(100);
            --atOnce;
        });
        QScopedPointer<SMBFolderWrapper> w(new SMBFolderWrapper(&c));
        w->setup(QString(), {}, {}, {});
        w->update(false);
        smbTestKnobs().listingHook.set(nullptr);
        QVERIFY(w->lastScanComplete());
        QVERIFY(w->unreadableFolders().isEmpty());
        QCOMPARE(w->files.size(), folders);
        QCOMPARE(w->folders.size(), folders);
        if (maxConnections == 1)
            QCOMPARE(most.load(), 1);
        else
            QVERIFY2(most > 1 && most <= SMBFolderWrapper::ListingsAtOnce, qPrintable(QString::number(most)));

        // The next scan takes the sessions that came up again, and asks a
        // server that refused more for none.
        const qint64 connects = limited.requestCounts().value("TCON");
        QVERIFY(connects > 0);
        w->update(false);
        QVERIFY(w->lastScanComplete());
        QCOMPARE(w->files.size(), folders);
        QCOMPARE(limited.requestCounts().value("TCON"), connects);
    }

    void rescanWithoutSignalsKeepsMarks()
    {
        QVERIFY(put("a.txt", "a"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(put("b.txt", "b"));
        w->update(false);
        QCOMPARE(states(w->files), (QMap<QString, int>{{"a.txt", Unchanged}, {"b.txt", New}}));
        QVERIFY(QFile::remove(server.sharePath() + "/" + top + "/b.txt"));
        QVERIFY(QFile::remove(server.sharePath() + "/" + top + "/a.txt"));
        w->update(false);
        // Only unchanged entries are marked deleted; one still waiting as new stays new.
        QCOMPARE(states(w->files), (QMap<QString, int>{{"a.txt", Deleted}, {"b.txt", New}}));
    }

    // A folder the user excluded on the source is skipped on the share as a
    // whole: its files must not come back as new destination files.
    void exclusions()
    {
        QVERIFY(put("skip/x.txt", "x"));
        QVERIFY(put("skip/keep.txt", "k"));
        QVERIFY(put("skip/sub/y.txt", "y"));
        QVERIFY(put("d/cache.tmp", "t"));
        QVERIFY(put("d/real.txt", "r"));
        QVERIFY(server.makeFolder(top + "/.TRASHBIN/1"));
        const QSet<QString> include{"skip/keep.txt"};
        const QSet<QString> exclude{"skip"};
        const QSet<QString> patterns{"*.tmp"};
        QScopedPointer<SMBFolderWrapper> w(scanned(include, exclude, patterns));
        const QMap<QString, int> expected{{"skip/keep.txt", 0}, {"d/real.txt", 0}};
        QCOMPARE(states(w->files), expected);
        QCOMPARE(states(w->folders), (QMap<QString, int>{{"d", 0}}));

        QVERIFY(put("skip/sub/z.txt", "z"));
        QVERIFY(put("d/e/more.tmp", "t"));
        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(states(changed.at(0).at(0).value<FileEntryList>()), (QMap<QString, int>{}));
        QCOMPARE(states(changed.at(0).at(1).value<FolderEntryList>()), (QMap<QString, int>{{"d/e", New}}));
        QCOMPARE(states(w->files), expected);
    }

    void unreadableShareChangesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("why"); // what the scan's failure says
        QTest::newRow("server stopped") << "stop"
                                        << "cannot be reached";
        QTest::newRow("login refused") << "password"
                                       << "refused the sign-in";
        QTest::newRow("job folder gone") << "folder"
                                         << "does not exist on the share";
        QTest::newRow("job folder replaced by a file") << "file"
                                                       << "A file stands where the folder";
    }

    // A failed read is not a deletion: neither the first scan nor a rescan
    // may touch the tables, the marks or the initialised flag.
    void unreadableShareChangesNothing()
    {
        QFETCH(QString, fault);
        QFETCH(QString, why);
        QVERIFY(put("a.txt", "a"));
        QVERIFY(put("d/b.txt", "b"));
        QVERIFY(put("d/locked/c.txt", "c"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QCOMPARE(w->files.size(), 3);
        QVERIFY(w->lastScanComplete());
        const auto filesBefore = states(w->files);
        const auto foldersBefore = states(w->folders);

        QScopedPointer<SMBFolderWrapper> fresh(new SMBFolderWrapper(connection.data()));
        fresh->setup(QString(), {}, {}, {});
        if (fault == "stop")
            server.stop();
        else if (fault == "password")
            connection->setup(server.host(), server.user(), "wrong", server.share(), top);
        else
            QVERIFY(QDir(server.sharePath() + "/" + top).removeRecursively());
        if (fault == "file")
            QVERIFY(server.putFile(top, "not a folder"));

        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        w->update(false);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(states(w->files), filesBefore);
        QCOMPARE(states(w->folders), foldersBefore);
        QVERIFY(!w->lastScanComplete());
        QVERIFY2(w->failure().contains(why), qPrintable(w->failure()));
        fresh->update(false);
        QVERIFY(!fresh->initialised);
        QVERIFY(!fresh->lastScanComplete());
        QVERIFY(fresh->files.isEmpty());
        if (fault == "folder" || fault == "file")
            return; // the share answers, and a look-up finds the file gone

        // The look-up failed: the entries stay exactly as they were.
        w->updateFile("a.txt", New);
        w->updateFolder("d", New);
        QCOMPARE(w->files.value("a.txt").state, int(Unchanged));
        QCOMPARE(w->files.value("a.txt").size, qint64(1));
        QCOMPARE(w->files.value("a.txt").modified, T1);
        QCOMPARE(w->folders.value("d").state, int(Unchanged));
    }

    // One folder the share will not list while the rest answers (another
    // user's private folder, a name the library cannot read): what lies below
    // it stays as it was, neither deleted nor new, the rest of the tree is
    // scanned, and the database names the folder until it reads again.
    void unreadableFolderKeepsWhatLiesBelow_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("another user's private folder") << "private";
        QTest::newRow("a name the library cannot read") << "backslash";
    }
    void unreadableFolderKeepsWhatLiesBelow()
    {
        QFETCH(QString, fault);
        QVERIFY(put("a.txt", "a"));
        QVERIFY(put("d/b.txt", "b"));
        QVERIFY(put("d/locked/c.txt", "c"));
        QVERIFY(put("d/locked/deep/e.txt", "e"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        const QString locked = server.sharePath() + "/" + top + "/d/locked";
        const QByteArray lockedPath = QFile::encodeName(locked);
        if (fault == "private")
            QVERIFY(::chown(lockedPath.constData(), 0, 0) == 0 && ::chmod(lockedPath.constData(), 0700) == 0);
        else
            QVERIFY(put("d/locked/odd\\name.txt", "x"));
        QVERIFY(put("new.txt", "n"));
        QVERIFY(QFile::remove(server.sharePath() + "/" + top + "/a.txt"));

        QTemporaryDir logs;
        const QString logPath = logs.filePath("log.txt");
        Logger::setLogFile(logPath);
        Logger::openLogFile();
        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        Logger::setLogFile(QString());
        QFile logFile(logPath);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = logFile.readAll().split('\n');
        int reasons = 0;
        for (const QByteArray &line : lines) {
            if (!line.contains("could not list"))
                continue;
            // The listing's own error, not the success of the look after it.
            QVERIFY2(!line.contains("Success"), line.constData());
            if (fault == "private")
                QVERIFY2(line.contains(std::strerror(EACCES)), line.constData());
            ++reasons;
        }
        QVERIFY(reasons > 0);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(states(changed.at(0).at(0).value<FileEntryList>()),
                 (QMap<QString, int>{{"a.txt", Deleted}, {"new.txt", New}}));
        QCOMPARE(states(changed.at(0).at(1).value<FolderEntryList>()), (QMap<QString, int>{}));
        QCOMPARE(states(w->files), (QMap<QString, int>{{"d/b.txt", Unchanged},
                                                       {"d/locked/c.txt", Unchanged},
                                                       {"d/locked/deep/e.txt", Unchanged},
                                                       {"new.txt", Unchanged}}));
        QVERIFY(w->folders.contains("d/locked/deep"));
        QCOMPARE(w->unreadableFolders(), QStringList({"d/locked"}));

        // A first scan records the rest and nothing below the folder.
        QScopedPointer<SMBFolderWrapper> fresh(scanned());
        QVERIFY(fresh->initialised);
        QCOMPARE(states(fresh->files), (QMap<QString, int>{{"d/b.txt", Unchanged}, {"new.txt", Unchanged}}));
        QCOMPARE(fresh->unreadableFolders(), QStringList({"d/locked"}));

        if (fault == "private")
            QVERIFY(::chmod(lockedPath.constData(), 0777) == 0);
        else
            QVERIFY(QFile::remove(locked + "/odd\\name.txt"));
        w->update(true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(w->unreadableFolders().isEmpty());
    }

    void singleEntryUpdates()
    {
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(put("f/new.txt", "12345"));
        w->updateFile("f/new.txt", New);
        w->updateFolder("f", Unchanged);
        QCOMPARE(w->files.value("f/new.txt").size, qint64(5));
        QCOMPARE(w->files.value("f/new.txt").modified, T1);
        QCOMPARE(w->files.value("f/new.txt").state, int(New));
        QCOMPARE(w->folders.value("f").state, int(Unchanged));
        QVERIFY(QFile::remove(server.sharePath() + "/" + top + "/f/new.txt"));
        w->updateFile("f/new.txt", Unchanged);
        QVERIFY(!w->files.contains("f/new.txt"));
        w->updateFile("f", Unchanged); // a folder is no file
        QVERIFY(!w->files.contains("f"));
    }

    // What an upload reports back is what a look-up would have found.
    void recordedUploadMatchesLookUp()
    {
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QTemporaryDir local;
        QFile source(local.filePath("s.txt"));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write("uploaded") == 8 && source.flush());
        QVERIFY(source.setFileTime(T1, QFileDevice::FileModificationTime));
        source.close();
        SMBEntry written;
        QCOMPARE(SMBFile::upload(connection.data(), source.fileName(), "u/s.txt", nullptr, nullptr, &written),
                 int(FileUtils::CopyOpenError));
        QVERIFY(server.makeFolder(top + "/u"));
        QCOMPARE(SMBFile::upload(connection.data(), source.fileName(), "u/s.txt", nullptr, nullptr, &written),
                 int(FileUtils::CopyDone));
        w->recordUpload(written, Unchanged);
        const FileEntry recorded = w->files.value("u/s.txt");
        w->updateFile("u/s.txt", Unchanged);
        QCOMPARE(recorded.size, qint64(8));
        QCOMPARE(recorded.modified, T1);
        QCOMPARE(w->files.value("u/s.txt").modified, recorded.modified);
        QCOMPARE(w->files.value("u/s.txt").size, recorded.size);
    }

    // What a replace or removal that ended half-way leaves (a file under an
    // aside name) is settled by the next scan: put back under its name when
    // that is free; removed when a file took the name and it is still the
    // version it was moved aside as (the write had decided to replace it);
    // else, an edit, kept under a conflict name. Nothing stays hidden.
    void fileLeftAsideIsSettled()
    {
        const SMBFile::Scanned old{true, 3, T1.toSecsSinceEpoch()};
        const QString aside = SMBFile::asideName("doc.txt", old);
        QVERIFY(SMBFile::isAsideName(aside) && !isTemporaryCopyName(aside));
        QCOMPARE(SMBFile::finalNameOfAside(aside), QStringLiteral("doc.txt"));
        QVERIFY(put("free/" + aside, "old"));
        QVERIFY(put("replaced/" + aside, "old"));
        QVERIFY(put("replaced/doc.txt", "new"));
        QVERIFY(put("edited/" + aside, "an edit", T1.addSecs(5)));
        QVERIFY(put("edited/doc.txt", "new"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(w->lastScanComplete());

        const QString dir = server.sharePath() + "/" + top;
        QCOMPARE(server.fileData(top + "/free/doc.txt"), QByteArray("old"));
        QVERIFY(w->files.contains("free/doc.txt"));
        QCOMPARE(QDir(dir + "/replaced").entryList(QDir::Files | QDir::Hidden), QStringList{"doc.txt"});
        QCOMPARE(server.fileData(top + "/replaced/doc.txt"), QByteArray("new"));
        const QStringList edited = QDir(dir + "/edited").entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(edited.size(), 2);
        const QString copy = edited.filter("conflict").value(0);
        QVERIFY2(!copy.isEmpty(), qPrintable(edited.join(", ")));
        QCOMPARE(server.fileData(top + "/edited/" + copy), QByteArray("an edit"));
        QVERIFY(w->files.contains("edited/" + copy));
        for (auto it = w->files.cbegin(); it != w->files.cend(); ++it)
            QVERIFY2(!it.key().contains(".~tandrel"), qPrintable(it.key()));
    }

    // Final names of 224-255 bytes: their aside name fits 255 bytes (the
    // share refused the move aside of each, so none could be replaced), and
    // one left aside goes back under its whole name, which the table knows;
    // one the table does not know stays in sight under its beginning.
    void longNameLeftAsideIsSettled()
    {
        const QString wide = QString(85, QChar(0x6587)); // 255 bytes
        const QString ascii = QString(240, QLatin1Char('n')) + QStringLiteral(".txt");
        const SMBFile::Scanned old{true, 3, T1.toSecsSinceEpoch()};
        for (const QString &name : {wide, ascii}) {
            const QString aside = SMBFile::asideName(name, old);
            QVERIFY2(aside.toUtf8().size() <= 255, qPrintable(aside));
            QVERIFY(SMBFile::isAsideName(aside) && !isTemporaryCopyName(aside));
            QVERIFY(SMBFile::asideHolds(aside, 3, T1.toSecsSinceEpoch()));
            QCOMPARE(SMBFile::finalNameOfAside(aside, {QStringLiteral("d/other.txt"), "d/" + name}), name);
            QVERIFY(put("d/" + name, "old"));
        }
        QVERIFY(put("d/keep.txt", "k"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        const QString dir = server.sharePath() + "/" + top + "/d/";
        // A replace killed after its move aside, one of each.
        const QString wideAside = SMBFile::asideName(wide, old);
        const QString asciiAside = SMBFile::asideName(ascii, old);
        QVERIFY(QFile::rename(dir + wide, dir + wideAside));
        QVERIFY(QFile::rename(dir + ascii, dir + asciiAside));
        // And one of a name the table never saw.
        const QString unknown = QString(250, QLatin1Char('u'));
        const QString unknownAside = SMBFile::asideName(unknown, SMBFile::Scanned());
        QVERIFY(put("d/" + unknownAside, "appeared"));
        w->update(true);
        QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        QStringList expected{wide, ascii, QStringLiteral("keep.txt"),
                             SMBFile::finalNameOfAside(unknownAside)};
        expected.sort();
        QCOMPARE(names, expected);
        QCOMPARE(server.fileData(top + "/d/" + wide), QByteArray("old"));
        QCOMPARE(server.fileData(top + "/d/" + ascii), QByteArray("old"));
        QVERIFY(unknown.startsWith(SMBFile::finalNameOfAside(unknownAside)));
        QCOMPARE(w->files.value("d/" + wide).state, int(Unchanged));
    }

    void missingRootIsNoOp()
    {
        QVERIFY(put("a.txt", "a"));
        QScopedPointer<SMBFolderWrapper> w(scanned());
        QVERIFY(QDir(server.sharePath() + "/" + top).removeRecursively());
        QSignalSpy changed(w.data(), &Folder::folderChanged);
        w->update(true);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(states(w->files), (QMap<QString, int>{{"a.txt", 0}}));
    }
};

QTEST_GUILESS_MAIN(TestSmbFolderWrapper)
#include "tst_smbfolderwrapper.moc"
