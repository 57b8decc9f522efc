// The job page's Settings tab: filling the page from the record, the field
// slots that keep the page's copy of the record up to date, the folder
// choosers and version browsers, and Apply with its checks.

#include "app/TabContentWidget.h"

#include "core/JobRecord.h"
#include "core/USB.h"
#include "ui_TabContentWidget.h"
#include "wizard/DestinationPages.h"
#include "wizard/ElidedLabel.h"
#include "wizard/RecordPrompts.h"
#include "wizard/ScheduleEditor.h"
#include "wizard/VaultPasswordHint.h"
#include "wizard/VersionControlDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

namespace {
// The form's limit for a job name typed on the page.
constexpr int NameLimit = 35;

bool isChecked(int state)
{
    return state == Qt::Checked;
}

QString optionText(const SyncEntry &e, int key)
{
    return e.destinationOption(key).toString();
}

// A line edit the destination table names.
QLineEdit *lineEdit(const QWidget *form, const char *objectName)
{
    return form->findChild<QLineEdit *>(QLatin1String(objectName));
}
} // namespace

void TabContentWidget::setEntry(SyncEntry e)
{
    entry = e;
    appliedEntry = e;

    updateControls();

    ElidedLabel::setText(ui->lbName, e.name);
    // The field's limit is for names typed here; a longer stored name (from
    // an invitation or an older version) is shown and kept whole.
    ui->leName->setMaxLength(qMax(NameLimit, int(e.name.size())));
    ui->leName->setText(e.name);
    ElidedLabel::setPath(ui->lbSourcePath, e.sourcePath);
    if (e.destinationKind == DestinationKind::SmbShare)
        showSmbDestination();
    else
        showDestinationPath();

    ui->leSource->setText(e.sourcePath);
    ElidedLabel::setPath(ui->lbRootPath, e.sourcePath);

    ui->cbAllowChangesBackToSource->setChecked(e.allowChangesBackToSource);
    ui->cbKeepVersionsOnSource->setChecked(e.keepVersionsOnSource);
    ui->sbSourceVersions->setValue(e.sourceVersions);
    ui->cbAllowDeletionsOnDestination->setChecked(e.allowDeletionsOnDestination);
    ui->cbAllowDeletionsOnDestination_SMB->setChecked(e.allowDeletionsOnDestination);
    ui->cbAllowDeletionsOnDestination_Cloud->setChecked(e.allowDeletionsOnDestination);
    ui->cbKeepVersionsOnDestination->setChecked(e.keepVersionsOnDestination);
    ui->sbDestinationVersions->setValue(e.destinationVersions);
    ui->cbExcludeFilesAndFolders->setChecked(e.excludeFilesAndFolders);
    ui->cbExcludePaterns->setChecked(e.excludePatterns);

    ui->leExcludePatherns->setText(e.excludePatternList.join(QLatin1Char('|')));

    setTreeRoot(e.sourcePath);
    ui->tvFilesAndFolders->setCheckedPaths(e.includeList);
    ui->tvFilesAndFolders->setUncheckedPaths(e.excludeList);

    // The controls write back what they show; every value is read from e,
    // the record as it was handed in.
    schedule->show(e);

    // The kind's own page shows its path and options; the fields of other
    // kinds' pages stay as they are and never reach the record.
    if (const DestinationPages::Row *row = DestinationPages::of(e.destinationKind)) {
        if (row->jobPath)
            lineEdit(this, row->jobPath)->setText(e.destinationPath);
        for (const DestinationPages::OptionField *option = row->options; option->key != 0; ++option)
            lineEdit(this, option->field)->setText(optionText(e, option->key));
        if (DestinationKind::isCloud(e.destinationKind))
            ui->labelCloudStorageName->setText(QString::fromLatin1(row->text));
        ui->destWidget->setCurrentIndex(row->jobPage);
    }
    // The local folder's page lines its lock label up with the source's.
    if (ui->destWidget->currentWidget()->isAncestorOf(ui->lblDestLock))
        ui->lblSourceLock->setMinimumWidth(ui->lblDestLock->width());

    if (e.trigger == SyncTrigger::Automatic)
        ui->btnStartStop->setEnabled(false);

    allowAll = false;
}

void TabContentWidget::updateControls()
{
    ui->cbKeepVersionsOnSource->setEnabled(entry.allowChangesBackToSource);
    ui->sbSourceVersions->setEnabled(entry.allowChangesBackToSource);
    ui->lbVersionsOnSource->setEnabled(entry.allowChangesBackToSource);
    ui->btnSourceVersionControl->setEnabled(entry.keepVersionsOnSource);
    ui->cbKeepVersionsOnDestination->setEnabled(entry.allowDeletionsOnDestination);
    ui->sbDestinationVersions->setEnabled(entry.allowDeletionsOnDestination);
    ui->lbVersionsOnDestination->setEnabled(entry.allowDeletionsOnDestination);
    ui->btnDestVersionControl->setEnabled(entry.keepVersionsOnDestination);
    ui->lbRootPath->setEnabled(entry.excludeFilesAndFolders);
    updateTreeEnabled();
}

// The tree has nothing to offer without a usable root, whatever the switch.
void TabContentWidget::updateTreeEnabled()
{
    const QString root = ui->tvFilesAndFolders->rootPath();
    ui->tvFilesAndFolders->setEnabled(entry.excludeFilesAndFolders && !root.isEmpty() &&
                                      QFileInfo(root).isDir());
}

void TabContentWidget::setTreeRoot(const QString &path)
{
    ui->tvFilesAndFolders->setRoot(path);
    updateTreeEnabled();
}

// A flash drive's folder ("/Backup") reads like a folder of this computer;
// the summary says where it is.
void TabContentWidget::showDestinationPath()
{
    if (entry.destinationKind == DestinationKind::FlashDrive)
        ElidedLabel::setPath(ui->lbDestinationPath, entry.destinationPath, tr("%1 on the flash drive"));
    else
        ElidedLabel::setPath(ui->lbDestinationPath, entry.destinationPath);
}

void TabContentWidget::showSmbDestination()
{
    ElidedLabel::setPath(ui->lbDestinationPath,
                         QStringLiteral("smb://") + optionText(entry, DestinationOption::ServerName) +
                             QLatin1Char('/') + optionText(entry, DestinationOption::ShareName));
}

void TabContentWidget::on_leName_textChanged(const QString &text)
{
    entry.name = text;
    ElidedLabel::setText(ui->lbName, text);
    updateInvitationCode();
}

void TabContentWidget::on_leSource_textChanged(const QString &text)
{
    entry.sourcePath = text;
    ElidedLabel::setPath(ui->lbSourcePath, text);
}

// The field also reports a focus change without an edit: the marks belong
// to the folder and go only when it changes.
void TabContentWidget::on_leSource_editingFinished()
{
    const QString path = ui->leSource->text();
    ElidedLabel::setPath(ui->lbRootPath, path);
    SelectableTreeView *tree = ui->tvFilesAndFolders;
    if (tree->rootPath().isEmpty() || tree->rootPath() != QDir::cleanPath(path) ||
        !tree->rootIndex().isValid())
        setTreeRoot(path);
}

void TabContentWidget::on_leDestination_textChanged(const QString &text)
{
    entry.destinationPath = text;
    showDestinationPath();
}

void TabContentWidget::on_leVaultPath_textChanged(const QString &path)
{
    entry.destinationPath = path;
}

void TabContentWidget::on_leBroker_textChanged(const QString &text)
{
    ElidedLabel::setPath(ui->lbDestinationPath, text);
    updateInvitationCode();
}

void TabContentWidget::on_leId_textChanged(const QString &text)
{
    entry.destinationOptions[DestinationOption::GroupId] = text;
    updateInvitationCode();
}

void TabContentWidget::on_leKey_textChanged(const QString &text)
{
    entry.destinationOptions[DestinationOption::GroupKey] = text;
    updateInvitationCode();
}

void TabContentWidget::on_leServername_textChanged(const QString &smbServer)
{
    entry.destinationOptions[DestinationOption::ServerName] = smbServer;
    showSmbDestination();
}

void TabContentWidget::on_leSharename_textChanged(const QString &smbShare)
{
    entry.destinationOptions[DestinationOption::ShareName] = smbShare;
    showSmbDestination();
}

void TabContentWidget::on_leUsername_textChanged(const QString &smbUser)
{
    entry.destinationOptions[DestinationOption::UserName] = smbUser;
}

void TabContentWidget::on_lePassword_textChanged(const QString &smbPassword)
{
    entry.destinationOptions[DestinationOption::Password] = smbPassword;
}

void TabContentWidget::on_leVaultPassword_textChanged(const QString &vaultPassword)
{
    entry.destinationOptions[DestinationOption::Password] = vaultPassword;
    showVaultPasswordHint(ui->leVaultPassword, vaultPassword);
}

void TabContentWidget::on_cbAllowChangesBackToSource_stateChanged(int state)
{
    entry.allowChangesBackToSource = isChecked(state);
    ui->cbKeepVersionsOnSource->setEnabled(entry.allowChangesBackToSource);
    ui->sbSourceVersions->setEnabled(entry.allowChangesBackToSource);
    ui->lbVersionsOnSource->setEnabled(entry.allowChangesBackToSource);
}

void TabContentWidget::on_cbKeepVersionsOnSource_stateChanged(int state)
{
    entry.keepVersionsOnSource = isChecked(state);
    ui->btnSourceVersionControl->setEnabled(entry.keepVersionsOnSource);
}

void TabContentWidget::on_sbSourceVersions_valueChanged(int value)
{
    entry.sourceVersions = value;
}

void TabContentWidget::on_cbAllowDeletionsOnDestination_stateChanged(int state)
{
    entry.allowDeletionsOnDestination = isChecked(state);
    ui->cbKeepVersionsOnDestination->setEnabled(entry.allowDeletionsOnDestination);
    ui->sbDestinationVersions->setEnabled(entry.allowDeletionsOnDestination);
    ui->lbVersionsOnDestination->setEnabled(entry.allowDeletionsOnDestination);
}

void TabContentWidget::on_cbAllowDeletionsOnDestination_SMB_stateChanged(int state)
{
    entry.allowDeletionsOnDestination = isChecked(state);
}

void TabContentWidget::on_cbAllowDeletionsOnDestination_Cloud_stateChanged(int state)
{
    entry.allowDeletionsOnDestination = isChecked(state);
}

void TabContentWidget::on_cbKeepVersionsOnDestination_stateChanged(int state)
{
    entry.keepVersionsOnDestination = isChecked(state);
    ui->btnDestVersionControl->setEnabled(entry.keepVersionsOnDestination);
}

void TabContentWidget::on_sbDestinationVersions_valueChanged(int value)
{
    entry.destinationVersions = value;
}

void TabContentWidget::on_cbExcludePaterns_stateChanged(int state)
{
    entry.excludePatterns = isChecked(state);
}

void TabContentWidget::on_leExcludePatherns_textChanged(const QString &text)
{
    entry.excludePatternList = text.split(QLatin1Char('|'));
}

void TabContentWidget::on_cbExcludeFilesAndFolders_stateChanged(int state)
{
    entry.excludeFilesAndFolders = isChecked(state);
    ui->lbRootPath->setEnabled(entry.excludeFilesAndFolders);
    updateTreeEnabled();
}

void TabContentWidget::on_rbAutomatic_toggled(bool value)
{
    ui->btnStartStop->setEnabled(!value);
}

void TabContentWidget::on_btnSource_clicked()
{
    if (!RecordPrompts::chooseFolder(this, ui->leSource, tr("Select Source Folder")))
        return;
    ElidedLabel::setPath(ui->lbRootPath, ui->leSource->text());
    setTreeRoot(ui->leSource->text());
}

// A flash-drive job names its folder on the drive, which the engine finds
// under whatever mount point it has; the chooser starts there.
void TabContentWidget::on_btnDestination_clicked()
{
    if (entry.destinationKind != DestinationKind::FlashDrive) {
        RecordPrompts::chooseFolder(this, ui->leDestination, tr("Select Destination Folder"));
        return;
    }
    const QString mountPoint = USB::mountPoint(optionText(entry, DestinationOption::DriveSerial));
    if (mountPoint.isEmpty()) {
        QMessageBox::warning(this, tr("Select Destination Folder"),
                             tr("The flash drive of this job is not present. Plug it in and try again."));
        return;
    }
    RecordPrompts::chooseDriveFolder(this, ui->leDestination, mountPoint);
}

void TabContentWidget::on_btnVaultSelect_clicked()
{
    RecordPrompts::chooseFolder(this, ui->leVaultPath, tr("Select a Coffrex folder"));
}

// A restore moves files in the folders a running pass copies into; the
// user is told to wait instead.
bool TabContentWidget::refuseWhileRunning()
{
    if (engineState != EngineState::Running)
        return false;
    QMessageBox::information(this, tr("Version Control"),
                             tr("The job %1 is synchronising now. Versions can be restored when it has "
                                "finished.")
                                 .arg(entry.name));
    return true;
}

void TabContentWidget::on_btnSourceVersionControl_clicked()
{
    if (refuseWhileRunning())
        return;
    VersionControlDialog dialog(entry.sourcePath, &entry, nullptr);
    dialog.exec();
}

void TabContentWidget::on_btnDestVersionControl_clicked()
{
    if (refuseWhileRunning())
        return;
    // Empty for a drive that is absent.
    const QString folder = JobRecord::localDestinationFolder(entry);
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    VersionControlDialog dialog(folder, &entry, nullptr);
    dialog.exec();
}

// The engine takes an empty path for the root of the file system and would
// sync a folder into itself; such records never leave the page.
bool TabContentWidget::checkApplicable()
{
    const QString problem = JobRecord::recordProblem(entry);
    if (problem.isEmpty())
        return true;
    QMessageBox::warning(this, tr("Apply"), problem);
    return false;
}

// Values the schedule test never meets: the job would never run.
bool TabContentWidget::confirmScheduleWarnings()
{
    const QStringList warnings = JobRecord::scheduleProblems(entry);
    if (warnings.isEmpty())
        return true;
    return QMessageBox::warning(this, tr("Apply"),
                                warnings.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                                    tr("With this schedule the job never runs. Apply anyway?"),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// A flash-drive job keeps the folder on the drive, read by the record's
// rules as the wizard reads its field.
bool TabContentWidget::checkFlashDrivePath()
{
    if (entry.destinationKind != DestinationKind::FlashDrive)
        return true;
    return RecordPrompts::takeDriveFolder(this, ui->leDestination,
                                          USB::mountPoint(optionText(entry, DestinationOption::DriveSerial)),
                                          tr("Apply"));
}

// A destination folder that does not exist is offered for creation; a No
// applies all the same (the engine waits for the folder).
bool TabContentWidget::offerMissingDestination()
{
    const QString folder = JobRecord::folderToOffer(entry);
    return folder.isEmpty() || RecordPrompts::offerFolder(this, folder, tr("Apply"));
}

// The last synchronised tree describes the old folders; with new ones the
// job starts over, and its first pass copies without proposing deletions.
bool TabContentWidget::confirmBaselineReset()
{
    if (JobRecord::sameLocations(entry, appliedEntry))
        return true;
    return QMessageBox::question(
               this, tr("Apply"),
               tr("The source or destination has changed. The job will start over as a new job: "
                  "its next run copies what is missing on either side and proposes no "
                  "deletions. Apply?"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

void TabContentWidget::on_btnApply_clicked()
{
    RecordPrompts::takeSelection(entry, ui->tvFilesAndFolders);
    if (!checkFlashDrivePath() || !checkApplicable() || !confirmScheduleWarnings() ||
        !confirmBaselineReset() || !offerMissingDestination())
        return;
    // The queued questions and "Allow all" were meant for the old folders;
    // answered now, they would delete in the new ones.
    if (!JobRecord::sameLocations(entry, appliedEntry))
        dropQuestions();
    else
        dropWithdrawnQuestions();
    appliedEntry = entry;
    emit onApply_clicked(entry);
}

void TabContentWidget::on_btnHelp_clicked()
{
    emit displayHelp(QStringLiteral("settings"));
}
