#pragma once
// Reader of a vault folder's "keychain.dat": a plain stream of a version and
// named, wrapped 128-byte keys; the entry named by the empty text holds the
// vault's master key. The system only reads keychains. Used for one open.

#include "vault/XELKey.h"

#include <QHash>
#include <QString>

namespace Coffrex {

class XELKeyChain
{
public:
    explicit XELKeyChain(const QString &path);

    // 0 read or no file, 1 the file cannot be opened, else the stream status.
    int read();
    // 0 and a copy of the entry in key, or 1 when the name is absent.
    int getKey(const QString &name, XELKey &key) const;
    qint32 version() const { return chainVersion; }

private:
    bool readEntries(QDataStream &stream);

    QString path;
    qint32 chainVersion = 1;
    QHash<QString, XELKey> keys;
};

} // namespace Coffrex
