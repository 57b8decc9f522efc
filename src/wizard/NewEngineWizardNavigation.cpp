// The wizard's page navigation, the checks made before the first page is
// left, the folder choosers and completion.

#include "core/FileUtils.h"
#include "core/JobRecord.h"
#include "core/PathGuard.h"
#include "core/USB.h"
#include "ui_NewEngineWizard.h"
#include "vault/VaultAPI.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/StandardFolders.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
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
    const QString path = entry.sourcePath;
    // The name is complete before Next is offered, so the record's first
    // problem here is the source.
    if (!PathGuard::isUsableRoot(path)) {
        QMessageBox::warning(this, applicationTitle(), JobRecord::recordProblem(entry));
        return false;
    }
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        QMessageBox::warning(this, applicationTitle(), tr("%1 is not a folder.").arg(path));
        return false;
    }
    if (!info.exists()) {
        const auto answer =
            QMessageBox::question(this, tr("Create folder"),
                                  tr("The folder %1 does not exist.").arg(path) + QLatin1Char('\n') +
                                      tr("Do you want to create this folder?"),
                                  QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            FileUtils::mkPath(path);
            if (!QFileInfo(path).isDir()) {
                QMessageBox::critical(this, applicationTitle(),
                                      tr("The folder %1 could not be created.").arg(path));
                return false;
            }
        }
    }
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

// The flash-drive field holds the folder on the drive. A full path below the
// drive's mount point (typed or pasted) becomes that; a folder of this
// computer outside the drive would be looked for on the drive and never
// found, so it is refused.
bool NewEngineWizard::checkFlashDrivePath()
{
    if (entry.destinationKind != DestinationKind::FlashDrive)
        return true;
    const QString root = USB::mountPoint(currentDriveSerial());
    const QString mount = QDir::cleanPath(root);
    if (root.isEmpty() || mount == QDir::rootPath())
        return true; // a drive that left is refused by the next check
    const QString typed = QDir::cleanPath(ui->leFlashDrive->text());
    if (typed == mount || typed.startsWith(mount + QLatin1Char('/'))) {
        ui->leFlashDrive->setText(typed == mount ? QStringLiteral("/") : typed.mid(mount.size()));
        return true;
    }
    if (QFileInfo(typed).isDir() &&
        !QFileInfo::exists(JobRecord::drivePath(root, ui->leFlashDrive->text()))) {
        QMessageBox::warning(this, applicationTitle(),
                             tr("The folder %1 is on this computer, not on the flash drive. Please type "
                                "the folder on the drive (for example /Backup) or choose it with the "
                                "button beside the field.")
                                 .arg(typed));
        return false;
    }
    return true;
}

// A destination folder that does not exist is offered for creation, as the
// source folder is; a No goes on without it (the engine waits for the
// folder), a creation that fails keeps the page.
bool NewEngineWizard::checkDestinationFolder()
{
    const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(entry.destinationKind);
    if (!row || !row->offerFolder)
        return true;
    const QString path = QDir::cleanPath(JobRecord::localDestinationFolder(entry));
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        QMessageBox::warning(this, applicationTitle(), tr("%1 is not a folder.").arg(path));
        return false;
    }
    if (info.exists())
        return true;
    const auto answer =
        QMessageBox::question(this, tr("Create folder"),
                              tr("The folder %1 does not exist.").arg(path) + QLatin1Char('\n') +
                                  tr("Do you want to create this folder?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return true;
    FileUtils::mkPath(path);
    if (!QFileInfo(path).isDir()) {
        QMessageBox::critical(this, applicationTitle(), tr("The folder %1 could not be created.").arg(path));
        return false;
    }
    return true;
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
    if (entry.excludeFilesAndFolders) {
        entry.includeList = ui->tvFilesAndFolders->checkedPaths();
        entry.excludeList = ui->tvFilesAndFolders->uncheckedPaths();
    } else {
        entry.includeList.clear();
        entry.excludeList.clear();
    }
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
    const QString dir =
        QFileDialog::getExistingDirectory(this, tr("Select source folder"), ui->leSource->text(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (dir.isEmpty())
        return;
    ui->leSource->setText(dir);
    updateFileTreeRoot();
}

void NewEngineWizard::on_btnDestination_clicked()
{
    const QString dir =
        QFileDialog::getExistingDirectory(this, tr("Select destination folder"), ui->leDestination->text(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!dir.isEmpty())
        ui->leDestination->setText(dir);
}

void NewEngineWizard::on_btnVaultSelect_clicked()
{
    const QString dir =
        QFileDialog::getExistingDirectory(this, tr("Select a Coffrex folder"), ui->leVaultPath->text(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!dir.isEmpty())
        ui->leVaultPath->setText(dir);
}

// The field holds the folder on the drive with a leading "/"; a folder chosen
// outside the drive is ignored. A drive that left has no root, and nothing
// may be chosen relative to an empty one.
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
    QString dir = QFileDialog::getExistingDirectory(
        this, tr("Select Destination Folder"), JobRecord::drivePath(root, ui->leFlashDrive->text()),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (dir.isEmpty())
        return;
    if (dir + QLatin1Char('/') == root)
        dir += QLatin1Char('/');
    if (dir.startsWith(root) && dir.size() >= root.size()) {
        ui->leFlashDrive->setText(dir.mid(root.size() - 1));
        updateNavigation();
    }
}
