#include "vault/XELItemContainer.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "vault/FileUtils.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELFolder.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELVault.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <memory>

namespace Coffrex {

namespace {
const QString LoadHeaderName = QStringLiteral("Load header");
} // namespace

XELItemContainer::XELItemContainer(const QString &name, XELItemContainer *parent) : XELItem(name)
{
    setParentItem(parent);
}

XELItemContainer::~XELItemContainer()
{
    unloadChildren_imp();
}

void XELItemContainer::ensureLoaded()
{
    if (loaded)
        return;
    QMutexLocker guard(&loadMutex);
    if (loaded)
        return;
    const int result = load_imp();
    if (result != 0)
        throw XELException(result);
}

QList<XELItem *> XELItemContainer::children()
{
    ensureLoaded();
    return items;
}

qint64 XELItemContainer::size()
{
    XELItemTryLocker locker(this, false);
    return size_imp();
}

qint64 XELItemContainer::size_imp()
{
    XELVault *vault = nullptr;
    const bool oldIndex = getVault(&vault) == 0 && vault->indexVersion() < 2;
    if (oldIndex || sizeStale)
        return recomputeSize();
    return itemSize;
}

qint64 XELItemContainer::physicalSize()
{
    XELItemTryLocker locker(this, false);
    return physicalSize_imp();
}

qint64 XELItemContainer::physicalSize_imp()
{
    if (!loaded)
        return itemPhysicalSize;
    qint64 sum = 0;
    for (XELItem *child : qAsConst(items))
        sum += child->physicalSize_imp();
    return sum;
}

qint64 XELItemContainer::updateSize()
{
    XELItemTryLocker locker(this, false);
    return recomputeSize();
}

qint64 XELItemContainer::recomputeSize()
{
    ensureLoaded();
    qint64 sum = 0;
    for (XELItem *child : qAsConst(items))
        sum += child->size_imp();
    itemSize = sum;
    sizeStale = false;
    return sum;
}

void XELItemContainer::markSizeStale()
{
    for (XELItem *item = this; item; item = item->parentItem())
        item->sizeStale = true;
}

void XELItemContainer::computeHash_imp()
{
    uint h = 0;
    for (XELItem *child : qAsConst(items)) {
        if (child->type() == FolderType && child->itemHash == 0)
            child->computeHash_imp();
        h ^= child->hash();
    }
    itemHash = qHash(itemName.toLower(), h);
}

void XELItemContainer::computeHash()
{
    XELItemTryLocker locker(this, true);
    computeHash_imp();
}

bool XELItemContainer::isLocked(bool write, int timeoutMs)
{
    XELItem::isLocked(write, timeoutMs);
    if (write)
        for (XELItem *child : qAsConst(items))
            child->isLocked(write, timeoutMs);
    return false;
}

void XELItemContainer::serialize_imp(QDataStream &stream, int version)
{
    if (saveNeeded && loaded)
        computeHash_imp();
    XELItem::serialize_imp(stream, version);
}

XELItem *XELItemContainer::findChild(const QString &name)
{
    ensureLoaded();
    for (XELItem *child : qAsConst(items))
        if (child->name().compare(name, Qt::CaseInsensitive) == 0)
            return child;
    return nullptr;
}

bool XELItemContainer::contains(const QString &name)
{
    XELItemTryLocker locker(this, false);
    return findChild(name) != nullptr;
}

QString XELItemContainer::uniqueName(const QString &name)
{
    if (!findChild(name))
        return name;
    for (int n = 1;; ++n) {
        const QString candidate = name + QLatin1Char('_') + QString::number(n);
        if (!findChild(candidate))
            return candidate;
    }
}

XELItem *XELItemContainer::findItem(const QString &path)
{
    XELItemTryLocker locker(this, false);
    ensureLoaded();
    if (path == QLatin1String("/"))
        return this;
    const QStringList parts = path.split(QLatin1Char('/'));
    int first = parts.first().isEmpty() ? 1 : 0;
    if (first >= parts.size()) // the empty path
        return parts.first().compare(itemName, Qt::CaseInsensitive) == 0 ? this : nullptr;
    XELItemContainer *folder = this;
    XELItem *found = nullptr;
    for (int i = first; i < parts.size(); ++i) {
        // Each folder on the way is read under its own lock.
        std::unique_ptr<XELItemTryLocker> level;
        if (folder != this)
            level = std::make_unique<XELItemTryLocker>(folder, false);
        found = folder->findChild(parts.at(i));
        if (!found)
            return nullptr;
        if (i + 1 < parts.size()) {
            if (found->type() != FolderType)
                return nullptr;
            folder = static_cast<XELItemContainer *>(found);
        }
    }
    return found;
}

XELItemContainer *XELItemContainer::findContainer(const QString &relativePath)
{
    XELItemTryLocker locker(this, false);
    if (relativePath == QLatin1String("/"))
        return this;
    QString path = relativePath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        return this;
    QStringList parts = path.split(QLatin1Char('/'));
    if (parts.first().isEmpty())
        parts.removeFirst();
    XELItemContainer *folder = this;
    for (const QString &part : qAsConst(parts)) {
        XELItem *child = folder->findChild(part);
        if (!child || child->type() != FolderType)
            return nullptr;
        folder = static_cast<XELItemContainer *>(child);
    }
    return folder;
}

XELItemContainer *XELItemContainer::createFolder(const QString &name)
{
    XELItemTryLocker locker(this, true);
    return createFolder_imp(name);
}

XELItemContainer *XELItemContainer::createFolder_imp(const QString &name)
{
    const QString used = findChild(name) ? uniqueName(name) : name;
    auto *folder = new XELFolder(used, this);
    folder->loaded = true;
    items.append(folder);
    setSaveNeededUp();
    return folder;
}

XELFile *XELItemContainer::createFile()
{
    XELItemTryLocker locker(this, true);
    return createFile_imp();
}

XELFile *XELItemContainer::addFile(const QString &path)
{
    XELItemTryLocker locker(this, true);
    return addFile_imp(path);
}

XELFile *XELItemContainer::createFile_imp()
{
    ensureLoaded();
    auto *file = new XELFile(this, QStringLiteral("file"));
    items.append(file);
    setSaveNeededUp();
    return file;
}

XELFile *XELItemContainer::addFile_imp(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (findChild(name))
        LOG_ERROR << "Name already exists";
    auto *file = new XELFile(this, path);
    items.append(file);
    setSaveNeededUp();
    return file;
}

int XELItemContainer::childCount_imp()
{
    ensureLoaded();
    return items.size();
}

int XELItemContainer::childCount()
{
    XELItemTryLocker locker(this, false);
    return childCount_imp();
}

int XELItemContainer::folderCount_imp()
{
    if (type() == FolderType)
        ensureLoaded();
    int n = 0;
    for (XELItem *child : qAsConst(items))
        if (child->type() != FileType)
            ++n;
    return n;
}

int XELItemContainer::folderCount()
{
    XELItemTryLocker locker(this, false);
    return folderCount_imp();
}

int XELItemContainer::countFiles(XELItemContainer *folder)
{
    XELItemContainer *start = folder ? folder : this;
    int n = 0;
    for (XELItem *child : start->children()) {
        if (child->type() == FileType)
            ++n;
        else
            n += countFiles(static_cast<XELItemContainer *>(child));
    }
    return n;
}

void XELItemContainer::renameItem(const QString &oldName, const QString &newName)
{
    XELItemTryLocker locker(this, true);
    renameItem_imp(oldName, newName);
}

void XELItemContainer::renameItem_imp(const QString &oldName, const QString &newName)
{
    XELItem *child = findChild(oldName);
    if (!child) {
        LOG_ERROR << "file does not exists" << oldName;
        return;
    }
    if (oldName.compare(newName, Qt::CaseInsensitive) == 0)
        return;
    if (findChild(newName)) {
        LOG_ERROR << "Name already exists";
        throw XELException(QStringLiteral("Duplicate item name."));
    }
    {
        XELItemTryLocker childLock(child, true, XELItemTryLocker::UseDefault, true);
        child->itemName = newName;
    }
    markSaveNeeded();
}

bool XELItemContainer::deleteItem(const QString &name)
{
    XELItemTryLocker locker(this, true);
    return deleteItem_imp(name);
}

bool XELItemContainer::deleteItem_imp(const QString &name)
{
    XELItem *child = findChild(name);
    if (child) {
        if (child->type() == FileType) {
            auto *file = static_cast<XELFile *>(child);
            const QString physical = file->getFullPhysicalFileName_imp();
            file->close();
            if (!physical.isEmpty())
                FileUtils::removeDelayed(physical, false);
            items.removeOne(child);
            delete child;
        } else {
            auto *folder = static_cast<XELItemContainer *>(child);
            QString index;
            {
                XELItemTryLocker childLock(folder, true, XELItemTryLocker::UseDefault, true);
                folder->deleteAll_imp();
                index = folder->getIndexFilePhysicalName(false);
            }
            items.removeOne(child);
            delete folder;
            if (!index.isEmpty())
                FileUtils::removeDelayed(index, false);
        }
    }
    saveNeeded = true;
    if (XELItemContainer *up = parentFolder())
        up->setSaveNeededUp();
    return child != nullptr;
}

void XELItemContainer::deleteAll_imp()
{
    LOG_DEBUG << "deleteAll on";
    if (!loaded) {
        // The children are needed to remove their data files; a folder whose
        // index cannot be read leaves them behind rather than stopping the delete.
        try {
            ensureLoaded();
        } catch (const XELException &) {
            LOG_WARNING << "deleting a folder whose index could not be read";
        }
    }
    while (!items.isEmpty()) {
        XELItem *child = items.takeFirst();
        if (child->type() == FileType) {
            auto *file = static_cast<XELFile *>(child);
            const QString physical = file->getFullPhysicalFileName_imp();
            file->close();
            delete file;
            if (!physical.isEmpty())
                FileUtils::removeDelayed(physical, false);
        } else {
            auto *folder = static_cast<XELItemContainer *>(child);
            folder->deleteAll_imp();
            const QString index = folder->getIndexFilePhysicalName(false);
            delete folder;
            if (!index.isEmpty())
                FileUtils::removeDelayed(index, false);
        }
    }
}

void XELItemContainer::setSaveNeededUp()
{
    for (XELItem *item = this; item; item = item->parentItem())
        static_cast<XELItemContainer *>(item)->saveNeeded = true;
}

void XELItemContainer::markSaveNeeded()
{
    XELItemTryLocker locker(this, true);
    setSaveNeededUp();
}

void XELItemContainer::setLoaded(bool flag)
{
    loaded = flag;
}

void XELItemContainer::addChild(XELItem *item)
{
    XELItemTryLocker locker(this, true);
    item->setParentItem(this);
    items.append(item);
    setSaveNeededUp();
}

void XELItemContainer::unloadChildren()
{
    XELItemTryLocker locker(this, true, XELItemTryLocker::UseDefault, true);
    unloadChildren_imp();
}

void XELItemContainer::unloadChildren_imp()
{
    while (!items.isEmpty())
        delete items.takeFirst(); // a folder's destructor frees its own children
}

QString XELItemContainer::getIndexFilePhysicalName(bool)
{
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getFullPhysicalFileName failed";
        return QString();
    }
    return vault->directory_imp() + QLatin1Char('/') + QStringLiteral("idx") + QLatin1Char('/') + idText();
}

QByteArray XELItemContainer::uncompressBody(QIODevice *file)
{
    DataStream stream(file);
    QByteArray compressed;
    stream >> compressed;
    if (stream.status() != QDataStream::Ok || compressed.size() < 4)
        throw XELException(QStringLiteral("Damaged index body."));
    // qUncompress gives an empty array both for an empty block (a length of
    // zero and nothing else) and for damaged data; only the first is a folder.
    const bool emptyBlock = compressed.size() == 4 && compressed == QByteArray(4, '\0');
    QByteArray block = qUncompress(compressed);
    if (block.isEmpty() && !emptyBlock)
        throw XELException(QStringLiteral("Damaged index body."));
    return block;
}

QList<XELItem *> XELItemContainer::readRecords(QDataStream &block, int version, XELItemContainer *folder)
{
    QList<XELItem *> read;
    try {
        while (!block.atEnd()) {
            XELItem *item = readItem(block, version, folder);
            if (!item)
                throw XELException(QStringLiteral("Invalid class name in archive."));
            read.append(item);
            if (block.status() != QDataStream::Ok)
                throw XELException(QStringLiteral("Damaged index body."));
        }
        if (block.status() != QDataStream::Ok)
            throw XELException(QStringLiteral("Damaged index body."));
    } catch (...) {
        qDeleteAll(read);
        throw;
    }
    return read;
}

XELItem *XELItemContainer::readItem(QDataStream &stream, int version, XELItemContainer *folder)
{
    qint32 type = 0;
    QString parentPath;
    stream >> type >> parentPath;
    XELItem *item = nullptr;
    if (type == FolderType) {
        auto *read = new XELFolder(QStringLiteral("load"), folder);
        read->saveNeeded = false; // its children are on disk, unchanged
        item = read;
    } else if (type == FileType)
        item = new XELFile(folder);
    else
        return nullptr;
    item->deserialize(stream, version);
    for (XELItem *existing : qAsConst(folder->items)) {
        if (existing->matches(item)) {
            // The same record read again replaces the one in memory.
            folder->items.removeOne(existing);
            folder->setSaveNeededUp();
            delete item;
            return existing;
        }
    }
    return item;
}

int XELItemContainer::load()
{
    XELItemTryLocker locker(this, true);
    QMutexLocker guard(&loadMutex);
    return load_imp();
}

int XELItemContainer::load_imp()
{
    LOG_DEBUG << "loading folder" << getPath_imp();
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return 1;
    }
    XELCryptoFile file(getIndexFilePhysicalName(false));
    int cipher = vault->cipherId();
    int version = 0;
    const int rc = file.open(QIODevice::ReadOnly, &cipher, &vault->key(), &version, LoadHeaderName);
    if (rc != 0) {
        LOG_ERROR << "could not read index file. crypto read returned" << rc;
        return rc == XELCryptoFile::HeaderOrKeyRejected ? XEL_WRONG_KEY : XEL_GENERAL_ERROR;
    }
    if (version < 2 || version > 3) {
        LOG_ERROR << "unsupported index version" << version;
        return 1;
    }
    QList<XELItem *> read;
    try {
        const QByteArray block = uncompressBody(&file);
        DataStream records(block);
        read = readRecords(records, version, this);
    } catch (const XELException &e) {
        LOG_ERROR << "could not read index file" << e.what();
        return 1;
    }
    file.close();
    unloadChildren_imp();
    items = read;
    loaded = true;
    saveNeeded = false;
    return 0;
}

int XELItemContainer::save()
{
    XELItemTryLocker locker(this, false);
    return save_imp();
}

int XELItemContainer::save_imp()
{
    int result = 0;
    if (!(saveNeeded && loaded)) {
        for (XELItem *child : qAsConst(items))
            if (child->type() == FolderType && static_cast<XELItemContainer *>(child)->save_imp() != 0)
                result = 1;
        if (loaded)
            itemSize = size_imp();
        return result;
    }
    LOG_DEBUG << "saving folder " << itemName;
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return 1;
    }
    const QString index = getIndexFilePhysicalName(true);
    const QString temp = index + QStringLiteral(".tmp");
    FileUtils::makePath(QFileInfo(temp).absolutePath());

    // The folders below write their own index files first, so the records
    // written here never name an index that is not on disk.
    QByteArray block;
    {
        DataStream records(&block, QIODevice::WriteOnly);
        for (XELItem *child : qAsConst(items)) {
            child->serialize_imp(records, vault->indexVersion());
            if (child->type() == FolderType && static_cast<XELItemContainer *>(child)->save_imp() != 0)
                result = 1;
        }
    }
    if (!vault->writeIndexFile(temp, index, block, getVaultPath_imp() + QLatin1Char('/')))
        return 1;
    markSizeStale();
    saveNeeded = false;
    itemSize = size_imp();
    return result;
}

} // namespace Coffrex
