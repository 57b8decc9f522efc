#pragma once
// The version browser of one job: the tree of a job's source or destination
// folder with the versions kept in its trash, from which the user recovers an
// older version of a file. GUI thread; the job page runs it modally and
// destroys it afterwards.

#include <QDialog>
#include <QModelIndex>

struct SyncEntry;
class RestoreTreeView;

namespace Ui {
class VersionControlDialog;
}

class VersionControlDialog : public QDialog
{
    Q_OBJECT
public:
    // The job record is read here only (its include and exclude lists).
    VersionControlDialog(const QString &rootPath, const SyncEntry *entry, QWidget *parent = nullptr);
    ~VersionControlDialog() override;

    RestoreTreeView *treeView() const;

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_treeView_clicked(const QModelIndex &index);

private:
    Ui::VersionControlDialog *ui;
};
