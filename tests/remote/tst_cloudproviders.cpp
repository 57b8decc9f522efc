// The provider-independent cloud pieces and the providers' sign-in: entry
// values, cloud time stamps, the factories, the OAuth sign-in with its local
// redirect listener (loopback only, state checked, port released), and the
// Google Drive and OneDrive classes, whose storage operations log "Not
// implemented" and fail.

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/DropboxConnection.h"
#include "remote/cloud/DropboxCreateFolderRequest.h"
#include "remote/cloud/GDriveListFilesRequest.h"
#include "remote/cloud/GoogleDriveConnection.h"
#include "remote/cloud/OneDriveConnection.h"
#include "support/DropboxStandIn.h"
#include "support/FreePort.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// The longest wait for an answer of the stand-in or the sign-in listener:
// generous, since these tests run beside others on a loaded machine, where
// a fixed short wait fails now and then.
constexpr int AnswerMs = 30000;

// Gathers warning texts across the whole run. init() empties it before each test function and data
// row, and notImplementedProviders() empties it again before each operation it tries.
QStringList warnings;
// The handler that capture() displaced. It is kept for two uses: capture() passes messages on to
// it, and cleanupTestCase() puts it back.
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only warnings are recorded. A message logged at debug, info or critical level leaves the
    // list empty, so code that changes its level fails the "Not implemented" checks.
    if (type == QtWarningMsg)
        warnings << message;
    // Messages of all types are passed on, so recording takes nothing out of the test log.
    previousHandler(type, context, message);
}

// Reads the sign-in settings out of a connection class by deriving from it, so a Base must have a
// member flow that derived classes can reach. The this-> is required: Base is a template
// parameter, and the compiler does not look for a plain flow in such a base.
template <typename Base> struct FlowProbe : Base
{
    QString clientId() const { return this->flow.clientIdentifier(); }
    QString secret() const { return this->flow.clientIdentifierSharedKey(); }
    QString scope() const { return this->flow.scope(); }
    QUrl authorizationUrl() const { return this->flow.authorizationUrl(); }
    QUrl tokenUrl() const { return this->flow.accessTokenUrl(); }
};

// Answers one GET to the redirect listener, the way the user's browser does.
int visit(const QUrl &url)
{
    // Declared before the reply, so the reply is destroyed first and never outlives the manager
    // that made it.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    // The wait has to process events, because the reply can finish only while the event loop runs.
    // A blocking wait here would use up the whole of AnswerMs.
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished() && clock.elapsed() < AnswerMs)
        QTest::qWait(20);
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

class TestCloudProviders : public QObject
{
    Q_OBJECT

private:
    DropboxStandIn standIn;
    // Stays 0 until initTestCase() picks a port. Sign-in tests compare against it and also bind it
    // themselves to find out whether it is free.
    quint16 redirectPort = 0;

private slots:
    void initTestCase()
    {
        // A QSettings object made without names of its own takes these two, so they are set before
        // the first setting is touched.
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QString error;
        QVERIFY2(standIn.start(&error), qPrintable(error));
        standIn.serveClients({CloudSettings::DropboxWebUrl, CloudSettings::DropboxApiUrl,
                              CloudSettings::DropboxContentUrl, CloudSettings::GoogleApiUrl,
                              CloudSettings::OneDriveGraphUrl},
                             AnswerMs);
        previousHandler = qInstallMessageHandler(capture);
        // The sign-in's listener goes to a port of this run's own, not the
        // registered one, which another run on the machine may hold.
        redirectPort = freeLoopbackPort();
        QVERIFY(redirectPort != 0);
        CloudSettings::setValue(CloudSettings::DropboxRedirectPort, QString::number(redirectPort));
    }

    void cleanupTestCase()
    {
        // Removes the override, after which a Dropbox connection uses its default port again, as
        // signInSettings() shows for a cleared setting.
        CloudSettings::clear(CloudSettings::DropboxRedirectPort);
        qInstallMessageHandler(previousHandler);
    }

    // QtTest runs this before each data row as well as each function, so request counts such as
    // "exactly 1" can be compared without subtracting earlier calls.
    void init()
    {
        standIn.reset();
        warnings.clear();
    }

    // The parent runs up to and including the last slash, so it ends in a slash in each row. A
    // path without any slash counts as lying in the root "/".
    void fileNamesAndParents_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::newRow("full path") << "/Docs/report.txt"
                                   << "report.txt"
                                   << "/Docs/";
        QTest::newRow("bare name") << "report.txt"
                                   << "report.txt"
                                   << "/";
        QTest::newRow("top file") << "/report.txt"
                                  << "report.txt"
                                  << "/";
        // The name and the parent treat a trailing slash differently: "Docs/" is named "Docs", yet
        // its parent is "Docs/" and not "/".
        QTest::newRow("trailing slash, relative") << "Docs/"
                                                  << "Docs"
                                                  << "Docs/";
        // With a leading slash as well, the name comes out empty. Callers that pass a folder path
        // in this form get no folder name from nameFromPath().
        QTest::newRow("trailing slash, absolute") << "/Docs/"
                                                  << ""
                                                  << "/Docs/";
    }
    void fileNamesAndParents()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QCOMPARE(CloudStorageFile::nameFromPath(path), name);
        // The entry is given the expected name and not the computed one, so a mistake in
        // nameFromPath() cannot upset the parent check.
        QCOMPARE(CloudStorageEntry(name, path, CloudStorageEntryType::File).parentPath(), parent);
    }

    void entryValues()
    {
        const CloudStorageEntry file(QStringLiteral("a"), CloudStorageEntryType::File);
        const CloudStorageEntry folder(QStringLiteral("a"), CloudStorageEntryType::Directory);
        QCOMPARE(file.typeName(), QStringLiteral("File"));
        QCOMPARE(folder.typeName(), QStringLiteral("Directory"));
        // 0 belongs to neither a file nor a folder, so a number that was never set shows up as
        // "Unknown".
        QCOMPARE(cloudEntryTypeName(0), QStringLiteral("Unknown"));
        QVERIFY(folder.isDir() && !file.isDir());
        // sameEntry() goes by type and name. The next checks add that the name is case-sensitive
        // and that the path plays no part: /x/a and /y/a count as the same entry.
        QVERIFY(!file.sameEntry(folder));
        QVERIFY(!file.sameEntry(CloudStorageEntry(QStringLiteral("A"), CloudStorageEntryType::File)));
        QVERIFY(CloudStorageEntry(QStringLiteral("a"), QStringLiteral("/x/a"), CloudStorageEntryType::File)
                    .sameEntry(CloudStorageEntry(QStringLiteral("a"), QStringLiteral("/y/a"),
                                                 CloudStorageEntryType::File)));
        // An entry built from a name and type alone knows nothing of the account: it does not
        // exist, has size 0 and a null time, but carries no error either.
        QVERIFY(!file.exists());
        QVERIFY(file.errorString().isEmpty());
        QCOMPARE(file.size(), 0);
        QVERIFY(file.lastModified().isNull());
        // 3221225472 is 3 x 2^30, above the signed 32-bit maximum of 2147483647, so the check
        // fails if the size passes through an int on its way.
        const CloudStorageEntry big(QStringLiteral("b"), QStringLiteral("/b"), QDateTime(),
                                    Q_INT64_C(3221225472), CloudStorageEntryType::File);
        QCOMPARE(big.size(), Q_INT64_C(3221225472));
    }

    void cloudTimes()
    {
        const QDateTime noon(QDate(2024, 3, 1), QTime(12, 0, 0), Qt::UTC);
        QCOMPARE(parseCloudDateTime(QStringLiteral("2024-03-01T12:00:00Z")), noon);
        // Comparing two QDateTime values compares instants, so a result in local time could pass
        // the line above. The time spec is therefore checked on its own.
        QCOMPARE(parseCloudDateTime(QStringLiteral("2024-03-01T12:00:00Z")).timeSpec(), Qt::UTC);
        QCOMPARE(formatCloudDateTime(noon), QStringLiteral("2024-03-01T12:00:00Z"));
        // 7200 seconds is two hours, so this value reads 14:00 on its own clock. Formatting must
        // convert it to UTC first, or the text would say 14:00:00Z.
        QCOMPARE(formatCloudDateTime(noon.toOffsetFromUtc(7200)), QStringLiteral("2024-03-01T12:00:00Z"));
        // In order: empty text, a space in place of the T, month 13, and a missing Z. The last one
        // is refused and not taken as local time.
        for (const char *bad : {"", "2024-03-01 12:00:00Z", "2024-13-01T12:00:00Z", "2024-03-01T12:00:00"})
            QVERIFY2(parseCloudDateTime(QString::fromLatin1(bad)).isNull(), bad);
        QVERIFY(formatCloudDateTime(QDateTime()).isEmpty());
    }

    void factories()
    {
        QVERIFY(!createCloudConnection(CloudProvider::None));
        // Two kinds, 6 and 7, lead to the same OneDrive class, so the class of a connection does
        // not tell its kind.
        const QList<QPair<int, QByteArray>> kinds = {{4, "DropboxConnection"},
                                                     {5, "GoogleDriveConnection"},
                                                     {6, "OneDriveConnection"},
                                                     {7, "OneDriveConnection"}};
        for (const auto &kind : kinds) {
            std::unique_ptr<CloudStorageConnection> c(createCloudConnectionForKind(kind.first));
            // The meta-object gives the class of the object actually made, although the factory
            // returns a base pointer.
            QCOMPARE(QByteArray(c->metaObject()->className()), kind.second);
            QVERIFY(!c->isLinked());
            QVERIFY(c->token().isEmpty());
        }
        std::unique_ptr<CloudStorageConnection> dropbox(createCloudConnection(CloudProvider::Dropbox));
        QVERIFY(!createCloudDirectory(CloudProvider::None, dropbox.get(), QString(), QString()));
        QVERIFY(!createCloudFile(CloudProvider::None, dropbox.get(), QStringLiteral("/a")));
        // Being linked follows the token alone: setting one links the connection and setting an
        // empty one unlinks it, with no request either way.
        dropbox->setToken(QStringLiteral("t"));
        QVERIFY(dropbox->isLinked());
        QCOMPARE(dropbox->token(), QStringLiteral("t"));
        dropbox->setToken(QString());
        QVERIFY(!dropbox->isLinked());

        // The account's root needs no request and exists at once.
        for (const QString &root : {QString(), QStringLiteral("/")}) {
            std::unique_ptr<CloudStorageDirectory> dir(
                createCloudDirectory(CloudProvider::Dropbox, dropbox.get(), QString(), root));
            QVERIFY(dir->isRoot());
            QVERIFY(dir->exists());
        }
        // Checked before the file below is made, since making that file is what sends the first
        // request of this test.
        QVERIFY(standIn.requests().isEmpty());
        std::unique_ptr<CloudStorageFile> f(
            createCloudFileForKind(4, dropbox.get(), QStringLiteral("/a.txt")));
        // Nothing is called on the file: building it already looks up its metadata, once. Code
        // that creates Dropbox file objects pays one request for each.
        QCOMPARE(standIn.count(QStringLiteral("/2/files/get_metadata")), 1);
    }

    void signInSettings()
    {
        FlowProbe<GoogleDriveConnection> google;
        // The setting holds only the leading part of the identifier, and the connection appends
        // the host-like suffix.
        QCOMPARE(google.clientId(), CloudSettings::defaultValue(CloudSettings::GoogleClientId) +
                                        QStringLiteral(".apps.googleusercontent.com"));
        QCOMPARE(google.secret(), CloudSettings::defaultValue(CloudSettings::GoogleClientSecret));
        QCOMPARE(google.redirectPort(), quint16(8090));
        QCOMPARE(google.authorizationUrl().path(), QStringLiteral("/o/oauth2/auth"));
        QCOMPARE(google.tokenUrl().path(), QStringLiteral("/o/oauth2/token"));
        QVERIFY(google.scope().endsWith(QLatin1String("/auth/drive")));
        QVERIFY(google.scope().startsWith(QLatin1String("https://")));

        FlowProbe<OneDriveConnection> onedrive;
        QCOMPARE(onedrive.clientId(), CloudSettings::defaultValue(CloudSettings::OneDriveClientId));
        QCOMPARE(onedrive.redirectPort(), quint16(8100));
        QCOMPARE(onedrive.scope(), QStringLiteral("files.readwrite"));
        QCOMPARE(onedrive.authorizationUrl().path(), QStringLiteral("/common/oauth2/v2.0/authorize"));
        QCOMPARE(onedrive.tokenUrl().path(), QStringLiteral("/common/oauth2/v2.0/token"));

        FlowProbe<DropboxConnection> dropbox;
        QCOMPARE(dropbox.clientId(), QStringLiteral("k4tr9vmwegxu2np"));
        QCOMPARE(dropbox.redirectPort(), redirectPort);
        // The port setting is changed three times from here on. Fresh probes are built for the
        // changed values, and the run's own port is written back because the sign-in tests depend
        // on it.
        CloudSettings::clear(CloudSettings::DropboxRedirectPort);
        QCOMPARE(FlowProbe<DropboxConnection>().redirectPort(), quint16(40180));
        // 70000 lies above the highest port, 65535, and falls back to the default 40180. A plain
        // conversion to quint16 would wrap it to 4464 instead.
        CloudSettings::setValue(CloudSettings::DropboxRedirectPort, QStringLiteral("70000"));
        QCOMPARE(FlowProbe<DropboxConnection>().redirectPort(), quint16(40180));
        CloudSettings::setValue(CloudSettings::DropboxRedirectPort, QString::number(redirectPort));
        QVERIFY(dropbox.scope().isEmpty());
        QCOMPARE(dropbox.authorizationUrl(), standIn.baseUrl().resolved(QUrl("oauth2/authorize")));
    }

    // The whole sign-in: the browser is sent to the authorisation page with a
    // state value, the listener answers on 127.0.0.1 only, a redirect with
    // another state is ignored, the right one is exchanged for the token and
    // the port is free again afterwards.
    void signIn()
    {
        // A secret that a form decoder would misread if sent as it is.
        const QString secret = QStringLiteral("se+cr/et=&x y");
        // The secret is stored only while the connection is built and cleared straight after. The
        // token form checked below still carries it, so the connection takes it at construction
        // and not at the exchange.
        CloudSettings::setValue(CloudSettings::DropboxClientSecret, secret);
        standIn.setClientCredentials(CloudSettings::text(CloudSettings::DropboxClientId), secret);
        DropboxConnection connection;
        CloudSettings::clear(CloudSettings::DropboxClientSecret);
        // Both spies are attached before grant(), so no signal sent during that call is missed.
        QSignalSpy browser(&connection, &CloudStorageConnection::authorizeWithBrowser);
        QSignalSpy granted(&connection, &CloudStorageConnection::granted);
        connection.grant();
        QTRY_COMPARE_WITH_TIMEOUT(browser.count(), 1, AnswerMs);
        const QUrlQuery query(browser.at(0).at(0).toUrl());
        // The redirect address travels percent-encoded inside the query, so it must be fully
        // decoded before it can be parsed as a URL.
        const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(redirect.port(), int(redirectPort));
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        // Offline access, so that the exchange also gives a refresh token.
        QCOMPARE(query.queryItemValue(QStringLiteral("token_access_type")), QStringLiteral("offline"));
        const QString state = query.queryItemValue(QStringLiteral("state"));
        QVERIFY(!state.isEmpty());

        QTcpSocket other;
        other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), redirectPort);
        QVERIFY(!other.waitForConnected(1000));

        QUrl forged = redirect;
        forged.setQuery(QStringLiteral("code=stolen&state=forged"));
        visit(forged);
        QTest::qWait(300);
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 0);
        QCOMPARE(granted.count(), 0);

        QUrl genuine = redirect;
        QUrlQuery answer;
        answer.addQueryItem(QStringLiteral("code"), QStringLiteral("code-1"));
        // Sends back the very state value from the authorisation URL. The listener is still
        // waiting at this point, so the forged visit has not ended the sign-in.
        answer.addQueryItem(QStringLiteral("state"), state);
        genuine.setQuery(answer);
        visit(genuine);
        QTRY_COMPARE_WITH_TIMEOUT(granted.count(), 1, AnswerMs);
        QCOMPARE(connection.token(), standIn.grantedToken());
        QCOMPARE(connection.refreshToken(), standIn.grantedRefreshToken());
        QVERIFY(connection.isLinked());
        // One exchange in total, counted over both visits.
        QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 1);
        QCOMPARE(standIn.lastTokenForm().value(QStringLiteral("client_secret")), secret);
        QCOMPARE(standIn.lastTokenForm().value(QStringLiteral("code")), QStringLiteral("code-1"));

        // The connection is still alive here, so being able to listen proves that the port is
        // released when the sign-in ends, not when the object is destroyed.
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, redirectPort));
    }

    // A refusal on the provider's page and a failed token exchange both end
    // the sign-in with an error and release the port.
    void signInRefused_data()
    {
        QTest::addColumn<bool>("tokenFails");
        QTest::newRow("user refused on the provider's page") << false;
        QTest::newRow("token exchange answered 400") << true;
    }
    void signInRefused()
    {
        QFETCH(bool, tokenFails);
        DropboxConnection connection;
        QSignalSpy browser(&connection, &CloudStorageConnection::authorizeWithBrowser);
        QSignalSpy failed(&connection, &CloudStorageConnection::error);
        connection.grant();
        QTRY_COMPARE_WITH_TIMEOUT(browser.count(), 1, AnswerMs);
        const QUrlQuery query(browser.at(0).at(0).toUrl());
        QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery answer;
        if (tokenFails) {
            // Set up before the visit, because the redirect is what triggers the token exchange.
            standIn.failCall(QStringLiteral("/oauth2/token"), 1, 400);
            answer.addQueryItem(QStringLiteral("code"), QStringLiteral("code-2"));
        } else {
            // The refusal arrives by the same redirect as a code would, with error fields in its
            // place, and no token request is needed to end the sign-in.
            answer.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            answer.addQueryItem(QStringLiteral("error_description"), QStringLiteral("The user said no"));
        }
        // Needed in both rows: a redirect with a wrong state is ignored, so without it the error
        // signal would not come and the wait below would run out.
        answer.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state")));
        redirect.setQuery(answer);
        visit(redirect);
        // The signal carries an error code first and a readable text second. The failed exchange
        // is recognised by the code, the refusal by the provider's description.
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, AnswerMs);
        if (tokenFails)
            QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("token_request_failed"));
        else
            QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("The user said no"));
        QVERIFY(!connection.isLinked());
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, redirectPort));
    }

    void signInThatCannotStart_data()
    {
        QTest::addColumn<bool>("unconfigured");
        QTest::newRow("no client identifier") << true;
        QTest::newRow("redirect port in use") << false;
    }
    void signInThatCannotStart()
    {
        QFETCH(bool, unconfigured);
        // Declared outside the branch so that it keeps the port occupied until the test ends.
        QTcpServer squatter;
        if (unconfigured)
            CloudSettings::setValue(CloudSettings::DropboxClientId, QString());
        else
            QVERIFY(squatter.listen(QHostAddress::LocalHost, redirectPort));
        DropboxConnection connection;
        // Cleared as soon as the connection exists, before any check can leave the function early
        // and pass an empty identifier on to later tests. In the other row there is nothing to
        // clear.
        CloudSettings::clear(CloudSettings::DropboxClientId);
        // Starts from a linked connection, so that the last check shows grant() dropping the old
        // token even when the sign-in cannot begin.
        connection.setToken(QStringLiteral("old"));
        QSignalSpy failed(&connection, &CloudStorageConnection::error);
        QSignalSpy browser(&connection, &CloudStorageConnection::authorizeWithBrowser);
        connection.grant();
        // Compared without waiting: these two failures are reported before grant() returns, so a
        // caller must connect to the error signal beforehand.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(),
                 unconfigured ? QStringLiteral("not_configured") : QStringLiteral("listen_failed"));
        QVERIFY(!failed.at(0).at(1).toString().isEmpty());
        QCOMPARE(browser.count(), 0);
        QVERIFY(!connection.isLinked());
    }

    // The request base: a start operation of the wrong method sends nothing,
    // a status other than 200 or 206 is a failure, a server that never
    // answers ends as a time-out.
    void requestBase()
    {
        standIn.setAccessToken(QStringLiteral("tok"));
        QNetworkAccessManager manager;
        // The listing goes out by GET and the folder creation by POST, so each is started here
        // with the other's method.
        GDriveListFilesRequest wrongMethod(&manager, QStringLiteral("tok"));
        QVERIFY(wrongMethod.startRequestPOST("{}").isEmpty());
        DropboxCreateFolderRequest alsoWrong(&manager, QStringLiteral("tok"));
        QVERIFY(alsoWrong.startRequestGET().isEmpty());
        QVERIFY(standIn.requests().isEmpty());

        standIn.failCall(QStringLiteral("/drive/v3/files"), 1, 201);
        GDriveListFilesRequest created(&manager, QStringLiteral("tok"));
        QVERIFY(created.startRequestGET().isEmpty());
        // The status is 201 and the network error 0, yet the result is empty. A caller that looks
        // only at the network error would take this for an empty answer.
        QCOMPARE(created.httpStatus(), 201);
        QCOMPARE(created.networkErrorCode(), 0);

        // Only the call that never answers has a short time limit: the
        // others must not fail as time-outs on a loaded machine.
        standIn.hangCall(QStringLiteral("/drive/v3/files"));
        CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QStringLiteral("1500"));
        GDriveListFilesRequest stalled(&manager, QStringLiteral("tok"));
        QElapsedTimer clock;
        clock.start();
        const QByteArray nothing = stalled.startRequestGET();
        // Put back before the checks, because a failing QVERIFY returns at once and would leave
        // the 1.5 second limit in force for the tests that follow.
        CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QString::number(AnswerMs));
        QVERIFY(nothing.isEmpty());
        QCOMPARE(stalled.networkErrorCode(), int(QNetworkReply::TimeoutError));
        // Shows that the 1500 ms limit ended the call and not the general limit of 30000 ms.
        QVERIFY(clock.elapsed() < AnswerMs);
    }

    // Every storage operation of the two providers warns and fails without a
    // request; the listing sends the provider's one call and lists nothing.
    // Their looks, which are never made, cannot tell whether an entry is
    // there: a folder or file they cannot look at is never absent (a job's
    // folder would be told gone from the account).
    void notImplementedProviders_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("listing");
        // The numbers are the kinds used in factories(), where 5 gives the Google Drive connection
        // and 6 the OneDrive one.
        QTest::newRow("Google Drive") << 5 << "/drive/v3/files";
        QTest::newRow("OneDrive") << 6 << "/v1.0/me/drive";
    }
    void notImplementedProviders()
    {
        QFETCH(int, kind);
        QFETCH(QString, listing);
        standIn.setAccessToken(QStringLiteral("tok"));
        std::unique_ptr<CloudStorageConnection> connection(createCloudConnectionForKind(kind));
        connection->setToken(QStringLiteral("tok"));
        std::unique_ptr<CloudStorageDirectory> dir(
            createCloudDirectoryForKind(kind, connection.get(), QString(), QString()));
        std::unique_ptr<CloudStorageFile> file(
            createCloudFileForKind(kind, connection.get(), QStringLiteral("/a")));
        // Each entry returns true for success. write() gives a number, so it is turned into a
        // success test with >= 0. The entries capture by reference, so dir and file must outlive
        // the list.
        const QList<std::function<bool()>> failing = {
            [&] { return dir->isRoot(); },
            [&] { return dir->isEmpty(); },
            [&] { return dir->mkDir(QStringLiteral("x")); },
            [&] { return dir->rmDir(QStringLiteral("x")); },
            [&] { return dir->mkPath(QStringLiteral("x")); },
            [&] { return dir->rmPath(QStringLiteral("x")); },
            [&] { return dir->removeRecursively(); },
            [&] { return dir->existsSubDir(QStringLiteral("x")); },
            [&] { return dir->existsFile(QStringLiteral("x")); },
            [&] { return dir->remove(QStringLiteral("x")); },
            [&] { return dir->rename(QStringLiteral("x"), QStringLiteral("y")); },
            [&] { return dir->exists(); },
            [&] { return file->openForWrite(); },
            [&] { return file->remove(); },
            [&] { return file->write("data") >= 0; },
            [&] { return file->flush(); },
            [&] { return file->flushWithModificationTime(QDateTime::currentDateTimeUtc()); },
            [&] { return file->rename(QStringLiteral("b")); },
            [&] { return file->copy(QStringLiteral("/b")); },
            [&] { return file->exists(); },
            [&] {
                // Neither refresh call has its result looked at here, so the entry returns false
                // itself and only the warning is really tested.
                dir->refreshDirectoryMetadata();
                file->refreshFileMetadata();
                return false;
            },
        };
        for (int i = 0; i < failing.size(); ++i) {
            // Cleared for each operation, otherwise the first one's warning would satisfy the
            // check for all the rest.
            warnings.clear();
            // The operations have no names at run time, so a failure reports the position in the
            // list, counted from 0: "14" means write().
            QVERIFY2(!failing[i](), qPrintable(QString::number(i)));
            QVERIFY2(!warnings.isEmpty() && warnings.first().startsWith(QLatin1String("Not implemented")),
                     qPrintable(QString::number(i)));
        }
        // Also covers the making of the connection, folder and file above, unlike Dropbox, where
        // building a file object sends a lookup.
        QVERIFY(standIn.requests().isEmpty());
        QVERIFY(!file->open(0));
        // The failed lookup is reported separately from exists() being false, which lets a caller
        // tell "could not look" from "not there".
        QVERIFY(file->lookupFailed());
        QVERIFY(dir->lookupFailed());
        QVERIFY(!dir->answers());

        QVERIFY(dir->entryList(CloudStorageDirectory::All, true).isEmpty());
        // An empty list alone could mean an empty folder. lastResult() being false is what marks
        // the listing as failed.
        QVERIFY(!dir->lastResult());
        QCOMPARE(standIn.requests().size(), 1);
        QCOMPARE(standIn.requests().first().method, QByteArray("GET"));
        QCOMPARE(standIn.requests().first().path, listing);
        QCOMPARE(standIn.requests().first().headers.value("authorization"), QByteArray("Bearer tok"));
    }
};

// Runs the tests with a QCoreApplication, which supplies the event loop that the network calls and
// waits need without requiring a display.
QTEST_GUILESS_MAIN(TestCloudProviders)
#include "tst_cloudproviders.moc"
