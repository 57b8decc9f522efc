#include "vault/XELItem.h"

#include "core/DataStream.h"
#include "vault/RWTryLocker.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELVault.h"

#include <QHash>
#include <QVector>

namespace Coffrex {

XELItem::XELItem(const QString &name)
    : itemName(name), itemId(QUuid::createUuid()), createdDate(QDateTime::currentDateTimeUtc()),
      modifiedDate(createdDate)
{
}

XELItem::~XELItem() = default;

qint64 XELItem::size()
{
    return itemSize;
}

qint64 XELItem::size_imp()
{
    return itemSize;
}

qint64 XELItem::physicalSize()
{
    return itemPhysicalSize;
}

qint64 XELItem::physicalSize_imp()
{
    return itemPhysicalSize;
}

quint32 XELItem::hash()
{
    if (itemHash == 0)
        computeHash_imp();
    return itemHash;
}

void XELItem::computeHash_imp()
{
    uint h = qHash(qint64(itemSize), 0);
    h = qHash(modified(), h);
    h = qHash(itemName.toLower(), h);
    itemHash = h;
}

QString XELItem::getPath()
{
    XELItemTryLocker locker(this, false);
    return getPath_imp();
}

namespace {
// The path of item: the top item's own (as the kind of item gives it) and
// the names below it, joined by "/"; skipEmptyTop leaves out the separator
// after a top that gives an empty path. Built in one pass over the chain:
// joined level by level, a deep path cost the square of its length.
QString joinedPath(XELItem *item, bool vaultPath, bool skipEmptyTop)
{
    QVector<XELItem *> chain;
    int length = 0;
    for (XELItem *up = item; up; up = up->parentItem()) {
        chain.append(up);
        length += up->name().size() + 1;
    }
    XELItem *top = chain.last();
    QString path;
    path.reserve(length);
    path += vaultPath ? top->getVaultPath_imp() : top->getPath_imp();
    for (int i = chain.size() - 2; i >= 0; --i) {
        if (!(skipEmptyTop && path.isEmpty()))
            path += QLatin1Char('/');
        path += chain.at(i)->name();
    }
    return path;
}
} // namespace

QString XELItem::getPath_imp()
{
    return parentNode ? joinedPath(this, false, true) : itemName;
}

QString XELItem::getVaultPath()
{
    XELItemTryLocker locker(this, false);
    return getVaultPath_imp();
}

QString XELItem::getVaultPath_imp()
{
    return parentNode ? joinedPath(this, true, false) : itemName;
}

bool XELItem::isLocked(bool write, int timeoutMs)
{
    RWTryLocker probe(&lock, write, timeoutMs);
    probe.release();
    return false;
}

bool XELItem::canAddItems() const
{
    return false;
}

void XELItem::serialize_imp(QDataStream &stream, int version)
{
    stream << qint32(type()) << getParentPath() << itemName << itemId << qint64(itemSize)
           << qint64(itemPhysicalSize) << created().toUTC() << modified().toUTC();
    if (version >= 3)
        stream << quint32(itemHash);
}

void XELItem::deserialize(QDataStream &stream, int version)
{
    if (!DataStream::readString(stream, itemName))
        return;
    qint64 logical = 0;
    qint64 physical = 0;
    stream >> itemId >> logical >> physical;
    setSizes(logical, physical);
    if (!DataStream::readDateTime(stream, createdDate) || !DataStream::readDateTime(stream, modifiedDate))
        return;
    if (version > 2) {
        quint32 stored = 0;
        stream >> stored;
        itemHash = stored;
    }
}

void XELItem::setName(const QString &name)
{
    XELItemTryLocker locker(this, true);
    const QString old = itemName;
    itemName = name;
    if (XELItemContainer *folder = parentFolder())
        folder->childRenamed(this, old);
}

// The dates move up the tree past the lock of the item's folder: copies in
// sibling folders, on other threads, reach the same folders above.
std::mutex &XELItem::datesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Dates are kept and written in UTC: a date in local time would be read back
// in the reader's zone, hours away from where it was written.
void XELItem::setModified(const QDateTime &when)
{
    const QDateTime date = when.toUTC();
    std::lock_guard<std::mutex> g(datesMutex());
    for (XELItem *item = this; item; item = item->parentNode) {
        if (!(item->modifiedDate < date))
            return;
        item->modifiedDate = date;
    }
}

void XELItem::setCreated(const QDateTime &when)
{
    const QDateTime date = when.toUTC();
    std::lock_guard<std::mutex> g(datesMutex());
    createdDate = date;
    for (XELItem *up = parentNode; up && up->createdDate < date; up = up->parentNode)
        up->createdDate = date;
}

int XELItem::getVault(XELVault **vault)
{
    for (XELItem *item = this; item; item = item->parentNode) {
        if (item->type() == VaultType) {
            if (vault)
                *vault = static_cast<XELVault *>(item);
            return 0;
        }
    }
    return 1;
}

XELItemContainer *XELItem::parentFolder() const
{
    return static_cast<XELItemContainer *>(parentNode);
}

QString XELItem::getParentPath()
{
    return parentNode ? parentNode->getPath_imp() : QString();
}

bool XELItem::matches(const XELItem *other) const
{
    return other && type() == other->type() && itemName == other->itemName && itemId == other->itemId &&
           itemSize.load() == other->itemSize.load() &&
           itemPhysicalSize.load() == other->itemPhysicalSize.load() && createdDate == other->createdDate &&
           modifiedDate == other->modifiedDate;
}

QString XELItem::idText() const
{
    return itemId.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

} // namespace Coffrex
