// The window's construction and its start-up sequence (command line, debug
// log, reset, data folder, settings, agreement, first update check, the
// stored jobs), saving the job list, the language and the update results.

#include "app/MainWindow.h"
#include "ui_MainWindow.h"

#include "app/AboutDialog.h"
#include "app/AdvancedPowerManagement.h"
#include "app/AnimatedItemDelegate.h"
#include "app/Docking.h"
#include "app/EulaDialog.h"
#include "app/HelpDialog.h"
#include "app/OptionsDialog.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "app/VersionManager.h"
#include "core/FileUtils.h"
#include "core/JobRecord.h"
#include "core/LogDevice.h"
#include "core/Logger.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/USB.h"
#include "engine/SyncEngine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryFile>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char UpdatePage[] = "/cfu_tandrel.php";

quint32 nowSeconds()
{
    return quint32(QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
}

} // namespace

// Builds the window and its helpers and connects them; reading the settings and making the stored
// jobs waits for init(), which can refuse to start. The objects made with a null parent are
// deleted by hand in the destructor, while tray icon and tray menu go with the window.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), trayIcon(new QSystemTrayIcon(this)),
      trayMenu(new QMenu(this)), aboutDialog(new AboutDialog(nullptr)),
      optionsDialog(new OptionsDialog(nullptr)), helpDialog(new HelpDialog(nullptr)), usb(new USB(nullptr)),
      powerManagement(new AdvancedPowerManagement(nullptr)), eulaDialog(new EulaDialog(nullptr)),
      docking(new Docking(this, nullptr)), versionManager(new VersionManager(nullptr)), updateTimer(this)
{
    // The icons live in a static library; naming them keeps them linked.
    Q_INIT_RESOURCE(icons);
    ui->setupUi(this);
    // The view does not own its delegate; the list as parent sees to its deletion.
    ui->listWidget->setItemDelegate(new AnimatedItemDelegate(ui->listWidget));

    // Signals queued between threads copy their arguments through the meta-type system, so the
    // types have to be registered before init() makes the first job.
    registerSyncTypes();
    qRegisterMetaType<FileEntryList>("FileEntryList");
    qRegisterMetaType<FolderEntryList>("FolderEntryList");
    qRegisterMetaType<QSystemTrayIcon::MessageIcon>("QSystemTrayIcon::MessageIcon");

    connect(optionsDialog, &OptionsDialog::displayHelp, helpDialog, &HelpDialog::onDisplayHelp);
    connect(optionsDialog, &OptionsDialog::languageChanged, this, &MainWindow::onLanguageChanged);
    connect(aboutDialog, &AboutDialog::displayHelp, helpDialog, &HelpDialog::onDisplayHelp);
    connect(powerManagement, &AdvancedPowerManagement::powerChanged, this,
            [this](APMState state) { suspended = state == APMState::Suspend; });

    trayMenu->addAction(ui->actionExit);
    trayIcon->setIcon(QIcon(QStringLiteral(":/res/tandrel.png")));
    trayIcon->setToolTip(QStringLiteral("Tandrel"));
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setVisible(true);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onSystrayActivated);

    // The program ends through Exit or by closing this window (closeEvent),
    // never because the last visible window closed: while this one is hidden
    // in the tray that would be any message box.
    QApplication::setQuitOnLastWindowClosed(false);

    settingsRetry.setObjectName(QStringLiteral("settingsRetry"));
    connect(&settingsRetry, &QTimer::timeout, this, [this] {
        // Quiet, since a box for each failed try would come up again with the next tick. Once the
        // end has begun this timer leaves the file alone.
        if (!shuttingDown)
            saveSettings(true);
    });

    jobThreadRetry.setObjectName(QStringLiteral("jobThreadRetry"));
    connect(&jobThreadRetry, &QTimer::timeout, this, &MainWindow::retryJobThreads);

    updateTimer.setObjectName(QStringLiteral("updateTimer"));
    // Fires once per start: init() starts it with what is left of the period, and the check itself
    // starts it again with the full period.
    updateTimer.setSingleShot(true);
    connect(&updateTimer, &QTimer::timeout, this, &MainWindow::onVersionCheckForUpdates);
}

// Ends the jobs first and then deletes the objects without a parent. init() may have returned
// before instance or settings were made; deleting a null pointer does nothing.
MainWindow::~MainWindow()
{
    stopAllJobs();
    // Only now may another instance start: no job thread can write any more.
    delete instance;
    delete shutdownProgress;
    delete ui;
    delete versionManager;
    delete docking;
    delete eulaDialog;
    delete powerManagement;
    delete usb;
    delete helpDialog;
    delete optionsDialog;
    delete aboutDialog;
    delete settings;
}

// Takes the process's own arguments; the other overload accepts a list whose first element is the
// program name, as the parser skips that one.
bool MainWindow::init()
{
    return init(QCoreApplication::arguments());
}

MainWindow::CommandLine MainWindow::parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::applicationName());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption resetOption({QStringLiteral("reset"), QStringLiteral("r")},
                                         tr("Reset all settings"));
    const QCommandLineOption debugOption({QStringLiteral("debug"), QStringLiteral("d")},
                                         tr("Show Debug Info"));
    parser.addOption(resetOption);
    parser.addOption(debugOption);
    // Help, version and an unknown option are answered here and end the process.
    parser.process(arguments);
    CommandLine options;
    options.reset = parser.isSet(resetOption);
    options.debug = parser.isSet(debugOption);
    return options;
}

// Removes the whole data folder for --reset, after two possible refusals: a path that does not
// look like the application's own, and a folder whose lock another instance holds. True means that
// the folder is gone.
bool MainWindow::resetDataFolder()
{
    // Worked out here because init() sets dataPath after the reset branch has returned.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    LOG_DEBUG << "resetting settings" << folder;
    if (!isOwnDataFolder(folder)) {
        LOG_ERROR << "reset refused: not the application's data folder" << folder;
        return false;
    }
    // The running instance would write its settings and state files again.
    if (QFileInfo::exists(folder)) {
        SingleInstance running(folder);
        if (!running.acquire()) {
            LOG_ERROR << "reset refused: Tandrel is running (its lock file is" << running.lockFilePath()
                      << "); end it first";
            return false;
        }
    }
    // A failed removal counts as done when the folder no longer exists.
    if (!FileUtils::remove(folder) && QFileInfo::exists(folder)) {
        LOG_ERROR << "reset: the data folder could not be removed completely" << folder;
        return false;
    }
    return true;
}

// Runs the start-up steps in a fixed order and returns whether the window is to be shown. The lock
// is settled before the settings are read, and the settings are read before the agreement, the
// update timer and the jobs, which depend on them. Boxes opened once terminationSignals is
// connected run an event loop in which an end can be requested, so shuttingDown is tested after
// them.
bool MainWindow::init(const QStringList &arguments)
{
    const CommandLine options = parseCommandLine(arguments);

    // Comes before the reset so that the messages of resetDataFolder() can reach the chosen file.
    // Cancelling the file dialog gives an empty name and leaves logging as it was.
    if (options.debug) {
        const QString logFile =
            QFileDialog::getSaveFileName(this, tr("Select the location for the Logfile"),
                                         QDir::currentPath() + QStringLiteral("/debug.log"),
                                         QStringLiteral("*.log"), nullptr, QFileDialog::DontConfirmOverwrite);
        if (!logFile.isEmpty()) {
            Logger::setLevel(1);
            Logger::setLogFile(logFile);
            Logger::openLogFile();
            Logger::LogPlatformInfo();
        }
    }

    if (options.reset) {
        resetDataFolder();
        return false;
    }

    LOG_INFO.noquote() << QGuiApplication::applicationDisplayName()
                       << "version:" << QCoreApplication::applicationVersion()
                       << "Builddate:" << AboutDialog::buildDate();
    LOG_INFO.noquote() << "Qt library version: " << qVersion();
    LOG_INFO.noquote() << "OpenSSL version:" << OpenSSL_version(OPENSSL_VERSION);

    dataPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // An empty path would put the settings at /config.dat, and a relative one would move with the
    // working directory.
    if (dataPath.isEmpty() || QDir::isRelativePath(dataPath)) {
        LOG_FATAL << "no data folder available" << dataPath;
        QMessageBox::critical(this, QCoreApplication::applicationName(),
                              tr("The folder for the application's data could not be determined."));
        return false;
    }
    FileUtils::mkPath(dataPath);
    // Gives access to the owner alone. Neither this result nor that of mkPath() is tested here:
    // tellDataFolderProblem() tries the folder later.
    QFile::setPermissions(dataPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    configPath = dataPath + QStringLiteral("/config.dat");

    // A second start shows the running instance and ends before it reads or
    // writes anything.
    delete instance;
    instance = new SingleInstance(dataPath);
    if (!instance->acquire()) {
        // Two starts at one instant (a double click): the first holds the
        // lock a moment before it answers, so the later one asks again for
        // a while before it says anything.
        const SingleInstance::Answer answer = instance->reachRunning(StartAnswerWaitMs);
        if (answer == SingleInstance::Answer::Activated) {
            LOG_INFO << "Tandrel is running already; its window is brought forward";
            return false;
        }
        // An instance that is ending frees the lock within its bound; this
        // start would be lost if it gave up now.
        if (answer == SingleInstance::Answer::Closing) {
            LOG_INFO << "the running instance is ending; waiting for it";
            // The margin comes on top of the other instance's whole bound, so one that uses all of
            // it still has time to free the lock.
            if (!instance->acquireWhenFree(ShutdownBoundMs + ShutdownWaitMarginMs)) {
                QMessageBox::information(this, QCoreApplication::applicationName(),
                                         tr("Tandrel is still closing. Start it again in a moment."));
                return false;
            }
        } else if (answer == SingleInstance::Answer::NoAnswer) {
            LOG_ERROR << "the instance lock is held and nobody answers" << instance->lockFilePath();
            qint64 pid = 0;
            const SingleInstance::Holder holder = instance->lockHolder(&pid);
            QString text;
            // Only a lock whose process is gone is worth removing by hand;
            // one of a running process would let two instances run.
            if (holder == SingleInstance::Holder::Gone)
                text =
                    tr("Tandrel seems to be running already, but it does not answer. Its lock file %1 names "
                       "a process that no longer runs: remove the file and start Tandrel again.")
                        .arg(QDir::toNativeSeparators(instance->lockFilePath()));
            else if (holder == SingleInstance::Holder::Running)
                text =
                    tr("Tandrel is running already (process %1), but it does not answer. Wait a moment and "
                       "start it again; if it still does not answer, end that process first.")
                        .arg(pid);
            else
                text = tr("Tandrel seems to be running already, but it does not answer. Wait a moment and "
                          "start it again.");
            QMessageBox::information(this, QCoreApplication::applicationName(), text);
            return false;
        }
    }
    // A logout or Ctrl+C ends the program as Exit does, also while a box of
    // the start-up waits for an answer.
    delete terminationSignals;
    terminationSignals = new TerminationSignals(this);
    connect(terminationSignals, &TerminationSignals::terminationRequested, this, &MainWindow::beginShutdown);
    tellDataFolderProblem();
    if (shuttingDown)
        return false;
    // Connected before the agreement is shown, so that a second start made meanwhile can bring it
    // to the front.
    connect(instance, &SingleInstance::activationRequested, this, [this] {
        if (shuttingDown)
            return;
        // Until start-up has finished the window has no jobs and does
        // nothing; what waits for the user then is the agreement.
        if (!started) {
            if (eulaDialog->isVisible()) {
                eulaDialog->raise();
                eulaDialog->activateWindow();
            }
            return;
        }
        docking->restore();
    });
    delete settings;
    settings = new Settings(configPath);
    settings->read();

    if (!settings->value(QStringLiteral("eulaAccepted"), false).toBool()) {
        if (eulaDialog->exec() != QDialog::Accepted || shuttingDown)
            return false;
        settings->setValue(QStringLiteral("eulaAccepted"), true);
    }

    configureUpdateChecker();
    // The stored time is 0 before the first check, which makes the delay 0. The result is in
    // seconds, the timer takes milliseconds.
    const qint64 delay =
        firstUpdateCheckDelay(settings->value(QStringLiteral("checkVersion"), 0u).toUInt(), nowSeconds());
    updateTimer.start(int(delay * 1000));

    loadSettings();
    ui->actionDelete->setEnabled(!engines.isEmpty());
    started = true;
    // An end asked for while a box of the start-up was open has run (or
    // waits for the jobs made before it): no window comes after it.
    return !shuttingDown;
}

// Returns an empty string for a folder that takes a file, otherwise a readable reason. Permissions
// are not looked up but tried out: for a missing folder by making one, for an existing one by
// writing a small file.
QString MainWindow::folderProblem(const QString &folder)
{
    if (!QFileInfo(folder).isDir()) {
        // The deepest part of the path that exists says why: a file where a
        // folder should be, or a folder that refuses a new one.
        QString existing = QDir::cleanPath(folder);
        QString missing;
        // For /a/b/c with just /a there, the loop goes through /a/b/c and /a/b and stops at
        // existing = /a, missing = /a/b. The second condition ends it at the root, whose parent
        // path is itself.
        while (!QFileInfo::exists(existing) && existing != QFileInfo(existing).path()) {
            missing = existing;
            existing = QFileInfo(existing).path();
        }
        if (!QFileInfo(existing).isDir())
            return tr("%1 is not a folder").arg(QDir::toNativeSeparators(existing));
        // Tried for the sake of errno, which gives the system's reason, such as a refused
        // permission. Mode 0700 matches the permissions init() sets.
        if (!missing.isEmpty() && ::mkdir(QFile::encodeName(missing).constData(), 0700) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        return tr("it could not be made");
    }
    // A full disk or a read-only one takes no file at all.
    QTemporaryFile probe(folder + QStringLiteral("/.write-test-XXXXXX"));
    // The byte may sit in the file's buffer after write(), so a full disk can show up as late as
    // flush(). The file is removed when probe goes out of scope.
    if (!probe.open() || probe.write("x", 1) != 1 || !probe.flush())
        return probe.errorString();
    return QString();
}

// Warns about an unwritable folder, a missing lock file or both in one box, and lets the start go
// on. Needs dataPath, configPath and instance to be set.
void MainWindow::tellDataFolderProblem()
{
    const QString problem = folderProblem(dataPath);
    if (problem.isEmpty() && !instance->startedWithoutLock())
        return;
    QString text;
    if (!problem.isEmpty()) {
        LOG_ERROR << "the data folder cannot be written:" << dataPath << problem;
        text = tr("Tandrel cannot keep its settings: the folder %1 cannot be written (%2).")
                   .arg(QDir::toNativeSeparators(dataPath), problem) +
               QLatin1Char('\n') +
               tr("The settings file %1 cannot be saved, so jobs and changes made now are lost when Tandrel "
                  "ends.")
                   .arg(QDir::toNativeSeparators(configPath));
    }
    if (instance->startedWithoutLock()) {
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += tr("Tandrel could not create its lock file %1. No other Tandrel answered, so this one starts "
                   "without it.")
                    .arg(QDir::toNativeSeparators(instance->lockFilePath()));
    }
    QMessageBox::warning(this, QCoreApplication::applicationName(), text);
}

// Guards the removal in resetDataFolder(): the path must be absolute, must end in the organisation
// and application names, and must not lie directly below the root or the home folder. With home
// /home/u and no organisation name, /home/u/App passes the name tests but is refused at the last
// line, because its parent is the home folder.
bool MainWindow::isOwnDataFolder(const QString &folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return false;
    // Cleaned first: fileName() of a path with a trailing slash is empty, and a ".." would hide
    // the real folder.
    const QString clean = QDir::cleanPath(folder);
    if (clean == QDir::rootPath() || clean == QDir::cleanPath(QDir::homePath()))
        return false;
    // The toolkit's location ends in the organisation and application names.
    const QString application = QCoreApplication::applicationName();
    const QString organisation = QCoreApplication::organizationName();
    if (application.isEmpty() || QFileInfo(clean).fileName() != application)
        return false;
    const QString parent = QFileInfo(clean).path();
    if (!organisation.isEmpty() && QFileInfo(parent).fileName() != organisation)
        return false;
    return parent != QDir::rootPath() && QDir::cleanPath(parent) != QDir::cleanPath(QDir::homePath());
}

// Seconds until the first check of this run. A check 1000 seconds ago leaves UpdateCheckPeriod -
// 1000, one longer ago than the period gives 0, and a stored time in the future, as after the
// clock was set back, is held to one period.
qint64 MainWindow::firstUpdateCheckDelay(quint32 lastCheck, quint32 now)
{
    // Widened to 64 bits, as an unsigned 32-bit difference would wrap for an overdue check.
    const qint64 due = qint64(lastCheck) + UpdateCheckPeriod;
    return qBound<qint64>(0, due - qint64(now), UpdateCheckPeriod);
}

void MainWindow::configureUpdateChecker()
{
    // Installation settings, kept apart from the user's settings file: the
    // update service's host (empty: no checks), the certificate patterns and
    // an extra certificate authority to trust.
    QSettings installation(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
    const QString host = installation.value(QStringLiteral("update/host")).toString().trimmed();
    versionManager->setUrl(
        host.isEmpty() ? QString() : QStringLiteral("https://") + host + QString::fromLatin1(UpdatePage));
    // The default applies when the key is absent; a key present with an empty value is passed on
    // as it is.
    versionManager->setServerNamePattern(
        installation
            .value(QStringLiteral("update/serverNamePattern"),
                   QString::fromLatin1(VersionManager::DefaultServerNamePattern))
            .toString());
    versionManager->setOrganizationPattern(
        installation
            .value(QStringLiteral("update/organizationPattern"),
                   QString::fromLatin1(VersionManager::DefaultOrganizationPattern))
            .toString());
    const QString caFile = installation.value(QStringLiteral("update/caFile")).toString();
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (authorities.isEmpty())
            LOG_WARNING << "no certificate authority found in" << caFile;
        versionManager->addCaCertificates(authorities);
    }
    versionManager->addParameter(QStringLiteral("ver"), QCoreApplication::applicationVersion());
    // Keeps a repeated init() from connecting twice, which would open two boxes for one result. Qt
    // supports this for member functions but not for lambdas.
    connect(versionManager, &VersionManager::versionCheckComplete, this, &MainWindow::onVersionCheckComplete,
            Qt::UniqueConnection);
    connect(versionManager, &VersionManager::versionCheckFailed, this, &MainWindow::onVersionCheckFailed,
            Qt::UniqueConnection);
}

// Turns the stored list into jobs in two stages: the records are checked and their options opened
// into storedJobs, then jobs are made at once up to JobsBeforeShowing and the rest from
// storedJobTimer. The language and the UPnP choice follow.
void MainWindow::loadSettings()
{
    const SyncEntryList stored = settings->value(QStringLiteral("synclist")).value<SyncEntryList>();
    QStringList changed;
    QStringList refused;
    QSet<QUuid> storedIds;
    for (SyncEntry entry : stored) {
        // A damaged record can hold values no editor lets the user set: a
        // version count that fills the destination with trash folders, a
        // trigger or a kind that does not exist.
        const JobRecord::StoredReading reading = JobRecord::readStored(entry);
        if (!reading.refusal.isEmpty()) {
            LOG_ERROR << "stored job" << entry.name << "not loaded:" << reading.refusal;
            refused << tr("\"%1\" was not loaded: %2.").arg(entry.name, reading.refusal);
            continue;
        }
        if (!reading.changes.isEmpty()) {
            LOG_WARNING << "stored job" << entry.name
                        << "held values the job page cannot set:" << reading.changes;
            changed << tr("\"%1\": %2.").arg(entry.name, reading.changes.join(QStringLiteral("; ")));
        }
        QMap<int, QVariant> source;
        QMap<int, QVariant> destination;
        // The id passed here has to be the one protectOptions() used for the block. When opening
        // fails, the entry keeps its options as read, and the flags travel on with it in
        // storedJobs.
        const bool sourceOpened = ProtectedStorage::unprotect(entry.sourceProtectedOptions, source, entry.id);
        const bool destinationOpened =
            ProtectedStorage::unprotect(entry.destinationProtectedOptions, destination, entry.id);
        if (sourceOpened)
            entry.sourceOptions = source;
        if (destinationOpened)
            entry.destinationOptions = destination;
        // Two records with one id would be two engines on one state file.
        if (storedIds.contains(entry.id)) {
            LOG_WARNING << "stored job" << entry.name << "skipped: its id" << entry.id << "is already in use";
            continue;
        }
        storedIds.insert(entry.id);
        storedJobs.append({entry, sourceOpened, destinationOpened});
    }
    // The jobs of the first screenful are there when the window shows; the
    // others follow from the event loop, the window already on screen.
    while (!storedJobs.isEmpty() && engines.size() < JobsBeforeShowing)
        addStoredJob(storedJobs.takeFirst());
    if (ui->listWidget->count() > 0)
        ui->listWidget->setCurrentRow(ui->listWidget->count() - 1);
    rowShownFirst = ui->listWidget->currentRow();
    if (!storedJobs.isEmpty()) {
        connect(&storedJobTimer, &QTimer::timeout, this, &MainWindow::addStoredJobs, Qt::UniqueConnection);
        // An interval of 0 fires each time the event loop has dealt with the waiting events, so
        // painting and input go on between the jobs.
        storedJobTimer.start(0);
    }
    // The box runs an event loop, so storedJobTimer can add jobs while it is open.
    tellStoredJobProblems(changed, refused);

    const QString language = settings->value(QStringLiteral("language"), QString()).toString();
    optionsDialog->setLanguage(language);
    installTranslator(language);
    optionsDialog->setUpnpEnabled(settings->value(QStringLiteral("upnp"), true).toBool());
}

// Puts both kinds of problem into one box, parted by an empty line. The file is copied aside for
// refused jobs but not for changed ones, which stay in the list.
void MainWindow::tellStoredJobProblems(const QStringList &changed, const QStringList &refused)
{
    if (changed.isEmpty() && refused.isEmpty())
        return;
    QStringList parts;
    if (!changed.isEmpty())
        parts << tr("These stored jobs held values that the job page cannot set; they were changed to the "
                    "nearest ones it can:") +
                     QLatin1Char('\n') + changed.join(QLatin1Char('\n'));
    if (!refused.isEmpty()) {
        // What is left out goes from the file with the next change; a copy
        // keeps it.
        const QString copy = settings->keepCopy();
        parts << refused.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                     (copy.isEmpty()
                          ? tr("The settings file could not be copied aside, so it is not replaced "
                               "until the problem is solved.")
                          : tr("The settings file as it was is kept as %1.")
                                .arg(QDir::toNativeSeparators(copy)));
    }
    QMessageBox::warning(this, tr("Stored jobs"), parts.join(QStringLiteral("\n\n")));
}

// Fills block with the protected form of options. A block in kept is written back unchanged while
// the job has no options, because protecting an empty map would replace what was stored; once
// options exist, they win and the kept block is dropped.
bool MainWindow::protectOptions(const QUuid &id, const QMap<int, QVariant> &options, QByteArray &block,
                                QMap<QUuid, QByteArray> &kept)
{
    const auto it = kept.constFind(id);
    if (it != kept.constEnd() && options.isEmpty()) {
        block = *it;
        return true;
    }
    // A separate buffer leaves block and kept untouched when protecting fails.
    QByteArray fresh;
    if (!ProtectedStorage::protect(options, fresh, id))
        return false;
    block = fresh;
    kept.remove(id);
    return true;
}

void MainWindow::onSaveSettings()
{
    saveSettings();
}

void MainWindow::saveSettings()
{
    saveSettings(false);
}

// Collects the jobs, made or still waiting, protects the options of the made ones and writes the
// file. It is all or nothing: a single job whose options cannot be protected stops the write, and
// the file stays as it was. quiet leaves out the message boxes; failures are still recorded for
// the retry.
void MainWindow::saveSettings(bool quiet)
{
    SyncEntryList list;
    QStringList failed;
    // The stored jobs not made yet go back as they were read.
    for (const StoredJob &job : qAsConst(storedJobs))
        list << job.entry;
    for (SyncEngine *engine : qAsConst(engines)) {
        SyncEntry entry = engine->entry();
        // Both sides are protected before the test, so a failure of one does not skip the other,
        // and the loop goes on so that the message can name all the failed jobs.
        const bool source =
            protectOptions(entry.id, entry.sourceOptions, entry.sourceProtectedOptions, keptSourceBlocks);
        const bool destination = protectOptions(entry.id, entry.destinationOptions,
                                                entry.destinationProtectedOptions, keptDestinationBlocks);
        if (!source || !destination)
            failed << entry.name;
        list << entry;
    }
    if (!failed.isEmpty()) {
        LOG_ERROR << "settings not saved: the options of" << failed << "could not be protected";
        unsavedError =
            tr("the options of these jobs could not be protected: %1").arg(failed.join(QStringLiteral(", ")));
        // Comes before the box, whose event loop lets the retry timer run while it is open.
        keepTryingToSave();
        if (!quiet)
            QMessageBox::critical(this, tr("Error writing settings file"),
                                  tr("The settings were not saved, because the options of these jobs could "
                                     "not be protected: %1")
                                          .arg(failed.join(QStringLiteral(", "))) +
                                      QLatin1Char('\n') + tr("The settings file was left as it was.") +
                                      QLatin1Char('\n') + unsavedChangesText());
        return;
    }
    // Waiting and made jobs sit in separate lists; sorting by id makes the file, and so the order
    // in which the next start loads them, independent of that.
    std::sort(list.begin(), list.end(), [](const SyncEntry &a, const SyncEntry &b) { return a.id < b.id; });
    settings->setValue(QStringLiteral("synclist"), QVariant::fromValue(list));
    writeSettings(quiet);
}

// Writes what settings holds and keeps the unsaved state in step: success clears the flag and the
// error and stops the retry timer, failure sets them and starts it. Returns whether the file was
// written.
bool MainWindow::writeSettings(bool quiet)
{
    if (settings->write() == 0) {
        if (settingsUnsaved) {
            LOG_INFO << "the settings are saved again";
            statusBar()->showMessage(tr("The settings are saved again."), 5000);
        }
        settingsUnsaved = false;
        unsavedError.clear();
        settingsRetry.stop();
        return true;
    }
    // Kept in a member because settingsKeptForTheEnd() shows it later; a protection failure in
    // saveSettings() sets the same member.
    unsavedError = settings->lastError();
    keepTryingToSave();
    if (!quiet)
        QMessageBox::critical(
            this, tr("Error writing settings file"),
            tr("The settings file %1 could not be written.").arg(QDir::toNativeSeparators(configPath)) +
                QLatin1Char('\n') + tr("The error was: %1").arg(settings->lastError()) + QLatin1Char('\n') +
                tr("The settings file was left as it was.") + QLatin1Char('\n') + unsavedChangesText());
    return false;
}

QString MainWindow::unsavedChangesText()
{
    return tr("The change is kept while Tandrel runs and is saved as soon as the file can be written: "
              "Tandrel tries again every minute, with the next change and when it ends. If it still cannot "
              "be saved then, Tandrel asks before the change is lost.");
}

void MainWindow::keepTryingToSave()
{
    settingsUnsaved = true;
    // A running timer is left alone: starting it anew on each failure would put the next try off
    // again and again.
    if (!settingsRetry.isActive())
        settingsRetry.start(SettingsRetryMs);
}

// Last chance to save before the program ends. True lets the end go on: nothing was unsaved, the
// save worked, the user gave the changes up, or an end was already under way. False means keep
// running.
bool MainWindow::settingsKeptForTheEnd()
{
    if (!settingsUnsaved || !settings)
        return true;
    for (;;) {
        saveSettings(true);
        if (!settingsUnsaved)
            return true;
        QMessageBox question(
            QMessageBox::Warning, tr("Settings not saved"),
            tr("The settings file %1 still cannot be written (%2).")
                    .arg(QDir::toNativeSeparators(configPath), unsavedError) +
                QStringLiteral("\n\n") +
                tr("If Tandrel ends now, the changes made since the settings were last saved are lost: jobs "
                   "added, changed or deleted, and the options chosen."),
            QMessageBox::Retry | QMessageBox::Discard | QMessageBox::Cancel, this);
        question.setTextFormat(Qt::PlainText);
        question.button(QMessageBox::Discard)->setText(tr("End without saving"));
        question.button(QMessageBox::Cancel)->setText(tr("Keep running"));
        question.setDefaultButton(QMessageBox::Retry);
        const int answer = question.exec();
        // An end asked for meanwhile (a logout) does not wait for the answer.
        if (shuttingDown || answer == QMessageBox::Discard) {
            LOG_WARNING << "ending with unsaved settings:" << unsavedError;
            return true;
        }
        // Cancel leaves here, and closing the box counts as Cancel. Retry goes round the loop and
        // saves again.
        if (answer != QMessageBox::Retry)
            return false;
    }
}

// Loads the translation for a language name, or for the system's locale when the name is empty.
// When no file matches, nothing is installed and the texts stay in the source language.
void MainWindow::installTranslator(const QString &language)
{
    // The translations live in a static library; naming them keeps them linked.
    Q_INIT_RESOURCE(languages);
    const QLocale locale = language.isEmpty() ? QLocale::system() : QLocale(language);
    // Qt tries shorter names as well, so a locale of de_AT can be served by a file for de.
    if (translator.load(locale, QStringLiteral("tandrel"), QStringLiteral("_"),
                        QStringLiteral(":/languages"))) {
        LOG_DEBUG << "language" << locale.name() << "succesfully loaded";
        // Installing sends a LanguageChange event, on which AboutDialog and HelpDialog set their
        // texts anew.
        QApplication::installTranslator(&translator);
    }
    QApplication::setLayoutDirection(language.left(2) == QLatin1String("ar") ? Qt::RightToLeft
                                                                             : Qt::LeftToRight);
}

// Swaps the translation at run time and stores the choice. The one translator object is used
// again, so it is taken out before load() replaces its contents.
void MainWindow::onLanguageChanged(QString language)
{
    if (!translator.isEmpty()) {
        LOG_DEBUG << "removing old translator";
        QApplication::removeTranslator(&translator);
    }
    installTranslator(language);
    settings->setValue(QStringLiteral("language"), language);
    writeSettings();
    // Looked up after the swap, so a translation just installed already applies to this message.
    statusBar()->showMessage(
        tr("Language changed to %1")
            .arg(language.isEmpty() ? tr("System Default") : QLocale(language).nativeLanguageName()),
        2000);
}

void MainWindow::onUpnpChanged(bool value)
{
    settings->setValue(QStringLiteral("upnp"), value);
    writeSettings();
    statusBar()->showMessage(tr("UPnP changed to %1").arg(value ? tr("enabled") : tr("disabled")), 2000);
}

// A check asked for by the user. Its time is recorded like that of a timed one, which moves the
// first check of the next start; the running updateTimer is not touched.
void MainWindow::on_actionCheckForUpdates_triggered()
{
    if (!versionManager->isConfigured()) {
        auto *box = new QMessageBox(QMessageBox::Information, tr("Check for Updates"),
                                    tr("No update service is configured for this installation, so "
                                       "Tandrel cannot look for a newer version."),
                                    QMessageBox::Ok, this);
        // show() returns at once and no pointer is kept, so the box deletes itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
        return;
    }
    versionManager->checkVersion(false);
    recordUpdateCheck();
}

void MainWindow::onVersionCheckForUpdates()
{
    // Without a service nothing is sent; the time is recorded all the same,
    // so the schedule (and an accepted agreement) reaches the file.
    if (versionManager->isConfigured())
        versionManager->checkVersion(true);
    recordUpdateCheck();
    // The product has to fit an int: a period up to 2147483 seconds, a little under 25 days, does.
    updateTimer.start(int(UpdateCheckPeriod * 1000));
}

void MainWindow::recordUpdateCheck()
{
    settings->setValue(QStringLiteral("checkVersion"), nowSeconds());
    // The time of a check is not worth replacing a file that could not be
    // read; it goes out with the user's next change.
    if (!settings->readFailed())
        writeSettings();
}

void MainWindow::onVersionCheckComplete(bool updateAvailable, QString url, QString version,
                                        QString releaseNote)
{
    // With the window minimised a new version is told through the tray and no box opens; the
    // answer that there is none still opens one.
    if (isMinimized() && updateAvailable) {
        trayIcon->showMessage(QStringLiteral("Tandrel"), tr("There is a new version available"),
                              QSystemTrayIcon::Information, 10000);
        return;
    }
    // The reply's values are escaped and only an https address becomes a link.
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowTitle(updateAvailable ? tr("New version available") : tr("Check for Updates"));
    box->setIcon(QMessageBox::Information);
    box->setModal(false);
    box->setTextFormat(Qt::RichText);
    box->setText(updateAvailable ? VersionManager::updateMessageHtml(url, version, releaseNote)
                                 : tr("This is the latest version of this product."));
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    box->show();
}

// Shows the failure without blocking the window. msg is set as plain text, so that markup in it
// stays visible as characters instead of being rendered.
void MainWindow::onVersionCheckFailed(QString msg)
{
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowTitle(tr("Error while checking for updates"));
    box->setIcon(QMessageBox::Warning);
    box->setModal(false);
    box->setTextFormat(Qt::PlainText);
    box->setText(msg);
    box->show();
}
