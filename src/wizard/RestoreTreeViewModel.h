#pragma once
// The model of the version browser: the folders and files below a job's root,
// filled one folder level at a time, and under each file that has kept
// versions one row per version found in the root's trash folder
// (<root>/.TRASHBIN/<n>/<relative path>, 1 the newest). It only reads the disk.
// GUI thread; created and owned by its RestoreTreeView.

#include <QDateTime>
#include <QSet>
#include <QStandardItemModel>
#include <QString>

class RestoreItem;

class RestoreTreeViewModel : public QStandardItemModel
{
    Q_OBJECT
public:
    enum Column
    {
        NameColumn,
        VersionColumn,
        ModifiedColumn,
        SizeColumn,
        ColumnCount
    };

    explicit RestoreTreeViewModel(QObject *parent = nullptr);

    // Rebuilds the top level from the root folder; always true.
    bool reload();
    void populate(QStandardItem *item, const QString &path);
    void addFolderRows(QStandardItem *parent, const QString &path);
    void addFileRows(QStandardItem *parent, const QString &path);
    void setVersionSubTree(QStandardItem *fileItem, const QString &filePath);
    void refreshFiles(QStandardItem *item, const QString &path);
    int findNonFolderRow(QStandardItem *item) const;
    void addPlaceholderChild(QStandardItem *item, const QString &path);

    static QStandardItem *makeCell(const QString &text, int alignment);
    static QString sizeText(qint64 bytes);
    static QString dateText(const QDateTime &time);

    // The root is kept without a trailing "/" so that the absolute paths of
    // the rows, the joined exclusions and the trash paths all agree. An empty
    // or relative path is no root: nothing is listed.
    QString rootPath() const { return root; }
    void setRootPath(const QString &path);

    // Absolute folder paths the tree does not show (exact comparison).
    QSet<QString> &excludedPaths() { return excluded; }
    // Filled by the view for the job's include list; the rows do not use it.
    QSet<QString> &includedPaths() { return included; }

    // The path of a version file of the file at relativePath (no leading "/").
    QString versionPath(const QString &relativePath, int version) const;
    // The path of filePath below the root, or empty when it is not below it.
    QString relativeToRoot(const QString &filePath) const;

private:
    void appendRow(QStandardItem *parent, RestoreItem *name, const QString &version, const QString &modified,
                   const QString &size);

    QString root;
    QSet<QString> excluded;
    QSet<QString> included;
};
