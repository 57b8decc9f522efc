#pragma once
// The engine of one sync job. The main window creates it on the GUI thread,
// moves it to the job's own thread and starts that thread; from then on
// everything it does runs there, driven by the thread's event loop: start-up,
// the 1000 ms heartbeat with its availability and trigger tests, the passes,
// the answers to deletion prompts. The GUI thread talks to it only through
// queued signals, plus the two locked reads entry() and sourcePath().
//
// The engine owns its copy of the job record, the two folder-state databases,
// the heartbeat timer and the state-file path. It is deleted on its thread
// when the thread finishes.
//
// Topics by file: SyncEngine.cpp (life, heartbeat, triggers, availability,
// settings), SyncEngineCompare.cpp (dispatch and comparison),
// SyncEngineDirectPass.cpp (local folder and flash drive),
// SyncEngineDeletion.cpp (deletion answers), SyncEngineBaseline.cpp (the
// baseline kept between passes and its state file), SyncEngineRemote.cpp
// (dispatch to the remote kinds), SyncEngineRemotePass.cpp (the pass of the
// SMB, vault and cloud destinations), SyncEngineSmbPass.cpp (SMB share),
// SyncEngineVaultPass.cpp (vault), SyncEngineCloudPass.cpp (cloud account),
// SyncEngineNetworkPass.cpp and SyncEngineOrders.cpp (peer link),
// SyncEngineAutomatic.cpp (the change reports of automatic jobs),
// SyncEngineSides.cpp (either side by destination kind, for those reports).

#include "core/DeleteRequest.h"
#include "core/Folder.h"
#include "core/SyncEntry.h"
#include "vault/VaultAPI.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUuid>

#include <atomic>
#include <functional>
#include <sys/types.h>

class CloudStorageConnection;
class Network;
class QTimer;
class SMBConnection;
class VaultFileUtils;

class SyncEngine : public QObject
{
    Q_OBJECT

public:
    explicit SyncEngine(SyncEntry entry, QObject *parent = nullptr);
    ~SyncEngine() override;

    // Locked reads for the GUI thread.
    QString sourcePath() const;
    SyncEntry entry() const;

    // Both sides can be used now. A side whose root is empty or relative, whose
    // device changed since the last completed pass, or that lists empty while
    // the baseline holds entries is not available; unavailableReason() says why.
    bool processCheckAvailability();
    QString unavailableReason() const { return unavailableWhy; }

    // A due moment of the job's interval or schedule fell since the previous
    // call (at most one answer true per call).
    bool ShouldSync();
    // Whether a moment in (from, to] is due for the record's trigger, with
    // reference the base of the Interval trigger (seconds since 1970).
    static bool isDueBetween(const SyncEntry &entry, uint reference, uint from, uint to);
    // The hour of the day (0-23) that a record's hour and AM/PM choice stand for.
    static int scheduledHour(int hour, int amPm);

    // The end of the job (program exit or the job deleted): the running pass
    // stops at its next check and no later pass starts. Unlike the abort flag,
    // which every pass clears as it begins, this mark is never cleared. Safe to
    // call from any thread.
    void requestStop();

    int engineState() const { return state; }
    const Folder &sourceDatabase() const { return sourceFolder; }
    const Folder *destinationDatabase() const { return destinationFolder; }
    QString stateFile() const { return stateFilePath; }

    // The destination connections of SMB and vault jobs, replaced together
    // with the destination database; null for other kinds.
    SMBConnection *smbConnection = nullptr;
    VaultHandle vaultHandle = nullptr;
    VaultFileUtils *vaultFileUtils = nullptr;
    // Builds the SMB connection and its database; both replace the old pair together.
    void connectToSmbShare();
    // Opens the vault and installs its database and file operations.
    bool connectToCoffrex();

    // The destination connections of cloud and peer-link jobs
    // (SyncEngineCloudPass.cpp, SyncEngineNetworkPass.cpp); null for other kinds.
    QSharedPointer<CloudStorageConnection> cloudConnection;
    Network *network = nullptr;
    // Peer-link messages: the tree data a member sends to the master browser
    // and the orders it gets back. Reading refuses anything that does not
    // read back whole (false).
    static QByteArray writeTreeData(const FileEntryList &files, const FolderEntryList &folders);
    static bool readTreeData(const QByteArray &data, FileEntryList &files, FolderEntryList &folders);
    static QByteArray writeOrders(const QList<QStringList> &lists);
    static bool readOrders(const QByteArray &data, QList<QStringList> &lists);

    // The ten work lists as the last comparison filled them (before the pass
    // took entries off them); for the benchmark and tests.
    QHash<QString, int> lastComparisonCounts() const { return comparisonCounts; }

    // Compares two databases into the ten work lists; touches no disk.
    void folderCompare(Folder *source, Folder *destination);

    QStringList filesToCopyToSource;
    QStringList filesToCopyToDestination;
    QStringList filesToDeleteOnSource;
    QStringList filesToDeleteOnDestination;
    QStringList conflictsToMarkOnSource;
    QStringList conflictsToMarkOnDestination;
    QStringList foldersToMakeOnSource;
    QStringList foldersToMakeOnDestination;
    QStringList foldersToDeleteOnSource;
    QStringList foldersToDeleteOnDestination;

    // Fault knob for tests: a copy into one of these absolute target paths
    // ends with the given copy result (FileUtils::CopyResult) without
    // touching the disk. Empty in normal runs.
    static void setFailingCopyTargetsForTesting(const QHash<QString, int> &targetResults);

signals:
    void progress_changed(int value);
    void sendprogress_changed(int value);
    void receiveprogress_changed(int value);
    void state_changed(int state);
    void print_detail(QString txt);
    void lastsync_changed(QString txt);
    void processstep_changed(QString txt);
    void filesonsrc_changed(int count);
    void filesondst_changed(int count);
    void filestocopy_changed(int count);
    void filestodel_changed(int count);
    void userrequest(int type, QString txt);
    void saveSettings();
    void info(QString txt);
    void systrayMessage(QString title, QString message, QSystemTrayIcon::MessageIcon icon);
    void promptDelete(DeleteRequest request);
    void destFolderChanged(FileEntryList files, FolderEntryList folders);
    // A deletion that would leave the side's root was refused; the GUI thread
    // shows a critical box with this title and text. The engine does not wait.
    void illegalDeleteNotice(QString title, QString text);
    // The deletion answers queued so far are carried out and the state file
    // is written (or nothing needed writing).
    void deletionsSettled();
    // A pass ended; state is Idle or Stopped. For tests and the benchmark.
    void passFinished(int state);

public slots:
    void onStart_clicked();
    void onStop_clicked();
    void onAnswerDelete(DeleteRequest request);
    void onSettings_changed(SyncEntry e);
    void onStarted();
    void onFinished();
    void onPowerChanged(APMState state);
    void on_dstFolderChanged(FileEntryList files, FolderEntryList folders);
    void on_treedataAvailable(QByteArray data);
    void on_treedataRequest(QUuid addr, QByteArray data);
    void on_sendFileBegin(QString filename, qlonglong size);
    void on_sendFileUpdate(int progress);
    void on_sendFileCompleted(QString filename, qlonglong size);
    void on_receiveFileBegin(QString filename, qlonglong size);
    void on_receiveFileUpdate(int progress);
    void on_receiveFileCompleted(QString filename, qlonglong size);
    void on_abortReceived();
    void on_finishedReceived();

private slots:
    void on_srcFolderChanged(FileEntryList files, FolderEntryList folders);
    void onNewFileReceived(QString filename);
    void onNewFolderReceived(QString foldername);
    void onDelFileReceived(QString filename);
    void onDelFolderReceived(QString foldername);
    void onMarkFileReceived(QString filename);
    void on_Heartbeat();
    void on_Info(QString txt);
    void getInSync();
    void flushState();

private:
    struct CopyFailure
    {
        QString path;
        bool toDestination;
    };

    // Passes, one per destination kind.
    void getInSyncDirect();
    void getInSyncNetwork();
    void getInSyncSMBShare();
    void getInSyncCloudStorage();
    void getInSyncCoffrex();

    // Availability of the destination by kind; sets unavailableWhy when false.
    bool destinationAvailable();
    bool remoteDestinationAvailable();
    // A deletion answer carried out now, never held for a running cloud
    // request (onAnswerDelete holds the answers that arrive meanwhile).
    void answerDelete(const DeleteRequest &request);
    // Deletion on a destination that is not a local folder.
    void answerRemoteDelete(const DeleteRequest &request);
    bool localRootUsable(const QString &root, bool isSource, const Folder &baseline);

    // SMB and vault destinations (SyncEngineSmbPass.cpp, SyncEngineVaultPass.cpp):
    // availability with reconnection at a modest rate, conflict renames,
    // deletion answers and the vault's end.
    bool smbDestinationAvailable();
    bool vaultDestinationAvailable();
    void answerSmbDelete(const DeleteRequest &request);
    void answerVaultDelete(const DeleteRequest &request);
    void closeVault();
    void installDestination(Folder *database);
    // The pass of the SMB, vault and cloud destinations
    // (SyncEngineRemotePass.cpp) and the steps of its kinds.
    void runRemotePass();
    void abortRemotePass();
    bool destinationReadWhole() const;
    // A destination path as the pass shows it in its lines.
    QString destinationShown(const QString &relPath) const;
    bool markRemoteConflict(const QString &relPath);
    void reportCopyFailure(const QString &relPath, bool toDestination, int result);
    void failFolder(const QString &relPath, bool onDestination);
    bool proposeRemoteDeletions();
    void endRemotePass();
    void abortVaultPass();
    // The end of every deletion answer (SyncEngineDeletion.cpp).
    void forgetDeletedEntry(const DeleteRequest &request);
    void reportFailedDelete(const QString &what);
    // Heartbeats left before the next attempt to reach an unreachable share
    // or to open a vault that would not open.
    int reconnectCountdown = 0;

    // Cloud destinations (SyncEngineCloudPass.cpp): the connection and its
    // database, availability, deletion answers. Answers and new settings that
    // arrive while a cloud pass waits for a request are held until it ends.
    void startCloudConnection();
    bool cloudDestinationAvailable();
    void answerCloudDelete(const DeleteRequest &request);
    bool cloudRequestMayWait() const;
    bool deferWhileCloudPassRuns(const DeleteRequest &request);
    bool deferWhileCloudPassRuns(const SyncEntry &entry);
    void endCloudPass(bool aborted);
    // Carries out the deletion answers and the settings held meanwhile.
    void runDeferredRequests();
    QList<DeleteRequest> deferredAnswers;
    QList<SyncEntry> deferredSettings;

    // Peer links (SyncEngineNetworkPass.cpp): start and restart of the link,
    // the combined progress, and the guard for paths a member sent.
    void startNetwork();
    void connectNetwork();
    void restartNetwork();
    void reportProgress();
    QString peerPath(const QString &relPath) const;

    // Direct pass helpers.
    void beginPass();
    void compareForPass();
    bool markConflict(bool onDestination, const QString &relPath);
    int copyFile(const QString &relPath, bool toDestination, QString &folderSeen);
    void recordCopy(const QString &relPath, bool toDestination);
    // Copies every file of the list; false when the pass was aborted.
    bool copyAll(QStringList &list, bool toDestination);
    void abortPass();

    // Baseline: prepares the databases from the state file, reconciles the
    // tables at the end of a pass, and writes the file.
    void loadBaseline(Folder &folder, bool reportDamage);
    void dropBaseline();
    void finishBaseline();
    bool writeBaseline();
    void scheduleStateWrite();
    void recordDevices();
    void setupDestinationFolder(const SyncEntry &e, const QString &root);
    QSet<QString> folderSets(const QStringList &list) const;
    // The user's patterns only while the record's switch is on; the reserved
    // names stay excluded by the databases whatever it says.
    QSet<QString> patternSet(const SyncEntry &e) const;

    // Automatic jobs (SyncEngineAutomatic.cpp): the heartbeat's rescans with
    // change reports, and the reports carried over to the other side.
    void automaticRescan();
    void automaticHeartbeat();
    void sendReportToPeers(const FileEntryList &files, const FolderEntryList &folders);
    // Set while the heartbeat's rescans or a report run (see AutomaticBusy).
    bool automaticBusy = false;
    void automaticSideLost(const QString &why);
    bool reportSidesReadable(bool fromSource, bool withDeletions);
    bool destinationIsLocal() const;
    void applyReport(const FileEntryList &files, const FolderEntryList &folders, bool fromSource);
    void applyReportedDeletion(const QString &relPath, bool isFolder, bool fromSource,
                               const QDateTime &modified, qint64 size);
    void applyReportedFolder(const QString &relPath, bool fromSource);
    void applyReportedFile(const QString &relPath, bool fromSource);
    void automaticFailed(const QString &relPath, bool fromSource, const QString &what);
    class AutomaticState *automatic = nullptr;

    // One side of an automatic job as the reports see it: the source folder,
    // or the destination of its kind (a local folder or a share).
    struct SideLook
    {
        enum Presence
        {
            Absent,
            Present,
            Unknown // the side could not say (a share that stopped answering)
        };
        Presence presence = Absent;
        bool isDir = false;
        qint64 size = 0;
        QDateTime modified;
    };
    SideLook lookOnSide(bool onDestination, const QString &relPath);
    bool makeFolderOnSide(bool onDestination, const QString &relPath);
    // Renames the file to a fresh conflict name on its side; the name
    // taken, relative to the side's root, goes into conflict.
    bool conflictRenameOnSide(bool onDestination, const QString &relPath, QString *conflict);
    // Copies the file to the other side, replacing what stands there only
    // once the copy is complete, and records it in the receiving database.
    // A copy result (FileUtils::CopyResult).
    int carryFile(const QString &relPath, bool toDestination);
    // The side's root lists nothing, or (for a share) cannot be listed.
    bool sideListsEmpty(bool onDestination);
    // Records the entry as it now stands in the side's database.
    void recordOnSide(bool onDestination, const QString &relPath, bool isFolder, int state = Unchanged);
    // Fetches a file into the source folder through fetch (given the path to
    // write, it returns a copy result). With versions kept on the source the
    // copy goes to a temporary name, and the old file moves into the trash
    // only once it is complete.
    int downloadIntoSource(const QString &relPath, const std::function<int(const QString &)> &fetch,
                           QString *error);
    // SMB transfers (SyncEngineSmbPass.cpp); the upload records the share's file.
    int uploadToShare(const QString &relPath);
    int downloadFromShare(const QString &relPath, QString *error);

    // What the last deletion answer did; the automatic reports retry only
    // the removals that failed.
    enum DeleteOutcome
    {
        DeleteDone,
        DeleteRefused, // the entry changed, or is not what was asked for
        DeleteFailed
    };
    DeleteOutcome lastDeleteOutcome = DeleteDone;

    // Deletion helpers.
    bool holdsUnsyncedEntries(const Folder &side, const QString &absoluteFolder,
                              const QString &relFolder) const;

    static QString withSlash(const QString &path);
    static uint timeT(const QDateTime &time);

    SyncEntry syncEntry;
    mutable QMutex entryMutex;
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> stopMark{false};
    bool unavailable = true;
    QString unavailableWhy;
    QTimer *heartbeatTimer = nullptr;
    uint referenceTime = 0;
    uint lastTriggerCheck = 0;
    int sendProgress = 0;
    int receiveProgress = 0;
    QString sourceRoot;
    QString destinationRoot;
    int state = 0;
    QString stateFilePath;
    Folder sourceFolder;
    Folder *destinationFolder = nullptr;

    // What a pass needs beyond the work lists: paths whose copy failed (kept
    // out of the new baseline), paths whose deletion is pending, denied or
    // left to the user (kept in it).
    QVector<CopyFailure> copyFailures;
    QSet<QString> keptFiles;
    QSet<QString> keptFolders;
    // Folders deleted by answers; the entries below them leave the tables
    // with the next state write.
    QSet<QString> removedFolders;
    bool stateWritesBlocked = false;
    QHash<QString, int> comparisonCounts;
    bool stateWriteQueued = false;
    // The tables differ from the state file on disk.
    bool baselineChanged = false;
    QString pendingNotice;
    // Devices of the two roots at the end of the last completed pass.
    dev_t sourceDevice = 0;
    dev_t destinationDevice = 0;
    bool devicesKnown = false;
};
