#include "vault/XELAesSchedule.h"

#include "vault/XELException.h"

namespace Coffrex {

XELAesSchedule::XELAesSchedule() = default;

XELAesSchedule::XELAesSchedule(const unsigned char *key)
{
    setKey(key);
}

XELAesSchedule::~XELAesSchedule()
{
    EVP_CIPHER_CTX_free(ctx);
}

void XELAesSchedule::setKey(const unsigned char *key)
{
    ready = false;
    if (!ctx)
        ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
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

} // namespace Coffrex
