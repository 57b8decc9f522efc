#pragma once
// The page of one sync job in the main window's page stack: the Summary tab
// with the engine's reports and the deletion questions, the Settings tab that
// edits the page's own copy of the job record until Apply sends it, the
// Details tab with the detail log, and the invitation code of a peer job.
// GUI thread; created, filled (setEntry) and wired by the main window, owned
// by its page stack. The engine reaches the report slots through queued
// connections and hears back through the page's signals; the page never waits
// for it.
//
// The code is split by topic: TabContentWidget.cpp (construction, language),
// TabContentWidgetReports.cpp (reports, notices, deletion questions),
// TabContentWidgetEditing.cpp (filling, field slots, Browse, Apply) and
// TabContentWidgetInvitation.cpp (QR code, drag and prepared mail).

#include "core/DeleteRequest.h"
#include "core/SyncEntry.h"

#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

namespace Ui {
class TabContentWidget;
}
class QStackedWidget;
class ScheduleEditor;

class TabContentWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TabContentWidget(QWidget *parent = nullptr);
    ~TabContentWidget() override;

    // Fills the page from the record; called once, right after construction.
    void setEntry(SyncEntry e);
    // The page's copy of the record with every edit so far (not yet applied).
    const SyncEntry &currentEntry() const { return entry; }
    // The deletion requests waiting for an answer, oldest (the shown one) first.
    const QList<DeleteRequest> &pendingPrompts() const { return promptList; }

    // Shortens a path to about limit characters by replacing middle sections
    // with "...", keeping the first and the last sections readable.
    static QString elidePath(const QString &path, int limit);

    // Lines kept in the detail log; older lines are dropped first.
    static constexpr int MaxDetailLines = 5000;

signals:
    void onApply_clicked(SyncEntry settings);
    void onStart_clicked();
    void onStop_clicked();
    void answerDelete(DeleteRequest request);
    // Answers of one run in one call: "All" on the queue, and the later
    // proposals it allows.
    void answerDeletes(QList<DeleteRequest> requests);
    void changeIcon(QString icon, QString overlay);
    void displayHelp(QString section);

public slots:
    void onProgress_changed(int value);
    void onSendProgress_changed(int value);
    void onReceiveProgress_changed(int value);
    void onStateChanged(int state);
    void onPrintDetail(QString txt);
    void onLastSyncChanged(QString txt);
    void onProcessstepChanged(QString txt);
    void onFilesOnSrcChanged(int count);
    void onFilesOnDstChanged(int count);
    void onFilesToCopyChanged(int count);
    void onFilesToDelChanged(int count);
    void onUserRequest(int i, QString txt);
    void onPromptDelete(DeleteRequest info);
    // The proposals of one pass; after "All" they go back in one call.
    void onPromptDeletes(QList<DeleteRequest> requests);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private slots:
    void on_btnStartStop_clicked();
    void on_btnAllow_clicked();
    void on_btnDeny_clicked();
    void on_btnAll_clicked();

    void on_leName_textChanged(const QString &text);
    void on_leSource_textChanged(const QString &text);
    void on_leSource_editingFinished();
    void on_leDestination_textChanged(const QString &text);
    void on_leVaultPath_textChanged(const QString &path);
    void on_leBroker_textChanged(const QString &text);
    void on_leId_textChanged(const QString &text);
    void on_leKey_textChanged(const QString &text);
    void on_leServername_textChanged(const QString &smbServer);
    void on_leSharename_textChanged(const QString &smbShare);
    void on_leUsername_textChanged(const QString &smbUser);
    void on_lePassword_textChanged(const QString &smbPassword);
    void on_leVaultPassword_textChanged(const QString &vaultPassword);
    void on_cbAllowChangesBackToSource_stateChanged(int state);
    void on_cbKeepVersionsOnSource_stateChanged(int state);
    void on_sbSourceVersions_valueChanged(int value);
    void on_cbAllowDeletionsOnDestination_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_SMB_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_Cloud_stateChanged(int state);
    void on_cbKeepVersionsOnDestination_stateChanged(int state);
    void on_sbDestinationVersions_valueChanged(int value);
    void on_cbExcludePaterns_stateChanged(int state);
    void on_leExcludePatherns_textChanged(const QString &text);
    void on_cbExcludeFilesAndFolders_stateChanged(int state);
    void on_rbAutomatic_toggled(bool value);

    void on_btnSource_clicked();
    void on_btnDestination_clicked();
    void on_btnVaultSelect_clicked();
    void on_btnSourceVersionControl_clicked();
    void on_btnDestVersionControl_clicked();
    void on_btnApply_clicked();
    void on_btnHelp_clicked();

private:
    void showNextPrompt();
    void answerFirstPrompt(int skip);
    void sendAllowedLater();
    // Forgets the queued questions and "Allow all", and clears the notice
    // area and the list icon's warning.
    void dropQuestions();
    // Drops the queued questions, and the answers "Allow all" has yet to
    // send, that the applied record takes the ground from (deletions on
    // their side no longer asked about, their path left out now); a
    // withdrawn permission or new exclusions also end "Allow all". Against
    // appliedEntry, before it takes the new record.
    void dropWithdrawnQuestions();
    bool refuseWhileRunning();
    void updateControls();
    void updateTreeEnabled();
    void showSmbDestination();
    void showDestinationPath();
    void setTreeRoot(const QString &path);
    static void fitToCurrentPage(QStackedWidget *stack);

    // Apply's checks; each returns false when the user is told to fix the
    // record or declines to go on.
    bool checkApplicable();
    bool checkFlashDrivePath();
    bool offerMissingDestination();
    bool confirmScheduleWarnings();
    bool confirmBaselineReset();

    QByteArray invitationCode() const;
    void updateInvitationCode();

    Ui::TabContentWidget *ui;
    SyncEntry entry;
    ScheduleEditor *schedule = nullptr; // child of the page, writes into entry
    QList<DeleteRequest> promptList;
    // The questions of promptList by path, kind and side, with the newest
    // proposal's generation: a repeat is found without walking the list.
    QHash<QString, quint64> promptIndex;
    bool allowAll = false;
    // Proposals that "All" allowed as they came, sent together once the
    // event loop is through with those at hand.
    QList<DeleteRequest> allowedLater;
    // (-1, -1): no press on the invitation code to follow.
    QPoint dragStartPosition;

    // The record as last filled or applied: Apply compares the locations with
    // it to tell the user when the job starts over with a new baseline.
    SyncEntry appliedEntry;
    // Whether the notice area shows the first queued question; a notice can
    // take the area over, and the question comes back when the area clears
    // or the next question arrives.
    bool promptShown = false;
    // The engine's last reported state (EngineState); a restore waits while
    // a pass runs.
    int engineState = 0;
};
