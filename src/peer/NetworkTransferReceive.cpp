// File transfer over the peer link, the receiving side: the announces and
// data frames that arrive, the records of the files on their way, and the
// refusals, which reach the job page as one plain notice per burst.
//
// Nothing is written, renamed or removed by path: the target's folder is
// reached from the root's descriptor one name at a time without following a
// link when the first piece arrives, and the transfer holds that descriptor
// until the file is placed or given up; a file sent is opened the same way.
// A folder swapped for a link meanwhile never leads a byte out of the root.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "peer/NetworkTransferInternal.h"
#include "peer/ReceivedNames.h"
#include "platform/FolderDescriptors.h"

#include <QTimer>

#include <cerrno>

#include <fcntl.h>
#include <sys/statvfs.h>

using NetworkTransferInternal::encoded;
using NetworkTransferInternal::errnoText;
using NetworkTransferInternal::openAt;
using NetworkTransferInternal::percent;

namespace {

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

} // namespace

bool Network::isReceiving(const QString &relativePath) const
{
    for (const NetworkObject &record : incoming.files) {
        if (!record.failed && record.name == relativePath)
            return true;
    }
    return false;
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
