/*
 * Turns a key text into 32 bytes by chained SHA-256 and uses them to XOR a buffer with a keystream
 * that can start at any byte offset. The constructor fills a shared holder once, and a failed
 * derivation leaves it empty, which the cipher functions test before they touch the buffer.
 * encryptBlock turns the offset into a counter and a position for cryptStream; decryptBlock takes
 * the same path.
 */
#include "peer/CryptoKey.h"

#include "core/LogDevice.h"
#include "vault/XELAesSchedule.h"
#include "vault/XELKeystream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {
// Fixed for every member of a group: a different text could read no one's files.
const char DerivationSalt[] = "7c2e0b93a5d1e8f4062b7d9c3e5a1f08";
// Counts the salt's characters without the terminating zero.
constexpr int SaltLength = 32;
constexpr int Rounds = 1000;
constexpr int Parts = 2;

bool sha256(const unsigned char *in, size_t length, unsigned char *out)
{
    unsigned int written = 0;
    return EVP_Digest(in, length, out, &written, EVP_sha256(), nullptr) == 1 && written == 32;
}
} // namespace

struct CryptoKey::Bytes
{
    QByteArray bytes;
    ~Bytes()
    {
        // Reached once, when the last sharing key goes. data() would detach an array shared
        // elsewhere and cleanse only the copy, so the array itself must never be handed out.
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

// An empty holder rather than a null pointer, so data() and size() need no check.
CryptoKey::CryptoKey() : bytes(std::make_shared<Bytes>()) {}

// An empty password still gives a full key; a caller that wants no key uses the default
// constructor.
CryptoKey::CryptoKey(const QString &password)
{
    auto derived = std::make_shared<Bytes>();
    QByteArray p = password.toUtf8();
    unsigned char s[SaltLength + 4];
    std::memcpy(s, DerivationSalt, SaltLength);
    s[SaltLength] = 0;
    s[SaltLength + 1] = 0;
    s[SaltLength + 2] = 0;
    s[SaltLength + 3] = 1;
    unsigned char u[32];
    unsigned char t[32];
    bool ok = sha256(reinterpret_cast<const unsigned char *>(p.constData()), size_t(p.size()), u) &&
              sha256(s, sizeof s, t);
    // u is hashed over and over, and t gathers rounds 1 to 999 by XOR. Changing the count, the
    // salt or the order gives another key, and members would no longer read each other's files.
    for (int round = 1; ok && round < Rounds; ++round) {
        ok = sha256(u, 32, u);
        for (int k = 0; k < 32; ++k)
            t[k] ^= u[k];
    }
    if (ok)
        derived->bytes = QByteArray(reinterpret_cast<const char *>(t), KeyLength);
    else
        LOG_ERROR << "key derivation failed";
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(s, sizeof s);
    if (!p.isEmpty())
        OPENSSL_cleanse(p.data(), size_t(p.size()));
    bytes = std::move(derived);
}

CryptoKey::~CryptoKey() = default;

const unsigned char *CryptoKey::data() const
{
    return reinterpret_cast<const unsigned char *>(bytes->bytes.constData());
}

int CryptoKey::size() const
{
    return bytes->bytes.size();
}

namespace Crypto {

int cryptStream(char *buffer, int length, unsigned char *counter, int &position, const CryptoKey &key)
{
    if (key.size() < 16 * Parts)
        return 1;
    try {
        Coffrex::XELAesSchedule schedule(key.data());
        return Coffrex::XELKeystream::cryptStream(buffer, length, counter, position, schedule, key.data(),
                                                  Parts);
    } catch (...) {
        LOG_ERROR << "keystream failed";
        return 1;
    }
}

void encryptBlock(char *buffer, int length, qint64 offset, const unsigned char *nonce, CryptoKey key)
{
    if (key.isEmpty()) {
        LOG_ERROR << "No encryption key provided";
        return;
    }
    unsigned char counter[16];
    std::memcpy(counter, nonce, 8);
    // The nonce fills counter bytes 0 to 7 and the block number bytes 8 to 15, highest byte first.
    // Offset 4101 gives block 256, so byte 14 is 1 and byte 15 is 0, and position 5.
    const quint64 block = quint64(offset) / 16;
    for (int i = 0; i < 8; ++i)
        counter[8 + i] = quint8(block >> (56 - 8 * i));
    int position = int(quint64(offset) % 16);
    cryptStream(buffer, length, counter, position, key);
}

void decryptBlock(char *buffer, int length, qint64 offset, const unsigned char *nonce, CryptoKey key)
{
    // XOR with the same keystream undoes itself.
    encryptBlock(buffer, length, offset, nonce, key);
}

} // namespace Crypto
