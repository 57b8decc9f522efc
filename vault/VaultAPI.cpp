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
#include "vault/XELOpenFile.h"
#include "vault/XELVault.h"

#include <openssl/crypto.h>

#include <QDateTime>
#include <QFileInfo>
#include <QHash>

#include <condition_variable>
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
    info->size =
        item->type() == XELItem::FileType ? static_cast<XELFile *>(item)->listedSize() : item->size();
    info->modified = toSeconds(item->modified());
    info->created = toSeconds(item->created());
}

void fillRevision(XELItem *item, VaultItemRevision *revision)
{
    const QByteArray id = item->id().toRfc4122();
    std::memcpy(revision->id, id.constData(), sizeof revision->id);
}

bool isFolderOrRoot(XELItem *item)
{
    return item && (item->type() == XELItem::FolderType || item->type() == XELItem::VaultType);
}

// The folder (or the root) at path, held for writing in held, with every
// folder above it held for reading; null when none stands there.
XELItemContainer *folderForWriting(VaultHandle vault, const QString &path, LockedPath &held)
{
    XELItem *item = vault->walk(path, false, held).item;
    if (!isFolderOrRoot(item))
        return nullptr;
    held.hold(item, true);
    return static_cast<XELItemContainer *>(item);
}

// The vault objects and file handles this interface handed out. The registry
// mutex guards only the tables and is held just long enough to look a handle
// up, so a slow load, save or unload of one vault never holds up calls on
// another. Opening and the last close of one folder are serialised by that
// folder's own lifecycle mutex instead, so no second object for a folder can
// appear while the first is loaded or saved. Every call on a vault or on one
// of its files is counted while it runs, and the last close waits until no
// call is left before it unloads the vault (the calls that come meanwhile
// are refused as on a closed handle): no call touches a freed tree. Nothing
// is deleted under the registry mutex, so it need not be recursive; every
// call of a copy asks it, on several threads at once, and it spins before it
// sleeps.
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
    // Counts a call on an open vault; false (nothing counted) for an unknown or closing one.
    bool enter(VaultHandle vault)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        if (holders.value(vault, 0) <= 0)
            return false;
        ++calls[vault];
        return true;
    }
    // The vault of a file handle, its call counted; null for an unknown handle.
    VaultHandle enterFile(VaultFileHandle file)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        const VaultHandle vault = files.value(file, nullptr);
        if (!vault || holders.value(vault, 0) <= 0)
            return nullptr;
        ++calls[vault];
        return vault;
    }
    void leave(VaultHandle vault)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        auto it = calls.find(vault);
        if (--it.value() == 0) {
            calls.erase(it);
            if (holders.value(vault, 0) == 0)
                drained.notify_all();
        }
    }
    void addFile(VaultFileHandle file, VaultHandle vault)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        files.insert(file, vault);
    }
    // Takes the handle out of the table; the caller frees it.
    void removeFile(VaultFileHandle file)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        files.remove(file);
    }

private:
    static QString folderKey(const QString &folder)
    {
        const QFileInfo info(folder);
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
    }
    std::shared_ptr<std::mutex> lifecycleOf(const QString &key)
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        std::shared_ptr<std::mutex> &slot = lifecycles[key];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        return slot;
    }
    // Waits until no call on the vault runs; new ones are refused already.
    void waitForCalls(VaultHandle vault)
    {
        std::unique_lock<Coffrex::AdaptiveMutex> g(mutex);
        drained.wait(g, [&] { return !calls.contains(vault); });
    }
    // Drops the vault from the tables; its open files, which it no longer
    // serves, go with it.
    void forget(VaultHandle vault)
    {
        std::vector<VaultFileHandle> left;
        {
            std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
            for (auto it = files.begin(); it != files.end();) {
                if (it.value() == vault) {
                    left.push_back(it.key());
                    it = files.erase(it);
                } else {
                    ++it;
                }
            }
            holders.remove(vault);
            const QString key = byFolder.key(vault);
            byFolder.remove(key);
            // The last user of the folder's lifecycle mutex drops it with the table entry.
            auto slot = lifecycles.find(key);
            if (slot != lifecycles.end() && slot.value().use_count() <= 2)
                lifecycles.erase(slot);
        }
        for (VaultFileHandle file : left)
            delete file;
    }

    Coffrex::AdaptiveMutex mutex;
    std::condition_variable_any drained;
    QHash<QString, VaultHandle> byFolder;
    QHash<VaultHandle, int> holders; // 0: closing, or kept open only because its last save failed
    QHash<VaultHandle, int> calls;   // the calls under way, while there are any
    QHash<VaultFileHandle, VaultHandle> files;
    QHash<QString, std::shared_ptr<std::mutex>> lifecycles;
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
    const std::shared_ptr<std::mutex> lifecycle = lifecycleOf(key);
    std::lock_guard<std::mutex> serial(*lifecycle);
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
    std::shared_ptr<std::mutex> lifecycle;
    {
        std::lock_guard<Coffrex::AdaptiveMutex> g(mutex);
        if (holders.value(vault, 0) <= 0)
            return XEL_INVALID_POINTER;
        lifecycle = lifecycles.value(byFolder.key(vault));
    }
    std::unique_lock<std::mutex> serial(*lifecycle);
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
    waitForCalls(vault);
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
    if (!VaultAPI::instance().enter(vault))
        return XEL_INVALID_POINTER;
    int result = XEL_VAULT_IN_USE;
    if (!((access == Access::Change && !vault->holdsWriterLock()) ||
          (access == Access::Write && !vault->holdsItsFolder())))
        result = guarded(body);
    VaultAPI::instance().leave(vault);
    return result;
}

// The answer of ask on an open vault, its call counted; otherwise.
template <typename T, typename Ask> T askVault(VaultHandle vault, T otherwise, Ask ask)
{
    if (!VaultAPI::instance().enter(vault))
        return otherwise;
    T answer = otherwise;
    try {
        answer = ask();
    } catch (...) {
    }
    VaultAPI::instance().leave(vault);
    return answer;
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
    return askVault(vault, false, [&] { return vault->holdsItsFolder(); });
}

bool vapiNeedsSaving(VaultHandle vault)
{
    LOG_DEBUG << "VAPI needsSaving";
    return askVault(vault, false, [&] { return vault->needsSaving(); });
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
    return askVault(vault, 0u, [&] { return unsigned(qMax(0, vault->unsavedChanges())); });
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

int vapiTakeShortFiles(VaultHandle vault, char **paths, unsigned int *count)
{
    LOG_DEBUG << "VAPI takeShortFiles";
    if (!paths || !count)
        return XEL_INVALID_POINTER;
    return onVault(vault, Access::Read, [&] { return packPaths(vault->takeShortFiles(), paths, count); });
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
        LockedPath held;
        XELItem *item = vault->walk(itemPath, false, held).item;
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
        // The folder and the folders above it stay held until the records
        // are filled: no child is deleted meanwhile.
        LockedPath held;
        XELItemContainer *folder = vault->findFolder(folderPath, held);
        if (!folder)
            return int(XEL_GENERAL_ERROR);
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

int vapiGetDirectoryRevisions(VaultHandle vault, const char *path, VaultEntryInfo **entries,
                              VaultItemRevision **revisions, unsigned int *count)
{
    LOG_DEBUG << "VAPI getDirectoryRevisions";
    if (!entries || !revisions || !count)
        return XEL_INVALID_POINTER;
    const QString folderPath = text(path);
    return onVault(vault, Access::Read, [&] {
        LockedPath held;
        XELItemContainer *folder = vault->findFolder(folderPath, held);
        if (!folder)
            return int(XEL_GENERAL_ERROR);
        const QList<XELItem *> children = folder->children();
        const size_t places = size_t(qMax(1, int(children.size())));
        auto *array = static_cast<VaultEntryInfo *>(std::malloc(sizeof(VaultEntryInfo) * places));
        auto *marks = static_cast<VaultItemRevision *>(std::malloc(sizeof(VaultItemRevision) * places));
        if (!array || !marks) {
            std::free(array);
            std::free(marks);
            return int(XEL_INVALID_POINTER);
        }
        try {
            for (int i = 0; i < children.size(); ++i) {
                fillRecord(children.at(i), &array[i]);
                fillRevision(children.at(i), &marks[i]);
            }
        } catch (...) {
            std::free(array);
            std::free(marks);
            throw;
        }
        *entries = array;
        *revisions = marks;
        *count = unsigned(children.size());
        return 0;
    });
}

int vapiGetFileRevision(VaultHandle vault, const char *path, VaultEntryInfo *info,
                        VaultItemRevision *revision)
{
    LOG_DEBUG << "VAPI getFileRevision";
    const QString itemPath = text(path);
    return onVault(vault, Access::Read, [&] {
        LockedPath held;
        XELItem *item = vault->walk(itemPath, false, held).item;
        if (!item)
            return int(XEL_ITEM_NOT_FOUND);
        if (info)
            fillRecord(item, info);
        if (revision)
            fillRevision(item, revision);
        return 0;
    });
}

int vapiGetFileInfo(VaultHandle vault, const char *path, VaultEntryInfo *info)
{
    LOG_DEBUG << "VAPI getFileInfo";
    const QString itemPath = text(path);
    return onVault(vault, Access::Read, [&] {
        LockedPath held;
        XELItem *item = vault->walk(itemPath, false, held).item;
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
        LockedPath held;
        XELItemContainer *folder = folderForWriting(vault, parentPath, held);
        if (!folder)
            return int(XEL_DESTINATION_MISSING);
        if (!FileUtils::isValidFileName(leaf))
            return int(XEL_INVALID_FILENAME);
        if (folder->findChild(leaf))
            return int(XEL_FILE_EXISTS);
        if (!folder->createFolder_imp(leaf))
            return int(XEL_GENERAL_ERROR);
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
        LockedPath held;
        XELItemContainer *folder = folderForWriting(vault, parentPath, held);
        if (!folder)
            return int(XEL_DESTINATION_MISSING);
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
        LockedPath held;
        const XELItemContainer::Found found = vault->walk(itemPath, true, held);
        // The root has no folder to be deleted from.
        if (!found.item || !found.item->parentFolder())
            return int(XEL_ITEM_NOT_FOUND);
        found.folder->deleteItem_imp(found.item->name());
        vault->setSaveNeeded_imp();
        return 0;
    });
}

int vapiDeleteItemIf(VaultHandle vault, const char *path, VaultRemovalCheck check, void *context)
{
    LOG_DEBUG << "VAPI deleteItemIf";
    if (!check)
        return XEL_INVALID_POINTER;
    const QString itemPath = text(path);
    return onVault(vault, Access::Change, [&] {
        LockedPath held;
        const XELItemContainer::Found found = vault->walk(itemPath, true, held);
        if (!found.item || !found.item->parentFolder())
            return int(XEL_ITEM_NOT_FOUND);
        found.folder->deleteItem_imp(found.item->name(), [&](XELFile *file) {
            VaultEntryInfo entry;
            fillRecord(file, &entry);
            return check(context, file->getVaultPath_imp().toUtf8().constData(), &entry) != 0;
        });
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
        LockedPath held;
        const XELItemContainer::Found found = vault->walk(itemPath, true, held);
        XELItem *item = found.item;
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
        LockedPath held;
        const XELItemContainer::Found found = vault->walk(itemPath, true, held);
        XELItem *item = found.item;
        if (!item || item->type() != XELItem::FileType || !item->parentFolder())
            return int(XEL_ITEM_NOT_FOUND);
        XELItemContainer *folder = found.folder;
        {
            LockedPath target;
            if (vault->walk(parentPath, false, target).item != folder)
                return int(XEL_DESTINATION_MISSING);
        }
        if (!FileUtils::isValidFileName(leaf))
            return int(XEL_INVALID_FILENAME);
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
                                    (rule == VaultReplaceVersion &&
                                     static_cast<XELFile *>(target)->listedSize() == expected->size &&
                                     toSeconds(target->created()) == expected->created);
            if (!asExpected)
                return int(XEL_TARGET_CHANGED);
            if (static_cast<XELFile *>(target)->isClaimed())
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
        LockedPath held;
        XELItemContainer::Found found = vault->walk(itemPath, true, held);
        XELItem *item = found.item;
        if (!item)
            return int(XEL_GENERAL_ERROR);
        XELItemContainer *folder = found.folder;
        if (!item->parentFolder()) {
            // The root: the walk held nothing.
            folder = vault;
            held.hold(vault, true);
        }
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

namespace {
// Opens the claimed file; the caller holds its folder. An item made for
// this open goes again when the open fails (the caller holds its folder for
// writing then), or it would stay in the index for good, naming no contents.
int openClaimed(VaultHandle vault, XELFile *found, QIODevice::OpenMode flags, bool created, bool writes,
                VaultFileHandle *file)
{
    auto opened = std::make_unique<XELOpenFile>(found);
    auto undo = [&] {
        found->unclaim(writes);
        if (created)
            found->parentFolder()->deleteItem_imp(found->name());
    };
    bool ok = false;
    try {
        ok = opened->open(flags);
    } catch (...) {
        undo();
        throw;
    }
    if (!ok) {
        undo();
        return int(XEL_GENERAL_ERROR);
    }
    if (writes)
        vault->writerOpened();
    *file = opened.release();
    VaultAPI::instance().addFile(*file, vault);
    return 0;
}
} // namespace

int vapiOpenFile(VaultHandle vault, const char *path, int mode, VaultFileHandle *file)
{
    const QIODevice::OpenMode flags(mode);
    LOG_DEBUG << "VAPI openFile, mode = " << flags;
    if (!file)
        return XEL_INVALID_POINTER;
    const bool writes = flags & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    const QString itemPath = text(path);
    return onVault(vault, writes ? Access::Write : Access::Read, [&] {
        // The claim, the open and the handle's entry happen while the walk
        // holds the item's folder: no delete can free the item in between,
        // and two opens of one item cannot both take it as its only one.
        LockedPath held;
        XELItem *item = vault->walk(itemPath, false, held).item;
        if (item && item->type() == XELItem::FileType) {
            auto *found = static_cast<XELFile *>(item);
            if (!found->claim(writes))
                return int(XEL_ITEM_LOCKED); // a writer is alone with its item
            return openClaimed(vault, found, flags, false, writes, file);
        }
        if (!(flags & QIODevice::WriteOnly)) {
            LOG_DEBUG << "(flags & QIODevice::WriteOnly ) == 0";
            return int(XEL_ITEM_NOT_FOUND);
        }
        held.releaseAll();
        QString parentPath;
        QString leaf;
        splitPath(itemPath, parentPath, leaf);
        if (!FileUtils::isValidFileName(leaf))
            return int(XEL_INVALID_FILENAME);
        XELItemContainer *folder = folderForWriting(vault, parentPath, held);
        if (!folder)
            return int(XEL_DESTINATION_MISSING);
        XELFile *created = vault->createFileIn_imp(folder, leaf);
        if (!created)
            return int(XEL_INVALID_POINTER);
        created->claim(true);
        return openClaimed(vault, created, flags, true, writes, file);
    });
}

qint64 vapiReadFile(VaultFileHandle file, char *buffer, int length)
{
    LOG_DEBUG << "VAPI readFile";
    const VaultHandle vault = VaultAPI::instance().enterFile(file);
    if (!vault)
        return -1;
    qint64 result = -1;
    if (buffer && length >= 0 && file->isOpen() && file->isReadable()) {
        try {
            result = file->read(buffer, length);
        } catch (...) {
            result = -1;
        }
    }
    VaultAPI::instance().leave(vault);
    return result;
}

qint64 vapiWriteFile(VaultFileHandle file, const char *buffer, int length)
{
    LOG_DEBUG << "VAPI writeFile";
    const VaultHandle vault = VaultAPI::instance().enterFile(file);
    if (!vault)
        return -1;
    qint64 result = -1;
    // The file encrypts into a buffer of its own: the caller's bytes stay untouched.
    if (buffer && length >= 0 && file->isOpen() && file->isWritable()) {
        try {
            result = file->write(buffer, length);
        } catch (...) {
            result = -1;
        }
    }
    VaultAPI::instance().leave(vault);
    return result;
}

int vapiCloseFile(VaultFileHandle file)
{
    LOG_DEBUG << "VAPI closeFile";
    const VaultHandle vault = VaultAPI::instance().enterFile(file);
    if (!vault)
        return XEL_INVALID_POINTER;
    // The handle goes whatever the close meets; a writer's item takes what
    // it wrote under its folder's write lock, so no listing or save reads
    // the item half changed.
    VaultAPI::instance().removeFile(file);
    std::unique_ptr<XELOpenFile> closing(file);
    const bool writes =
        closing->openMode() & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    XELFile *item = closing->item();
    const int result = guarded([&] {
        const bool flushed = closing->finish();
        if (!writes)
            return 0;
        XELItemContainer *folder = item->parentFolder();
        if (!folder)
            return int(XEL_INVALID_POINTER);
        XELItemTryLocker locker(folder, true);
        closing->publish_imp();
        return flushed ? 0 : int(XEL_CANNOT_WRITE);
    });
    item->unclaim(writes);
    if (writes)
        vault->writerClosed();
    closing.reset();
    VaultAPI::instance().leave(vault);
    return result;
}

int vaultLibraryVersion()
{
    return LibraryVersion;
}
