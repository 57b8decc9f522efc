// The wizard's cloud page against the loopback Dropbox stand-in: the whole
// sign-in (browser address, redirect, token exchange) into the record, a grant
// that arrives while another destination is chosen, the folder chooser
// cancelled and accepted, sign-ins that fail in each way the connection
// reports, and a second Authorize click that drops the first sign-in. The
// browser is replaced by a recorder; no token may appear in any message.

#include "core/SyncEntry.h"
#include "core/USB.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "support/DropboxStandIn.h"
#include "support/FreePort.h"
#include "wizard/CloudPathDialog.h"
#include "wizard/CloudTreeItem.h"
#include "wizard/CloudTreeModel.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/StandardFolders.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTimer>
#include <QTreeView>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// The sign-in's listener goes to a port of this run's own (initTestCase).
quint16 RedirectPort = 0;

// Filled by keepMessage while a test runs and emptied in init, so cleanup's token check and the
// message count in failedSignInStoresNothing see one test run or data row at a time.
QStringList messages;
QtMessageHandler previousHandler = nullptr;

// Stores the text first, then hands it to the handler that was installed before, so the usual test
// output still appears. The null check covers the time before initTestCase has set
// previousHandler.
void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    messages << text;
    if (previousHandler)
        previousHandler(type, context, text);
}

// A sign-in that just ended may hold the redirect port for a moment.
bool redirectPortFree()
{
    // qWaitFor runs the event loop between attempts, so pending socket work can finish while the
    // port is still busy. It returns true at the first successful listen and false after 30
    // seconds.
    return QTest::qWaitFor(
        [] {
            // The probe is local to one attempt: its destructor closes the socket, so a successful
            // check does not itself keep the port occupied.
            QTcpServer probe;
            return probe.listen(QHostAddress::LocalHost, RedirectPort);
        },
        30000);
}

// The browser's visit to the redirect listener, with the state the sign-in
// address carried and the given answer.
void visitRedirect(const QUrl &signInPage, QUrlQuery answer)
{
    const QUrlQuery query(signInPage);
    // The redirect address travels percent-encoded inside the query of another address. Full
    // decoding turns "%3A%2F%2F" back into "://", without which QUrl could not parse it.
    QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    // The state is echoed unchanged, as a provider does. It ties the visit to one sign-in, which
    // secondClickDropsFirstSignIn relies on when it visits with the older page.
    answer.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state")));
    redirect.setQuery(answer);
    QNetworkAccessManager manager;
    // The reply is declared after its manager and so is destroyed first; the manager then no
    // longer owns it and cannot delete it a second time.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(redirect)));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // The result is not checked, because a refused connection also finishes the reply. Callers
    // judge the outcome by the wizard's label and the requests the server received.
    done.wait(5000);
}

QUrlQuery codeAnswer()
{
    QUrlQuery answer;
    answer.addQueryItem(QStringLiteral("code"), QStringLiteral("code-1"));
    return answer;
}

// Searches depth first: a row is compared before its children, and its subtree before the next
// sibling. For "/Docs/Work" a "/Docs" row is compared, then searched for the match below it.
// Returns an invalid index when no row matches.
QModelIndex findPath(const CloudTreeModel *model, const QString &path, const QModelIndex &parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (model->itemAt(index)->entryPath() == path)
            return index;
        const QModelIndex below = findPath(model, path, index);
        if (below.isValid())
            return below;
    }
    return {};
}

// Answers every modal dialog while it lives: message boxes with Yes (or their
// first button); the cloud folder chooser, once it shows its tree, by
// choosing the given folder and Ok, or Cancel when the folder is empty.
class ModalDriver
{
public:
    explicit ModalDriver(const QString &folder = QString()) : folder(folder)
    {
        // Clicking a button that opens a modal dialog does not return until the dialog closes, so
        // the answer has to come from a timer running in the dialog's own event loop. The timer is
        // a member, so the captured pointer cannot outlive the driver.
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start(10);
    }
    // Number of times the chooser was answered. Tests compare it with 1, so a click that opens no
    // chooser fails, and so does a chooser that stays open and is answered again at the next tick.
    int choosers = 0;

private:
    void poll()
    {
        QWidget *widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible())
            return;
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            QAbstractButton *button = box->button(QMessageBox::Yes);
            (button ? button : box->buttons().value(0))->click();
            return;
        }
        auto *chooser = qobject_cast<CloudPathDialog *>(widget);
        // Page 1 of the stack holds the tree. On another page the poll gives up and tries again 10
        // ms later, so the chooser is not answered before its folders are shown.
        if (!chooser ||
            chooser->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"))->currentIndex() != 1)
            return;
        ++choosers;
        auto *buttons = chooser->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        if (folder.isEmpty()) {
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        auto *tree = chooser->findChild<QTreeView *>(QStringLiteral("treeView"));
        const QModelIndex index = findPath(qobject_cast<CloudTreeModel *>(tree->model()), folder);
        // A row under a collapsed parent has no visual rectangle, and one scrolled out of view
        // lies outside the viewport. Both steps must come before the click position is computed.
        tree->expandAll();
        tree->scrollTo(index);
        // Item views take mouse events on their viewport, and visualRect uses viewport
        // coordinates, so the click goes there. It selects the folder the way a user would, not by
        // setting the current index.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
        buttons->button(QDialogButtonBox::Ok)->click();
    }

    QString folder;
    QTimer timer;
};

} // namespace

// Qt Test calls initTestCase once, then init and cleanup around each test and each data row. The
// server lives for the whole run, while the wizard is made anew each time, so tests share no
// wizard state.
class TestWizardCloud : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signInChooseFolderAndFinish();
    void failedSignInStoresNothing_data();
    void failedSignInStoresNothing();
    void secondClickDropsFirstSignIn();

private:
    // Finds a widget by object name at any depth below the wizard. A wrong name or type ends the
    // run through qFatal, which is why callers use the pointer without a null check.
    template <typename T> T *get(const char *name) const
    {
        T *w = wizard->findChild<T *>(QString::fromLatin1(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    // The text is looked up first because findText gives -1 for an unknown entry, and index -1
    // would clear the selection. QVERIFY2 returns from this helper, not from the calling test.
    void chooseDestination(const QString &text)
    {
        auto *box = get<QComboBox>("cbDestination");
        QVERIFY2(box->findText(text) >= 0, qPrintable(text));
        box->setCurrentIndex(box->findText(text));
    }
    QString label() const { return get<QLabel>("labelAuthorizedCloud")->text(); }
    bool enabled(const char *name) const { return get<QWidget>(name)->isEnabled(); }
    QVariant option(int key) const { return wizard->record().destinationOption(key); }
    // True as soon as an address has been recorded since init. After a second click the list is
    // already filled, so that test waits for a size of 2 instead.
    bool signInPageOpened()
    {
        return QTest::qWaitFor([this] { return !browsed.isEmpty(); }, 5000);
    }

    DropboxStandIn standIn;
    std::unique_ptr<NewEngineWizard> wizard;
    QList<QUrl> browsed;
    // What the recorder reports back to the wizard; false plays a system where no browser can be
    // opened.
    bool browserWorks = true;
};

void TestWizardCloud::initTestCase()
{
    registerSyncTypes();
    previousHandler = qInstallMessageHandler(keepMessage);
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    RedirectPort = freeLoopbackPort();
    QVERIFY(RedirectPort != 0);
    // The sign-in must listen on the same port that redirectPortFree probes and that the "port"
    // row occupies, so the number goes into the settings before any wizard exists.
    CloudSettings::setValue(CloudSettings::DropboxRedirectPort, QString::number(RedirectPort));
    QString error;
    QVERIFY2(standIn.start(&error), qPrintable(error));
    standIn.serveClients(
        {CloudSettings::DropboxWebUrl, CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 3000);
    standIn.setAccessToken(standIn.grantedToken());
    USB::setVolumeSource(std::make_shared<FixedVolumeSource>());
    USB::instance()->refreshDrives();
    // Installed once for all wizards of the run. browserWorks is read at the time of the call, so
    // a row can change it after init, and the address is recorded even when false is returned.
    NewEngineWizard::setBrowserOpener([this](const QUrl &url) {
        browsed << url;
        return browserWorks;
    });
}

void TestWizardCloud::init()
{
    // Comes before the folders are added. Later tests expect request counts of 0, which holds only
    // if requests from earlier tests are forgotten here.
    standIn.reset();
    standIn.putFolder(QStringLiteral("/Docs/Work"));
    standIn.putFolder(QStringLiteral("/Photos"));
    browsed.clear();
    browserWorks = true;
    messages.clear();
    QVERIFY(redirectPortFree());
    wizard = std::make_unique<NewEngineWizard>();
    wizard->show();
    // With the name filled in, the Next button in signInChooseFolderAndFinish depends on what the
    // test does next: authorizing and choosing a folder.
    get<QLineEdit>("leName")->setText(QStringLiteral("Job"));
    chooseDestination(QStringLiteral("Dropbox"));
}

void TestWizardCloud::cleanup()
{
    // Destroyed before the checks below, so messages written during teardown are searched for the
    // token too and the port can become free.
    wizard.reset();
    QDir(StandardFolders::jobsFolder()).removeRecursively();
    for (const QString &message : qAsConst(messages))
        QVERIFY2(!message.contains(standIn.grantedToken()), qPrintable(message));
    // The wizard's connection, and with it the redirect listener, is gone.
    QVERIFY(redirectPortFree());
}

// The grant arrives while the local folder is chosen: the local record gets
// no token, the cloud page gets it back when chosen again. The folder
// chooser lists the account with the granted token; cancelling it changes
// nothing, accepting it sets the path and completes the page.
void TestWizardCloud::signInChooseFolderAndFinish()
{
    QCOMPARE(label(), QStringLiteral("False"));
    QVERIFY(enabled("btnAuthorizeCloudProvider"));
    QVERIFY(!enabled("btnCloudDestinationPath"));
    QVERIFY(!enabled("leCloudDestinationPath"));
    QVERIFY(!enabled("btnNext"));

    get<QPushButton>("btnAuthorizeCloudProvider")->click();
    QVERIFY(signInPageOpened());
    QCOMPARE(browsed.size(), 1);
    // The query is cut off before comparing because it carries the state and the redirect address
    // with this run's port.
    QCOMPARE(browsed.at(0).adjusted(QUrl::RemoveQuery), standIn.baseUrl().resolved(QUrl("oauth2/authorize")));

    chooseDestination(QStringLiteral("Local folder"));
    visitRedirect(browsed.at(0), codeAnswer());
    // The token exchange still has to run after the redirect has been visited, so the label is
    // polled. It changes even though the local folder is the chosen destination.
    QTRY_COMPARE(label(), QStringLiteral("True"));
    QVERIFY(wizard->record().destinationOptions.isEmpty());

    chooseDestination(QStringLiteral("Dropbox"));
    QCOMPARE(label(), QStringLiteral("True"));
    QCOMPARE(option(DestinationOption::AccessToken).toString(), standIn.grantedToken());
    QCOMPARE(option(DestinationOption::Authorised), QVariant(true));
    QVERIFY(!enabled("btnAuthorizeCloudProvider"));
    QVERIFY(enabled("btnCloudDestinationPath"));
    // A token alone does not complete the page; the path is still empty.
    QVERIFY(!enabled("btnNext"));

    {
        // The driver must exist before the click, which blocks until the dialog closes. The braces
        // end its life, so its timer cannot cancel the chooser opened in the next block.
        ModalDriver cancel;
        get<QPushButton>("btnCloudDestinationPath")->click();
        QCOMPARE(cancel.choosers, 1);
    }
    QVERIFY(get<QLineEdit>("leCloudDestinationPath")->text().isEmpty());
    QVERIFY(wizard->record().destinationPath.isEmpty());
    QVERIFY(!enabled("btnNext"));

    {
        ModalDriver choose(QStringLiteral("/Docs/Work"));
        get<QPushButton>("btnCloudDestinationPath")->click();
        QCOMPARE(choose.choosers, 1);
    }
    QCOMPARE(get<QLineEdit>("leCloudDestinationPath")->text(), QStringLiteral("/Docs/Work"));
    QVERIFY(enabled("btnNext"));
    const auto requests = standIn.requests();
    QVERIFY(!requests.isEmpty());
    for (const DropboxStandIn::Request &request : requests) {
        // The token exchange is left out because it runs before there is an access token to send.
        // The other requests must carry the granted one.
        if (request.path != QLatin1String("/oauth2/token"))
            QCOMPARE(request.headers.value("authorization"), "Bearer " + standIn.grantedToken().toUtf8());
    }

    QSignalSpy spy(wizard.get(), &NewEngineWizard::newEntry);
    {
        // Answers message boxes that may appear on the way through the remaining pages; without it
        // such a box would block the click.
        ModalDriver answer;
        get<QPushButton>("btnNext")->click();
        get<QPushButton>("btnNext")->click();
        get<QPushButton>("btnDone")->click();
    }
    QCOMPARE(spy.count(), 1);
    const SyncEntry e = spy.at(0).at(0).value<SyncEntry>();
    QCOMPARE(e.locationKind, int(LocationKind::Dropbox));
    QCOMPARE(e.destinationKind, int(DestinationKind::Dropbox));
    QCOMPARE(e.destinationPath, QStringLiteral("/Docs/Work"));
    // List comparison is exact: an extra option, a missing one or another order fails. This keeps
    // stray settings out of the finished entry.
    QCOMPARE(e.destinationOptions.keys(),
             (QList<int>{DestinationOption::AccessToken, DestinationOption::Authorised,
                         CloudStorageConnection::RefreshTokenOption}));
    QCOMPARE(e.destinationOption(DestinationOption::AccessToken).toString(), standIn.grantedToken());
    QCOMPARE(e.destinationOption(CloudStorageConnection::RefreshTokenOption).toString(),
             standIn.grantedRefreshToken());
    QCOMPARE(e.destinationOption(DestinationOption::Authorised), QVariant(true));
}

// Each row makes the sign-in fail in one way and names the reason shown.
void TestWizardCloud::failedSignInStoresNothing_data()
{
    // "how" selects the failure the test sets up: "refuse", "token", "port" or "browser". A new
    // value needs its own branch there.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason"); // empty: any text
    QTest::newRow("refused on the provider's page") << "refuse"
                                                    << "The user said no";
    QTest::newRow("a long reason wraps and leaves the wizard's width")
        << "refuse"
        << "The application is not allowed to reach this account because the administrator of the team "
           "has limited the applications that may be linked to accounts of its members.";
    QTest::newRow("token exchange answered 400") << "token"
                                                 << "";
    QTest::newRow("redirect port held by another program") << "port"
                                                           << "The local port %1 for the sign-in is in use.";
    QTest::newRow("no browser could be opened") << "browser"
                                                << "No web browser could be opened for the sign-in.";
}

void TestWizardCloud::failedSignInStoresNothing()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    // The port is known only at run time, so the row holds a placeholder: with port 50123 the text
    // becomes "The local port 50123 for the sign-in is in use." Calling arg on a text without a
    // placeholder would log a warning.
    if (reason.contains(QLatin1String("%1")))
        reason = reason.arg(RedirectPort);
    QTcpServer squatter;
    // Taken after init has found the port free and before the click, so the sign-in is the one
    // that fails to listen.
    if (how == "port")
        QVERIFY(squatter.listen(QHostAddress::LocalHost, RedirectPort));
    browserWorks = how != "browser";
    // Measured before the failure, as the reference for the check that a long reason does not
    // widen the window.
    const int width = wizard->width();
    if (how == "token")
        standIn.failCall(QStringLiteral("/oauth2/token"), 1, 400);

    get<QPushButton>("btnAuthorizeCloudProvider")->click();
    // The other two ways fail without a redirect, so there is no visit to make for them.
    if (how == "refuse" || how == "token") {
        QVERIFY(signInPageOpened());
        QUrlQuery answer = codeAnswer();
        if (how == "refuse") {
            // Drops the code, so the refusal carries an error in its place. The description sent
            // here is the text the label must show after its prefix.
            answer.clear();
            answer.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            answer.addQueryItem(QStringLiteral("error_description"), reason);
        }
        visitRedirect(browsed.at(0), answer);
    }
    QTRY_VERIFY(label().startsWith(QStringLiteral("False. Reason: ")));
    if (reason.isEmpty())
        QVERIFY(label().size() > int(strlen("False. Reason: ")));
    else
        QCOMPARE(label(), QStringLiteral("False. Reason: ") + reason);
    // A changed label text posts a layout request. It has to be delivered before the size hint and
    // width below reflect the new reason.
    QApplication::processEvents();
    QVERIFY(wizard->minimumSizeHint().width() <= width);
    QCOMPARE(wizard->width(), width);
    QCOMPARE(option(DestinationOption::Authorised), QVariant(false));
    QCOMPARE(option(DestinationOption::AccessToken).toString(), QString());
    QVERIFY(enabled("btnAuthorizeCloudProvider"));
    QVERIFY(!enabled("btnCloudDestinationPath"));
    QVERIFY(!enabled("btnNext"));
    // A failed sign-in must not go on to list folders.
    QCOMPARE(standIn.count(QStringLiteral("/2/files/list_folder")), 0);
    // The other failures must each be logged exactly once; init has emptied the list, so earlier
    // rows do not count.
    if (how != "browser")
        QVERIFY(messages.filter(QStringLiteral("Cloud authorization failed:")).size() == 1);
    squatter.close();
}

// Only the newest sign-in answers: the first page's redirect finds no
// listener with its state, the second completes.
void TestWizardCloud::secondClickDropsFirstSignIn()
{
    get<QPushButton>("btnAuthorizeCloudProvider")->click();
    QVERIFY(signInPageOpened());
    get<QPushButton>("btnAuthorizeCloudProvider")->click();
    // Waits for the second address, since the first is still in the list.
    QTRY_COMPARE(browsed.size(), 2);
    visitRedirect(browsed.at(0), codeAnswer());
    // Gives a wrongly accepted redirect time to start its token exchange; checking at once could
    // pass before the request arrived.
    QTest::qWait(300);
    QCOMPARE(standIn.count(QStringLiteral("/oauth2/token")), 0);
    // Plain "False" with no reason: dropping the first sign-in is not reported as a failure.
    QCOMPARE(label(), QStringLiteral("False"));

    // The second sign-in must still be listening after the stray visit, so a redirect with a
    // foreign state must not end it.
    visitRedirect(browsed.at(1), codeAnswer());
    QTRY_COMPARE(label(), QStringLiteral("True"));
    QCOMPARE(option(DestinationOption::AccessToken).toString(), standIn.grantedToken());
}

QTEST_MAIN(TestWizardCloud)
#include "tst_wizardcloud.moc"
