#pragma once
// A QFile whose contents after a short clear header are encrypted by file
// position, so QIODevice reads and writes (and a stream on top) see plain
// bytes. The open for reading proves the key with an encrypted key-check word.
// Always opened unbuffered, so the position the hooks see is the position of
// their bytes in the file. Used by one thread at a time; owned by its caller.

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>

#include <vector>

namespace Coffrex {

class XELKey;

class XELCryptoFile : public QFile
{
    Q_OBJECT

public:
    // The clear signature and key-check word: the bytes "XELC" in the file.
    static constexpr quint32 Signature = 0x434C4558u;
    static constexpr int ClearHeaderSize = 20;
    static constexpr int KeyCheckSize = 4;

    enum OpenResult
    {
        Opened = 0,
        OpenFailed = 1,
        ShortHeader = 2,
        BadSignature = 3,
        HeaderOrKeyRejected = 4,
        NoReadOrWrite = 5,
        RandomFailed = 6,
        UnknownCipher = 7, // the cipher id has no layer count, or the key is too short for it
    };

    explicit XELCryptoFile(const QString &name);
    ~XELCryptoFile() override;

    // Writing takes *cipherId and *version; reading sets them from the file.
    // A non-empty headerName means the file carries the 512-byte header.
    int open(QIODevice::OpenMode mode, int *cipherId, const XELKey *key, int *version,
             const QString &headerName);
    int openForWrite(QIODevice::OpenMode mode, int cipherId, const XELKey *key, int version,
                     const QString &headerName);

    // Flushes the written bytes to the disk and closes; false when any of it failed.
    bool syncAndClose();

    // Offset of the first body byte for a file with or without the 512-byte header.
    static qint64 bodyOffset(bool withHeader);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    // The toolkit's own open would skip the header and the key check: a
    // crypto file opens only through the two above.
    using QFile::open;

    int openWrite(QIODevice::OpenMode mode, int cipherId, const XELKey *key, int version,
                  const QString &headerName);
    int openRead(QIODevice::OpenMode mode, int *cipherId, const XELKey *key, int *version,
                 const QString &headerName);
    bool prepare(int cipherId, const XELKey *key);
    bool crypt(char *data, qint64 length, qint64 position);
    int fail(int result);

    bool encrypting = false;
    int layers = 0;
    unsigned char nonce[8] = {};
    QByteArray keyBytes;
    EVP_CIPHER_CTX *ctx = nullptr;
    std::vector<char> scratch;
};

} // namespace Coffrex
