// File transfer over the peer link: the send queue with its flow control and
// progress, the file announce, the encrypted data frames, and the receiving
// side, which writes each incoming file under a temporary name in the
// target's folder and puts it in place only when every announced byte
// arrived and was written.
//
// A received file never destroys local data: a name that is not a plain
// path of the folder, or names the trash or a temporary copy, is refused at
// its announcement; the owner's policy decides what becomes of a local file
// that stands at the path; a folder, a link or anything else but a regular
// file keeps its place, and the received file goes beside it under a
// conflict name. Refusals reach the job page as one plain notice per burst.
//
// Nothing is written, renamed or removed by path: the target's folder is
// reached from the root's descriptor one name at a time without following a
// link when the first piece arrives, and the transfer holds that descriptor
// until the file is placed or given up; a file sent is opened the same way.
// A folder swapped for a link meanwhile never leads a byte out of the root.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "peer/ReceivedNames.h"
#include "platform/FileTimes.h"
#include "platform/FolderDescriptors.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr uchar FirstDataFlags = Network::FirstFlag | NetworkMessageId::FileData; // 0xBF
constexpr uchar MiddleDataFlags = NetworkMessageId::FileData;                     // 0x3F

int percent(qint64 done, qint64 total)
{
    if (total <= 0)
        return -1;
    // In floating point: done * 100 overflows for totals a member announced.
    return int(qBound(0.0, double(done) * 100.0 / double(total), 100.0));
}

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QDateTime modifiedOf(const struct stat &st)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                          Qt::UTC);
}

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

// Opens the entry name of the folder dirFd into file, never through a link
// at name; false with errno set.
bool openAt(QFile &file, int dirFd, const QByteArray &name, int flags, QIODevice::OpenMode mode)
{
    const int fd = ::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    errno = EIO;
    return false;
}

// Same size and contents of the entries a and b of the folder dirFd; the
// caller compares the times.
bool sameContents(int dirFd, const QByteArray &a, const QByteArray &b)
{
    QFile first, second;
    if (!openAt(first, dirFd, a, O_RDONLY, QIODevice::ReadOnly) ||
        !openAt(second, dirFd, b, O_RDONLY, QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    constexpr qint64 Chunk = 256 * 1024;
    while (!first.atEnd()) {
        const QByteArray x = first.read(Chunk);
        if (x.isEmpty() || x != second.read(Chunk))
            return false;
    }
    return second.atEnd();
}

// The announced second on the open file before it gets its name; a volume
// that keeps times otherwise (FAT: even seconds) is set once more with the
// difference.
bool stampTime(int fd, const QDateTime &time)
{
    if (fd < 0 || !time.isValid())
        return false;
    const qint64 wanted = time.toSecsSinceEpoch();
    struct stat st;
    if (!FileTimes::setTimes(fd, wanted) || ::fstat(fd, &st) != 0)
        return false;
    return st.st_mtim.tv_sec == wanted || FileTimes::setTimes(fd, wanted + (wanted - st.st_mtim.tv_sec));
}

// The bytes a user may still write on the file system of path, or -1 when
// it cannot tell; asked at every announce, so without the toolkit's look
// through the whole mount table.
qint64 bytesFree(const QString &path)
{
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return -1;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// The same entry as looked at: what the policy decided about is what a
// replace replaces.
bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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

bool Network::isReceiving(const QString &relativePath) const
{
    for (const NetworkObject &record : incoming.files) {
        if (!record.failed && record.name == relativePath)
            return true;
    }
    return false;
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

void Network::insertIncoming(const NetworkObject &record)
{
    SenderFiles &counts = incoming.bySender[record.sender];
    ++(record.failed ? counts.silenced : counts.taken);
    incoming.files.insert(record.id, record);
    ++incoming.nonces[TransferMemory::nonceOf(record.id)];
    armIdleCheck();
}

void Network::eraseIncoming(QHash<QByteArray, NetworkObject>::iterator it)
{
    releaseSlot(*it);
    auto counts = incoming.bySender.find(it->sender);
    if (counts != incoming.bySender.end()) {
        --(it->failed ? counts->silenced : counts->taken);
        if (counts->taken <= 0 && counts->silenced <= 0 && counts->open <= 0)
            incoming.bySender.erase(counts);
    }
    const auto nonce = incoming.nonces.find(TransferMemory::nonceOf(it->id));
    if (nonce != incoming.nonces.end() && --*nonce <= 0)
        incoming.nonces.erase(nonce);
    incoming.files.erase(it);
}

void Network::markFailed(NetworkObject &record)
{
    if (record.failed)
        return;
    record.failed = true;
    auto counts = incoming.bySender.find(record.sender);
    if (counts != incoming.bySender.end() && incoming.files.contains(record.id)) {
        --counts->taken;
        ++counts->silenced;
    }
}

void Network::releaseSlot(NetworkObject &record)
{
    if (!record.holdsSlot)
        return;
    record.holdsSlot = false;
    --incoming.open;
    incoming.inFlight -= record.written;
    auto counts = incoming.bySender.find(record.sender);
    if (counts != incoming.bySender.end())
        --counts->open;
}

void Network::onFileAnnounce(const QUuid &addr, const QByteArray &payload, bool addressed)
{
    NetworkObject record;
    DataStream in(payload);
    in >> record;
    if (in.status() != QDataStream::Ok || !in.atEnd() || record.id.size() != NetworkObject::IdLength ||
        record.size < 0) {
        LOG_ERROR << "damaged file announce, dropped";
        return;
    }
    // A transfer already received or in transfer, recorded and sent again
    // (by the relay, which cannot make a transfer of its own that decrypts):
    // refused without a word, and the transfer in course goes on.
    if (incoming.files.contains(record.id) || knownTransfer(record.id)) {
        LOG_WARNING << "file announce of a transfer already received, dropped:" << record.name;
        return;
    }
    record.file = QSharedPointer<QFile>::create();
    record.fromAddressed = addressed;
    if (addressed)
        record.sender = addr;
    record.lastActivity = clock.elapsed();

    // Per sender (broadcasts share one count): files in transfer, and
    // refused ones whose pieces are still to be dropped.
    const SenderFiles counts = incoming.bySender.value(record.sender);
    QString problem = nameProblem(record.name);
    if (problem.isEmpty() && group.contentKey.isEmpty())
        problem = tr("this job has no group key");
    if (problem.isEmpty() && PathGuard::join(rootDir, record.name).isEmpty())
        problem = tr("the name leaves the folder");
    const qint64 share = senderShare(MaxPendingIncomingTotal);
    const bool roomForRecord =
        counts.taken + counts.silenced < share && incoming.files.size() < MaxPendingIncomingTotal;
    if (problem.isEmpty() && (counts.taken >= MaxPendingIncoming || !roomForRecord))
        problem = tr("too many files announced at once");
    // A size is another member's word: more than the folder can hold is
    // refused before a byte is written, and the running total never wraps.
    qint64 total = 0;
    if (problem.isEmpty() && __builtin_add_overflow(incoming.progress.total, record.size, &total))
        problem = tr("the announced size is beyond any disk");
    if (problem.isEmpty()) {
        const qint64 freeBytes = bytesFree(rootDir);
        if (freeBytes >= 0 && record.size > freeBytes)
            problem = tr("%1 bytes announced, %2 bytes free").arg(record.size).arg(freeBytes);
    }
    if (problem.isEmpty() && incomingPolicy && !incomingPolicy->acceptsIncoming(record.name, &problem) &&
        problem.isEmpty())
        problem = tr("refused by this job");
    if (!problem.isEmpty()) {
        // The pieces that follow are dropped quietly, and the record goes
        // with the last one; only the announce counts.
        record.failed = true;
        if (roomForRecord)
            insertIncoming(record);
        refuseIncoming(record.name, problem);
        return;
    }
    record.counted = record.size;
    insertIncoming(record);
    incoming.progress.total = total;
    emit info(tr("Receiving file %1").arg(record.name));
}

void Network::refuseIncoming(const QString &name, const QString &reason)
{
    LOG_WARNING << "received file refused:" << name << reason;
    if (refusals.count++ == 0)
        refusals.first = QStringLiteral("%1 (%2)").arg(name, reason);
    extendRefusalBurst();
}

void Network::reportFailure(const QString &name, const QString &why)
{
    if (failures.count++ == 0)
        failures.first = QStringLiteral("%1 (%2)").arg(name, why);
    extendRefusalBurst();
}

// One notice for a burst, however many files it holds and however slowly
// they are handled: the burst ends when none followed for a while, and a
// stream that never pauses is still told of every so often.
void Network::extendRefusalBurst()
{
    if (!refusalTimer->isActive())
        refusalBurst.start();
    else if (refusalBurst.elapsed() >= MaxRefusalBurst)
        return;
    refusalTimer->start();
}

void Network::reportRefusals()
{
    if (refusals.count > 0)
        emit notice(
            tr("%1 received files were refused, the first: %2").arg(refusals.count).arg(refusals.first));
    if (failures.count > 0)
        emit notice(tr("%1 received files could not be written, the first: %2")
                        .arg(failures.count)
                        .arg(failures.first));
    refusals.count = failures.count = 0;
    refusals.first.clear();
    failures.first.clear();
}

bool Network::openIncoming(NetworkObject &record)
{
    // The folder may have changed since the announce. It is reached from
    // the root's descriptor without a link (a missing one is made, never the
    // root), and the transfer keeps it to the end.
    QString leaf;
    FolderWalker walker(rootDir);
    QString why;
    const int dir = walker.parentOf(record.name, true, &leaf, &why);
    if (dir < 0) {
        const int code = errno;
        LOG_WARNING << "received file" << record.name << "has no folder to go into:" << why;
        markFailed(record);
        if (code == ENOTDIR)
            refuseIncoming(record.name, tr("a file stands where its folder would be"));
        else if (code == ELOOP)
            refuseIncoming(record.name, tr("a link stands where its folder would be"));
        else
            reportFailure(record.name, why);
        return false;
    }
    record.folder = QSharedPointer<Descriptor>::create(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    record.targetName = leaf;
    const QString temp = ReceivedNames::temporaryNameFor(leaf);
    if (!record.folder->isValid() || !openAt(*record.file, record.folder->get(), encoded(temp),
                                             O_WRONLY | O_CREAT | O_EXCL, QIODevice::WriteOnly)) {
        const QString error = errnoText();
        LOG_ERROR << "cannot open network object" << record.name << error;
        reportFailure(record.name, error);
        markFailed(record);
        return false;
    }
    record.tempName = temp;
    record.holdsSlot = true;
    ++incoming.open;
    ++incoming.bySender[record.sender].open;
    LOG_DEBUG << "receiving" << record.name << "under" << temp;
    return true;
}

void Network::failIncoming(NetworkObject &record, const QString &why)
{
    LOG_ERROR << "cannot write to network object" << record.name << why;
    reportFailure(record.name, why);
    releaseSlot(record);
    record.dropTemporary();
    markFailed(record);
}

void Network::dropIncoming(const QByteArray &id, const QString &why)
{
    auto it = incoming.files.find(id);
    if (it == incoming.files.end())
        return;
    if (!it->failed)
        failIncoming(*it, why.isEmpty() ? tr("nothing more arrived") : why);
    incoming.progress.total -= it->counted;
    eraseIncoming(it);
    if (incoming.files.isEmpty()) {
        incoming.progress.reset();
        emit receiveFileUpdate(0);
    }
}

void Network::dropIdleIncoming()
{
    // A sender that stopped in the middle of a file (it could not read it
    // any more, or it never meant to end it) sends no last piece; without
    // this its half file would stay open until the connection ends. Only the
    // idle timer looks: a walk at every announce would cost as much as all
    // that is pending.
    const qint64 now = clock.elapsed();
    QList<QByteArray> idle;
    for (auto it = incoming.files.cbegin(); it != incoming.files.cend(); ++it) {
        if (now - it->lastActivity > settings.ordersTimeout)
            idle << it.key();
    }
    if (idle.isEmpty())
        return;
    LOG_WARNING << idle.size() << "incoming files idle for" << settings.ordersTimeout << "ms given up";
    for (const QByteArray &id : qAsConst(idle))
        dropIncoming(id, tr("nothing more arrived"));
}

bool Network::mayOpenIncoming(const NetworkObject &record) const
{
    return incoming.open < MaxOpenIncomingTotal &&
           incoming.bySender.value(record.sender).open < MaxOpenIncoming;
}

void Network::reportReceiveProgress()
{
    const int p = percent(incoming.progress.done + incoming.inFlight, incoming.progress.total);
    if (p >= 0 && p != incoming.progress.percent) {
        incoming.progress.percent = p;
        emit receiveFileUpdate(p);
    }
}

void Network::onFileData(const QUuid &addr, uchar flags, const QByteArray &payload, bool addressed)
{
    if (payload.size() < NetworkObject::IdLength) {
        LOG_ERROR << "data frame without object id, dropped";
        return;
    }
    if (group.contentKey.isEmpty()) {
        LOG_ERROR << "data frame while there is no group key, dropped";
        return;
    }
    const QByteArray id = payload.left(NetworkObject::IdLength);
    auto it = incoming.files.find(id);
    if (it == incoming.files.end()) {
        LOG_ERROR << "cannot write network object, unknown id";
        return;
    }
    if (it->fromAddressed != addressed || (addressed && it->sender != addr)) {
        LOG_ERROR << "data frame for" << it->name << "not from the member that announced it, dropped";
        return;
    }
    const bool last = flags & LastFlag;
    it->lastActivity = clock.elapsed();
    // A refused or given-up transfer: its pieces go without a word.
    if (it->failed) {
        if (last)
            dropIncoming(id);
        return;
    }
    // A last piece without bytes before the announced size: the sender gave
    // the transfer up (its file changed while it was read, and goes again
    // under a new id, or could not be read) and names the file on its own
    // page. What came of it goes without a word.
    if (last && payload.size() == NetworkObject::IdLength && it->written < it->size) {
        LOG_INFO << "the sender gave up" << it->name << "after" << it->written << "of" << it->size << "bytes";
        releaseSlot(*it);
        it->dropTemporary();
        markFailed(*it);
        dropIncoming(id);
        return;
    }

    if (flags & FirstFlag) {
        if (it->file->isOpen()) {
            failIncoming(*it, QStringLiteral("a second first piece"));
        } else if (!mayOpenIncoming(*it)) {
            markFailed(*it);
            refuseIncoming(it->name, tr("too many files received at once"));
        } else if (openIncoming(*it)) {
            const QString name = it->name;
            const qint64 size = it->size;
            emit receiveFileBegin(name, size);
            it = incoming.files.find(id);
            if (it == incoming.files.end())
                return;
        }
    }
    if (it->failed || !it->file->isOpen()) {
        if (!it->failed)
            failIncoming(*it, it->file->errorString());
        if (last)
            dropIncoming(id);
        return;
    }

    reportReceiveProgress();
    it = incoming.files.find(id);
    if (it == incoming.files.end())
        return;
    QByteArray data = payload.mid(NetworkObject::IdLength);
    if (it->written + data.size() > it->size) {
        failIncoming(*it, QStringLiteral("more bytes than announced"));
        if (last)
            dropIncoming(id);
        return;
    }
    Crypto::decryptBlock(data.data(), data.size(), it->written,
                         reinterpret_cast<const unsigned char *>(id.constData()), group.contentKey);
    if (it->file->write(data) != data.size()) {
        failIncoming(*it, it->file->errorString());
        if (last)
            dropIncoming(id);
        return;
    }
    it->written += data.size();
    incoming.inFlight += data.size();
    if (last)
        finishIncoming(*it);
}

void Network::finishIncoming(NetworkObject &record)
{
    LOG_DEBUG << "closing file";
    const QByteArray id = record.id;
    bool complete = record.written == record.size;
    if (!complete) {
        failIncoming(record, QStringLiteral("%1 of %2 bytes arrived").arg(record.written).arg(record.size));
    } else if (!record.file->flush()) {
        failIncoming(record, record.file->errorString());
        complete = false;
    } else {
        // Before the file gets its name, so no one sees it with another time.
        if (!stampTime(record.file->handle(), record.modified))
            LOG_WARNING << "cannot set the modification time of the received file" << record.name;
        // The bytes reach the disk before the name does: a power cut after
        // the rename must not leave the name with bytes no one wrote.
        FileUtils::FlushBatch bytes;
        bytes.flushEachFile();
        bytes.addFile(record.folder->get(), encoded(record.tempName));
        QString why;
        const bool flushed = bytes.flush(&why);
        record.file->close();
        if (!flushed) {
            failIncoming(record, why);
            complete = false;
        } else if (record.file->error() != QFileDevice::NoError) {
            failIncoming(record, record.file->errorString());
            complete = false;
        }
    }
    if (!complete) {
        dropIncoming(id);
        return;
    }

    // Every byte arrived: whatever becomes of the file, this transfer is
    // never taken again, and that is kept before the file takes its place.
    rememberTransfer(id);
    // The record may go with a slot of the signal below (a restart ends
    // every transfer and would remove the temporary file): the placing step
    // works on its own copy, and the table's record no longer names the file.
    releaseSlot(record);
    NetworkObject placed = record;
    record.done = true;
    record.tempName.clear();
    incoming.progress.done += placed.size;
    emit receiveFileCompleted(placed.name, placed.size);
    placeIncoming(placed);
    auto it = incoming.files.find(id);
    if (it != incoming.files.end()) {
        eraseIncoming(it);
        if (incoming.files.isEmpty()) {
            incoming.progress.reset();
            emit receiveFileUpdate(0);
        }
    }
}

QString Network::conflictNameIn(const NetworkObject &record) const
{
    const int dir = record.folder->get();
    return FileUtils::genConflictName(record.name, [dir](const QString &candidate) {
        QString unused;
        QString name;
        FolderDescriptors::split(candidate, &unused, &name);
        struct stat st;
        return ::fstatat(dir, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
}

bool Network::trashLocal(const NetworkObject &record, int versions, QString *why)
{
    // The trash is reached from the root; the version must come from the
    // folder the file was received in, which is the one the walk finds only
    // while nothing swapped it.
    QString folder;
    QString unused;
    FolderDescriptors::split(record.name, &folder, &unused);
    FolderWalker walker(rootDir);
    const int dir = walker.folder(folder, false, why);
    struct stat here;
    struct stat there;
    if (dir < 0 || ::fstat(dir, &here) != 0 || ::fstat(record.folder->get(), &there) != 0 ||
        here.st_dev != there.st_dev || here.st_ino != there.st_ino) {
        if (why->isEmpty())
            *why = tr("its folder changed while it was received");
        return false;
    }
    return TrashBin::moveToTrash(walker, TrashFolderName, record.name, versions);
}

void Network::placeIncoming(NetworkObject &record)
{
    const QString &name = record.name;
    const int dir = record.folder->get();
    const QByteArray temp = encoded(record.tempName);
    const QByteArray leaf = encoded(record.targetName);
    auto dropTemporary = qScopeGuard([&record] { record.dropTemporary(); });
    QString placedName = name;
    bool placed = false;
    struct stat standing;
    const bool stands = ::fstatat(dir, leaf.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stands) {
        placed = FileUtils::publishAt(dir, temp, leaf, true);
    } else if (!S_ISREG(standing.st_mode)) {
        // A folder, a link or anything but a file keeps its place; the
        // received file stands beside it.
        placedName = conflictNameIn(record);
        LOG_INFO << "received file" << name << "meets no file there; kept as" << placedName;
        QString unused;
        QString conflictLeaf;
        FolderDescriptors::split(placedName, &unused, &conflictLeaf);
        placed = FileUtils::publishAt(dir, temp, encoded(conflictLeaf), true);
    } else if (equalsLocal(record, standing)) {
        // The same file once more (sent again, or by two members): nothing
        // to place, and no version of it pushes a real one out of the trash.
        LOG_DEBUG << "received file" << name << "equals the local one, not placed";
        emit newFileReceived(name);
        return;
    } else {
        IncomingFilePolicy::Decision decision;
        if (incomingPolicy)
            decision = incomingPolicy->placeOverLocal(
                name, record.modified,
                IncomingFilePolicy::Standing{qint64(standing.st_size), modifiedOf(standing)});
        QString conflictName;
        QString why;
        bool keep = true;
        switch (decision.action) {
        case IncomingFilePolicy::Action::Refuse:
            refuseIncoming(name, decision.reason.isEmpty() ? tr("refused by this job") : decision.reason);
            return;
        case IncomingFilePolicy::Action::Replace:
            keep = false;
            break;
        case IncomingFilePolicy::Action::KeepIncomingAsConflict:
            placedName = conflictNameIn(record);
            LOG_INFO << "the local" << name << "is newer; the received file is kept as" << placedName;
            break;
        case IncomingFilePolicy::Action::MoveLocalToTrash:
            // Without a version to keep the trash would drop its newest one.
            if (decision.versions >= 1 && trashLocal(record, decision.versions, &why))
                break;
            if (!why.isEmpty()) {
                // Swapped or moved while it was received: the next pass sends it again.
                LOG_WARNING << "the received file" << name << "is not placed:" << why;
                reportFailure(name, why);
                return;
            }
            LOG_WARNING << "the local file" << name
                        << "cannot go to the trash; it is kept as a conflict copy";
            Q_FALLTHROUGH();
        case IncomingFilePolicy::Action::KeepLocalAsConflict: {
            conflictName = conflictNameIn(record);
            QString unused;
            QString conflictLeaf;
            FolderDescriptors::split(conflictName, &unused, &conflictLeaf);
            if (!FileUtils::publishAt(dir, leaf, encoded(conflictLeaf), true)) {
                refuseIncoming(name, tr("the local file cannot be kept under its conflict name"));
                return;
            }
            break;
        }
        }
        QString unused;
        QString placedLeaf;
        FolderDescriptors::split(placedName, &unused, &placedLeaf);
        // The local file is kept or moved, or the owner let it be replaced:
        // the new one takes its place in one step, and a replace replaces
        // only the file the decision was about.
        placed =
            FileUtils::publishAt(dir, temp, encoded(placedLeaf), keep,
                                 [&standing](const struct stat &now) { return sameEntry(now, standing); });
        if (!placed && !keep && errno == EEXIST) {
            refuseIncoming(name, tr("the local file changed while it was received; it is kept"));
            return;
        }
        if (!conflictName.isEmpty())
            emit conflictCopyMade(name, conflictName);
    }
    if (!placed) {
        LOG_ERROR << "cannot move the received file into place" << name << errnoText();
        reportFailure(name, tr("cannot be moved into place"));
        return;
    }
    record.tempName.clear();
    dropTemporary.dismiss();
    if (placedName != name)
        emit placedBeside(name, placedName);
    {
        QString placedFolder;
        QString placedLeafName;
        FolderDescriptors::split(placedName, &placedFolder, &placedLeafName);
        struct stat now;
        if (::fstatat(dir, encoded(placedLeafName).constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode))
            emit receivedFilePlaced(placedName, qint64(now.st_size), qint64(now.st_mtim.tv_sec),
                                    int(now.st_mtim.tv_nsec));
    }
    emit newFileReceived(placedName);
    // The new name (and a local file's conflict name) on the disk too, as
    // the local side flushes the folders of its copies. After the signal:
    // its receiver looks at the file as it stands, and an edit made in
    // between would be taken for the received version. The state that
    // records the file is written later, on the job's thread.
    FileUtils::FlushBatch names;
    names.flushEachFile();
    names.addFolder(dir);
    QString why;
    if (!names.flush(&why))
        LOG_WARNING << "the folder of the received file" << placedName << "could not be flushed:" << why;
}

bool Network::equalsLocal(const NetworkObject &record, const struct stat &local) const
{
    if (!S_ISREG(local.st_mode) || qint64(local.st_size) != record.size)
        return false;
    // File systems keep times at different precisions: the same second counts.
    if (!record.modified.isValid() || qint64(local.st_mtim.tv_sec) != record.modified.toSecsSinceEpoch())
        return false;
    return sameContents(record.folder->get(), encoded(record.tempName), encoded(record.targetName));
}
