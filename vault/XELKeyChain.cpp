/*
 * Loads a keychain file into a hash during construction and hands out copies of its keys by name.
 * The constructor drops the result of read(), so its caller sees a failed load only as names that
 * getKey() does not find. When a name occurs twice, the later key stays.
 */
#include "vault/XELKeyChain.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"

#include <QFile>

namespace Coffrex {

XELKeyChain::XELKeyChain(const QString &path) : path(path)
{
    read();
}

bool XELKeyChain::readEntries(QDataStream &stream)
{
    keys.clear();
    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QString name;
        XELKey key;
        if (!DataStream::readString(stream, name))
            break;
        stream >> key;
        if (stream.status() == QDataStream::Ok)
            keys.insert(name, key);
    }
    if (stream.status() != QDataStream::Ok)
        keys.clear();
    return stream.status() == QDataStream::Ok;
}

int XELKeyChain::read()
{
    QFile file(path);
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR << "error reading keychain" << file.errorString();
        return 1;
    }
    DataStream stream(&file);
    stream >> chainVersion;
    if (!readEntries(stream)) {
        // Early keychains have no version field.
        chainVersion = 0;
        file.seek(0);
        // A bad status sticks until it is reset, and readEntries() would stop before its first
        // entry.
        stream.resetStatus();
        readEntries(stream);
    }
    const int status = stream.status();
    if (status != QDataStream::Ok)
        LOG_ERROR << "XELKeyChain::read failed. Status=" << status;
    return status;
}

int XELKeyChain::getKey(const QString &name, XELKey &key) const
{
    const auto it = keys.constFind(name);
    if (it == keys.constEnd())
        return 1;
    // The copy shares its bytes with the entry; a later unwrap() of it leaves the entry wrapped.
    key = it.value();
    return 0;
}

} // namespace Coffrex
