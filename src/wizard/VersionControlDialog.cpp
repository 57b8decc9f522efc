/*
 * Shows one job folder in a restore tree that is filled once, in the constructor: the root first,
 * then the include and exclude lists of the job record, then the reload. A refused root ends that
 * sequence early, with the tree disabled.
 */
#include "wizard/VersionControlDialog.h"

#include "core/LogDevice.h"
#include "core/SyncEntry.h"
#include "ui_VersionControlDialog.h"
#include "wizard/RestoreItem.h"
#include "wizard/RestoreTreeViewModel.h"

#include <QEvent>

VersionControlDialog::VersionControlDialog(const QString &rootPath, const SyncEntry *entry, QWidget *parent)
    : QDialog(parent), ui(new Ui::VersionControlDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // A job whose folder is not set yet has nothing to browse; listing "" would
    // show the working folder instead.
    if (!ui->treeView->setRoot(rootPath)) {
        ui->treeView->setEnabled(false);
        return;
    }
    if (entry) {
        ui->treeView->setIncludedPaths(entry->includeList);
        ui->treeView->setExcludedPaths(entry->excludeList);
    }
    ui->treeView->reload();
}

VersionControlDialog::~VersionControlDialog()
{
    // The form object is no QObject, so the parent chain does not free it.
    delete ui;
}

RestoreTreeView *VersionControlDialog::treeView() const
{
    return ui->treeView;
}

void VersionControlDialog::on_treeView_clicked(const QModelIndex &index)
{
    if (index.column() != 0)
        return;
    // The cast yields null when the index has no item or one of another type, and then nothing is
    // logged.
    if (const auto *item = dynamic_cast<RestoreItem *>(ui->treeView->restoreModel()->itemFromIndex(index)))
        LOG_DEBUG << item->path();
}

void VersionControlDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        setWindowTitle(tr("Version Control"));
    QDialog::changeEvent(event);
}
