#pragma once
// The 512-byte header of every vault data file and folder index file, and the
// random-access keystream over a whole file by byte offset (header fields and
// data share one keystream). Stateless apart from the schedule cached in the
// key object; callable from any thread with its own key object.

#include <QDateTime>
#include <QString>

class QIODevice;

namespace Coffrex {

class XELKey;

class XELCrypto
{
public:
    static constexpr int HeaderSize = 512;
    static constexpr int NonceSize = 8;
    static constexpr int MaxStoredName = 240;
    // Room for the name between its offset (16) and the end of the header.
    static constexpr int NameRoom = HeaderSize - 16;

    // Encrypts or decrypts in place the bytes at that file offset. 0, or 18
    // (nothing touched) for a cipher id outside 0..4 or a key too short for it.
    static int cryptData(char *buffer, qint64 length, qint64 offset, const unsigned char *nonce, int cipherId,
                         const XELKey *key);
    // The same from in to out (which may be in), leaving in as it was.
    static int cryptData(const char *in, char *out, qint64 length, qint64 offset, const unsigned char *nonce,
                         int cipherId, const XELKey *key);

    // The header as it is written, into header (HeaderSize bytes); 0, or 18
    // for a bad cipher id.
    static int makeFileHeader(char *header, const unsigned char *nonce, const QDateTime &time,
                              const QString &name, int cipherId, const XELKey *key);
    // 0 when all 512 bytes were written, 14 otherwise (18 for a bad cipher id).
    static int writeFileHeader(QIODevice *device, const unsigned char *nonce, const QDateTime &time,
                               const QString &name, int cipherId, const XELKey *key);

    // 0 read, 1 shorter than 512 bytes, 2 another cipher id, 3 not version 1.
    static int readFileHeader(QIODevice *device, unsigned char *nonce, QDateTime &time, QString &name,
                              int expectedCipherId, const XELKey *key);

    // Fills nonce with random bytes; false when the generator fails.
    static bool randomNonce(unsigned char *nonce);
};

} // namespace Coffrex
