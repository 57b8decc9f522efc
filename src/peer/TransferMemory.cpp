/*
 * Remembers the nonces of transfers so that a repeated one can be told, in memory and in a file of
 * fixed-length records. The set answers lookups and the queue keeps the order of arrival for
 * eviction, so both must hold the same nonces. Opening loads the file, remembering appends to it,
 * and a flush is needed afterwards to force the appends to disk. Evicted nonces stay in the file
 * until a rewrite replaces it with those still held.
 */
#include "peer/TransferMemory.h"

#include "core/CheckedSave.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "peer/NetworkObject.h"

#include <QFileInfo>

#include <cstring>
#include <unistd.h>

namespace {

const QByteArray Header("TNDRXFR1", int(TransferMemory::HeaderLength));
// Nonces the file may hold beyond the bound before it is rewritten: a
// rewrite costs the whole file, an append only its record.
constexpr qint64 RewriteSlack = 65536;

} // namespace

// Room for 262144 nonces until setBound changes it.
TransferMemory::TransferMemory() : limit(1 << 18) {}

TransferMemory::~TransferMemory()
{
    flush();
}

// The bytes are taken in the machine's own order, as the file stores them too. An id that is too
// short gives 0, so all such ids share one nonce.
quint64 TransferMemory::nonceOf(const QByteArray &id)
{
    quint64 nonce = 0;
    if (id.size() >= NetworkObject::NonceLength)
        std::memcpy(&nonce, id.constData(), sizeof nonce);
    return nonce;
}

// The caller passes an empty error string, because the result at the end is whether it stayed
// empty. False therefore does not always mean that no file is in use: after a foreign file was put
// aside, a new one is started and the message still makes the result false.
bool TransferMemory::open(const QString &path, QString *error)
{
    // Pending appends belong to the log about to be closed, so they are synced first.
    flush();
    log.reset();
    filePath = path;
    recordsInFile = 0;
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            // Unreadable is not empty: appends would bury what it holds.
            *error = file.errorString();
            // With no path and no log, remember goes on in memory alone.
            filePath.clear();
            return false;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        if (!bytes.startsWith(Header)) {
            const QString aside = path + QLatin1String(".damaged");
            // QFile::rename does not replace an existing file, so an earlier one put aside has to
            // go first.
            QFile::remove(aside);
            if (!QFile::rename(path, aside)) {
                *error = QStringLiteral("not a file of transfers, and it cannot be put aside");
                LOG_ERROR << "transfers received before" << path << *error;
                filePath.clear();
                return false;
            }
            *error = QStringLiteral("not a file of transfers, kept as %1").arg(aside);
            LOG_ERROR << "transfers received before" << path << *error;
        } else {
            // A record cut short is one whose append a kill interrupted;
            // its transfer was never placed.
            const qint64 records = (bytes.size() - HeaderLength) / RecordLength;
            const char *data = bytes.constData() + HeaderLength;
            for (qint64 i = 0; i < records; ++i) {
                quint64 nonce = 0;
                std::memcpy(&nonce, data + i * RecordLength, sizeof nonce);
                // A nonce that stands twice in the file is held once, at its first place.
                // recordsInFile still counts both, since it measures the file and not the memory.
                if (!seen.contains(nonce)) {
                    seen.insert(nonce);
                    order.push_back(nonce);
                }
            }
            recordsInFile = records;
            // Two and a half records divide down to 2, and the half shows as a size mismatch here.
            // The log is still closed, so the rewrite leaves opening it to openLog.
            if (bytes.size() != HeaderLength + records * RecordLength) {
                // The next append must start on a record of its own.
                rewrite();
            }
        }
    }
    evict();
    if (!log && !openLog(error)) {
        filePath.clear();
        return false;
    }
    return error->isEmpty();
}

bool TransferMemory::openLog(QString *error)
{
    // Also true for a file with a header and no records, which is simply written afresh. A failed
    // rewrite only logs, so the file's existence is checked again afterwards.
    if (!QFileInfo::exists(filePath) || recordsInFile == 0) {
        rewrite();
        if (!QFileInfo::exists(filePath)) {
            *error = QStringLiteral("cannot be written");
            return false;
        }
    }
    log = std::make_unique<QFile>(filePath);
    // Unbuffered, so each record reaches the system at once and the fdatasync in flush covers it.
    if (!log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = log->errorString();
        log.reset();
        return false;
    }
    return true;
}

void TransferMemory::setBound(int bound)
{
    // Zero or less is taken as 1, and a smaller bound drops the oldest nonces at once.
    limit = qMax(1, bound);
    evict();
}

// False means the nonce is already held and nothing was written. A new one gives true even when
// its append fails; it is then known in memory only.
bool TransferMemory::remember(quint64 nonce)
{
    if (seen.contains(nonce))
        return false;
    seen.insert(nonce);
    order.push_back(nonce);
    if (log) {
        char record[RecordLength];
        std::memcpy(record, &nonce, sizeof nonce);
        if (log->write(record, RecordLength) != RecordLength)
            LOG_ERROR << "cannot keep the transfer in" << filePath << log->errorString();
        else
            ++recordsInFile;
        pendingFlush = true;
    }
    // Comes after the append is counted, so that a rewrite started here includes the new nonce and
    // sets the count to match.
    evict();
    return true;
}

void TransferMemory::flush()
{
    if (!pendingFlush)
        return;
    // Cleared before the sync, so a failed one is logged and not tried again until another nonce
    // is appended. Several appends can share one sync.
    pendingFlush = false;
    if (log && ::fdatasync(log->handle()) != 0)
        LOG_WARNING << "cannot flush" << filePath;
}

void TransferMemory::evict()
{
    // The front is the oldest; once dropped, its transfer is no longer recognised by this memory.
    while (int(order.size()) > limit) {
        seen.remove(order.front());
        order.pop_front();
    }
    // With 10000 nonces held the file is rewritten above 75536 records, and with 262144 held above
    // 524288. The allowance grows with what is held, so large files are not rewritten for a few
    // evictions.
    if (log && recordsInFile > qint64(order.size()) + qMax<qint64>(RewriteSlack, qint64(order.size())))
        rewrite();
}

void TransferMemory::rewrite()
{
    if (filePath.isEmpty())
        return;
    QByteArray bytes = Header;
    bytes.reserve(int(HeaderLength + qint64(order.size()) * RecordLength));
    for (quint64 nonce : order)
        bytes.append(reinterpret_cast<const char *>(&nonce), RecordLength);
    // The log is closed for the save and opened again by path, so later appends go to the file
    // that then stands there. During open there is no log yet, and none is opened here.
    const bool reopen = bool(log);
    log.reset();
    pendingFlush = false;
    QString error;
    if (!CheckedSave::writeFile(filePath, bytes, &error)) {
        // The old file stays and takes the appends: nothing held is lost.
        LOG_ERROR << "cannot rewrite" << filePath << error;
    } else {
        recordsInFile = qint64(order.size());
        FileUtils::syncFolder(QFileInfo(filePath).absolutePath());
    }
    if (reopen) {
        log = std::make_unique<QFile>(filePath);
        if (!log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            // From here on new nonces are kept in memory only, until a file is opened again.
            LOG_ERROR << "cannot append to" << filePath << log->errorString();
            log.reset();
        }
    }
}
