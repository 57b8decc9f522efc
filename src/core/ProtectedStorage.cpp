#include "core/ProtectedStorage.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "platform/DataProtection.h"

#include <openssl/crypto.h>

namespace ProtectedStorage {

namespace {

// The plain form holds passwords: wipe it before the memory goes back.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

} // namespace

bool protect(const QMap<int, QVariant> &options, QByteArray &block, const QUuid &)
{
    QByteArray plain;
    // Room for the usual maps, so growing leaves no unwiped copies behind.
    plain.reserve(4096);
    {
        DataStream stream(&plain, QIODevice::WriteOnly);
        stream << options;
        if (stream.status() != QDataStream::Ok) {
            wipe(plain);
            LOG_ERROR << "CryptProtectData failed"
                      << "the options do not stream";
            return false;
        }
    }
    QByteArray protectedBlock;
    QString error;
    const bool ok = DataProtection::protect(plain, protectedBlock, &error);
    wipe(plain);
    if (!ok) {
        LOG_ERROR << "CryptProtectData failed" << error;
        return false;
    }
    block = protectedBlock;
    return true;
}

bool unprotect(const QByteArray &block, QMap<int, QVariant> &options, const QUuid &)
{
    QByteArray plain;
    QString error;
    if (!DataProtection::unprotect(block, plain, &error)) {
        LOG_ERROR << "CryptUnprotectData failed" << error;
        return false;
    }
    QMap<int, QVariant> read;
    bool clean;
    {
        DataStream stream(plain);
        stream >> read;
        clean = stream.status() == QDataStream::Ok && stream.atEnd();
    }
    wipe(plain);
    if (!clean) {
        LOG_ERROR << "CryptUnprotectData failed"
                  << "the protected content is damaged";
        return false;
    }
    options.swap(read);
    return true;
}

} // namespace ProtectedStorage
