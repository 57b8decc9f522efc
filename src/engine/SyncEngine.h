#pragma once
// The engine of one sync job. The main window creates it on the GUI thread,
// moves it to the job's own thread and starts that thread; from then on
// everything it does runs there, driven by the thread's event loop: start-up,
// the 1000 ms heartbeat with its availability and trigger tests, the passes,
// the answers to deletion prompts. The GUI thread talks to it only through
// queued signals, plus the two locked reads entry() and sourcePath().
//
// The engine owns its copy of the job record, the source database, the two
// sides of the job (DestinationSide: the source folder, and the destination
// of the job's kind with its connection and database), the automatic
// reports, the heartbeat timer and the state-file path. It is deleted on its
// thread when the thread finishes.
//
// Topics by file: SyncEngine.cpp (life, heartbeat, triggers, availability,
// settings), SyncEngineCompare.cpp (dispatch and comparison), SyncEnginePass.cpp
// (the one pass of every kind but the peer link, over the two sides),
// SyncEngineTransfers.cpp (conflict renames and copies of that pass),
// SyncEngineDeletion.cpp (deletion answers, and the answers held while a
// request waits), SyncEngineBaseline.cpp (the baseline kept between passes
// and its state file), SyncEngineNetworkPass.cpp and SyncEngineOrders.cpp
// (peer link). The change reports of automatic jobs are a class of their own
// (AutomaticReports.h); the kinds' differences live in their sides
// (DestinationSide.h); when a trigger is due, in Schedule.h.

#include "core/DeleteRequest.h"
#include "core/Folder.h"
#include "core/StateJournal.h"
#include "core/SyncEntry.h"
#include "engine/CopyRun.h"
#include "engine/DestinationSide.h"
#include "engine/NoticeType.h"
#include "engine/PassState.h"
#include "engine/PeerVersions.h"
#include "engine/Schedule.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class AutomaticReports;
class LocalSide;
class Network;
class QTimer;

class SyncEngine : public QObject
{
    Q_OBJECT

public:
    explicit SyncEngine(SyncEntry entry, QObject *parent = nullptr);
    ~SyncEngine() override;

    // Locked reads for the GUI thread.
    QString sourcePath() const;
    SyncEntry entry() const;

    // Makes the destination side in place of makeDestinationSide (a test's
    // side that injects faults). Before the engine starts.
    void setDestinationSideFactory(DestinationSideFactory factory) { sideFactory = std::move(factory); }

    // Both sides can be used now: each side's emptiness and identity check
    // (DestinationSide::available); unavailableReason() says why not.
    // fromHeartbeat: the heartbeat asks, and a side that reconnects may do
    // so at a modest rate.
    bool processCheckAvailability(bool fromHeartbeat = false);
    QString unavailableReason() const { return unavailableWhy; }

    // A due moment of the job's interval or schedule fell since the previous
    // call (at most one answer true per call), and no pass runs.
    bool ShouldSync();
    // The clocks the schedule reads in place of the machine's (a test's);
    // the schedule starts over from the clock's present, as at creation.
    // On the job's thread, or before it starts.
    void setScheduleClock(std::shared_ptr<ScheduleClock> clock) { schedule.setClock(std::move(clock)); }

    // The end of the job (program exit or the job deleted): the running pass
    // stops at its next check and no later pass starts. Unlike the abort flag,
    // which every pass clears as it begins, this mark is never cleared. Safe to
    // call from any thread.
    void requestStop();

    // Whether the job's settings ask about deletions on that side: on the
    // source only for a two-way job, on the destination where the job allows
    // them (a local folder or a flash drive is asked about every one whatever
    // that switch says, as its pass asks). Any thread.
    static bool deletionsAsked(const SyncEntry &entry, bool onDestination);
    // The requests, in their order, that the job's settings let be carried
    // out: their side is still asked about (deletionsAsked) and their path is
    // one the job still carries. An answer is held to the settings at hand
    // when it arrives, not to those it was asked under; the page drops the
    // questions an Apply takes the ground from. Any thread.
    static QList<DeleteRequest> allowedAnswers(const SyncEntry &entry, const QList<DeleteRequest> &requests);

    int engineState() const { return state; }
    const Folder &sourceDatabase() const { return sourceFolder; }
    const Folder *destinationDatabase() const { return destinationFolder; }
    // The destination side; null before the engine started or for a kind
    // this build does not know.
    const DestinationSide *destinationSide() const { return side.get(); }
    QString stateFile() const { return stateFilePath; }

    // Peer-link messages: the tree data a member sends to the master browser
    // and the orders it gets back. Reading refuses anything that does not
    // read back whole (false).
    static QByteArray writeTreeData(const FileEntryList &files, const FolderEntryList &folders);
    static bool readTreeData(const QByteArray &data, FileEntryList &files, FolderEntryList &folders);
    static QByteArray writeOrders(const QList<QStringList> &lists);
    static bool readOrders(const QByteArray &data, QList<QStringList> &lists);

    // The ten work lists as the last comparison filled them (before the pass
    // took entries off them), less the paths the pass left out (names a side
    // cannot hold, names that differ only in case), which are counted apart;
    // for the benchmark and tests.
    QHash<QString, int> lastComparisonCounts() const { return comparisonCounts; }
    int lastLeftOutCount() const { return leftOutCount; }

    // Where the last pass spent its time (PassTimings); the pass that runs
    // fills it as it goes.
    using PassTimings = ::PassTimings;
    PassTimings lastPassTimings() const { return pass.timings; }

    // When the whole state file is written between passes of an automatic
    // job, whose change reports go into the journal: once the journal holds
    // this many records (in a tree of fewer than eight times as many entries,
    // an eighth of its entries, but at least 256) or bytes since the last
    // whole write, or its oldest record of the state is this old. For tests
    // and the benchmark (records 1: every report writes the whole file); any
    // thread, before the engines start.
    struct StateWriteLimits
    {
        int records = 4096;
        qint64 bytes = qint64(4) << 20;
        qint64 ageMs = 10 * 60 * 1000;
    };
    static void setStateWriteLimits(const StateWriteLimits &limits);

    // Compares two databases into the ten work lists (compareFolders); touches
    // no disk.
    void folderCompare(Folder *source, Folder *destination);

    // What the automatic reports may use of their engine (below).
    class ReportsAccess;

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
    // type: a NoticeType.
    void userrequest(int type, QString txt);
    void saveSettings();
    void info(QString txt);
    void systrayMessage(QString title, QString message, QSystemTrayIcon::MessageIcon icon);
    void promptDelete(DeleteRequest request);
    // The deletions one pass proposes, in their order, in one signal.
    void promptDeletes(QList<DeleteRequest> requests);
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
    // A whole run of answers in one call (the page's "All"): carried out in
    // their order as one run, whose end comes with the last of them.
    void onAnswerDeletes(QList<DeleteRequest> requests);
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
    friend class CopyRun;
    // The sides (SyncEngine.cpp): made when the engine starts and when the
    // job's kind changes; the destination side's database replaces the
    // engine's view of it whenever the side installs one.
    void makeSides();
    void makeDestinationSideOfKind();
    void destinationInstalled(Folder *database, bool withBaseline);
    void connectPeerLink(Network *link);
    Network *peerLink() const { return side ? side->peerLink() : nullptr; }
    DestinationSide &sideOf(bool onDestination) const;
    // The root of a side followed by the path, as the automatic reports and
    // the direct pass's lines name a path.
    QString destinationRoot() const;
    QString fullPath(bool onDestination, const QString &relPath) const;

    // The pass of every kind but the peer link (SyncEnginePass.cpp), in the
    // order conflict copies, new folders, copies both ways, deletion
    // proposals; the side decides how each step is done.
    void runPass();
    void beginPass();
    void scanSides();
    void compareForPass();
    // On a side that ignores case: every path whose name matches another's
    // only when case is ignored leaves the work lists, as does everything
    // below such a folder.
    void leaveOutCaseCollisions();
    // Every path that either side cannot hold (PathGuard::Names), and on a
    // side that shows such names under 8.3 names, every 8.3 name beside one,
    // leaves the work lists; the page names them once.
    void leaveOutNamesNotHeld();
    // Leaves out the copies of files larger than the receiving volume's file
    // system holds (4 GiB on FAT32), named once per version of the file.
    void leaveOutFilesTooLarge();
    // relPath, or one of its folders, is a name one side cannot hold, or an
    // 8.3 name that may stand for one.
    bool notHeld(const QString &relPath) const;
    // Every path below a folder that either side's scan could not read (or
    // left unlisted) leaves the work lists: its entries kept their state,
    // and nothing is copied into it, out of it or deleted below it.
    void leaveOutUnreadFolders();
    // A folder that holds what the job leaves out (exclude list, patterns)
    // is not proposed for deletion: the answer could only be refused, pass
    // after pass. It stays in the baseline, so it is neither made again nor
    // forgotten, and the page says why once.
    void keepFoldersHoldingExcluded();
    // What the last scans of both sides left out, for the page; empty when
    // nothing.
    QString scanNotes() const;
    // Takes every path for which leftOut holds out of the work lists; a copy
    // left out counts as a failed one, a deletion stays in the baseline, a
    // folder to make is forgotten by the side that has it. How many.
    int leaveOut(const std::function<bool(const QString &)> &leftOut);
    // relPath is, or lies below, a folder that the side's last rescan could
    // not read or that its rescans leave unlisted.
    bool inUnreadFolder(const QString &relPath, bool onDestination) const;
    // A name of either table that differs from relPath, or from one of its
    // folders, only in case.
    bool matchesAnotherOnlyInCase(const QString &relPath) const;
    bool makeFolders(bool onDestination);
    bool proposeDeletions();
    void endPass(bool aborted);
    void failFolder(const QString &relPath, bool onDestination);
    void getInSyncNetwork();
    // Peer link (SyncEngineNetworkPass.cpp): a deletion another computer
    // announced, carried out or asked about.
    void receivedDeletion(const DeleteRequest &request);
    // Paths that are a file on one computer and a folder on the other leave
    // the master browser's work lists; the notice for the page when one of
    // them was not named before.
    QString leaveOutTypeClashes(const QString &member);
    // Paths whose file from another member is on its way here leave the
    // master browser's work lists; the member's own edits of them are kept
    // as its conflict copies.
    void leaveOutAwaited(const PeerVersions::View &view);
    // Writes what the members agreed on once the state write asked for
    // before it is made.
    void saveVersionsSoon();

    // Transfers of the pass and the reports (SyncEngineTransfers.cpp).
    bool markConflict(bool onDestination, const QString &relPath);
    // The sender's version of relPath and the receiving drive, as a key of
    // refusedAsTooLarge; empty when the sender's table has no such file.
    QString tooLargeVersion(const QString &relPath, bool toDestination) const;
    // Renames the file on that side to a conflict name free on both sides.
    bool renameToFreeConflictName(bool onDestination, const QString &relPath, QString *conflict,
                                  QString *why = nullptr);
    // Copies every file of the list (CopyRun); false when the pass was
    // aborted.
    bool copyAll(QStringList &list, bool toDestination);
    // The journal's record of a copy (or new folder) of relPath in that
    // direction: what the sender's table holds now.
    StateJournal::Record journalRecord(const QString &relPath, bool toDestination, bool isFolder) const;
    // Adds the records of paths to the journal (not committed); the ticket
    // of each added one, by path, goes to tickets when given.
    void journalIntents(const QStringList &paths, bool toDestination, bool folders,
                        QHash<QString, StateJournal::Ticket> *tickets = nullptr);
    // The version of the sending file the scan saw, for a sender the copy
    // reads through a descriptor (a local tree); invalid otherwise.
    FileUtils::ExpectedSource expectedSender(const QString &relPath, bool toDestination) const;
    // One copy to the other side, replacing what stands there only once the
    // copy is complete.
    FileUtils::CopyResult transfer(DestinationSide::Transfer &t, bool toDestination);
    // The copies of the automatic reports (CopyRun::carry and settle).
    using CarriedCopy = CopyRun::Copy;
    void recordCopy(const QString &relPath, bool toDestination, const DestinationSide::Look &written);
    void reportCopyFailure(const QString &relPath, bool toDestination, FileUtils::CopyResult result);
    // A copy whose source went on moving under every try: the page names
    // the file the first time only (in the pass's notice, or at once with
    // now), until a copy of it ends well (copiedWhole).
    void tellSourceMoving(const QString &relPath, bool toDestination, bool now);
    void copiedWhole(const QString &relPath, bool toDestination);
    // The copy carried a later version of the sender's file than the scan
    // saw (its source moved and it went again): the sender's table names
    // that version, which both sides now hold.
    void takeCarried(const QString &relPath, bool toDestination, const FileUtils::ExpectedSource &carried);

    // Deletion answers (SyncEngineDeletion.cpp). answerDelete carries one out
    // now on the side the request names and says what it did; it never holds
    // an answer back (onAnswerDelete holds those that arrive while a
    // request waits in a nested event loop).
    enum DeleteOutcome
    {
        DeleteDone,
        DeleteRefused, // the entry changed, is not what was asked for, or lies outside the root
        DeleteFailed   // the side could not do it or could not say; worth another try
    };
    DeleteOutcome answerDelete(const DeleteRequest &request);
    // The checks of an answer that need no look at the side: DeleteDone
    // when it may go on.
    DeleteOutcome screenAnswer(const DeleteRequest &request);
    // What the side's check and removal said, reported and recorded.
    DeleteOutcome settleAnswer(const DeleteRequest &request, DestinationSide::PathCheck check,
                               DestinationSide::Removal removal);
    // The file answers requests[indexes] of one side, carried out together
    // by the side and settled in their order; false when a stop ended them.
    bool answerFileDeletes(const QList<DeleteRequest> &requests, const QVector<int> &indexes,
                           const std::function<bool()> &stop);
    void forgetDeletedEntry(const DeleteRequest &request);
    void reportFailedDelete(const QString &what);
    // The answers of one call, or those carried out in one turn of the event
    // loop, are one run: the sides walk each folder once for them, the state
    // is written once after them, and their failures make one notice.
    void openAnswerRun();
    void beginAnswerRun();
    void endAnswerRun();
    bool answerRunOpen = false;
    QStringList answerRunFailures;
    void noteIllegalDelete(const QString &shown);
    // Refused deletions that leave a side's root, for the one notice of a
    // run of answers; the timer ends the run once the answers stop coming.
    QStringList illegalDeletes;
    QTimer *illegalDeleteRun = nullptr;
    bool requestMayWait() const;
    bool holdWhileRequestWaits(const DeleteRequest &request);
    bool holdWhileRequestWaits(const SyncEntry &entry);
    // Carries out the deletion answers and the settings held meanwhile, and
    // then what the answers held: change reports, the state write and a
    // pass, in that order.
    void runDeferredRequests();
    QList<DeleteRequest> deferredAnswers;
    // Answers are being carried out. On a side whose requests wait in nested
    // event loops the thread delivers its other calls meanwhile; a pass, a
    // state write that would say the answers are done, a heartbeat, a change
    // report or another answer would run in the middle of them (a pass
    // proposing again what they are removing, with the next answers nesting
    // deeper), so each is held until they end.
    bool answering = false;
    bool passHeld = false;
    bool stateFlushHeld = false;
    bool answerRunEndHeld = false;
    struct HeldReport
    {
        FileEntryList files;
        FolderEntryList folders;
        bool fromSource = true;
    };
    QList<HeldReport> heldReports;
    bool holdWhileAnswering(const FileEntryList &files, const FolderEntryList &folders, bool fromSource);
    // Counts the baselines the job's folders had (DeleteRequest::generation),
    // from 1.
    quint64 deleteGeneration = 1;
    QList<SyncEntry> deferredSettings;

    // Baseline (SyncEngineBaseline.cpp): prepares the databases from the
    // state file, puts them back after an abort, reconciles the tables at the
    // end of a pass, and writes the file.
    void loadBaseline(Folder &folder, bool reportDamage);
    // Flushes what went into the state journal (StateJournal); false, with
    // the reason in journalError and on the page, when it could not.
    bool commitJournal();
    QString journalError;
    // After a pass's scans: every journal record whose copy or folder stands
    // on the receiving side as recorded becomes part of the baseline, the
    // entries of both sides marked against it; the others are dropped.
    void applyJournal();
    // Has the side keep its changes (DestinationSide::commitChanges); when
    // it cannot, its reason goes to the page (the pass's notice while a pass
    // runs, a notice of its own otherwise) and false comes back.
    bool commitSide(DestinationSide &keeping, bool forReport = false);
    void restoreBaselines();
    void dropBaseline();
    void finishBaseline();
    void keepDestinationChanges();
    bool writeBaseline();
    // Entries below the folders deletion answers removed leave both tables;
    // the source's keys that went are added to files and folders.
    void dropBelowRemovedFolders(QSet<QString> *files, QSet<QString> *folders);
    // A change report begins: the paths it names (and those its deletions
    // forget) are recorded at its end.
    void beginReport(const FileEntryList &files, const FolderEntryList &folders);
    // The report's end: what the source's table (the record of both sides)
    // now holds for each path it touched goes into the journal, flushed,
    // once the sides kept their changes; the whole state file instead when
    // it is due (StateWriteLimits) or the tables owe it more than the
    // report. False when nothing could be saved (the reason is on the page).
    bool recordReport();
    // The whole state file is due for what the journal holds.
    bool wholeStateDue() const;
    // writeBaseline at the end of a pass of the peer link, said on the page when it fails.
    bool savePeerBaseline();
    // Received files as the link placed them, until their newFileReceived.
    struct PlacedFile
    {
        qint64 size = 0;
        qint64 seconds = 0;
        int nsec = 0;
    };
    QHash<QString, PlacedFile> receivedPlaced;
    void scheduleStateWrite();
    void rememberIdentities();

    // Automatic jobs: the heartbeat's rescans with change reports, and the
    // reports carried over to the other side, which reach the engine only
    // through a ReportsAccess.
    AutomaticReports *automatic = nullptr;

    // Peer links (SyncEngineNetworkPass.cpp): the combined progress and the
    // guard for paths a member sent.
    void reportProgress();
    QString peerPath(const QString &relPath) const;

    SyncEntry syncEntry;
    mutable QMutex entryMutex;
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> stopMark{false};
    bool unavailable = true;
    QString unavailableWhy;
    QTimer *heartbeatTimer = nullptr;
    // The interval or schedule, from the engine's creation on.
    Schedule schedule;
    int sendProgress = 0;
    int receiveProgress = 0;
    QString sourceRoot;
    int state = 0;
    QString stateFilePath;
    Folder sourceFolder;
    // The destination side's database, or noDestination while it has none.
    Folder *destinationFolder = nullptr;
    Folder noDestination;
    std::unique_ptr<LocalSide> sourceSide;
    std::unique_ptr<DestinationSide> side;
    DestinationSideFactory sideFactory;

    // What the pass needs beyond the work lists.
    PassState pass;
    // Files named on the page as written all the time ('d' or 's' for the
    // side that receives them, then the path).
    QSet<QString> toldMoving;
    // Paths whose deletion the last pass left pending, denied or to the user:
    // they stay in the baseline, and the automatic reports hold back their
    // deletions until the answers come.
    QSet<QString> keptFiles;
    QSet<QString> keptFolders;
    // Folders deleted by answers; the entries below them leave the tables
    // with the next state write.
    QSet<QString> removedFolders;
    bool stateWritesBlocked = false;
    // Why the last state write failed, for the page.
    QString stateSaveFailure;
    // The copies and folders that passes and reports set out to make since
    // the state file was written and what reports recorded since, and the
    // records of copies read from it that the next pass has yet to look at.
    StateJournal journal;
    QVector<StateJournal::Record> journalToApply;
    QHash<QString, int> comparisonCounts;
    int leftOutCount = 0;
    bool stateWriteQueued = false;
    // The tables differ from the state file on disk.
    bool baselineChanged = false;
    // The tables hold the baseline of an earlier pass (read from the state
    // file or left by a completed pass); a first pass has none.
    bool baselineKnown = false;
    QString pendingNotice;
    // The page's notice of the last pass (PassState::notice). It stays on the
    // page until a pass ends without one.
    QString shownPassNotice;
    bool passNoticeShown = false;
    // The names last reported as differing only in case.
    QStringList caseCollisions;
    // The names leaveOutNamesNotHeld named on the page last.
    QStringList namesNotHeld;
    // The files leaveOutFilesTooLarge named, each with its size and time
    // and the limit it met.
    QSet<QString> filesTooLarge;
    // Copies the receiving file system refused as too large (EFBIG) where
    // its type tells no limit: 'd' or 's' for the receiving side, then the
    // path, to the sender's version and the receiving drive they met
    // (tooLargeVersion). Left out while both stay so.
    QHash<QString, QString> refusedAsTooLarge;
    // The folders ("" at the top) that hold a name one side cannot hold.
    QHash<QString, QStringList> foldersHoldingNotHeld;
    // The folders keepFoldersHoldingExcluded has named on the page.
    QSet<QString> foldersHoldingExcludedShown;
    // Peer link: the received deletions carried out without asking within
    // the last hour (when, on the monotonic clock, and how many files each)
    // and their files in all; the type clashes named on the page; synced
    // files whose conflict mark could not be carried out.
    QList<QPair<qint64, int>> unaskedDeletions;
    int unaskedDeletionFiles = 0;
    QSet<QString> typeClashesShown;
    QSet<QString> unmarkedConflicts;
    // As the master browser: what each member and this computer last
    // agreed on, kept beside the state file. As a member: the paths where a
    // received file met a local edit and both were kept, since its last tree.
    PeerVersions peerVersions;
    QSet<QString> linkConflictsSinceTree;
    // Time spent loading the baseline since the last pass ended.
    qint64 loadSinceLastPass = 0;
    // A report is being applied (beginReport to recordReport); its paths,
    // and whether the tables differed from the record before it.
    bool recordingReport = false;
    bool reportOwesWhole = false;
    QSet<QString> reportFiles;
    QSet<QString> reportFolders;
    // Records the journal holds since the state file was written (copies
    // and state), and of them records of the state; since when (steady
    // clock) there are such.
    int journaledRecords = 0;
    int settledInJournal = 0;
    QElapsedTimer settledSince;
    // The set of whole seconds the state file and the journal keep.
    SecondsSeen recordedSeconds;
    // The state file as the source's last load read it, for the
    // destination's load that follows; dropped once taken and when a pass
    // begins, as a table still shared with it is copied at its first change.
    Folder::StateImage stateImage;
    // The journal as the source's load read it beside that file, and its
    // size then (-1: none kept), for the destination's load that follows.
    struct JournalImage
    {
        QVector<StateJournal::Record> records;
        StateJournal::Seconds seconds;
        bool secondsKnown = false;
        qint64 size = -1;
    };
    JournalImage journalImage;
};

// What the automatic reports (AutomaticReports.h) may do with their engine,
// and no more: the two sides and their databases, the job's record, the
// questions the pass asks of a path, and the steps a report shares with the
// pass (journal, copies, conflict names, deletion answers, baseline). Only
// the engine makes one; it is used on the job's thread.
class SyncEngine::ReportsAccess
{
public:
    using CarriedCopy = SyncEngine::CarriedCopy;
    using DeleteOutcome = SyncEngine::DeleteOutcome;

    // The source's side and database (false) or the destination's (true).
    DestinationSide &sideOf(bool onDestination) const { return engine.sideOf(onDestination); }
    const DestinationSide::Traits &traits() const { return engine.side->traits(); }
    // The destination takes two names that differ only in case for one: by
    // its kind, or a local tree on a volume whose probe folds case.
    bool ignoresCase() const
    {
        return engine.side->traits().ignoresCase ||
               (engine.destinationFolder && engine.destinationFolder->volume.foldsCase);
    }
    Folder &database(bool onDestination) const
    {
        return onDestination ? *engine.destinationFolder : engine.sourceFolder;
    }
    // The record as the job's thread holds it; the GUI thread reads a copy.
    const SyncEntry &record() const { return engine.syncEntry; }
    QString fullPath(bool onDestination, const QString &relPath) const
    {
        return engine.fullPath(onDestination, relPath);
    }
    bool inUnreadFolder(const QString &relPath, bool onDestination) const
    {
        return engine.inUnreadFolder(relPath, onDestination);
    }
    bool matchesAnotherOnlyInCase(const QString &relPath) const
    {
        return engine.matchesAnotherOnlyInCase(relPath);
    }
    // A name the source or the destination cannot hold.
    bool notHeld(const QString &relPath) const { return engine.notHeld(relPath); }
    QString scanNotes() const { return engine.scanNotes(); }
    // The deletion of relPath waits for the user's answer from the last pass.
    bool keptForAnswer(const QString &relPath, bool isFolder) const
    {
        return isFolder ? engine.keptFolders.contains(relPath) : engine.keptFiles.contains(relPath);
    }
    quint64 deleteGeneration() const { return engine.deleteGeneration; }

    // Both sides can be used now (processCheckAvailability at the
    // heartbeat's rate); why not, when not.
    bool available(QString *why) const
    {
        const bool yes = engine.processCheckAvailability(true);
        *why = engine.unavailableWhy;
        return yes;
    }
    bool idle() const { return engine.state == EngineState::Idle; }
    // The job waits (Stopped) for a full pass, which the heartbeat runs once
    // both sides can be read.
    void waitForFullPass() const { engine.state = EngineState::Stopped; }
    // A stop asked for while the job was idle concerns nothing that runs
    // now; only the end of the engine holds for every transfer.
    void clearAbort() const { engine.abortFlag = engine.stopMark.load(); }
    bool aborted() const { return engine.abortFlag; }

    void runDeferredRequests() const { engine.runDeferredRequests(); }
    void restoreBaselines() const { engine.restoreBaselines(); }
    // A report of these entries begins (SyncEngine::beginReport).
    void beginReport(const FileEntryList &files, const FolderEntryList &folders) const
    {
        engine.beginReport(files, folders);
    }
    // The tables became the baseline of both sides for the report's paths:
    // recorded (SyncEngine::recordReport); false when that failed.
    bool saveBaseline() const { return engine.recordReport(); }
    // Names a report's folders and copies in the state journal, committed;
    // the copies' tickets go to tickets. False when the journal could not
    // take them (the reason is on the page): nothing of the report may be
    // copied then.
    bool journalReport(const QStringList &folders, const QStringList &copies, bool toDestination,
                       QHash<QString, StateJournal::Ticket> *tickets) const
    {
        if (engine.stateWritesBlocked)
            return true;
        engine.journalIntents(folders, toDestination, true);
        engine.journalIntents(copies, toDestination, false, tickets);
        if (!engine.commitJournal())
            return false;
        engine.journaledRecords += folders.size() + copies.size();
        return true;
    }
    // One copy of a report (CopyRun::carry); copy.ticket names its record.
    FileUtils::CopyResult carryFile(CarriedCopy &copy, bool toDestination) const
    {
        return CopyRun(engine, toDestination).carry(copy);
    }
    void settleCarried(std::vector<CarriedCopy> &copies, bool toDestination) const
    {
        CopyRun(engine, toDestination).settle(copies);
    }
    // The destination's file at relPath holds the source's bytes (read on
    // both, or the destination's content hash).
    DestinationSide::Answer sameContents(const QString &relPath) const
    {
        return engine.side->sameContents(relPath, engine.fullPath(false, relPath));
    }
    bool renameToFreeConflictName(bool onDestination, const QString &relPath, QString *conflict) const
    {
        return engine.renameToFreeConflictName(onDestination, relPath, conflict);
    }
    DeleteOutcome answerDelete(const DeleteRequest &request) const { return engine.answerDelete(request); }

    // What the page shows.
    void detail(const QString &text) const { emit engine.print_detail(text); }
    // The report's changes are carried and recorded: the job is in step now.
    void inStep() const { emit engine.lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate)); }
    void message(const QString &text) const { emit engine.userrequest(NoticeType::Message, text); }
    void promptDelete(const DeleteRequest &request) const { emit engine.promptDelete(request); }

    // The reports' parent.
    QObject *owner() const { return &engine; }

private:
    friend class SyncEngine;
    explicit ReportsAccess(SyncEngine &engine) : engine(engine) {}
    SyncEngine &engine;
};
