#pragma once
// The application's one main window and the owner of everything that lives as
// long as the program runs: the settings store, the dialogs, the tray icon,
// the flash-drive table, the power notifications, the update checker and the
// jobs. Every job is a list row, a page, an engine and a thread, created
// together by addEntry; the engine lives on the job's thread and talks to the
// window, its page and its row only through queued signals.
//
// GUI thread only; constructed without a parent by main(), which calls init()
// before showing it. The code is split by topic: MainWindow.cpp (construction,
// start-up, settings, language, update check), MainWindowJobs.cpp (the job
// table, engines and threads, deletion, the end of the threads) and
// MainWindowActions.cpp (actions, tray, window events) and
// MainWindowShutdown.cpp (the end of the program and its bound).

#include "core/SyncEntry.h"

#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QUuid>

#include <functional>

namespace Ui {
class MainWindow;
}

class AboutDialog;
class AdvancedPowerManagement;
class Docking;
class EulaDialog;
class HelpDialog;
class OptionsDialog;
class QListWidgetItem;
class QProgressDialog;
class TerminationSignals;
class QMenu;
class QThread;
class Settings;
class SingleInstance;
class SyncEngine;
class USB;
class VersionManager;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    // Stops every job thread and waits for it before anything it uses goes.
    ~MainWindow() override;

    // The start-up sequence over the process's command line; false means the
    // program must end without showing the window.
    bool init();
    bool init(const QStringList &arguments);
    // The end of the program has begun and waits for job threads: the event
    // loop must run until they have ended, whether the window showed or not
    // (an end asked for while a start-up box was open).
    bool endInProgress() const { return shuttingDown && !shutdownDone; }

    struct CommandLine
    {
        bool reset = false;
        bool debug = false;
    };
    // Parses the program's options; help, version and an unknown option are
    // answered on the console and end the process, before any window exists.
    static CommandLine parseCommandLine(const QStringList &arguments);
    // Removes the data folder with the settings and every state file; refused
    // (false) while an instance of the program runs on it.
    static bool resetDataFolder();

    // Reset removes a folder tree: only the application's own data folder
    // qualifies, never an empty path, the root or the home folder.
    static bool isOwnDataFolder(const QString &folder);
    // Seconds until the first automatic update check: seven days after the
    // last one, at once when that has passed, never more than seven days
    // (a last check "in the future" after the clock was set back).
    static qint64 firstUpdateCheckDelay(quint32 lastCheck, quint32 now);

    static constexpr qint64 UpdateCheckPeriod = 604800; // seconds
    // The longest the program waits for its job threads once asked to end,
    // and when it names the ones it waits for.
    static constexpr int ShutdownBoundMs = 10000;
    static constexpr int ShutdownNoticeMs = 1000;
    // How much longer than the bound a new start waits for an ending instance.
    static constexpr int ShutdownWaitMarginMs = 5000;
    // How long a new start asks an instance that holds the lock but does not
    // answer yet (it may be starting) before it tells the user.
    static constexpr int StartAnswerWaitMs = 5000;
    // Stored jobs made before the window shows (a screenful of the list); the
    // others are made while it shows, a slice of this many milliseconds at a
    // time.
    static constexpr int JobsBeforeShowing = 10;
    // How often settings that could not be written are tried again.
    static constexpr int SettingsRetryMs = 60000;
    static constexpr int StoredJobSliceMs = 50;
    // How often a job whose thread the system refused (a task limit) tries
    // to start it again.
    static constexpr int JobThreadRetryMs = 3000;

    // The engines' current records in job-id order, the order they are saved in.
    SyncEntryList entries() const;
    // The job table, for tests: a job's engine, and its thread (also that of
    // a deleted job, until the window goes).
    SyncEngine *engine(const QUuid &id) const { return engines.value(id); }
    QThread *jobThread(const QUuid &id) const { return threads.value(id); }
    AdvancedPowerManagement *powerNotifications() const { return powerManagement; }

    // The path of a job's state file in the data folder.
    QString stateFilePath(const QUuid &id) const;

signals:
    void syncAll();

public slots:
    void onSaveSettings();
    void onNewEntry(SyncEntry e);
    void onLanguageChanged(QString language);
    void onUpnpChanged(bool value);
    void onSystrayMessage(QString title, QString message, QSystemTrayIcon::MessageIcon icon);

private slots:
    void on_listWidget_currentRowChanged(int row);
    void on_listWidget_itemDoubleClicked(QListWidgetItem *listWidgetItem);
    void on_actionAbout_triggered();
    void on_actionHelp_triggered();
    void on_actionOptions_triggered();
    void on_actionSync_triggered();
    void on_actionAdd_triggered();
    void on_actionDelete_triggered();
    void on_actionExit_triggered();
    void on_actionCheckForUpdates_triggered();
    void onVersionCheckForUpdates();
    void onSystrayActivated(QSystemTrayIcon::ActivationReason actReason);
    void onVersionCheckComplete(bool updateAvailable, QString url, QString version, QString releaseNote);
    void onVersionCheckFailed(QString msg);
    // An engine refused a deletion outside its side's root.
    void onIllegalDeleteNotice(QString title, QString text);

protected:
    void changeEvent(QEvent *event) override;
    // Once the end has begun, a window that shows (a box a job or a late
    // reply asks for, or one that code left waiting behind a box) is hidden
    // again: only the notice of what the end waits for may show.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void loadSettings();
    // Why the folder cannot take the settings file, or an empty text.
    static QString folderProblem(const QString &folder);
    // Says at start-up that the settings cannot be kept (naming the file and
    // the folder) or that this instance runs without its lock.
    void tellDataFolderProblem();
    // One notice for the stored jobs that were changed or left out at load.
    void tellStoredJobProblems(const QStringList &changed, const QStringList &refused);
    void saveSettings();
    // False (and nothing created) for a job whose id is already in use.
    // makeCurrent shows the new job's row and page.
    bool addEntry(const SyncEntry &entry, bool makeCurrent = true);
    // A stored job as loadSettings read it, its options opened or not.
    struct StoredJob
    {
        SyncEntry entry;
        bool sourceOpened;
        bool destinationOpened;
    };
    void addStoredJob(const StoredJob &job);
    // Makes the next stored jobs, for a slice of the event loop's time.
    void addStoredJobs();
    void delEntry(int row);
    void stopAllJobs();
    // Starts a job's thread; false when the system refused it (a task limit),
    // the job then waiting for retryJobThreads.
    bool startJobThread(const QUuid &id);
    void retryJobThreads();
    // The page of a job in the list, or null.
    QWidget *pageOf(const QUuid &id) const;
    // The end of the program (MainWindowShutdown.cpp).
    void beginShutdown();
    void checkShutdown();
    void showShutdownNotice();
    void onShutdownBound();
    QStringList runningJobs() const;
    void removeStateFile(const QUuid &id);
    void installTranslator(const QString &language);
    void configureUpdateChecker();
    void recordUpdateCheck();
    // Writes the settings file; a failure is shown (unless quiet) and the
    // old file stays. The changes it could not write are tried again every
    // SettingsRetryMs, with the next change and at the end.
    bool writeSettings(bool quiet = false);
    void saveSettings(bool quiet);
    void keepTryingToSave();
    static QString unsavedChangesText();
    // Before an end the user asked for: saves what could not be saved, and
    // when it still cannot be, asks whether to end all the same; false when
    // the user keeps the program running.
    bool settingsKeptForTheEnd();
    bool protectOptions(const QUuid &id, const QMap<int, QVariant> &options, QByteArray &block,
                        QMap<QUuid, QByteArray> &kept);

    Ui::MainWindow *ui;
    QTranslator translator;
    QSystemTrayIcon *trayIcon;
    QMenu *trayMenu;
    QString dataPath;
    QString configPath;
    Settings *settings = nullptr;
    // The job table, keyed by SyncEntry::id. An engine leaves it when its job
    // is deleted; a thread stays until the destructor has waited for it.
    QMap<QUuid, SyncEngine *> engines;
    QMap<QUuid, QThread *> threads;
    AboutDialog *aboutDialog;
    OptionsDialog *optionsDialog;
    HelpDialog *helpDialog;
    USB *usb;
    AdvancedPowerManagement *powerManagement;
    EulaDialog *eulaDialog;
    Docking *docking;
    VersionManager *versionManager;
    QTimer updateTimer;
    // The settings in memory hold changes the file does not (its last write
    // failed, for the reason in unsavedError); settingsRetry tries again.
    bool settingsUnsaved = false;
    QString unsavedError;
    QTimer settingsRetry;
    // The lock that keeps a second instance out; null until init.
    SingleInstance *instance = nullptr;
    bool shuttingDown = false;
    // Every job thread has ended and the event loop was told to end.
    bool shutdownDone = false;
    // init() has gone through: the agreement is accepted and the stored jobs
    // are loaded (the first of them made, the others on their way).
    bool started = false;
    QTimer shutdownPoll;
    QTimer shutdownNotice;
    QTimer shutdownTimer;
    // Says what the end waits for where no notification area exists.
    QProgressDialog *shutdownProgress = nullptr;
    TerminationSignals *terminationSignals = nullptr;
    // Deleted jobs whose thread has not finished yet: their state file goes
    // once no pass can write it again.
    QSet<QUuid> pendingStateRemovals;
    // Jobs whose thread the system refused: nothing of theirs has run, and
    // jobThreadRetry tries their threads again until they run.
    QSet<QUuid> jobsWithoutThread;
    QTimer jobThreadRetry;
    // Stored option blocks that could not be unprotected at start (a missing
    // or locked key): saved back unchanged until the job's options are
    // entered again, so the empty map in memory never replaces them.
    QMap<QUuid, QByteArray> keptSourceBlocks;
    // Stored jobs read but not made yet, in stored order, and the timer that
    // makes them once the window shows; the row made current before then.
    QList<StoredJob> storedJobs;
    QTimer storedJobTimer;
    int rowShownFirst = -1;
    // "Sync All" came while stored jobs were still to be made: each of them
    // starts a pass as it is made.
    bool syncAllPending = false;
    // The last power event was a suspend: a job made now is told of it.
    bool suspended = false;
    QMap<QUuid, QByteArray> keptDestinationBlocks;
};
