/*
 * Makes object ids, discards a transfer's temporary file, and writes and reads the announce, where
 * both operators must keep the same field order.
 */
#include "peer/NetworkObject.h"

#include "core/DataStream.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <unistd.h>

QByteArray NetworkObject::newId()
{
    const QByteArray text = QUuid::createUuid().toString().toLatin1();
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).left(IdLength);
}

void NetworkObject::dropTemporary()
{
    if (file && file->isOpen())
        file->close();
    // Removal goes through the held folder descriptor, so it still hits the right folder if its
    // path was renamed meanwhile.
    if (!tempName.isEmpty() && folder && folder->isValid())
        ::unlinkat(folder->get(), QFile::encodeName(tempName).constData(), 0);
    // With the name empty, a second call unlinks nothing.
    tempName.clear();
}

QDataStream &operator<<(QDataStream &out, const NetworkObject &object)
{
    out << object.name << object.modified.toUTC() << object.size << object.id;
    return out;
}

QDataStream &operator>>(QDataStream &in, NetworkObject &object)
{
    // Another member's bytes: no length and no zone is trusted.
    QString name;
    QDateTime modified;
    qint64 size = 0;
    QByteArray id;
    if (!DataStream::readString(in, name) || !DataStream::readDateTime(in, modified))
        return in;
    in >> size;
    if (in.status() != QDataStream::Ok || !DataStream::readBytes(in, id))
        return in;
    // Assigned only once all four fields were read, so a malformed announce leaves the object
    // unchanged.
    object.name = name;
    object.modified = modified;
    object.size = size;
    object.id = id;
    return in;
}
