#include "wizard/SelectableTreeView.h"

#include "core/PathGuard.h"
#include "wizard/SelectableTreeViewModel.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>

SelectableTreeView::SelectableTreeView(QWidget *parent)
    : QTreeView(parent), treeModel(new SelectableTreeViewModel(this))
{
    setModel(treeModel);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setEnabled(false);
}

// The root is kept in the file-system model's own form (no trailing "/"), so
// the ancestor walk of every row meets the root's mark. An empty or relative
// path is no root: nothing can be marked and nothing leaves the view.
void SelectableTreeView::setRoot(const QString &path)
{
    treeModel->checked.clear();
    treeModel->unchecked.clear();
    if (!PathGuard::isUsableRoot(path)) {
        root.clear();
        setRootIndex(QModelIndex());
        setEnabled(false);
        viewport()->update();
        return;
    }
    root = QDir::cleanPath(path);
    treeModel->setRootPath(root);
    const QModelIndex rootIndex = treeModel->index(root);
    setRootIndex(rootIndex);
    treeModel->checked.insert(root);
    // A folder that does not exist (yet) has no rows of its own; the model
    // would show the top of the file system instead, which is not the job's.
    setEnabled(rootIndex.isValid() && QFileInfo(root).isDir());
    viewport()->update();
}

QString SelectableTreeView::prefix() const
{
    return root + QLatin1Char('/');
}

// Only marks strictly below the root become relative paths; a mark made on a
// row outside the root has no relative form.
QStringList SelectableTreeView::relativeMarks(const QSet<QString> &marks) const
{
    QStringList paths;
    if (root.isEmpty())
        return paths;
    const QString q = prefix();
    for (const QString &mark : marks) {
        if (mark.size() > q.size() && mark.startsWith(q))
            paths.append(mark.mid(q.size()));
    }
    paths.sort();
    return paths;
}

QStringList SelectableTreeView::checkedPaths() const
{
    return relativeMarks(treeModel->checked);
}

QStringList SelectableTreeView::uncheckedPaths() const
{
    return relativeMarks(treeModel->unchecked);
}

// Stored lists come from the settings file: an entry that is not a plain
// relative path is dropped rather than made into a mark outside the folder.
void SelectableTreeView::setCheckedPaths(const QStringList &relativePaths)
{
    treeModel->checked.clear();
    if (!root.isEmpty()) {
        treeModel->checked.insert(root);
        for (const QString &path : relativePaths) {
            if (PathGuard::isSafeRelativePath(path, PathGuard::Names::Posix))
                treeModel->checked.insert(prefix() + path);
        }
    }
    viewport()->update();
}

void SelectableTreeView::setUncheckedPaths(const QStringList &relativePaths)
{
    treeModel->unchecked.clear();
    if (!root.isEmpty()) {
        for (const QString &path : relativePaths) {
            if (PathGuard::isSafeRelativePath(path, PathGuard::Names::Posix))
                treeModel->unchecked.insert(prefix() + path);
        }
    }
    viewport()->update();
}
