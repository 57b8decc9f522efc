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

XELFile::XELFile(XELItemContainer *parent, const QString &name, CheckedName) : XELItem(name)
{
    if (!parent)
        throw XELException(QStringLiteral("File without a container."));
    setParentItem(parent);
}

XELFile::~XELFile()
{
    flushBehind.reset();
    physical.close();
}

QString XELFile::getFullPhysicalFileName()
{
    XELItemTryLocker locker(this, false);
    return getFullPhysicalFileName_imp();
}

QString XELFile::getFullPhysicalFileName_imp()
{
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getFullPhysicalFileName_imp failed";
        return QString();
    }
    const QString id = idText();
    return vault->directory_imp() + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
}

bool XELFile::openFailed(const QString &message)
{
    LOG_ERROR << message;
    flushBehind.reset();
    physical.close();
    pendingHeader.clear();
    mode = QIODevice::NotOpen;
    return false;
}

void XELFile::takeNewDataFile(XELVault *vault)
{
    vault->removeAfterSave(getFullPhysicalFileName_imp());
    itemId = QUuid::createUuid();
    if (XELItemContainer *folder = parentFolder())
        folder->setSaveNeededUp();
}

bool XELFile::openForWriting(QIODevice::OpenMode fileMode)
{
    // The data files share a few hundred folders below the vault's, which
    // nearly always stand already: only an open that fails makes the folder.
    if (physical.open(fileMode))
        return true;
    makeDataFolder(physical.fileName());
    return physical.open(fileMode);
}

bool XELFile::open(QIODevice::OpenMode requested)
{
    flushBehind.reset();
    physical.close();
    pendingHeader.clear();
    std::memset(nonce, 0, sizeof nonce);
    mode = QIODevice::NotOpen;
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return false;
    }
    fileKey = vault->key();
    const bool writing = requested & QIODevice::WriteOnly;
    if (!writing && (requested & (QIODevice::Append | QIODevice::Truncate))) {
        LOG_ERROR << "cannot open file: append or truncate without the write mode" << requested;
        return false;
    }
    // As with QFile, a write-only open that does not append starts anew.
    const bool truncate = writing && ((requested & QIODevice::Truncate) ||
                                      !(requested & (QIODevice::ReadOnly | QIODevice::Append)));
    const bool append = writing && !truncate && (requested & QIODevice::Append);
    QString name = getFullPhysicalFileName_imp();
    // QFile's write-only mode would cut the header away: writers open
    // read-write. Unbuffered: callers move large blocks, which a buffer of the
    // toolkit's would only copy once more (and split at its own size).
    const QIODevice::OpenMode fileMode =
        (writing ? QIODevice::ReadWrite : QIODevice::ReadOnly) | QIODevice::Unbuffered;
    // One look at the data file. A writer looks at the file it opened
    // (and so made, for a new item): a look by path first cost a walk of
    // the path for every new file.
    physical.setFileName(name);
    qint64 existing = 0;
    if (writing) {
        if (!openForWriting(fileMode)) {
            LOG_ERROR << "cannot open file" << name;
            throw XELException(QStringLiteral("cannot open file ") + name);
        }
        existing = physical.size();
    } else {
        existing = QFileInfo(name).size();
    }
    if (existing > 0) {
        if (writing && !truncate && !append) {
            // Rewriting bytes in place would encrypt new contents with the
            // keystream of the old ones.
            physical.close();
            LOG_ERROR << "cannot open file for writing in place; open it to append or to truncate";
            return false;
        }
        if (truncate) {
            // The new contents go to a data file of their own; the old one
            // stays, still named by the saved index, until a save publishes this one.
            physical.close();
            takeNewDataFile(vault);
            name = getFullPhysicalFileName_imp();
            physical.setFileName(name);
            existing = 0;
        }
    }
    if (existing == 0) {
        if (!writing)
            return openFailed(QStringLiteral("Something wrong here, no valid header found"));
        if (!physical.isOpen() && !openForWriting(fileMode)) {
            LOG_ERROR << "cannot open file" << name;
            throw XELException(QStringLiteral("cannot open file ") + name);
        }
        if (!XELCrypto::randomNonce(nonce))
            return openFailed(QStringLiteral("Could not create random bytes."));
        // The header goes out with the first bytes, or at the close of a
        // file that gets none: one write for a small file.
        pendingHeader.resize(XELCrypto::HeaderSize);
        if (XELCrypto::makeFileHeader(pendingHeader.data(), nonce, QDateTime::currentDateTimeUtc(),
                                      getVaultPath_imp(), vault->cipherId(), &fileKey) != 0) {
            pendingHeader.clear();
            return openFailed(QStringLiteral("error during writeFileHeader"));
        }
    } else {
        if (existing < XELCrypto::HeaderSize) {
            LOG_ERROR << "Something wrong here, no valid header found";
            return false;
        }
        if (!physical.isOpen() && !physical.open(fileMode)) {
            LOG_ERROR << "cannot open file" << name;
            throw XELException(QStringLiteral("cannot open file ") + name);
        }
        // Read from start to end: a larger readahead keeps the disk ahead of
        // the cipher.
        if (!writing)
            ::posix_fadvise(physical.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
        QDateTime time;
        QString storedName;
        if (XELCrypto::readFileHeader(&physical, nonce, time, storedName, vault->cipherId(), &fileKey) != 0)
            return openFailed(QStringLiteral("Error during readFileHeader"));
        if (!physical.seek(XELCrypto::HeaderSize))
            return openFailed(QStringLiteral("cannot seek in ") + name);
    }
    dataPosition = XELCrypto::HeaderSize;
    writtenBackTo = 0;
    // Appended bytes take the keystream at their own offsets, never used before.
    if (append) {
        dataPosition = physical.size();
        if (!physical.seek(dataPosition))
            return openFailed(QStringLiteral("cannot seek in ") + name);
    }
    mode = requested;
    if (writing) {
        itemPhysicalSize = pendingHeader.empty() ? physical.size() : qint64(XELCrypto::HeaderSize);
        itemSize = itemPhysicalSize - XELCrypto::HeaderSize;
    }
    return true;
}

qint64 XELFile::read(char *buffer, qint64 length)
{
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return 0;
    }
    const qint64 p = physical.pos();
    // A data file may run past the item's bytes (the padding of its last
    // block): those bytes are no part of the contents.
    const qint64 left = XELCrypto::HeaderSize + itemSize - p;
    if (left <= 0)
        return 0;
    const qint64 n = physical.read(buffer, qMin(length, left));
    if (n > 0) {
        dataPosition = p + n;
        if (XELCrypto::cryptData(buffer, n, p, nonce, vault->cipherId(), &fileKey) != 0)
            throw XELException(XEL_ENCRYPTION_ERROR);
    }
    return n;
}

qint64 XELFile::write(const char *buffer, qint64 length)
{
    XELVault *vault = nullptr;
    if (getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return 0;
    }
    // A new file's header leads its first bytes, written from the file's start.
    if (pendingHeader.empty() ? physical.pos() != dataPosition && !physical.seek(dataPosition)
                              : physical.pos() != 0 && !physical.seek(0))
        return -1;
    qint64 done = 0;
    while (done < length) {
        const qint64 piece = qMin<qint64>(length - done, ScratchSize);
        const qint64 lead = qint64(pendingHeader.size());
        if (scratch.size() < size_t(lead + piece))
            scratch.resize(size_t(lead + piece));
        if (lead > 0)
            std::memcpy(scratch.data(), pendingHeader.data(), size_t(lead));
        if (XELCrypto::cryptData(buffer + done, scratch.data() + lead, piece, dataPosition, nonce,
                                 vault->cipherId(), &fileKey) != 0)
            throw XELException(XEL_ENCRYPTION_ERROR);
        qint64 n = physical.write(scratch.data(), lead + piece);
        if (lead > 0) {
            if (n < lead) {
                // A cut header would make every later open fail: start empty again.
                physical.resize(0);
                physical.seek(0);
                return -1;
            }
            pendingHeader.clear();
            n -= lead;
        }
        if (n > 0) {
            dataPosition += n;
            done += n;
        }
        itemPhysicalSize = qMax(itemPhysicalSize, dataPosition);
        itemSize = itemPhysicalSize - XELCrypto::HeaderSize;
        if (n != piece)
            return done > 0 ? done : n;
        // The disk takes what came so far while the next bytes are
        // encrypted, so the flush before the save waits for the last stretch
        // only; a plain copy that flushes at its end writes it all then.
        if (dataPosition - writtenBackTo >= FlushBehind::Step) {
            if (!flushBehind)
                flushBehind = std::make_unique<FlushBehind>(physical.handle());
            flushBehind->wrote(dataPosition);
            writtenBackTo = dataPosition;
        }
    }
    return done;
}

bool XELFile::close()
{
    const QIODevice::OpenMode was = mode;
    mode = QIODevice::NotOpen;
    if (!physical.isOpen())
        return true;
    const bool writing = was & QIODevice::WriteOnly;
    bool headerWritten = true;
    if (writing && !pendingHeader.empty()) {
        headerWritten = physical.seek(0) &&
                        physical.write(pendingHeader.data(), XELCrypto::HeaderSize) == XELCrypto::HeaderSize;
        if (!headerWritten)
            physical.resize(0);
        pendingHeader.clear();
    }
    bool flushed = headerWritten && (!writing || physical.flush());
    // A flush behind the writes that failed lost what it flushed.
    if (flushBehind) {
        if (!flushBehind->finish()) {
            LOG_ERROR << "cannot flush" << physical.fileName();
            flushed = false;
        }
        flushBehind.reset();
    }
    // A file large enough to have been flushed while it was written starts
    // the write-back of its last stretch now, so the flush before the next
    // save finds it on its way. A small file is left to that flush: starting
    // its write-back here cost a request to the disk per file, where the
    // flush of the file system takes a whole batch of them at once.
    if (writing && flushed && writtenBackTo > 0)
        ::sync_file_range(physical.handle(), writtenBackTo, 0, SYNC_FILE_RANGE_WRITE);
    // The size the file has on the disk, from the open file.
    const qint64 physicalSize = writing ? physical.size() : 0;
    physical.close();
    std::vector<char>().swap(scratch);
    const bool ok = flushed && physical.error() == QFileDevice::NoError;
    if (writing) {
        itemPhysicalSize = physicalSize;
        itemSize = qMax<qint64>(0, itemPhysicalSize - XELCrypto::HeaderSize);
        setModified(QDateTime::currentDateTimeUtc());
        // On the disk before any save can publish it.
        XELVault *vault = nullptr;
        if (getVault(&vault) == 0)
            vault->syncBeforeSave(physical.fileName());
    }
    // Named by saves from here on (a save that began before sees it at the
    // next one, as the close marks its folder), with its data file among
    // those flushed before any index names it.
    unfinished = false;
    return ok;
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
    if (QFileInfo(getFullPhysicalFileName_imp()).size() > 0)
        takeNewDataFile(vault);
    const QString dataName = getFullPhysicalFileName_imp();
    makeDataFolder(dataName);
    const XELKey key = vault->key();
    const int rc = FileCipher::encryptFile(sourcePath, dataName, getVaultPath_imp(), vault->cipherId(), &key);
    if (rc != FileCipher::Done)
        throw XELException(XEL_CANNOT_ENCRYPT);
    vault->syncBeforeSave(dataName);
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
    if (FileCipher::decryptFile(physicalName, temporary, vault->cipherId(), vault->key()) !=
        FileCipher::Done) {
        QFile::remove(temporary);
        throw XELException(XEL_CANNOT_COPY);
    }
    FileUtils::setModificationTime(temporary, modifiedDate);
    if (!FileUtils::syncFile(temporary) || !FileUtils::replaceFile(temporary, targetPath)) {
        QFile::remove(temporary);
        throw XELException(XEL_CANNOT_COPY);
    }
}

} // namespace Coffrex
