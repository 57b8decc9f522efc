#pragma once
// An AES-128 encryption key schedule held in an OpenSSL EVP context (ECB, no
// padding), used to encrypt many counter blocks in one call. The context is
// cleansed by OpenSSL when it is freed. One thread uses a schedule at a time.

#include <QtGlobal>

#include <openssl/evp.h>

namespace Coffrex {

class XELAesSchedule
{
public:
    XELAesSchedule();
    // Schedule of the 16 bytes at key; throws code 18 when OpenSSL refuses.
    explicit XELAesSchedule(const unsigned char *key);
    ~XELAesSchedule();
    XELAesSchedule(const XELAesSchedule &) = delete;
    XELAesSchedule &operator=(const XELAesSchedule &) = delete;

    void setKey(const unsigned char *key);
    bool isSet() const { return ready; }
    // out = AES-128-Encrypt of each 16-byte block of in; in and out may be equal.
    void encryptBlocks(const unsigned char *in, unsigned char *out, int blocks);
    // XORs data with AES-128 counter mode from the 16-byte counter, skipping the
    // first `skip` keystream bytes; the counter counts over all 128 bits. The
    // second form reads in and writes out (they may be equal), so a caller
    // that must keep its bytes needs no copy of them first.
    void ctrXor(const unsigned char *counter, int skip, unsigned char *data, qint64 length);
    void ctrXor(const unsigned char *counter, int skip, const unsigned char *in, unsigned char *out,
                qint64 length);

private:
    EVP_CIPHER_CTX *ctx = nullptr;
    EVP_CIPHER_CTX *ctr = nullptr;
    unsigned char key[16] = {};
    bool ready = false;
};

} // namespace Coffrex
