// The update check against a real TLS server on loopback: the request, the
// reply forms and their signals, the certificate subject test (the request is
// aborted before anything is read), the toolkit's verification, and the
// escaping of the reply's values for the rich-text notice.

#include "app/VersionManager.h"
#include "support/HttpsServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

namespace {

HttpsServer::Identity updateServer()
{
    HttpsServer::Identity identity;
    identity.commonName = QStringLiteral("updates.tandrel.example");
    identity.organization = QStringLiteral("XEL Security Test Lab");
    return identity;
}

// Takes one request and answers with a head promising a small body, then
// sends that body one byte at a time, each well inside the transfer time-out.
class TricklingServer : public QTcpServer
{
public:
    explicit TricklingServer(const HttpsServer &identityOf) : identityOf(identityOf) {}
    int bytesSent = 0;
    // How long the body has been trickling; 0 before the request came.
    qint64 trickledFor() const { return trickling.isValid() ? trickling.elapsed() : 0; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(identityOf.certificate());
        QFile keyFile(QFileInfo(identityOf.caCertificateFile()).dir().filePath(QStringLiteral("server.key")));
        keyFile.open(QIODevice::ReadOnly);
        socket->setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        auto *drip = new QTimer(socket);
        connect(drip, &QTimer::timeout, socket, [this, socket] {
            socket->write("<");
            ++bytesSent;
        });
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, drip] {
            socket->readAll();
            if (drip->isActive())
                return;
            socket->write(httpsResponseHead(200, "text/xml", 1000, {}));
            trickling.start();
            drip->start(100);
        });
        socket->startServerEncryption();
    }

private:
    const HttpsServer &identityOf;
    QElapsedTimer trickling;
};

struct Outcome
{
    QList<QVariantList> complete;
    QList<QVariantList> failed;
};

} // namespace

class TestVersionManager : public QObject
{
    Q_OBJECT

    // Runs one check and waits until the reply has finished.
    Outcome check(VersionManager &manager, bool silent)
    {
        QSignalSpy complete(&manager, &VersionManager::versionCheckComplete);
        QSignalSpy failed(&manager, &VersionManager::versionCheckFailed);
        auto *network = manager.findChild<QNetworkAccessManager *>();
        QSignalSpy done(network, &QNetworkAccessManager::finished);
        manager.checkVersion(silent);
        if (!done.wait(15000))
            qWarning("the reply did not finish");
        QCoreApplication::processEvents();
        Outcome outcome;
        for (const QVariantList &args : complete)
            outcome.complete << args;
        for (const QVariantList &args : failed)
            outcome.failed << args;
        return outcome;
    }

    void configure(VersionManager &manager, const HttpsServer &server)
    {
        manager.setUrl(server.url(QStringLiteral("/cfu_tandrel.php")).toString());
        manager.addParameter(QStringLiteral("ver"), QStringLiteral("1.0.349"));
        manager.addCaCertificates(server.caCertificates());
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply *>();
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS support");
        QVERIFY2(server.start(updateServer()), qPrintable(server.lastError()));
    }

    void requestCarriesPlatformAndVersion()
    {
        VersionManager manager;
        configure(manager, server);
        manager.addParameter(QStringLiteral("arch"), QStringLiteral("x86_64"));
        server.setHandler([](const HttpsRequest &) { return HttpsResponse{404, "text/plain", {}, {}}; });
        const int before = server.requests().size();
        check(manager, true);
        QCOMPARE(server.requests().size(), before + 1);
        const HttpsRequest request = server.requests().last();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/cfu_tandrel.php?arch=x86_64&os=linux&ver=1.0.349"));
    }

    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("expected"); // "update", "latest", "unusable" or "none"

        const QByteArray update =
            "<?xml version=\"1.0\"?><answer><URL>https://dl.tandrel.example/t.tar</URL>"
            "<Version>1.0.400</Version><ReleaseNote>Faster\nSafer</ReleaseNote></answer>";
        QTest::newRow("update, tags in any case") << 200 << update << true << "update";
        QTest::newRow("no newer version, from the menu") << 404 << QByteArray() << false << "latest";
        QTest::newRow("no newer version, weekly check") << 404 << QByteArray() << true << "none";
        // Answers that are no answer said nothing at all after a check from the menu.
        QTest::newRow("empty release note")
            << 200 << QByteArray("<a><url>https://x.example/</url><version>2</version><releasenote/></a>")
            << false << "unusable";
        QTest::newRow("elements one level too deep")
            << 200
            << QByteArray(
                   "<a><b><url>https://x.example/</url><version>2</version><releasenote>n</releasenote>"
                   "</b></a>")
            << false << "unusable";
        QTest::newRow("not xml") << 200 << QByteArray("<html") << false << "unusable";
        QTest::newRow("an html page")
            << 200 << QByteArray("<html><body>Moved</body></html>") << false << "unusable";
        QTest::newRow("random bytes")
            << 200 << QByteArray("\x8f\x00\xff\x13garbage", 11) << false << "unusable";
        QTest::newRow("empty body") << 200 << QByteArray() << false << "unusable";
        // The weekly check runs unseen: a bare error box at the first start
        // offline told the user nothing they could act on.
        QTest::newRow("empty body, weekly check") << 200 << QByteArray() << true << "none";
        // A failure page that carries the elements is still a failure, never an update.
        QTest::newRow("server error") << 500 << update << false << "unusable";
        QTest::newRow("server error, weekly check") << 500 << update << true << "none";
        // An answer of a gigabyte was read whole and aborted the program.
        QByteArray large = update;
        large.insert(large.indexOf("<URL>"), QByteArray(VersionManager::MaxReplyBytes, ' '));
        QTest::newRow("answer past the cap") << 200 << large << false << "unusable";
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, silent);
        QFETCH(QString, expected);
        server.setHandler([=](const HttpsRequest &) { return HttpsResponse{status, "text/xml", body, {}}; });
        VersionManager manager;
        configure(manager, server);
        const Outcome outcome = check(manager, silent);

        QCOMPARE(outcome.complete.size(), (expected == "update" || expected == "latest") ? 1 : 0);
        QCOMPARE(outcome.failed.size(), expected == "unusable" ? 1 : 0);
        if (expected == "unusable")
            QVERIFY2(outcome.failed[0][0].toString().startsWith(
                         QStringLiteral("The update service gave no usable answer.")),
                     qPrintable(outcome.failed[0][0].toString()));
        if (expected == "update") {
            QCOMPARE(outcome.complete[0],
                     (QVariantList{true, QStringLiteral("https://dl.tandrel.example/t.tar"),
                                   QStringLiteral("1.0.400"), QStringLiteral("Faster\nSafer")}));
        } else if (expected == "latest") {
            QCOMPARE(outcome.complete[0], (QVariantList{false, QString(), QString(), QString()}));
        }
    }

    void certificateSubject_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QString>("organization");
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<QString>("serverNamePattern"); // empty: the built-in default
        QTest::addColumn<bool>("trusted");

        QTest::newRow("matching") << "www.xelsecurity.example"
                                  << "XEL Security GmbH" << false << "" << true;
        QTest::newRow("two labels deep") << "a.b.tandrel.example"
                                         << "XEL Security GmbH" << false << "" << false;
        QTest::newRow("other domain") << "updates.evil.example"
                                      << "XEL Security GmbH" << false << "" << false;
        QTest::newRow("organisation without the space") << "updates.tandrel.example"
                                                        << "XEL SecurityX" << false << "" << false;
        QTest::newRow("self-signed") << "updates.tandrel.example"
                                     << "XEL Security GmbH" << true << "" << false;
        QTest::newRow("configured pattern does not match")
            << "updates.tandrel.example"
            << "XEL Security GmbH" << false << "^\\w+\\.other\\.example$" << false;
        QTest::newRow("configured pattern matches")
            << "updates.other.example"
            << "XEL Security GmbH" << false << "^\\w+\\.other\\.example$" << true;
    }

    void certificateSubject()
    {
        QFETCH(QString, commonName);
        QFETCH(QString, organization);
        QFETCH(bool, selfSigned);
        QFETCH(QString, serverNamePattern);
        QFETCH(bool, trusted);

        HttpsServer::Identity identity;
        identity.commonName = commonName;
        identity.organization = organization;
        identity.selfSigned = selfSigned;
        HttpsServer subject;
        QVERIFY2(subject.start(identity), qPrintable(subject.lastError()));
        subject.setHandler([](const HttpsRequest &) {
            return HttpsResponse{200,
                                 "text/xml",
                                 "<a><url>https://x.example/</url><version>9</version>"
                                 "<releasenote>n</releasenote></a>",
                                 {}};
        });

        VersionManager manager;
        configure(manager, subject);
        if (!serverNamePattern.isEmpty())
            manager.setServerNamePattern(serverNamePattern);
        const Outcome outcome = check(manager, false);
        QCOMPARE(outcome.complete.size(), trusted ? 1 : 0);
        QCOMPARE(outcome.failed.size(), trusted ? 0 : 1);
        // Refused by the subject test after a good handshake, not by the toolkit.
        if (!trusted)
            QCOMPARE(outcome.failed[0][0].toString(), QStringLiteral("Untrusted server connection."));
        // A rejected server never sees the request.
        QCOMPARE(subject.requests().size(), trusted ? 1 : 0);
    }

    void verificationStaysOn()
    {
        // Without the test authority the toolkit refuses the server itself.
        VersionManager manager;
        manager.setUrl(server.url(QStringLiteral("/cfu_tandrel.php")).toString());
        const Outcome outcome = check(manager, false);
        QCOMPARE(outcome.failed.size(), 1);
        QVERIFY(outcome.complete.isEmpty());
    }

    // The first start offline showed a bare "Connection refused" box.
    void connectionFailure_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("weekly check: logged only") << true;
        QTest::newRow("from the menu: said in words") << false;
    }

    void connectionFailure()
    {
        QFETCH(bool, silent);
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        VersionManager manager;
        manager.setUrl(QStringLiteral("https://127.0.0.1:%1/cfu_tandrel.php").arg(port));
        const Outcome outcome = check(manager, silent);
        QVERIFY(outcome.complete.isEmpty());
        QCOMPARE(outcome.failed.size(), silent ? 0 : 1);
        if (!silent)
            QVERIFY2(outcome.failed[0][0].toString().startsWith(
                         QStringLiteral("The update service could not be reached: ")),
                     qPrintable(outcome.failed[0][0].toString()));
    }

    void noServiceConfiguredSendsNothing()
    {
        VersionManager manager;
        QSignalSpy complete(&manager, &VersionManager::versionCheckComplete);
        QSignalSpy failed(&manager, &VersionManager::versionCheckFailed);
        manager.checkVersion(false);
        QTest::qWait(50);
        QVERIFY(complete.isEmpty() && failed.isEmpty());
    }

    // Two checks in flight at once, one silent and one from the menu: each
    // reply answers in the mode of its own check.
    void overlappingChecksKeepTheirMode_data()
    {
        QTest::addColumn<bool>("firstSilent");
        QTest::newRow("weekly, then the menu") << true;
        QTest::newRow("the menu, then weekly") << false;
    }

    void overlappingChecksKeepTheirMode()
    {
        QFETCH(bool, firstSilent);
        server.setHandler([](const HttpsRequest &) { return HttpsResponse{404, "text/plain", {}, {}}; });
        VersionManager manager;
        configure(manager, server);
        QSignalSpy complete(&manager, &VersionManager::versionCheckComplete);
        QSignalSpy done(manager.findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);
        manager.checkVersion(firstSilent);
        manager.checkVersion(!firstSilent);
        QTRY_COMPARE(done.count(), 2);
        QCoreApplication::processEvents();
        // Only the check from the menu says "latest version".
        QCOMPARE(complete.count(), 1);
    }

    // A server that takes the connection and never answers ends the check
    // with a failure after the transfer time-out.
    void silentServerTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        VersionManager manager;
        manager.setUrl(QStringLiteral("https://127.0.0.1:%1/cfu_tandrel.php").arg(silent.serverPort()));
        manager.setTransferTimeout(300);
        QSignalSpy failed(&manager, &VersionManager::versionCheckFailed);
        manager.checkVersion(false);
        QVERIFY(failed.wait(5000));
        // It said "Operation canceled".
        QCOMPARE(failed[0][0].toString(), QStringLiteral("The update service did not answer in time."));
    }

    // One byte now and then restarts the transfer time-out each time: the
    // check stayed open for as long as the server liked.
    void tricklingServerMeetsTheDeadline()
    {
        TricklingServer trickling(server);
        QVERIFY(trickling.listen(QHostAddress::LocalHost));
        VersionManager manager;
        configure(manager, server);
        manager.setUrl(QStringLiteral("https://127.0.0.1:%1/cfu_tandrel.php").arg(trickling.serverPort()));
        // Wide margins: a busy machine may leave the check's thread unserved for
        // a while, and a handshake once took most of a 1.5 s deadline.
        constexpr int TransferTimeout = 1000;
        manager.setTransferTimeout(TransferTimeout);
        manager.setOverallDeadline(5000);
        QSignalSpy failed(&manager, &VersionManager::versionCheckFailed);
        manager.checkVersion(false);
        QVERIFY(failed.wait(20000));
        QCOMPARE(failed[0][0].toString(), QStringLiteral("The update service did not answer in time."));
        // Bytes kept coming (one every 100 ms) for longer than the transfer
        // time-out, so only the deadline can have ended the check.
        QVERIFY2(trickling.trickledFor() > TransferTimeout,
                 qPrintable(QString::number(trickling.trickledFor())));
    }

    // Redirects are followed only to https on the same host, at most five.
    void redirects_data()
    {
        // The answer to the first request, then to "/step1", "/step2" ...;
        // "@" stands for the server's own https address. Past the list: the answer.
        QTest::addColumn<QStringList>("locations");
        QTest::addColumn<int>("requests"); // at least
        QTest::addColumn<bool>("followed");
        QTest::newRow("another page of the same server") << QStringList{"@/step1"} << 2 << true;
        QTest::newRow("two hops on the same server") << QStringList{"@/step1", "@/step2"} << 3 << true;
        QTest::newRow("plain http on the same host")
            << QStringList{"http://127.0.0.1:%1/step1"} << 1 << false;
        QTest::newRow("another host name") << QStringList{"https://localhost:%1/step1"} << 1 << false;
        QTest::newRow("second hop to another host")
            << QStringList{"@/step1", "https://localhost:%1/step2"} << 2 << false;
        // Two pages that send the check to each other kept it open for ever.
        QTest::newRow("a loop") << QStringList{"@/step1", "@/cfu_tandrel.php"} << 6 << false;
    }

    void redirects()
    {
        QFETCH(QStringList, locations);
        QFETCH(int, requests);
        QFETCH(bool, followed);
        for (QString &location : locations)
            location = location.replace("@", server.url(QString()).toString()).arg(server.serverPort());
        server.setHandler([locations](const HttpsRequest &request) {
            int step = 0;
            if (request.target.startsWith("/step"))
                step = request.target.mid(5).toInt();
            if (step < locations.size())
                return HttpsResponse{302, "text/plain", {}, {{"Location", locations[step].toUtf8()}}};
            return HttpsResponse{200,
                                 "text/xml",
                                 "<a><url>https://x.example/</url><version>9</version>"
                                 "<releasenote>n</releasenote></a>",
                                 {}};
        });
        VersionManager manager;
        configure(manager, server);
        const int before = server.requests().size();
        const Outcome outcome = check(manager, false);
        QCOMPARE(outcome.complete.size(), followed ? 1 : 0);
        QCOMPARE(outcome.failed.size(), followed ? 0 : 1);
        // The toolkit sends a request again on a new connection when the old
        // one closed under it, more often on a busy machine (a loop once came
        // to 8 requests): a repeat of the same target is not another hop.
        QList<QByteArray> hops;
        const QList<HttpsRequest> sent = server.requests().mid(before);
        for (const HttpsRequest &request : sent)
            if (hops.isEmpty() || hops.last() != request.target)
                hops << request.target;
        // Every hop was asked, and never more than the first and five redirects.
        QVERIFY2(hops.size() >= requests && hops.size() <= 1 + 5,
                 qPrintable(QString::number(hops.size()) + QLatin1Char(' ') + QString::number(sent.size())));
    }

    void noticeEscapesReplyValues_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("expected");

        QTest::newRow("https link, note lines")
            << "https://dl.tandrel.example/t.tar?a=1&b=2"
            << "1.1"
            << "one\ntwo"
            << "URL: <a href=\"https://dl.tandrel.example/t.tar?a=1&amp;b=2\">"
               "https://dl.tandrel.example/t.tar?a=1&amp;b=2</a><br><br>Version: 1.1<br><br>"
               "ReleaseNote:<br>one<br>two";
        QTest::newRow("markup in the values") << "https://x.example/\"><img src=x>"
                                              << "<b>2</b>"
                                              << "<script>alert(1)</script>"
                                              << "URL: https://x.example/&quot;&gt;&lt;img "
                                                 "src=x&gt;<br><br>Version: &lt;b&gt;2&lt;/b&gt;<br><br>"
                                                 "ReleaseNote:<br>"
                                                 "&lt;script&gt;alert(1)&lt;/script&gt;";
        QTest::newRow("plain http is no link")
            << "http://x.example/t"
            << "2"
            << "n"
            << "URL: http://x.example/t<br><br>Version: 2<br><br>ReleaseNote:<br>n";
        QTest::newRow("script address is no link")
            << "javascript:alert(1)"
            << "2"
            << "n"
            << "URL: javascript:alert(1)<br><br>Version: 2<br><br>ReleaseNote:<br>n";
    }

    void noticeEscapesReplyValues()
    {
        QFETCH(QString, url);
        QFETCH(QString, version);
        QFETCH(QString, note);
        QFETCH(QString, expected);
        QCOMPARE(VersionManager::updateMessageHtml(url, version, note), expected);
    }

private:
    HttpsServer server;
};

QTEST_MAIN(TestVersionManager)
#include "tst_versionmanager.moc"
