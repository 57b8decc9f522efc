#pragma once
// The folder tree of a cloud account for the cloud folder chooser: the flat,
// recursive listing of the account (every entry with its full "/" path) split
// into nested nodes, one column per header, with a folder or file icon. Paths
// that are not plain relative paths below the account's root are left out,
// since the chosen node's path becomes the job's destination folder.
//
// GUI thread only; held by value by CloudPathDialog.

#include "remote/cloud/CloudStorageEntry.h"

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <QStringList>

class CloudTreeItem;

class CloudTreeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit CloudTreeModel(QObject *parent = nullptr);
    ~CloudTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                       int role = Qt::EditRole) override;
    bool insertRows(int position, int rows, const QModelIndex &parent = QModelIndex()) override;
    bool insertColumns(int position, int columns, const QModelIndex &parent = QModelIndex()) override;
    bool removeRows(int position, int rows, const QModelIndex &parent = QModelIndex()) override;
    bool removeColumns(int position, int columns, const QModelIndex &parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The node of a valid index, otherwise the root (null before the first
    // listing).
    CloudTreeItem *itemAt(const QModelIndex &index) const;

    // Replaces the whole tree by the listing, announced as a model reset.
    void setListing(const QStringList &headers, const CloudStorageEntryList &listing);

private:
    static void buildTree(const CloudStorageEntryList &listing, CloudTreeItem *root);

    CloudTreeItem *rootItem = nullptr;
    QFileIconProvider iconProvider;
};
