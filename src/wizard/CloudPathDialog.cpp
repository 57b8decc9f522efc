/*
 * Shows a folder tree and gives back the path picked in it, switching between a busy page and a
 * tree page around the requests. The constructor starts a single-shot timer, fetchListing fills
 * the model, and showTree decides from the current index whether Ok can be used. Creating a folder
 * runs the same listing again and then looks the new path up in the rebuilt tree. The requests run
 * nested event loops, so the dialog can be closed in the middle of a method; done records that in
 * finished, which the code after a request checks before going on.
 */
#include "wizard/CloudPathDialog.h"

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "ui_CloudPathDialog.h"
#include "wizard/CloudTreeItem.h"
#include "wizard/CreateFolderDialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace {

// How long the dialog shows its busy page before the listing starts, so the
// dialog is on screen while the nested event loop of the request runs.
constexpr int ListingDelayMs = 500;

} // namespace

CloudPathDialog::CloudPathDialog(int provider, CloudStorageConnection *connection, QWidget *parent)
    : QDialog(parent), ui(new Ui::CloudPathDialog), spinner(QStringLiteral(":/res/circle_spinner.gif")),
      provider(provider), connection(connection), headers{tr("Name")}
{
    // setupUi also connects the on_ slots by object and signal name, so renaming one of those
    // slots cuts its connection without a compile error.
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    ui->treeView->setAnimated(true);
    ui->labelLoading->setMovie(&spinner);
    showLoading();
    listingTimer.setSingleShot(true);
    listingTimer.setInterval(ListingDelayMs);
    connect(&listingTimer, &QTimer::timeout, this, &CloudPathDialog::fetchListing);
    listingTimer.start();
    // The standard RestoreDefaults button serves as the create button: on_buttonBox_clicked
    // recognises it by that role, not by its text, so the form's button box must contain it.
    ui->buttonBox->button(QDialogButtonBox::RestoreDefaults)->setText(tr("Create new folder"));
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
}

CloudPathDialog::~CloudPathDialog()
{
    // Frees only the structure of pointers; the widgets themselves are children of the dialog and
    // go with it.
    delete ui;
}

QString CloudPathDialog::selectedPath() const
{
    const QModelIndex current = ui->treeView->currentIndex();
    // The node's full path is needed here, as the tree shows only the last part: "Work" for
    // "/Docs/Work".
    const QString path = current.isValid() ? model.itemAt(current)->entryPath() : QString();
    qDebug() << "SelectedEntryPath: " << path;
    return path;
}

void CloudPathDialog::done(int result)
{
    // A dialog closed before its listing began lists nothing afterwards.
    listingTimer.stop();
    // Accept and reject both end in done, so this is set however the dialog closes. It is not
    // cleared again; a method resuming after its request relies on it.
    finished = true;
    QDialog::done(result);
}

void CloudPathDialog::showLoading()
{
    ui->stackedWidget->setCurrentIndex(0);
    spinner.start();
    ui->labelLoading->show();
    // No second creation or a choice from a tree that is about to be replaced
    // while a request waits in its nested event loop.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    ui->buttonBox->button(QDialogButtonBox::RestoreDefaults)->setEnabled(false);
}

void CloudPathDialog::showTree()
{
    spinner.stop();
    ui->labelLoading->hide();
    ui->stackedWidget->setCurrentIndex(1);
    // A new listing resets the model and so clears the current index, which leaves Ok disabled
    // until a folder is chosen again.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(ui->treeView->currentIndex().isValid());
    ui->buttonBox->button(QDialogButtonBox::RestoreDefaults)->setEnabled(true);
}

// Returns only when the message is dismissed, so fetchListing closes the dialog after the user has
// seen the reason.
void CloudPathDialog::warn(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok, this);
    box.exec();
}

void CloudPathDialog::fetchListing()
{
    // A direct call takes the place of a pending timer, which would otherwise start a second
    // listing.
    listingTimer.stop();
    bool listed = false;
    QString reason = tr("No cloud account is signed in.");
    CloudStorageEntryList entries;
    // Without a connection root stays null, and the reason set above is the one reported.
    std::unique_ptr<CloudStorageDirectory> root(
        connection ? createCloudDirectory(provider, connection, QString(), QString()) : nullptr);
    if (root) {
        entries = root->entryList(CloudStorageDirectory::Folders, true);
        listed = root->lastResult();
        reason = root->errorString();
    }
    if (listed) {
        model.setListing(headers, entries);
        ui->treeView->setModel(&model);
        for (int column = 0; column < model.columnCount(); ++column)
            ui->treeView->resizeColumnToContents(column);
    }
    // Runs after a failure too, so the spinner has stopped before the message appears.
    showTree();
    // Closed by the user while the request ran: nothing left to report.
    if (listed || finished)
        return;
    warn(tr("Fetching cloud storage directories failed.") + QStringLiteral("\n\n") + tr("Reason:") +
         QLatin1Char(' ') + reason);
    reject();
}

void CloudPathDialog::on_treeView_expanded(const QModelIndex &)
{
    // Rows that come into view may hold longer names than the column was fitted to.
    for (int column = 0; column < model.columnCount(); ++column)
        ui->treeView->resizeColumnToContents(column);
}

void CloudPathDialog::on_treeView_clicked(const QModelIndex &index)
{
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(index.isValid());
}

void CloudPathDialog::on_buttonBox_clicked(QAbstractButton *button)
{
    switch (ui->buttonBox->standardButton(button)) {
    case QDialogButtonBox::Ok:
        accept();
        break;
    case QDialogButtonBox::Cancel:
        reject();
        break;
    case QDialogButtonBox::RestoreDefaults:
        createFolder();
        break;
    default:
        break;
    }
}

void CloudPathDialog::createFolder()
{
    const QModelIndex current = ui->treeView->currentIndex();
    // Read before the request, because the new listing replaces the nodes. With no folder chosen
    // the path is empty and the new folder goes to the top level: "" and "Work" give "/Work",
    // while "/Docs" gives "/Docs/Work".
    const QString parentPath = current.isValid() ? model.itemAt(current)->entryPath() : QString();

    CreateFolderDialog dialog;
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString name = dialog.folderName();
    if (name.isEmpty()) {
        warn(tr("Folder name cannot be empty!"));
        return;
    }
    if (!CreateFolderDialog::isPlainName(name)) {
        warn(tr("\"%1\" cannot be used as a folder name.").arg(name));
        return;
    }
    if (!connection)
        return;

    showLoading();
    std::unique_ptr<CloudStorageDirectory> parent(
        createCloudDirectory(provider, connection, QString(), parentPath));
    const bool created = parent && parent->mkDir(name);
    qDebug() << "Created Folder:" << (created ? "TRUE" : "FALSE");
    if (!created && !finished)
        warn(tr("Creating the folder failed.") + QStringLiteral("\n\n") + tr("Reason:") + QLatin1Char(' ') +
             (parent ? parent->errorString() : QString()));
    // Lists again even when the creation failed, since this is also what leaves the busy page. If
    // this listing fails it rejects the dialog, which sets finished and so skips the selection
    // below.
    if (!finished)
        fetchListing();
    if (created && !finished)
        select(parentPath + QLatin1Char('/') + name);
}

// The folder just made is the one the user will want: it is chosen, shown
// and ready for Ok. The service may give the path in another letter case.
void CloudPathDialog::select(const QString &path)
{
    // The exact spelling is tried over the whole tree first, so a folder differing only in case
    // cannot win by standing earlier in it.
    QModelIndex found = findPath(path, Qt::CaseSensitive, QModelIndex());
    if (!found.isValid())
        found = findPath(path, Qt::CaseInsensitive, QModelIndex());
    if (!found.isValid())
        return;
    for (QModelIndex above = found.parent(); above.isValid(); above = above.parent())
        ui->treeView->expand(above);
    ui->treeView->setCurrentIndex(found);
    ui->treeView->scrollTo(found);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

// Searches depth first, each row before its children, and returns the first match. An invalid
// parent starts at the top level; an invalid result means no match.
QModelIndex CloudPathDialog::findPath(const QString &path, Qt::CaseSensitivity cs,
                                      const QModelIndex &parent) const
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (model.itemAt(index)->entryPath().compare(path, cs) == 0)
            return index;
        const QModelIndex below = findPath(path, cs, index);
        if (below.isValid())
            return below;
    }
    return QModelIndex();
}
