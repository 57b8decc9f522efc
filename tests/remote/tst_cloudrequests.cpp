// The Dropbox folder, file and request classes, the HTTP base and the
// download stream against a loopback stand-in that speaks the service's wire
// format over TLS: listings over several pages, metadata, folder creation,
// removal, moves, copies, uploads in pieces, ranged and whole downloads, and
// the rule that a failed, cut or stalled request is a failure that leaves
// nothing half-written. Also on a worker thread, as a job's engine runs them.

#include "core/CoreTestKnobs.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"
#include "remote/cloud/DropboxFile.h"
#include "remote/cloud/DropboxMetadata.h"
#include "support/DropboxStandIn.h"
#include "support/ResultNames.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

const QString Token = QStringLiteral("secret-token-5c1d9e");
const QDateTime T1 = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0), Qt::UTC);
const QDateTime T2 = QDateTime(QDate(2024, 5, 7), QTime(8, 30, 15), Qt::UTC);

// Lines may come from the network library's own threads too.
QMutex capturing;
QStringList captured;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker hold(&capturing);
        captured << message;
    }
    previousHandler(type, context, message);
}

QStringList pathsOf(const CloudStorageEntryList &entries)
{
    QStringList paths;
    for (const CloudStorageEntry &entry : entries)
        paths << entry.path();
    paths.sort();
    return paths;
}

QByteArray pattern(int size)
{
    QByteArray data;
    for (int i = 0; i < size; ++i)
        data.append(char('a' + i % 26));
    return data;
}

} // namespace

class TestCloudRequests : public QObject
{
    Q_OBJECT

private:
    DropboxStandIn standIn;
    std::unique_ptr<CloudStorageConnection> connection;
    QTemporaryDir local;

    std::unique_ptr<CloudStorageFile> file(const QString &path)
    {
        return std::unique_ptr<CloudStorageFile>(
            createCloudFile(CloudProvider::Dropbox, connection.get(), path));
    }
    std::unique_ptr<CloudStorageDirectory> folder(const QString &path)
    {
        return std::unique_ptr<CloudStorageDirectory>(
            createCloudDirectory(CloudProvider::Dropbox, connection.get(), QString(), path));
    }
    QStringList localNames() const { return QDir(local.path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QString error;
        QVERIFY2(standIn.start(&error), qPrintable(error));
        standIn.setAccessToken(Token);
        standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 1500, 1000);
        connection.reset(createCloudConnection(CloudProvider::Dropbox));
        connection->setToken(Token);
        previousHandler = qInstallMessageHandler(capture);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        // The short block wait of the time-out cases; a test that only reads
        // sets a longer one, so that a slow machine cannot cut its read.
        CloudSettings::setValue(CloudSettings::BlockTimeoutMs, QStringLiteral("1000"));
        standIn.reset();
        captured.clear();
        QDir(local.path()).removeRecursively();
        QDir().mkpath(local.path());
    }

    // Every page is followed and each entry comes once; the listed folder
    // itself is left out, filters keep folders or files.
    void listingFollowsEveryPage()
    {
        standIn.setPageSize(2);
        for (int i = 0; i < 5; ++i)
            standIn.putFile(QStringLiteral("/Work/f%1.txt").arg(i), "x", T1);
        standIn.putFile(QStringLiteral("/Work/Sub/deep.txt"), "yy", T1);
        auto work = folder(QStringLiteral("/Work"));
        QVERIFY(work->exists());
        const CloudStorageEntryList all = work->entryList(CloudStorageDirectory::All, true);
        QVERIFY(work->lastResult());
        QCOMPARE(pathsOf(all), QStringList({"/Work/Sub", "/Work/Sub/deep.txt", "/Work/f0.txt", "/Work/f1.txt",
                                            "/Work/f2.txt", "/Work/f3.txt", "/Work/f4.txt"}));
        QVERIFY(standIn.count(QStringLiteral("/2/files/list_folder/continue")) >= 3);
        QCOMPARE(pathsOf(work->entryList(CloudStorageDirectory::Folders, true)), QStringList({"/Work/Sub"}));
        QCOMPARE(work->entryList(CloudStorageDirectory::Files, false).size(), 5);
        for (const CloudStorageEntry &entry : all) {
            if (entry.path() == QLatin1String("/Work/Sub/deep.txt")) {
                QCOMPARE(entry.size(), 2);
                QCOMPARE(entry.lastModified(), T1);
                QVERIFY(!entry.isDir());
            }
        }
        QVERIFY(work->existsFile(QStringLiteral("f1.txt")));
        QVERIFY(!work->existsSubDir(QStringLiteral("f1.txt")));
        QVERIFY(work->existsSubDir(QStringLiteral("Sub")));
        auto root = folder(QString());
        QVERIFY(root->exists());
        QCOMPARE(pathsOf(root->entryList(CloudStorageDirectory::All, false)), QStringList({"/Work"}));
    }

    // A listing that is not whole is a failure, never an empty folder.
    void failedListing_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hang");
        QTest::newRow("first page 500: a server fault") << "/2/files/list_folder" << 500 << false;
        QTest::newRow("later page 500: half a listing") << "/2/files/list_folder/continue" << 500 << false;
        QTest::newRow("later page never answers") << "/2/files/list_folder/continue" << 0 << true;
        QTest::newRow("token refused: an error document") << "" << 401 << false;
        QTest::newRow("folder gone: an error document") << "" << 409 << false;
    }
    void failedListing()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(bool, hang);
        standIn.setPageSize(1);
        standIn.putFile(QStringLiteral("/Work/a.txt"), "a", T1);
        standIn.putFile(QStringLiteral("/Work/b.txt"), "b", T1);
        auto work = folder(QStringLiteral("/Work"));
        QVERIFY(work->exists());
        if (hang)
            standIn.hangCall(endpoint);
        else if (status == 401)
            connection->setToken(QStringLiteral("expired"));
        else if (status == 409)
            standIn.reset();
        else
            standIn.failCall(endpoint, DropboxStandIn::Always, status);
        QElapsedTimer clock;
        clock.start();
        const CloudStorageEntryList listed = work->entryList(CloudStorageDirectory::All, true);
        connection->setToken(Token);
        QVERIFY(!work->lastResult());
        QVERIFY(listed.isEmpty());
        QVERIFY(!work->errorString().isEmpty());
        QVERIFY(clock.elapsed() < 10000);
    }

    // Only a page as the service defines it counts: one that leaves out its
    // entries or its has_more flag, or announces more without a cursor, makes
    // the listing a failure rather than a folder with fewer entries.
    void listingPagesMustBeWhole_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("fault");
        QTest::newRow("first page without entries") << 0 << int(DropboxStandIn::NoEntries);
        QTest::newRow("later page without entries") << 1 << int(DropboxStandIn::NoEntries);
        QTest::newRow("entries that are no list") << 1 << int(DropboxStandIn::EntriesNotList);
        QTest::newRow("page without has_more") << 0 << int(DropboxStandIn::NoHasMore);
        QTest::newRow("has_more as a text") << 0 << int(DropboxStandIn::HasMoreNotBool);
        QTest::newRow("more pages announced without a cursor") << 2 << int(DropboxStandIn::MoreWithoutCursor);
        QTest::newRow("status 200 with an empty body") << 1 << int(DropboxStandIn::EmptyBody);
    }
    void listingPagesMustBeWhole()
    {
        QFETCH(int, page);
        QFETCH(int, fault);
        standIn.setPageSize(2);
        for (int i = 0; i < 5; ++i)
            standIn.putFile(QStringLiteral("/Work/f%1.txt").arg(i), "x", T1);
        auto work = folder(QStringLiteral("/Work"));
        standIn.breakListingPage(page, DropboxStandIn::PageFault(fault));
        const CloudStorageEntryList listed = work->entryList(CloudStorageDirectory::All, true);
        QVERIFY(!work->lastResult());
        QVERIFY(listed.isEmpty());
        QVERIFY(!work->errorString().isEmpty());
        QCOMPARE(work->entryList(CloudStorageDirectory::All, true).size(), 5);
        QVERIFY(work->lastResult());
    }

    // A listing that never ends is a failure, and soon: a page that hands
    // back the cursor it was asked for, pages past the configured limit, or
    // a stop of the job between two pages.
    void endlessListingFails_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("pageLimit");
        QTest::addColumn<int>("stopAfterMs");
        QTest::addColumn<int>("mostPages");
        QTest::newRow("the same cursor again") << int(DropboxStandIn::SameCursor) << 0 << 0 << 3;
        QTest::newRow("a new cursor and one entry a page, past the limit")
            << int(DropboxStandIn::NewCursorEachPage) << 40 << 0 << 40;
        QTest::newRow("a new cursor and one entry a page, stopped")
            << int(DropboxStandIn::NewCursorEachPage) << 0 << 300 << 1000;
    }
    void endlessListingFails()
    {
        QFETCH(int, mode);
        QFETCH(int, pageLimit);
        QFETCH(int, stopAfterMs);
        QFETCH(int, mostPages);
        standIn.setPageSize(1);
        standIn.putFile(QStringLiteral("/Work/a.txt"), "a", T1);
        auto work = folder(QStringLiteral("/Work"));
        QVERIFY(work->exists());
        standIn.setEndlessListing(DropboxStandIn::Endless(mode));
        if (pageLimit > 0)
            CloudSettings::setValue(CloudSettings::ListPageLimit, QString::number(pageLimit));
        std::atomic<bool> stop{false};
        connection->setAbortFlag(&stop);
        if (stopAfterMs > 0)
            QTimer::singleShot(stopAfterMs, [&stop] { stop = true; });
        QElapsedTimer clock;
        clock.start();
        const CloudStorageEntryList listed = work->entryList(CloudStorageDirectory::All, true);
        connection->setAbortFlag(nullptr);
        CloudSettings::clear(CloudSettings::ListPageLimit);
        QVERIFY(!work->lastResult());
        QVERIFY(listed.isEmpty());
        QVERIFY(!work->errorString().isEmpty());
        const int pages = standIn.count(QStringLiteral("/2/files/list_folder/continue"));
        QVERIFY2(pages <= mostPages, qPrintable(QString::number(pages)));
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        if (stopAfterMs > 0)
            QVERIFY(stop);
    }

    // Only files and folders are entries (a "deleted" entry is none); an
    // ancestor cased otherwise in one entry's displayed path is still the
    // one folder, as its own entry shows it, also when that entry comes last.
    void listingEntriesKeyedByLowerPath()
    {
        standIn.setPageSize(2);
        standIn.putFile(QStringLiteral("/Job/Sub/x.txt"), "x", T1);
        standIn.putFile(QStringLiteral("/Job/sub/y.txt"), "y", T1);
        standIn.putFile(QStringLiteral("/Job/SUB/deeper/z.txt"), "z", T1);
        const auto raw = [](const QString &tag, const QString &display) {
            QVariantMap entry;
            entry.insert(QStringLiteral(".tag"), tag);
            entry.insert(QStringLiteral("name"), display.mid(display.lastIndexOf(QLatin1Char('/')) + 1));
            entry.insert(QStringLiteral("path_display"), display);
            entry.insert(QStringLiteral("path_lower"), display.toLower());
            entry.insert(QStringLiteral("id"), QStringLiteral("id:") + display);
            return entry;
        };
        standIn.addListingEntry(raw(QStringLiteral("deleted"), QStringLiteral("/Job/gone.txt")));
        standIn.addListingEntry(raw(QStringLiteral("deleted"), QStringLiteral("/Job/Gone")));
        standIn.addListingEntry(raw(QStringLiteral("file"), QStringLiteral("/Job/LATE/w.txt")));
        standIn.addListingEntry(raw(QStringLiteral("folder"), QStringLiteral("/Job/Late")));
        auto job = folder(QStringLiteral("/Job"));
        const CloudStorageEntryList all = job->entryList(CloudStorageDirectory::All, true);
        QVERIFY(job->lastResult());
        QCOMPARE(pathsOf(all), QStringList({"/Job/Late", "/Job/Late/w.txt", "/Job/Sub", "/Job/Sub/deeper",
                                            "/Job/Sub/deeper/z.txt", "/Job/Sub/x.txt", "/Job/Sub/y.txt"}));
        for (const CloudStorageEntry &entry : all)
            QCOMPARE(entry.isDir(), !entry.name().endsWith(QLatin1String(".txt")));

        // Handed on as listed, the file went under "LATE", which the folder's
        // own entry then contradicts: the listing is to be read again, each
        // entry after its folder's.
        QStringList handed;
        const auto take = [&handed](const CloudStorageEntry &entry) { handed << entry.path(); };
        QVERIFY(!job->readEntries(true, take));
        QVERIFY(job->listingWasReset());
        handed.clear();
        job->setParentsFirst(true);
        QVERIFY(job->readEntries(true, take));
        QVERIFY(!job->listingWasReset());
        QCOMPARE(handed.size(), all.size());
        QVERIFY(handed.indexOf(QStringLiteral("/Job/Late")) <
                handed.indexOf(QStringLiteral("/Job/Late/w.txt")));
    }

    // Of a reply's headers the log keeps the status and the service's
    // request id; a cookie or any other header, which may carry a secret,
    // stays out, and so does the bearer token.
    void replyHeadersStayOutOfTheLog()
    {
        standIn.addReplyHeader("Set-Cookie", "session=cookie-secret-77e1");
        standIn.addReplyHeader("X-Dropbox-Request-Id", "req-4711");
        standIn.putFile(QStringLiteral("/Work/a.txt"), "a", T1);
        auto work = folder(QStringLiteral("/Work"));
        QVERIFY(work->exists());
        QCOMPARE(work->entryList(CloudStorageDirectory::All, true).size(), 1);
        QVERIFY(!captured.filter(QStringLiteral("req-4711")).isEmpty());
        for (const QString &line : qAsConst(captured)) {
            QVERIFY2(!line.contains(QLatin1String("cookie-secret")), qPrintable(line));
            QVERIFY2(!line.contains(Token), qPrintable(line));
        }
    }

    // A small file goes up in one request, made without asking for the
    // file's metadata first, and the reply tells what was written, so no
    // look-up follows; the upload replaces the revision it was given.
    void smallFileIsOneRequest()
    {
        const QString source = local.filePath(QStringLiteral("small.bin"));
        QFile out(source);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(300));
        out.close();
        QCOMPARE(FileUtils::setModificationTime(source, T1), 0);
        standIn.putFile(QStringLiteral("/Up/small.bin"), "older", T1.addDays(-1));
        std::unique_ptr<CloudStorageFile> up(
            createCloudFileForUpload(4, connection.get(), QStringLiteral("/Up/small.bin")));
        up->replaceOnly(standIn.revision(QStringLiteral("/Up/small.bin")));
        QCOMPARE(standIn.requestCount(), 0);
        CloudStorageEntry written(QString(), CloudStorageEntryType::File);
        QCOMPARE(CloudTransfer::upload(source, up.get(), 0, nullptr, &written), int(FileUtils::CopyDone));
        QCOMPARE(standIn.requestCount(), 1);
        QCOMPARE(standIn.requests().first().path, QStringLiteral("/2/files/upload"));
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/small.bin")), pattern(300));
        QCOMPARE(standIn.clientModified(QStringLiteral("/Up/small.bin")), T1);
        QCOMPARE(written.path(), QStringLiteral("/Up/small.bin"));
        QCOMPARE(written.size(), 300);
        QCOMPARE(written.lastModified(), T1);
        QCOMPARE(written.revision().text(), standIn.revision(QStringLiteral("/Up/small.bin")));
        QVERIFY(up->exists());

        // A refused upload leaves the file as it was and reports nothing written.
        standIn.failCall(QStringLiteral("/2/files/upload"), 1, 409);
        std::unique_ptr<CloudStorageFile> again(
            createCloudFileForUpload(4, connection.get(), QStringLiteral("/Up/small.bin")));
        CloudStorageEntry none(QStringLiteral("untouched"), CloudStorageEntryType::File);
        QCOMPARE(CloudTransfer::upload(source, again.get(), 0, nullptr, &none),
                 int(FileUtils::CopyWriteError));
        QCOMPARE(none.name(), QStringLiteral("untouched"));
        QVERIFY(!again->exists());
    }

    void metadataCreateMoveCopyDelete()
    {
        standIn.putFile(QStringLiteral("/Work/Docs/report.txt"), pattern(300), T1);
        auto report = file(QStringLiteral("/work/docs/report.txt"));
        QVERIFY(report->exists());
        QCOMPARE(report->name(), QStringLiteral("report.txt"));
        QCOMPARE(report->path(), QStringLiteral("/Work/Docs/report.txt"));
        QCOMPARE(report->size(), 300);
        QCOMPARE(report->lastModified(), T1);
        QVERIFY(!report->contentHash().isEmpty());

        auto missing = file(QStringLiteral("/Work/none.txt"));
        QVERIFY(!missing->exists());
        QVERIFY(!missing->lookupFailed());

        auto work = folder(QStringLiteral("/Work"));
        QVERIFY(work->mkDir(QStringLiteral("New")));
        QVERIFY(work->mkPath(QStringLiteral("a/b/c")));
        QVERIFY(standIn.isFolder(QStringLiteral("/Work/New")));
        QVERIFY(standIn.isFolder(QStringLiteral("/Work/a/b/c")));
        QVERIFY(!work->mkDir(QStringLiteral("New")));
        QVERIFY(!work->errorString().isEmpty());
        const int before = standIn.requests().size();
        QVERIFY(work->mkDir(QString()));
        QVERIFY(work->rename(QStringLiteral("New"), QStringLiteral("New")));
        QVERIFY(report->rename(QStringLiteral("report.txt")));
        QVERIFY(!report->rename(QString()));
        QVERIFY(!report->rename(QStringLiteral("/")));
        QVERIFY(report->copy(report->path()));
        QCOMPARE(standIn.requests().size(), before);

        QVERIFY(report->copy(QStringLiteral("/Work/copy.txt")));
        QCOMPARE(standIn.fileData(QStringLiteral("/Work/copy.txt")), pattern(300));
        QVERIFY(report->rename(QStringLiteral("renamed(conflicted copy).txt")));
        QVERIFY(standIn.exists(QStringLiteral("/Work/Docs/renamed(conflicted copy).txt")));
        QVERIFY(!standIn.exists(QStringLiteral("/Work/Docs/report.txt")));
        QVERIFY(work->rename(QStringLiteral("New"), QStringLiteral("Old")));
        QVERIFY(standIn.isFolder(QStringLiteral("/Work/Old")));

        auto copy = file(QStringLiteral("/Work/copy.txt"));
        QVERIFY(copy->remove());
        QVERIFY(!standIn.exists(QStringLiteral("/Work/copy.txt")));
        QVERIFY(!copy->remove());
        QVERIFY(work->rmPath(QStringLiteral("a/b/c")));
        QVERIFY(!standIn.exists(QStringLiteral("/Work/a")));
        auto docs = folder(QStringLiteral("/Work/Docs"));
        QVERIFY(docs->removeRecursively());
        QVERIFY(!standIn.exists(QStringLiteral("/Work/Docs/renamed(conflicted copy).txt")));
    }

    // The wire format of every request: bearer token, user agent, JSON body,
    // and an argument header that stays ASCII for any path.
    void requestHeadersAndArguments()
    {
        const QString path = QStringLiteral("/Work/caf\u00e9 \"quoted\" back\\slash.txt");
        const QString localFile = local.filePath(QStringLiteral("src.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("payload");
        out.close();
        QCOMPARE(FileUtils::setModificationTime(localFile, T1), 0);
        auto target = file(path);
        QCOMPARE(CloudTransfer::upload(localFile, target.get(), 0, nullptr), int(FileUtils::CopyDone));
        QCOMPARE(standIn.fileData(path), QByteArray("payload"));
        for (const DropboxStandIn::Request &request : standIn.requests()) {
            QCOMPARE(request.headers.value("authorization"), "Bearer " + Token.toUtf8());
            QCOMPARE(request.headers.value("user-agent"), QByteArray("XELTandrel"));
            if (request.path.startsWith(QLatin1String("/2/files/upload")))
                QCOMPARE(request.headers.value("content-type"), QByteArray("application/octet-stream"));
            else
                QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        }
        const DropboxStandIn::Request upload = standIn.requests().last();
        QCOMPARE(upload.path, QStringLiteral("/2/files/upload"));
        const QVariantMap commit = upload.json;
        QCOMPARE(commit.value(QStringLiteral("path")).toString(), path);
        // A new name: nothing may stand there when the upload is committed.
        QCOMPARE(commit.value(QStringLiteral("mode")).toString(), QStringLiteral("add"));
        QCOMPARE(commit.value(QStringLiteral("autorename")), QVariant(false));
        QCOMPARE(commit.value(QStringLiteral("client_modified")).toString(),
                 QStringLiteral("2024-03-01T12:00:00Z"));
        for (const QString &line : qAsConst(captured))
            QVERIFY2(!line.contains(Token), qPrintable(line));
    }

    // Pieces go at growing offsets, the finish commits them with the time; a
    // refused piece leaves the upload unfinished and the cloud file as it was.
    void uploadInPieces()
    {
        // Files above the single-request limit go up in a session.
        CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("3"));
        CloudSettings::setValue(CloudSettings::UploadPieceBytes, QStringLiteral("5"));
        const QString localFile = local.filePath(QStringLiteral("src.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(23));
        out.close();
        QCOMPARE(FileUtils::setModificationTime(localFile, T1), 0);
        auto target = file(QStringLiteral("/Up/file.bin"));
        QVERIFY(!target->exists());
        const int result = CloudTransfer::upload(localFile, target.get(), 0, nullptr);
        CloudSettings::clear(CloudSettings::UploadPieceBytes);
        QCOMPARE(result, int(FileUtils::CopyDone));
        QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/append_v2")), 5);
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/file.bin")), pattern(23));
        QCOMPARE(standIn.clientModified(QStringLiteral("/Up/file.bin")), T1);

        standIn.clearRequests();
        standIn.failCall(QStringLiteral("/2/files/upload_session/append_v2"), DropboxStandIn::Always, 500);
        QFile again(localFile);
        QVERIFY(again.open(QIODevice::WriteOnly));
        again.write(pattern(12).toUpper());
        again.close();
        auto second = file(QStringLiteral("/Up/file.bin"));
        QCOMPARE(CloudTransfer::upload(localFile, second.get(), 4, nullptr), int(FileUtils::CopyWriteError));
        QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/finish")), 0);
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/file.bin")), pattern(23));

        // A session that lost a piece stays failed: a later piece and the
        // finish fail too, so a file without the piece is never committed.
        standIn.failCall(QStringLiteral("/2/files/upload_session/append_v2"), 1, 409);
        auto latched = file(QStringLiteral("/Up/latched.bin"));
        QVERIFY(latched->openForWrite());
        QCOMPARE(latched->write("lost"), qint64(-1));
        QCOMPARE(latched->write("kept"), qint64(-1));
        QVERIFY(!latched->flushWithModificationTime(T1));
        QVERIFY(!latched->flush());
        QVERIFY(!standIn.exists(QStringLiteral("/Up/latched.bin")));

        auto empty = file(QStringLiteral("/Up/empty.bin"));
        QFile blank(local.filePath(QStringLiteral("empty.bin")));
        QVERIFY(blank.open(QIODevice::WriteOnly));
        blank.close();
        QCOMPARE(CloudTransfer::upload(blank.fileName(), empty.get(), 4, nullptr), int(FileUtils::CopyDone));
        CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
        QVERIFY(standIn.exists(QStringLiteral("/Up/empty.bin")));
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/empty.bin")), QByteArray());
    }

    // An upload replaces only what it was allowed to: the revision a scan or
    // a look recorded, or, for a new name, nothing. Anything else standing
    // there when the upload is committed (an edit in the account after the
    // look, or during the upload itself) is refused by the account and kept;
    // the same bytes already there, or nothing at all, count as written. In
    // one request and in a session alike.
    void uploadsReplaceOnlyWhatTheyMay_data()
    {
        QTest::addColumn<bool>("inPieces");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("written");
        for (const bool pieces : {false, true}) {
            const char *how = pieces ? "session" : "one request";
            QTest::addRow("%s: the scanned revision", how) << pieces << "scanned" << true;
            QTest::addRow("%s: edited after the look", how) << pieces << "edited" << false;
            QTest::addRow("%s: edited during the upload", how) << pieces << "during" << false;
            QTest::addRow("%s: gone since the look", how) << pieces << "gone" << true;
            QTest::addRow("%s: new name, nothing there", how) << pieces << "new" << true;
            QTest::addRow("%s: new name, a file appeared", how) << pieces << "appeared" << false;
            QTest::addRow("%s: new name, the same bytes appeared", how) << pieces << "same" << true;
            QTest::addRow("%s: a folder there", how) << pieces << "folder" << false;
        }
    }
    void uploadsReplaceOnlyWhatTheyMay()
    {
        QFETCH(bool, inPieces);
        QFETCH(QString, situation);
        QFETCH(bool, written);
        const QString path = QStringLiteral("/Up/doc.txt");
        const QByteArray sent = "the upload's bytes";
        const QString localFile = local.filePath(QStringLiteral("doc.txt"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(sent);
        out.close();
        if (inPieces)
            CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("4"));
        const bool known = situation == QLatin1String("scanned") || situation == QLatin1String("edited") ||
                           situation == QLatin1String("during") || situation == QLatin1String("gone");
        if (known)
            standIn.putFile(path, "as scanned", T1);
        const QString scanned = standIn.revision(path);
        QByteArray kept;
        if (situation == QLatin1String("edited") || situation == QLatin1String("appeared")) {
            kept = "an edit in the account";
            standIn.putFile(path, kept, T1.addSecs(5));
        } else if (situation == QLatin1String("during")) {
            kept = "edited during the upload";
            standIn.editBeforeCommit(path, kept, T1);
        } else if (situation == QLatin1String("gone")) {
            standIn.removePath(path);
        } else if (situation == QLatin1String("same")) {
            standIn.putFile(path, sent, T1.addSecs(-5));
        } else if (situation == QLatin1String("folder")) {
            standIn.putFolder(path);
        }
        const QString before = standIn.revision(path);

        std::unique_ptr<CloudStorageFile> up(createCloudFileForUpload(4, connection.get(), path));
        if (known)
            up->replaceOnly(scanned);
        const int result = CloudTransfer::upload(localFile, up.get(), 5, nullptr);
        CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
        QCOMPARE(result, written ? int(FileUtils::CopyDone) : int(FileUtils::CopyWriteError));
        QCOMPARE(up->conflictRefused(), !written);
        if (!written) {
            QVERIFY2(up->errorString().startsWith(QLatin1String("path/conflict/")),
                     qPrintable(up->errorString()));
            if (situation == QLatin1String("folder"))
                QVERIFY(standIn.isFolder(path));
            else
                QCOMPARE(standIn.fileData(path), kept);
            return;
        }
        QCOMPARE(standIn.fileData(path), sent);
        QCOMPARE(up->revision().text(), standIn.revision(path));
        // The same bytes are left as they stood.
        if (situation == QLatin1String("same"))
            QCOMPARE(standIn.revision(path), before);
    }

    // A local file that changes under its upload (a log, a mail store, a
    // database) is uploaded again as it then stands, with that version's
    // time; one written all the time (a writer appending every few ms, and
    // once more after each last read) is never committed, in one request or
    // in a session, and the upload says why.
    void sourceThatMovesUnderTheUpload_data()
    {
        QTest::addColumn<bool>("inPieces");
        QTest::addColumn<bool>("allTheTime");
        QTest::addColumn<int>("result");
        for (const bool pieces : {false, true}) {
            const char *how = pieces ? "session" : "one request";
            QTest::addRow("%s: moves once", how) << pieces << false << int(FileUtils::CopyDone);
            QTest::addRow("%s: written all the time", how)
                << pieces << true << int(FileUtils::CopySourceMoving);
        }
    }
    void sourceThatMovesUnderTheUpload()
    {
        QFETCH(bool, inPieces);
        QFETCH(bool, allTheTime);
        QFETCH(int, result);
        const QString path = QStringLiteral("/Up/log.txt");
        const QString localFile = local.filePath(QStringLiteral("log.txt"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(8000));
        out.close();
        QCOMPARE(FileUtils::setModificationTime(localFile, T1), 0);
        if (inPieces)
            CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("4"));
        std::atomic<int> line{0};
        const auto append = [&] {
            QFile log(localFile);
            if (log.open(QIODevice::Append))
                log.write("line " + QByteArray::number(++line) + '\n');
        };
        bool movedOnce = false;
        coreTestKnobs().afterLastRead.set([&](const QString &source) {
            if (source != localFile || (movedOnce && !allTheTime))
                return;
            movedOnce = true;
            append();
            if (!allTheTime)
                FileUtils::setModificationTime(localFile, T2);
        });
        std::atomic<bool> writing{allTheTime};
        std::thread writer([&] {
            while (writing) {
                append();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        std::unique_ptr<CloudStorageFile> up(createCloudFileForUpload(4, connection.get(), path));
        const int uploaded = CloudTransfer::upload(localFile, up.get(), 1024, nullptr);
        writing = false;
        writer.join();
        coreTestKnobs().afterLastRead.set(nullptr);
        CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
        QCOMPARE(uploaded, result);
        if (allTheTime) {
            // Nothing went in place: neither a request that commits nor a file.
            QCOMPARE(standIn.count(QStringLiteral("/2/files/upload")), 0);
            QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/finish")), 0);
            QVERIFY(!standIn.exists(path));
            return;
        }
        // The version that held still, whole and with its own time.
        QFile in(localFile);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(standIn.fileData(path), in.readAll());
        QCOMPARE(standIn.clientModified(path), T2);
    }

    // The service's content hash of a local file (4 MiB blocks), against
    // figures made with coreutils' sha256sum, and against what the account
    // reports for the file once uploaded.
    void contentHashOfALocalFile_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("hash");
        QTest::newRow("empty") << QByteArray()
                               << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("one block") << QByteArray("written on the source")
                                   << "0fe2aec546777ec8a5737f1e08521a298a9d8ef21b1429d6b446312e756c65be";
        QByteArray blocks(9 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (int i = 0; i < blocks.size(); ++i)
            blocks[i] = char(i % 251);
        QTest::newRow("three blocks")
            << blocks << "6d974536e3141a7d88ffd7a90e7c2f2cc2af3fa38babd2c5b44dcf8566b74f77";
    }
    void contentHashOfALocalFile()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, hash);
        const QString path = local.filePath(QStringLiteral("hashed.bin"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(data), qint64(data.size()));
        out.close();
        QFile in(path);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(DropboxMetadata::contentHash(in), hash);
        standIn.putFile(QStringLiteral("/Up/hashed.bin"), data, T1);
        QCOMPARE(file(QStringLiteral("/Up/hashed.bin"))->contentHash(), hash);
    }

    void rangedRead()
    {
        CloudSettings::setValue(CloudSettings::BlockTimeoutMs, QStringLiteral("30000"));
        const QByteArray data = pattern(5000);
        standIn.putFile(QStringLiteral("/Work/big.bin"), data, T1);
        auto big = file(QStringLiteral("/Work/big.bin"));
        QVERIFY(big->open(1000));
        QCOMPARE(big->pos(), 1000);
        QCOMPARE(standIn.requests().last().headers.value("range"), QByteArray("bytes=1000-"));
        QByteArray read;
        while (!big->atEnd())
            read += big->read(700);
        QCOMPARE(read, data.mid(1000));
        QVERIFY(big->isComplete());
        QVERIFY(big->open(0));
        QVERIFY(!standIn.requests().last().headers.contains("range"));
        QCOMPARE(big->read(0).size(), 5000);
        big->close();
        QVERIFY(big->read(10).isEmpty());
        QCOMPARE(big->networkErrorCode(), int(QNetworkReply::OperationCanceledError));
    }

    void downloadReplacesTargetWhenComplete()
    {
        const QByteArray data = pattern(200000);
        standIn.putFile(QStringLiteral("/Work/d.bin"), data, T1);
        const QString target = local.filePath(QStringLiteral("d.bin"));
        auto cloud = file(QStringLiteral("/Work/d.bin"));
        QCOMPARE(CloudTransfer::download(cloud.get(), target, nullptr), int(FileUtils::CopyDone));
        QFile in(target);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), data);
        QCOMPARE(QFileInfo(target).lastModified().toUTC(), T1);
        QCOMPARE(localNames(), QStringList({"d.bin"}));
    }

    // The previous local file stays whole and no temporary file is left.
    void failedDownloadLeavesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("server fault 500") << "500";
        QTest::newRow("connection cut mid-body") << "cut";
        QTest::newRow("server never answers") << "hang";
        QTest::newRow("file gone after its metadata") << "gone";
    }
    void failedDownloadLeavesNothing()
    {
        QFETCH(QString, fault);
        standIn.putFile(QStringLiteral("/Work/d.bin"), pattern(100000), T1);
        const QString target = local.filePath(QStringLiteral("d.bin"));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous content");
        old.close();
        auto cloud = file(QStringLiteral("/Work/d.bin"));
        QVERIFY(cloud->exists());
        if (fault == QLatin1String("500"))
            standIn.failCall(QStringLiteral("/2/files/download"));
        else if (fault == QLatin1String("cut"))
            standIn.cutDownloadAfter(40000);
        else if (fault == QLatin1String("hang"))
            standIn.hangCall(QStringLiteral("/2/files/download"));
        else
            standIn.reset();
        standIn.setAccessToken(Token);
        QVERIFY(CloudTransfer::download(cloud.get(), target, nullptr) != FileUtils::CopyDone);
        QFile in(target);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), QByteArray("previous content"));
        QCOMPARE(localNames(), QStringList({"d.bin"}));
    }

    void abortedDownloadLeavesNothing()
    {
        standIn.putFile(QStringLiteral("/Work/d.bin"), pattern(300000), T1);
        const QString target = local.filePath(QStringLiteral("d.bin"));
        auto cloud = file(QStringLiteral("/Work/d.bin"));
        std::atomic<bool> abort{true};
        QCOMPARE(CloudTransfer::download(cloud.get(), target, &abort), int(FileUtils::CopyAborted));
        QVERIFY(localNames().isEmpty());
    }

    // A metadata request that never answers ends within the time limit as
    // "could not tell", not as "absent".
    void stalledMetadataIsNotAbsence()
    {
        standIn.putFile(QStringLiteral("/Work/a.txt"), "a", T1);
        standIn.hangCall(QStringLiteral("/2/files/get_metadata"));
        QElapsedTimer clock;
        clock.start();
        auto a = file(QStringLiteral("/Work/a.txt"));
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(!a->exists());
        QVERIFY(a->lookupFailed());
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.failCall(QStringLiteral("/2/files/get_metadata"));
        auto dir = folder(QStringLiteral("/Work"));
        QVERIFY(!dir->exists());
        QVERIFY(dir->lookupFailed());
    }

    // The certificate is checked: without the stand-in's authority the
    // request fails instead of going through.
    void untrustedCertificateFails()
    {
        standIn.putFile(QStringLiteral("/Work/a.txt"), "a", T1);
        const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        QSslConfiguration plain = trusted;
        plain.setCaCertificates(QSslConfiguration::systemCaCertificates());
        QSslConfiguration::setDefaultConfiguration(plain);
        std::unique_ptr<CloudStorageConnection> fresh(createCloudConnection(CloudProvider::Dropbox));
        fresh->setToken(Token);
        std::unique_ptr<CloudStorageDirectory> work(
            createCloudDirectory(CloudProvider::Dropbox, fresh.get(), QString(), QStringLiteral("/Work")));
        QSslConfiguration::setDefaultConfiguration(trusted);
        QVERIFY(!work->exists());
        QVERIFY(work->lookupFailed());
        QVERIFY(standIn.requests().isEmpty());
    }

    // A listed size that is no byte count (beyond 64 bits, negative, a
    // fraction, a text) makes the page damaged: the listing fails and hands
    // nothing on, so nothing is proposed from it. A metadata reply with such
    // a size cannot tell either. A size of a few GiB is kept whole.
    void damagedSizeFailsTheListing_data()
    {
        QTest::addColumn<QVariant>("size");
        QTest::addColumn<bool>("valid");
        QTest::newRow("3 GiB") << QVariant(qlonglong(3) << 30) << true;
        QTest::newRow("beyond 64 bits") << QVariant(1e30) << false;
        QTest::newRow("two to the 63rd") << QVariant(9223372036854775808.0) << false;
        QTest::newRow("negative") << QVariant(-5) << false;
        QTest::newRow("a fraction") << QVariant(1.5) << false;
        QTest::newRow("a text") << QVariant(QStringLiteral("12")) << false;
    }
    void damagedSizeFailsTheListing()
    {
        QFETCH(QVariant, size);
        QFETCH(bool, valid);
        standIn.putFile(QStringLiteral("/Work/fine.txt"), "x", T1);
        const QVariantMap entry{{".tag", "file"},
                                {"name", "big.bin"},
                                {"id", "id:big"},
                                {"path_lower", "/work/big.bin"},
                                {"path_display", "/Work/big.bin"},
                                {"client_modified", "2024-03-01T12:00:00Z"},
                                {"server_modified", "2024-03-01T12:00:00Z"},
                                {"rev", "5f00000000123456789"},
                                {"size", size}};
        standIn.addListingEntry(entry);
        auto work = folder(QStringLiteral("/Work"));
        const CloudStorageEntryList listed = work->entryList(CloudStorageDirectory::All, true);
        QCOMPARE(work->lastResult(), valid);
        QCOMPARE(listed.size(), valid ? 2 : 0);
        for (const CloudStorageEntry &e : listed) {
            if (e.name() == QLatin1String("big.bin"))
                QCOMPARE(e.size(), size.toLongLong());
        }
        QCOMPARE(work->readEntries(true, [](const CloudStorageEntry &) {}), valid);

        standIn.answerCallWith(QStringLiteral("/2/files/get_metadata"), 1, 200,
                               QJsonDocument(QJsonObject::fromVariantMap(entry)).toJson());
        auto big = file(QStringLiteral("/Work/big.bin"));
        QCOMPARE(big->exists(), valid);
        QCOMPARE(big->lookupFailed(), !valid);
        if (valid)
            QCOMPARE(big->size(), size.toLongLong());
    }

    // The service stored an append whose answer was lost; the piece sent
    // again is refused as "incorrect_offset" with the offset the session
    // holds, and the upload goes on from there rather than failing and being
    // sent whole again at the next pass.
    void appendStoredWhileItsAnswerWasLost()
    {
        CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("3"));
        const QString localFile = local.filePath(QStringLiteral("src.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(23));
        out.close();
        standIn.loseAnswer(QStringLiteral("/2/files/upload_session/append_v2"), 1, 503);
        auto target = file(QStringLiteral("/Up/file.bin"));
        const int result = CloudTransfer::upload(localFile, target.get(), 5, nullptr);
        CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
        QCOMPARE(result, int(FileUtils::CopyDone));
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/file.bin")), pattern(23));
        // The piece sent again once, then the four after it.
        QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/append_v2")), 6);
        QCOMPARE(standIn.count(QStringLiteral("/2/files/upload_session/start")), 1);
    }

    // A commit whose answer was lost after the service carried it out: the
    // file is looked at, and holding what was sent it counts as written,
    // with the revision the account gave it. A commit that was not carried
    // out still fails.
    void lostAnswerOfACommitIsLookedAt_data()
    {
        QTest::addColumn<bool>("inPieces");
        QTest::addColumn<int>("status"); // 0: the connection closes, -1: never carried out
        QTest::addColumn<bool>("written");
        QTest::newRow("session, connection closed") << true << 0 << true;
        QTest::newRow("session, server fault") << true << 502 << true;
        QTest::newRow("session, not carried out") << true << -1 << false;
        QTest::newRow("one request, connection closed") << false << 0 << true;
        QTest::newRow("one request, not carried out") << false << -1 << false;
    }
    void lostAnswerOfACommitIsLookedAt()
    {
        QFETCH(bool, inPieces);
        QFETCH(int, status);
        QFETCH(bool, written);
        if (inPieces)
            CloudSettings::setValue(CloudSettings::SingleUploadLimitBytes, QStringLiteral("3"));
        standIn.putFile(QStringLiteral("/Up/file.bin"), "old", T1);
        const QString localFile = local.filePath(QStringLiteral("src.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(23));
        out.close();
        QCOMPARE(FileUtils::setModificationTime(localFile, T2), 0);
        const QString endpoint =
            inPieces ? QStringLiteral("/2/files/upload_session/finish") : QStringLiteral("/2/files/upload");
        if (status < 0)
            standIn.failCall(endpoint, DropboxStandIn::Always, 503);
        else
            standIn.loseAnswer(endpoint, 1, status);
        auto target = file(QStringLiteral("/Up/file.bin"));
        CloudStorageEntry stored(QString(), CloudStorageEntryType::File);
        const int result = CloudTransfer::upload(localFile, target.get(), 8, nullptr, &stored);
        CloudSettings::clear(CloudSettings::SingleUploadLimitBytes);
        QCOMPARE(result, int(written ? FileUtils::CopyDone : FileUtils::CopyWriteError));
        QCOMPARE(standIn.fileData(QStringLiteral("/Up/file.bin")), written ? pattern(23) : QByteArray("old"));
        if (written) {
            QCOMPARE(stored.revision().text(), standIn.revision(QStringLiteral("/Up/file.bin")));
            QCOMPARE(stored.size(), 23);
            QCOMPARE(stored.lastModified(), T2);
        }
    }

    // A file's removal names the revision its look read ("parent_rev"): a
    // file rewritten since, even to the same size within the same second,
    // is refused by the account and kept.
    void removalNamesTheRevisionItSaw()
    {
        standIn.putFile(QStringLiteral("/Work/a.txt"), "aaa", T1);
        auto a = file(QStringLiteral("/Work/a.txt"));
        standIn.putFile(QStringLiteral("/Work/a.txt"), "AAA", T1);
        QVERIFY(!a->remove());
        QVERIFY(a->conflictRefused());
        QCOMPARE(standIn.fileData(QStringLiteral("/Work/a.txt")), QByteArray("AAA"));
        auto again = file(QStringLiteral("/Work/a.txt"));
        QVERIFY(again->remove());
        QVERIFY(!again->conflictRefused());
        QVERIFY(!standIn.exists(QStringLiteral("/Work/a.txt")));
    }

    // A continuation answered "reset" starts the listing again from its
    // start, once; a second one fails it.
    void resetListingStartsAgainOnce()
    {
        standIn.setPageSize(2);
        for (int i = 0; i < 5; ++i)
            standIn.putFile(QStringLiteral("/Work/f%1.txt").arg(i), "x", T1);
        auto work = folder(QStringLiteral("/Work"));
        standIn.resetListing(1);
        QCOMPARE(work->entryList(CloudStorageDirectory::All, true).size(), 5);
        QVERIFY(work->lastResult());
        QCOMPARE(standIn.count(QStringLiteral("/2/files/list_folder")), 2);
        standIn.resetListing(2);
        QVERIFY(work->entryList(CloudStorageDirectory::All, true).isEmpty());
        QVERIFY(!work->lastResult());
    }

    // Entries tagged "deleted" (a path removed while the listing is read,
    // as the service's cursor tells it) are no entries; the listing stays
    // whole.
    void deletedEntriesAreSkipped()
    {
        standIn.setPageSize(1);
        for (int i = 0; i < 4; ++i)
            standIn.putFile(QStringLiteral("/Work/f%1.txt").arg(i), "x", T1);
        // Once the first page went out, the last file is removed.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &standIn, [this, &poll] {
            if (standIn.count(QStringLiteral("/2/files/list_folder")) > 0) {
                standIn.removePath(QStringLiteral("/Work/f3.txt"));
                poll.stop();
            }
        });
        poll.start(1);
        auto work = folder(QStringLiteral("/Work"));
        const CloudStorageEntryList listed = work->entryList(CloudStorageDirectory::All, true);
        QVERIFY(work->lastResult());
        QVERIFY(!poll.isActive());
        // The listing as it began: what a later page says is gone is found
        // gone by the next one.
        QCOMPARE(pathsOf(listed),
                 QStringList({"/Work/f0.txt", "/Work/f1.txt", "/Work/f2.txt", "/Work/f3.txt"}));
    }

    // A job's thread: the connection and every object live there and block it
    // in nested loops while the stand-in is served by this thread.
    void worksOnAWorkerThread()
    {
        standIn.setPageSize(2);
        for (int i = 0; i < 4; ++i)
            standIn.putFile(QStringLiteral("/Job/f%1.txt").arg(i), pattern(10 + i), T1);
        const QString localFile = local.filePath(QStringLiteral("up.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pattern(50));
        out.close();

        int listed = -1;
        int uploaded = -1;
        int downloaded = -1;
        bool otherThread = false;
        QThread worker;
        QObject::connect(&worker, &QThread::started, [&] {
            otherThread = QThread::currentThread() != QCoreApplication::instance()->thread();
            std::unique_ptr<CloudStorageConnection> account(createCloudConnectionForKind(4));
            account->setToken(Token);
            std::unique_ptr<CloudStorageDirectory> job(
                createCloudDirectoryForKind(4, account.get(), QString(), QStringLiteral("/Job")));
            const CloudStorageEntryList entries = job->entryList(CloudStorageDirectory::All, true);
            listed = job->lastResult() ? entries.size() : -1;
            std::unique_ptr<CloudStorageFile> up(
                createCloudFileForKind(4, account.get(), QStringLiteral("/Job/up.bin")));
            uploaded = CloudTransfer::upload(localFile, up.get(), 16, nullptr);
            std::unique_ptr<CloudStorageFile> down(
                createCloudFileForKind(4, account.get(), QStringLiteral("/Job/f3.txt")));
            downloaded =
                CloudTransfer::download(down.get(), local.filePath(QStringLiteral("f3.txt")), nullptr);
            worker.quit();
        });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QVERIFY(otherThread);
        QCOMPARE(listed, 4);
        QCOMPARE(uploaded, int(FileUtils::CopyDone));
        QCOMPARE(standIn.fileData(QStringLiteral("/Job/up.bin")), pattern(50));
        QCOMPARE(downloaded, int(FileUtils::CopyDone));
        QFile in(local.filePath(QStringLiteral("f3.txt")));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), pattern(13));
    }

    // A job's thread that is ending returns from every nested loop at once:
    // the request gets no answer, and says so instead of failing blank.
    void requestOfAnEndingThreadSaysWhy()
    {
        standIn.putFile(QStringLiteral("/Job/a.txt"), pattern(10), T1);
        bool failed = false;
        QString why;
        QThread worker;
        QObject::connect(&worker, &QThread::started, [&] {
            worker.quit();
            std::unique_ptr<CloudStorageConnection> account(createCloudConnectionForKind(4));
            account->setToken(Token);
            std::unique_ptr<CloudStorageFile> file(
                createCloudFileForKind(4, account.get(), QStringLiteral("/Job/a.txt")));
            failed = file->lookupFailed();
            why = file->errorString();
        });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QVERIFY(failed);
        QVERIFY2(why.contains(QLatin1String("before the server answered")), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestCloudRequests)
#include "tst_cloudrequests.moc"
