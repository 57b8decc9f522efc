#pragma once
// Keys for the vault library's tests: a key made from given bytes the way
// the library reads one from its files, and a key of counting bytes.

#include "core/DataStream.h"
#include "vault/XELKey.h"

#include <QByteArray>

// Bytes 0, 1, ..., 127.
inline QByteArray countingKeyBytes()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(i);
    return k;
}

inline Coffrex::XELKey keyOf(const QByteArray &bytes)
{
    QByteArray stream;
    {
        DataStream out(&stream, QIODevice::WriteOnly);
        out << bytes;
    }
    Coffrex::XELKey key;
    DataStream in(stream);
    in >> key;
    return key;
}
