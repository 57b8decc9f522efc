// The main window's answers to the user and the desktop: the tray icon's
// clicks, minimising where no notification area exists, quitting only through
// Exit or the window itself, the box for a deletion an engine refused, the
// language switch, the update result while minimised, and mount changes
// reaching the flash-drive table.

#include "app/MainWindow.h"
#include "app/TabContentWidget.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/USB.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/mount.h>

namespace {

// The path depends on the organisation and application names, so initTestCase() must set both
// before the first call.
QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString configFile()
{
    return dataFolder() + QStringLiteral("/config.dat");
}

// Writes a complete settings file for the given jobs, and has to run before MainWindow::init() in
// a test that needs them. Failures end in qFatal() because QVERIFY in a helper would only return
// from the helper and let the test run on.
void storeSettings(const SyncEntryList &jobs)
{
    // init() removes the whole folder before it calls this, so the path has to be made again;
    // mkpath() also succeeds when the folder already exists.
    QDir().mkpath(dataFolder());
    Settings settings(configFile());
    settings.setValue(QStringLiteral("eulaAccepted"), true);
    settings.setValue(QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch()));
    SyncEntryList list;
    // Each entry is taken by value, so protect() gets fields it may change while the caller's
    // const list stays as it was. The id is passed along with both option sets, so callers set it
    // before storing a job.
    for (SyncEntry e : jobs) {
        if (!ProtectedStorage::protect(e.sourceOptions, e.sourceProtectedOptions, e.id) ||
            !ProtectedStorage::protect(e.destinationOptions, e.destinationProtectedOptions, e.id))
            qFatal("protect failed");
        list << e;
    }
    settings.setValue(QStringLiteral("synclist"), QVariant::fromValue(list));
    if (settings.write() != 0)
        qFatal("settings not written");
}

// Polls every 20 ms for a descendant with exactly this title, for up to 250 rounds or about five
// seconds, then returns nullptr. Visibility is not checked, so a closed box that still exists also
// matches. Callers must test the result before using it.
template <typename T> T *waitForChild(QWidget &window, const QString &title)
{
    for (int waited = 0; waited < 5000; waited += 20) {
        for (T *candidate : window.findChildren<T *>())
            if (candidate->windowTitle() == title)
                return candidate;
        // qWait() runs the event loop; a plain sleep would keep queued signals and timers from
        // ever creating the awaited widget.
        QTest::qWait(20);
    }
    return nullptr;
}

} // namespace

// Qt Test calls init() before every test and every data row, so each window starts with no jobs
// unless the test calls storeSettings() itself. The temporary folder is shared by the whole run,
// which is why the tests work in different subpaths.
class TestMainWindowActions : public QObject
{
    Q_OBJECT

    QTemporaryDir folders;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        // Has to come before the first storeSettings(), which puts a SyncEntryList into a QVariant
        // and writes it out.
        registerSyncTypes();
        QVERIFY(folders.isValid());
    }

    void init()
    {
        // Clears what the previous test's window saved, such as the language chosen in
        // languageSwitch().
        QDir(dataFolder()).removeRecursively();
        storeSettings({});
    }

    void trayClickRestoresTheWindow_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("restores");
        QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
        QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
    }

    // Emits the tray icon's own signal instead of clicking, so the test needs no real notification
    // area.
    void trayClickRestoresTheWindow()
    {
        QFETCH(int, reason);
        QFETCH(bool, restores);
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        auto *tray = window.findChild<QSystemTrayIcon *>();
        QVERIFY(tray);
        QVERIFY(tray->contextMenu()->actions().contains(
            window.findChild<QAction *>(QStringLiteral("actionExit"))));

        // Maximised, then minimised, then hidden: a restore that only cleared the minimised state
        // would bring the window back maximised and fail the check below.
        window.showMaximized();
        window.showMinimized();
        window.hide();
        // The reason travels through the data table as an int and is cast back here. Visibility is
        // compared straight after the emit, so the handler must act during it.
        emit tray->activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(window.isVisible(), restores);
        if (restores) {
            QVERIFY(!window.isMinimized());
            QVERIFY(!window.isMaximized());
            // Activation is granted by the window system some time after the request, so this
            // check polls.
            QTRY_COMPARE(QApplication::activeWindow(), &window);
        }
    }

    void withoutATrayNothingIsLost()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("a notification area exists here");
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.show();
        window.showMinimized();
        // Gives a hide that was merely queued by minimising the time to happen before visibility
        // is checked.
        QTest::qWait(50);
        QVERIFY(window.isVisible());

        // A balloon goes to the status bar instead.
        window.onSystrayMessage(QStringLiteral("Tandrel"), QStringLiteral("Sync job A wants to run"),
                                QSystemTrayIcon::Warning);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Tandrel: Sync job A wants to run"));
    }

    // With the main window hidden, the box is the last visible window, and by default Qt quits
    // when that closes. The test runs a real event loop to show that closing the box leaves it
    // running, while closing the main window ends it.
    void closingABoxWhileHiddenKeepsTheProgramRunning()
    {
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.show();
        window.hide();
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("text"),
                                    QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();

        bool runningAfterBox = false;
        // The timers start counting now but fire only inside exec(): the box closes first, and 300
        // ms later the second one proves that the loop is still alive.
        QTimer::singleShot(0, box, &QWidget::close);
        QTimer::singleShot(300, &window, [&] {
            runningAfterBox = true;
            window.show();
            window.close();
        });
        // Upper limit for a loop that never ends: exit code 1 makes the comparison with 0 fail
        // instead of hanging the run.
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        // Closing the main window ends the loop, as Exit does.
        QCOMPARE(QApplication::exec(), 0);
        // Stays false if closing the box already ended the loop, a case in which exec() would also
        // return 0.
        QVERIFY(runningAfterBox);
    }

    // The request names ../outside.txt on the destination side. From a/dst that leads to
    // a/outside.txt, outside the job's folder, so the deletion must be refused and the file must
    // survive.
    void refusedDeletionIsShownWithoutBlocking()
    {
        SyncEntry e;
        e.id = QUuid::createUuid();
        e.name = QStringLiteral("A");
        e.sourcePath = folders.path() + QStringLiteral("/a/src");
        e.destinationPath = folders.path() + QStringLiteral("/a/dst");
        e.trigger = SyncTrigger::Manual;
        QDir().mkpath(e.sourcePath);
        QDir().mkpath(e.destinationPath);
        const QString outside = folders.path() + QStringLiteral("/a/outside.txt");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Replaces the empty job list from init(), so it has to precede the window's own init().
        storeSettings({e});

        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        // The cast gives null if the page at index 1 is of another type, which the next check
        // catches.
        auto *page = qobject_cast<TabContentWidget *>(
            window.findChild<QStackedWidget *>(QStringLiteral("stackedWidget"))->widget(1));
        QVERIFY(page);
        DeleteRequest request;
        request.path = QStringLiteral("../outside.txt");
        request.type = 0;
        request.onDestination = 1;
        request.skip = 0;
        // Stands for the user's answer on the page. The box may appear only later, hence the
        // polling below.
        emit page->answerDelete(request);

        QMessageBox *box = waitForChild<QMessageBox>(window, QStringLiteral("Tandrel Problem"));
        QVERIFY(box);
        // A modal box would block the rest of the window until someone answered it.
        QVERIFY(!box->isModal());
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Yes));
        QVERIFY(box->text().endsWith(QStringLiteral("outside.txt")));
        QVERIFY(QFile::exists(outside));
    }

    void languageSwitch_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("shown");
        // The expected name comes from QLocale, so it matches the spelling of whichever Qt the
        // test runs with.
        QTest::newRow("right-to-left language")
            << "ar_EG" << int(Qt::RightToLeft) << QLocale("ar_EG").nativeLanguageName();
        QTest::newRow("system default") << "" << int(Qt::LeftToRight) << "System Default";
        QTest::newRow("German") << "de_DE" << int(Qt::LeftToRight) << "Deutsch";
    }

    void languageSwitch()
    {
        QFETCH(QString, language);
        QFETCH(int, direction);
        QFETCH(QString, shown);
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.onLanguageChanged(language);
        QCOMPARE(int(QApplication::layoutDirection()), direction);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Language changed to %1").arg(shown));
        // A fresh Settings object reads the file from disk, so this proves that the choice was
        // written and not just held in the window's memory.
        Settings saved(configFile());
        QCOMPARE(saved.read(), 0);
        QCOMPARE(saved.value(QStringLiteral("language")).toString(), language);
        // The layout direction belongs to the application and outlives the window; after the
        // Arabic row, later tests would otherwise start right to left.
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void updateFoundWhileMinimisedShowsNoBox()
    {
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.show();
        window.showMinimized();
        // invokeMethod() finds the slot by name and returns false if the name or argument types do
        // not match, hence the QVERIFY. On the same thread the call is direct, so the next line
        // can look for a box at once.
        QVERIFY(QMetaObject::invokeMethod(&window, "onVersionCheckComplete", Q_ARG(bool, true),
                                          Q_ARG(QString, QStringLiteral("https://dl.tandrel.example/t")),
                                          Q_ARG(QString, QStringLiteral("1.0.400")),
                                          Q_ARG(QString, QString())));
        QVERIFY(window.findChildren<QMessageBox *>().isEmpty());

        window.showNormal();
        // The box shows rich text, so the arguments probe what reaches it: a javascript link must
        // give no anchor, <b>2</b> must come out escaped, and the line break in the last argument
        // must become <br>.
        QVERIFY(QMetaObject::invokeMethod(&window, "onVersionCheckComplete", Q_ARG(bool, true),
                                          Q_ARG(QString, QStringLiteral("javascript:alert(1)")),
                                          Q_ARG(QString, QStringLiteral("<b>2</b>")),
                                          Q_ARG(QString, QStringLiteral("one\ntwo"))));
        QMessageBox *box = waitForChild<QMessageBox>(window, QStringLiteral("New version available"));
        QVERIFY(box);
        QVERIFY(!box->text().contains(QStringLiteral("<a ")));
        QVERIFY(box->text().contains(QStringLiteral("&lt;b&gt;2")));
        QVERIFY(box->text().contains(QStringLiteral("one<br>two")));

        // "No newer version" was titled "New version available".
        box->close();
        // The two results use different titles, so the search below cannot pick up the box closed
        // just above, even if it still exists.
        QVERIFY(QMetaObject::invokeMethod(&window, "onVersionCheckComplete", Q_ARG(bool, false),
                                          Q_ARG(QString, {}), Q_ARG(QString, {}), Q_ARG(QString, {})));
        QMessageBox *latest = waitForChild<QMessageBox>(window, QStringLiteral("Check for Updates"));
        QVERIFY(latest);
        QVERIFY(latest->text().contains(QStringLiteral("latest version")));
    }

    // Without an update service the menu's check says so and records no
    // check; the weekly one passes over it without a word.
    void checkWithoutAServiceSaysSo()
    {
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.show();
        QVERIFY(QMetaObject::invokeMethod(&window, "onVersionCheckForUpdates"));
        QVERIFY(window.findChildren<QMessageBox *>().isEmpty());
        // Read after the silent check and before the menu's, so the comparison at the end covers
        // only what the menu's check might write.
        const QByteArray before = [] {
            QFile file(configFile());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        window.findChild<QAction *>(QStringLiteral("actionCheckForUpdates"))->trigger();
        QMessageBox *box = waitForChild<QMessageBox>(window, QStringLiteral("Check for Updates"));
        QVERIFY(box);
        QVERIFY2(box->text().contains(QStringLiteral("No update service")), qPrintable(box->text()));
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // At the window's default width every description of the When tab gets
    // the height its lines need, whichever schedule is shown below them.
    void whenTabShowsEveryLine_data()
    {
        QTest::addColumn<int>("trigger");
        QTest::newRow("automatic") << int(SyncTrigger::Automatic);
        QTest::newRow("daily") << int(SyncTrigger::Daily);
        QTest::newRow("weekly, the tallest schedule") << int(SyncTrigger::Weekly);
    }

    // Word-wrapped labels need more height the narrower they are, so the test fixes the width,
    // opens the right tabs and compares each label's real height with what its text needs.
    void whenTabShowsEveryLine()
    {
        QFETCH(int, trigger);
        SyncEntry e;
        e.id = QUuid::createUuid();
        e.name = QStringLiteral("Job");
        e.sourcePath = folders.path();
        e.destinationPath = folders.path() + QStringLiteral("/dst");
        e.trigger = trigger;
        e.weekdays = 1;
        e.hour = 12;
        storeSettings({e});
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        window.resize(800, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A larger minimum size would widen the window beyond 800; the labels would then need
        // fewer lines and the check would prove less.
        QCOMPARE(window.width(), 800);
        QWidget *page = window.findChild<QStackedWidget *>(QStringLiteral("stackedWidget"))->currentWidget();
        page->findChild<QTabWidget *>(QStringLiteral("mainTab"))->setCurrentIndex(1);
        page->findChild<QTabWidget *>(QStringLiteral("settingsTab"))->setCurrentIndex(2);
        QApplication::processEvents();
        for (const char *name : {"manualText_2", "onstartupText_2", "automaticText_2", "scheduledText_2"}) {
            auto *label = page->findChild<QLabel *>(QLatin1String(name));
            // False if the tab indexes above no longer lead to the page with these labels.
            QVERIFY(label->isVisible());
            // A text that needs 51 pixels at the current width fails in a label 34 high. The check
            // is retried because layouts may settle over several event rounds.
            QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()),
                         qPrintable(QStringLiteral("%1: %2 high, needs %3")
                                        .arg(QLatin1String(name))
                                        .arg(label->height())
                                        .arg(label->heightForWidth(label->width()))));
        }
    }

    void mountChangesReachTheDriveTable()
    {
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        // The spy must be attached before the mount, or the first signal could be missed.
        QSignalSpy changed(USB::instance(), &USB::driveChanged);
        const QString point = folders.path() + QStringLiteral("/mnt");
        QDir().mkpath(point);
        // Mounting normally needs elevated rights, so a refusal skips the test rather than failing
        // it.
        if (::mount("tandrel-test", QFile::encodeName(point).constData(), "tmpfs", 0, "size=1m") != 0)
            QSKIP("cannot mount a tmpfs here");
        QTRY_VERIFY(changed.count() >= 1);
        ::umount(QFile::encodeName(point).constData());
        // One mount may signal more than once, so the unmount is judged by growth over this count
        // and not by a fixed total.
        const int afterMount = changed.count();
        QTRY_VERIFY(changed.count() > afterMount);
    }
};

QTEST_MAIN(TestMainWindowActions)
#include "tst_mainwindowactions.moc"
