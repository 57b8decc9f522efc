/*
 * Stores the nodes of a tree in which a parent owns its children, so deleting a node deletes its
 * whole branch. Edits check their range first and return false with nothing changed. Column edits
 * are repeated down the branch, so starting them at the root keeps all nodes equally wide.
 */
#include "wizard/CloudTreeItem.h"

CloudTreeItem::CloudTreeItem(const QVector<QVariant> &data, CloudTreeItem *parent)
    : itemData(data), parentItem(parent)
{
}

CloudTreeItem::~CloudTreeItem()
{
    qDeleteAll(childItems);
}

CloudTreeItem *CloudTreeItem::child(int row) const
{
    return row >= 0 && row < childItems.count() ? childItems.at(row) : nullptr;
}

int CloudTreeItem::childNumber() const
{
    if (!parentItem)
        return 0;
    return parentItem->childItems.indexOf(const_cast<CloudTreeItem *>(this));
}

CloudTreeItem *CloudTreeItem::lastChild() const
{
    return childItems.isEmpty() ? nullptr : childItems.last();
}

QVariant CloudTreeItem::data(int column) const
{
    // A column out of range gives an invalid QVariant instead of failing.
    return itemData.value(column);
}

bool CloudTreeItem::setData(int column, const QVariant &value)
{
    if (column < 0 || column >= itemData.count())
        return false;
    itemData[column] = value;
    return true;
}

bool CloudTreeItem::insertChildren(int position, int count, int columns)
{
    if (position < 0 || position > childItems.count() || count < 0 || columns < 0)
        return false;
    for (int row = 0; row < count; ++row)
        childItems.insert(position, new CloudTreeItem(QVector<QVariant>(columns), this));
    return true;
}

bool CloudTreeItem::insertColumns(int position, int columns)
{
    if (position < 0 || position > itemData.count() || columns < 0)
        return false;
    itemData.insert(position, columns, QVariant());
    // The result is ignored: children as wide as this node pass the same range check.
    for (CloudTreeItem *child : qAsConst(childItems))
        child->insertColumns(position, columns);
    return true;
}

bool CloudTreeItem::removeChildren(int position, int count)
{
    if (position < 0 || count < 0 || position + count > childItems.count())
        return false;
    // Later children move up after each removal, so position stays fixed: from A B C D, position 1
    // and count 2 remove B, then C. The destructor does not unlink a node, so it must leave the
    // list before it is deleted.
    for (int row = 0; row < count; ++row)
        delete childItems.takeAt(position);
    return true;
}

bool CloudTreeItem::removeColumns(int position, int columns)
{
    if (position < 0 || columns < 0 || position + columns > itemData.count())
        return false;
    itemData.remove(position, columns);
    for (CloudTreeItem *child : qAsConst(childItems))
        child->removeColumns(position, columns);
    return true;
}
