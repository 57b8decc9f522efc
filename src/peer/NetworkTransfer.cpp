// File transfer over the peer link: the send queue with its flow control and
// progress, the file announce, the encrypted data frames, and the receiving
// side, which writes each incoming file under a temporary name in the
// target's folder and puts it in place only when every announced byte
// arrived and was written.
//
// Split by concern, one header (Network.h): this file holds the send queue
// and what both directions ask of the folder (the names a member may send or
// take, the transfers never taken twice); NetworkTransferReceive.cpp the
// announces and data frames that arrive; NetworkTransferPlace.cpp the end of
// a received file and its place in the folder.
//
// A file sent is opened from the root's descriptor one name at a time
// without following a link, as every write of a received file is made.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "peer/NetworkTransferInternal.h"
#include "peer/ReceivedNames.h"
#include "platform/FolderDescriptors.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using NetworkTransferInternal::encoded;
using NetworkTransferInternal::errnoText;
using NetworkTransferInternal::modifiedOf;
using NetworkTransferInternal::openAt;
using NetworkTransferInternal::percent;

namespace {

constexpr uchar FirstDataFlags = Network::FirstFlag | NetworkMessageId::FileData; // 0xBF
constexpr uchar MiddleDataFlags = NetworkMessageId::FileData;                     // 0x3F

// What a read of a file being sent found: the piece whole (and, after the
// last read, the file still the version it was opened and announced as,
// looked at as every copier guards its source), the file changed
// meanwhile, or a read that failed. Only a whole file gets its last piece:
// the receivers place a file at that piece alone.
enum class SendRead
{
    Whole,
    Moved,
    Failed
};

SendRead checkRead(const NetworkObject &record, qint64 count, qint64 wanted, bool last)
{
    const int fd = record.file->handle();
    if (count == wanted) {
        QString why;
        if (!last || record.atOpen.stillAsBegun(record.name, fd, record.file->pos(), &why))
            return SendRead::Whole;
        LOG_WARNING << "not ended:" << record.name << why;
    }
    // A short read of a file that still has its size is a failed read; one
    // that is shorter now was cut meanwhile.
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return SendRead::Failed;
    return count == wanted || qint64(now.st_size) != record.atOpen.size() ? SendRead::Moved
                                                                          : SendRead::Failed;
}

} // namespace

bool Network::sendFile(const QString &relativePath, const QUuid &destination)
{
    // Without a key the pieces would go out as they stand.
    if (group.contentKey.isEmpty()) {
        LOG_ERROR << "no group key, not sent:" << relativePath;
        return false;
    }
    // A second pass while the first one's files still stream asks for the
    // same files again; each would arrive twice.
    const QPair<QString, QUuid> queuedKey(relativePath, destination);
    if (outgoing.queued.contains(queuedKey)) {
        LOG_DEBUG << "already queued:" << relativePath;
        return true;
    }
    if (outgoing.queue.size() >= MaxQueuedFiles) {
        LOG_ERROR << "send queue full," << relativePath << "not queued";
        return false;
    }
    // What a member may not take is not sent either: trash versions,
    // temporary copies, and a link's target outside the folder.
    QString why = nameProblem(relativePath);
    const QString path = why.isEmpty() ? PathGuard::join(rootDir, relativePath, &why) : QString();
    if (!path.isEmpty() && QFileInfo(path).isSymLink() &&
        !PathGuard::isInside(rootDir, QFileInfo(path).canonicalFilePath()))
        why = QStringLiteral("a link to outside the folder");
    if (path.isEmpty() || !why.isEmpty()) {
        LOG_ERROR << "cannot send" << relativePath << why;
        return false;
    }
    // A file sent to the member a moment ago may still be on its way when
    // the member's next tree leaves it out; unchanged, it is not sent to that
    // member again within the installation's resend delay.
    const auto sent = outgoing.recentlySent.find(queuedKey);
    if (sent != outgoing.recentlySent.end()) {
        if (clock.elapsed() - sent->at < settings.resendDelay && sent->size == QFileInfo(path).size() &&
            sent->modified == FileUtils::lastModified(path).toUTC()) {
            LOG_DEBUG << "sent a moment ago, not again:" << relativePath;
            return true;
        }
        outgoing.recentlySent.erase(sent);
    }
    NetworkObject record;
    record.name = relativePath;
    record.id = NetworkObject::newId();
    record.destination = destination;
    // Opened when its turn comes, through the folder's descriptor.
    record.file = QSharedPointer<QFile>::create();
    record.size = QFileInfo(path).size();
    outgoing.queue.append(record);
    outgoing.queued.insert(queuedKey);
    outgoing.progress.total += record.size;
    checkForWork();
    return true;
}

void Network::removeFirstQueued()
{
    const NetworkObject &first = outgoing.queue.first();
    outgoing.queued.remove(qMakePair(first.name, first.destination));
    outgoing.queue.removeFirst();
}

void Network::dropQueuedFor(const QUuid &destination)
{
    dropSendRecords([&destination](const NetworkObject &record) { return record.destination == destination; },
                    false);
}

void Network::dropSendRecords(const std::function<bool(const NetworkObject &)> &which, bool evenOpen)
{
    int dropped = 0;
    for (auto it = outgoing.queue.begin(); it != outgoing.queue.end();) {
        if (!which(*it) || (!evenOpen && it->file->isOpen())) {
            ++it;
            continue;
        }
        if (it->file->isOpen())
            it->file->close();
        outgoing.queued.remove(qMakePair(it->name, it->destination));
        it = outgoing.queue.erase(it);
        ++dropped;
    }
    if (dropped == 0)
        return;
    LOG_INFO << dropped << "queued files dropped";
    if (outgoing.queue.isEmpty()) {
        outgoing.progress.reset();
        emit sendFileUpdate(0);
        return;
    }
    // What is left to send, so the percentages count only that.
    outgoing.progress.total = outgoing.progress.done;
    for (const NetworkObject &record : qAsConst(outgoing.queue))
        outgoing.progress.total += record.size + (record.file->isOpen() ? record.file->pos() : 0);
    checkForWork();
}

void Network::checkForWork()
{
    // Frames written before the login would reach nobody; the queue waits
    // for the connection and is dropped with it.
    if (!session.loggedIn || outgoing.sending)
        return;
    if (group.contentKey.isEmpty() && !outgoing.queue.isEmpty()) {
        LOG_ERROR << "no group key," << outgoing.queue.size() << "queued files not sent";
        outgoing.queue.clear();
        outgoing.queued.clear();
        outgoing.progress.reset();
        emit sendFileUpdate(0);
        return;
    }
    outgoing.sending = true;
    const auto leave = qScopeGuard([this] { outgoing.sending = false; });
    while (true) {
        if (outgoing.queue.isEmpty()) {
            LOG_DEBUG << "sendlist empty, nothing to do";
            return;
        }
        // Files that met a changing source rest before their next try.
        if (!outgoing.queue.first().file->isOpen() && !takeReadyFirst())
            return;
        NetworkObject &r = outgoing.queue.first();
        const QByteArray id = r.id;
        // A slot of a signal below may have restarted the link and emptied the queue.
        auto stillFirst = [this, &id] {
            return !outgoing.queue.isEmpty() && outgoing.queue.first().id == id;
        };

        if (!r.file->isOpen()) {
            LOG_DEBUG << "sending" << r.name;
            if (!openForSending(r)) {
                abandonFirst(-1, FileUtils::CopySourceError);
                continue;
            }
            // A transfer of this member's own, sent back to it as another
            // member's, is no file of that member.
            rememberTransfer(r.id);
            r.newcomersAtAnnounce = outgoing.newcomers;
            QByteArray announce;
            DataStream out(&announce, QIODevice::WriteOnly);
            out << r;
            if (r.destination.isNull())
                sendBObject(NetworkMessageId::FileAnnounce, announce);
            else
                sendUObject(r.destination, NetworkMessageId::FileAnnounce, announce);
            // An empty file still travels as one data frame without bytes, so
            // the receiver creates it instead of waiting for a piece that
            // never comes.
            if (r.size == 0) {
                const uchar flags = FirstDataFlags | LastFlag;
                if (r.destination.isNull())
                    writeBFrame(flags, r.id.constData(), NetworkObject::IdLength);
                else
                    writeUFrame(r.destination, flags, r.id.constData(), NetworkObject::IdLength);
            }
            const QString name = r.name;
            const qint64 size = r.size;
            emit sendFileBegin(name, size);
            if (!stillFirst())
                continue;
        }

        NetworkObject &s = outgoing.queue.first();
        QByteArray buffer(NetworkObject::IdLength + FragmentSize, Qt::Uninitialized);
        std::copy(s.id.constBegin(), s.id.constEnd(), buffer.begin());
        bool aborted = false;
        while (s.size > 0) {
            if (socket->bytesToWrite() + socket->encryptedBytesToWrite() >= SendWindow)
                return;
            uchar flags = s.file->pos() == 0 ? FirstDataFlags : MiddleDataFlags;
            qint64 piece = FragmentSize;
            if (s.size <= FragmentSize) {
                piece = s.size;
                flags |= LastFlag;
            }
            const qint64 offset = s.file->pos();
            char *data = buffer.data() + NetworkObject::IdLength;
            const qint64 count = s.file->read(data, piece);
            const SendRead read = checkRead(s, count, piece, flags & LastFlag);
            if (read != SendRead::Whole) {
                LOG_WARNING << (read == SendRead::Moved ? "changed while sent:" : "cannot read:") << s.name
                            << "at" << offset << "of" << offset + s.size;
                abandonFirst(offset, read == SendRead::Moved ? FileUtils::CopySourceMoving
                                                             : FileUtils::CopyReadError);
                aborted = true;
                break;
            }
            Crypto::encryptBlock(data, int(count), offset,
                                 reinterpret_cast<const unsigned char *>(s.id.constData()), group.contentKey);
            const int p = percent(s.file->pos() + outgoing.progress.done, outgoing.progress.total);
            const quint16 length = quint16(NetworkObject::IdLength + count);
            const bool written = s.destination.isNull()
                                     ? writeBFrame(flags, buffer.constData(), length)
                                     : writeUFrame(s.destination, flags, buffer.constData(), length);
            if (!written) {
                // The connection is gone; its end drops the queue.
                LOG_ERROR << "cannot write to the relay, sending stops";
                return;
            }
            s.size -= count;
            if (p >= 0 && p != outgoing.progress.percent) {
                outgoing.progress.percent = p;
                emit sendFileUpdate(p);
                if (!stillFirst())
                    break;
            }
        }
        if (aborted || !stillFirst())
            continue;

        NetworkObject &c = outgoing.queue.first();
        const qint64 sent = c.file->pos();
        c.file->close();
        c.done = true;
        outgoing.progress.done += sent;
        if (outgoing.recentlySent.size() >= MaxQueuedFiles) {
            const qint64 now = clock.elapsed();
            for (auto it = outgoing.recentlySent.begin(); it != outgoing.recentlySent.end();)
                it = now - it->at >= settings.resendDelay ? outgoing.recentlySent.erase(it) : std::next(it);
        }
        // A member that joined while the file was on its way missed its
        // announce: what went to all is no reason to hold it back from it.
        const bool reachedAll = !c.destination.isNull() || c.newcomersAtAnnounce == outgoing.newcomers;
        if (reachedAll && outgoing.recentlySent.size() < MaxQueuedFiles)
            outgoing.recentlySent.insert(qMakePair(c.name, c.destination),
                                         SentFile{c.modified, sent, clock.elapsed()});
        const QString name = c.name;
        removeFirstQueued();
        emit sendFileCompleted(name, sent);
        if (outgoing.queue.isEmpty()) {
            outgoing.progress.reset();
            emit sendFileUpdate(0);
            return;
        }
    }
}

bool Network::takeReadyFirst()
{
    const qint64 now = clock.elapsed();
    qint64 soonest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < outgoing.queue.size(); ++i) {
        const qint64 due = outgoing.queue.at(i).notBefore;
        if (due <= now) {
            // Only the first record is ever open, so any other may go first.
            if (i > 0)
                outgoing.queue.move(i, 0);
            return true;
        }
        soonest = qMin(soonest, due);
    }
    restTimer->start(int(qMin<qint64>(soonest - now, 60000)));
    return false;
}

void Network::abandonFirst(qint64 sentBytes, FileUtils::CopyResult result)
{
    NetworkObject &first = outgoing.queue.first();
    if (sentBytes >= 0) {
        // The receivers hold what came of it under a temporary name. A last
        // piece without bytes before the announced size is reached ends the
        // transfer, and they drop it now rather than once it has been idle
        // for long (a member that does not know this drops it as short).
        const uchar flags = (sentBytes == 0 ? FirstDataFlags : MiddleDataFlags) | LastFlag;
        if (first.destination.isNull())
            writeBFrame(flags, first.id.constData(), NetworkObject::IdLength);
        else
            writeUFrame(first.destination, flags, first.id.constData(), NetworkObject::IdLength);
    }
    if (first.file->isOpen())
        first.file->close();
    NetworkObject again;
    again.name = first.name;
    again.destination = first.destination;
    again.movedTries = first.movedTries + 1;
    removeFirstQueued();
    if (result == FileUtils::CopySourceMoving && again.movedTries < FileUtils::SourceMovingAttempts) {
        // Once more as it then stands, after a wait that grows each time as
        // the other copiers wait: a file written in bursts may rest in
        // between. A new transfer, so a new id and keystream.
        again.id = NetworkObject::newId();
        again.file = QSharedPointer<QFile>::create();
        again.notBefore = clock.elapsed() + (qint64(100) << (again.movedTries - 1));
        outgoing.queue.append(again);
        outgoing.queued.insert(qMakePair(again.name, again.destination));
        return;
    }
    LOG_ERROR << "not sent:" << again.name << "result" << result;
    if (outgoing.queue.isEmpty()) {
        outgoing.progress.reset();
        emit sendFileUpdate(0);
    }
    emit sendFileFailed(again.name, int(result));
}

bool Network::openForSending(NetworkObject &record)
{
    // Read from the folder reached without a link, as every write is made:
    // a folder swapped for a link never sends a file from outside the root.
    QString leaf;
    FolderWalker walker(rootDir);
    QString why;
    const int dir = walker.parentOf(record.name, false, &leaf, &why);
    const QByteArray name = encoded(leaf);
    struct stat own;
    if (dir < 0 || ::fstatat(dir, name.constData(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_ERROR << "cannot open file for read" << record.name << (why.isEmpty() ? errnoText() : why);
        return false;
    }
    bool opened = false;
    if (S_ISLNK(own.st_mode)) {
        // A link sends what it points to when that lies inside the folder:
        // what was opened is checked, not what the path showed before.
        const int fd = ::openat(dir, name.constData(), O_RDONLY | O_CLOEXEC);
        const QString target =
            fd < 0 ? QString() : QFile::symLinkTarget(FolderDescriptors::pathOfDescriptor(fd));
        if (fd >= 0 && !target.isEmpty() && PathGuard::isInside(rootDir, target) &&
            record.file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            opened = true;
            record.throughLink = true;
        } else if (fd >= 0)
            ::close(fd);
    } else {
        opened = openAt(*record.file, dir, name, O_RDONLY, QIODevice::ReadOnly);
    }
    struct stat st;
    if (!opened || ::fstat(record.file->handle(), &st) != 0) {
        LOG_ERROR << "cannot open file for read" << record.name;
        record.file->close();
        return false;
    }
    // The announce names the version opened, in one look (a link's own
    // time stands for what it points to); the last read is checked against it.
    record.atOpen.begin(st);
    record.modified = modifiedOf(record.throughLink ? own : st);
    record.size = record.atOpen.size();
    return true;
}

bool Network::rootIgnoresCase()
{
    if (rootDir.isEmpty() || rootDir != caseCheckedRoot) {
        bool known = false;
        const bool ignoring = ReceivedNames::ignoresCase(rootDir, &known);
        // A folder that cannot tell is taken as one that ignores case: a
        // reserved name in other letters is refused there too.
        if (!known)
            return true;
        caseCheckedRoot = rootDir;
        ignoresCase = ignoring;
        LOG_DEBUG << "the folder" << rootDir << (ignoring ? "ignores case" : "tells case apart");
    }
    return ignoresCase;
}

QString Network::nameProblem(const QString &relativePath)
{
    return ReceivedNames::problem(relativePath, rootIgnoresCase());
}

void Network::rememberTransfersIn(const QString &path)
{
    // Until the owner says how many files it holds, none of those kept go.
    transfers.setBound(MaxRememberedTransfers);
    QString error;
    if (!transfers.open(path, &error)) {
        LOG_ERROR << "transfers received before are not known:" << path << error;
        emit notice(tr("The list of files received before could not be read (%1); a file recorded on its way "
                       "and sent again cannot be told from a new one until it is kept again.")
                        .arg(error));
    }
    LOG_DEBUG << transfers.size() << "transfers known from" << path;
}

void Network::setHeldFiles(int files)
{
    const qint64 wanted = qint64(qMax(0, files)) * RememberedTransfersPerFile;
    transfers.setBound(int(qBound<qint64>(MinRememberedTransfers, wanted, MaxRememberedTransfers)));
}

bool Network::knownTransfer(const QByteArray &id) const
{
    // The keystream hangs on the nonce alone: an announce that keeps it under
    // another id (or another name) is the same transfer once more.
    const quint64 nonce = TransferMemory::nonceOf(id);
    return transfers.contains(nonce) || incoming.nonces.contains(nonce);
}

void Network::rememberTransfer(const QByteArray &id)
{
    transfers.remember(TransferMemory::nonceOf(id));
    if (transfers.unflushed() && !transferFlush->isActive())
        transferFlush->start();
}
