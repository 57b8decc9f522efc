// The start-up sequence of the main window against the test's own data and
// configuration folders: the agreement gate, reset, an unreadable settings
// file, the stored jobs and their protected options, and the first update
// check against a loopback HTTPS server.

#include "app/EulaDialog.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "core/DataStream.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "engine/SyncEngine.h"
#include "platform/DataProtection.h"
#include "support/HttpsServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <limits>
#include <thread>

namespace {

// Answers the modal dialogs that start-up opens: the agreement (accepted or
// closed), message boxes (OK, text kept) and the log-file chooser.
class Answerer
{
public:
    bool acceptAgreement = true;
    QString logFile;
    int agreements = 0;
    QStringList boxes;
    // Called while the agreement is up; it is answered once this says true.
    std::function<bool()> whileAgreementShows;

    Answerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { answer(); });
        timer.start(20);
    }

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *eula = qobject_cast<EulaDialog *>(modal)) {
            if (whileAgreementShows && !whileAgreementShows())
                return;
            ++agreements;
            if (acceptAgreement) {
                eula->findChild<QCheckBox *>(QStringLiteral("checkBox"))->click();
                eula->findChild<QPushButton *>(QStringLiteral("btnNext"))->click();
            } else {
                eula->close();
            }
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->text();
            box->done(QMessageBox::Ok);
        } else if (auto *chooser = qobject_cast<QFileDialog *>(modal)) {
            chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(logFile);
            static_cast<QDialog *>(chooser)->accept();
        }
    }
    QTimer timer;
};

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString configFile()
{
    return dataFolder() + QStringLiteral("/config.dat");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

void writeSettings(const QMap<QString, QVariant> &values)
{
    QDir().mkpath(dataFolder());
    Settings settings(configFile());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    QCOMPARE(settings.write(), 0);
}

QSettings installation()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

SyncEntry job(const QString &id, const QString &name, const QMap<int, QVariant> &destination)
{
    SyncEntry entry;
    entry.id = QUuid(id);
    entry.name = name;
    entry.sourcePath = QStringLiteral("/srv/") + name;
    entry.trigger = SyncTrigger::Manual;
    entry.destinationKind = DestinationKind::SmbShare;
    entry.destinationOptions = destination;
    if (!ProtectedStorage::protect(entry.destinationOptions, entry.destinationProtectedOptions, entry.id) ||
        !ProtectedStorage::protect(entry.sourceOptions, entry.sourceProtectedOptions, entry.id))
        qFatal("protect failed");
    entry.destinationOptions.clear();
    return entry;
}

template <typename T> T *waitForChild(QWidget &window, const QString &title)
{
    for (int waited = 0; waited < 15000; waited += 20) {
        for (T *candidate : window.findChildren<T *>())
            if (candidate->windowTitle() == title)
                return candidate;
        QTest::qWait(20);
    }
    return nullptr;
}

const QString IdA = QStringLiteral("{11111111-0000-4000-8000-000000000000}");
const QString IdB = QStringLiteral("{99999999-0000-4000-8000-000000000000}");

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.349"));
        qRegisterMetaType<QNetworkReply *>();
        // The job lists the tests store before any window registers them.
        registerSyncTypes();
    }

    void init()
    {
        QDir(dataFolder()).removeRecursively();
        QFile::remove(installation().fileName());
        QFile::remove(DataProtection::keyFilePath());
    }

    void firstStartAsksForTheAgreement()
    {
        Answerer answers;
        {
            MainWindow window;
            QVERIFY(window.init({QStringLiteral("tandrel")}));
            QCOMPARE(answers.agreements, 1);
            QVERIFY(window.entries().isEmpty());
            QVERIFY(!window.findChild<QAction *>(QStringLiteral("actionDelete"))->isEnabled());
            // Never checked before: the first check is due at once.
            auto *timer = window.findChild<QTimer *>(QStringLiteral("updateTimer"));
            QVERIFY(timer->isActive());
            QCOMPARE(timer->interval(), 0);
            QTRY_VERIFY(QFile::exists(configFile()));
            QTRY_COMPARE(timer->interval(), int(MainWindow::UpdateCheckPeriod * 1000));
        }
        QFileInfo data(dataFolder());
        QCOMPARE(data.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        // Accepted once: not asked again.
        MainWindow again;
        QVERIFY(again.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.agreements, 1);
        QVERIFY(answers.boxes.isEmpty());
    }

    // A second start during the agreement brought up the main window, not
    // set up yet, over it: buttons that did nothing.
    void activationDuringTheAgreementRaisesIt()
    {
        Answerer answers;
        MainWindow window;
        QLocalSocket later;
        QByteArray answer;
        int ticks = 0;
        bool windowShown = false;
        answers.whileAgreementShows = [&] {
            if (ticks++ == 0) {
                later.connectToServer(SingleInstance::serverName(dataFolder()));
                later.write("activate\n");
            }
            answer += later.readAll();
            windowShown = windowShown || window.isVisible();
            return ticks > 15;
        };
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        QVERIFY(!windowShown);
        QCOMPARE(answer, QByteArray("ok\n"));
        QCOMPARE(answers.agreements, 1);
    }

    void refusingTheAgreementEndsStartUp()
    {
        Answerer answers;
        answers.acceptAgreement = false;
        MainWindow window;
        QVERIFY(!window.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.agreements, 1);
        QVERIFY(!window.isVisible());
        QVERIFY(!QFile::exists(configFile()));
    }

    void resetRemovesOnlyTheDataFolder()
    {
        writeSettings({{QStringLiteral("eulaAccepted"), true}});
        writeAll(dataFolder() + QStringLiteral("/{1}.sync"), "state");
        const QString sibling = QFileInfo(dataFolder()).path() + QStringLiteral("/Other/keep.txt");
        const QString outside = QFileInfo(dataFolder()).path() + QStringLiteral("/../keep.txt");
        writeAll(sibling, "keep");
        writeAll(outside, "keep");

        Answerer answers;
        answers.logFile = QDir::temp().filePath(QStringLiteral("reset.log"));
        MainWindow window;
        QVERIFY(!window.init({QStringLiteral("tandrel"), QStringLiteral("--debug"), QStringLiteral("-r")}));
        QVERIFY(!window.isVisible());
        QVERIFY(!QFileInfo::exists(dataFolder()));
        QVERIFY(QFile::exists(sibling));
        QVERIFY(QFile::exists(outside));
        QCOMPARE(answers.agreements, 0);
        // The log-file chooser came first, so the removal is in the log.
        QVERIFY(readAll(answers.logFile).contains("resetting settings"));
    }

    // One instance per data folder: a second start brings the first one's
    // window forward and ends without reading or writing anything, and a
    // reset is refused while an instance runs.
    void secondStartShowsTheFirst()
    {
        writeSettings({{QStringLiteral("eulaAccepted"), true},
                       {QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch())},
                       {QStringLiteral("synclist"),
                        QVariant::fromValue(SyncEntryList{job(IdA, QStringLiteral("A"), {})})}});
        Answerer answers;
        MainWindow first;
        QVERIFY(first.init({QStringLiteral("tandrel")}));
        QVERIFY(!first.isVisible()); // in the tray
        const QByteArray stored = readAll(configFile());

        {
            MainWindow second;
            QVERIFY(!second.init({QStringLiteral("tandrel")}));
            QVERIFY(second.entries().isEmpty());
            QTRY_VERIFY(first.isVisible());
        }
        QVERIFY(!MainWindow::resetDataFolder());
        QCOMPARE(readAll(configFile()), stored);
        QVERIFY(answers.boxes.isEmpty());
        QCOMPARE(first.entries().size(), 1);
    }

    // Two starts at one instant (a double click on the menu entry): the
    // later one found the lock held and the socket not answering yet, and
    // told the user to remove the lock file of the instance still starting.
    // It asks again for a while now, and names the lock file only when its
    // process is gone.
    void doubleStartAsksAgainBeforeSpeaking_data()
    {
        QTest::addColumn<bool>("answersLate"); // else it never answers
        QTest::newRow("the first answers after a moment") << true;
        QTest::newRow("a running first that never answers") << false;
    }

    void doubleStartAsksAgainBeforeSpeaking()
    {
        QFETCH(bool, answersLate);
        writeSettings({{QStringLiteral("eulaAccepted"), true}});
        QLockFile first(dataFolder() + QStringLiteral("/tandrel.lock"));
        QVERIFY(first.tryLock(0));
        const QString name = SingleInstance::serverName(dataFolder());
        std::thread late([&] {
            if (!answersLate)
                return;
            QThread::msleep(800);
            QLocalServer server;
            QLocalServer::removeServer(name);
            if (!server.listen(name) || !server.waitForNewConnection(10000))
                return;
            QLocalSocket *socket = server.nextPendingConnection();
            if (socket && socket->waitForReadyRead(5000)) {
                socket->write("ok\n");
                socket->waitForBytesWritten(5000);
                socket->waitForDisconnected(5000);
            }
        });
        struct Join
        {
            std::thread &thread;
            ~Join() { thread.join(); }
        } join{late};
        Answerer answers;
        {
            MainWindow second;
            QVERIFY(!second.init({QStringLiteral("tandrel")}));
            QCOMPARE(answers.boxes.size(), answersLate ? 0 : 1);
        }
        if (answersLate)
            return;
        const QString text = answers.boxes[0];
        QVERIFY2(text.contains(QString::number(QCoreApplication::applicationPid())), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("remove")), qPrintable(text));
    }

    // A data folder that cannot be written, as with HOME unset or standing
    // on a file. Every start ran: two windows, two engines per job on one
    // state file. The first start now names the settings file and its folder
    // and says that it runs without its lock; a second real start only
    // brings it forward.
    void unwritableDataFolderIsNamedAndKeepsOneInstance_data()
    {
        QTest::addColumn<QByteArray>("variable"); // pointed at a file
        QTest::newRow("home is a file") << QByteArray("HOME");
        QTest::newRow("data home is a file") << QByteArray("XDG_DATA_HOME");
    }

    void unwritableDataFolderIsNamedAndKeepsOneInstance()
    {
        QFETCH(QByteArray, variable);
        const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/src/tandrel");
        if (!QFileInfo(program).isExecutable())
            QSKIP("the program is not built");
        QTemporaryDir scratch;
        const QString file = scratch.filePath(QStringLiteral("not-a-folder"));
        writeAll(file, "x");
        struct Environment
        {
            const QByteArray home = qgetenv("HOME"), dataHome = qgetenv("XDG_DATA_HOME");
            ~Environment()
            {
                qputenv("HOME", home);
                qputenv("XDG_DATA_HOME", dataHome);
            }
        } restore;
        if (variable == "HOME")
            qunsetenv("XDG_DATA_HOME");
        qputenv(variable.constData(), QFile::encodeName(file));
        QVERIFY2(dataFolder().startsWith(file + QLatin1Char('/')), qPrintable(dataFolder()));

        Answerer answers;
        MainWindow first;
        QVERIFY(first.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.boxes.size(), 1);
        const QString notice = answers.boxes[0];
        for (const QString &part : {configFile(), dataFolder(), file + QStringLiteral(" is not a folder"),
                                    QStringLiteral("starts without it")})
            QVERIFY2(notice.contains(part), qPrintable(notice));
        QVERIFY(!first.isVisible());

        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(program, QStringList());
        QVERIFY(second.waitForStarted());
        // The event loop runs meanwhile: the first instance answers.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY(first.isVisible());
    }

    // A logout's SIGTERM or a Ctrl+C while a box of the start-up waited for
    // its answer ("Stored jobs") ran the end, which only closed the box: the
    // window came up after it, deaf to Exit and to further signals, its lock
    // held until a SIGKILL. The program now ends, also when the jobs made
    // before the box have to stop first.
    void endRequestDuringAStartUpBox_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("jobMade"); // a stored job runs when the box shows
        QTest::newRow("SIGTERM, every stored job refused") << SIGTERM << false;
        QTest::newRow("Ctrl+C, a stored job changed and made") << SIGINT << true;
    }

    void endRequestDuringAStartUpBox()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, jobMade);
        const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/src/tandrel");
        if (!QFileInfo(program).isExecutable())
            QSKIP("the program is not built");
        QTemporaryDir folders;
        SyncEntry stored = job(IdA, QStringLiteral("Stored"), {});
        if (jobMade) {
            stored.destinationKind = DestinationKind::LocalFolder;
            stored.sourcePath = folders.filePath(QStringLiteral("src"));
            stored.destinationPath = folders.filePath(QStringLiteral("dst"));
            stored.keepVersionsOnDestination = true;
            stored.destinationVersions = 1000;
            QVERIFY(QDir().mkpath(stored.sourcePath));
            QVERIFY(QDir().mkpath(stored.destinationPath));
        } else {
            stored.destinationKind = 9;
        }
        writeSettings({{QStringLiteral("eulaAccepted"), true},
                       {QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch())},
                       {QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList{stored})}});

        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(program, QStringList());
        QVERIFY(run.waitForStarted());
        // The box is up right after the notice's log line.
        QByteArray out;
        const QByteArray line = jobMade ? "held values the job page cannot set" : "not loaded:";
        QTRY_VERIFY_WITH_TIMEOUT((out += run.readAll()).contains(line), 20000);
        QTest::qWait(300);
        QCOMPARE(::kill(pid_t(run.processId()), signalNumber), 0);
        QVERIFY2(run.waitForFinished(MainWindow::ShutdownBoundMs + 10000), out.right(2000).constData());
        out += run.readAll();
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(out.contains("every job thread has ended"), out.right(2000).constData());
        // The next start finds the lock free.
        SingleInstance next(dataFolder());
        QVERIFY(next.acquire());
    }

    // Help, version and a reset answer without a display, before any window
    // or job exists.
    void consoleOptionsNeedNoDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("first"); // what the first line holds
        QTest::addColumn<QString>("answer");
        QTest::newRow("version") << QStringList{"--version"} << "Tandrel 1.0.349"
                                 << "Tandrel 1.0.349";
        QTest::newRow("help") << QStringList{"--help"} << "Usage: "
                              << "--reset, -r";
        QTest::newRow("reset") << QStringList{"-r"} << "resetting settings"
                               << "resetting settings";
    }

    void consoleOptionsNeedNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, first);
        QFETCH(QString, answer);
        const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/src/tandrel");
        if (!QFileInfo(program).isExecutable())
            QSKIP("the program is not built");
        writeSettings({{QStringLiteral("eulaAccepted"), true}});
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        run.setProcessEnvironment(environment);
        run.start(program, arguments);
        QVERIFY(run.waitForFinished(20000));
        const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        // The answer is the first thing said.
        QVERIFY2(out.section(QLatin1Char('\n'), 0, 0).contains(first), qPrintable(out));
        QVERIFY2(out.contains(answer), qPrintable(out));
        QCOMPARE(QFileInfo::exists(configFile()), answer != QLatin1String("resetting settings"));
    }

    void resetAcceptsOnlyTheOwnDataFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("own");
        const QString home = QDir::homePath();
        QTest::newRow("data folder") << dataFolder() << true;
        QTest::newRow("data folder with a slash") << dataFolder() + "/" << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("home") << home << false;
        QTest::newRow("home with a slash") << home + "/" << false;
        QTest::newRow("relative") << "XEL Security/Tandrel" << false;
        QTest::newRow("other application") << QFileInfo(dataFolder()).path() + "/Other" << false;
        QTest::newRow("data location of another organisation") << home + "/.local/share/Tandrel" << false;
    }

    void resetAcceptsOnlyTheOwnDataFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, own);
        QCOMPARE(MainWindow::isOwnDataFolder(folder), own);
    }

    void damagedSettingsAreKeptAside()
    {
        writeSettings({{QStringLiteral("eulaAccepted"), true},
                       {QStringLiteral("synclist"),
                        QVariant::fromValue(SyncEntryList{job(IdA, QStringLiteral("A"), {})})}});
        QByteArray bytes = readAll(configFile());
        bytes.chop(10);
        writeAll(configFile(), bytes);

        Answerer answers;
        MainWindow window;
        // Nothing could be read, so the agreement is asked for again.
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.boxes.size(), 1);
        QVERIFY(answers.boxes[0].contains(QStringLiteral("config.dat.damaged")));
        QCOMPARE(readAll(configFile() + QStringLiteral(".damaged")), bytes);

        // The update check due at once records its time but does not replace
        // the file it could not read.
        auto *timer = window.findChild<QTimer *>(QStringLiteral("updateTimer"));
        QTRY_COMPARE(timer->interval(), int(MainWindow::UpdateCheckPeriod * 1000));
        QCOMPARE(readAll(configFile()), bytes);
    }

    void storedJobsComeBackInIdOrder()
    {
        const QMap<int, QVariant> options = {{DestinationOption::ServerName, QStringLiteral("nas")},
                                             {DestinationOption::Password, QStringLiteral("secret")}};
        SyncEntry b = job(IdB, QStringLiteral("B"), options);
        // A block that cannot be opened here (another key, a damaged file).
        b.destinationProtectedOptions = QByteArray("TNDP\x01 not a block of this account", 33);
        const SyncEntry a = job(IdA, QStringLiteral("A"), options);
        writeSettings(
            {{QStringLiteral("eulaAccepted"), true},
             {QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch() - 3 * 86400)},
             {QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList{b, a})}});

        Answerer answers;
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.agreements, 0);
        const SyncEntryList loaded = window.entries();
        QCOMPARE(loaded.size(), 2);
        QCOMPARE(loaded[0].name, QStringLiteral("A"));
        QCOMPARE(loaded[1].name, QStringLiteral("B"));
        QCOMPARE(loaded[0].destinationOptions, options);
        QVERIFY(loaded[1].destinationOptions.isEmpty());
        QVERIFY(window.findChild<QAction *>(QStringLiteral("actionDelete"))->isEnabled());

        // Checked three days ago: the next check in four days.
        auto *timer = window.findChild<QTimer *>(QStringLiteral("updateTimer"));
        QVERIFY(qAbs(timer->remainingTime() - 4 * 86400 * 1000) < 60000);

        // Saving keeps the block that could not be opened instead of
        // protecting the empty map over it.
        window.onSaveSettings();
        Settings saved(configFile());
        QCOMPARE(saved.read(), 0);
        const SyncEntryList stored = saved.value(QStringLiteral("synclist")).value<SyncEntryList>();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].id, QUuid(IdA));
        QCOMPARE(stored[1].destinationProtectedOptions, b.destinationProtectedOptions);
        QMap<int, QVariant> back;
        QVERIFY(ProtectedStorage::unprotect(stored[0].destinationProtectedOptions, back, stored[0].id));
        QCOMPARE(back, options);
        QVERIFY(saved.value(QStringLiteral("eulaAccepted")).toBool());
    }

    // Stored jobs holding what no editor can set come with one notice that
    // names each. A version count of 2147483647 made 209,580 version folders
    // within seconds; it is brought to what the page offers, and the pass
    // makes 99. A job of an unknown kind is left out, the file kept aside
    // before a write can drop it.
    void storedJobsAreHeldToTheEditors()
    {
        QTemporaryDir folders;
        SyncEntry counted = job(IdA, QStringLiteral("Counted"), {});
        counted.destinationKind = DestinationKind::LocalFolder;
        counted.sourcePath = folders.filePath(QStringLiteral("src"));
        counted.destinationPath = folders.filePath(QStringLiteral("dst"));
        counted.keepVersionsOnDestination = true;
        counted.destinationVersions = std::numeric_limits<int>::max();
        QVERIFY(QDir().mkpath(counted.sourcePath));
        QVERIFY(QDir().mkpath(counted.destinationPath));
        SyncEntry unknown = job(IdB, QStringLiteral("Unknown"), {});
        unknown.destinationKind = 9;
        writeSettings({{QStringLiteral("eulaAccepted"), true},
                       {QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch())},
                       {QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList{counted, unknown})}});
        const QByteArray stored = readAll(configFile());

        Answerer answers;
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        QCOMPARE(answers.boxes.size(), 1);
        const QString notice = answers.boxes[0];
        for (const char *part :
             {"\"Counted\": the versions kept on the destination, 2147483647, are now 99",
              "\"Unknown\" was not loaded: its destination kind 9 is unknown", "config.dat.damaged"})
            QVERIFY2(notice.contains(QLatin1String(part)), qPrintable(notice));
        QCOMPARE(readAll(configFile() + QStringLiteral(".damaged")), stored);
        const SyncEntryList loaded = window.entries();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded[0].destinationVersions, 99);

        QMetaObject::invokeMethod(window.engine(counted.id), "onStart_clicked", Qt::QueuedConnection);
        const QString trash = counted.destinationPath + QStringLiteral("/.TRASHBIN");
        QTRY_COMPARE(QDir(trash).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 99);
        QTest::qWait(200);
        QCOMPARE(QDir(trash).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 99);

        window.onSaveSettings();
        Settings saved(configFile());
        QCOMPARE(saved.read(), 0);
        const SyncEntryList kept = saved.value(QStringLiteral("synclist")).value<SyncEntryList>();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].destinationVersions, 99);
    }

    void failedProtectionKeepsTheGoodFile()
    {
        writeSettings(
            {{QStringLiteral("eulaAccepted"), true},
             {QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch())},
             {QStringLiteral("synclist"),
              QVariant::fromValue(SyncEntryList{
                  job(IdA, QStringLiteral("A"), {{DestinationOption::Password, QStringLiteral("p")}})})}});
        const QByteArray good = readAll(configFile());
        Answerer answers;
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));

        // A damaged key file: nothing can be protected any more.
        writeAll(DataProtection::keyFilePath(), "short");
        window.onSaveSettings();
        QCOMPARE(answers.boxes.size(), 1);
        QVERIFY(answers.boxes[0].contains(QStringLiteral("A")));
        QCOMPARE(readAll(configFile()), good);
    }

    void firstDelayIsClamped_data()
    {
        QTest::addColumn<quint32>("lastCheck");
        QTest::addColumn<quint32>("now");
        QTest::addColumn<qint64>("delay");
        const quint32 now = 1800000000u;
        QTest::newRow("never checked") << 0u << now << qint64(0);
        QTest::newRow("three days ago") << now - 3 * 86400 << now << qint64(4 * 86400);
        QTest::newRow("exactly seven days ago") << now - 604800 << now << qint64(0);
        QTest::newRow("a month ago") << now - 30 * 86400 << now << qint64(0);
        // A clock set back: never beyond one period, never out of the timer's range.
        QTest::newRow("in the future") << now + 30 * 86400 << now << qint64(604800);
        QTest::newRow("largest stored time") << 0xffffffffu << now << qint64(604800);
    }

    void firstDelayIsClamped()
    {
        QFETCH(quint32, lastCheck);
        QFETCH(quint32, now);
        QFETCH(qint64, delay);
        QCOMPARE(MainWindow::firstUpdateCheckDelay(lastCheck, now), delay);
    }

    void firstUpdateCheckAgainstTheService_data()
    {
        QTest::addColumn<QString>("serverNamePattern");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("matching certificate") << "^\\w+\\.tandrel\\.example$"
                                              << "New version available"
                                              << "Version: 1.0.400";
        // The first check is the silent weekly one: a bare error box at the
        // first start told the user nothing they could act on.
        QTest::newRow("certificate not matching the pattern: logged only") << "^\\w+\\.other\\.example$"
                                                                           << ""
                                                                           << "";
    }

    void firstUpdateCheckAgainstTheService()
    {
        QFETCH(QString, serverNamePattern);
        QFETCH(QString, title);
        QFETCH(QString, text);

        HttpsServer::Identity identity;
        identity.commonName = QStringLiteral("updates.tandrel.example");
        identity.organization = QStringLiteral("XEL Security Test Lab");
        HttpsServer server;
        QVERIFY2(server.start(identity), qPrintable(server.lastError()));
        server.setHandler([](const HttpsRequest &) {
            return HttpsResponse{
                200,
                "text/xml",
                "<update><url>https://dl.tandrel.example/t.tar</url><version>1.0.400</version>"
                "<releasenote>Faster</releasenote></update>",
                {}};
        });
        {
            QSettings settings = installation();
            settings.setValue(QStringLiteral("update/host"),
                              QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
            settings.setValue(QStringLiteral("update/caFile"), server.caCertificateFile());
            settings.setValue(QStringLiteral("update/serverNamePattern"), serverNamePattern);
        }
        writeSettings({{QStringLiteral("eulaAccepted"), true}});

        Answerer answers;
        MainWindow window;
        QVERIFY(window.init({QStringLiteral("tandrel")}));
        if (title.isEmpty()) {
            QTest::qWait(2000);
            QVERIFY(window.findChildren<QMessageBox *>().isEmpty());
            QVERIFY(answers.boxes.isEmpty());
            QVERIFY(server.requests().isEmpty());
            return;
        }
        QMessageBox *box = waitForChild<QMessageBox>(window, title);
        QVERIFY(box);
        QVERIFY2(box->text().contains(text), qPrintable(box->text()));
        QVERIFY(!box->isModal());
        if (title == QLatin1String("New version available")) {
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(server.requests()[0].target, QByteArray("/cfu_tandrel.php?os=linux&ver=1.0.349"));
        } else {
            QVERIFY(server.requests().isEmpty());
        }
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
