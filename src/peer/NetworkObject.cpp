#include "peer/NetworkObject.h"

#include <QCryptographicHash>

QByteArray NetworkObject::newId()
{
    const QByteArray text = QUuid::createUuid().toString().toLatin1();
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).left(IdLength);
}

QDataStream &operator<<(QDataStream &out, const NetworkObject &object)
{
    out << object.name << object.modified.toUTC() << object.size << object.id;
    return out;
}

QDataStream &operator>>(QDataStream &in, NetworkObject &object)
{
    in >> object.name >> object.modified >> object.size >> object.id;
    object.modified = object.modified.toUTC();
    return in;
}
