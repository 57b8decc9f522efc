#include "vault/XELOpenFile.h"

#include "core/LogDevice.h"
#include "vault/FileUtils.h"
#include "vault/XELCrypto.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELVault.h"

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

XELOpenFile::XELOpenFile(XELFile *file) : file(file) {}

XELOpenFile::~XELOpenFile()
{
    flushBehind.reset();
    physical.close();
}

bool XELOpenFile::openFailed(const QString &message)
{
    LOG_ERROR << message;
    flushBehind.reset();
    physical.close();
    pendingHeader.clear();
    mode = QIODevice::NotOpen;
    return false;
}

bool XELOpenFile::openForWriting(QIODevice::OpenMode fileMode)
{
    // The data files share a few hundred folders below the vault's, which
    // nearly always stand already: only an open that fails makes the folder.
    if (physical.open(fileMode))
        return true;
    makeDataFolder(physical.fileName());
    return physical.open(fileMode);
}

bool XELOpenFile::open(QIODevice::OpenMode requested)
{
    XELVault *vault = nullptr;
    if (file->getVault(&vault) != 0) {
        LOG_ERROR << "getVault failed";
        return false;
    }
    fileKey = vault->key();
    cipher = vault->cipherId();
    const bool writing = requested & QIODevice::WriteOnly;
    if (!writing && (requested & (QIODevice::Append | QIODevice::Truncate))) {
        LOG_ERROR << "cannot open file: append or truncate without the write mode" << requested;
        return false;
    }
    // As with QFile, a write-only open that does not append starts anew.
    const bool truncate = writing && ((requested & QIODevice::Truncate) ||
                                      !(requested & (QIODevice::ReadOnly | QIODevice::Append)));
    const bool append = writing && !truncate && (requested & QIODevice::Append);
    QString name = file->getFullPhysicalFileName_imp();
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
            // The new contents go to a data file of their own; the item keeps
            // the old one, named by the saved index, until the close.
            physical.close();
            newId = QUuid::createUuid();
            name = file->dataFileOf_imp(newId);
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
                                      file->getVaultPath_imp(), cipher, &fileKey) != 0) {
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
        if (XELCrypto::readFileHeader(&physical, nonce, time, storedName, cipher, &fileKey) != 0)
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
    // A data file may run past the item's bytes (the padding of its last
    // block): those bytes are no part of the contents.
    readEnd = XELCrypto::HeaderSize + file->size_imp();
    mode = requested;
    wasOpenedAs = requested;
    return true;
}

qint64 XELOpenFile::read(char *buffer, qint64 length)
{
    const qint64 p = physical.pos();
    const qint64 left = readEnd - p;
    if (left <= 0)
        return 0;
    const qint64 n = physical.read(buffer, qMin(length, left));
    if (n > 0) {
        dataPosition = p + n;
        if (XELCrypto::cryptData(buffer, n, p, nonce, cipher, &fileKey) != 0)
            throw XELException(XEL_ENCRYPTION_ERROR);
    }
    return n;
}

qint64 XELOpenFile::write(const char *buffer, qint64 length)
{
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
        if (XELCrypto::cryptData(buffer + done, scratch.data() + lead, piece, dataPosition, nonce, cipher,
                                 &fileKey) != 0)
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

bool XELOpenFile::finish()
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
    finishedSize = writing ? physical.size() : 0;
    physical.close();
    std::vector<char>().swap(scratch);
    finishedWhole = flushed && physical.error() == QFileDevice::NoError;
    return finishedWhole;
}

void XELOpenFile::publish_imp()
{
    if (!(wasOpenedAs & QIODevice::WriteOnly))
        return;
    if (!finishedWhole && !file->isUnfinished()) {
        // The item keeps the contents it had: a rewrite that failed gives
        // none of its bytes, and what it wrote goes at the next save.
        if (!newId.isNull()) {
            XELVault *vault = nullptr;
            if (file->getVault(&vault) == 0)
                vault->removeAfterSave(file->dataFileOf_imp(newId));
        }
        return;
    }
    file->tookWrite_imp(newId, finishedSize);
}

} // namespace Coffrex
