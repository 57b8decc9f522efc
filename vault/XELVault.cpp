#include "vault/XELVault.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "vault/FileUtils.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELItemTryLocker.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>

namespace Coffrex {

namespace {
constexpr int CompressionLevel = 6;
std::atomic<bool> failIndexWrites{false};
} // namespace

XELVault::XELVault(QObject *parent, const QString &name, const QString &folder, int cipherId,
                   const XELKey &key)
    : XELItemContainer(name, nullptr), vaultKey(key), cipher(cipherId), folder(folder)
{
    setParent(parent);
    bool notFat32 = false;
    if (FileUtils::getFileSystemType(folder, notFat32) != 0)
        LOG_ERROR << "GetFileSystemType failed";
    loaded = false;
    saveNeeded = false;
}

XELVault::~XELVault() = default;

void XELVault::setFailIndexWrites(bool fail)
{
    failIndexWrites = fail;
}

bool XELVault::indexExists() const
{
    return QFileInfo::exists(indexPath());
}

QString XELVault::directory()
{
    XELItemTryLocker locker(this, false);
    return folder;
}

QString XELVault::indexPath() const
{
    return folder + QStringLiteral("/index.dat");
}

int XELVault::load_imp()
{
    LOG_DEBUG << "loading vault";
    XELCryptoFile file(indexPath());
    int storedCipher = cipher;
    int version = 0;
    const int rc = file.open(QIODevice::ReadOnly, &storedCipher, &vaultKey, &version, QString());
    if (rc == XELCryptoFile::HeaderOrKeyRejected) {
        LOG_ERROR << "could not load vault, invalid password";
        return XEL_WRONG_KEY;
    }
    if (rc != 0) {
        LOG_ERROR << "could not read index file. crypto read returned" << rc;
        return XEL_GENERAL_ERROR;
    }
    if (version < 2 || version > 3) {
        LOG_ERROR << "unsupported index version" << version;
        return XEL_GENERAL_ERROR;
    }
    QList<XELItem *> read;
    QString name;
    QDateTime created;
    QDateTime modified;
    qint32 storedReserved = 0;
    try {
        const QByteArray block = uncompressBody(&file);
        DataStream stream(block);
        stream >> storedReserved >> name;
        if (!DataStream::readDateTime(stream, created) || !DataStream::readDateTime(stream, modified))
            throw XELException(QStringLiteral("Damaged index body."));
        read = readRecords(stream, version, this);
    } catch (const XELException &e) {
        LOG_ERROR << "could not read index file" << e.what();
        return XEL_GENERAL_ERROR;
    }
    file.close();
    cipher = storedCipher;
    reserved = storedReserved;
    itemName = name;
    setCreated(created);
    setModified(modified);
    unloadChildren_imp();
    items = read;
    saveNeeded = false;
    loaded = true;
    bool notFat32 = false;
    const int fs = FileUtils::getFileSystemType(folder, notFat32);
    if (fs != 0) {
        LOG_ERROR << "getFileSystemType failed with return code" << fs;
        return XEL_GENERAL_ERROR;
    }
    return 0;
}

bool XELVault::writeIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                              const QString &headerName)
{
    XELCryptoFile file(temp);
    const int rc = file.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, cipher, &vaultKey,
                                     IndexVersion, headerName);
    if (rc != 0) {
        LOG_ERROR << "could not write index list" << rc << file.errorString();
        QFile::remove(temp);
        return false;
    }
    bool ok = !failIndexWrites;
    if (ok) {
        DataStream stream(&file);
        stream << qCompress(block, CompressionLevel);
        ok = stream.status() == QDataStream::Ok;
    }
    ok = file.syncAndClose() && ok;
    if (!ok) {
        LOG_ERROR << "could not write index list" << file.errorString();
        QFile::remove(temp);
        return false;
    }
    if (!FileUtils::replaceFile(temp, target)) {
        LOG_ERROR << "rename" << temp << "to" << target << "failed";
        QFile::remove(temp);
        return false;
    }
    return true;
}

int XELVault::save()
{
    XELItemTryLocker locker(this, false);
    LOG_DEBUG << "saving vault";
    if (!loaded)
        return XEL_GENERAL_ERROR;
    const QString temp =
        folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithBraces) + QStringLiteral(".tmp");
    int result = 0;
    QByteArray block;
    block.reserve(65535);
    {
        DataStream stream(&block, QIODevice::WriteOnly);
        stream << reserved << itemName << createdDate << modifiedDate;
        for (XELItem *child : qAsConst(items)) {
            child->serialize_imp(stream, IndexVersion);
            if (child->type() == FolderType && static_cast<XELItemContainer *>(child)->save_imp() != 0)
                result = 1;
        }
    }
    if (!writeIndexFile(temp, indexPath(), block, QString()))
        return 1;
    if (result == 0)
        saveNeeded = false;
    return result;
}

void XELVault::setSaveNeeded_imp()
{
    XELItemTryLocker locker(this, true);
    qDebug() << "setSaveNeeded_imp";
    saveNeeded = true;
}

int XELVault::unload()
{
    LOG_DEBUG << "doing vault unload";
    try {
        unloadChildren();
    } catch (const XELException &e) {
        return e.code();
    }
    loaded = false;
    return 0;
}

XELFile *XELVault::createFileAt(const QString &parentPath, const QString &name)
{
    if (!FileUtils::isValidFileName(name))
        throw XELException(XEL_INVALID_FILENAME);
    XELItem *parentItem = findItem(parentPath);
    if (!parentItem || (parentItem->type() != FolderType && parentItem->type() != VaultType))
        throw XELException(XEL_DESTINATION_MISSING);
    auto *parentFolder = static_cast<XELItemContainer *>(parentItem);
    if (parentFolder->contains(name))
        throw XELException(XEL_FILE_EXISTS);
    if (!canAddItems())
        return nullptr;
    XELFile *file = parentFolder->addFile(name);
    file->setCreated(QDateTime::currentDateTime());
    return file;
}

XELItemContainer *XELVault::findFolder(const QString &path)
{
    if (path.size() == 1)
        return this;
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const QStringList parts = p.split(QLatin1Char('/'));
    XELItemContainer *current = this;
    for (int i = 1; i < parts.size(); ++i) {
        XELItemTryLocker locker(current, false);
        XELItem *child = current->findChild(parts.at(i));
        if (!child || child->type() == FileType)
            return nullptr;
        current = static_cast<XELItemContainer *>(child);
    }
    return current;
}

} // namespace Coffrex
