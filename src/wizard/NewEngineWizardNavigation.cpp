// The wizard's page navigation, the checks made before the first page is
// left, the folder choosers and completion.

#include "core/JobRecord.h"
#include "core/PathGuard.h"
#include "core/USB.h"
#include "ui_NewEngineWizard.h"
#include "vault/VaultAPI.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/RecordPrompts.h"
#include "wizard/StandardFolders.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>

namespace {

QString applicationTitle()
{
    return QCoreApplication::applicationName();
}

} // namespace

bool NewEngineWizard::destinationPageComplete() const
{
    switch (ui->destWidget->currentIndex()) {
    case 0:
        return !ui->leDestination->text().isEmpty();
    case 1:
        return !ui->leBroker->text().isEmpty() && !ui->leId->text().isEmpty() && !ui->leKey->text().isEmpty();
    case 2:
        return !ui->leServername->text().isEmpty() && !ui->leSharename->text().isEmpty() &&
               !ui->leUsername->text().isEmpty() && !ui->lePassword->text().isEmpty();
    case 3:
        return ui->cbFlashDrive->currentIndex() > 0 && !ui->leFlashDrive->text().isEmpty();
    case 4:
        return entry.destinationOption(DestinationOption::Authorised).toBool() &&
               !ui->leCloudDestinationPath->text().isEmpty();
    case 5:
        return !ui->leVaultPath->text().isEmpty() && !ui->leVaultPassword->text().isEmpty();
    default:
        return false;
    }
}

// A schedule that never fires (a weekly job without any day) would never run.
bool NewEngineWizard::scheduleComplete() const
{
    return JobRecord::scheduleProblems(entry).isEmpty();
}

void NewEngineWizard::updateNavigation()
{
    const int i = ui->mainWidget->currentIndex();
    const int last = ui->mainWidget->count() - 1;
    ui->btnNext->setVisible(i != last);
    ui->btnBack->setVisible(i != 0);
    ui->btnDone->setVisible(i == last);
    if (i == 0) {
        ui->btnNext->setEnabled(StandardFolders::isJobName(ui->leName->text()) &&
                                !ui->leSource->text().isEmpty() && destinationPageComplete());
        ui->btnFlashDrive->setEnabled(ui->cbFlashDrive->currentIndex() > 0);
    }
    ui->btnDone->setEnabled(scheduleComplete());
    // Return goes forward wherever the focus is; Back is never the default.
    if (i == last)
        ui->btnDone->setDefault(true);
    else
        ui->btnNext->setDefault(true);
}

void NewEngineWizard::on_btnNext_clicked()
{
    const int i = ui->mainWidget->currentIndex();
    if (i == 0) {
        if (!checkSourceFolder() || !checkFlashDrivePath() || !checkDestinationApart() ||
            !checkDestinationFolder())
            return;
        if (entry.destinationKind == DestinationKind::Vault && !checkVault())
            return;
    }
    if (i < ui->mainWidget->count() - 1) {
        ui->mainWidget->setCurrentIndex(i + 1);
        updateNavigation();
    }
}

void NewEngineWizard::on_btnBack_clicked()
{
    const int i = ui->mainWidget->currentIndex();
    if (i > 0) {
        ui->mainWidget->setCurrentIndex(i - 1);
        updateNavigation();
    }
}

// A missing source folder is offered for creation; a No goes on without it
// (the engine waits for the folder), a creation that fails keeps the page.
bool NewEngineWizard::checkSourceFolder()
{
    // The name is complete before Next is offered, so the record's first
    // problem here is the source.
    if (!PathGuard::isUsableRoot(entry.sourcePath)) {
        QMessageBox::warning(this, applicationTitle(), JobRecord::recordProblem(entry));
        return false;
    }
    if (!RecordPrompts::offerFolder(this, entry.sourcePath, applicationTitle()))
        return false;
    updateFileTreeRoot();
    return true;
}

// A new job needs its drive now: the folder is chosen on it. The record's
// own rules are those of the job page.
bool NewEngineWizard::checkDestinationApart()
{
    bool driveMissing = false;
    JobRecord::localDestinationFolder(entry, &driveMissing);
    if (driveMissing) {
        QMessageBox::warning(
            this, applicationTitle(),
            tr("The chosen flash drive is not present any more. Please choose another drive."));
        return false;
    }
    const QString problem = JobRecord::recordProblem(entry);
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, applicationTitle(), problem);
        return false;
    }
    return true;
}

// The flash-drive field holds the folder on the drive, read by the record's
// rules as the job page reads its field.
bool NewEngineWizard::checkFlashDrivePath()
{
    if (entry.destinationKind != DestinationKind::FlashDrive)
        return true;
    return RecordPrompts::takeDriveFolder(this, ui->leFlashDrive, USB::mountPoint(currentDriveSerial()),
                                          applicationTitle());
}

// A destination folder that does not exist is offered for creation, as the
// source folder is.
bool NewEngineWizard::checkDestinationFolder()
{
    const QString folder = JobRecord::folderToOffer(entry);
    return folder.isEmpty() || RecordPrompts::offerFolder(this, folder, applicationTitle());
}

// Opening the vault proves the folder and the password; it is closed again at
// once. The key derivation runs here on the GUI thread, so the user gets a
// busy cursor meanwhile. The password copy is wiped after use.
bool NewEngineWizard::checkVault()
{
    VaultHandle vault = nullptr;
    QByteArray password = entry.destinationOption(DestinationOption::Password).toString().toUtf8();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int result =
        vapiOpenVault(&vault, entry.destinationPath.toUtf8().constData(), password.constData());
    QApplication::restoreOverrideCursor();
    password.fill('\0');
    if (result != 0) {
        QMessageBox::information(this, applicationTitle(),
                                 tr("The selected folder is not a valid Coffrex or the password does not "
                                    "match. Please try again."));
        return false;
    }
    if (vault)
        vapiCloseVault(vault);
    return true;
}

void NewEngineWizard::on_btnDone_clicked()
{
    if (!scheduleComplete())
        return;
    RecordPrompts::takeSelection(entry, ui->tvFilesAndFolders);
    entry.excludePatternList = ui->leExcludePatherns->text().split(QLatin1Char('|'), Qt::KeepEmptyParts);
    emit newEntry(entry);
    accept();
}

void NewEngineWizard::on_btnHelp_clicked()
{
    emit displayHelp(QStringLiteral("new"));
}

void NewEngineWizard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The pattern text is a translated default in the form; what the user
        // typed must survive a change of language.
        const QString patterns = ui->leExcludePatherns->text();
        ui->retranslateUi(this);
        setUpHelpButton();
        ui->leExcludePatherns->setText(patterns);
        ui->cbFlashDrive->setItemText(0, tr("select drive"));
    }
    QDialog::changeEvent(event);
}

void NewEngineWizard::on_btnSource_clicked()
{
    if (RecordPrompts::chooseFolder(this, ui->leSource, tr("Select source folder")))
        updateFileTreeRoot();
}

void NewEngineWizard::on_btnDestination_clicked()
{
    RecordPrompts::chooseFolder(this, ui->leDestination, tr("Select destination folder"));
}

void NewEngineWizard::on_btnVaultSelect_clicked()
{
    RecordPrompts::chooseFolder(this, ui->leVaultPath, tr("Select a Coffrex folder"));
}

// A drive that left has no root, and nothing may be chosen relative to an
// empty one.
void NewEngineWizard::on_btnFlashDrive_clicked()
{
    if (ui->cbFlashDrive->currentIndex() <= 0)
        return;
    const QString root = USB::mountPoint(currentDriveSerial());
    if (root.isEmpty()) {
        QMessageBox::warning(
            this, applicationTitle(),
            tr("The chosen flash drive is not present any more. Please choose another drive."));
        return;
    }
    RecordPrompts::chooseDriveFolder(this, ui->leFlashDrive, root);
}
