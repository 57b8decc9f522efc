// The wizard's invitation transfer on real widgets (offscreen): what a drop
// takes in and what it refuses, the free job name it picks, and the mail a
// click on the QR code prepares.

#include "core/SyncEntry.h"
#include "wizard/InvitationCode.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/QtQrCodeWidget.h"
#include "wizard/StandardFolders.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// Answers every message box that opens while it lives with its first button
// and keeps the texts it saw.
class BoxAnswerer
{
public:
    // Connected without a context object, so the connection ends with the timer. A modal box runs
    // its own event loop inside the call that opened it, and the timer still fires there every 10
    // ms, which is what lets a blocked test go on.
    BoxAnswerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // A tick that finds no modal widget, another kind of dialog or a box not yet on screen
            // does nothing; a later tick looks again.
            if (!box || !box->isVisible())
                return;
            texts << box->text();
            box->buttons().value(0)->click();
        });
        timer.start(10);
    }
    QStringList texts;

private:
    // Declared after texts, so it is destroyed first and no tick can reach a list that is gone.
    QTimer timer;
};

const QString Broker = QStringLiteral("relay.example.org:8443");
// Id and key differ, so a mix-up of the two fails the comparisons in drop().
const QString GroupId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString GroupKey = QStringLiteral("fedcba9876543210fedcba9876543210");

// Only broker and name vary, which lets drop_data() build well-formed codes whose contents the
// wizard must refuse.
QString code(const QString &broker, const QString &name)
{
    return QString::fromLatin1(encodeInvitation(broker, name, GroupId, GroupKey));
}

} // namespace

class TestWizardInvitation : public QObject
{
    Q_OBJECT

public slots:
    // QDesktopServices calls this by its name as a string, so it must stay a slot named as in
    // initTestCase(). It is public because Qt Test runs private slots as tests.
    void openMail(const QUrl &url) { mails << url; }

private slots:
    // Qt Test runs initTestCase() once, then each test once per row of its _data function, with
    // cleanup() after every row, failed ones included.
    void initTestCase();
    void cleanup();
    void dropWithoutGroupJobsIsRefused();
    void drop_data();
    void drop();
    void dropPicksFreeName_data();
    void dropPicksFreeName();
    void clickOnQrCodePreparesMail();

private:
    void makeWizard();
    template <typename T> T *get(const char *name) const
    {
        T *w = wizard->findChild<T *>(QString::fromLatin1(name));
        // Ends the whole run: QVERIFY returns without a value, so it cannot be used in a function
        // that returns one. A widget of the right name but another type ends here too.
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    QStringList dropText(const QString &text);
    void clickQrCode();

    std::unique_ptr<NewEngineWizard> wizard;
    QList<int> defaultKinds;
    QList<QUrl> mails;
};

void TestWizardInvitation::initTestCase()
{
    registerSyncTypes();
    // Taken before any test changes the list, which is static and outlives each wizard; cleanup()
    // puts it back.
    defaultKinds = NewEngineWizard::offeredDestinations();
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    // Sends mailto links to openMail() instead of a mail program, so the test can count and
    // inspect them.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "openMail");
}

void TestWizardInvitation::cleanup()
{
    // The wizard goes first, so none is alive while the list it was built under and the jobs
    // folder change.
    wizard.reset();
    mails.clear();
    NewEngineWizard::setOfferedDestinations(defaultKinds);
    // Deletes the folder with all it holds; otherwise the folders of one dropPicksFreeName() row
    // would count as taken names in the next.
    QDir(StandardFolders::jobsFolder()).removeRecursively();
}

void TestWizardInvitation::makeWizard()
{
    wizard = std::make_unique<NewEngineWizard>();
    wizard->show();
    QVERIFY(QTest::qWaitForWindowExposed(wizard.get()));
}

// Returns the texts of the boxes the drop opened. The answerer lives through both events, so a box
// that blocks inside sendEvent is answered before the call returns.
QStringList TestWizardInvitation::dropText(const QString &text)
{
    BoxAnswerer answerer;
    QMimeData mime;
    mime.setText(text);
    // The toolkit delivers a drop only to the widget that accepted the enter.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(wizard.get(), &enter);
    // Every text must get through here and the drop below, even one that is no invitation: a
    // refusal shows in the boxes and the unchanged fields, not in the event.
    if (!enter.isAccepted())
        qFatal("drag not accepted");
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(wizard.get(), &drop);
    if (!drop.isAccepted())
        qFatal("drop not accepted");
    return answerer.texts;
}

void TestWizardInvitation::clickQrCode()
{
    auto *qr = get<QtQrCodeWidget>("qrCodeWidget");
    const QPoint at = qr->mapTo(wizard.get(), qr->rect().center());
    // Qt Test hands the event straight to the widget named, so the wizard itself gets press and
    // release, at the code's centre in its own coordinates, whether or not the code is visible.
    QTest::mousePress(wizard.get(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(wizard.get(), Qt::LeftButton, {}, at);
}

// Without a group-job destination an invitation cannot become a job: the
// user is told so and nothing is filled in.
void TestWizardInvitation::dropWithoutGroupJobsIsRefused()
{
    // The test rests on the defaults lacking this kind; with it offered, the drop would be a valid
    // one.
    QVERIFY(!NewEngineWizard::offeredDestinations().contains(LocationKind::NetworkPeer));
    makeWizard();
    const QString brokerBefore = get<QLineEdit>("leBroker")->text();
    const QStringList boxes = dropText(code(Broker, "Photos"));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(get<QLineEdit>("leName")->text(), QString());
    QCOMPARE(get<QLineEdit>("leBroker")->text(), brokerBefore);
    QCOMPARE(wizard->record().destinationKind, int(DestinationKind::LocalFolder));
    QVERIFY(wizard->record().destinationOptions.isEmpty());
}

// A refused text gives 0 boxes when it is not taken for an invitation at all, and 1 when it is one
// but cannot be used. A row tag containing "damaged" also makes drop() look for that word in the
// box.
void TestWizardInvitation::drop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("boxes");

    const QString photos = code(Broker, "Photos");
    const QString block = invitationMailBlock(photos.toLatin1());
    // Without a line break, lastIndexOf() below would give -1 and left(-1) the whole block, so the
    // row that loses its last line would hold a complete code.
    QVERIFY(block.count('\n') >= 1);
    QTest::newRow("the bare code") << photos << true << 0;
    QTest::newRow("a whole mail body, code broken into lines")
        << "This is an invitation to synchronize Photos from ann with a folder on your system\n\n" + block +
               "\n\nDrag this text block to the new synchronization wizard of Tandrel to complete the setup."
        << true << 0;
    QString quoted = block;
    // Puts the reply mark inside the code itself: "ab\ncd" becomes "ab\r\n> cd", and the wizard
    // has to join the pieces again.
    quoted.replace("\n", "\r\n> ");
    QTest::newRow("a quoted reply") << "On Monday ann wrote:\r\n> Hello\r\n>\r\n> " + quoted +
                                           "\r\n>\r\n> Bye"
                                    << true << 0;
    QTest::newRow("text that is no invitation changes nothing") << "hello world" << false << 0;
    QTest::newRow("a code cut short is reported as damaged") << photos.left(photos.size() - 12) << false << 1;
    QString flipped = photos;
    // The middle character is sure to change: an A becomes B, anything else becomes A.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    QTest::newRow("a code with a changed character is reported as damaged") << flipped << false << 1;
    QTest::newRow("a mail body whose code lost its last line")
        << "This is an invitation\n\n" + block.left(block.lastIndexOf('\n')) + "\n\nDrag this text block"
        << false << 1;
    // From here on the codes are intact and only their contents are refused, so the tags do not
    // say "damaged".
    QTest::newRow("relay server with a path") << code("relay.example.org/x?y", "Photos") << false << 1;
    // Ports end at 65535.
    QTest::newRow("relay server with a port out of range")
        << code("relay.example.org:99999", "Photos") << false << 1;
    // Appended to the jobs folder, this name would lead to a folder beside it.
    QTest::newRow("job name that leaves the jobs folder") << code(Broker, "../.ssh") << false << 1;
}

void TestWizardInvitation::drop()
{
    QFETCH(QString, text);
    QFETCH(bool, taken);
    QFETCH(int, boxes);

    NewEngineWizard::setOfferedDestinations({LocationKind::LocalFolder, LocationKind::NetworkPeer});
    makeWizard();
    // Compared with later instead of an empty string, as the field may start out filled.
    const QString brokerBefore = get<QLineEdit>("leBroker")->text();
    const QStringList shown = dropText(text);
    QCOMPARE(shown.size(), boxes);
    if (QByteArray(QTest::currentDataTag()).contains("damaged"))
        QVERIFY2(shown[0].contains("damaged"), qPrintable(shown[0]));

    const SyncEntry &e = wizard->record();
    if (!taken) {
        QCOMPARE(get<QLineEdit>("leName")->text(), QString());
        QCOMPARE(get<QLineEdit>("leBroker")->text(), brokerBefore);
        QCOMPARE(e.destinationKind, int(DestinationKind::LocalFolder));
        return;
    }
    QCOMPARE(get<QLineEdit>("leName")->text(), QStringLiteral("Photos"));
    QCOMPARE(e.name, QStringLiteral("Photos"));
    QCOMPARE(e.locationKind, int(LocationKind::NetworkPeer));
    QCOMPARE(e.destinationKind, int(DestinationKind::NetworkPeer));
    QCOMPARE(e.destinationOption(DestinationOption::Broker).toString(), Broker);
    QCOMPARE(e.destinationOption(DestinationOption::GroupId).toString(), GroupId);
    QCOMPARE(e.destinationOption(DestinationOption::GroupKey).toString(), GroupKey);
    // The code on show is built from the four dropped values, so it must match a fresh encoding of
    // them byte for byte.
    QCOMPARE(get<QtQrCodeWidget>("qrCodeWidget")->data(),
             encodeInvitation(Broker, "Photos", GroupId, GroupKey));
}

void TestWizardInvitation::dropPicksFreeName_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");

    const QString longName(35, QLatin1Char('x'));
    QTest::newRow("local folder: next free suffix")
        << "Local folder"
        << "Photos" << QStringList{"Photos", "Photos(1)"} << "Photos(2)";
    QTest::newRow("documents: the name does not name a folder")
        << "My Documents"
        << "Photos" << QStringList{"Photos", "Photos(1)"} << "Photos";
    // The limit is 35 characters: the full name and 32 x with "(1)" are taken, so 32 x plus the
    // three of "(2)" make 35 again.
    QTest::newRow("a name of full length is cut so the suffix fits")
        << "Local folder" << longName << QStringList{longName, QString(32, 'x') + "(1)"}
        << QString(32, 'x') + "(2)";
}

void TestWizardInvitation::dropPicksFreeName()
{
    QFETCH(QString, source);
    QFETCH(QString, name);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);

    for (const QString &folder : existing)
        QVERIFY(QDir().mkpath(StandardFolders::jobsFolder() + "/" + folder));
    NewEngineWizard::setOfferedDestinations({LocationKind::LocalFolder, LocationKind::NetworkPeer});
    makeWizard();
    auto *sources = get<QComboBox>("cbSource");
    // Chosen before the drop, since the source decides whether the name has to be free as a
    // folder. The column must match the entry's visible text, or findText() gives -1 and nothing
    // is selected.
    sources->setCurrentIndex(sources->findText(source));
    QCOMPARE(dropText(code(Broker, name)).size(), 0);
    QCOMPARE(get<QLineEdit>("leName")->text(), expected);
    QCOMPARE(wizard->record().name, expected);
    if (source == QLatin1String("Local folder"))
        QVERIFY(!QFileInfo::exists(wizard->record().sourcePath));
}

// The mail carries only a subject and a body, each one query item whatever
// the job name holds, and no recipient; only a click on a visible, complete
// QR code prepares it.
void TestWizardInvitation::clickOnQrCodePreparesMail()
{
    NewEngineWizard::setOfferedDestinations({LocationKind::LocalFolder, LocationKind::NetworkPeer});
    makeWizard();
    auto *name = get<QLineEdit>("leName");
    // Left unescaped, the & would end the body and start a cc item, and the # would start a
    // fragment.
    name->setText("A&cc=x@example.org#b");
    auto *destinations = get<QComboBox>("cbDestination");

    // A release that no press on the code armed is no click.
    destinations->setCurrentIndex(destinations->findText("Network peer"));
    // Not QPoint(0, 0): Qt Test takes a null point for the widget's centre.
    QTest::mouseRelease(wizard.get(), Qt::LeftButton, {}, QPoint(1, 1));
    QCOMPARE(mails.size(), 0);

    destinations->setCurrentIndex(destinations->findText("Local folder"));
    clickQrCode();
    QCOMPARE(mails.size(), 0);

    destinations->setCurrentIndex(destinations->findText("Network peer"));
    clickQrCode();
    QCOMPARE(mails.size(), 1);
    const QUrl mail = mails.at(0);
    QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
    QCOMPARE(mail.path(), QString());
    QVERIFY(!mail.hasFragment());
    const QUrlQuery query(mail);
    QStringList keys;
    for (const auto &item : query.queryItems())
        keys << item.first;
    QCOMPARE(keys, (QStringList{"subject", "body"}));
    // Fetched fully encoded and decoded once here, because the default form may leave some
    // characters percent-encoded.
    const QString body =
        QUrl::fromPercentEncoding(query.queryItemValue("body", QUrl::FullyEncoded).toLatin1());
    QVERIFY(body.contains("synchronize A&cc=x@example.org#b from"));
    const QString shown = QString::fromLatin1(get<QtQrCodeWidget>("qrCodeWidget")->data());
    QVERIFY(body.contains(invitationMailBlock(shown.toLatin1())));

    // An empty name makes the invitation incomplete: the click opens one box, which the answerer
    // must close for the test to go on, and the mail count stays at 1.
    name->clear();
    BoxAnswerer answerer;
    clickQrCode();
    QCOMPARE(answerer.texts.size(), 1);
    QCOMPARE(mails.size(), 1);
}

QTEST_MAIN(TestWizardInvitation)
#include "tst_wizardinvitation.moc"
