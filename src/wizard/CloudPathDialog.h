#pragma once
// Lets the user choose a folder of a signed-in cloud account as a job's
// destination: a busy page while the account's folders are listed (starting
// half a second after the dialog opens), then the folder tree, with a button
// that creates a new folder below the chosen one, lists again and chooses the
// new folder. A listing that fails is reported and ends the dialog; it never
// shows as an empty account.
//
// GUI thread only. The cloud requests run synchronously in nested event loops
// of this thread. The job wizard runs it modally and destroys it; the
// connection is the wizard's and must outlive the dialog.

#include "wizard/CloudTreeModel.h"

#include <QDialog>
#include <QModelIndex>
#include <QMovie>
#include <QStringList>
#include <QTimer>

class CloudStorageConnection;
class QAbstractButton;

namespace Ui {
class CloudPathDialog;
}

class CloudPathDialog : public QDialog
{
    Q_OBJECT

public:
    // provider: a CloudProvider code (1 Dropbox).
    CloudPathDialog(int provider, CloudStorageConnection *connection, QWidget *parent = nullptr);
    ~CloudPathDialog() override;

    // The path of the folder at the tree's current index ("/Docs/Work"), or
    // an empty text when there is none, whatever the dialog's result.
    QString selectedPath() const;

    void done(int result) override;

public slots:
    // Lists every folder of the account and shows the tree; a failure is
    // reported and rejects the dialog, leaving the tree as it was.
    void fetchListing();
    void showLoading();

private slots:
    void on_treeView_expanded(const QModelIndex &index);
    void on_treeView_clicked(const QModelIndex &index);
    void on_buttonBox_clicked(QAbstractButton *button);

private:
    void createFolder();
    void select(const QString &path);
    QModelIndex findPath(const QString &path, Qt::CaseSensitivity cs, const QModelIndex &parent) const;
    void showTree();
    void warn(const QString &text);

    Ui::CloudPathDialog *ui;
    QMovie spinner;
    int provider;
    CloudStorageConnection *connection;
    QStringList headers;
    CloudTreeModel model;
    QTimer listingTimer;
    bool finished = false;
};
