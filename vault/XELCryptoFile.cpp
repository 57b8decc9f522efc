/*
 * Encrypts and decrypts a file beneath the ordinary QIODevice calls. An open first writes or reads
 * the optional name header and the clear fields with encrypting off; prepare then sets up key,
 * layer count and cipher context, and from there readData and writeData pass their bytes through
 * crypt. The key-check word is the first thing to take that encrypted path. The keystream depends
 * only on key, nonce and file position, so a seek needs no replay and one routine serves both
 * directions.
 */
#include "vault/XELCryptoFile.h"

#include "core/LogDevice.h"
#include "vault/XELCipherProps.h"
#include "vault/XELCrypto.h"
#include "vault/XELKey.h"

#include <openssl/crypto.h>

#include <QtEndian>

#include <cstring>
#include <memory>
#include <unistd.h>

namespace Coffrex {

namespace {
// The header's cipher runs on a copy of the key with a schedule of its own:
// the caller's key object may be the vault's, which other threads use.
std::unique_ptr<XELKey> ownCopy(const XELKey *key)
{
    return key ? std::make_unique<XELKey>(*key) : nullptr;
}
} // namespace

XELCryptoFile::XELCryptoFile(const QString &name) : QFile(name) {}

XELCryptoFile::~XELCryptoFile()
{
    // Closed first, while the context and key bytes used by the read and write hooks still exist.
    if (isOpen())
        close();
    EVP_CIPHER_CTX_free(ctx);
    if (!keyBytes.isEmpty())
        OPENSSL_cleanse(keyBytes.data(), size_t(keyBytes.size()));
}

qint64 XELCryptoFile::bodyOffset(bool withHeader)
{
    // With the header the body starts at 512 + 20 + 4 = 536, without it at 24.
    return (withHeader ? XELCrypto::HeaderSize : 0) + ClearHeaderSize + KeyCheckSize;
}

// Ends a failed open: the file is closed, the hooks go back to plain bytes, and the given result
// is passed through for the caller to return.
int XELCryptoFile::fail(int result)
{
    encrypting = false;
    if (isOpen())
        close();
    return result;
}

int XELCryptoFile::open(QIODevice::OpenMode mode, int *cipherId, const XELKey *key, int *version,
                        const QString &headerName)
{
    // Tested before ReadOnly, so a ReadWrite open also takes this path and starts with a fresh
    // nonce.
    if (mode & QIODevice::WriteOnly)
        return openWrite(mode, cipherId ? *cipherId : 0, key, version ? *version : 0, headerName);
    if (mode & QIODevice::ReadOnly)
        return openRead(mode, cipherId, key, version, headerName);
    return NoReadOrWrite;
}

int XELCryptoFile::openForWrite(QIODevice::OpenMode mode, int cipherId, const XELKey *key, int version,
                                const QString &headerName)
{
    return open(mode, &cipherId, key, &version, headerName);
}

// Needs the nonce to be in place already. It copies just the key bytes the cipher uses, 32 for
// cipher id 2, and returns false for an id without layers or a key that is too short.
bool XELCryptoFile::prepare(int cipherId, const XELKey *key)
{
    const XELCipherProps props(cipherId);
    const int keyLength = props.bits() / 8;
    if (!props.isValid() || !key || key->size() < keyLength)
        return false;
    layers = props.layers();
    // The object can be opened again, so the previous key is wiped before its buffer is replaced.
    if (!keyBytes.isEmpty())
        OPENSSL_cleanse(keyBytes.data(), size_t(keyBytes.size()));
    keyBytes = QByteArray(reinterpret_cast<const char *>(key->data()), keyLength);
    if (!ctx)
        ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                                   reinterpret_cast<const unsigned char *>(keyBytes.constData()), nonce) != 1)
        return false;
    // From here on the hooks transform every byte, so all clear fields must have been written or
    // read by now.
    encrypting = true;
    return true;
}

int XELCryptoFile::openWrite(QIODevice::OpenMode mode, int cipherId, const XELKey *key, int version,
                             const QString &headerName)
{
    encrypting = false;
    // Checked before the file is opened, so a bad id neither creates nor truncates anything.
    if (!XELCipherProps(cipherId).isValid())
        return UnknownCipher;
    if (!XELCrypto::randomNonce(nonce)) {
        LOG_ERROR << "Could not create random bytes.";
        return RandomFailed;
    }
    if (!QFile::open(mode | QIODevice::Unbuffered))
        return OpenFailed;
    // The invalid date makes the header store its no-time value. The write leaves the position at
    // 512, where the clear fields follow.
    if (!headerName.isEmpty() &&
        XELCrypto::writeFileHeader(this, nonce, QDateTime(), headerName, cipherId, ownCopy(key).get()) != 0) {
        LOG_ERROR << "error during writeFileHeader";
        return fail(HeaderOrKeyRejected);
    }
    // Little-endian layout: signature at 0, version at 4, cipher id at 8, nonce at 12 to 19.
    char clear[ClearHeaderSize];
    qToLittleEndian<quint32>(Signature, clear);
    qToLittleEndian<quint32>(quint32(version), clear + 4);
    qToLittleEndian<quint32>(quint32(cipherId), clear + 8);
    std::memcpy(clear + 12, nonce, 8);
    if (write(clear, ClearHeaderSize) != ClearHeaderSize)
        return fail(HeaderOrKeyRejected);
    if (!prepare(cipherId, key))
        return fail(UnknownCipher);
    char check[KeyCheckSize];
    qToLittleEndian<quint32>(Signature, check);
    if (write(check, KeyCheckSize) != KeyCheckSize)
        return fail(HeaderOrKeyRejected);
    return Opened;
}

int XELCryptoFile::openRead(QIODevice::OpenMode mode, int *cipherId, const XELKey *key, int *version,
                            const QString &headerName)
{
    encrypting = false;
    if (!QFile::open(mode | QIODevice::Unbuffered))
        return OpenFailed;
    // Only whether headerName is empty matters here; the stored name is not compared with it. The
    // header must carry the id that *cipherId holds on entry, so the caller sets it before a read
    // of such a file.
    if (!headerName.isEmpty()) {
        QDateTime time;
        QString name;
        if (XELCrypto::readFileHeader(this, nonce, time, name, cipherId ? *cipherId : 0,
                                      ownCopy(key).get()) != 0)
            return fail(HeaderOrKeyRejected);
    }
    char clear[ClearHeaderSize];
    // The signature is read on its own, so a 10-byte file of another kind gives BadSignature and
    // not ShortHeader.
    if (read(clear, 4) != 4)
        return fail(ShortHeader);
    if (qFromLittleEndian<quint32>(clear) != Signature)
        return fail(BadSignature);
    if (read(clear + 4, ClearHeaderSize - 4) != ClearHeaderSize - 4)
        return fail(ShortHeader);
    const quint32 storedVersion = qFromLittleEndian<quint32>(clear + 4);
    const quint32 storedCipher = qFromLittleEndian<quint32>(clear + 8);
    // The body uses this nonce, which replaces the one readFileHeader may have stored.
    std::memcpy(nonce, clear + 12, 8);
    // Version and cipher id are handed out before the key is checked, so the caller has them even
    // when the open then fails.
    if (version)
        *version = int(storedVersion);
    if (cipherId)
        *cipherId = int(storedCipher);
    // A damaged id has no layer count: refuse it before any layer runs.
    if (storedCipher > 4 || !prepare(int(storedCipher), key))
        return fail(UnknownCipher);
    char check[KeyCheckSize];
    if (read(check, KeyCheckSize) != KeyCheckSize)
        return fail(ShortHeader);
    // The word was decrypted by the read above; with another key it does not come out as the
    // signature.
    if (qFromLittleEndian<quint32>(check) != Signature)
        return fail(HeaderOrKeyRejected);
    return Opened;
}

// XORs the keystream of every layer over data in place, starting at the given file position.
// Position 532, where the key-check word lies after a 512-byte header, gives block 33 and skip 4,
// as 33 * 16 + 4 = 532. On false the data may be partly transformed and must not be used.
bool XELCryptoFile::crypt(char *data, qint64 length, qint64 position)
{
    const quint64 block = quint64(position) / 16;
    const int skip = int(quint64(position) % 16);
    const auto *key = reinterpret_cast<const unsigned char *>(keyBytes.constData());
    for (int layer = layers - 1; layer >= 0; --layer) {
        unsigned char iv[16];
        std::memcpy(iv, nonce, 8);
        // Layer 0 uses the nonce as it is; layer 1 masks it with key bytes 16 to 23, layer 2 with
        // 32 to 39, which gives each layer its own counter start.
        if (layer > 0)
            for (int k = 0; k < 8; ++k)
                iv[k] ^= key[16 * layer + k];
        // Counter mode increments the counter as a big-endian number, so the block number goes
        // into its low half in that order.
        qToBigEndian<quint64>(block, iv + 8);
        int written = 0;
        unsigned char waste[16];
        // Null cipher and key keep the existing key schedule and set only the new counter.
        bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1;
        // Encrypting skip throwaway bytes moves the keystream to the right byte inside the first
        // block.
        if (ok && skip > 0) {
            std::memset(waste, 0, sizeof waste);
            ok = EVP_EncryptUpdate(ctx, waste, &written, waste, skip) == 1;
        }
        auto *p = reinterpret_cast<unsigned char *>(data);
        for (qint64 done = 0; ok && done < length;) {
            // OpenSSL takes the length as an int, so longer data goes through in pieces of at most
            // 1 GiB.
            const int piece = int(qMin<qint64>(length - done, 1 << 30));
            ok = EVP_EncryptUpdate(ctx, p + done, &written, p + done, piece) == 1;
            done += piece;
        }
        if (!ok)
            return false;
    }
    return true;
}

qint64 XELCryptoFile::readData(char *data, qint64 maxSize)
{
    if (!encrypting)
        return QFile::readData(data, maxSize);
    // Taken before the read, because crypt needs the offset of the first byte.
    const qint64 position = pos();
    const qint64 n = QFile::readData(data, maxSize);
    if (n > 0 && !crypt(data, n, position))
        return -1;
    return n;
}

qint64 XELCryptoFile::writeData(const char *data, qint64 length)
{
    if (!encrypting)
        return QFile::writeData(data, length);
    // The caller's bytes are const and must stay plain, so they are encrypted in a buffer that
    // grows as needed and is kept for later writes.
    if (scratch.size() < size_t(length))
        scratch.resize(size_t(length));
    if (length > 0) // an empty scratch may have no data pointer
        std::memcpy(scratch.data(), data, size_t(length));
    if (!crypt(scratch.data(), length, pos()))
        return -1;
    return QFile::writeData(scratch.data(), length);
}

bool XELCryptoFile::syncAndClose()
{
    // Errors are looked at before the close as well as after it, so an earlier failed write counts
    // too. The close runs whatever came before.
    bool ok = isOpen() && flush() && ::fsync(handle()) == 0 && error() == QFileDevice::NoError;
    close();
    ok = ok && error() == QFileDevice::NoError;
    return ok;
}

} // namespace Coffrex
