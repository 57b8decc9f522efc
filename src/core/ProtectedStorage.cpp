/*
 * Streams an option map into a plain byte buffer, passes it to DataProtection and hands back the
 * protected block; the way back runs through readOptions, which distrusts the bytes it parses.
 * Each function works in locals and assigns its output at the end, so a failed call leaves the
 * caller's block or map as it was.
 */
#include "core/ProtectedStorage.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "platform/DataProtection.h"

#include <openssl/crypto.h>

#include <new>

namespace ProtectedStorage {

namespace {

// The plain form holds passwords: wipe it before the memory goes back.
void wipe(QByteArray &bytes)
{
    // data() detaches a shared array, so the wipe reaches the real bytes only while this is their
    // sole reference.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

} // namespace

bool readOptions(const QByteArray &plain, QMap<int, QVariant> &options)
{
    // A key and a variant head with no value.
    constexpr qint64 MinEntryBytes = 4 + 4 + 1;
    DataStream stream(plain);
    quint32 count = 0;
    if (!DataStream::readCount(stream, count, MinEntryBytes))
        return false;
    QMap<int, QVariant> read;
    for (quint32 i = 0; i < count; ++i) {
        qint32 key = 0;
        QVariant value;
        stream >> key;
        // Texts, the signed-in switch and the port: nothing else is stored.
        if (stream.status() != QDataStream::Ok ||
            !DataStream::readPlainVariant(
                stream, value, {QMetaType::QString, QMetaType::Bool, QMetaType::Int, QMetaType::UInt}))
            return false;
        // A streamed map carries a key once, so a second one means damage.
        if (read.contains(key))
            return false;
        read.insert(key, value);
    }
    if (!stream.atEnd())
        return false;
    options.swap(read);
    return true;
}

bool protect(const QMap<int, QVariant> &options, QByteArray &block, const QUuid &)
{
    QByteArray plain;
    // Room for the usual maps, so growing leaves no unwiped copies behind.
    plain.reserve(4096);
    {
        // The inner scope ends the stream before its buffer is protected and wiped.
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
    // Wiped before ok is looked at, so both outcomes are covered.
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
    bool clean = false;
    // Damaged content may ask for more memory than there is; caught here, it counts as damage and
    // the wipe below still runs.
    try {
        clean = readOptions(plain, read);
    } catch (const std::bad_alloc &) {
        clean = false;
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
