/*
 * Encrypts 16-byte blocks and XORs data with a counter-mode key stream, both under one AES-128
 * key. setKey must succeed before either is used: it readies the block context at once, while the
 * first ctrXor builds the counter context from the stored key. Calls change these contexts, so two
 * threads must not use one object at once.
 */
#include "vault/XELAesSchedule.h"

#include "vault/XELException.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Coffrex {

namespace {
// The two ciphers, fetched from the provider once for the process: each
// implicit fetch by name (EVP_aes_128_ecb() passed to an init) looks the
// cipher up again under the provider store's lock, and every data file
// builds a schedule of its own.
const EVP_CIPHER *fetched(const char *name)
{
    const EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher)
        throw XELException(XEL_ENCRYPTION_ERROR);
    return cipher;
}

const EVP_CIPHER *ecbCipher()
{
    // A throw from fetched leaves the static unset, so the next call tries again.
    static const EVP_CIPHER *cipher = fetched("AES-128-ECB");
    return cipher;
}

const EVP_CIPHER *ctrCipher()
{
    static const EVP_CIPHER *cipher = fetched("AES-128-CTR");
    return cipher;
}
} // namespace

XELAesSchedule::XELAesSchedule() = default;

XELAesSchedule::XELAesSchedule(const unsigned char *key)
{
    setKey(key);
}

XELAesSchedule::~XELAesSchedule()
{
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(ctr);
    OPENSSL_cleanse(key, sizeof key);
}

void XELAesSchedule::setKey(const unsigned char *key)
{
    // Stays false if a step below throws, so nothing is encrypted under a half-set key.
    ready = false;
    std::memcpy(this->key, key, sizeof this->key);
    // This context still holds the old key; the next ctrXor rebuilds it.
    EVP_CIPHER_CTX_free(ctr);
    ctr = nullptr;
    if (!ctx)
        ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, ecbCipher(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
        throw XELException(XEL_ENCRYPTION_ERROR);
    ready = true;
}

void XELAesSchedule::encryptBlocks(const unsigned char *in, unsigned char *out, int blocks)
{
    int written = 0;
    if (!ready || EVP_EncryptUpdate(ctx, out, &written, in, blocks * 16) != 1 || written != blocks * 16)
        throw XELException(XEL_ENCRYPTION_ERROR);
}

void XELAesSchedule::ctrXor(const unsigned char *counter, int skip, unsigned char *data, qint64 length)
{
    ctrXor(counter, skip, data, data, length);
}

void XELAesSchedule::ctrXor(const unsigned char *counter, int skip, const unsigned char *in,
                            unsigned char *out, qint64 length)
{
    if (!ready)
        throw XELException(XEL_ENCRYPTION_ERROR);
    // Later calls pass only the counter, as the context keeps cipher and key.
    if (!ctr) {
        ctr = EVP_CIPHER_CTX_new();
        if (!ctr || EVP_EncryptInit_ex(ctr, ctrCipher(), nullptr, key, counter) != 1)
            throw XELException(XEL_ENCRYPTION_ERROR);
    } else if (EVP_EncryptInit_ex(ctr, nullptr, nullptr, nullptr, counter) != 1) {
        throw XELException(XEL_ENCRYPTION_ERROR);
    }
    int written = 0;
    unsigned char waste[16] = {};
    // Moves the key stream on by skip bytes, at most 16: with skip 5, data starts at the first
    // block's byte 5.
    if (skip > 0 && EVP_EncryptUpdate(ctr, waste, &written, waste, skip) != 1)
        throw XELException(XEL_ENCRYPTION_ERROR);
    for (qint64 done = 0; done < length;) {
        // The length parameter is an int, so 3 GiB goes in three pieces, the counter running on
        // between them.
        const int piece = int(qMin<qint64>(length - done, 1 << 30));
        if (EVP_EncryptUpdate(ctr, out + done, &written, in + done, piece) != 1)
            throw XELException(XEL_ENCRYPTION_ERROR);
        done += piece;
    }
}

} // namespace Coffrex
