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
#include <QtEndian>

#include <cerrno>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace Coffrex {

namespace {
const QString LoadHeaderName = QStringLiteral("Load header");
// Deflate turns one input byte into at most this many output bytes.
constexpr qint64 MaxDeflateRatio = 1032;

// True when path does not exist while its folder does: a file that is gone,
// not one that cannot be reached.
bool missingFromItsFolder(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT)
        return false;
    return ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}
} // namespace

bool XELItemContainer::isMarkFile(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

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
    std::lock_guard<std::mutex> guard(loadMutex);
    if (loaded)
        return;
    const int result = load_imp();
    // An index that cannot be read is not "no such item": callers tell the two apart.
    if (result != 0)
        throw XELException(result == XEL_GENERAL_ERROR ? int(XEL_CANNOT_READ) : result);
}

QString XELItemContainer::foldedName(const QString &name)
{
    // Folded code point by code point, as the toolkit's case-insensitive
    // comparison folds them, so names that compare equal share a key.
    QString key;
    key.reserve(name.size());
    const int n = name.size();
    for (int i = 0; i < n; ++i) {
        uint c = name.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && name.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(ushort(c), name.at(++i).unicode());
        const uint f = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(f)) {
            key.append(QChar(QChar::highSurrogate(f)));
            key.append(QChar(QChar::lowSurrogate(f)));
        } else {
            key.append(QChar(ushort(f)));
        }
    }
    return key;
}

void XELItemContainer::buildNameTable()
{
    std::lock_guard<std::mutex> guard(loadMutex);
    if (nameTableBuilt)
        return;
    nameTable.clear();
    nameTable.reserve(items.size());
    for (XELItem *child : qAsConst(items))
        nameTable.insert(foldedName(child->itemName), child);
    nameTableBuilt = true;
}

void XELItemContainer::appendChild(XELItem *item)
{
    items.append(item);
    if (nameTableBuilt)
        nameTable.insert(foldedName(item->itemName), item);
}

void XELItemContainer::takeChild(XELItem *item)
{
    items.removeOne(item);
    if (nameTableBuilt)
        nameTable.remove(foldedName(item->itemName), item);
}

void XELItemContainer::replaceChildren(const QList<XELItem *> &children)
{
    items = children;
    nameTableBuilt = false;
    nameTable.clear();
}

void XELItemContainer::childRenamed(XELItem *child, const QString &oldName)
{
    if (!nameTableBuilt)
        return;
    nameTable.remove(foldedName(oldName), child);
    nameTable.insert(foldedName(child->itemName), child);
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
    // A folder below is read under its own lock: another thread may be
    // changing its children under its write lock, which this folder's read
    // lock does not keep out.
    for (XELItem *child : qAsConst(items))
        sum += child->type() == FileType ? child->size_imp() : child->size();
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
    // A folder computes its hash when it writes its own index (save_imp),
    // which the writer of this record has run first.
    if (itemHash == 0 && loaded)
        computeHash_imp();
    XELItem::serialize_imp(stream, version);
}

XELItem *XELItemContainer::findChild(const QString &name)
{
    ensureLoaded();
    if (!nameTableBuilt)
        buildNameTable();
    const QString key = foldedName(name);
    XELItem *found = nullptr;
    int foundAt = -1;
    for (auto it = nameTable.constFind(key); it != nameTable.cend() && it.key() == key; ++it) {
        XELItem *child = it.value();
        if (child->itemName.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!found) {
            found = child;
            continue;
        }
        // Several children of one name (read from an index that holds them):
        // the first in list order answers.
        if (foundAt < 0)
            foundAt = items.indexOf(found);
        const int at = items.indexOf(child);
        if (at < foundAt) {
            found = child;
            foundAt = at;
        }
    }
    return found;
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

XELItemContainer::Found XELItemContainer::walk(const QString &path, bool lastForWriting, LockedPath &held)
{
    Found found;
    if (path == QLatin1String("/")) {
        found.item = this;
        return found;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    const int first = parts.first().isEmpty() ? 1 : 0;
    if (first >= parts.size()) { // the empty path
        found.item = parts.first().compare(itemName, Qt::CaseInsensitive) == 0 ? this : nullptr;
        return found;
    }
    XELItemContainer *folder = this;
    for (int i = first; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        held.hold(folder, last && lastForWriting);
        XELItem *child = folder->findChild(parts.at(i));
        if (last) {
            found.folder = folder;
            found.item = child;
            return found;
        }
        if (!child || child->type() != FolderType)
            return found;
        folder = static_cast<XELItemContainer *>(child);
    }
    return found;
}

XELItem *XELItemContainer::findItem(const QString &path)
{
    XELItemTryLocker locker(this, false);
    ensureLoaded();
    LockedPath held;
    return walk(path, false, held).item;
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
    appendChild(folder);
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
    appendChild(file);
    setSaveNeededUp();
    return file;
}

XELFile *XELItemContainer::addFile_imp(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (findChild(name))
        LOG_ERROR << "Name already exists";
    auto *file = new XELFile(this, path);
    appendChild(file);
    setSaveNeededUp();
    return file;
}

void XELItemContainer::addNewFile_imp(XELFile *file)
{
    appendChild(file);
    setSaveNeededUp();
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
        const QString oldChildName = child->itemName;
        child->itemName = newName;
        childRenamed(child, oldChildName);
    }
    markSaveNeeded();
}

bool XELItemContainer::deleteItem(const QString &name)
{
    XELItemTryLocker locker(this, true);
    return deleteItem_imp(name);
}

bool XELItemContainer::deleteItem_imp(const QString &name, const std::function<bool(XELFile *)> &mayGo)
{
    XELItem *child = findChild(name);
    QStringList removals;
    if (child) {
        {
            // A folder goes with everything below it, none of which may be held.
            std::optional<XELItemTryLocker> below;
            if (child->type() != FileType)
                below.emplace(static_cast<XELItemContainer *>(child), true, XELItemTryLocker::UseDefault,
                              true);
            // An open file is no hold (a save runs beside it), but its opener
            // reads or writes it until its close: it stays, and says so at once.
            if (holdsOpenFile(child)) {
                LOG_WARNING << "not deleting" << child->getVaultPath_imp() << "- a file there is open";
                throw XELException(XEL_ITEM_LOCKED);
            }
            if (mayGo && !everyFileMayGo(child, mayGo)) {
                LOG_INFO << "not deleting" << child->getVaultPath_imp()
                         << "- it changed since it was looked at";
                throw XELException(XEL_TARGET_CHANGED);
            }
            collectRemovals_imp(child, removals);
        }
        takeChild(child);
        delete child;
    }
    // Marked before the files wait for removal: a save that takes them also
    // sees the mark and writes this folder's index without them.
    setSaveNeededUp();
    XELVault *vault = nullptr;
    if (!removals.isEmpty() && getVault(&vault) == 0) {
        for (const QString &path : qAsConst(removals))
            if (!path.isEmpty())
                vault->removeAfterSave(path);
    }
    return child != nullptr;
}

void XELItemContainer::deleteAll_imp(QStringList &removals)
{
    LOG_DEBUG << "deleteAll on";
    if (!loaded) {
        // The children are needed to name their data files; a folder whose
        // index cannot be read leaves them to the sweep rather than stopping the delete.
        try {
            ensureLoaded();
        } catch (const XELException &) {
            LOG_WARNING << "deleting a folder whose index could not be read";
        }
    }
    while (!items.isEmpty()) {
        XELItem *child = items.first();
        collectRemovals_imp(child, removals);
        takeChild(child);
        delete child;
    }
}

bool XELItemContainer::everyFileMayGo(XELItem *item, const std::function<bool(XELFile *)> &mayGo)
{
    if (item->type() == FileType)
        return mayGo(static_cast<XELFile *>(item));
    // Held with the folder: no one else reaches below it meanwhile.
    for (XELItem *child : static_cast<XELItemContainer *>(item)->children())
        if (!everyFileMayGo(child, mayGo))
            return false;
    return true;
}

bool XELItemContainer::holdsOpenFile(XELItem *item)
{
    if (item->type() == FileType)
        return static_cast<XELFile *>(item)->isClaimed();
    auto *folder = static_cast<XELItemContainer *>(item);
    if (!folder->loaded)
        return false; // nothing below it was ever opened
    for (XELItem *child : qAsConst(folder->items))
        if (holdsOpenFile(child))
            return true;
    return false;
}

void XELItemContainer::collectRemovals_imp(XELItem *child, QStringList &removals)
{
    if (child->type() == FileType) {
        removals << static_cast<XELFile *>(child)->getFullPhysicalFileName_imp();
        return;
    }
    auto *folder = static_cast<XELItemContainer *>(child);
    folder->deleteAll_imp(removals);
    removals << folder->getIndexFilePhysicalName(false);
    if (folder->lostIndex)
        removals << folder->lostMarkPath();
}

bool XELItemContainer::isPublished(const XELItem *child)
{
    return child->type() != FileType || !static_cast<const XELFile *>(child)->isUnfinished();
}

void XELItemContainer::setSaveNeededUp()
{
    XELItem *item = this;
    for (; item; item = item->parentItem()) {
        static_cast<XELItemContainer *>(item)->saveNeeded = true;
        if (item->type() == VaultType)
            static_cast<XELVault *>(item)->noteChange();
    }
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
    appendChild(item);
    setSaveNeededUp();
}

void XELItemContainer::unloadChildren()
{
    XELItemTryLocker locker(this, true, XELItemTryLocker::UseDefault, true);
    unloadChildren_imp();
}

void XELItemContainer::unloadChildren_imp()
{
    const QList<XELItem *> old = items;
    replaceChildren({});
    qDeleteAll(old); // a folder's destructor frees its own children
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
    if (!DataStream::readBytes(stream, compressed) || compressed.size() < 4)
        throw XELException(QStringLiteral("Damaged index body."));
    // The block's declared size is allocated before anything is inflated:
    // it may not exceed what deflate can make of the bytes that follow.
    const quint32 declared = qFromBigEndian<quint32>(compressed.constData());
    if (qint64(declared) > qint64(compressed.size() - 4) * MaxDeflateRatio)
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
    stream >> type;
    if (!DataStream::readString(stream, parentPath))
        return nullptr;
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
            folder->takeChild(existing);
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
    std::lock_guard<std::mutex> guard(loadMutex);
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
    const QString indexName = getIndexFilePhysicalName(false);
    if (missingFromItsFolder(indexName)) {
        // Left so by a crash of an earlier version between removing a
        // folder's index and saving its parent. What it held is unknown, so
        // it is marked lost on the disk: it lists nothing, but no empty index
        // replaces the missing one and no data file is swept until the
        // caller has filled it again. The caller learns which folder it was.
        const QString path = getVaultPath_imp();
        LOG_WARNING << "the index of the vault folder" << path
                    << "is missing; it lists nothing until refilled";
        unloadChildren_imp();
        lostIndex = true;
        refilled = false;
        vault->writeLostMark(lostMarkPath());
        loaded = true;
        saveNeeded = false;
        vault->noteMissingIndex(path);
        return 0;
    }
    XELCryptoFile file(indexName);
    int cipher = vault->cipherId();
    int version = 0;
    const XELKey key = vault->key();
    const int rc = file.open(QIODevice::ReadOnly, &cipher, &key, &version, LoadHeaderName);
    // The vault's own index proved the key when it opened: a folder index
    // that the key does not open, or that does not read back, is damaged.
    if (rc == XELCryptoFile::OpenFailed) {
        LOG_ERROR << "could not open index file" << file.errorString();
        return XEL_CANNOT_READ;
    }
    if (rc != 0) {
        LOG_ERROR << "could not read index file. crypto read returned" << rc;
        return XEL_DAMAGED_INDEX;
    }
    if (version < 2 || version > 3) {
        LOG_ERROR << "unsupported index version" << version;
        return XEL_DAMAGED_INDEX;
    }
    QList<XELItem *> read;
    try {
        const QByteArray block = uncompressBody(&file);
        DataStream records(block);
        read = readRecords(records, version, this);
    } catch (const XELException &e) {
        LOG_ERROR << "could not read index file" << e.what();
        return XEL_DAMAGED_INDEX;
    }
    file.close();
    unloadChildren_imp();
    replaceChildren(read);
    // Partly filled again before a crash: still lost until the caller says.
    // Only a file is a mark: anything else at its name (a folder, a link) is
    // no mark of ours, and the sweep takes it away.
    lostIndex = isMarkFile(lostMarkPath());
    loaded = true;
    saveNeeded = false;
    return 0;
}

void XELItemContainer::indexWritten()
{
    if (lostIndex && refilled) {
        // The index now holds what the caller put back.
        XELVault *vault = nullptr;
        if (getVault(&vault) == 0 && vault->removeLostMark(lostMarkPath())) {
            lostIndex = false;
            refilled = false;
        }
    }
}

QString XELItemContainer::lostMarkPath()
{
    const QString index = getIndexFilePhysicalName(false);
    return index.isEmpty() ? QString() : index + QStringLiteral(".lost");
}

void XELItemContainer::markRefilled()
{
    XELItemTryLocker locker(this, true);
    if (!lostIndex)
        return;
    refilled = true;
    setSaveNeededUp();
}

int XELItemContainer::save()
{
    XELItemTryLocker locker(this, false);
    return save_imp();
}

int XELItemContainer::save_imp()
{
    // The folders below first: the records written here carry their fresh
    // sizes, and no record names a folder whose index is not on the disk.
    int result = 0;
    for (XELItem *child : qAsConst(items))
        if (child->type() == FolderType && static_cast<XELItemContainer *>(child)->save_imp() != 0)
            result = 1;
    if (!(saveNeeded && loaded)) {
        if (loaded)
            itemSize = size_imp();
        return result;
    }
    if (result != 0)
        return result; // written once every folder below is
    if (lostIndex && !refilled && items.isEmpty() && missingFromItsFolder(getIndexFilePhysicalName(false))) {
        // Nothing would say the contents are unknown but the missing index.
        saveNeeded = false;
        itemSize = 0;
        return 0;
    }
    LOG_DEBUG << "saving folder " << itemName;
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return 1;
    }
    const QString index = getIndexFilePhysicalName(true);
    const QString temp = index + QStringLiteral(".tmp");
    const QString indexFolder = QFileInfo(temp).absolutePath();
    if (!QFileInfo::exists(indexFolder)) {
        // A new folder of index files is itself an entry of the vault folder.
        if (!FileUtils::makePath(indexFolder) || !FileUtils::syncFolder(vault->directory_imp())) {
            LOG_ERROR << "could not make" << indexFolder;
            return 1;
        }
    }

    computeHash_imp();
    QByteArray block;
    {
        DataStream records(&block, QIODevice::WriteOnly);
        for (XELItem *child : qAsConst(items))
            if (isPublished(child))
                child->serialize_imp(records, vault->indexVersion());
    }
    if (!vault->stageIndexFile(temp, index, block, getVaultPath_imp() + QLatin1Char('/'), this))
        return 1;
    markSizeStale();
    saveNeeded = false;
    itemSize = size_imp();
    return 0;
}

} // namespace Coffrex
