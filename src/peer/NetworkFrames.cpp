// Frames and messages of the peer link: the fragmenting writers, the frame
// reader that resynchronises and joins fragments, and the dispatch of the
// complete messages (member list, own address, trees, orders, path orders,
// texts).
//
// Who may say what: the member list and the own address are the relay's and
// come as broadcast frames, the address first; the relay replaces the
// address of an addressed frame by its sender's, so an addressed frame names
// a member, which must be one of the last member list. Trees are taken only
// by the master browser, orders only from the master browser and only as
// the answer to a tree this member sent it. A broadcast frame names no
// sender, so a member can still send what looks like the relay's member
// list: a list is taken only when it keeps this member and the order of the
// members already known, and its master browser is this member, the one
// already taken, or a member the relay has shown by an addressed frame from
// it. Until then it waits, and this member's trees go to its master too.
//
// Fragments are joined per sender and id, and what is pending is bounded as
// a whole, whoever sent it. Broadcast frames name no sender: when a second
// message of one id begins before the first ended, the pieces that follow
// cannot be told apart, so both messages are dropped rather than mixed.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/SystemIdentity.h"
#include "peer/ReceivedNames.h"

#include <QMutexLocker>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {

void putLength(char *at, quint16 length)
{
    at[0] = char(length >> 8);
    at[1] = char(length & 0xFF);
}

constexpr int AddressLength = 16;

// The member list: a count and that many 16-byte addresses, each once. Read
// by hand, since the stream's own list reader reserves room for whatever
// count arrives before it reads a single entry. A list that does not read
// back whole is no list.
bool readAddressList(const QByteArray &payload, QList<QByteArray> &list, bool *tooMany)
{
    DataStream in(payload);
    quint32 count = 0;
    // Every entry takes its 4-byte length and its 16 bytes.
    if (!DataStream::readCount(in, count, 4 + AddressLength))
        return false;
    *tooMany = count > quint32(Network::MaxMembers);
    if (*tooMany)
        return false;
    QList<QByteArray> read;
    QSet<QByteArray> seen;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray entry;
        if (!DataStream::readBytes(in, entry) || entry.size() != AddressLength || seen.contains(entry))
            return false;
        seen.insert(entry);
        read.append(entry);
    }
    if (!in.atEnd())
        return false;
    list = read;
    return true;
}

} // namespace

bool Network::writeBFrame(uchar flags, const char *data, quint16 length)
{
    QMutexLocker lock(&writeMutex);
    if (!session.loggedIn) {
        LOG_DEBUG << "not logged in, frame dropped";
        return false;
    }
    char header[BroadcastHeader] = {char(BroadcastStart), char(flags), 0, 0};
    putLength(header + 2, length);
    if (socket->write(header, BroadcastHeader) != BroadcastHeader)
        return false;
    return length == 0 || socket->write(data, length) == length;
}

bool Network::writeUFrame(const QUuid &addr, uchar flags, const char *data, quint16 length)
{
    QMutexLocker lock(&writeMutex);
    if (!session.loggedIn) {
        LOG_DEBUG << "not logged in, frame dropped";
        return false;
    }
    const char start[2] = {char(AddressedStart), char(flags)};
    const QByteArray address = addr.toRfc4122();
    char size[2];
    putLength(size, length);
    if (socket->write(start, 2) != 2 || socket->write(address) != address.size() ||
        socket->write(size, 2) != 2)
        return false;
    return length == 0 || socket->write(data, length) == length;
}

void Network::sendBObject(uchar id, const QByteArray &data)
{
    uchar flags = (id & IdMask) | FirstFlag;
    int remaining = data.size();
    int offset = 0;
    do {
        int piece = FragmentSize;
        if (remaining <= FragmentSize) {
            flags |= LastFlag;
            piece = remaining;
        }
        writeBFrame(flags, data.constData() + offset, quint16(piece));
        offset += piece;
        flags &= IdMask;
        remaining -= piece;
    } while (remaining >= 1);
}

void Network::sendUObject(const QUuid &addr, uchar id, const QByteArray &data)
{
    // A tree that went out asks that member for orders; only then are its
    // orders taken.
    if (writeObject(addr, id, data) && (id & IdMask) == NetworkMessageId::TreeData) {
        treeRequests.append(TreeRequest{{addr}, false});
        ordersTimer->start(settings.ordersTimeout);
    }
}

bool Network::writeObject(const QUuid &addr, uchar id, const QByteArray &data)
{
    uchar flags = (id & IdMask) | FirstFlag;
    int remaining = data.size();
    int offset = 0;
    bool written = true;
    do {
        int piece = FragmentSize;
        if (remaining <= FragmentSize) {
            flags |= LastFlag;
            piece = remaining;
        }
        written = writeUFrame(addr, flags, data.constData() + offset, quint16(piece)) && written;
        offset += piece;
        flags &= IdMask;
        remaining -= piece;
    } while (remaining >= 1);
    return written;
}

QList<QUuid> Network::treeAddressees() const
{
    QList<QUuid> to;
    if (!membership.master.isNull() && membership.master != membership.self && isPartner(membership.master))
        to << membership.master;
    for (const QList<QByteArray> &list : session.waitingLists) {
        const QUuid master = QUuid::fromRfc4122(list.last());
        if (master != membership.self && !to.contains(master))
            to << master;
    }
    return to;
}

void Network::sendTree(const QByteArray &tree)
{
    // A computer of an earlier version greets as the master browser by a
    // broadcast frame, which anyone could have sent, and speaks to a member
    // only to answer its tree. So the tree goes to the master of each list
    // that waits as well: the relay delivers it only to a member, whose
    // answer shows that member to be one, while a made-up master never
    // answers, and the master already taken still answers as before.
    TreeRequest request;
    request.quiet = !membership.self.isNull() && membership.master == membership.self;
    for (const QUuid &to : treeAddressees()) {
        if (writeObject(to, NetworkMessageId::TreeData, tree))
            request.to.insert(to);
    }
    if (request.to.isEmpty())
        return;
    treeRequests.append(request);
    ordersTimer->start(settings.ordersTimeout);
}

void Network::sendOrders(const QUuid &member, const QByteArray &orders)
{
    sendUObject(member, NetworkMessageId::Orders, orders);
}

void Network::sendInfo(const QString &s)
{
    sendBObject(NetworkMessageId::InfoText, s.toUtf8());
}

void Network::sendPathOrder(uchar id, const QString &path, const QUuid &destination)
{
    if (destination.isNull())
        sendBObject(id, path.toUtf8());
    else
        sendUObject(destination, id, path.toUtf8());
}

void Network::sendDelFile(const QString &path, const QUuid &destination)
{
    sendPathOrder(NetworkMessageId::DeleteFile, path, destination);
}

void Network::sendDelFolder(const QString &path, const QUuid &destination)
{
    sendPathOrder(NetworkMessageId::DeleteFolder, path, destination);
}

void Network::sendNewFolder(const QString &path, const QUuid &destination)
{
    sendPathOrder(NetworkMessageId::NewFolder, path, destination);
}

void Network::sendMarkFile(const QString &path, const QUuid &destination)
{
    sendPathOrder(NetworkMessageId::MarkFile, path, destination);
}

void Network::onData()
{
    session.rxBuffer.append(socket->readAll());
    int at = 0;
    while (at < session.rxBuffer.size()) {
        const uchar start = uchar(session.rxBuffer.at(at));
        if ((start & 0x7F) != 0x7F) {
            ++session.skippedBytes;
            ++at;
            continue;
        }
        if (session.skippedBytes > 0) {
            // One report for the whole run of bytes, however long.
            const QString text =
                tr("protcol error, illegal start: %1 bytes skipped").arg(session.skippedBytes);
            LOG_DEBUG << text;
            emit info(text);
            session.skippedBytes = 0;
        }
        const bool addressed = !(start & 0x80);
        const int header = addressed ? AddressedHeader : BroadcastHeader;
        if (session.rxBuffer.size() - at < header)
            break;
        const int length =
            uchar(session.rxBuffer.at(at + header - 2)) * 256 + uchar(session.rxBuffer.at(at + header - 1));
        if (session.rxBuffer.size() - at < header + length)
            break;
        const QUuid address =
            addressed ? QUuid::fromRfc4122(QByteArray::fromRawData(session.rxBuffer.constData() + at + 2, 16))
                      : membership.self;
        const uchar flags = uchar(session.rxBuffer.at(at + 1));
        const uchar id = flags & IdMask;
        const QByteArray payload = session.rxBuffer.mid(at + header, length);
        at += header + length;
        if (addressed)
            noteHeardFrom(address);

        if (id == NetworkMessageId::FileData)
            onFileData(address, flags, payload, addressed);
        else if ((flags & FirstFlag) && (flags & LastFlag))
            onFrameAvailable(address, id, payload, addressed);
        else
            onFragment(address, flags, payload, addressed);
        // A handler may have ended the connection and emptied the buffer.
        if (at > session.rxBuffer.size())
            return;
    }
    session.rxBuffer.remove(0, at);
}

qint64 Network::pendingFragmentBytes() const
{
    return session.fragmentBytes;
}

qint64 Network::senderShare(qint64 bound) const
{
    // An equal share for every member that has sent this one a message, for
    // the broadcast frames, which name no sender, and for one member not
    // heard from yet, so that a member that starts to speak finds room
    // however much the others hold. Members named in a list but never
    // heard from make no one's share smaller.
    return bound / (qMax(1, session.heardPartners) + 2);
}

qint64 Network::fragmentShare(const QUuid &sender) const
{
    // The same for messages in fragments, but counted over the senders
    // that hold one now: a member that holds nothing makes no one's share
    // smaller, so one member's large tree may take half the bound while the
    // others are quiet, and each sender that begins later still finds its
    // share of what is left.
    const int others = session.fragmentCost.size() - (session.fragmentCost.contains(sender) ? 1 : 0);
    return fragmentLimit / (others + 2);
}

void Network::dropFragments(const QUuid &sender, uchar id)
{
    auto entry = session.fragments.find(FragmentKey(sender, id));
    if (entry == session.fragments.end())
        return;
    session.fragmentBytes -= entry->bytes.size();
    auto cost = session.fragmentCost.find(sender);
    if (cost != session.fragmentCost.end()) {
        *cost -= entry->bytes.size() + PendingMessageCost;
        if (*cost <= 0)
            session.fragmentCost.erase(cost);
    }
    session.fragments.erase(entry);
}

void Network::dropStaleFragments()
{
    // A message whose end never comes would hold its bytes until the
    // sender's next message of that id. Only the idle timer looks: a walk
    // at every fragment would cost as much as all that is pending.
    const qint64 now = clock.elapsed();
    QList<FragmentKey> stale;
    for (auto it = session.fragments.cbegin(); it != session.fragments.cend(); ++it) {
        if (now - it->lastFragment > settings.ordersTimeout)
            stale << it.key();
    }
    if (!stale.isEmpty())
        LOG_WARNING << stale.size() << "messages not completed in time, dropped";
    for (const FragmentKey &key : qAsConst(stale))
        dropFragments(key.first, key.second);
}

void Network::onFragment(const QUuid &addr, uchar flags, const QByteArray &payload, bool addressed)
{
    const uchar id = flags & IdMask;
    // Broadcast frames carry no sender: they share one entry per id.
    const QUuid sender = addressed ? addr : QUuid();
    const FragmentKey key(sender, id);
    const qint64 totalCost = session.fragmentBytes + session.fragments.size() * PendingMessageCost;
    const qint64 senderCost = session.fragmentCost.value(sender);
    if (flags & FirstFlag) {
        if (addressed && !isPartner(addr)) {
            LOG_DEBUG << "fragment from" << addr.toString() << "who is no member, dropped";
            return;
        }
        auto open = session.fragments.find(key);
        if (!addressed && open != session.fragments.end()) {
            LOG_WARNING << "two broadcast messages" << int(id) << "at once; both dropped";
            session.fragmentBytes -= open->bytes.size();
            session.fragmentCost[sender] -= open->bytes.size();
            open->bytes = QByteArray();
            open->mixed = true;
            ++open->open;
            open->lastFragment = clock.elapsed();
            return;
        }
        const qint64 held = open == session.fragments.end() ? 0 : open->bytes.size() + PendingMessageCost;
        dropFragments(sender, id);
        const qint64 cost = payload.size() + PendingMessageCost;
        if (session.fragments.size() >= MaxPendingMessages || totalCost - held + cost > fragmentLimit ||
            senderCost - held + cost > fragmentShare(sender)) {
            LOG_ERROR << "messages in fragments beyond their bound; message" << int(id) << "from"
                      << sender.toString() << "dropped";
            return;
        }
        session.fragments.insert(key, PendingMessage{payload, clock.elapsed()});
        session.fragmentBytes += payload.size();
        session.fragmentCost[sender] += cost;
        armIdleCheck();
        return;
    }
    auto entry = session.fragments.find(key);
    if (entry == session.fragments.end()) {
        LOG_DEBUG << "frame out of sync, wrong intermediate frame";
        return;
    }
    entry->lastFragment = clock.elapsed();
    if (entry->mixed) {
        if ((flags & LastFlag) && --entry->open <= 0)
            dropFragments(sender, id);
        return;
    }
    if (totalCost + payload.size() > fragmentLimit || senderCost + payload.size() > fragmentShare(sender)) {
        LOG_ERROR << "messages in fragments beyond their bound; message" << int(id) << "from"
                  << sender.toString() << "dropped";
        dropFragments(sender, id);
        return;
    }
    entry->bytes.append(payload);
    session.fragmentBytes += payload.size();
    session.fragmentCost[sender] += payload.size();
    if (!(flags & LastFlag))
        return;
    const QByteArray message = entry->bytes;
    // The entry goes with its message: a stray fragment after it opens nothing.
    dropFragments(sender, id);
    onFrameAvailable(addr, id, message, addressed);
}

bool Network::isPartner(const QUuid &addr) const
{
    return session.partnerSet.contains(addr.toRfc4122());
}

void Network::onFrameAvailable(const QUuid &addr, uchar id, const QByteArray &payload, bool addressed)
{
    if (!addressed)
        LOG_DEBUG << "got broadcast frame with id" << int(id);
    else
        LOG_DEBUG << "got unicast frame with id" << int(id) << "from" << addr.toString();

    if (addressed && !isPartner(addr)) {
        LOG_WARNING << "message" << int(id) << "from" << addr.toString() << "who is no member, dropped";
        return;
    }

    switch (id) {
    case NetworkMessageId::MemberList:
        if (addressed) {
            LOG_WARNING << "member list from a member, dropped";
            return;
        }
        onMemberList(payload);
        break;
    case NetworkMessageId::OwnAddress:
        if (addressed || session.memberListSeen) {
            LOG_WARNING << "own address not from the relay, dropped";
            return;
        }
        if (payload.size() != AddressLength) {
            LOG_WARNING << "own address of" << payload.size() << "bytes, dropped";
            return;
        }
        membership.self = QUuid::fromRfc4122(payload);
        session.addressSeen = true;
        LOG_DEBUG << "my address is" << membership.self.toString();
        break;
    case NetworkMessageId::FileAnnounce:
        onFileAnnounce(addr, payload, addressed);
        break;
    case NetworkMessageId::TreeData:
        if (!addressed || membership.self.isNull() || membership.self != membership.master) {
            LOG_WARNING << "tree data for the master browser, but this member is not it; dropped";
            return;
        }
        LOG_DEBUG << "got tree data";
        emit treedataRequest(addr, payload);
        break;
    case NetworkMessageId::Orders: {
        if (!addressed || addr != membership.master) {
            LOG_WARNING << "orders not from the master browser, dropped";
            return;
        }
        // One tree, one answer, whichever of the members it went to gives it.
        auto request = std::find_if(treeRequests.begin(), treeRequests.end(),
                                    [&addr](const TreeRequest &r) { return r.to.contains(addr); });
        if (request == treeRequests.end()) {
            LOG_WARNING << "orders from" << addr.toString()
                        << "but no tree of this member awaits them; dropped";
            return;
        }
        treeRequests.erase(request);
        if (treeRequests.isEmpty())
            ordersTimer->stop();
        emit treedataAvailable(payload);
        break;
    }
    case NetworkMessageId::AbortAcknowledge:
        LOG_DEBUG << "proto abort ack";
        emit abortReceived();
        break;
    case NetworkMessageId::Finished:
        LOG_DEBUG << "proto finnished received";
        emit finnishedReceived();
        break;
    case NetworkMessageId::InfoText: {
        // A member's greeting is one short line; a text of many megabytes
        // would stall the page that lays it out.
        QString text = QString::fromUtf8(payload.left(4 * MaxInfoText));
        if (text.size() > MaxInfoText || payload.size() > 4 * MaxInfoText)
            text = text.left(MaxInfoText) + QStringLiteral("...");
        emit info(text);
        break;
    }
    case NetworkMessageId::DeleteFile:
    case NetworkMessageId::DeleteFolder:
    case NetworkMessageId::NewFile:
    case NetworkMessageId::NewFolder:
    case NetworkMessageId::MarkFile:
        onPathOrder(id, payload, addressed);
        break;
    default:
        break;
    }
}

void Network::onPathOrder(uchar id, const QByteArray &payload, bool addressed)
{
    const QString path = QString::fromUtf8(payload);
    const QString problem = nameProblem(path);
    if (!problem.isEmpty()) {
        LOG_WARNING << "path order" << int(id) << "dropped:" << problem << path;
        return;
    }
    switch (id) {
    case NetworkMessageId::DeleteFile:
        emit delFileReceived(path);
        break;
    case NetworkMessageId::DeleteFolder:
        emit delFolderReceived(path);
        break;
    case NetworkMessageId::NewFile:
        // No member sends it; a file counts as received only when its bytes
        // arrived here, never on another member's word.
        LOG_WARNING << "new file message for" << path << "ignored";
        break;
    case NetworkMessageId::NewFolder:
        emit newFolderReceived(path);
        break;
    default:
        if (addressed)
            emit markFileReceived(path);
        else
            emit groupMarkReceived(path);
        break;
    }
}

void Network::noteHeardFrom(const QUuid &addr)
{
    const QByteArray member = addr.toRfc4122();
    if (!session.heardFrom.contains(member)) {
        // Only the relay can make up senders, and it names the members
        // anyway; its made-up ones cannot grow the set without bound.
        if (session.heardFrom.size() >= 2 * MaxMembers) {
            QSet<QByteArray> kept;
            for (const QByteArray &known : qAsConst(session.heardFrom)) {
                bool waiting = false;
                for (const QList<QByteArray> &list : qAsConst(session.waitingLists))
                    waiting = waiting || list.contains(known);
                if (session.partnerSet.contains(known) || waiting)
                    kept.insert(known);
            }
            session.heardFrom = kept;
        }
        session.heardFrom.insert(member);
        if (session.partnerSet.contains(member))
            ++session.heardPartners;
    }
    // The newest list that waits for this member is taken; the older ones
    // it replaces go with it.
    for (int i = session.waitingLists.size() - 1; i >= 0; --i) {
        if (session.waitingLists.at(i).last() != member)
            continue;
        LOG_DEBUG << "the master browser of a waiting member list is heard from";
        const QList<QByteArray> list = session.waitingLists.at(i);
        session.waitingLists.erase(session.waitingLists.begin(), session.waitingLists.begin() + i + 1);
        takeMemberList(list);
        return;
    }
}

QString Network::orderProblem(const QList<QByteArray> &list) const
{
    // The members already known keep their order: only the relay adds and
    // removes members, and it never reorders them, since the last one is
    // every member's master browser.
    const QSet<QByteArray> inList(list.cbegin(), list.cend());
    QList<QByteArray> knownBefore, knownNow;
    for (const QByteArray &member : qAsConst(session.partners)) {
        if (inList.contains(member))
            knownBefore << member;
    }
    for (const QByteArray &member : list) {
        if (session.partnerSet.contains(member))
            knownNow << member;
    }
    return knownBefore == knownNow ? QString() : QStringLiteral("it reorders the members");
}

void Network::updatePartnersPresent()
{
    bool present = session.partners.size() > 1;
    for (const QList<QByteArray> &list : qAsConst(session.waitingLists))
        present = present || list.size() > 1;
    membership.partnersPresent = present;
}

void Network::onMemberList(const QByteArray &payload)
{
    QList<QByteArray> list;
    const QByteArray self = membership.self.toRfc4122();
    QString refused;
    bool tooMany = false;
    if (!session.addressSeen)
        refused = QStringLiteral("it came before this member's own address");
    else if (!readAddressList(payload, list, &tooMany))
        refused = tooMany ? QStringLiteral("it names more than %1 members").arg(MaxMembers)
                          : QStringLiteral("it does not read back whole");
    else if (!list.contains(self))
        refused = QStringLiteral("it lacks this member");
    else
        refused = orderProblem(list);
    if (!refused.isEmpty()) {
        LOG_WARNING << "member list refused:" << refused;
        return;
    }
    session.memberListSeen = true;

    // A broadcast frame names no sender, so any member can send a list: the
    // master browser it names counts only once the relay has shown it to be
    // a member, by an addressed frame from it (a new master browser greets
    // every member so; one of an earlier version answers the tree this
    // member sends it). This member itself and the master already taken
    // need no such proof.
    const QByteArray master = list.last();
    if (master != self && master != membership.master.toRfc4122() && !session.heardFrom.contains(master)) {
        LOG_INFO << "member list waits until its master browser" << QUuid::fromRfc4122(master).toString()
                 << "is heard from";
        for (auto it = session.waitingLists.begin(); it != session.waitingLists.end();)
            it = it->last() == master ? session.waitingLists.erase(it) : std::next(it);
        session.waitingLists.append(list);
        while (session.waitingLists.size() > MaxWaitingLists)
            session.waitingLists.removeFirst();
        updatePartnersPresent();
        return;
    }
    // The list that stands, once more, is no news: the lists that wait are
    // still newer. Any other list is the newest, and they are older.
    if (!session.greeted || list != session.partners)
        session.waitingLists.clear();
    takeMemberList(list);
}

void Network::takeMemberList(const QList<QByteArray> &list)
{
    // The relay sends the list again at every change of the group, and a
    // member can repeat it: the greeting goes out once per connection and
    // list, not once per message.
    const bool greeting = !session.greeted || list != session.partners;
    session.greeted = true;
    // A file sent to the whole group a moment ago did not reach a member
    // that came since: what was sent to all is no reason to hold it back.
    bool newcomer = false;
    for (const QByteArray &member : list)
        newcomer = newcomer || !session.partnerSet.contains(member);
    session.partners = list;
    session.partnerSet = QSet<QByteArray>(list.cbegin(), list.cend());
    for (auto it = session.heardFrom.begin(); it != session.heardFrom.end();)
        it = session.partnerSet.contains(*it) ? std::next(it) : session.heardFrom.erase(it);
    session.heardPartners = session.heardFrom.size();
    // The lists still waiting were held against the members known then.
    for (auto it = session.waitingLists.begin(); it != session.waitingLists.end();)
        it = orderProblem(*it).isEmpty() ? std::next(it) : session.waitingLists.erase(it);
    const int n = session.partners.size();
    const QString text = tr("Number of channel partners %1").arg(n);
    membership.master = QUuid::fromRfc4122(session.partners.last());
    LOG_DEBUG << "masterbrowser is" << membership.master.toString();
    updatePartnersPresent();
    if (newcomer)
        ++outgoing.newcomers;
    for (auto it = outgoing.recentlySent.begin(); it != outgoing.recentlySent.end();) {
        const QUuid &to = it.key().second;
        if ((newcomer && to.isNull()) || (!to.isNull() && !isPartner(to)))
            it = outgoing.recentlySent.erase(it);
        else
            ++it;
    }

    // A member that left sends no more pieces and no orders.
    QList<QByteArray> gone;
    for (auto it = incoming.files.cbegin(); it != incoming.files.cend(); ++it) {
        if (it->fromAddressed && !isPartner(it->sender))
            gone << it.key();
    }
    for (const QByteArray &id : qAsConst(gone))
        dropIncoming(id, tr("the sending computer left the group"));
    // Nor is anything sent to it any more, not even the rest of the file in
    // transfer.
    dropSendRecords(
        [this](const NetworkObject &record) {
            return !record.destination.isNull() && !isPartner(record.destination);
        },
        true);
    // A tree waits for the members it went to that are still members, or
    // still named by a waiting list.
    const QList<QUuid> asked = treeAddressees();
    bool masterLeft = false;
    bool failed = false;
    for (auto it = treeRequests.begin(); it != treeRequests.end();) {
        for (auto to = it->to.begin(); to != it->to.end();)
            to = isPartner(*to) || asked.contains(*to) ? std::next(to) : it->to.erase(to);
        if (!it->to.isEmpty()) {
            ++it;
            continue;
        }
        masterLeft = true;
        failed = failed || !it->quiet;
        it = treeRequests.erase(it);
    }
    if (masterLeft && treeRequests.isEmpty()) {
        ordersTimer->stop();
        if (failed) {
            emit notice(tr("The master computer left the group before it answered; the pass was given up."));
            emit ordersAbandoned();
        }
    }

    if (greeting)
        greet();
    LOG_DEBUG << text;
    emit info(text);
    if (n <= 1)
        cleanup();
}

void Network::greet()
{
    const QByteArray text = QStringLiteral("%1@%2 is at %3")
                                .arg(currentUserName(), localHostName(), membership.self.toString())
                                .toUtf8();
    if (membership.self != membership.master) {
        sendBObject(NetworkMessageId::InfoText, text);
        return;
    }
    // The master browser greets each member on its own: the relay puts this
    // member's address on each greeting, which shows the others that the
    // master browser of the list is a member indeed.
    const QByteArray self = membership.self.toRfc4122();
    for (const QByteArray &member : qAsConst(session.partners)) {
        if (member != self)
            sendUObject(QUuid::fromRfc4122(member), NetworkMessageId::InfoText, text);
    }
}

void Network::onOrdersTimeout()
{
    if (treeRequests.isEmpty())
        return;
    LOG_WARNING << "no orders came within" << settings.ordersTimeout << "ms";
    forgetTreeRequests(tr("The master computer did not answer within %1 seconds; the pass was given up.")
                           .arg(settings.ordersTimeout / 1000));
}

void Network::forgetTreeRequests(const QString &why)
{
    ordersTimer->stop();
    const bool failed = std::any_of(treeRequests.cbegin(), treeRequests.cend(),
                                    [](const TreeRequest &request) { return !request.quiet; });
    treeRequests.clear();
    if (!failed)
        return;
    emit notice(why);
    emit ordersAbandoned();
}
