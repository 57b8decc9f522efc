// The invitation code on a real job page: the QR code follows the fields, a
// click prepares the mail, a drag carries the unbroken code as plain text,
// and an incomplete invitation is refused.

#include "app/TabContentWidget.h"
#include "core/SyncEntry.h"
#include "wizard/InvitationCode.h"
#include "wizard/QtQrCodeWidget.h"

#include <QDesktopServices>
#include <QDrag>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

// Drives a job page with synthetic mouse events and reads back what it hands to the outside: QR
// data, mailto links, message boxes and drags. ShownPage supplies a visible page and a point on
// its code, and the events go to the page itself, not to the code widget. Links opened for mailto
// end in one shared MailCatcher, which initTestCase registers and cleanup empties after each test,
// so every test counts its mails from zero.
class MailCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by name, so it has to stay a slot that takes a QUrl, and its
    // name has to match the one given to setUrlHandler.
    void open(const QUrl &url) { urls << url; }
};

class TestJobPageInvitation : public QObject
{
    Q_OBJECT

    template <typename T> static T *child(QWidget &page, const char *name)
    {
        T *w = page.findChild<T *>(QLatin1String(name));
        // qFatal ends the whole test program, so callers use the result without a null check. A
        // widget renamed in the form shows up here at run time, not when compiling.
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

    // The key is a parameter because an empty one makes the invitation incomplete.
    static SyncEntry peerJob(const QString &name, const QString &key)
    {
        SyncEntry e;
        e.id = QUuid::createUuid();
        e.name = name;
        e.sourcePath = QStringLiteral("/nonexistent/src");
        e.destinationKind = DestinationKind::NetworkPeer;
        e.locationKind = LocationKind::NetworkPeer;
        e.trigger = SyncTrigger::Manual;
        e.destinationOptions[DestinationOption::Broker] = QStringLiteral("relay.example:443");
        e.destinationOptions[DestinationOption::GroupId] = QStringLiteral("00112233445566778899aabbccddeeff");
        e.destinationOptions[DestinationOption::GroupKey] = key;
        return e;
    }

    // The page shown on its peer page, and a point on its QR code in page
    // coordinates.
    struct ShownPage
    {
        TabContentWidget page;
        QPoint onCode;
        explicit ShownPage(const SyncEntry &e)
        {
            page.setEntry(e);
            page.resize(700, 640);
            page.show();
            // The code sits on this tab and is visible only while the tab is current, so the
            // switch comes before the visibility check.
            child<QTabWidget>(page, "mainTab")->setCurrentIndex(1);
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            auto *code = child<QtQrCodeWidget>(page, "qrCodeWidget");
            QVERIFY(code->isVisible());
            // The mouse events are sent to the page, so the point inside the code is translated
            // into the page's coordinates.
            onCode = code->mapTo(&page, QPoint(50, 50));
        }
    };

    // A member and not a local, because the URL handler keeps a pointer to it across all tests.
    MailCatcher mail;

private slots:
    void initTestCase()
    {
        registerSyncTypes();
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &mail, "open");
    }

    void cleanup() { mail.urls.clear(); }

    void codeFollowsTheFields()
    {
        TabContentWidget page;
        page.setEntry(peerJob(QStringLiteral("Photos"), QStringLiteral("key")));
        auto *code = child<QtQrCodeWidget>(page, "qrCodeWidget");
        QCOMPARE(code->data(),
                 encodeInvitation(QStringLiteral("relay.example:443"), QStringLiteral("Photos"),
                                  QStringLiteral("00112233445566778899aabbccddeeff"), QStringLiteral("key")));
        QCOMPARE(code->background(), QColor(Qt::transparent));
        const QByteArray before = code->data();
        // setText emits textChanged but not textEdited, so the page has to react to changes made
        // by code as well as to typing.
        child<QLineEdit>(page, "leId")->setText(QStringLiteral("ffee"));
        QVERIFY(code->data() != before);
        QString broker, name, id, key;
        // Decoding shows that the new data is still a complete invitation and that the new id
        // landed in the id field, which a mere difference in bytes would not.
        QVERIFY(decodeInvitation(QString::fromLatin1(code->data()), broker, name, id, key));
        QCOMPARE(id, QStringLiteral("ffee"));
        // Nothing was applied, so currentEntry has to read the fields as they stand now.
        QCOMPARE(page.currentEntry().destinationOption(DestinationOption::GroupId).toString(),
                 QStringLiteral("ffee"));
    }

    // The job name carries characters that would add fields to an unencoded
    // mail link or cut its body; they arrive as typed.
    void clickPreparesTheMail()
    {
        // Left unencoded, "&" would begin a second field named cc, "#" would begin the fragment
        // and take "y %" out of the body, and the lone "%" would be a broken escape.
        const QString name = QStringLiteral("A&cc=x#y %");
        ShownPage shown(peerJob(name, QStringLiteral("k")));
        QTest::mouseClick(&shown.page, Qt::LeftButton, Qt::NoModifier, shown.onCode);
        QCOMPARE(mail.urls.size(), 1);
        const QUrl url = mail.urls.first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QVERIFY(url.path().isEmpty());
        const QUrlQuery query(url);
        QVERIFY(!query.hasQueryItem(QStringLiteral("cc")));
        // The default decoding leaves sequences such as %25 encoded, and the search for the typed
        // name would then miss its "%".
        const QString body = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
        QVERIFY(body.contains(name));
        QVERIFY(
            body.contains(invitationMailBlock(child<QtQrCodeWidget>(shown.page, "qrCodeWidget")->data())));
    }

    void pressOutsideTheCodeDoesNothing()
    {
        ShownPage shown(peerJob(QStringLiteral("Photos"), QStringLiteral("k")));
        const QPoint outside(5, 5);
        QTest::mousePress(&shown.page, Qt::LeftButton, Qt::NoModifier, outside);
        QTest::mouseMove(&shown.page, outside + QPoint(30, 30));
        QTest::mouseRelease(&shown.page, Qt::LeftButton, Qt::NoModifier, outside);
        QVERIFY(mail.urls.isEmpty());
    }

    void incompleteInvitationIsRefusedOnce()
    {
        ShownPage shown(peerJob(QStringLiteral("Photos"), QString()));
        int boxes = 0;
        QString text;
        QTimer timer;
        timer.setInterval(10);
        // The box runs its own event loop inside the mouse press, so only a timer can answer it.
        // Without this the press would never return.
        connect(&timer, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                ++boxes;
                text = box->text();
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer.start();
        QTest::mousePress(&shown.page, Qt::LeftButton, Qt::NoModifier, shown.onCode);
        timer.stop();
        QCOMPARE(boxes, 1);
        QVERIFY(text.startsWith(QLatin1String("You are missing some parameters")));
        QTest::mouseRelease(&shown.page, Qt::LeftButton, Qt::NoModifier, shown.onCode);
        QVERIFY(mail.urls.isEmpty());
    }

    // A move past the start-drag distance starts a drag of the unbroken code;
    // the release that ends it opens no mail.
    void dragCarriesThePlainCode()
    {
        ShownPage shown(peerJob(QStringLiteral("Photos"), QStringLiteral("k")));
        QByteArray dragged;
        bool pixmap = false;
        // A platform with drag support runs the drag in a loop of its own;
        // without it the finished drag waits for its deferred deletion.
        auto catchDrag = [&](bool running) {
            // The drag is found as a child of the page. The first one caught is kept, so later
            // timer ticks and the final call change nothing.
            auto *drag = shown.page.findChild<QDrag *>();
            if (!drag || !dragged.isEmpty())
                return;
            dragged = drag->mimeData()->data(QStringLiteral("text/plain"));
            pixmap = !drag->pixmap().isNull();
            // Cancelling ends the platform's drag loop, which otherwise would hold up the
            // sendEvent call below.
            if (running)
                drag->cancel();
        };
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, [&] { catchDrag(true); });
        timer.start();
        QTest::mousePress(&shown.page, Qt::LeftButton, Qt::NoModifier, shown.onCode);
        const int distance = QApplication::startDragDistance();
        // The left button is given as held and no button as the cause, as in a real move during a
        // drag. The distance is exactly the threshold, so reaching it has to be enough.
        QMouseEvent move(QEvent::MouseMove, shown.onCode + QPoint(distance, 0), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&shown.page, &move);
        timer.stop();
        catchDrag(false);
        QVERIFY(pixmap);
        QCOMPARE(dragged, child<QtQrCodeWidget>(shown.page, "qrCodeWidget")->data());
        QVERIFY(!dragged.contains('\n'));
        QTest::mouseRelease(&shown.page, Qt::LeftButton, Qt::NoModifier, shown.onCode + QPoint(distance, 0));
        QVERIFY(mail.urls.isEmpty());
    }
};

QTEST_MAIN(TestJobPageInvitation)
#include "tst_jobpageinvitation.moc"
