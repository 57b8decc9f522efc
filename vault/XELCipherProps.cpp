/*
 * Turns a cipher id into its name and key size once, at construction. Validity and the layer count
 * both derive from the key bits, so 256 bits gives 256 / 128 = 2 layers.
 */
#include "vault/XELCipherProps.h"

#include "core/LogDevice.h"

namespace Coffrex {

XELCipherProps::XELCipherProps(int cipherId)
{
    switch (cipherId) {
    case 1:
        cipherName = QStringLiteral("AES128");
        keyBits = 128;
        break;
    case 2:
        cipherName = QStringLiteral("AES256");
        keyBits = 256;
        break;
    case 3:
        cipherName = QStringLiteral("AES512");
        keyBits = 512;
        break;
    case 4:
        cipherName = QStringLiteral("AES1024");
        keyBits = 1024;
        break;
    default:
        // Both fields keep their defaults here, and the 0 key bits are what isValid tests.
        LOG_ERROR << "unknown cipher" << cipherId;
        break;
    }
}

} // namespace Coffrex
