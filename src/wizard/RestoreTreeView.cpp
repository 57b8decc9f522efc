#include "wizard/RestoreTreeView.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "wizard/RestoreTreeViewModel.h"

#include <QDebug>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>

RestoreTreeView::RestoreTreeView(QWidget *parent)
    : QTreeView(parent), treeModel(new RestoreTreeViewModel(this)), watcher(new QFileSystemWatcher(this))
{
    setModel(treeModel);
    for (int section = RestoreTreeViewModel::NameColumn; section <= RestoreTreeViewModel::ModifiedColumn;
         ++section)
        header()->setSectionResizeMode(section, QHeaderView::ResizeToContents);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &RestoreTreeView::onCustomContextMenu);
    connect(this, &QTreeView::expanded, this, &RestoreTreeView::onExpanded);
    connect(this, &QTreeView::collapsed, this, &RestoreTreeView::onCollapsed);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &RestoreTreeView::dirChanged);
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, &RestoreTreeView::dirChanged);
}

void RestoreTreeView::watch(const QString &path)
{
    if (QFileInfo::exists(path) && !watcher->files().contains(path) && !watcher->directories().contains(path))
        watcher->addPath(path);
}

bool RestoreTreeView::setRoot(const QString &path)
{
    treeModel->excludedPaths().clear();
    treeModel->includedPaths().clear();
    treeModel->setRootPath(path);
    const QString root = treeModel->rootPath();
    if (root.isEmpty()) {
        LOG_WARNING << "no usable root for the version browser:" << path;
        return false;
    }
    watch(root);
    expandedRows.insert(root, QPersistentModelIndex());
    treeModel->includedPaths().insert(root);
    return true;
}

QString RestoreTreeView::joinRoot(const QString &relativePath) const
{
    return treeModel->rootPath() + QLatin1Char('/') + relativePath;
}

// Entries that are not plain relative paths could only name something outside
// the root; they are dropped.
void RestoreTreeView::setExcludedPaths(const QStringList &relativePaths)
{
    treeModel->excludedPaths().clear();
    if (treeModel->rootPath().isEmpty())
        return;
    for (const QString &relative : relativePaths) {
        if (!PathGuard::isSafeRelativePath(relative, PathGuard::Names::Posix))
            continue;
        const QString joined = joinRoot(relative);
        qDebug().noquote() << "EXCLUDE: " + joined;
        treeModel->excludedPaths().insert(joined);
    }
}

void RestoreTreeView::setIncludedPaths(const QStringList &relativePaths)
{
    treeModel->includedPaths().clear();
    if (treeModel->rootPath().isEmpty())
        return;
    for (const QString &relative : relativePaths) {
        if (PathGuard::isSafeRelativePath(relative, PathGuard::Names::Posix))
            treeModel->includedPaths().insert(joinRoot(relative));
    }
}

void RestoreTreeView::reload()
{
    treeModel->reload();
}

RestoreItem *RestoreTreeView::itemAt(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    return dynamic_cast<RestoreItem *>(treeModel->itemFromIndex(index.sibling(index.row(), 0)));
}

void RestoreTreeView::onExpanded(const QModelIndex &index)
{
    RestoreItem *item = itemAt(index);
    if (!item)
        return;
    item->removeRows(0, item->rowCount());
    if (item->hasVersions())
        treeModel->setVersionSubTree(item, item->path());
    else
        treeModel->populate(item, item->path());
    watch(item->path());
    expandedRows.insert(item->path(), QPersistentModelIndex(index.sibling(index.row(), 0)));
}

// The last child stays so that the row can be expanded again.
void RestoreTreeView::onCollapsed(const QModelIndex &index)
{
    RestoreItem *item = itemAt(index);
    if (!item)
        return;
    if (item->rowCount() > 1)
        item->removeRows(0, item->rowCount() - 1);
    watcher->removePath(item->path());
    expandedRows.remove(item->path());
}

void RestoreTreeView::dirChanged(const QString &path)
{
    const QFileInfo info(path);
    refreshFolder(info.isFile() ? info.absolutePath() : path);
}

// The root's own rows are refreshed like those of any expanded folder: a
// recovery at the top level changes them too.
void RestoreTreeView::refreshFolder(const QString &folder)
{
    if (folder == treeModel->rootPath()) {
        treeModel->refreshFiles(treeModel->invisibleRootItem(), folder);
        return;
    }
    const auto found = expandedRows.constFind(folder);
    if (found == expandedRows.constEnd())
        return;
    if (!found->isValid()) {
        // The row went away with its parent's refresh or collapse.
        watcher->removePath(folder);
        expandedRows.remove(folder);
        return;
    }
    if (QStandardItem *item = treeModel->itemFromIndex(*found))
        treeModel->refreshFiles(item, folder);
}

void RestoreTreeView::onCustomContextMenu(const QPoint &pos)
{
    const RestoreItem *item = itemAt(indexAt(pos));
    if (!item || item->version() == 0)
        return;
    QMenu menu(tr("Context menu"), this);
    QAction *recover = menu.addAction(tr("Recover"));
    selectedItem = *item;
    connect(recover, &QAction::triggered, this, &RestoreTreeView::recoverSelectedItem);
    menu.exec(viewport()->mapToGlobal(pos));
}

// The row may be stale: the version can have been pruned or recovered since
// the tree was filled, and recovering a version that is not there would only
// move the live file away. So the version file is checked first, and the rows
// of the file's folder are rebuilt afterwards either way. A restore that did
// not happen is shown to the user, with the reason.
void RestoreTreeView::recoverSelectedItem()
{
    const QString root = treeModel->rootPath();
    const int version = selectedItem.version();
    const QString relative = selectedItem.path().mid(1);
    if (root.isEmpty() || version < 1 || !selectedItem.path().startsWith(QLatin1Char('/')))
        return;
    const QString versionFile = PathGuard::join(
        root, TrashFolderName + QLatin1Char('/') + QString::number(version) + QLatin1Char('/') + relative);
    const QFileInfo versionInfo(versionFile);
    QString error;
    if (versionFile.isEmpty() || !versionInfo.isFile() || versionInfo.isSymLink())
        error = tr("Version %1 of %2 is no longer there.").arg(version).arg(selectedItem.path());
    else
        FileUtils::recoverFile(selectedItem.path(), root, version, &error);
    refreshFolder(QFileInfo(joinRoot(relative)).absolutePath());
    if (!error.isEmpty()) {
        LOG_WARNING << "recovering version" << version << "of" << selectedItem.path() << "failed:" << error;
        QMessageBox::warning(this, tr("Recover"),
                             tr("The version could not be restored.") + QLatin1Char('\n') + error);
    }
}
