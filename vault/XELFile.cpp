/*
 * Ties a vault item to the encrypted data file that holds its contents. The path of that file is
 * derived from the item's id, so moving to a new data file means taking a new id and passing the
 * old path to the vault's removeAfterSave. encrypt and decrypt carry whole files in and out
 * through FileCipher, while claim and unclaim keep readers and a writer apart. Changes that the
 * index has to record mark the parent folder as needing a save.
 */
#include "vault/XELFile.h"

#include "core/LogDevice.h"
#include "vault/FileCipher.h"
#include "vault/FileUtils.h"
#include "vault/XELCrypto.h"
#include "vault/XELException.h"
#include "vault/XELItemContainer.h"
#include "vault/XELItemTryLocker.h"
#include "vault/XELVault.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Coffrex {

namespace {
// One mkdir, where a whole path walk would look at each step of it.
void makeDataFolder(const QString &physicalName)
{
    // A folder that already exists counts as success. Another failure, such as a missing parent
    // folder, falls back to building the whole path.
    const QString folder = physicalName.left(physicalName.lastIndexOf(QLatin1Char('/')));
    if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0 && errno != EEXIST)
        FileUtils::makePath(folder);
}
} // namespace

XELFile::XELFile(XELItemContainer *parent) : XELItem(QStringLiteral("file"))
{
    if (!parent)
        throw XELException(QStringLiteral("File without a container."));
    setParentItem(parent);
}

// Keeps only the last part of name, so "a/b/c.txt" becomes "c.txt", and asks the parent for a
// unique name when that one is taken.
XELFile::XELFile(XELItemContainer *parent, const QString &name) : XELItem(QFileInfo(name).fileName())
{
    if (!parent)
        throw XELException(QStringLiteral("File without a container."));
    setParentItem(parent);
    if (parent->findChild(itemName)) {
        LOG_ERROR << "Name already exists";
        itemName = parent->uniqueName(itemName);
    }
    // The data file's folder is made by the first open that finds it missing.
    createdDate = QDateTime::currentDateTimeUtc();
    modifiedDate = createdDate;
}

// Takes name as it stands, with no path stripping and no search for duplicates, so the caller must
// have done both. The dates are not set here either.
XELFile::XELFile(XELItemContainer *parent, const QString &name, CheckedName) : XELItem(name)
{
    if (!parent)
        throw XELException(QStringLiteral("File without a container."));
    setParentItem(parent);
}

XELFile::~XELFile() = default;

QString XELFile::getFullPhysicalFileName()
{
    // The _imp form takes no locker itself, so this public form holds one around it.
    XELItemTryLocker locker(this, false);
    return getFullPhysicalFileName_imp();
}

QString XELFile::getFullPhysicalFileName_imp()
{
    return dataFileOf_imp(itemId);
}

QString XELFile::dataFileOf_imp(const QUuid &id)
{
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getFullPhysicalFileName_imp failed";
        return QString();
    }
    // The first two hex digits name a subfolder: an id starting 3f25 lies in 3f/ under its full 32
    // digits, which spreads the files over at most 256 folders.
    const QString hex = id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
    return vault->directory_imp() + QLatin1Char('/') + hex.left(2) + QLatin1Char('/') + hex;
}

// Never waits: it returns false when the claim cannot be had at once. The counter is 0 when free
// and counts the readers above that, so with two readers it is 2 and a writer is refused. Readers
// are kept out by a negative value, so WriterClaim has to be negative.
bool XELFile::claim(bool forWriting)
{
    int seen = claims.load();
    if (forWriting)
        return seen == 0 && claims.compare_exchange_strong(seen, WriterClaim);
    // A failed exchange reloads seen, so each round tests the current value and stops once a
    // writer holds the file.
    while (seen >= 0)
        if (claims.compare_exchange_weak(seen, seen + 1))
            return true;
    return false;
}

// forWriting must be the value given to the matching claim. A writer is the sole holder, so it can
// simply store 0; a reader takes away only its own count.
void XELFile::unclaim(bool forWriting)
{
    if (forWriting)
        claims.store(0);
    else
        claims.fetch_sub(1);
}

void XELFile::takeNewDataFile(XELVault *vault)
{
    // Must come before the id changes, because the path is computed from the id.
    vault->removeAfterSave(getFullPhysicalFileName_imp());
    itemId = QUuid::createUuid();
    if (XELItemContainer *folder = parentFolder())
        folder->setSaveNeededUp();
}

// Returns the smaller of the recorded size and what the data file can supply, and leaves the
// recorded size alone. With 1000 bytes recorded and a data file of 1112, 1112 - 512 = 600 is
// returned.
qint64 XELFile::listedSize()
{
    const qint64 size = itemSize;
    qint64 readable = size;
    struct stat st;
    const QString data = size > 0 ? getFullPhysicalFileName_imp() : QString();
    if (data.isEmpty())
        return size;
    // lstat does not follow a symbolic link, so a link counts as holding nothing, like anything
    // else that is not a regular file. Errors other than a missing path leave the recorded size
    // standing.
    if (::lstat(QFile::encodeName(data).constData(), &st) == 0)
        readable = S_ISREG(st.st_mode) ? qMax<qint64>(0, st.st_size - XELCrypto::HeaderSize) : 0;
    else if (errno == ENOENT || errno == ENOTDIR)
        readable = 0;
    if (readable < size) {
        LOG_WARNING << "the vault file" << getVaultPath_imp() << "holds" << readable << "of its" << size
                    << "bytes; it is listed with what it holds";
        XELVault *vault = nullptr;
        if (getVault(&vault) == 0)
            vault->noteShortFile(getVaultPath_imp());
    }
    return qMin(size, readable);
}

// A null newId means the contents were written to the current data file; otherwise they are in the
// file named by newId, and the item moves over to it.
void XELFile::tookWrite_imp(const QUuid &newId, qint64 physicalSize)
{
    XELVault *vault = nullptr;
    const bool inVault = getVault(&vault) == 0;
    if (!newId.isNull()) {
        // The old contents stay named by the saved index until a save names these.
        if (inVault)
            vault->removeAfterSave(getFullPhysicalFileName_imp());
        itemId = newId;
    }
    // The contents are what follows the header: 1536 physical bytes give 1536 - 512 = 1024, and a
    // file shorter than the header gives 0.
    setSizes(qMax<qint64>(0, physicalSize - XELCrypto::HeaderSize), physicalSize);
    setModified(QDateTime::currentDateTimeUtc());
    // Computed after the id change, so this names the file that was just written.
    if (inVault)
        vault->syncBeforeSave(getFullPhysicalFileName_imp());
    unfinished = false;
    if (XELItemContainer *folder = parentFolder())
        folder->setSaveNeededUp();
}

void XELFile::encrypt(const QString &sourcePath)
{
    if (!QFileInfo::exists(sourcePath))
        throw XELException(QStringLiteral("XELFile: File %1 does not exist").arg(sourcePath));
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return;
    }
    // A data file that already has contents is not overwritten; the item moves to a new one. A
    // missing file has size 0 and keeps its id.
    if (QFileInfo(getFullPhysicalFileName_imp()).size() > 0)
        takeNewDataFile(vault);
    const QString dataName = getFullPhysicalFileName_imp();
    makeDataFolder(dataName);
    // A local key object, so the schedule cached in it is not shared with other threads.
    const XELKey key = vault->key();
    const int rc = FileCipher::encryptFile(sourcePath, dataName, getVaultPath_imp(), vault->cipherId(), &key);
    if (rc != FileCipher::Done)
        throw XELException(XEL_CANNOT_ENCRYPT);
    vault->syncBeforeSave(dataName);
    // Size and dates come from the source file, and are recorded only once the encryption has
    // succeeded.
    itemSize = FileUtils::size(sourcePath);
    createdDate = FileUtils::created(sourcePath).toUTC();
    modifiedDate = FileUtils::lastModified(sourcePath).toUTC();
    itemPhysicalSize = FileUtils::size(getFullPhysicalFileName_imp());
    if (XELItemContainer *folder = parentFolder()) {
        folder->setSaveNeededUp();
        folder->setModified(modifiedDate);
    }
}

void XELFile::decrypt(const QString &targetPath)
{
    const QString physicalName = getFullPhysicalFileName_imp();
    if (!QFileInfo::exists(physicalName))
        throw XELException(QStringLiteral("Encrypted file doesn't exist."));
    // The target is replaced only once the new contents are whole (below);
    // a folder in its place cannot be.
    if (QFileInfo(targetPath).isDir()) {
        throw XELException(QCoreApplication::translate(
                               "XELFile", "File [%1] is locked.\nPlease close the application which is "
                                          "locking that file and then try again.")
                               .arg(targetPath));
    }
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed d";
        return;
    }
    // Written beside the target and renamed over it once whole, so a failure
    // or a crash never leaves half a file under the target's name.
    const QString temporary = targetPath + QStringLiteral(".") + idText() + QStringLiteral(".tmp");
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system, and the item's id in its name keeps it apart from those of other items.
    if (FileCipher::decryptFile(physicalName, temporary, vault->cipherId(), vault->key()) !=
        FileCipher::Done) {
        QFile::remove(temporary);
        throw XELException(XEL_CANNOT_COPY);
    }
    // Set before the rename, so the target appears with its date already right.
    FileUtils::setModificationTime(temporary, modifiedDate);
    // The contents are synced before the file takes the target's name; in the other order a crash
    // could leave that name on incomplete data.
    if (!FileUtils::syncFile(temporary) || !FileUtils::replaceFile(temporary, targetPath)) {
        QFile::remove(temporary);
        throw XELException(XEL_CANNOT_COPY);
    }
}

} // namespace Coffrex
