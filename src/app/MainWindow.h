#pragma once
// The application's one main window and the owner of everything that lives as
// long as the program runs: the settings store, the dialogs, the update
// checker and the jobs. init() runs the start-up sequence before the window is
// shown. GUI thread; constructed without a parent by main().

#include "core/SyncEntry.h"

#include <QMainWindow>
#include <QMap>
#include <QTimer>
#include <QTranslator>
#include <QUuid>

namespace Ui {
class MainWindow;
}

class AboutDialog;
class EulaDialog;
class HelpDialog;
class OptionsDialog;
class Settings;
class VersionManager;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The start-up sequence over the process's command line; false means the
    // program must end without showing the window.
    bool init();
    bool init(const QStringList &arguments);

    // Reset removes a folder tree: only the application's own data folder
    // qualifies, never an empty path, the root or the home folder.
    static bool isOwnDataFolder(const QString &folder);
    // Seconds until the first automatic update check: seven days after the
    // last one, at once when that has passed, never more than seven days
    // (a last check "in the future" after the clock was set back).
    static qint64 firstUpdateCheckDelay(quint32 lastCheck, quint32 now);

    static constexpr qint64 UpdateCheckPeriod = 604800; // seconds

    // The current job records in job-id order, the order they are saved in.
    SyncEntryList entries() const { return jobs.values(); }

public slots:
    void onSaveSettings();

private slots:
    void on_actionAbout_triggered();
    void on_actionHelp_triggered();
    void on_actionOptions_triggered();
    void on_actionCheckForUpdates_triggered();
    void onVersionCheckForUpdates();
    void onVersionCheckComplete(bool updateAvailable, QString url, QString version, QString releaseNote);
    void onVersionCheckFailed(QString msg);

private:
    void loadSettings();
    void saveSettings();
    void addEntry(const SyncEntry &entry);
    void installTranslator(const QString &language);
    void configureUpdateChecker();
    void recordUpdateCheck();
    // Writes the settings file; a failure is shown and the old file stays.
    bool writeSettings();
    bool protectOptions(const QUuid &id, const QMap<int, QVariant> &options, QByteArray &block,
                        QMap<QUuid, QByteArray> &kept);

    Ui::MainWindow *ui;
    QTranslator translator;
    QString dataPath;
    QString configPath;
    Settings *settings = nullptr;
    // Job records by id; saved in this (QUuid) order.
    QMap<QUuid, SyncEntry> jobs;
    // Stored option blocks that could not be unprotected at start (a missing
    // or locked key): saved back unchanged until the job's options are
    // entered again, so the empty map in memory never replaces them.
    QMap<QUuid, QByteArray> keptSourceBlocks;
    QMap<QUuid, QByteArray> keptDestinationBlocks;
    AboutDialog *aboutDialog;
    OptionsDialog *optionsDialog;
    HelpDialog *helpDialog;
    EulaDialog *eulaDialog;
    VersionManager *versionManager;
    QTimer updateTimer;
};
