#pragma once
// The new-job wizard: a modal dialog of three pages (locations, exclusions,
// trigger) that builds one SyncEntry field by field as the user edits the
// form, checks the locations when the user leaves the first page, and hands a
// copy of the finished record out through newEntry when Done is pressed. It
// never touches the job list; whoever opens it connects newEntry. It also
// shows a group job's invitation code as a QR code (drag, mail) and takes an
// invitation back from a drop. For a cloud destination it signs the user in
// to Dropbox through its own connection and lets the user pick a folder of
// the account.
//
// GUI thread only; lives for one run of exec() and is owned by its opener.
// The flash-drive table reaches it through USB::driveChanged on the same
// thread; the cloud connection's signals arrive on it too.

#include "core/SyncEntry.h"

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

namespace Ui {
class NewEngineWizard;
}
class CloudStorageConnection;
class ScheduleEditor;
class QLineEdit;
class QUrl;

class NewEngineWizard : public QDialog
{
    Q_OBJECT

public:
    explicit NewEngineWizard(QWidget *parent = nullptr);
    ~NewEngineWizard() override;

    // The record as the form stands now.
    const SyncEntry &record() const { return entry; }

    // Destination entries, by LocationKind, that wizards created from now on
    // offer. A kind is offered once its back end exists; the default is the
    // built-in list. Kinds without a row in the destination table are ignored.
    static QList<int> offeredDestinations();
    static void setOfferedDestinations(const QList<int> &locationKinds);

    // Opens the provider's sign-in page; false when no browser could be
    // started. The default hands the address to the desktop's browser; an
    // empty function restores it.
    using BrowserOpener = std::function<bool(const QUrl &url)>;
    static void setBrowserOpener(BrowserOpener opener);

signals:
    void newEntry(SyncEntry s);
    void displayHelp(QString section);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void changeEvent(QEvent *event) override;

private slots:
    // Record building (NewEngineWizard.cpp).
    void on_leName_textChanged(const QString &text);
    void on_leSource_textChanged(const QString &text);
    void on_leSource_editingFinished();
    void on_leDestination_textChanged(const QString &text);
    void on_leFlashDrive_textChanged(const QString &text);
    void on_leVaultPath_textChanged(const QString &vaultPath);
    void on_leCloudDestinationPath_textChanged(const QString &cloudDestPath);
    void on_leBroker_textChanged(const QString &text);
    void on_leId_textChanged(const QString &text);
    void on_leKey_textChanged(const QString &text);
    void on_leServername_textChanged(const QString &smbServer);
    void on_leSharename_textChanged(const QString &smbShare);
    void on_leUsername_textChanged(const QString &smbUser);
    void on_lePassword_textChanged(const QString &smbPassword);
    void on_leVaultPassword_textChanged(const QString &vaultPassword);
    void on_cbFlashDrive_currentIndexChanged(int index);
    void on_cbAllowChangesBackToSource_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_SMB_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_2_stateChanged(int state);
    void on_cbAllowDeletionsOnDestination_3_stateChanged(int state);
    void on_cbKeepVersionsOnSource_stateChanged(int state);
    void on_cbKeepVersionsOnDestination_stateChanged(int state);
    void on_cbKeepVersionsOnDestination_2_stateChanged(int state);
    void on_sbSourceVersions_valueChanged(int value);
    void on_sbDestinationVersions_valueChanged(int value);
    void on_sbDestinationVersions_2_valueChanged(int value);
    void on_cbExcludePaterns_stateChanged(int state);
    void on_cbExcludeFilesAndFolders_stateChanged(int state);
    void on_cbSource_currentIndexChanged(int index);
    void on_cbDestination_currentIndexChanged(int index);
    void onDriveChanged();

    // Navigation, checks and completion (NewEngineWizardNavigation.cpp).
    void on_btnNext_clicked();
    void on_btnBack_clicked();
    void on_btnDone_clicked();
    void on_btnHelp_clicked();
    void on_btnSource_clicked();
    void on_btnDestination_clicked();
    void on_btnVaultSelect_clicked();
    void on_btnFlashDrive_clicked();

    // Invitation transfer (NewEngineWizardInvitation.cpp).
    void on_btnGenerateNew_clicked();

    // Cloud sign-in and folder choice (NewEngineWizardCloud.cpp).
    void on_btnAuthorizeCloudProvider_clicked();
    void on_btnCloudDestinationPath_clicked();

private:
    // Record building.
    void setUpHelpButton();
    void fillLocationLists();
    void fillFlashDrives(const QString &keepSerial);
    QString currentDriveSerial() const;
    int currentSourceKind() const;
    int currentDestinationKind() const;
    void applyFlashDriveChoice();
    void setDestinationOption(int page, int key, const QString &value);
    void setDestinationPath(int page, const QString &value);
    // The form's line edit of that object name (the destination table names them).
    QLineEdit *field(const char *objectName) const;
    // The destination pages share these fields; each shows what the record holds.
    void setAllowDeletions(bool allow);
    void setKeepDestinationVersions(bool keep);
    void setDestinationVersions(int count);
    // Roots the selection tree at the source field's folder, unless it shows
    // that folder already: its marks stay until the folder changes.
    void updateFileTreeRoot();
    void updateTreeEnabled();

    // Navigation and checks.
    void updateNavigation();
    bool destinationPageComplete() const;
    bool scheduleComplete() const;
    bool checkSourceFolder();
    bool checkDestinationApart();
    bool checkFlashDrivePath();
    bool checkDestinationFolder();
    bool checkVault();

    // Invitation transfer.
    void updateInvitationCode();
    bool qrCodeShown() const;
    bool takeInvitation(const QString &text);

    // Cloud sign-in.
    void onAuthorizationInfo(bool authorised, const QString &oAuth2Token, const QString &statusMessage);
    void restoreCloudSignIn();

    std::unique_ptr<Ui::NewEngineWizard> ui;
    SyncEntry entry;
    ScheduleEditor *schedule = nullptr;                      // child of the wizard, writes into entry
    QPoint dragStartPosition{-1, -1};                        // no press on the QR code pending
    std::unique_ptr<CloudStorageConnection> cloudConnection; // from the first Authorize click on
};
