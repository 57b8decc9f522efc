// Frames and messages of the peer link: the fragmenting writers, the frame
// reader that resynchronises and joins fragments, and the dispatch of the
// complete messages (member list, own address, trees, orders, path orders,
// texts).
//
// Who may say what: the member list and the own address are the relay's and
// come as broadcast frames; the relay replaces the address of an addressed
// frame by its sender's, so an addressed frame names a member, which must be
// one of the last member list. Trees are taken only by the master browser,
// orders only from the master browser.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/SystemIdentity.h"

#include <QMutexLocker>

namespace {

void putLength(char *at, quint16 length)
{
    at[0] = char(length >> 8);
    at[1] = char(length & 0xFF);
}

// The member list: a count and that many byte arrays. Read by hand, since
// the stream's own list reader reserves room for whatever count arrives
// before it reads a single entry.
QList<QByteArray> readAddressList(const QByteArray &payload)
{
    QList<QByteArray> list;
    DataStream in(payload);
    quint32 count = 0;
    in >> count;
    // Every entry needs at least its 4-byte length.
    const quint32 possible = quint32(qMax(0, payload.size() - 4) / 4);
    count = qMin(count, possible);
    for (quint32 i = 0; i < count; ++i) {
        QByteArray entry;
        in >> entry;
        if (in.status() != QDataStream::Ok)
            break;
        list.append(entry);
    }
    return list;
}

} // namespace

bool Network::writeBFrame(uchar flags, const char *data, quint16 length)
{
    QMutexLocker lock(&writeMutex);
    if (!loggedIn) {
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
    if (!loggedIn) {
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

void Network::sendBObject(uchar id)
{
    writeBFrame(uchar(FirstFlag | LastFlag | (id & IdMask)), nullptr, 0);
}

void Network::sendUObject(const QUuid &addr, uchar id, const QByteArray &data)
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
        writeUFrame(addr, flags, data.constData() + offset, quint16(piece));
        offset += piece;
        flags &= IdMask;
        remaining -= piece;
    } while (remaining >= 1);
}

void Network::sendUObject(const QUuid &addr, uchar id)
{
    writeUFrame(addr, uchar(FirstFlag | LastFlag | (id & IdMask)), nullptr, 0);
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
    rxBuffer.append(socket->readAll());
    int at = 0;
    while (at < rxBuffer.size()) {
        const uchar start = uchar(rxBuffer.at(at));
        if ((start & 0x7F) != 0x7F) {
            emit info(QStringLiteral("protcol error, illegal start"));
            LOG_DEBUG << "protcol error, illegal start";
            ++at;
            continue;
        }
        const bool addressed = !(start & 0x80);
        const int header = addressed ? AddressedHeader : BroadcastHeader;
        if (rxBuffer.size() - at < header)
            break;
        const int length = uchar(rxBuffer.at(at + header - 2)) * 256 + uchar(rxBuffer.at(at + header - 1));
        if (rxBuffer.size() - at < header + length)
            break;
        const QUuid address =
            addressed ? QUuid::fromRfc4122(QByteArray::fromRawData(rxBuffer.constData() + at + 2, 16))
                      : myAddress;
        const uchar flags = uchar(rxBuffer.at(at + 1));
        const uchar id = flags & IdMask;
        const bool first = flags & FirstFlag;
        const bool last = flags & LastFlag;
        const QByteArray payload = rxBuffer.mid(at + header, length);
        at += header + length;

        if (id == NetworkMessageId::FileData) {
            onFileData(address, flags, payload, addressed);
        } else if (first && last) {
            onFrameAvailable(address, id, payload, addressed);
        } else if (first) {
            fragments[id] = payload;
        } else {
            auto entry = fragments.find(id);
            if (entry == fragments.end()) {
                LOG_ERROR << "frame out of sync, wrong intermediate frame";
            } else if (entry->size() > MaxMessageSize - payload.size()) {
                LOG_ERROR << "message" << id << "longer than" << MaxMessageSize << "bytes, dropped";
                fragments.erase(entry);
            } else {
                entry->append(payload);
                if (last) {
                    const QByteArray message = *entry;
                    entry->clear();
                    onFrameAvailable(address, id, message, addressed);
                }
            }
        }
        // A handler may have ended the connection and emptied the buffer.
        if (at > rxBuffer.size())
            return;
    }
    rxBuffer.remove(0, at);
}

bool Network::isPartner(const QUuid &addr) const
{
    const QByteArray bytes = addr.toRfc4122();
    return partners.contains(bytes);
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
        if (addressed || memberListSeen) {
            LOG_WARNING << "own address not from the relay, dropped";
            return;
        }
        myAddress = payload.size() == 16 ? QUuid::fromRfc4122(payload) : QUuid();
        LOG_DEBUG << "my address is" << myAddress.toString();
        break;
    case NetworkMessageId::FileAnnounce:
        onFileAnnounce(addr, payload, addressed);
        break;
    case NetworkMessageId::TreeData:
        if (!addressed || myAddress.isNull() || myAddress != masterBrowser) {
            LOG_WARNING << "tree data for the master browser, but this member is not it; dropped";
            return;
        }
        LOG_DEBUG << "got tree data";
        emit treedataRequest(addr, payload);
        break;
    case NetworkMessageId::Orders:
        if (!addressed || addr != masterBrowser) {
            LOG_WARNING << "orders not from the master browser, dropped";
            return;
        }
        emit treedataAvailable(payload);
        break;
    case NetworkMessageId::AbortAcknowledge:
        LOG_DEBUG << "proto abort ack";
        emit abortReceived();
        break;
    case NetworkMessageId::Finished:
        LOG_DEBUG << "proto finnished received";
        emit finnishedReceived();
        break;
    case NetworkMessageId::InfoText:
        emit info(QString::fromUtf8(payload));
        break;
    case NetworkMessageId::DeleteFile:
        emit delFileReceived(QString::fromUtf8(payload));
        break;
    case NetworkMessageId::DeleteFolder:
        emit delFolderReceived(QString::fromUtf8(payload));
        break;
    case NetworkMessageId::NewFile:
        emit newFileReceived(QString::fromUtf8(payload));
        break;
    case NetworkMessageId::NewFolder:
        emit newFolderReceived(QString::fromUtf8(payload));
        break;
    case NetworkMessageId::MarkFile:
        emit markFileReceived(QString::fromUtf8(payload));
        break;
    default:
        break;
    }
}

void Network::onMemberList(const QByteArray &payload)
{
    const QList<QByteArray> list = readAddressList(payload);
    // The relay lists every member, this one included; a list without it
    // is none of the relay's.
    if (!myAddress.isNull() && !list.contains(myAddress.toRfc4122())) {
        LOG_WARNING << "member list without this member, dropped";
        return;
    }
    memberListSeen = true;
    partners = list;
    const int n = partners.size();
    const QString text = tr("Number of channel partners %1").arg(n);
    if (!partners.isEmpty())
        masterBrowser = QUuid::fromRfc4122(partners.last());
    LOG_DEBUG << "masterbrowser is" << masterBrowser.toString();
    partnersPresent = n > 1;
    sendInfo(QStringLiteral("%1@%2 is at %3").arg(currentUserName(), localHostName(), myAddress.toString()));
    LOG_DEBUG << text;
    emit info(text);
    if (n <= 1)
        cleanup();
}
