#pragma once
// One node of the cloud folder tree: a value per column, the full path and
// the type name of the cloud entry it stands for, and its children, which it
// owns. GUI thread; owned by its parent node, the root by CloudTreeModel.

#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

class CloudTreeItem
{
public:
    explicit CloudTreeItem(const QVector<QVariant> &data, CloudTreeItem *parent = nullptr);
    ~CloudTreeItem();
    CloudTreeItem(const CloudTreeItem &) = delete;
    CloudTreeItem &operator=(const CloudTreeItem &) = delete;

    CloudTreeItem *child(int row) const;
    int childCount() const { return childItems.count(); }
    int columnCount() const { return itemData.count(); }
    // The row in the parent's list: 0 for the root, -1 when the parent does
    // not list this node.
    int childNumber() const;
    CloudTreeItem *parent() const { return parentItem; }
    CloudTreeItem *lastChild() const;

    QVariant data(int column) const;
    bool setData(int column, const QVariant &value);

    bool insertChildren(int position, int count, int columns);
    bool insertColumns(int position, int columns);
    bool removeChildren(int position, int count);
    bool removeColumns(int position, int columns);

    QString entryPath() const { return path; }
    void setEntryPath(const QString &entryPath) { path = entryPath; }
    // "File", "Directory" or "Unknown".
    QString entryType() const { return type; }
    void setEntryType(const QString &entryType) { type = entryType; }

private:
    QList<CloudTreeItem *> childItems;
    QVector<QVariant> itemData;
    QString path;
    QString type;
    CloudTreeItem *parentItem;
};
