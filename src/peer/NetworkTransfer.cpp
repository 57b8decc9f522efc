// File transfer over the peer link: the send queue with its flow control and
// progress, the file announce, the encrypted data frames, and the receiving
// side, which writes each incoming file under a temporary name in the
// target's folder and puts it in place only when every announced byte
// arrived and was written.

#include "peer/Network.h"

#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QScopeGuard>

#include <cstdio>

namespace {

constexpr uchar FirstDataFlags = Network::FirstFlag | NetworkMessageId::FileData; // 0xBF
constexpr uchar MiddleDataFlags = NetworkMessageId::FileData;                     // 0x3F
constexpr int MaxNameBytes = 255;
constexpr int TemporaryNameOverhead = 32;

// The temporary file beside target: a reserved name the scanner never
// records, so a half-received file is never synced on.
QString temporaryPathBeside(const QString &target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    QString name = target.mid(slash + 1);
    while (QFile::encodeName(name).size() > MaxNameBytes - TemporaryNameOverhead)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return target.left(slash + 1) + temporaryCopyName(name);
}

int percent(qint64 done, qint64 total)
{
    if (total <= 0)
        return -1;
    return int(qBound<qint64>(0, done * 100 / total, 100));
}

} // namespace

void Network::sendFile(const QString &relativePath, const QUuid &destination)
{
    QString why;
    const QString path = PathGuard::join(rootDir, relativePath, &why);
    if (path.isEmpty()) {
        LOG_ERROR << "cannot send" << relativePath << why;
        return;
    }
    NetworkObject record;
    record.name = relativePath;
    record.id = NetworkObject::newId();
    record.destination = destination;
    record.file = QSharedPointer<QFile>::create(path);
    record.size = QFileInfo(path).size();
    sendQueue.append(record);
    sendTotal += record.size;
    checkForWork();
}

void Network::checkForWork()
{
    // Frames written before the login would reach nobody; the queue waits
    // for the connection and is dropped with it.
    if (!loggedIn || sending)
        return;
    sending = true;
    const auto leave = qScopeGuard([this] { sending = false; });
    while (true) {
        if (sendQueue.isEmpty()) {
            LOG_DEBUG << "sendlist empty, nothing to do";
            return;
        }
        NetworkObject &r = sendQueue.first();
        const QByteArray id = r.id;
        // A slot of a signal below may have restarted the link and emptied the queue.
        auto stillFirst = [this, &id] { return !sendQueue.isEmpty() && sendQueue.first().id == id; };

        if (!r.file->isOpen()) {
            LOG_DEBUG << "sending" << r.name;
            if (!r.file->open(QIODevice::ReadOnly)) {
                LOG_ERROR << "cannot open file for read" << r.name;
                sendQueue.removeFirst();
                continue;
            }
            r.modified = FileUtils::lastModified(r.file->fileName()).toUTC();
            r.size = r.file->size();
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

        NetworkObject &s = sendQueue.first();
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
            if (count != piece) {
                LOG_ERROR << "wrong length, aborting file" << s.size << count;
                s.file->close();
                sendQueue.removeFirst();
                aborted = true;
                break;
            }
            Crypto::encryptBlock(data, int(count), offset,
                                 reinterpret_cast<const unsigned char *>(s.id.constData()), key);
            const int p = percent(s.file->pos() + sentBytes, sendTotal);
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
            if (p >= 0 && p != sendProgress) {
                sendProgress = p;
                emit sendFileUpdate(p);
                if (!stillFirst())
                    break;
            }
        }
        if (aborted || !stillFirst())
            continue;

        NetworkObject &c = sendQueue.first();
        const qint64 sent = c.file->pos();
        c.file->close();
        c.done = true;
        sentBytes += sent;
        const QString name = c.name;
        sendQueue.removeFirst();
        emit sendFileCompleted(name, sent);
        if (sendQueue.isEmpty()) {
            sendTotal = sentBytes = sendProgress = 0;
            emit sendFileUpdate(0);
            return;
        }
    }
}

void Network::onFileAnnounce(const QUuid &addr, const QByteArray &payload, bool addressed)
{
    NetworkObject record;
    DataStream in(payload);
    in >> record;
    if (in.status() != QDataStream::Ok || record.id.size() != NetworkObject::IdLength || record.size < 0) {
        LOG_ERROR << "damaged file announce, dropped";
        return;
    }
    record.file = QSharedPointer<QFile>::create();
    record.fromAddressed = addressed;
    if (addressed)
        record.sender = addr;
    if (receiving.contains(record.id))
        dropIncoming(record.id);
    receiving.insert(record.id, record);
    receiveTotal += record.size;
    emit info(tr("Receiving file %1").arg(record.name));
}

void Network::refuseWrite(const QString &absolutePath)
{
    LOG_ERROR << "illegal write to" << absolutePath;
    emit info(tr("illegal write to") + absolutePath);
    // The job's thread never waits for the user: the box is the GUI thread's.
    QCoreApplication *application = QCoreApplication::instance();
    if (!qobject_cast<QApplication *>(application))
        return;
    const QString title = QCoreApplication::applicationName() + QLatin1Char(' ') + tr("Problem");
    const QString text = tr("illegal write to") + absolutePath;
    QMetaObject::invokeMethod(
        application, [title, text] { QMessageBox::critical(nullptr, title, text, QMessageBox::Yes); },
        Qt::QueuedConnection);
}

bool Network::openIncoming(NetworkObject &record)
{
    QString why;
    const QString target = PathGuard::join(rootDir, record.name, &why);
    if (target.isEmpty()) {
        LOG_DEBUG << "received name refused:" << why;
        record.failed = true;
        refuseWrite(QDir::cleanPath(rootDir + QLatin1Char('/') + record.name));
        return false;
    }
    FileUtils::mkPath(target.left(target.lastIndexOf(QLatin1Char('/'))));
    record.targetPath = target;
    record.tempPath = temporaryPathBeside(target);
    record.file->setFileName(record.tempPath);
    LOG_DEBUG << "network file endpoint set to" << record.file->fileName();
    if (!record.file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG_ERROR << "cannot open network object" << record.name << record.file->errorString();
        record.failed = true;
        record.tempPath.clear();
        return false;
    }
    LOG_DEBUG << "file open";
    return true;
}

void Network::failIncoming(NetworkObject &record, const QString &why)
{
    LOG_ERROR << "cannot write to network object" << record.name << why;
    if (record.file->isOpen())
        record.file->close();
    if (!record.tempPath.isEmpty())
        FileUtils::remove(record.tempPath);
    record.tempPath.clear();
    record.failed = true;
}

void Network::dropIncoming(const QByteArray &id)
{
    auto it = receiving.find(id);
    if (it == receiving.end())
        return;
    if (!it->failed)
        failIncoming(*it, QStringLiteral("replaced"));
    receiveTotal -= it->size;
    receiving.erase(it);
    if (receiving.isEmpty()) {
        receivedBytes = receiveTotal = receiveProgress = 0;
        emit receiveFileUpdate(0);
    }
}

void Network::reportReceiveProgress()
{
    qint64 done = receivedBytes;
    for (const NetworkObject &record : qAsConst(receiving)) {
        if (!record.done && record.file->isOpen())
            done += record.written;
    }
    const int p = percent(done, receiveTotal);
    if (p >= 0 && p != receiveProgress) {
        receiveProgress = p;
        emit receiveFileUpdate(p);
    }
}

void Network::onFileData(const QUuid &addr, uchar flags, const QByteArray &payload, bool addressed)
{
    if (payload.size() < NetworkObject::IdLength) {
        LOG_ERROR << "data frame without object id, dropped";
        return;
    }
    const QByteArray id = payload.left(NetworkObject::IdLength);
    auto it = receiving.find(id);
    if (it == receiving.end()) {
        LOG_ERROR << "cannot write network object, unknown id";
        return;
    }
    if (it->fromAddressed != addressed || (addressed && it->sender != addr)) {
        LOG_ERROR << "data frame for" << it->name << "not from the member that announced it, dropped";
        return;
    }
    const bool last = flags & LastFlag;

    if (flags & FirstFlag) {
        if (it->file->isOpen() || it->failed) {
            failIncoming(*it, QStringLiteral("a second first piece"));
        } else if (openIncoming(*it)) {
            const QString name = it->name;
            const qint64 size = it->size;
            emit receiveFileBegin(name, size);
            it = receiving.find(id);
            if (it == receiving.end())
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
    it = receiving.find(id);
    if (it == receiving.end())
        return;
    QByteArray data = payload.mid(NetworkObject::IdLength);
    if (it->written + data.size() > it->size) {
        failIncoming(*it, QStringLiteral("more bytes than announced"));
        if (last)
            dropIncoming(id);
        return;
    }
    Crypto::decryptBlock(data.data(), data.size(), it->written,
                         reinterpret_cast<const unsigned char *>(id.constData()), key);
    if (it->file->write(data) != data.size()) {
        failIncoming(*it, it->file->errorString());
        if (last)
            dropIncoming(id);
        return;
    }
    it->written += data.size();
    if (last)
        finishIncoming(*it);
}

void Network::finishIncoming(NetworkObject &record)
{
    LOG_DEBUG << "closing file";
    const QByteArray id = record.id;
    bool complete = record.written == record.size;
    if (!complete)
        failIncoming(record, QStringLiteral("%1 of %2 bytes arrived").arg(record.written).arg(record.size));
    else if (!record.file->flush() || (record.file->close(), record.file->error() != QFileDevice::NoError)) {
        failIncoming(record, record.file->errorString());
        complete = false;
    }
    if (!complete) {
        dropIncoming(id);
        return;
    }

    const QString name = record.name;
    const qint64 size = record.size;
    const QString temp = record.tempPath;
    const QString target = record.targetPath;
    const QDateTime modified = record.modified;
    record.done = true;
    receivedBytes += size;
    record.tempPath.clear();
    emit receiveFileCompleted(name, size);

    // A file at the target is replaced in one step, so the old one stays
    // until the new one is there; a folder of that name has to go first.
    const QFileInfo existing(target);
    if (existing.isDir() && !existing.isSymLink())
        FileUtils::remove(target);
    bool placed =
        std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) == 0;
    if (!placed) {
        LOG_ERROR << "cannot move the received file into place" << name;
        FileUtils::remove(temp);
    } else if (FileUtils::setModificationTime(target, modified) != 0) {
        LOG_WARNING << "cannot set the modification time of the received file" << name;
    }

    if (placed)
        emit newFileReceived(name);
    auto it = receiving.find(id);
    if (it != receiving.end()) {
        receiving.erase(it);
        if (receiving.isEmpty()) {
            receivedBytes = receiveTotal = receiveProgress = 0;
            emit receiveFileUpdate(0);
        }
    }
}
