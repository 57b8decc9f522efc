#include "vault/XELVault.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "vault/FileUtils.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELException.h"
#include "vault/XELFile.h"
#include "vault/XELItemTryLocker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace Coffrex {

namespace {
constexpr int CompressionLevel = 6;
// Up to this many data files written since the last save are flushed one by one.
constexpr int SyncEachLimit = 8;
// Data files written between two flushes behind the writes: a few flushes
// per batch of copies, each taking a stretch of the writes to the disk.
constexpr int WriteBehindFiles = 512;
const QString LockFileName = QStringLiteral("lock");

// The device and inode of a file, or of an open descriptor: empty when there is none.
QByteArray nodeOf(const struct stat &st)
{
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
}

QByteArray nodeAt(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 ? nodeOf(st) : QByteArray();
}

// The device, inode, size and change time of a file, and its first bytes: a
// replaced index.dat differs in at least one. The bytes count where a mount
// keeps showing the replaced file's size and times for a while (a user-space
// file system): every index.dat starts with a nonce of its own.
QByteArray fileIdentity(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat st;
    QByteArray head(64, '\0');
    const bool read = ::fstat(fd, &st) == 0;
    const ssize_t n = read ? ::pread(fd, head.data(), size_t(head.size()), 0) : -1;
    ::close(fd);
    if (!read || n < 0)
        return QByteArray();
    head.truncate(int(n));
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' +
           QByteArray::number(qlonglong(st.st_size)) + ':' +
           QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qlonglong(st.st_ctim.tv_nsec)) + ':' + head.toHex();
}
// A user-space file system (FUSE): the process that serves it is told of a
// flush of a file, not of one of the whole file system.
bool servedByUserSpace(const QString &path)
{
    struct statfs fs;
    constexpr long FuseMagic = 0x65735546;
    return ::statfs(QFile::encodeName(path).constData(), &fs) == 0 && long(fs.f_type) == FuseMagic;
}
} // namespace

XELVault::XELVault(QObject *parent, const QString &name, const QString &folder, int cipherId,
                   const XELKey &key)
    : XELItemContainer(name, nullptr), vaultKey(key), cipher(cipherId), folder(folder),
      lockPath(QFile::encodeName(folder + QLatin1Char('/') + LockFileName))
{
    setParent(parent);
    bool notFat32 = false;
    if (FileUtils::getFileSystemType(folder, notFat32) != 0)
        LOG_ERROR << "GetFileSystemType failed";
    loaded = false;
    saveNeeded = false;
}

XELVault::~XELVault()
{
    writeBehind.finish();
    releaseWriterLock();
}

namespace {
// What the lock file says of its holder, so that a program that reaches the
// vault through another mount (where the holder's flock is not seen) knows
// the vault is held, and one whose holder died knows it is not: the host,
// its boot, the process and the moment it started, and the vault object.
QByteArray firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readLine(256).trimmed();
}

QByteArray hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QByteArray("?");
    return QByteArray(name).replace(' ', '_');
}

// The start of a process in clock ticks after the boot (field 22 of its
// stat); empty when there is no such process.
QByteArray processStart(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(end + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

QByteArray holderText(const QByteArray &token)
{
    return "tandrel-vault-writer host=" + hostName() +
           " boot=" + firstLine(QStringLiteral("/proc/sys/kernel/random/boot_id")) +
           " pid=" + QByteArray::number(qint64(::getpid())) + " start=" + processStart(::getpid()) +
           " object=" + token + '\n';
}

QByteArray field(const QByteArray &text, const char *name)
{
    for (const QByteArray &part : text.trimmed().split(' ')) {
        const int equals = part.indexOf('=');
        if (equals > 0 && part.left(equals) == name)
            return part.mid(equals + 1);
    }
    return QByteArray();
}

enum class Holder
{
    Gone,   // its process on this host ended (or this host started again)
    Alive,  // its process runs, or it is on another host and cannot be asked
    Unnamed // the file names none: an earlier version's lock, or one still being written
};

// The lock tokens the vault objects of this process hold now. A lock file
// that names this process with a token not among them was left by one that
// let go without removing it (its folder had been moved away meanwhile).
std::mutex heldTokensMutex;
std::set<QByteArray> heldTokens;

void noteHeld(const QByteArray &token, bool held)
{
    std::lock_guard<std::mutex> g(heldTokensMutex);
    if (held)
        heldTokens.insert(token);
    else
        heldTokens.erase(token);
}

bool heldHere(const QByteArray &token)
{
    std::lock_guard<std::mutex> g(heldTokensMutex);
    return heldTokens.count(token) != 0;
}

Holder holderOf(const QByteArray &text)
{
    if (!text.startsWith("tandrel-vault-writer "))
        return Holder::Unnamed;
    if (field(text, "host") != hostName())
        return Holder::Alive;
    if (field(text, "boot") != firstLine(QStringLiteral("/proc/sys/kernel/random/boot_id")))
        return Holder::Gone;
    bool ok = false;
    const qint64 pid = field(text, "pid").toLongLong(&ok);
    if (!ok || pid <= 0)
        return Holder::Unnamed;
    const QByteArray started = processStart(pid);
    if (started.isEmpty() || started != field(text, "start"))
        return Holder::Gone;
    if (pid == qint64(::getpid()))
        return heldHere(field(text, "object")) ? Holder::Alive : Holder::Gone;
    return Holder::Alive;
}

QByteArray contentsOf(int fd)
{
    QByteArray text(512, '\0');
    const ssize_t n = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.truncate(n > 0 ? int(n) : 0);
    return text;
}
} // namespace

int XELVault::takeWriterLock()
{
    std::lock_guard<std::mutex> g(lockMutex);
    if (lockFd >= 0)
        return 0;
    const QByteArray &path = lockPath;
    if (lockToken.isEmpty())
        lockToken = QUuid::createUuid().toByteArray(QUuid::Id128);
    // The lock file is made anew by each holder (O_EXCL, which every mount
    // of the folder passes to the one below), says who holds it, and is
    // flocked, which the kernel drops with the process. A holder through
    // another mount, whose flock this mount does not see, is known by what
    // the file says; one that died is known by its process being gone.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool made = true;
        int fd =
            ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                continue; // let go meanwhile
        }
        struct stat kind;
        if ((fd < 0 && (errno == EISDIR || errno == ELOOP)) ||
            (fd >= 0 && (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)))) {
            // Something else stands at the lock's name: no program can hold
            // the vault there, and none is to write it unheld.
            if (fd >= 0)
                ::close(fd);
            LOG_ERROR << "the vault's lock file" << path << "is no plain file; the vault is not written";
            return XEL_LOCK_UNUSABLE;
        }
        if (fd < 0) {
            LOG_ERROR << "could not open the vault's lock file" << path << "errno" << errno;
            return XEL_GENERAL_ERROR;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                LOG_WARNING << "the vault" << folder << "is in use by another program";
                return XEL_VAULT_IN_USE;
            }
            LOG_ERROR << "could not lock the vault" << folder << "errno" << error;
            return XEL_GENERAL_ERROR;
        }
        if (!made) {
            QByteArray text = contentsOf(fd);
            Holder holder = holderOf(text);
            if (holder == Holder::Unnamed) {
                // A holder writes its name right after it made the file.
                ::usleep(100 * 1000);
                text = contentsOf(fd);
                holder = holderOf(text);
            }
            if (holder == Holder::Alive) {
                ::close(fd);
                LOG_WARNING << "the vault" << folder << "is in use by another program:" << text.trimmed();
                return XEL_VAULT_IN_USE;
            }
            // Left by a holder that is gone. It goes aside first, and only
            // the very file judged goes: another program may have made a
            // new one since.
            LOG_INFO << "the vault's lock file" << path
                     << "was left by a program that ended:" << text.trimmed();
            const QByteArray aside = path + '.' + lockToken + ".gone";
            if (::rename(path.constData(), aside.constData()) == 0) {
                if (nodeOf(kind) == nodeAt(aside))
                    ::unlink(aside.constData());
                else if (::link(aside.constData(), path.constData()) == 0 || errno == EEXIST)
                    ::unlink(aside.constData());
            }
            ::close(fd);
            continue;
        }
        const QByteArray text = holderText(lockToken);
        if (::pwrite(fd, text.constData(), size_t(text.size()), 0) != ssize_t(text.size()) ||
            ::fsync(fd) != 0) {
            LOG_ERROR << "could not write the vault's lock file" << path << "errno" << errno;
            ::unlink(path.constData());
            ::close(fd);
            return XEL_GENERAL_ERROR;
        }
        lockFd = fd;
        lockIdentity = nodeOf(kind);
        noteHeld(lockToken, true);
        writerLockHeld = true;
        return 0;
    }
    LOG_ERROR << "could not lock the vault" << folder << "- its lock file keeps changing";
    return XEL_VAULT_IN_USE;
}

bool XELVault::holdsWriterLock() const
{
    return writerLockHeld.load();
}

void XELVault::releaseWriterLock()
{
    std::lock_guard<std::mutex> g(lockMutex);
    if (lockFd < 0)
        return;
    // Removed while still held: no later holder can be locking this file. A
    // lock file at the path that is not the one held belongs to another.
    if (nodeAt(lockPath) == lockIdentity)
        ::unlink(lockPath.constData());
    writerLockHeld = false;
    noteHeld(lockToken, false);
    ::close(lockFd);
    lockFd = -1;
    lockIdentity.clear();
}

bool XELVault::holdsItsFolder()
{
    // Every write asks: the look at the lock file runs outside the mutex,
    // so that copies on several threads do not queue behind each other's
    // look. The identity it is compared with changes only while the lock
    // is let go, which the look under the mutex then sees.
    if (!writerLockHeld)
        return false;
    const QByteArray node = nodeAt(lockPath);
    std::lock_guard<std::mutex> g(lockMutex);
    if (lockFd < 0)
        return false;
    if (node == lockIdentity)
        return true;
    LOG_WARNING << "the folder" << folder
                << "no longer holds the vault that was opened there; nothing more is written to it";
    writerLockHeld = false;
    noteHeld(lockToken, false);
    ::close(lockFd);
    lockFd = -1;
    lockIdentity.clear();
    return false;
}

bool XELVault::indexIsOurs()
{
    const QByteArray now = fileIdentity(indexPath());
    std::lock_guard<std::mutex> g(listMutex);
    return now == loadedIndexIdentity;
}

bool XELVault::indexUnchangedSinceLoad()
{
    const QByteArray now = fileIdentity(indexPath());
    std::lock_guard<std::mutex> g(listMutex);
    return !loadedIndexIdentity.isEmpty() && now == loadedIndexIdentity;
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
    const QByteArray identity = fileIdentity(indexPath());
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
        stream >> storedReserved;
        if (!DataStream::readString(stream, name) || !DataStream::readDateTime(stream, created) ||
            !DataStream::readDateTime(stream, modified))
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
    replaceChildren(read);
    saveNeeded = false;
    loaded = true;
    {
        std::lock_guard<std::mutex> g(listMutex);
        loadedIndexIdentity = identity;
        changes = 0;
        firstUnsavedChange.invalidate();
    }
    bool notFat32 = false;
    const int fs = FileUtils::getFileSystemType(folder, notFat32);
    if (fs != 0) {
        LOG_ERROR << "getFileSystemType failed with return code" << fs;
        return XEL_GENERAL_ERROR;
    }
    return 0;
}

int XELVault::writeIndexBlock(XELCryptoFile &file, const QByteArray &block, const QString &headerName)
{
    const int rc = file.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, cipher, &vaultKey,
                                     IndexVersion, headerName);
    if (rc != 0) {
        LOG_ERROR << "could not write index list" << rc << file.errorString();
        return -1;
    }
    if (vaultTestKnobs().failIndexWrites)
        return 1;
    DataStream stream(&file);
    stream << qCompress(block, CompressionLevel);
    return stream.status() == QDataStream::Ok ? 0 : 1;
}

bool XELVault::writeIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                              const QString &headerName)
{
    XELCryptoFile file(temp);
    const int written = writeIndexBlock(file, block, headerName);
    if (written < 0) {
        QFile::remove(temp);
        return false;
    }
    bool ok = file.syncAndClose() && written == 0;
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
    // Behind a user-space file system a flush of the folder may reach
    // nothing; a flush of the renamed file commits the rename with it.
    if (servedByUserSpace(folder) && !FileUtils::syncFile(target)) {
        LOG_ERROR << "could not flush" << target << "to the disk";
        return false;
    }
    return true;
}

bool XELVault::stageIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                              const QString &headerName, XELItemContainer *owner)
{
    XELCryptoFile file(temp);
    const int written = writeIndexBlock(file, block, headerName);
    if (written < 0) {
        QFile::remove(temp);
        return false;
    }
    bool ok = file.flush() && written == 0;
    file.close();
    if (!ok || file.error() != QFileDevice::NoError) {
        LOG_ERROR << "could not write index list" << file.errorString();
        QFile::remove(temp);
        return false;
    }
    StagedIndex entry;
    entry.temp = temp;
    entry.target = target;
    entry.folder = owner;
    for (XELItem *up = owner->parentItem(); up; up = up->parentItem())
        ++entry.depth;
    staged.append(entry);
    return true;
}

void XELVault::dropStaged()
{
    for (const StagedIndex &entry : qAsConst(staged)) {
        QFile::remove(entry.temp);
        entry.folder->setSaveNeededUp();
    }
    staged.clear();
}

bool XELVault::commitStaged()
{
    if (staged.isEmpty())
        return true;
    std::stable_sort(staged.begin(), staged.end(),
                     [](const StagedIndex &a, const StagedIndex &b) { return a.depth > b.depth; });
    const QString indexFolder = QFileInfo(staged.first().target).absolutePath();
    // The index of a new folder replaces nothing, and no index on the disk
    // names it yet: all of those go in place first, and one flush makes them
    // durable. The indexes that replace one go next, deepest first, and one
    // flush ends them: whichever of these a crash keeps, every index on the
    // disk names folders whose index is there and files that are (removals
    // wait for the end of the save). A flush per depth cost a deep tree one
    // flush per level.
    QVector<bool> fresh(staged.size());
    struct stat st;
    for (int at = 0; at < staged.size(); ++at)
        fresh[at] = ::lstat(QFile::encodeName(staged.at(at).target).constData(), &st) != 0 && errno == ENOENT;
    QVector<bool> renamed(staged.size(), false);
    auto fail = [&] {
        QList<StagedIndex> left;
        for (int at = 0; at < staged.size(); ++at)
            if (!renamed.at(at))
                left.append(staged.at(at));
        staged = left;
        dropStaged();
        return false;
    };
    for (const bool newFolders : {true, false}) {
        bool any = false;
        for (int at = 0; at < staged.size(); ++at) {
            if (fresh.at(at) != newFolders)
                continue;
            const StagedIndex &entry = staged.at(at);
            if (::rename(QFile::encodeName(entry.temp).constData(),
                         QFile::encodeName(entry.target).constData()) != 0) {
                LOG_ERROR << "rename" << entry.temp << "to" << entry.target << "failed";
                return fail();
            }
            renamed[at] = true;
            any = true;
        }
        bool flushed = !any || FileUtils::syncFolder(indexFolder);
        // As in writeIndexFile: on a file system served in user space the
        // renamed files carry their renames themselves.
        if (any && flushed && servedByUserSpace(folder)) {
            for (int at = 0; at < staged.size() && flushed; ++at)
                if (fresh.at(at) == newFolders)
                    flushed = FileUtils::syncFile(staged.at(at).target);
        }
        if (!flushed) {
            LOG_ERROR << "could not flush" << indexFolder << "to the disk";
            return fail();
        }
    }
    for (const StagedIndex &entry : qAsConst(staged))
        entry.folder->indexWritten();
    staged.clear();
    return true;
}

int XELVault::save()
{
    // The whole tree, with nothing below held: the save reads every folder
    // it writes, and a change on another thread (a copy of another job into
    // this vault) waits until the indexes are out.
    XELItemTryLocker locker(this, true, XELItemTryLocker::UseDefault, true);
    std::lock_guard<std::mutex> oneSave(saveMutex);
    LOG_DEBUG << "saving vault";
    if (!loaded)
        return XEL_GENERAL_ERROR;
    if (!holdsItsFolder()) {
        LOG_WARNING << "the vault is in use by another program; nothing is saved";
        return XEL_VAULT_IN_USE;
    }
    // The lock is local to a mount or to a client: two programs that reach
    // the vault through two mounts of one folder (a user-space file system,
    // two computers on one share) both hold it. index.dat itself tells when
    // another program wrote the vault since this one loaded or last wrote
    // it; this tree then no longer describes the vault, and saving it would
    // drop what the other one saved.
    if (!indexIsOurs()) {
        LOG_WARNING << "index.dat of" << folder << "was written by another program; nothing is saved";
        return XEL_VAULT_IN_USE;
    }
    // What waits for removal and the changes made up to now; whatever comes
    // while this save runs waits for the next one.
    int removalsBefore = 0;
    int changesBefore = 0;
    {
        std::lock_guard<std::mutex> g(listMutex);
        removalsBefore = pendingRemovals.size();
        changesBefore = changes.load();
    }
    const QString temp =
        folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithBraces) + QStringLiteral(".tmp");
    int result = 0;
    staged.clear();
    for (XELItem *child : qAsConst(items))
        if (child->type() == FolderType && static_cast<XELItemContainer *>(child)->save_imp() != 0)
            result = 1;
    if (result != 0) {
        dropStaged();
        return result; // index.dat names no folder whose index is not written
    }
    // The data files and the staged indexes reach the disk together, before
    // any index that names them is put in place.
    bool wholeFileSystem = false;
    if (!syncWritten(wholeFileSystem)) {
        dropStaged();
        return XEL_GENERAL_ERROR;
    }
    for (const StagedIndex &entry : qAsConst(staged)) {
        if (!wholeFileSystem && !FileUtils::syncFile(entry.temp)) {
            LOG_ERROR << "could not flush" << entry.temp << "to the disk";
            dropStaged();
            return XEL_GENERAL_ERROR;
        }
    }
    // Looked at again once the flushes are done, just before anything is
    // put in place: another program may have saved meanwhile.
    if (!indexIsOurs()) {
        LOG_WARNING << "index.dat of" << folder << "was written by another program; nothing is saved";
        dropStaged();
        return XEL_VAULT_IN_USE;
    }
    if (!commitStaged())
        return 1;
    QByteArray block;
    block.reserve(65535);
    {
        DataStream stream(&block, QIODevice::WriteOnly);
        stream << reserved << itemName << created().toUTC() << modified().toUTC();
        for (XELItem *child : qAsConst(items))
            if (isPublished(child))
                child->serialize_imp(stream, IndexVersion);
    }
    if (!writeIndexFile(temp, indexPath(), block, QString()))
        return 1;
    const QByteArray written = fileIdentity(indexPath());
    QStringList removals;
    {
        std::lock_guard<std::mutex> g(listMutex);
        loadedIndexIdentity = written;
        removals = pendingRemovals.mid(0, removalsBefore);
        pendingRemovals.erase(pendingRemovals.begin(), pendingRemovals.begin() + removalsBefore);
        changes -= changesBefore;
        if (changes.load() <= 0) {
            changes = 0;
            saveNeeded = false;
            firstUnsavedChange.invalidate();
        }
    }
    // Every index is now written without these files.
    for (const QString &path : qAsConst(removals))
        FileUtils::removeDelayed(path, false);
    return 0;
}

void XELVault::removeAfterSave(const QString &path)
{
    std::lock_guard<std::mutex> g(listMutex);
    pendingRemovals.append(path);
}

void XELVault::syncBeforeSave(const QString &dataFile)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> g(listMutex);
        filesToSync.insert(dataFile);
        if (++closedSinceWriteBehind >= WriteBehindFiles && !writeBehind.busy()) {
            closedSinceWriteBehind = 0;
            start = true;
        }
    }
    // Nothing counts on this flush: the save flushes what it publishes
    // itself. A save that is deciding how to flush holds it; this flush
    // would only do a part of that one's work. No thread to be had: the
    // save's flush does it all.
    if (start)
        writeBehind.ask();
}

bool XELVault::flushBehindTheWrites()
{
    // Behind a user-space file system the flush of the whole reaches nothing.
    if (!servedByUserSpace(folder) && !FileUtils::syncFileSystem(folder)) {
        LOG_WARNING << "the flush behind the writes to" << folder << "failed; saves flush file by file";
        fileSystemFlushFailed = true;
        return false;
    }
    return true;
}

bool XELVault::syncWritten(bool &wholeFileSystem)
{
    // The flush behind the writes has ended, and none starts, before this
    // one chooses its way: an error that one met is known here.
    const BackgroundFlush::Held behind(writeBehind);
    QSet<QString> pending;
    {
        std::lock_guard<std::mutex> g(listMutex);
        pending.swap(filesToSync);
        // A file on its way out is named by no index to come.
        for (auto it = unflushed.begin(); it != unflushed.end();) {
            if (pendingRemovals.contains(*it) || !QFileInfo::exists(*it))
                it = unflushed.erase(it);
            else
                ++it;
        }
        if (!unflushed.isEmpty()) {
            LOG_ERROR << unflushed.size() << "data files of" << folder
                      << "could not be flushed to the disk; no save names them";
            filesToSync.unite(pending);
            return false;
        }
    }
    wholeFileSystem = false;
    if (pending.isEmpty() && staged.size() <= SyncEachLimit)
        return true;
    // One flush of the whole file system costs about what one file's does,
    // and each file's costs a journal commit of its own. A user-space file
    // system sees only the flushes of single files.
    if (pending.size() + staged.size() > SyncEachLimit && !servedByUserSpace(folder) &&
        !fileSystemFlushFailed) {
        if (FileUtils::syncFileSystem(folder)) {
            wholeFileSystem = true;
            return true;
        }
        LOG_WARNING << "could not flush the file system of" << folder << "at once; flushing file by file";
        fileSystemFlushFailed = true;
    }
    // A data folder made since the last save is an entry of the vault folder.
    QSet<QString> folders{folder};
    bool ok = true;
    // A set: a save may name many files and remove many.
    QSet<QString> leaving;
    {
        std::lock_guard<std::mutex> g(listMutex);
        leaving = QSet<QString>(pendingRemovals.cbegin(), pendingRemovals.cend());
    }
    for (const QString &path : qAsConst(pending)) {
        // A file deleted since it was written, or on its way out, is named
        // by no index to come.
        if (leaving.contains(path))
            continue;
        if (!FileUtils::syncFile(path) && QFileInfo::exists(path)) {
            LOG_ERROR << "could not flush" << path << "to the disk";
            std::lock_guard<std::mutex> g(listMutex);
            unflushed.insert(path);
            ok = false;
            break;
        }
        folders.insert(QFileInfo(path).absolutePath());
    }
    for (auto it = folders.cbegin(); ok && it != folders.cend(); ++it) {
        if (!FileUtils::syncFolder(*it)) {
            LOG_ERROR << "could not flush the vault folder" << *it << "to the disk";
            ok = false;
        }
    }
    if (!ok) {
        std::lock_guard<std::mutex> g(listMutex);
        filesToSync.unite(pending);
    }
    return ok;
}

void XELVault::noteChange()
{
    if (changes.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> g(listMutex);
        if (!firstUnsavedChange.isValid())
            firstUnsavedChange.start();
    }
}

int XELVault::saveIfDue(int maxChanges, int maxSeconds)
{
    const int unsaved = changes.load();
    if (unsaved <= 0)
        return 0;
    bool due = unsaved >= maxChanges;
    if (!due) {
        std::lock_guard<std::mutex> g(listMutex);
        due = firstUnsavedChange.isValid() && firstUnsavedChange.elapsed() >= qint64(maxSeconds) * 1000;
    }
    return due ? save() : 0;
}

void XELVault::noteMissingIndex(const QString &vaultPath)
{
    std::lock_guard<std::mutex> g(listMutex);
    if (!missingIndexes.contains(vaultPath))
        missingIndexes.append(vaultPath);
}

QStringList XELVault::takeMissingIndexes()
{
    std::lock_guard<std::mutex> g(listMutex);
    QStringList taken;
    taken.swap(missingIndexes);
    return taken;
}

void XELVault::noteShortFile(const QString &vaultPath)
{
    std::lock_guard<std::mutex> g(listMutex);
    if (!shortFiles.contains(vaultPath))
        shortFiles.append(vaultPath);
}

QStringList XELVault::takeShortFiles()
{
    std::lock_guard<std::mutex> g(listMutex);
    QStringList taken;
    taken.swap(shortFiles);
    return taken;
}

namespace {
bool isHexName(const QString &name, int length)
{
    if (name.size() != length)
        return false;
    for (const QChar c : name)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

// A file name of our index writers' temporary files: a folder's id with
// ".tmp" in "idx", a braced random id with ".tmp" in the vault folder.
bool isIndexTemporary(const QString &name, bool inIndexFolder)
{
    if (!name.endsWith(QLatin1String(".tmp")))
        return false;
    const QString stem = name.left(name.size() - 4);
    if (inIndexFolder)
        return isHexName(stem, 32);
    return !QUuid::fromString(stem).isNull() && stem.startsWith(QLatin1Char('{'));
}

// The regular files directly in folder (links and other kinds are never ours).
QStringList regularFiles(const QString &folder)
{
    QStringList names;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!entry.isSymLink())
            names << entry.fileName();
    }
    return names;
}

// The name of a lost mark: a folder's id and ".lost".
bool isLostMarkName(const QString &name)
{
    return name.size() == 37 && name.endsWith(QLatin1String(".lost")) && isHexName(name.left(32), 32);
}

void sweepFile(const QString &path, const char *what)
{
    LOG_INFO << "removing" << what << path;
    if (!FileUtils::removeFile(path, false))
        LOG_WARNING << "could not remove" << path;
}
} // namespace

void XELVault::collectNames(XELItemContainer *container, QSet<QString> &dataFiles, QSet<QString> &indexFiles,
                            bool &anyLost)
{
    for (XELItem *child : container->children()) {
        if (child->type() == FileType) {
            dataFiles.insert(child->idText());
        } else {
            indexFiles.insert(child->idText());
            auto *folder = static_cast<XELItemContainer *>(child);
            collectNames(folder, dataFiles, indexFiles, anyLost);
            anyLost = anyLost || folder->isLost();
        }
    }
}

void XELVault::collectLost(XELItemContainer *container, QStringList &paths)
{
    if (!container->isLoaded())
        return;
    for (XELItem *child : container->children()) {
        if (child->type() == FileType)
            continue;
        auto *folder = static_cast<XELItemContainer *>(child);
        // Read under its own lock (the one above is held): another thread
        // may be changing its children.
        XELItemTryLocker below(folder, false);
        if (folder->isLost())
            paths << folder->getVaultPath_imp();
        collectLost(folder, paths);
    }
}

QStringList XELVault::lostFolders()
{
    XELItemTryLocker locker(this, false);
    QStringList paths;
    if (loaded)
        collectLost(this, paths);
    return paths;
}

void XELVault::writeLostMark(const QString &path)
{
    if (path.isEmpty() || !holdsItsFolder() || QFileInfo::exists(path))
        return;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok || !FileUtils::syncFolder(QFileInfo(path).absolutePath()))
        LOG_ERROR << "could not keep the mark of a vault folder whose index is missing" << path;
}

bool XELVault::removeLostMark(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        LOG_ERROR << "could not remove" << path;
        return false;
    }
    FileUtils::syncFolder(QFileInfo(path).absolutePath());
    return true;
}

int XELVault::sweep()
{
    // Nothing below may be held: the tree is read whole and files go.
    XELItemTryLocker locker(this, true, XELItemTryLocker::UseDefault, true);
    if (!loaded)
        return XEL_GENERAL_ERROR;
    if (!holdsItsFolder())
        return XEL_VAULT_IN_USE;
    // Only names of a tree that matches the disk tell orphans: an unsaved
    // tree, files still waiting for removal or a folder read as empty would
    // make named or recoverable files look unnamed.
    bool orphansKnown = false;
    QSet<QString> dataFiles;
    QSet<QString> indexFiles;
    {
        std::lock_guard<std::mutex> g(listMutex);
        orphansKnown = !saveNeeded && changes.load() == 0 && pendingRemovals.isEmpty() &&
                       missingIndexes.isEmpty() && openWriters.load() == 0;
    }
    if (orphansKnown) {
        bool anyLost = false;
        try {
            collectNames(this, dataFiles, indexFiles, anyLost);
        } catch (const XELException &e) {
            LOG_WARNING << "a folder index of the vault cannot be read; no data file is swept:" << e.what();
            orphansKnown = false;
        }
        // A folder whose index went missing named data files no index names now.
        if (anyLost)
            orphansKnown = false;
        std::lock_guard<std::mutex> g(listMutex);
        if (!missingIndexes.isEmpty() || saveNeeded)
            orphansKnown = false;
    }
    if (!orphansKnown)
        LOG_INFO
            << "the vault tree differs from the disk or cannot be read whole: only temporary files are swept";

    for (const QString &name : regularFiles(folder))
        if (isIndexTemporary(name, false))
            sweepFile(folder + QLatin1Char('/') + name, "temporary file");
    const QString indexFolder = folder + QStringLiteral("/idx");
    for (const QString &name : regularFiles(indexFolder)) {
        if (isIndexTemporary(name, true))
            sweepFile(indexFolder + QLatin1Char('/') + name, "temporary file");
        else if (orphansKnown && isHexName(name, 32) && !indexFiles.contains(name))
            sweepFile(indexFolder + QLatin1Char('/') + name, "folder index that no index names");
        else if (orphansKnown && isLostMarkName(name) && !indexFiles.contains(name.left(32)))
            sweepFile(indexFolder + QLatin1Char('/') + name, "mark of a folder that no index names");
    }
    // Only a file is a mark: a folder or a link at a mark's name marks
    // nothing (XELItemContainer::isMarkFile) and would stand for good.
    for (const QFileInfo &entry :
         QDir(indexFolder)
             .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (isLostMarkName(entry.fileName()) && (entry.isSymLink() || !entry.isFile()))
            sweepFile(entry.filePath(), "thing that stands at the name of a folder's mark");
    }
    if (!orphansKnown)
        return 0;
    for (const QFileInfo &sub :
         QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (sub.isSymLink() || !isHexName(sub.fileName(), 2))
            continue;
        for (const QString &name : regularFiles(sub.filePath()))
            if (isHexName(name, 32) && name.startsWith(sub.fileName()) && !dataFiles.contains(name))
                sweepFile(sub.filePath() + QLatin1Char('/') + name, "data file that no index names");
    }
    return 0;
}

void XELVault::setSaveNeeded_imp()
{
    LOG_DEBUG << "setSaveNeeded_imp";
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

XELFile *XELVault::createFileIn_imp(XELItemContainer *folder, const QString &name)
{
    if (!FileUtils::isValidFileName(name))
        throw XELException(XEL_INVALID_FILENAME);
    if (!folder || (folder->type() != FolderType && folder->type() != VaultType))
        throw XELException(XEL_DESTINATION_MISSING);
    if (folder->findChild(name))
        throw XELException(XEL_FILE_EXISTS);
    if (!canAddItems())
        return nullptr;
    // Marked before anyone can see it: no save names the item before its
    // first open has closed.
    auto file = std::make_unique<XELFile>(folder, name, XELFile::CheckedName());
    file->markUnfinished();
    folder->addNewFile_imp(file.get());
    XELFile *added = file.release();
    added->setCreated(QDateTime::currentDateTimeUtc());
    return added;
}

XELItemContainer *XELVault::findFolder(const QString &path, LockedPath &held)
{
    held.hold(this);
    if (path.size() == 1)
        return this;
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const QStringList parts = p.split(QLatin1Char('/'));
    XELItemContainer *current = this;
    for (int i = 1; i < parts.size(); ++i) {
        XELItem *child = current->findChild(parts.at(i));
        if (!child || child->type() == FileType)
            return nullptr;
        current = static_cast<XELItemContainer *>(child);
        held.hold(current);
    }
    return current;
}

} // namespace Coffrex
