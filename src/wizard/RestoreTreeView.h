#pragma once
// The tree of the version browser: folders and files below a job's root and
// the kept versions of each file, with "Recover" on a version row. It follows
// changes on disk through a watcher on the root and on every expanded row.
// GUI thread; owned by VersionControlDialog's form.

#include "wizard/RestoreItem.h"

#include <QHash>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QTreeView>

class QFileSystemWatcher;
class RestoreTreeViewModel;

class RestoreTreeView : public QTreeView
{
    Q_OBJECT
public:
    explicit RestoreTreeView(QWidget *parent = nullptr);

    // Refuses (false, an empty tree) a root that is empty or relative, which
    // the file system would read as the working folder.
    bool setRoot(const QString &path);
    // Relative folder paths of the job's exclude and include lists.
    void setExcludedPaths(const QStringList &relativePaths);
    void setIncludedPaths(const QStringList &relativePaths);
    void reload();

    RestoreTreeViewModel *restoreModel() const { return treeModel; }

public slots:
    void onExpanded(const QModelIndex &index);
    void onCollapsed(const QModelIndex &index);
    void dirChanged(const QString &path);
    void onCustomContextMenu(const QPoint &pos);
    void recoverSelectedItem();

private:
    RestoreItem *itemAt(const QModelIndex &index) const;
    QString joinRoot(const QString &relativePath) const;
    void refreshFolder(const QString &folder);
    void watch(const QString &path);

    RestoreTreeViewModel *treeModel; // child of the view
    QFileSystemWatcher *watcher;     // child of the view
    RestoreItem selectedItem;        // copy of the row the last context menu was opened on
    // The row that shows each expanded path; the root maps to the invisible
    // top (an invalid index).
    QHash<QString, QPersistentModelIndex> expandedRows;
};
