#pragma once
// Whole-file encryption: a plain local file into a vault data file (the
// 512-byte header and the data encrypted by file offset) and back, in 64 KiB
// pieces. Called by XELFile on the caller's thread; keeps no state.

#include <QString>

namespace Coffrex {

class XELKey;

class FileCipher
{
public:
    enum Result
    {
        Done = 0,
        RandomFailed = 2,
        HeaderRejected = 2,
        HeaderFailed = 3,
        ReadFailed = 4,
        WriteFailed = 5
    };
    static constexpr int PieceSize = 65536;

    // Throws XELException (code 1) when either file cannot be opened. On a read
    // or write failure in the copy the half-written data file is removed.
    static int encryptFile(const QString &plainPath, const QString &dataPath, const QString &headerName,
                           int cipherId, const XELKey *key);
    // HeaderRejected when the header does not read with that cipher id; the
    // same open, read and write rules as encryptFile.
    static int decryptFile(const QString &dataPath, const QString &targetPath, int cipherId, XELKey key);
};

} // namespace Coffrex
