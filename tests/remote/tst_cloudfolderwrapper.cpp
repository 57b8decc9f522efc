// The cloud destination database against the loopback Dropbox stand-in: the
// first scan and the rescan with their marks and change reports, exclusions,
// single-entry updates, names that are refused as local paths, and the rule
// that an account which cannot be read (a listing that fails, stalls or is
// refused, a root whose look-up fails) changes nothing. Also a Google Drive
// database, which never changes.

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudFolderWrapper.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "support/DropboxStandIn.h"

#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <malloc.h>

Q_DECLARE_METATYPE(FileEntryList)
Q_DECLARE_METATYPE(FolderEntryList)

namespace {

const QString Token = QStringLiteral("wrapper-token-91ab");
const QDateTime T1 = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
const QDateTime T2 = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);

template <typename Table> QMap<QString, int> states(const Table &table)
{
    QMap<QString, int> result;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        result.insert(it.key(), it->state);
    return result;
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
qint64 residentBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Makes the peak (VmHWM) start again from what is resident now. Free heap
// goes back to the system first, so that what an earlier case freed is not
// taken again without being counted.
void resetPeak()
{
    malloc_trim(0);
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace

class TestCloudFolderWrapper : public QObject
{
    Q_OBJECT

private:
    DropboxStandIn standIn;
    QSharedPointer<CloudStorageConnection> connection;

    std::unique_ptr<CloudFolderWrapper> scanned(const QSet<QString> &include = {},
                                                const QSet<QString> &exclude = {},
                                                const QSet<QString> &patterns = {})
    {
        auto wrapper = std::make_unique<CloudFolderWrapper>(connection, 4);
        wrapper->setup(QStringLiteral("/job"), include, exclude, patterns);
        wrapper->update(false);
        return wrapper;
    }

    void fillJob()
    {
        standIn.putFile(QStringLiteral("/Job/a.txt"), "aaa", T1);
        standIn.putFile(QStringLiteral("/Job/Sub/b.txt"), "bb", T1);
        standIn.putFolder(QStringLiteral("/Job/Empty"));
        standIn.putFile(QStringLiteral("/Other/x.txt"), "x", T1);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<FileEntryList>();
        qRegisterMetaType<FolderEntryList>();
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QString error;
        QVERIFY2(standIn.start(&error), qPrintable(error));
        standIn.serveClients(
            {CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl, CloudSettings::GoogleApiUrl},
            1500, 1000);
        connection.reset(createCloudConnectionForKind(4));
        connection->setToken(Token);
    }

    void init()
    {
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.setPageSize(2);
        // A case that refused the token leaves the sign-in lost.
        connection->setToken(Token);
    }

    // The service may list an entry before its parent folder's; everything
    // below holds in either order.
    static void bothOrders()
    {
        QTest::addColumn<int>("order");
        QTest::newRow("folders first") << int(DropboxStandIn::ParentsFirst);
        QTest::newRow("children first") << int(DropboxStandIn::ChildrenFirst);
    }

    // Keys are relative to the root as the service displays it; the first
    // scan records everything unchanged, folders without a time.
    void firstScan()
    {
        fillJob();
        auto db = scanned();
        QCOMPARE(db->root, QStringLiteral("/Job"));
        QVERIFY(db->initialised);
        QCOMPARE(states(db->files), (QMap<QString, int>{{"a.txt", Unchanged}, {"Sub/b.txt", Unchanged}}));
        QCOMPARE(states(db->folders), (QMap<QString, int>{{"Sub", Unchanged}, {"Empty", Unchanged}}));
        QCOMPARE(db->files.value("a.txt").size, 3);
        QCOMPARE(db->files.value("a.txt").modified, T1);
        QVERIFY(db->folders.value("Sub").modified.isNull());
        QCOMPARE(db->relativePath(QStringLiteral("/Job/a.txt")), QStringLiteral("a.txt"));
        QCOMPARE(db->relativePath(QStringLiteral("/Other/x.txt")), QStringLiteral("/Other/x.txt"));
        QCOMPARE(db->relativePath(QStringLiteral("/Job")), QStringLiteral("/Job"));
    }

    void rescanReportsChanges()
    {
        fillJob();
        standIn.putFile(QStringLiteral("/Job/same.txt"), "12345", T1);
        standIn.putFile(QStringLiteral("/Job/gone.txt"), "g", T1);
        auto db = scanned();
        standIn.putFile(QStringLiteral("/Job/a.txt"), "aaaa", T1);                   // size differs
        standIn.putFile(QStringLiteral("/Job/Sub/b.txt"), "bb", T2);                 // time differs
        standIn.putFile(QStringLiteral("/Job/same.txt"), "54321", T1.addMSecs(800)); // same second and size
        standIn.putFile(QStringLiteral("/Job/New/c.txt"), "c", T1);
        standIn.removePath(QStringLiteral("/Job/gone.txt"));
        standIn.removePath(QStringLiteral("/Job/Empty"));

        QSignalSpy spy(db.get(), &Folder::folderChanged);
        db->update(true);
        QCOMPARE(spy.count(), 1);
        const FileEntryList files = spy.at(0).at(0).value<FileEntryList>();
        const FolderEntryList folders = spy.at(0).at(1).value<FolderEntryList>();
        // A rewrite within the same second and to the same size shows in its
        // revision.
        QCOMPARE(states(files), (QMap<QString, int>{{"a.txt", Modified},
                                                    {"Sub/b.txt", Modified},
                                                    {"same.txt", Modified},
                                                    {"New/c.txt", New},
                                                    {"gone.txt", Deleted}}));
        QCOMPARE(states(folders), (QMap<QString, int>{{"New", New}, {"Empty", Deleted}}));
        QCOMPARE(files.value("a.txt").size, 4);
        QCOMPARE(files.value("Sub/b.txt").modified, T2);
        QVERIFY(!db->files.contains("gone.txt"));
        QVERIFY(!db->folders.contains("Empty"));
        for (const FileEntry &e : qAsConst(db->files))
            QCOMPARE(e.state, int(Unchanged));

        db->update(true);
        QCOMPARE(spy.count(), 1);
    }

    // Whatever stops a whole listing, the tables and their marks stay as
    // they were and nothing is reported.
    void unreadableAccountChangesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("listing answers 500") << "list500";
        QTest::newRow("a later page answers 500") << "page500";
        QTest::newRow("a later page never answers") << "pagehang";
        QTest::newRow("root look-up answers 500") << "root500";
        QTest::newRow("token refused") << "token";
    }
    void unreadableAccountChangesNothing()
    {
        QFETCH(QString, fault);
        fillJob();
        auto db = scanned();
        standIn.putFile(QStringLiteral("/Job/new.txt"), "n", T1);
        db->update(false);
        const FileEntryList files = db->files;
        const FolderEntryList folders = db->folders;
        QCOMPARE(files.value("new.txt").state, int(New));

        if (fault == QLatin1String("list500"))
            standIn.failCall(QStringLiteral("/2/files/list_folder"));
        else if (fault == QLatin1String("page500"))
            standIn.failCall(QStringLiteral("/2/files/list_folder/continue"));
        else if (fault == QLatin1String("pagehang"))
            standIn.hangCall(QStringLiteral("/2/files/list_folder/continue"));
        else if (fault == QLatin1String("root500"))
            standIn.failCall(QStringLiteral("/2/files/get_metadata"));
        else
            standIn.setAccessToken(QStringLiteral("rotated"));

        QSignalSpy spy(db.get(), &Folder::folderChanged);
        db->update(true);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(states(db->files), states(files));
        QCOMPARE(states(db->folders), states(folders));
        QCOMPARE(db->files.keys().size(), files.size());
    }

    // A first scan that cannot list leaves the database uninitialised, so the
    // next update tries the first scan again.
    void failedFirstScanStaysUninitialised()
    {
        fillJob();
        standIn.failCall(QStringLiteral("/2/files/list_folder/continue"));
        auto db = scanned();
        QVERIFY(!db->initialised);
        QVERIFY(db->files.isEmpty());
        standIn.failCall(QStringLiteral("/2/files/list_folder/continue"), 0);
        db->update(false);
        QVERIFY(db->initialised);
        QCOMPARE(db->files.size(), 2);
    }

    void exclusions_data() { bothOrders(); }
    void exclusions()
    {
        QFETCH(int, order);
        standIn.setListingOrder(DropboxStandIn::ListingOrder(order));
        fillJob();
        standIn.putFile(QStringLiteral("/Job/Skip/inner/deep.txt"), "d", T1);
        standIn.putFile(QStringLiteral("/Job/notes.tmp"), "t", T1);
        standIn.putFile(QStringLiteral("/Job/.TRASHBIN/1/a.txt"), "old", T1);
        auto db = scanned({}, {}, {"*.tmp", "Skip"});
        QCOMPARE(states(db->files), (QMap<QString, int>{{"a.txt", Unchanged}, {"Sub/b.txt", Unchanged}}));
        QCOMPARE(states(db->folders), (QMap<QString, int>{{"Sub", Unchanged}, {"Empty", Unchanged}}));

        // With an exclude list, the first scan records only the included
        // paths; the rescan lists the whole root.
        auto listed = scanned({"Sub"}, {"Empty"});
        QCOMPARE(states(listed->files), (QMap<QString, int>{{"Sub/b.txt", Unchanged}}));
        QCOMPARE(states(listed->folders), (QMap<QString, int>{{"Sub", Unchanged}}));
        listed->update(false);
        QCOMPARE(listed->files.value("a.txt").state, int(New));
        QVERIFY(!listed->folders.contains("Empty"));

        // Nothing below an excluded folder is recorded, as on the local side.
        auto below = scanned({}, {"Sub"});
        QVERIFY(below->files.isEmpty());
        below->update(false);
        QCOMPARE(states(below->files),
                 (QMap<QString, int>{{"a.txt", New}, {"notes.tmp", New}, {"Skip/inner/deep.txt", New}}));
        QVERIFY(!below->folders.contains("Sub"));
    }

    // Names that are not plain relative paths never become keys; a path the
    // service displays in other case than the root is still inside it.
    void unsafeNamesAreRefused()
    {
        fillJob();
        standIn.putFile(QStringLiteral("/Job/back\\slash.txt"), "b", T1);
        standIn.putFile(QStringLiteral("/job/cased.txt"), "c", T1);
        auto db = scanned();
        QCOMPARE(
            states(db->files),
            (QMap<QString, int>{{"a.txt", Unchanged}, {"Sub/b.txt", Unchanged}, {"cased.txt", Unchanged}}));
        QCOMPARE(db->relativePath(QStringLiteral("/JOB/Sub/b.txt")), QStringLiteral("Sub/b.txt"));
        db->updateFile(QStringLiteral("/Job/../../etc/passwd"), Unchanged);
        QCOMPARE(db->files.size(), 3);
    }

    void singleEntryUpdates()
    {
        fillJob();
        auto db = scanned();
        standIn.putFile(QStringLiteral("/Job/Sub/up.txt"), "uploaded", T2);
        db->updateFile(QStringLiteral("/Job/Sub/up.txt"), Unchanged);
        QCOMPARE(db->files.value("Sub/up.txt").size, 8);
        QCOMPARE(db->files.value("Sub/up.txt").modified, T2);
        db->updateFile(QStringLiteral("/Job/missing.txt"), Unchanged);
        QVERIFY(!db->files.contains("missing.txt"));

        standIn.putFolder(QStringLiteral("/Job/Made"));
        db->updateFolder(QStringLiteral("Made"), Unchanged);
        QVERIFY(db->folders.contains("Made"));
        QVERIFY(db->folders.value("Made").modified.isNull());

        // A failed look-up keeps the entry instead of dropping it.
        standIn.failCall(QStringLiteral("/2/files/get_metadata"));
        db->updateFile(QStringLiteral("/Job/a.txt"), Unchanged);
        db->updateFolder(QStringLiteral("Sub"), Unchanged);
        QVERIFY(db->files.contains("a.txt"));
        QVERIFY(db->folders.contains("Sub"));

        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.putFolder(QStringLiteral("/Job"));
        db->updateFile(QStringLiteral("/Job/a.txt"), Unchanged);
        db->updateFolder(QStringLiteral("Sub"), Unchanged);
        QVERIFY(!db->files.contains("a.txt"));
        QVERIFY(!db->folders.contains("Sub"));
    }

    // The service ignores case: a folder that one entry's path shows cased
    // otherwise is still the one folder, under one key.
    void oneFolderOneKeyWhateverTheCase_data() { bothOrders(); }
    void oneFolderOneKeyWhateverTheCase()
    {
        QFETCH(int, order);
        standIn.setListingOrder(DropboxStandIn::ListingOrder(order));
        standIn.putFile(QStringLiteral("/Job/Sub/x.txt"), "x", T1);
        standIn.putFile(QStringLiteral("/Job/sub/y.txt"), "y", T1);
        standIn.putFile(QStringLiteral("/JOB/SUB/deeper/z.txt"), "z", T1);
        auto db = scanned();
        QVERIFY(db->lastScanComplete());
        QCOMPARE(states(db->files),
                 (QMap<QString, int>{
                     {"Sub/x.txt", Unchanged}, {"Sub/y.txt", Unchanged}, {"Sub/deeper/z.txt", Unchanged}}));
        QCOMPARE(states(db->folders), (QMap<QString, int>{{"Sub", Unchanged}, {"Sub/deeper", Unchanged}}));
    }

    // A long listing is read page by page into the table, and never held
    // whole beside it: at its peak a first scan of 200,000 files, and a
    // rescan beside the table it renews, hold a few hundred bytes per file,
    // for paths as long as a user's (60 characters), spread over 100
    // folders. Flat short names cost less than that in both. The listing
    // comes in the order that costs most: every file before its folder's
    // entry.
    void longListingReadPageByPage()
    {
        const int folders = 100;
        const int pathLength = 60;
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's own memory hides the figure: the listing alone.
        const int files = 20000;
#else
        const int files = 200000;
#endif
        // The last file's path, as the stand-in makes it.
        QString last =
            QStringLiteral("d%1/f%2.txt").arg((files - 1) % folders, 2, 10, QLatin1Char('0')).arg(files - 1);
        last.insert(last.size() - 4, QString(pathLength - last.size(), QLatin1Char('x')));
        standIn.putFolder(QStringLiteral("/Job"));
        standIn.setPageSize(2000);
        standIn.setListingOrder(DropboxStandIn::ChildrenFirst);
        standIn.setGeneratedFiles(files, folders, pathLength);
        CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QStringLiteral("60000"));
        CloudSettings::setValue(CloudSettings::BlockTimeoutMs, QStringLiteral("30000"));
        resetPeak();
        const qint64 before = residentBytes("VmRSS:");
        auto db = scanned();
        const qint64 firstPeak = residentBytes("VmHWM:");
        QVERIFY(db->lastScanComplete());
        QCOMPARE(db->files.size(), files);
        QCOMPARE(db->folders.size(), folders);
        QCOMPARE(db->files.value(last).size, 1);
        resetPeak();
        db->update(false);
        const qint64 rescanPeak = residentBytes("VmHWM:");
        CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QStringLiteral("1500"));
        CloudSettings::setValue(CloudSettings::BlockTimeoutMs, QStringLiteral("1000"));
        QVERIFY(db->lastScanComplete());
        QCOMPARE(db->files.size(), files);
        QCOMPARE(db->files.value(last).state, int(Unchanged));
        const qint64 firstPerEntry = (firstPeak - before) / files;
        const qint64 rescanPerEntry = (rescanPeak - before) / files;
        qInfo().noquote() << files << "files:" << firstPerEntry
                          << "bytes per file at the peak of the first scan," << rescanPerEntry
                          << "of the rescan";
#if !defined(__SANITIZE_ADDRESS__)
        QVERIFY2(firstPerEntry <= 400, qPrintable(QString::number(firstPerEntry)));
        QVERIFY2(rescanPerEntry <= 400, qPrintable(QString::number(rescanPerEntry)));
#endif
    }

    // A continuation answered "reset" has the scan read the listing again
    // from its start, once: the tables come out as from one whole listing.
    // A second reset changes nothing.
    void resetListingIsReadAgain()
    {
        fillJob();
        standIn.putFile(QStringLiteral("/Job/gone.txt"), "g", T1);
        standIn.resetListing(1);
        auto db = scanned();
        QVERIFY(db->lastScanComplete());
        QCOMPARE(db->files.size(), 3);
        standIn.removePath(QStringLiteral("/Job/gone.txt"));
        standIn.putFile(QStringLiteral("/Job/new.txt"), "n", T1);
        standIn.resetListing(1);
        QSignalSpy spy(db.get(), &Folder::folderChanged);
        db->update(true);
        QVERIFY(db->lastScanComplete());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(states(spy.at(0).at(0).value<FileEntryList>()),
                 (QMap<QString, int>{{"gone.txt", Deleted}, {"new.txt", New}}));
        QCOMPARE(
            states(db->files),
            (QMap<QString, int>{{"a.txt", Unchanged}, {"Sub/b.txt", Unchanged}, {"new.txt", Unchanged}}));

        standIn.putFile(QStringLiteral("/Job/later.txt"), "l", T1);
        standIn.resetListing(2);
        db->update(true);
        QVERIFY(!db->lastScanComplete());
        QCOMPARE(spy.count(), 1);
        QVERIFY(!db->files.contains("later.txt"));
    }

    // A file the service does not hand out ("is_downloadable" false: a
    // document of its own) is left out of the tables, as a folder that
    // could not be read is: never copied, never read as a deletion, and
    // named. One recorded before it became so keeps its record.
    void filesTheServiceDoesNotHandOutAreLeftOut()
    {
        fillJob();
        standIn.putFile(QStringLiteral("/Job/Sub/was.txt"), "w", T1);
        auto db = scanned();
        QVERIFY(db->files.contains("Sub/was.txt"));
        standIn.putFile(QStringLiteral("/Job/plan.paper"), "p", T1);
        standIn.setDownloadable(QStringLiteral("/Job/plan.paper"), false);
        standIn.setDownloadable(QStringLiteral("/Job/Sub/was.txt"), false);
        db->update(false);
        QVERIFY(db->lastScanComplete());
        QVERIFY(!db->files.contains("plan.paper"));
        QCOMPARE(db->files.value("Sub/was.txt").state, int(Unchanged));
        QCOMPARE(db->notDownloadable(), (QStringList{"Sub/was.txt", "plan.paper"}));
        QVERIFY(db->unreadFolders.contains("plan.paper"));
        QVERIFY(db->unreadFolders.contains("Sub/was.txt"));

        auto first = scanned();
        QVERIFY(!first->files.contains("plan.paper"));
        QCOMPARE(first->notDownloadable(), (QStringList{"Sub/was.txt", "plan.paper"}));

        // One the listing called downloadable, refused when it was fetched.
        first->noteNotDownloadable(QStringLiteral("a.txt"));
        first->update(false);
        QVERIFY(first->unreadFolders.contains("a.txt"));
        QCOMPARE(first->files.value("a.txt").state, int(Unchanged));
    }

    // Each file's revision, as the listing named it, is kept in a file of
    // its own for a later start; a file that does not read whole is left
    // aside, and nothing is known then.
    void revisionsKeptForALaterStart()
    {
        fillJob();
        auto db = scanned();
        const CloudRevision a = db->revisionOf(QStringLiteral("a.txt"));
        QCOMPARE(a.text(), standIn.revision(QStringLiteral("/Job/a.txt")));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("job.sync.revisions"));
        QString error;
        QVERIFY2(db->writeRevisions(path, &error), qPrintable(error));

        CloudFolderWrapper later(connection, 4);
        later.readRevisions(path);
        QCOMPARE(later.revisionOf(QStringLiteral("a.txt")), a);
        QCOMPARE(later.revisionOf(QStringLiteral("Sub/b.txt")).text(),
                 standIn.revision(QStringLiteral("/Job/Sub/b.txt")));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(file.size() - 3));
        file.close();
        CloudFolderWrapper cut(connection, 4);
        cut.readRevisions(path);
        QVERIFY(cut.revisionOf(QStringLiteral("a.txt")).isEmpty());
    }

    // The account's root as the job's folder: keys are plain relative paths.
    void accountRoot()
    {
        standIn.putFile(QStringLiteral("/top.txt"), "t", T1);
        standIn.putFile(QStringLiteral("/Dir/in.txt"), "i", T1);
        for (const QString &root : {QString(), QStringLiteral("/")}) {
            CloudFolderWrapper db(connection, 4);
            db.setup(root, {}, {}, {});
            db.update(false);
            QCOMPARE(states(db.files),
                     (QMap<QString, int>{{"top.txt", Unchanged}, {"Dir/in.txt", Unchanged}}));
            db.updateFolder(QStringLiteral("Dir"), Unchanged);
            QVERIFY(db.folders.contains("Dir"));
        }
    }

    // Google Drive lists nothing and its folders never exist: the tables stay
    // exactly as they were read.
    void googleDriveNeverChanges()
    {
        CloudFolderWrapper db(connection, 5);
        QCOMPARE(db.cloudProvider(), int(CloudProvider::GoogleDrive));
        db.setup(QStringLiteral("/Job"), {}, {}, {});
        db.files.insert("a.txt", FileEntry("a.txt", T1, 3, Unchanged));
        db.initialised = true;
        QSignalSpy spy(&db, &Folder::folderChanged);
        db.update(true);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(states(db.files), (QMap<QString, int>{{"a.txt", Unchanged}}));
    }
};

QTEST_GUILESS_MAIN(TestCloudFolderWrapper)
#include "tst_cloudfolderwrapper.moc"
