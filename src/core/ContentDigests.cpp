/*
 * Keeps two tables of digests under one mutex: recorded ones, which settle and write work from,
 * and pending ones, which count only once confirm moves them over. settle holds the recorded
 * digests against a fresh scan, takes back Modified marks where the bytes still hash the same, and
 * drops digests that no longer fit. write and read carry the recorded table to and from disk;
 * pending digests never reach the file.
 */
#include "core/ContentDigests.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"

#include "platform/FolderDescriptors.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr quint32 DigestsMagic = 0x54434431u;
constexpr int DigestBytes = 32;
// A key (at least its length), a size, a second and a digest.
constexpr qint64 SmallestDigest = 4 + 8 + 8 + 4 + DigestBytes;

} // namespace

// A negative size or second, or a hash that is not 32 bytes long, removes the key instead of
// storing it, so the table holds only complete digests.
void ContentDigests::note(const QString &key, qint64 size, const QDateTime &modified, int step,
                          const QByteArray &sha256)
{
    Digest d;
    d.size = size;
    d.second = keptSecond(modified, qMax(step, 1));
    d.sha256 = sha256;
    QMutexLocker hold(&lock);
    if (d.second < 0 || size < 0 || sha256.size() != DigestBytes) {
        // The removal stands before the || so that it runs even when dirty is already set.
        dirty = digests.remove(key) > 0 || dirty;
        return;
    }
    digests.insert(key, d);
    dirty = true;
}

void ContentDigests::forget(const QString &key)
{
    QMutexLocker hold(&lock);
    pending.remove(key);
    dirty = digests.remove(key) > 0 || dirty;
}

void ContentDigests::notePending(const QString &key, qint64 size, const QDateTime &modified, int step,
                                 const QByteArray &sha256)
{
    Digest d;
    d.size = size;
    d.second = keptSecond(modified, qMax(step, 1));
    d.sha256 = sha256;
    QMutexLocker hold(&lock);
    // Until the copy is recorded the file holds what it held before.
    dirty = digests.remove(key) > 0 || dirty;
    // An unusable digest also drops an earlier pending one, so a later confirm finds nothing and
    // the key stays without a digest.
    if (d.second < 0 || size < 0 || sha256.size() != DigestBytes)
        pending.remove(key);
    else
        pending.insert(key, d);
}

// Moves the pending digest over any recorded one; a key with nothing pending is left as it is.
void ContentDigests::confirm(const QString &key)
{
    QMutexLocker hold(&lock);
    const auto it = pending.constFind(key);
    if (it == pending.cend())
        return;
    digests.insert(key, *it);
    pending.erase(it);
    dirty = true;
}

void ContentDigests::dropPending()
{
    QMutexLocker hold(&lock);
    pending.clear();
}

bool ContentDigests::isEmpty() const
{
    QMutexLocker hold(&lock);
    return digests.isEmpty();
}

void ContentDigests::settle(FileEntryList &files, int step,
                            const std::function<QByteArray(const QString &key)> &hashOf)
{
    // Works on a copy so that the lock is free while hashOf reads whole files and copy workers can
    // note digests meanwhile.
    QHash<QString, Digest> known;
    {
        QMutexLocker hold(&lock);
        known = digests;
    }
    step = qMax(step, 1);
    QStringList dropped;
    for (auto d = known.cbegin(); d != known.cend(); ++d) {
        const auto it = files.find(d.key());
        if (it == files.end() || it->state == Deleted || it->state == New || it->size != d->size ||
            keptSecond(it->modified, step) != d->second) {
            dropped.append(d.key());
            continue;
        }
        if (it->state != Modified)
            continue;
        // An unreadable file gives an empty hash, which never equals the 32 stored bytes, so it
        // stays Modified and its digest is dropped.
        if (hashOf(d.key()) == d->sha256) {
            LOG_DEBUG << d.key() << "holds the bytes the job carried: no edit there";
            it->state = Unchanged;
            continue;
        }
        dropped.append(d.key());
    }
    if (dropped.isEmpty())
        return;
    QMutexLocker hold(&lock);
    for (const QString &key : qAsConst(dropped)) {
        // Unless a copy noted another version meanwhile.
        const auto now = digests.constFind(key);
        if (now != digests.cend() && now->sha256 == known.value(key).sha256 &&
            now->second == known.value(key).second) {
            digests.remove(key);
            dirty = true;
        }
    }
}

bool ContentDigests::write(const QString &path, const FileEntryList &files, QString *error)
{
    QHash<QString, Digest> kept;
    {
        QMutexLocker hold(&lock);
        // With nothing changed, the write is skipped only when the disk agrees: digests and a
        // file, or neither. After read refused a file, the table is empty while the file is still
        // there, so the next call goes on and removes it.
        if (!dirty && digests.isEmpty() == !QFile::exists(path))
            return true;
        for (auto it = digests.cbegin(); it != digests.cend(); ++it) {
            if (files.contains(it.key()))
                kept.insert(it.key(), *it);
        }
    }
    if (kept.isEmpty()) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            *error = QStringLiteral("the old file could not be removed");
            return false;
        }
    } else {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = file.errorString();
            return false;
        }
        DataStream out(&file);
        out << DigestsMagic << quint32(kept.size());
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            out << it.key() << it->size << it->second << it->sha256;
        if (out.status() != QDataStream::Ok || !file.commit()) {
            *error = file.errorString();
            return false;
        }
    }
    QMutexLocker hold(&lock);
    dirty = false;
    return true;
}

void ContentDigests::read(const QString &path)
{
    QMutexLocker hold(&lock);
    // Emptied first, so that a missing or refused file leaves an empty table and not the digests
    // held before.
    digests.clear();
    dirty = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    DataStream in(&file);
    quint32 magic = 0;
    quint32 count = 0;
    in >> magic;
    // At 56 bytes or more for each digest, 560 bytes left can hold at most 10; a larger count is
    // refused before the loop starts.
    bool whole = in.status() == QDataStream::Ok && magic == DigestsMagic &&
                 DataStream::readCount(in, count, SmallestDigest);
    QHash<QString, Digest> read;
    for (quint32 i = 0; whole && i < count; ++i) {
        QString key;
        Digest d;
        whole = DataStream::readString(in, key);
        if (whole) {
            in >> d.size >> d.second;
            // Each entry must meet the rules note keeps, and its key must pass PathGuard; one bad
            // entry ends the loop and the whole file goes unused.
            whole = in.status() == QDataStream::Ok && DataStream::readBytes(in, d.sha256) &&
                    d.sha256.size() == DigestBytes && d.size >= 0 && d.second >= 0 &&
                    PathGuard::isSafeRelativePath(key);
        }
        if (whole)
            read.insert(key, d);
    }
    // Digests that do not read whole are not trusted: without them the scans
    // go by the times alone.
    if (!whole || !in.atEnd()) {
        LOG_WARNING << "the digests file" << path << "does not read whole; it is not used";
        return;
    }
    digests = read;
}

QByteArray ContentDigests::hashBelow(const QString &root, const QString &key)
{
    FolderWalker walker(root);
    QString leaf;
    QString error;
    const int dir = walker.parentOf(key, false, &leaf, &error);
    if (dir < 0)
        return QByteArray();
    // O_NOFOLLOW makes the open fail when the leaf is a symbolic link, and O_NONBLOCK keeps it
    // from waiting on a FIFO that has no writer; the fstat below then lets only regular files
    // through.
    const int fd =
        ::openat(dir, QFile::encodeName(leaf).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat st;
    QFile file;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) &&
                      hash.addData(&file) && file.atEnd();
    // QFile owns the descriptor only once its open succeeded; after an earlier failure it must be
    // closed here or it would leak.
    if (!file.isOpen())
        ::close(fd);
    return read ? hash.result() : QByteArray();
}
