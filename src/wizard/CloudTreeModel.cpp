/*
 * Presents a cloud listing to Qt views as a tree of CloudTreeItem nodes. setListing replaces the
 * whole tree within a model reset, and buildTree turns the flat list of paths into nested nodes.
 * Indexes carry raw node pointers, which itemAt turns back into nodes, so no index may be used
 * after its node is deleted. The root is not shown as a row: it stands for the invalid index, and
 * its column values serve as the headers.
 */
#include "wizard/CloudTreeModel.h"

#include "core/PathGuard.h"
#include "wizard/CloudTreeItem.h"

#include <QDebug>
#include <QHash>

namespace {

const QString DirectoryType = QStringLiteral("Directory");

// setData refuses columns the node does not have: with the single header "Name" only the name is
// stored as a column. The path and type are therefore also kept in fields of their own, which do
// not depend on the columns.
void setColumns(CloudTreeItem *node, const QString &name, const QString &path, const QString &type)
{
    node->setData(0, name);
    node->setData(1, path);
    node->setData(2, type);
    node->setEntryPath(path);
    node->setEntryType(type);
}

} // namespace

CloudTreeModel::CloudTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

CloudTreeModel::~CloudTreeModel()
{
    delete rootItem;
}

// An invalid index means the root, which is null until the first listing; callers that may pass
// one must allow for null.
CloudTreeItem *CloudTreeModel::itemAt(const QModelIndex &index) const
{
    if (index.isValid() && index.internalPointer())
        return static_cast<CloudTreeItem *>(index.internalPointer());
    return rootItem;
}

QModelIndex CloudTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return QModelIndex();
    if (column < 0 || column >= columnCount())
        return QModelIndex();
    CloudTreeItem *node = itemAt(parent);
    CloudTreeItem *child = node ? node->child(row) : nullptr;
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex CloudTreeModel::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return QModelIndex();
    CloudTreeItem *parentNode = itemAt(index)->parent();
    // A top-level node's parent is the hidden root, which views must see as an invalid index.
    if (!parentNode || parentNode == rootItem)
        return QModelIndex();
    // The parent index must be in column 0, the only column under which index and rowCount offer
    // children.
    return createIndex(parentNode->childNumber(), 0, parentNode);
}

int CloudTreeModel::rowCount(const QModelIndex &parent) const
{
    // Children hang off column 0 only, as index() hands them out.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const CloudTreeItem *node = itemAt(parent);
    return node ? node->childCount() : 0;
}

int CloudTreeModel::columnCount(const QModelIndex &) const
{
    // The root sets the width for the whole tree, whichever parent is asked about.
    return rootItem ? rootItem->columnCount() : 0;
}

QVariant CloudTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const CloudTreeItem *node = itemAt(index);
    if (role == Qt::DisplayRole)
        return node->data(index.column());
    if (role == Qt::DecorationRole && index.column() == 0)
        return iconProvider.icon(node->entryType() == DirectoryType ? QFileIconProvider::Folder
                                                                    : QFileIconProvider::File);
    return QVariant();
}

bool CloudTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !index.isValid())
        return false;
    const bool stored = itemAt(index)->setData(index.column(), value);
    if (stored)
        emit dataChanged(index, index);
    return stored;
}

QVariant CloudTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && rootItem)
        return rootItem->data(section);
    return QVariant();
}

bool CloudTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    if (role != Qt::EditRole || orientation != Qt::Horizontal || !rootItem)
        return false;
    const bool stored = rootItem->setData(section, value);
    if (stored)
        emit headerDataChanged(orientation, section, section);
    return stored;
}

bool CloudTreeModel::insertRows(int position, int rows, const QModelIndex &parent)
{
    CloudTreeItem *node = itemAt(parent);
    if (!node || rows <= 0 || position < 0 || position > node->childCount())
        return false;
    // Qt expects the first and last row, both included: position 2 with 3 rows announces 2 to 4.
    // The range is checked beforehand because an announced insertion has to take place.
    beginInsertRows(parent, position, position + rows - 1);
    const bool inserted = node->insertChildren(position, rows, rootItem->columnCount());
    endInsertRows();
    return inserted;
}

bool CloudTreeModel::insertColumns(int position, int columns, const QModelIndex &parent)
{
    if (!rootItem || columns <= 0 || position < 0 || position > rootItem->columnCount())
        return false;
    beginInsertColumns(parent, position, position + columns - 1);
    const bool inserted = rootItem->insertColumns(position, columns);
    endInsertColumns();
    return inserted;
}

bool CloudTreeModel::removeRows(int position, int rows, const QModelIndex &parent)
{
    CloudTreeItem *node = itemAt(parent);
    if (!node || rows <= 0 || position < 0 || position + rows > node->childCount())
        return false;
    beginRemoveRows(parent, position, position + rows - 1);
    const bool removed = node->removeChildren(position, rows);
    endRemoveRows();
    return removed;
}

bool CloudTreeModel::removeColumns(int position, int columns, const QModelIndex &parent)
{
    if (!rootItem || columns <= 0 || position < 0 || position + columns > rootItem->columnCount())
        return false;
    beginRemoveColumns(parent, position, position + columns - 1);
    const bool removed = rootItem->removeColumns(position, columns);
    endRemoveColumns();
    // Without columns index refuses every row, so the top-level rows are removed, and their
    // branches with them.
    if (rootItem->columnCount() == 0 && rootItem->childCount() > 0)
        removeRows(0, rootItem->childCount());
    return removed;
}

Qt::ItemFlags CloudTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return QAbstractItemModel::flags(index);
}

void CloudTreeModel::setListing(const QStringList &headers, const CloudStorageEntryList &listing)
{
    QVector<QVariant> values;
    values.reserve(headers.size());
    for (const QString &header : headers)
        values << header;
    // The old nodes are deleted inside the reset because the views' indexes still point at them;
    // the reset makes the views drop those indexes.
    beginResetModel();
    delete rootItem;
    rootItem = new CloudTreeItem(values);
    buildTree(listing, rootItem);
    endResetModel();
}

// Adds nodes without row signals, so it may run only between beginResetModel and endResetModel.
void CloudTreeModel::buildTree(const CloudStorageEntryList &listing, CloudTreeItem *root)
{
    // Folder key ("/a/b/") to node. A folder named only by a deeper entry gets
    // a node with its own path, so choosing it chooses that folder and not the
    // deeper one; the folder's own entry, when it comes later, finds it.
    QHash<QString, CloudTreeItem *> nodes;
    nodes.insert(QStringLiteral("/"), root);
    for (const CloudStorageEntry &entry : listing) {
        QString relative = entry.path();
        if (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // The top folder itself, given as "" or "/", needs no node, since root already stands for
        // it.
        if (relative.isEmpty())
            continue;
        if (!PathGuard::isSafeRelativePath(relative)) {
            qWarning() << "Cloud listing: left out an entry whose path is not usable:" << entry.path();
            continue;
        }
        const QStringList parts = relative.split(QLatin1Char('/'));
        QString key = QStringLiteral("/");
        for (int i = 0; i < parts.size(); ++i) {
            const QString candidate = key + parts.at(i) + QLatin1Char('/');
            CloudTreeItem *node = nodes.value(candidate);
            if (!node) {
                // Never null: key is either "/" or the candidate of the previous pass, which is in
                // nodes by then.
                CloudTreeItem *parentNode = nodes.value(key);
                parentNode->insertChildren(parentNode->childCount(), 1, root->columnCount());
                node = parentNode->lastChild();
                // Only the last part takes the entry's own type; the parts above it must be
                // folders. For "/a/b" the first pass makes "a" with path "/a" as a Directory, the
                // second makes "b" below it with path "/a/b" and the entry's type. A later entry
                // "/a" finds its node and adds nothing.
                const bool own = i == parts.size() - 1;
                setColumns(node, parts.at(i), candidate.chopped(1), own ? entry.typeName() : DirectoryType);
                nodes.insert(candidate, node);
            }
            key = candidate;
        }
    }
}
