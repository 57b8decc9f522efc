#include "vault/VaultAPI.h"

#include "core/LogDevice.h"
#include "vault/AdaptiveMutex.h"
#include "vault/FileUtils.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELKey.h"
#include "vault/XELKeyChain.h"
#include "vault/XELVault.h"

#include <openssl/crypto.h>

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

using namespace Coffrex;

namespace {
constexpr int LibraryVersion = 38;
const QString DefaultVaultName = QStringLiteral("USB Flash Drive");

QString text(const char *utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

// Overwrites this interface's own copy of a password before it is released.
void cleanse(QString &secret)
{
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()) * sizeof(QChar));
}

// Splits a vault path into its parent folder path and its leaf name.
void splitPath(const QString &path, QString &parent, QString &leaf)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    leaf = slash < 0 ? path : path.mid(slash + 1);
    parent = path.left(path.size() - leaf.size());
    if (parent.size() > 1)
        parent.chop(1);
}

quint64 toSeconds(const QDateTime &date)
{
    if (!date.isValid())
        return 4294967295u;
    const qint64 s = date.toSecsSinceEpoch();
    return s < 0 || s > qint64(4294967295u) ? 4294967295u : quint64(s);
}

void fillRecord(XELItem *item, VaultEntryInfo *info)
{
    std::memset(info->name, 0, sizeof info->name);
    QByteArray name = item->name().toUtf8();
    if (name.size() > 511) {
        int cut = 511;
        while (cut > 0 && (quint8(name.at(cut)) & 0xC0) == 0x80) // not inside a character
            --cut;
        name.truncate(cut);
    }
    std::memcpy(info->name, name.constData(), size_t(name.size()));
    info->isFolder = item->type() == XELItem::FolderType ? 1 : 0;
    info->size = item->size();
    info->modified = toSeconds(item->modified());
    info->created = toSeconds(item->created());
}

bool isFolderOrRoot(XELItem *item)
{
    return item && (item->type() == XELItem::FolderType || item->type() == XELItem::VaultType);
}

// The folder (or the root) at path; null when none stands there.
XELItemContainer *folderAt(VaultHandle vault, const QString &path)
{
    XELItem *item = vault->findItem(path);
    return isFolderOrRoot(item) ? static_cast<XELItemContainer *>(item) : nullptr;
}

// The vault objects and file handles this interface handed out. The registry
// mutex guards only the tables and is held just long enough to look a handle
// up, so a slow load, save or unload of one vault never holds up calls on
// another. Opening and the last close of one folder are serialised by that
// folder's own lifecycle mutex instead, so no second object for a folder can
// appear while the first is loaded or saved. Nothing is deleted under the
// registry mutex (an item's deletion drops its file handle, which takes it),
// so it need not be recursive; every call of a copy asks it, on several
// threads at once, and it spins before it sleeps.
class VaultAPI
{
public:
    static VaultAPI &instance()
    {
        static VaultAPI api;
        return api;
    }

    int openVault(VaultHandle *handle, const QString &folder, const QString &password, bool forWriting);
    int closeVault(VaultHandle vault);
    bool isVault(VaultHandle vault)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        return holders.value(vault, 0) > 0;
    }
    bool isFile(VaultFileHandle file)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        return files.contains(file);
    }
    void addFile(VaultFileHandle file, VaultHandle vault);
    void removeFile(VaultFileHandle file)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        files.remove(file);
    }
    void fileDestroyed(VaultFileHandle file)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        files.remove(file);
        watched.remove(file);
    }

private:
    static QString folderKey(const QString &folder)
    {
        const QFileInfo info(folder);
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
    }
    std::shared_ptr<QMutex> lifecycleOf(const QString &key)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        std::shared_ptr<QMutex> &slot = lifecycles[key];
        if (!slot)
            slot = std::make_shared<QMutex>();
        return slot;
    }
    void forget(VaultHandle vault)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        for (auto it = files.begin(); it != files.end();)
            it = it.value() == vault ? files.erase(it) : std::next(it);
        holders.remove(vault);
        const QString key = byFolder.key(vault);
        byFolder.remove(key);
        // The last user of the folder's lifecycle mutex drops it with the table entry.
        auto slot = lifecycles.find(key);
        if (slot != lifecycles.end() && slot.value().use_count() <= 2)
            lifecycles.erase(slot);
    }

    Coffrex::AdaptiveMutex mutex;
    QHash<QString, VaultHandle> byFolder;
    QHash<VaultHandle, int> holders; // 0: kept open only because its last save failed
    QHash<VaultFileHandle, VaultHandle> files;
    QSet<VaultFileHandle> watched; // items whose destruction drops their handle
    QHash<QString, std::shared_ptr<QMutex>> lifecycles;
};

// Runs body and turns its exceptions into the interface's codes.
int guarded(const std::function<int()> &body)
{
    int result = XEL_GENERAL_ERROR;
    try {
        result = body();
    } catch (const XELException &e) {
        result = e.code();
    } catch (...) {
        result = XEL_GENERAL_ERROR;
    }
    return result;
}

int VaultAPI::openVault(VaultHandle *handle, const QString &folder, const QString &password, bool forWriting)
{
    XELKeyChain chain(folder + QStringLiteral("/keychain.dat"));
    XELKey stored;
    if (chain.getKey(QString(), stored) != 0 || stored.size() != XELKey::KeyLength) {
        LOG_DEBUG << "unable to get key from keychain";
        return XEL_GENERAL_ERROR;
    }
    {
        const XELKey passwordKey(password, false);
        if (stored.unwrap(passwordKey) != 0)
            return XEL_GENERAL_ERROR;
    }
    const QString key = folderKey(folder);
    const std::shared_ptr<QMutex> lifecycle = lifecycleOf(key);
    QMutexLocker serial(lifecycle.get());
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        if (VaultHandle open = byFolder.value(key)) {
            // One vault object per folder: a second holder shares it once its key matches.
            if (!open->key().sameBytes(stored))
                return XEL_WRONG_KEY;
            if (forWriting && !open->holdsWriterLock()) {
                // Read while another program wrote: once that one is gone,
                // the tree in memory may be older than the vault on disk.
                if (const int locked = open->takeWriterLock())
                    return locked;
                if (!open->indexUnchangedSinceLoad()) {
                    open->releaseWriterLock();
                    return XEL_VAULT_IN_USE;
                }
            }
            ++holders[open];
            *handle = open;
            return 0;
        }
    }
    std::unique_ptr<XELVault> vault;
    try {
        vault = std::make_unique<XELVault>(nullptr, DefaultVaultName, folder, 1, stored);
    } catch (...) {
        LOG_DEBUG << "Failed to create vault object.";
        *handle = nullptr;
        return XEL_INVALID_POINTER;
    }
    // Taken before anything is read: a writer that is refused touches nothing.
    // An open that only reads goes on without it, and then cannot write.
    const int locked = vault->takeWriterLock();
    if (locked != 0 && forWriting) {
        *handle = nullptr;
        return locked;
    }
    *handle = vault.get();
    int result = XEL_GENERAL_ERROR;
    try {
        result = vault->load();
    } catch (const XELException &e) {
        result = e.code();
    }
    if (result != 0) {
        vault->unload();
        *handle = nullptr;
        return result;
    }
    std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
    // The tables own the vault from here on.
    XELVault *opened = vault.release();
    byFolder.insert(key, opened);
    holders.insert(opened, 1);
    return 0;
}

int VaultAPI::closeVault(VaultHandle vault)
{
    std::shared_ptr<QMutex> lifecycle;
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        if (holders.value(vault, 0) <= 0)
            return XEL_INVALID_POINTER;
        lifecycle = lifecycles.value(byFolder.key(vault));
    }
    QMutexLocker serial(lifecycle.get());
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        const int count = holders.value(vault, 0);
        if (count <= 0)
            return XEL_INVALID_POINTER;
        if (count > 1) {
            --holders[vault];
            return 0;
        }
        // Closing: calls that come now are refused as on a closed handle.
        holders[vault] = 0;
    }
    // A vault only read (another program held it) has nothing of its own to save.
    int closeWithout = 0;
    if (vault->holdsItsFolder() && vault->needsSaving()) {
        const int saved = guarded([vault] { return vault->save(); });
        if (saved == XEL_VAULT_IN_USE) {
            // Another program wrote the vault since this tree was read: the
            // tree no longer describes it, and the next open reads the vault
            // anew. What the tree held unsaved was never reported as saved.
            LOG_WARNING << "closing a vault another program wrote; its unsaved changes are dropped";
            closeWithout = saved;
        } else if (saved == XEL_ITEM_LOCKED) {
            // An item held meanwhile kept the save from the tree, as it
            // would keep the unload: still open for its holder, who may
            // close again.
            std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
            holders[vault] = 1;
            return saved;
        } else if (saved != 0) {
            return saved; // the unsaved tree stays for the next open of this folder, whose close saves again
        }
    }
    const int unloaded = vault->unload();
    if (unloaded != 0) {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        holders[vault] = 1; // still open for its holder, who may close again
        return unloaded;
    }
    forget(vault);
    serial.unlock();
    delete vault;
    return closeWithout;
}

void VaultAPI::addFile(VaultFileHandle file, VaultHandle vault)
{
    std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
    if (!watched.contains(file)) {
        watched.insert(file);
        QObject::connect(file, &QObject::destroyed, [this, file] { fileDestroyed(file); });
    }
    files.insert(file, vault);
}

// What a call does with its vault.
enum class Access
{
    Read,
    // Changes the tree in memory only; the save that publishes it looks at
    // the folder itself first.
    Change,
    // Writes a file below the vault's folder at once.
    Write
};

// The checks at the head of every call on an open vault: a handle this
// interface handed out (10 otherwise) and, for a change, a vault this
// program holds for writing (21 otherwise; a write also finds the lock file
// it holds still at the folder's path); then the body, with its exceptions
// turned into codes. A change of the tree alone does not look at the lock
// file: a copy makes four of them, and nothing of them reaches the folder
// but through a save.
int onVault(VaultHandle vault, Access access, const std::function<int()> &body)
{
    if (!VaultAPI::instance().isVault(vault))
        return XEL_INVALID_POINTER;
    if ((access == Access::Change && !vault->holdsWriterLock()) ||
        (access == Access::Write && !vault->holdsItsFolder()))
        return XEL_VAULT_IN_USE;
    return guarded(body);
}
} // namespace

int vapiOpenVault(VaultHandle *vault, const char *folder, const char *password)
{
    LOG_DEBUG << "VAPI openVault";
    if (!vault)
        return XEL_INVALID_POINTER;
    const QString folderText = text(folder);
    QString passwordText = text(password);
    const int result =
        guarded([&] { return VaultAPI::instance().openVault(vault, folderText, passwordText, false); });
    cleanse(passwordText);
    return result;
}

int vapiOpenVaultForWriting(VaultHandle *vault, const char *folder, const char *password)
{
    LOG_DEBUG << "VAPI openVaultForWriting";
    if (!vault)
        return XEL_INVALID_POINTER;
    const QString folderText = text(folder);
    QString passwordText = text(password);
    const int result =
        guarded([&] { return VaultAPI::instance().openVault(vault, folderText, passwordText, true); });
    cleanse(passwordText);
    if (result != 0)
        return result;
    LOG_DEBUG << "VAPI sweepVault";
    const int swept = guarded([&] { return (*vault)->sweep(); });
    if (swept != 0)
        LOG_WARNING << "the vault could not be swept, code" << swept;
    return 0;
}

int vapiCloseVault(VaultHandle vault)
{
    LOG_DEBUG << "VAPI closeVault";
    return guarded([&] { return VaultAPI::instance().closeVault(vault); });
}

bool vapiHoldsItsFolder(VaultHandle vault)
{
    return VaultAPI::instance().isVault(vault) && vault->holdsItsFolder();
}

bool vapiNeedsSaving(VaultHandle vault)
{
    LOG_DEBUG << "VAPI needsSaving";
    return VaultAPI::instance().isVault(vault) && vault->needsSaving();
}

int vapiSaveVaultIndex(VaultHandle vault)
{
    LOG_DEBUG << "VAPI saveVaultIndex";
    return onVault(vault, Access::Read, [&] { return vault->save(); });
}

int vapiSaveVaultIndexIfDue(VaultHandle vault, unsigned int maxChanges, unsigned int maxSeconds)
{
    LOG_DEBUG << "VAPI saveVaultIndexIfDue";
    const int changes = int(qMin(maxChanges, 1u << 30));
    const int seconds = int(qMin(maxSeconds, 1u << 30));
    return onVault(vault, Access::Read, [&] { return vault->saveIfDue(changes, seconds); });
}

unsigned int vapiUnsavedChanges(VaultHandle vault)
{
    if (!VaultAPI::instance().isVault(vault))
        return 0;
    return unsigned(qMax(0, vault->unsavedChanges()));
}

namespace {
int packPaths(const QStringList &missing, char **paths, unsigned int *count)
{
    QByteArray packed;
    for (const QString &path : missing)
        packed += path.toUtf8() + '\0';
    auto *block = static_cast<char *>(std::malloc(size_t(packed.size()) + 1));
    if (!block)
        return XEL_INVALID_POINTER;
    std::memcpy(block, packed.constData(), size_t(packed.size()));
    block[packed.size()] = '\0';
    *paths = block;
    *count = unsigned(missing.size());
    return 0;
}
} // namespace

int vapiTakeMissingIndexes(VaultHandle vault, char **paths, unsigned int *count)
{
    LOG_DEBUG << "VAPI takeMissingIndexes";
    if (!paths || !count)
        return XEL_INVALID_POINTER;
    return onVault(vault, Access::Read, [&] { return packPaths(vault->takeMissingIndexes(), paths, count); });
}

int vapiGetLostFolders(VaultHandle vault, char **paths, unsigned int *count)
{
    LOG_DEBUG << "VAPI getLostFolders";
    if (!paths || !count)
        return XEL_INVALID_POINTER;
    return onVault(vault, Access::Read, [&] { return packPaths(vault->lostFolders(), paths, count); });
}

int vapiFolderRefilled(VaultHandle vault, const char *path)
{
    LOG_DEBUG << "VAPI folderRefilled";
    const QString itemPath = text(path);
    return onVault(vault, Access::Change, [&] {
        XELItem *item = vault->findItem(itemPath);
        if (!item || item->type() != XELItem::FolderType)
            return int(XEL_ITEM_NOT_FOUND);
        static_cast<XELItemContainer *>(item)->markRefilled();
        return 0;
    });
}

bool vapiPasswordKeepsEveryCharacter(const char *password)
{
    QString typed = text(password);
    bool keeps = true;
    for (const QChar c : qAsConst(typed))
        keeps = keeps && c.unicode() <= 0xFF;
    cleanse(typed);
    return keeps;
}

int vapiGetDirectoryList(VaultHandle vault, const char *path, VaultEntryInfo **entries, unsigned int *count)
{
    LOG_DEBUG << "VAPI getDirectoryList";
    if (!entries || !count)
        return XEL_INVALID_POINTER;
    const QString folderPath = text(path);
    return onVault(vault, Access::Read, [&] {
        XELItemContainer *folder = vault->findFolder(folderPath);
        if (!folder)
            return int(XEL_GENERAL_ERROR);
        XELItemTryLocker locker(folder, false);
        const QList<XELItem *> children = folder->children();
        auto *array = static_cast<VaultEntryInfo *>(
            std::malloc(sizeof(VaultEntryInfo) * size_t(qMax(1, int(children.size())))));
        if (!array)
            return int(XEL_INVALID_POINTER);
        try {
            for (int i = 0; i < children.size(); ++i)
                fillRecord(children.at(i), &array[i]);
        } catch (...) {
            std::free(array);
            throw;
        }
        *entries = array;
        *count = unsigned(children.size());
        return 0;
    });
}

int vapiGetFileInfo(VaultHandle vault, const char *path, VaultEntryInfo *info)
{
    LOG_DEBUG << "VAPI getFileInfo";
    const QString itemPath = text(path);
    return onVault(vault, Access::Read, [&] {
        XELItem *item = vault->findItem(itemPath);
        if (!item)
            return int(XEL_ITEM_NOT_FOUND);
        if (info)
            fillRecord(item, info);
        return 0;
    });
}

int vapiCreateDirectory(VaultHandle vault, const char *path)
{
    LOG_DEBUG << "VAPI createDirectory";
    QString parentPath;
    QString leaf;
    splitPath(text(path), parentPath, leaf);
    return onVault(vault, Access::Change, [&] {
        XELItemContainer *folder = folderAt(vault, parentPath);
        if (!folder)
            return int(XEL_DESTINATION_MISSING);
        if (!FileUtils::isValidFileName(leaf))
            return int(XEL_INVALID_FILENAME);
        XELItemTryLocker locker(folder, true);
        if (folder->findChild(leaf))
            return int(XEL_FILE_EXISTS);
        if (!folder->createFolder_imp(leaf))
            return int(XEL_GENERAL_ERROR);
        locker.release();
        vault->setSaveNeeded_imp();
        return 0;
    });
}

int vapiDeleteDirectory(VaultHandle vault, const char *path)
{
    LOG_DEBUG << "VAPI deleteDirectory";
    QString parentPath;
    QString leaf;
    splitPath(text(path), parentPath, leaf);
    return onVault(vault, Access::Change, [&] {
        XELItemContainer *folder = folderAt(vault, parentPath);
        if (!folder)
            return int(XEL_DESTINATION_MISSING);
        XELItemTryLocker locker(folder, true);
        if (!folder->findChild(leaf))
            return int(XEL_DESTINATION_MISSING);
        folder->deleteItem_imp(leaf);
        return 0;
    });
}

int vapiDeleteFile(VaultHandle vault, const char *path)
{
    LOG_DEBUG << "VAPI deleteFile";
    const QString itemPath = text(path);
    return onVault(vault, Access::Change, [&] {
        XELItem *item = vault->findItem(itemPath);
        // The root has no folder to be deleted from.
        if (!item || !item->parentFolder())
            return int(XEL_ITEM_NOT_FOUND);
        XELItemContainer *folder = item->parentFolder();
        {
            XELItemTryLocker locker(folder, true);
            folder->deleteItem_imp(item->name());
        }
        vault->setSaveNeeded_imp();
        return 0;
    });
}

int vapiRenameItem(VaultHandle vault, const char *path, const char *newName)
{
    LOG_DEBUG << "VAPI renameItem";
    const QString itemPath = text(path);
    const QString name = text(newName);
    return onVault(vault, Access::Change, [&] {
        XELItem *item = vault->findItem(itemPath);
        if (!item)
            return int(XEL_GENERAL_ERROR);
        if (!FileUtils::isValidFileName(name))
            return int(XEL_INVALID_FILENAME);
        XELItemContainer *folder = item->parentFolder();
        if (!folder) {
            item->setName(name);
            vault->markSaveNeeded();
            return 0;
        }
        // The sibling test and the rename run under the folder's write lock, so
        // no other thread can add the same name in between.
        XELItemTryLocker locker(folder, true);
        XELItem *sibling = folder->findChild(name);
        if (sibling && sibling != item)
            return int(XEL_FILE_EXISTS);
        item->setName(name);
        folder->setSaveNeededUp();
        return 0;
    });
}

namespace {
// The replace of vapiReplaceFile, and of vapiPlaceFile with the item's times
// set first in the same locked step when seconds is given.
int replaceFile(VaultHandle vault, const char *fromPath, const char *toPath, int rule,
                const VaultEntryInfo *expected, const quint32 *seconds)
{
    const QString itemPath = text(fromPath);
    QString parentPath;
    QString leaf;
    splitPath(text(toPath), parentPath, leaf);
    return onVault(vault, Access::Change, [&] {
        if (rule < VaultReplaceAnything || rule > VaultReplaceVersion ||
            (rule == VaultReplaceVersion && !expected))
            return int(XEL_INVALID_POINTER);
        XELItem *item = vault->findItem(itemPath);
        if (!item || item->type() != XELItem::FileType || !item->parentFolder())
            return int(XEL_ITEM_NOT_FOUND);
        XELItemContainer *folder = item->parentFolder();
        if (vault->findItem(parentPath) != folder)
            return int(XEL_DESTINATION_MISSING);
        if (!FileUtils::isValidFileName(leaf))
            return int(XEL_INVALID_FILENAME);
        XELItemTryLocker locker(folder, true);
        if (seconds) {
            const QDateTime time = QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
            item->setModified(time);
            item->setCreated(time);
            folder->setSaveNeededUp();
        }
        XELItem *target = folder->findChild(leaf);
        if (target && target != item) {
            if (target->type() != XELItem::FileType)
                return int(XEL_FILE_EXISTS);
            const bool asExpected = rule == VaultReplaceAnything ||
                                    (rule == VaultReplaceVersion && target->size() == expected->size &&
                                     toSeconds(target->created()) == expected->created);
            if (!asExpected)
                return int(XEL_TARGET_CHANGED);
            if (static_cast<XELFile *>(target)->isOpen())
                return int(XEL_ITEM_LOCKED);
            folder->deleteItem_imp(target->name());
        }
        item->setName(leaf);
        folder->setSaveNeededUp();
        return 0;
    });
}
} // namespace

int vapiReplaceFile(VaultHandle vault, const char *fromPath, const char *toPath, int rule,
                    const VaultEntryInfo *expected)
{
    LOG_DEBUG << "VAPI replaceFile";
    return replaceFile(vault, fromPath, toPath, rule, expected, nullptr);
}

int vapiPlaceFile(VaultHandle vault, const char *fromPath, const char *toPath, int rule,
                  const VaultEntryInfo *expected, quint32 seconds)
{
    LOG_DEBUG << "VAPI placeFile";
    return replaceFile(vault, fromPath, toPath, rule, expected, seconds == NoVaultTime ? nullptr : &seconds);
}

namespace {

// Sets one time of the item at path through set, under its folder's lock.
int setItemTime(VaultHandle vault, const char *path, quint32 seconds, void (XELItem::*set)(const QDateTime &))
{
    const QString itemPath = text(path);
    return onVault(vault, Access::Change, [&] {
        XELItem *item = vault->findItem(itemPath);
        if (!item)
            return int(XEL_GENERAL_ERROR);
        XELItemContainer *folder = item->parentFolder() ? item->parentFolder() : vault;
        XELItemTryLocker locker(folder, true);
        (item->*set)(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC));
        folder->setSaveNeededUp();
        return 0;
    });
}

} // namespace

int vapiSetFileTime(VaultHandle vault, const char *path, quint32 seconds)
{
    LOG_DEBUG << "VAPI setFileTime";
    return setItemTime(vault, path, seconds, &XELItem::setModified);
}

int vapiSetCreationTime(VaultHandle vault, const char *path, quint32 seconds)
{
    LOG_DEBUG << "VAPI setCreationTime";
    return setItemTime(vault, path, seconds, &XELItem::setCreated);
}

int vapiOpenFile(VaultHandle vault, const char *path, int mode, VaultFileHandle *file)
{
    const QIODevice::OpenMode flags(mode);
    LOG_DEBUG << "VAPI openFile, mode = " << flags;
    if (!file)
        return XEL_INVALID_POINTER;
    const bool writes = flags & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    const QString itemPath = text(path);
    return onVault(vault, writes ? Access::Write : Access::Read, [&] {
        XELItem *item = vault->findItem(itemPath);
        XELFile *found = item && item->type() == XELItem::FileType ? static_cast<XELFile *>(item) : nullptr;
        bool created = false;
        if (!found) {
            if (!(flags & QIODevice::WriteOnly)) {
                LOG_DEBUG << "(flags & QIODevice::WriteOnly ) == 0";
                return int(XEL_ITEM_NOT_FOUND);
            }
            QString parentPath;
            QString leaf;
            splitPath(itemPath, parentPath, leaf);
            found = vault->createFileAt(parentPath, leaf);
            if (!found)
                return int(XEL_INVALID_POINTER);
            created = true;
        }
        if (VaultAPI::instance().isFile(found) && found->isOpen())
            return int(XEL_ITEM_LOCKED); // one open handle per item
        // An item made for this open goes again when the open fails, or it
        // would stay in the index for good, naming no contents.
        auto dropCreated = [&] {
            if (!created)
                return;
            XELItemContainer *folder = found->parentFolder();
            XELItemTryLocker locker(folder, true);
            folder->deleteItem_imp(found->name());
        };
        bool opened = false;
        try {
            opened = found->open(flags);
        } catch (...) {
            dropCreated();
            throw;
        }
        if (!opened) {
            dropCreated();
            return int(XEL_GENERAL_ERROR);
        }
        VaultAPI::instance().addFile(found, vault);
        *file = found;
        return 0;
    });
}

qint64 vapiReadFile(VaultFileHandle file, char *buffer, int length)
{
    LOG_DEBUG << "VAPI readFile";
    if (!VaultAPI::instance().isFile(file) || !buffer || length < 0 || !file->isOpen() || !file->isReadable())
        return -1;
    try {
        return file->read(buffer, length);
    } catch (...) {
        return -1;
    }
}

qint64 vapiWriteFile(VaultFileHandle file, const char *buffer, int length)
{
    LOG_DEBUG << "VAPI writeFile";
    if (!VaultAPI::instance().isFile(file) || !buffer || length < 0 || !file->isOpen() || !file->isWritable())
        return -1;
    // The file encrypts into a buffer of its own: the caller's bytes stay untouched.
    try {
        return file->write(buffer, length);
    } catch (...) {
        return -1;
    }
}

int vapiCloseFile(VaultFileHandle file)
{
    LOG_DEBUG << "VAPI closeFile";
    if (!VaultAPI::instance().isFile(file))
        return XEL_INVALID_POINTER;
    return guarded([&] {
        const QIODevice::OpenMode was = file->openMode();
        const bool flushed = file->close();
        VaultAPI::instance().removeFile(file);
        int result = flushed ? 0 : int(XEL_CANNOT_WRITE);
        if (was & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate)) {
            XELVault *vault = nullptr;
            if (file->getVault(&vault) != 0)
                result = XEL_INVALID_POINTER;
            else if (XELItemContainer *folder = file->parentFolder())
                folder->markSaveNeeded();
        }
        return result;
    });
}

int vaultLibraryVersion()
{
    return LibraryVersion;
}
