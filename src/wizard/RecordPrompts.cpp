/*
 * Connects the rules and wording of JobRecord with message boxes, folder choosers and line edits.
 * The functions keep no state: results go back through the return value, the field's text or the
 * entry. A field is written only after its checks have passed, so a refusal or a cancel leaves the
 * user's text alone.
 */
#include "wizard/RecordPrompts.h"

#include "core/FileUtils.h"
#include "core/JobRecord.h"
#include "wizard/SelectableTreeView.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

namespace RecordPrompts {

namespace {

// Free functions have no tr() of their own, so the lookup names its context.
QString text(const char *source)
{
    return QCoreApplication::translate("RecordPrompts", source);
}

// An empty result means the chooser was cancelled; both callers test for it.
QString chooseIn(QWidget *parent, const QString &title, const QString &start)
{
    return QFileDialog::getExistingDirectory(parent, title, start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

} // namespace

bool offerFolder(QWidget *parent, const QString &folder, const QString &title)
{
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir()) {
        QMessageBox::warning(parent, title, JobRecord::notAFolder(folder));
        return false;
    }
    if (info.exists())
        return true;
    if (QMessageBox::question(parent, text("Create folder"), JobRecord::missingFolderQuestion(folder),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return true;
    FileUtils::mkPath(folder);
    // A new QFileInfo asks the disk again, since info may still hold its earlier answer. The
    // folder itself decides about success, not what mkPath() reports.
    if (!QFileInfo(folder).isDir()) {
        QMessageBox::critical(parent, title, JobRecord::folderNotCreated(folder));
        return false;
    }
    return true;
}

bool takeDriveFolder(QWidget *parent, QLineEdit *field, const QString &mountPoint, const QString &title)
{
    const JobRecord::DriveFolderReading reading = JobRecord::readDriveFolder(mountPoint, field->text());
    if (!reading.problem.isEmpty()) {
        QMessageBox::warning(parent, title, reading.problem);
        return false;
    }
    // setText() moves the cursor and clears the undo history, so it is skipped when the reading
    // changed nothing.
    if (field->text() != reading.folder)
        field->setText(reading.folder);
    return true;
}

bool chooseFolder(QWidget *parent, QLineEdit *field, const QString &title)
{
    const QString chosen = chooseIn(parent, title, field->text());
    if (chosen.isEmpty())
        return false;
    field->setText(chosen);
    return true;
}

void chooseDriveFolder(QWidget *parent, QLineEdit *field, const QString &mountPoint)
{
    const QString title = text("Select Destination Folder");
    const QString chosen = chooseIn(parent, title, JobRecord::drivePath(mountPoint, field->text()));
    if (chosen.isEmpty())
        return;
    const QString folder = JobRecord::chosenDriveFolder(mountPoint, chosen);
    if (folder.isEmpty()) {
        QMessageBox::warning(parent, title, JobRecord::chooseOnTheDrive());
        return;
    }
    field->setText(folder);
}

void takeSelection(SyncEntry &entry, const SelectableTreeView *tree)
{
    // With the switch off the tree is not read, and clearing removes lists that an earlier call
    // may have left in the entry.
    if (entry.excludeFilesAndFolders) {
        entry.includeList = tree->checkedPaths();
        entry.excludeList = tree->uncheckedPaths();
    } else {
        entry.includeList.clear();
        entry.excludeList.clear();
    }
}

} // namespace RecordPrompts
