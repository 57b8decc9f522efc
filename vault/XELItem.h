#pragma once
// Common base of every item of an opened vault: the vault root, its folders
// and its files. Carries the fields every item has, the dates and their
// propagation up the tree, the paths, the item's lock and the item record in
// which the item is written into its folder's index file. Items belong to the
// folder that lists them (the root to the outward interface) and are used from
// the job threads and the GUI thread under their locks.

#include "vault/XELItemLock.h"

#include <QDataStream>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <mutex>

namespace Coffrex {

class XELItemContainer;
class XELVault;

class XELItem : public QObject
{
    Q_OBJECT

public:
    enum Type
    {
        FileType = 1,
        FolderType = 2,
        VaultType = 3,
        ContainerType = 12
    };

    explicit XELItem(const QString &name);
    ~XELItem() override;

    virtual qint64 size();
    virtual qint64 size_imp();
    virtual qint64 physicalSize();
    virtual qint64 physicalSize_imp();
    virtual quint32 hash();
    virtual void computeHash_imp();
    virtual QString getPath();
    virtual QString getPath_imp();
    virtual QString getVaultPath();
    virtual QString getVaultPath_imp();
    // Probes the item's lock (and a folder's subtree for a write) and throws
    // code 13 when a probe fails; returns false otherwise.
    virtual bool isLocked(bool write, int timeoutMs);
    virtual int type() const = 0;
    virtual bool canAddItems() const;
    virtual void serialize_imp(QDataStream &stream, int version);
    virtual void deserialize(QDataStream &stream, int version);

    void setName(const QString &name);
    void setModified(const QDateTime &date);
    void setCreated(const QDateTime &date);
    // 0 and the vault at or above the item, or 1 when there is none.
    int getVault(XELVault **vault);
    QString getParentPath();
    bool matches(const XELItem *other) const;

    QString name() const { return itemName; }
    QUuid id() const { return itemId; }
    QDateTime created() const
    {
        std::lock_guard<std::mutex> g(datesMutex());
        return createdDate;
    }
    QDateTime modified() const
    {
        std::lock_guard<std::mutex> g(datesMutex());
        return modifiedDate;
    }
    // Guards the dates of every item, which setModified and setCreated
    // move up the tree.
    static std::mutex &datesMutex();
    XELItem *parentItem() const { return parentNode; }
    XELItemContainer *parentFolder() const;
    XELItemLock &itemLock() { return lock; }

    // The id as 32 lower-case hexadecimal digits, the name of its files.
    QString idText() const;

protected:
    // Used by the containers when they adopt, read or build items.
    void setParentItem(XELItem *parent) { parentNode = parent; }
    void setSizes(qint64 logical, qint64 physical)
    {
        itemSize = logical;
        itemPhysicalSize = physical;
    }

    // The name and the id change under the write lock of the item's folder
    // (a listing reads them under its read lock). The sizes, the hash and
    // the stale mark are also written by readers (a folder recomputes its
    // size under its read lock, on any thread that lists it) and read by
    // the folders above, whose locks the writer does not hold: each is one
    // atomic value.
    QString itemName;
    QUuid itemId;
    std::atomic<qint64> itemSize{0};
    std::atomic<qint64> itemPhysicalSize{0};
    QDateTime createdDate;
    QDateTime modifiedDate;
    XELItem *parentNode = nullptr;
    std::atomic<bool> sizeStale{false};
    std::atomic<quint32> itemHash{0};

    friend class XELItemContainer;

private:
    XELItemLock lock;
};

} // namespace Coffrex
