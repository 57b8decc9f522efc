#pragma once
// The table of the vault's cipher ids: name, key bits and the number of
// 128-bit layers. Every id is AES-128 underneath; the larger names only add
// keystream layers. An id outside 1..4 is not valid: it has no name, no bits
// and no layers, and every user refuses it before a layer runs.

#include <QString>

namespace Coffrex {

class XELCipherProps
{
public:
    explicit XELCipherProps(int cipherId);

    bool isValid() const { return keyBits > 0; }
    QString name() const { return cipherName; }
    int bits() const { return keyBits; }
    int layers() const { return keyBits / 128; }

private:
    QString cipherName;
    int keyBits = 0;
};

} // namespace Coffrex
