// What a Dropbox account does when the service turns a request away, against
// the loopback stand-in: an expired access token is refreshed with the
// refresh token and the request sent once more (every kind of call, the
// download stream included); a refresh the service refuses asks for a new
// sign-in and is not tried again; a refusal for load or a server fault is
// tried again after the wait the reply asks for, within bounds, and only
// where a second sending is harmless. No token or secret reaches a log line.

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"
#include "remote/cloud/HttpRequest.h"
#include "support/DropboxStandIn.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QString Token = QStringLiteral("access-token-77e0");
const QString Refresh = QStringLiteral("refresh-token-4b19");
// Characters a form decoder would read otherwise: "+" as a space, "&" and
// "=" as separators.
const QString Secret = QStringLiteral("s3+cr/et=&x y");
const QDateTime T1 = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0), Qt::UTC);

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

} // namespace

class TestCloudRetries : public QObject
{
    Q_OBJECT

private:
    DropboxStandIn standIn;
    std::unique_ptr<CloudStorageConnection> connection;
    QTemporaryDir local;
    QStringList tokensSeen;

    // One operation of each kind of call; true when it succeeded. arm runs
    // right before the call that the kind names (for a download, after the
    // file's own metadata request).
    bool run(
        const QString &kind, const std::function<void()> &arm = [] {})
    {
        if (kind != QLatin1String("download"))
            arm();
        if (kind == QLatin1String("metadata")) {
            std::unique_ptr<CloudStorageFile> f(
                createCloudFile(CloudProvider::Dropbox, connection.get(), QStringLiteral("/Job/a.txt")));
            return f->exists();
        }
        if (kind == QLatin1String("listing")) {
            std::unique_ptr<CloudStorageDirectory> d(
                createCloudDirectory(CloudProvider::Dropbox, connection.get(), QString(), QString()));
            return d->entryList(CloudStorageDirectory::All, true).size() == 2 && d->lastResult();
        }
        if (kind == QLatin1String("folder")) {
            std::unique_ptr<CloudStorageDirectory> d(
                createCloudDirectory(CloudProvider::Dropbox, connection.get(), QString(), QString()));
            return d->mkDir(QStringLiteral("New"));
        }
        if (kind == QLatin1String("delete")) {
            std::unique_ptr<CloudStorageFile> f(
                createCloudFile(CloudProvider::Dropbox, connection.get(), QStringLiteral("/Job/a.txt")));
            return f->remove() && !standIn.exists(QStringLiteral("/Job/a.txt"));
        }
        if (kind == QLatin1String("download")) {
            std::unique_ptr<CloudStorageFile> f(
                createCloudFile(CloudProvider::Dropbox, connection.get(), QStringLiteral("/Job/a.txt")));
            const QString target = local.filePath(QStringLiteral("a.txt"));
            QFile::remove(target);
            arm();
            return CloudTransfer::download(f.get(), target, nullptr) == FileUtils::CopyDone &&
                   QFile(target).size() == 5;
        }
        QFile source(local.filePath(QStringLiteral("up.txt")));
        if (!source.open(QIODevice::WriteOnly) || source.write("uploaded") != 8)
            return false;
        source.close();
        std::unique_ptr<CloudStorageFile> f(
            createCloudFileForUpload(4, connection.get(), QStringLiteral("/Job/up.txt")));
        return CloudTransfer::upload(source.fileName(), f.get(), 0, nullptr) == FileUtils::CopyDone &&
               standIn.fileData(QStringLiteral("/Job/up.txt")) == "uploaded";
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QString error;
        QVERIFY2(standIn.start(&error), qPrintable(error));
        // No case here waits out a time limit: the limits are wide enough
        // for a loaded machine.
        standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 30000, 10000);
        CloudSettings::setValue(CloudSettings::DropboxClientSecret, Secret);
        QVERIFY(local.isValid());
        previousHandler = qInstallMessageHandler(capture);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
        CloudSettings::clear(CloudSettings::DropboxClientSecret);
        // Whatever a test logged, no token and no secret is in it.
        tokensSeen << Token << Refresh << Secret;
        for (const QString &line : qAsConst(captured)) {
            for (const QString &secret : qAsConst(tokensSeen))
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
    }

    void init()
    {
        standIn.reset();
        standIn.setAccessToken(Token);
        standIn.setRefreshToken(Refresh);
        standIn.setClientCredentials(CloudSettings::text(CloudSettings::DropboxClientId), Secret);
        standIn.putFile(QStringLiteral("/Job/a.txt"), "aaaaa", T1);
        connection.reset(createCloudConnection(CloudProvider::Dropbox));
        connection->setToken(Token);
        connection->setRefreshToken(Refresh);
    }

    void cleanup()
    {
        tokensSeen << standIn.currentAccessToken();
        CloudSettings::clear(CloudSettings::RetryMaxWaitMs);
        CloudSettings::clear(CloudSettings::RetryAttempts);
    }

    // Every kind of call meets the expired token, gets a new one through the
    // refresh grant (its form read as a form decoder reads it) and succeeds;
    // the next call uses the new token without another refresh.
    void expiredTokenIsRefreshedOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("metadata request") << "metadata";
        QTest::newRow("listing") << "listing";
        QTest::newRow("new folder") << "folder";
        QTest::newRow("download stream") << "download";
        QTest::newRow("upload") << "upload";
    }
    void expiredTokenIsRefreshedOnce()
    {
        QFETCH(QString, kind);
        QSignalSpy refreshed(connection.get(), &CloudStorageConnection::tokenRefreshed);
        QVERIFY(run(kind, [this] { standIn.expireAccessToken(); }));
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 1);
        QCOMPARE(standIn.lastTokenForm().value(QStringLiteral("grant_type")),
                 QStringLiteral("refresh_token"));
        QCOMPARE(standIn.lastTokenForm().value(QStringLiteral("refresh_token")), Refresh);
        for (const DropboxStandIn::Request &request : standIn.requests()) {
            if (request.path == QLatin1String("/oauth2/token"))
                QVERIFY(!request.headers.contains("authorization"));
        }
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(connection->token(), standIn.currentAccessToken());
        QVERIFY(connection->isLinked());
        QVERIFY(!connection->needsNewSignIn());
        QVERIFY(run(QStringLiteral("metadata")));
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 1);
    }

    // A refresh the service refuses, or none to refresh with, ends the
    // sign-in: the request fails, the account says a new sign-in is needed,
    // and later requests do not ask again. A token service that cannot be
    // reached is no refusal.
    void refusedRefreshAsksForANewSignIn_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("signInLost");
        QTest::addColumn<int>("tokenRequests");
        QTest::newRow("refresh token revoked") << "revoked" << true << 1;
        QTest::newRow("a stored job without a refresh token") << "none" << true << 0;
        QTest::newRow("token service down") << "down" << false << 5;
        QTest::newRow("token service refuses for load") << "429" << false << 5;
        QTest::newRow("token service times out") << "408" << false << 5;
    }
    void refusedRefreshAsksForANewSignIn()
    {
        QFETCH(QString, fault);
        QFETCH(bool, signInLost);
        QFETCH(int, tokenRequests);
        if (fault == QLatin1String("revoked"))
            standIn.setRefreshToken(QStringLiteral("another"));
        else if (fault == QLatin1String("none"))
            connection->setRefreshToken(QString());
        else if (fault == QLatin1String("down"))
            standIn.failCall(QStringLiteral("/oauth2/token"), DropboxStandIn::Always, 503);
        else
            standIn.failCall(QStringLiteral("/oauth2/token"), DropboxStandIn::Always, fault.toInt());
        QSignalSpy expired(connection.get(), &CloudStorageConnection::signInExpired);
        standIn.expireAccessToken();
        QVERIFY(!run(QStringLiteral("metadata")));
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), tokenRequests);
        QCOMPARE(connection->needsNewSignIn(), signInLost);
        QCOMPARE(connection->isLinked(), !signInLost);
        QCOMPARE(expired.count(), signInLost ? 1 : 0);
        standIn.clearRequests();
        QVERIFY(!run(QStringLiteral("listing")));
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), signInLost ? 0 : tokenRequests);
        if (!signInLost) {
            // Once the token service answers again, the sign-in goes on.
            standIn.failCall(QStringLiteral("/oauth2/token"), 0);
            QVERIFY(run(QStringLiteral("metadata")));
            QVERIFY(connection->isLinked());
        }
        connection->setToken(standIn.currentAccessToken());
        QVERIFY(!connection->needsNewSignIn());
    }

    // An access token the account no longer takes ("invalid_access_token":
    // revoked, or the application's access withdrawn in the account) is
    // renewed as an expired one is, once, with the refresh token the job
    // keeps; when that is refused, or there is none, the sign-in is lost and
    // the account says a new one is needed.
    void withdrawnTokenIsRenewedOrLost_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("tokenRequests");
        QTest::newRow("metadata, refresh token kept") << "metadata"
                                                      << "kept" << true << 1;
        QTest::newRow("download stream, refresh token kept") << "download"
                                                             << "kept" << true << 1;
        QTest::newRow("upload, refresh token kept") << "upload"
                                                    << "kept" << true << 1;
        QTest::newRow("refresh refused") << "metadata"
                                         << "refused" << false << 1;
        QTest::newRow("no refresh token") << "listing"
                                          << "none" << false << 0;
    }
    void withdrawnTokenIsRenewedOrLost()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refresh);
        QFETCH(bool, succeeds);
        QFETCH(int, tokenRequests);
        if (refresh == QLatin1String("refused"))
            standIn.setRefreshToken(QStringLiteral("another"));
        else if (refresh == QLatin1String("none"))
            connection->setRefreshToken(QString());
        QSignalSpy expired(connection.get(), &CloudStorageConnection::signInExpired);
        QCOMPARE(run(kind, [this] { standIn.setAccessToken(QStringLiteral("issued-elsewhere")); }), succeeds);
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), tokenRequests);
        QCOMPARE(connection->needsNewSignIn(), !succeeds);
        QCOMPARE(expired.count(), succeeds ? 0 : 1);
        if (succeeds)
            QCOMPARE(connection->token(), standIn.currentAccessToken());
    }

    // "too_many_write_operations" (409) is the service's refusal for load of
    // writes: tried again after a wait, as a 429, by every call that writes,
    // those not sent twice after a server fault included.
    void tooManyWriteOperationsIsTriedAgain_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("summary");
        QTest::newRow("upload") << "upload"
                                << "/2/files/upload"
                                << "path/too_many_write_operations";
        QTest::newRow("new folder") << "folder"
                                    << "/2/files/create_folder_v2"
                                    << "path/too_many_write_operations";
        QTest::newRow("deletion") << "delete"
                                  << "/2/files/delete_v2"
                                  << "too_many_write_operations";
    }
    void tooManyWriteOperationsIsTriedAgain()
    {
        QFETCH(QString, kind);
        QFETCH(QString, endpoint);
        QFETCH(QString, summary);
        QVERIFY(run(kind, [&] { standIn.failCallWith(endpoint, 1, 409, summary); }));
        QCOMPARE(standIn.count(endpoint), 2);
    }

    // A refusal for load, and a server fault for a call that may be sent
    // twice, is tried again; a fault that lasts is given up after the
    // configured tries; a new folder is not asked for twice after a fault it
    // may have been made before.
    void loadAndFaultsAreTriedAgain_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("times");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("tries");
        const QString metadata = QStringLiteral("/2/files/get_metadata");
        const QString folder = QStringLiteral("/2/files/create_folder_v2");
        QTest::newRow("too many requests on a listing")
            << "listing"
            << "/2/files/list_folder" << 429 << 1 << true << 2 << QString();
        QTest::newRow("service unavailable twice on a metadata request")
            << "metadata" << metadata << 503 << 2 << true << 3 << QString();
        QTest::newRow("server fault on an upload") << "upload"
                                                   << "/2/files/upload" << 500 << 1 << true << 2 << QString();
        QTest::newRow("server fault on a download")
            << "download"
            << "/2/files/download" << 502 << 1 << true << 2 << QString();
        QTest::newRow("too many write operations on a new folder")
            << "folder" << folder << 429 << 1 << true << 2 << QString();
        QTest::newRow("server fault on a new folder is not sent twice")
            << "folder" << folder << 500 << 1 << false << 1 << QString();
        QTest::newRow("a fault that lasts is given up")
            << "metadata" << metadata << 500 << -1 << false << 5 << QString();
        QTest::newRow("no tries configured: sent once")
            << "metadata" << metadata << 503 << 1 << false << 1 << "0";
        QTest::newRow("one try configured") << "metadata" << metadata << 503 << -1 << false << 2 << "1";
    }
    void loadAndFaultsAreTriedAgain()
    {
        QFETCH(QString, kind);
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(int, times);
        QFETCH(bool, succeeds);
        QFETCH(int, sent);
        QFETCH(QString, tries);
        if (!tries.isEmpty())
            CloudSettings::setValue(CloudSettings::RetryAttempts, tries);
        QCOMPARE(run(kind, [&] { standIn.failCall(endpoint, times, status); }), succeeds);
        QCOMPARE(standIn.count(endpoint), sent);
    }

    // The wait the service asks for is kept, up to the cap.
    void retryAfterIsHonouredWithinItsCap()
    {
        standIn.failCall(QStringLiteral("/2/files/get_metadata"), 1, 429, 1);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(run(QStringLiteral("metadata")));
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));

        CloudSettings::setValue(CloudSettings::RetryMaxWaitMs, QStringLiteral("200"));
        standIn.failCall(QStringLiteral("/2/files/get_metadata"), 1, 503, 3600);
        clock.start();
        QVERIFY(run(QStringLiteral("metadata")));
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    }

    // The wait a reply names is held to the cap before it is turned into
    // milliseconds: a number of seconds whose product leaves the range, in
    // the header or in the body, waits the cap, not whatever the wrapped
    // product reads as.
    void namedWaitIsCappedBeforeScaling_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("waitMs");
        const QByteArray none;
        const auto after = [](const char *seconds) {
            return QByteArray("{\"error\":{\".tag\":\"too_many_requests\",\"retry_after\":") + seconds + "}}";
        };
        QTest::newRow("header, seconds within the cap") << QByteArray("12") << none << 0 << 12000;
        QTest::newRow("header, the cap exactly") << QByteArray("30") << none << 0 << 30000;
        QTest::newRow("header, just past the cap") << QByteArray("31") << none << 0 << 30000;
        QTest::newRow("header, product past 64 bits") << QByteArray("9223372036854776") << none << 0 << 30000;
        QTest::newRow("header, largest integer") << QByteArray("9223372036854775807") << none << 0 << 30000;
        QTest::newRow("body, fraction") << none << after("0.25") << 0 << 250;
        QTest::newRow("body, past any integer") << none << after("1e300") << 0 << 30000;
        QTest::newRow("body, past the cap by a little") << none << after("30.5") << 0 << 30000;
        QTest::newRow("body, negative: the doubling base") << none << after("-4") << 2 << 4000;
        QTest::newRow("nothing named, a late attempt") << none << none << 40 << 30000;
        QTest::newRow("nothing named, a negative attempt") << none << none << -3 << 1000;
    }
    void namedWaitIsCappedBeforeScaling()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(int, attempt);
        QFETCH(int, waitMs);
        CloudSettings::setValue(CloudSettings::RetryMaxWaitMs, QStringLiteral("30000"));
        CloudSettings::clear(CloudSettings::RetryBaseMs);
        QCOMPARE(HttpRequest::retryDelayMs(attempt, header, body), waitMs);
    }
};

QTEST_GUILESS_MAIN(TestCloudRetries)
#include "tst_cloudretries.moc"
