#pragma once
// The include/exclude tree of a job's source folder: a check box on every row.
// It shows absolute paths and speaks to the job record in paths relative to
// the source folder (the include list holds the checked, the exclude list the
// unchecked marks). GUI thread; owned by the wizard page or the job page that
// shows it. Without a usable source folder the view is disabled and yields no
// paths.

#include <QStringList>
#include <QTreeView>

class SelectableTreeViewModel;

class SelectableTreeView : public QTreeView
{
    Q_OBJECT
public:
    explicit SelectableTreeView(QWidget *parent = nullptr);

    // Shows the folder and drops every mark; the whole folder starts checked.
    void setRoot(const QString &path);
    QString rootPath() const { return root; }

    QStringList checkedPaths() const;
    QStringList uncheckedPaths() const;
    void setCheckedPaths(const QStringList &relativePaths);
    void setUncheckedPaths(const QStringList &relativePaths);

private:
    QString prefix() const;
    QStringList relativeMarks(const QSet<QString> &marks) const;

    SelectableTreeViewModel *treeModel; // child of the view
    QString root;
};
