#pragma once
// The name cell of a row of the version browser: a folder, a file, or one kept
// version of a file. GUI thread; owned by its RestoreTreeViewModel (the view
// keeps one copy of the row a context menu was opened on).

#include <QStandardItem>
#include <QString>

class RestoreItem : public QStandardItem
{
public:
    RestoreItem();
    RestoreItem(const QIcon &icon, const QString &text);
    RestoreItem(const RestoreItem &other);
    RestoreItem &operator=(const RestoreItem &other);

    // Folder and file rows: the absolute path. Version rows: the file's path
    // below the root, beginning with "/".
    QString path() const;
    void setPath(const QString &path);

    // 0 for folder and file rows, n for the row of version n (1 the newest).
    int version() const;
    void setVersion(int version);

    // Set on a file row whose version 1 exists.
    bool hasVersions() const;
    void setHasVersions(bool hasVersions);

private:
    QString itemPath;
    int itemVersion = 0;
    bool versions = false;
};
