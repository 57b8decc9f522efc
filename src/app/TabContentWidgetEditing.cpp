// The job page's Settings tab: filling the page from the record, the field
// slots that keep the page's copy of the record up to date, the folder
// choosers and version browsers, and Apply with its checks.

#include "app/TabContentWidget.h"

#include "app/ElidedLabel.h"
#include "core/JobRecord.h"
#include "core/PathGuard.h"
#include "core/USB.h"
#include "ui_TabContentWidget.h"
#include "wizard/VaultPasswordHint.h"
#include "wizard/VersionControlDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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

bool isLocalKind(int kind)
{
    return kind == DestinationKind::LocalFolder || kind == DestinationKind::FlashDrive;
}

bool isSameOrInside(const QString &folder, const QString &root)
{
    if (folder == root)
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return folder.startsWith(prefix);
}

// The part of the destination record that names where the job writes; a
// change of it makes the last synchronised tree describe another place.
bool sameLocations(const SyncEntry &a, const SyncEntry &b)
{
    if (a.sourcePath != b.sourcePath || a.destinationPath != b.destinationPath ||
        a.destinationKind != b.destinationKind ||
        optionText(a, DestinationOption::DriveSerial) != optionText(b, DestinationOption::DriveSerial))
        return false;
    if (a.destinationKind == DestinationKind::SmbShare)
        return optionText(a, DestinationOption::ServerName) == optionText(b, DestinationOption::ServerName) &&
               optionText(a, DestinationOption::ShareName) == optionText(b, DestinationOption::ShareName);
    return true;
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
        ElidedLabel::setPath(ui->lbDestinationPath, e.destinationPath);

    ui->leSource->setText(e.sourcePath);
    if (isLocalKind(e.destinationKind))
        ui->leDestination->setText(e.destinationPath);
    ui->lbRootPath->setText(e.sourcePath);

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

    // The field slots rewrite entry as the buttons toggle; every value below
    // is read from e, the record as it was handed in.
    ui->rbManual->setChecked(e.trigger & SyncTrigger::Manual);
    ui->rbStartup->setChecked(e.trigger & SyncTrigger::Startup);
    ui->rbAutomatic->setChecked(e.trigger & SyncTrigger::Automatic);
    ui->rbInterval->setChecked(e.trigger & SyncTrigger::Interval);
    ui->rbHourly->setChecked(e.trigger & SyncTrigger::Hourly);
    ui->rbDaily->setChecked(e.trigger & SyncTrigger::Daily);
    ui->rbWeekly->setChecked(e.trigger & SyncTrigger::Weekly);
    ui->rbScheduled->setChecked(e.trigger == SyncTrigger::Interval || e.trigger == SyncTrigger::Hourly ||
                                e.trigger == SyncTrigger::Daily || e.trigger == SyncTrigger::Weekly);

    ui->cbMonday_3->setChecked(e.weekdays & 1);
    ui->cbTuesday_3->setChecked(e.weekdays & 2);
    ui->cbWednesday_3->setChecked(e.weekdays & 4);
    ui->cbThursday_3->setChecked(e.weekdays & 8);
    ui->cbFriday_3->setChecked(e.weekdays & 16);
    ui->cbSaterday_3->setChecked(e.weekdays & 32);
    ui->cbSunday_3->setChecked(e.weekdays & 64);

    ui->sbInterval->setValue(e.intervalMinutes);
    ui->sbMinutes_1->setValue(e.minute);
    ui->sbMinutes_2->setValue(e.minute);
    ui->sbMinutes_3->setValue(e.minute);
    ui->sbHours_2->setValue(e.hour);
    ui->sbHours_3->setValue(e.hour);
    ui->cbAMPM_2->setCurrentIndex(e.amPm);
    ui->cbAMPM_3->setCurrentIndex(e.amPm);
    const int schedulePage = JobRecord::schedulePage(e.trigger);
    ui->intervalWidget->setCurrentIndex(schedulePage);
    ui->scheduleWidget->setCurrentIndex(schedulePage != 0 ? 1 : 0);

    switch (e.destinationKind) {
    case DestinationKind::LocalFolder:
    case DestinationKind::FlashDrive:
        ui->lblSourceLock->setMinimumWidth(ui->lblDestLock->width());
        break;
    case DestinationKind::NetworkPeer:
        ui->leBroker->setText(optionText(e, DestinationOption::Broker));
        ui->leId->setText(optionText(e, DestinationOption::GroupId));
        ui->leKey->setText(optionText(e, DestinationOption::GroupKey));
        break;
    case DestinationKind::SmbShare:
        ui->leServername->setText(optionText(e, DestinationOption::ServerName));
        ui->leSharename->setText(optionText(e, DestinationOption::ShareName));
        ui->leUsername->setText(optionText(e, DestinationOption::UserName));
        ui->lePassword->setText(optionText(e, DestinationOption::Password));
        break;
    case DestinationKind::Dropbox:
    case DestinationKind::GoogleDrive:
    case DestinationKind::OneDrive:
        ui->labelCloudStorageName->setText(e.destinationKind == DestinationKind::Dropbox ? tr("DropBox")
                                           : e.destinationKind == DestinationKind::GoogleDrive
                                               ? tr("Google Drive")
                                               : tr("OneDrive"));
        break;
    case DestinationKind::Vault:
        ui->leVaultPath->setText(e.destinationPath);
        ui->leVaultPassword->setText(optionText(e, DestinationOption::Password));
        break;
    default:
        break;
    }
    if (const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(e.destinationKind))
        ui->destWidget->setCurrentIndex(row->jobPage);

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
    ui->lbRootPath->setText(path);
    SelectableTreeView *tree = ui->tvFilesAndFolders;
    if (tree->rootPath().isEmpty() || tree->rootPath() != QDir::cleanPath(path) ||
        !tree->rootIndex().isValid())
        setTreeRoot(path);
}

void TabContentWidget::on_leDestination_textChanged(const QString &text)
{
    entry.destinationPath = text;
    ElidedLabel::setPath(ui->lbDestinationPath, text);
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

void TabContentWidget::on_rbManual_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Manual;
}

void TabContentWidget::on_rbStartup_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Startup;
}

void TabContentWidget::on_rbAutomatic_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Automatic;
    ui->btnStartStop->setEnabled(!value);
}

void TabContentWidget::on_rbScheduled_toggled(bool value)
{
    ui->scheduleWidget->setCurrentIndex(value ? 1 : 0);
    if (!value) {
        ui->intervalWidget->setCurrentIndex(0);
        return;
    }
    if (ui->rbInterval->isChecked()) {
        entry.trigger = SyncTrigger::Interval;
        ui->intervalWidget->setCurrentIndex(1);
    } else if (ui->rbHourly->isChecked()) {
        entry.trigger = SyncTrigger::Hourly;
        ui->intervalWidget->setCurrentIndex(2);
    } else if (ui->rbDaily->isChecked()) {
        entry.trigger = SyncTrigger::Daily;
        ui->intervalWidget->setCurrentIndex(3);
    } else {
        entry.trigger = SyncTrigger::Weekly;
        ui->intervalWidget->setCurrentIndex(4);
    }
}

void TabContentWidget::on_rbInterval_toggled(bool value)
{
    if (value) {
        entry.trigger = SyncTrigger::Interval;
        entry.intervalMinutes = ui->sbInterval->value();
    }
    ui->intervalWidget->setCurrentIndex(value ? 1 : 0);
}

void TabContentWidget::on_rbHourly_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Hourly;
    ui->intervalWidget->setCurrentIndex(value ? 2 : 0);
}

void TabContentWidget::on_rbDaily_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Daily;
    ui->intervalWidget->setCurrentIndex(value ? 3 : 0);
}

void TabContentWidget::on_rbWeekly_toggled(bool value)
{
    if (value)
        entry.trigger = SyncTrigger::Weekly;
    ui->intervalWidget->setCurrentIndex(value ? 4 : 0);
}

void TabContentWidget::setWeekday(int bit, int state)
{
    if (state != Qt::Unchecked)
        entry.weekdays |= bit;
    else
        entry.weekdays &= ~bit;
}

void TabContentWidget::on_cbMonday_3_stateChanged(int state)
{
    setWeekday(1, state);
}

void TabContentWidget::on_cbTuesday_3_stateChanged(int state)
{
    setWeekday(2, state);
}

void TabContentWidget::on_cbWednesday_3_stateChanged(int state)
{
    setWeekday(4, state);
}

void TabContentWidget::on_cbThursday_3_stateChanged(int state)
{
    setWeekday(8, state);
}

void TabContentWidget::on_cbFriday_3_stateChanged(int state)
{
    setWeekday(16, state);
}

void TabContentWidget::on_cbSaterday_3_stateChanged(int state)
{
    setWeekday(32, state);
}

void TabContentWidget::on_cbSunday_3_stateChanged(int state)
{
    setWeekday(64, state);
}

void TabContentWidget::on_sbInterval_valueChanged(int value)
{
    entry.intervalMinutes = value;
}

void TabContentWidget::on_sbMinutes_1_valueChanged(int value)
{
    entry.minute = value;
    ui->sbMinutes_2->setValue(value);
    ui->sbMinutes_3->setValue(value);
}

void TabContentWidget::on_sbMinutes_2_valueChanged(int value)
{
    entry.minute = value;
    ui->sbMinutes_1->setValue(value);
    ui->sbMinutes_3->setValue(value);
}

void TabContentWidget::on_sbMinutes_3_valueChanged(int value)
{
    entry.minute = value;
    ui->sbMinutes_1->setValue(value);
    ui->sbMinutes_2->setValue(value);
}

void TabContentWidget::on_sbHours_2_valueChanged(int value)
{
    entry.hour = value;
    ui->sbHours_3->setValue(value);
}

void TabContentWidget::on_sbHours_3_valueChanged(int value)
{
    entry.hour = value;
    ui->sbHours_2->setValue(value);
}

void TabContentWidget::on_cbAMPM_2_currentIndexChanged(int index)
{
    entry.amPm = index;
    ui->cbAMPM_3->setCurrentIndex(index);
}

void TabContentWidget::on_cbAMPM_3_currentIndexChanged(int index)
{
    entry.amPm = index;
    ui->cbAMPM_2->setCurrentIndex(index);
}

void TabContentWidget::on_btnSource_clicked()
{
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Select Source Folder"), ui->leSource->text(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    ui->leSource->setText(folder);
    ui->lbRootPath->setText(folder);
    setTreeRoot(folder);
}

// A flash-drive job names its folder relative to the drive, which the engine
// finds under whatever mount point it has; the chooser starts there and its
// answer is stored relative to it.
void TabContentWidget::on_btnDestination_clicked()
{
    QString mountPoint;
    QString start = ui->leDestination->text();
    if (entry.destinationKind == DestinationKind::FlashDrive) {
        mountPoint = USB::mountPoint(optionText(entry, DestinationOption::DriveSerial));
        if (mountPoint.isEmpty()) {
            QMessageBox::warning(this, tr("Select Destination Folder"),
                                 tr("The flash drive of this job is not present. Plug it in and try again."));
            return;
        }
        start = JobRecord::drivePath(mountPoint, start);
    }
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Select Destination Folder"), start,
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    if (mountPoint.isEmpty()) {
        ui->leDestination->setText(folder);
        return;
    }
    const QString root = QDir::cleanPath(mountPoint);
    const QString chosen = QDir::cleanPath(folder);
    if (!isSameOrInside(chosen, root)) {
        QMessageBox::warning(this, tr("Select Destination Folder"),
                             tr("Please choose a folder on the flash drive of this job."));
        return;
    }
    ui->leDestination->setText(chosen == root ? QString() : chosen.mid(root.size() + 1));
}

void TabContentWidget::on_btnVaultSelect_clicked()
{
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Select a Coffrex folder"), ui->leVaultPath->text(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!folder.isEmpty())
        ui->leVaultPath->setText(folder);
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
    QString folder = entry.destinationPath;
    if (entry.destinationKind == DestinationKind::FlashDrive) {
        const QString serial = optionText(entry, DestinationOption::DriveSerial);
        if (!USB::isPresent(serial))
            return;
        folder = JobRecord::drivePath(USB::mountPoint(serial), entry.destinationPath);
    }
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    VersionControlDialog dialog(folder, &entry, nullptr);
    dialog.exec();
}

QString TabContentWidget::localDestinationFolder(const SyncEntry &e) const
{
    return JobRecord::localDestinationFolder(e);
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

// The last synchronised tree describes the old folders; with new ones the
// job starts over, and its first pass copies without proposing deletions.
// A flash-drive job keeps the folder on the drive. A full path below the
// drive's mount point (typed or pasted) becomes that; a folder of the
// computer outside the drive would be looked for on the drive and never
// found, so it is refused.
bool TabContentWidget::checkFlashDrivePath()
{
    if (entry.destinationKind != DestinationKind::FlashDrive)
        return true;
    const QString mountPoint = USB::mountPoint(optionText(entry, DestinationOption::DriveSerial));
    const QString root = QDir::cleanPath(mountPoint);
    if (mountPoint.isEmpty() || root == QDir::rootPath())
        return true;
    const QString typed = QDir::cleanPath(entry.destinationPath);
    if (isSameOrInside(typed, root)) {
        ui->leDestination->setText(typed == root ? QString() : typed.mid(root.size() + 1));
        return true;
    }
    if (QDir::isAbsolutePath(entry.destinationPath) && QFileInfo(typed).isDir() &&
        !QFileInfo::exists(JobRecord::drivePath(mountPoint, entry.destinationPath))) {
        QMessageBox::warning(this, tr("Apply"),
                             tr("The folder %1 is on this computer, not on the flash drive of this job. "
                                "Please give the folder on the drive or choose it with the button beside "
                                "the field.")
                                 .arg(typed));
        return false;
    }
    return true;
}

// A destination folder that does not exist is offered for creation; a No
// applies all the same (the engine waits for the folder).
bool TabContentWidget::offerMissingDestination()
{
    const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(entry.destinationKind);
    if (!row || !row->offerFolder)
        return true;
    QString folder = localDestinationFolder(entry);
    if (folder.isEmpty())
        return true; // the drive is not present
    folder = QDir::cleanPath(folder);
    if (QFileInfo::exists(folder))
        return true;
    if (QMessageBox::question(this, tr("Create folder"),
                              tr("The folder %1 does not exist.").arg(folder) + QLatin1Char('\n') +
                                  tr("Do you want to create this folder?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return true;
    if (!QDir().mkpath(folder)) {
        QMessageBox::critical(this, tr("Apply"), tr("The folder %1 could not be created.").arg(folder));
        return false;
    }
    return true;
}

bool TabContentWidget::confirmBaselineReset()
{
    if (sameLocations(entry, appliedEntry))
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
    if (entry.excludeFilesAndFolders) {
        entry.includeList = ui->tvFilesAndFolders->checkedPaths();
        entry.excludeList = ui->tvFilesAndFolders->uncheckedPaths();
    } else {
        entry.includeList.clear();
        entry.excludeList.clear();
    }
    if (!checkFlashDrivePath() || !checkApplicable() || !confirmScheduleWarnings() ||
        !confirmBaselineReset() || !offerMissingDestination())
        return;
    // The queued questions and "Allow all" were meant for the old folders;
    // answered now, they would delete in the new ones.
    if (!sameLocations(entry, appliedEntry))
        dropQuestions();
    appliedEntry = entry;
    emit onApply_clicked(entry);
}

void TabContentWidget::on_btnHelp_clicked()
{
    emit displayHelp(QStringLiteral("settings"));
}
