/*
 * Derives, generates, unwraps and streams key values whose bytes sit in a shared holder that
 * clears itself. A password goes through one of two derivations to a 128-byte key, and unwrap()
 * uses such a key to decrypt a stored one. Shared bytes are not edited in place: assignment from
 * another key, unwrap() and stream input each install a different holder and drop the cached AES
 * schedule, which belongs to the old bytes. A reference obtained from schedule() ends with these
 * calls.
 */
#include "vault/XELKey.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "vault/XELAesSchedule.h"
#include "vault/XELException.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QtEndian>

#include <cstring>

namespace Coffrex {

namespace {
// The salt of both password derivations, fixed by the vault format.
const char PasswordSalt[] = "e85c19e8a9a28654c959623ae9d959f5";
constexpr int SaltLength = 32;
constexpr int Md5Rounds = 1000;
constexpr int Pbkdf2Iterations = 10000;

// QByteArray::data() detaches a shared array, so the real buffer is cleared only when the caller's
// array is its sole holder.
void cleanse(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

void md5(const unsigned char *in, size_t length, unsigned char *out)
{
    unsigned int written = 0;
    if (EVP_Digest(in, length, out, &written, EVP_md5(), nullptr) != 1 || written != 16)
        throw XELException(QStringLiteral("MD5 failed"));
}
} // namespace

struct XELKey::Bytes
{
    QByteArray bytes;
    ~Bytes() { cleanse(bytes); }
};

XELKey::XELKey() : bytes(std::make_shared<Bytes>()) {}

XELKey::XELKey(QByteArray &&raw) : bytes(std::make_shared<Bytes>())
{
    bytes->bytes = std::move(raw);
}

XELKey::XELKey(const QString &password, bool usePbkdf2)
    : XELKey(usePbkdf2 ? pbkdf2_sha256(password, KeyLength) : pbkdf_md5(password, KeyLength))
{
}

XELKey::XELKey(const XELKey &other) : bytes(other.bytes) {}

XELKey &XELKey::operator=(const XELKey &other)
{
    if (this != &other) {
        bytes = other.bytes;
        cachedSchedule.reset();
    }
    return *this;
}

XELKey::~XELKey() = default;

XELKey XELKey::createRandom()
{
    QByteArray raw(KeyLength, '\0');
    for (;;) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), KeyLength) != 1) {
            cleanse(raw);
            LOG_FATAL << "error generating random number, abort";
            throw XELException(QStringLiteral("error generating random number"));
        }
        // Compares all 28 pairs of 16-byte blocks; one match discards the whole draw and the outer
        // loop fills all 128 bytes again.
        bool repeated = false;
        for (int a = 0; a < 8 && !repeated; ++a)
            for (int b = a + 1; b < 8 && !repeated; ++b)
                repeated = std::memcmp(raw.constData() + 16 * a, raw.constData() + 16 * b, 16) == 0;
        if (!repeated)
            return XELKey(std::move(raw));
    }
}

QByteArray XELKey::pbkdf_md5(const QString &password, int length)
{
    // Latin-1 here but UTF-8 in pbkdf2_sha256(): ä is the single byte E4 here and C3 A4 there, so
    // changing either encoding changes the keys of such passwords.
    QByteArray p = password.toLatin1();
    unsigned char c[SaltLength + 4];
    std::memcpy(c, PasswordSalt, SaltLength);
    unsigned char t[16];
    unsigned char u[16];
    QByteArray result;
    // The loop appends whole 16-byte digests and overshoots by at most 15 bytes, so this room
    // prevents a reallocation that would leave key bytes in a freed buffer.
    result.reserve(length + 16);
    try {
        for (quint32 i = 1; result.size() < length; ++i) {
            qToBigEndian<quint32>(i, c + SaltLength);
            md5(c, sizeof c, t);
            md5(reinterpret_cast<const unsigned char *>(p.constData()), size_t(p.size()), u);
            // The digest above counts as the first round, so 999 more follow. Each u is the MD5 of
            // the one before and is folded into t; a length of 128 takes eight such blocks, i = 1
            // to 8.
            for (int round = 1; round < Md5Rounds; ++round) {
                md5(u, 16, u);
                for (int k = 0; k < 16; ++k)
                    t[k] ^= u[k];
            }
            result.append(reinterpret_cast<const char *>(t), 16);
            OPENSSL_cleanse(t, sizeof t);
            OPENSSL_cleanse(u, sizeof u);
        }
    } catch (...) {
        OPENSSL_cleanse(t, sizeof t);
        OPENSSL_cleanse(u, sizeof u);
        OPENSSL_cleanse(c, sizeof c);
        cleanse(p);
        cleanse(result);
        throw;
    }
    OPENSSL_cleanse(c, sizeof c);
    cleanse(p);
    // Cut in place: a left() copy would leave the full buffer uncleansed.
    if (result.size() > length) {
        OPENSSL_cleanse(result.data() + length, size_t(result.size() - length));
        result.resize(length);
    }
    return result;
}

QByteArray XELKey::pbkdf2_sha256(const QString &password, int length)
{
    QByteArray p = password.toUtf8();
    // Only the bytes before the first NUL count: a, b, NUL, c gives used = 2.
    const int zero = p.indexOf('\0');
    const int used = zero < 0 ? p.size() : zero;
    QByteArray out(length, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(
        p.constData(), used, reinterpret_cast<const unsigned char *>(PasswordSalt), SaltLength,
        Pbkdf2Iterations, EVP_sha256(), length, reinterpret_cast<unsigned char *>(out.data()));
    cleanse(p);
    if (ok != 1) {
        cleanse(out);
        LOG_FATAL << "Error during PBKDF2, aborting!";
        throw XELException(QStringLiteral("Error during PBKDF2"));
    }
    return out;
}

int XELKey::unwrap(const XELKey &passwordKey)
{
    if (size() != KeyLength || passwordKey.size() != KeyLength)
        return 1;
    // Write to a private copy so that other holders of the wrapped bytes keep them.
    auto unwrapped = std::make_shared<Bytes>();
    unwrapped->bytes = QByteArray(reinterpret_cast<const char *>(data()), KeyLength);
    auto *k = reinterpret_cast<unsigned char *>(unwrapped->bytes.data());
    const unsigned char *w = passwordKey.data();
    // Offsets into the password key of the first 8 bytes of each pass's starting counter; -1
    // leaves that counter all zero. The size test above covers the furthest read, bytes 112..119.
    static const int counterOffsets[8] = {112, 96, 80, 64, 48, 32, 16, -1};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr;
    // Each pass XORs the 128 bytes with another AES-CTR keystream under the password key's first
    // 16 bytes. XOR is its own inverse, so the encrypt calls also decrypt, and the order of the
    // passes does not alter the result.
    for (int pass = 0; pass < 8 && ok; ++pass) {
        unsigned char iv[16] = {};
        if (counterOffsets[pass] >= 0)
            std::memcpy(iv, w + counterOffsets[pass], 8);
        int written = 0;
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, w, iv) == 1 &&
             EVP_EncryptUpdate(ctx, k, &written, k, KeyLength) == 1 && written == KeyLength;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw XELException(XEL_ENCRYPTION_ERROR);
    bytes = std::move(unwrapped);
    cachedSchedule.reset();
    return 0;
}

const unsigned char *XELKey::data() const
{
    return reinterpret_cast<const unsigned char *>(bytes->bytes.constData());
}

int XELKey::size() const
{
    return bytes->bytes.size();
}

XELAesSchedule &XELKey::schedule() const
{
    if (!cachedSchedule) {
        if (size() < 16)
            throw XELException(XEL_ENCRYPTION_ERROR);
        cachedSchedule = std::make_unique<XELAesSchedule>(data());
    }
    return *cachedSchedule;
}

bool XELKey::sameBytes(const XELKey &other) const
{
    // The sizes must match first, as CRYPTO_memcmp reads size() bytes from both. Two empty keys
    // are equal.
    return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size_t(size())) == 0;
}

QDataStream &operator<<(QDataStream &stream, const XELKey &key)
{
    return stream << key.bytes->bytes;
}

QDataStream &operator>>(QDataStream &stream, XELKey &key)
{
    // Read into a fresh holder, so a failed read leaves key and its schedule unchanged.
    auto fresh = std::make_shared<XELKey::Bytes>();
    if (!DataStream::readBytes(stream, fresh->bytes))
        return stream;
    key.bytes = std::move(fresh);
    key.cachedSchedule.reset();
    return stream;
}

} // namespace Coffrex
