/*
 * Encrypts a plain file into a data file and turns such a file back, piece by piece, so that size
 * does not matter for memory. Both directions open the two files, write or read the header, then
 * run the rest through one copy loop and close both files in one place. The header comes first
 * because it settles the nonce and leaves the data file at its first content byte, the offset
 * where the keystream starts. A file that cannot be opened throws XELException; later failures
 * come back as result codes.
 */
#include "vault/FileCipher.h"

#include "core/LogDevice.h"
#include "vault/FileUtils.h"
#include "vault/XELCrypto.h"
#include "vault/XELException.h"
#include "vault/XELKey.h"

#include <QFile>

#include <vector>

namespace Coffrex {

namespace {
// The input is opened first, so a missing one throws before the output is truncated.
void openPair(QFile &input, QFile &output)
{
    if (!input.open(QIODevice::ReadOnly)) {
        LOG_ERROR << "cannot open file for read" << input.fileName();
        throw XELException(QStringLiteral("cannot open file for read ") + input.fileName());
    }
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG_ERROR << "cannot open file for write" << output.fileName();
        throw XELException(QStringLiteral("cannot open file for write ") + output.fileName());
    }
}

// Copies input to output from their current positions, each piece passed
// through the keystream at its offset in the data file (dataOffset is the
// data file's position of the first piece).
int copyCrypted(QFile &input, QFile &output, qint64 dataOffset, const unsigned char *nonce, int cipherId,
                const XELKey *key)
{
    std::vector<char> buffer(FileCipher::PieceSize);
    qint64 p = dataOffset;
    for (;;) {
        const qint64 n = input.read(buffer.data(), FileCipher::PieceSize);
        if (n < 0) {
            LOG_ERROR << "read failed" << input.fileName() << input.errorString();
            return FileCipher::ReadFailed;
        }
        if (n > 0) {
            // The piece is changed in place and then written; a cipher failure counts as
            // WriteFailed too.
            if (XELCrypto::cryptData(buffer.data(), n, p, nonce, cipherId, key) != 0 ||
                output.write(buffer.data(), n) != n) {
                LOG_ERROR << "write failed" << output.fileName() << output.errorString();
                return FileCipher::WriteFailed;
            }
            p += n;
        }
        // A short piece is the end: with 10 bytes beyond two full pieces, the third read gives 10
        // and stops. A length of exactly two pieces takes a third read that gives 0.
        if (n < FileCipher::PieceSize)
            break;
    }
    // QFile buffers writes, so a full disk may show only here.
    if (!output.flush()) {
        LOG_ERROR << "write failed" << output.fileName() << output.errorString();
        return FileCipher::WriteFailed;
    }
    return FileCipher::Done;
}

int finish(QFile &input, QFile &output, int result)
{
    input.close();
    output.close();
    // Checked after close(), which can itself fail to write out what is left.
    if (result == FileCipher::Done && output.error() != QFileDevice::NoError)
        result = FileCipher::WriteFailed;
    // A copy that broke off midway is deleted, lest it pass for a whole file.
    if (result == FileCipher::ReadFailed || result == FileCipher::WriteFailed)
        output.remove();
    return result;
}
} // namespace

int FileCipher::encryptFile(const QString &plainPath, const QString &dataPath, const QString &headerName,
                            int cipherId, const XELKey *key)
{
    LOG_DEBUG << "encrypting" << plainPath << "to" << dataPath;
    QFile plain(plainPath);
    QFile data(dataPath);
    openPair(plain, data);
    unsigned char nonce[XELCrypto::NonceSize];
    if (!XELCrypto::randomNonce(nonce)) {
        LOG_ERROR << "Could not create random bytes.";
        return finish(plain, data, RandomFailed);
    }
    if (XELCrypto::writeFileHeader(&data, nonce, FileUtils::created(plainPath), headerName, cipherId, key) !=
        0) {
        LOG_ERROR << "error during writeFileHeader";
        return finish(plain, data, HeaderFailed);
    }
    // data.pos() is now just past the header, the same offset decryptFile() has after reading it,
    // so both use the same stretch of keystream.
    return finish(plain, data, copyCrypted(plain, data, data.pos(), nonce, cipherId, key));
}

int FileCipher::decryptFile(const QString &dataPath, const QString &targetPath, int cipherId, XELKey key)
{
    LOG_DEBUG << "decrypting" << dataPath << "to" << targetPath;
    QFile data(dataPath);
    QFile target(targetPath);
    openPair(data, target);
    unsigned char nonce[XELCrypto::NonceSize];
    QDateTime time;
    QString name;
    if (XELCrypto::readFileHeader(&data, nonce, time, name, cipherId, &key) != 0) {
        LOG_ERROR << "Error during readFileHeader";
        return finish(data, target, HeaderRejected);
    }
    // The stored name is the item's path inside the vault: it stays out of the log.
    LOG_DEBUG << "read header time" << time.toString();
    return finish(data, target, copyCrypted(data, target, data.pos(), nonce, cipherId, &key));
}

} // namespace Coffrex
