/*
 * Builds and parses the fixed-size file header and applies the keystream to header fields or file
 * data. makeFileHeader lays the fields out in clear and then encrypts the time and the name in
 * place; writeFileHeader puts the result on a device, and readFileHeader reverses it. The nonce,
 * version, cipher id and name length stay in clear, because the reader uses them to decide what to
 * decrypt and how.
 */
#include "vault/XELCrypto.h"

#include "core/LogDevice.h"
#include "vault/XELCipherProps.h"
#include "vault/XELException.h"
#include "vault/XELKey.h"
#include "vault/XELKeystream.h"

#include <openssl/rand.h>

#include <QIODevice>
#include <QtEndian>

#include <cstring>

namespace Coffrex {

int XELCrypto::cryptData(char *buffer, qint64 length, qint64 offset, const unsigned char *nonce, int cipherId,
                         const XELKey *key)
{
    return cryptData(buffer, buffer, length, offset, nonce, cipherId, key);
}

int XELCrypto::cryptData(const char *in, char *out, qint64 length, qint64 offset, const unsigned char *nonce,
                         int cipherId, const XELKey *key)
{
    if (cipherId == 0) {
        // Cipher id 0 means plain bytes, so the two-buffer form only copies; memmove also allows
        // the buffers to overlap.
        if (in != out && length > 0)
            std::memmove(out, in, size_t(length));
        return 0;
    }
    const XELCipherProps props(cipherId);
    // Each layer needs 16 bytes of key: cipher id 3 has 512 / 128 = 4 layers and so needs at least
    // 64 bytes.
    if (!props.isValid() || !key || key->size() < 16 * props.layers())
        return XEL_ENCRYPTION_ERROR;
    XELKeystream::cryptAt(in, out, length, offset, nonce, key->schedule(), key->data(), props.layers());
    return 0;
}

bool XELCrypto::randomNonce(unsigned char *nonce)
{
    return RAND_bytes(nonce, NonceSize) == 1;
}

int XELCrypto::writeFileHeader(QIODevice *device, const unsigned char *nonce, const QDateTime &time,
                               const QString &name, int cipherId, const XELKey *key)
{
    char header[HeaderSize];
    if (makeFileHeader(header, nonce, time, name, cipherId, key) != 0)
        return XEL_ENCRYPTION_ERROR;
    if (!device->seek(0))
        return XEL_CANNOT_WRITE;
    return device->write(header, HeaderSize) == HeaderSize ? 0 : int(XEL_CANNOT_WRITE);
}

int XELCrypto::makeFileHeader(char *header, const unsigned char *nonce, const QDateTime &time,
                              const QString &name, int cipherId, const XELKey *key)
{
    QString stored = name;
    // A longer name keeps its end, and with it the extension: 300 characters become a dot and the
    // last 239, which is 240 in all.
    if (stored.size() > MaxStoredName)
        stored = QLatin1Char('.') + stored.right(MaxStoredName - 1);
    const QByteArray latin = stored.toLatin1();
    const quint16 n = quint16(latin.size());

    // This value stands for a time that is invalid, before 1970 or too late for 32 bits of
    // seconds.
    quint32 seconds = 0xFFFFFFFFu;
    if (time.isValid()) {
        const qint64 s = time.toSecsSinceEpoch();
        if (s >= 0 && s <= qint64(0xFFFFFFFFu))
            seconds = quint32(s);
    }

    // Zeroing first keeps leftover stack bytes out of the unused room after the name.
    std::memset(header, 0, HeaderSize);
    std::memcpy(header, nonce, NonceSize);
    header[8] = 1;
    header[9] = char(cipherId & 0xFF);
    qToLittleEndian<quint32>(seconds, header + 10);
    qToLittleEndian<quint16>(n, header + 14);
    std::memcpy(header + 16, latin.constData(), n);
    // The third argument repeats the field's own offset in the header, so the keystream matches
    // the field's place in the file.
    if (cryptData(header + 10, 4, 10, nonce, cipherId, key) != 0 ||
        cryptData(header + 16, n, 16, nonce, cipherId, key) != 0)
        return XEL_ENCRYPTION_ERROR;
    return 0;
}

int XELCrypto::readFileHeader(QIODevice *device, unsigned char *nonce, QDateTime &time, QString &name,
                              int expectedCipherId, const XELKey *key)
{
    if (device->size() < HeaderSize) {
        LOG_ERROR << "invalid file during readFileHeader";
        return 1;
    }
    char header[HeaderSize];
    if (!device->seek(0) || device->read(header, HeaderSize) != HeaderSize) {
        LOG_ERROR << "invalid file during readFileHeader";
        return 1;
    }
    // The nonce is handed out before the checks below, so the caller's buffer changes even when
    // the result is 2 or 3.
    std::memcpy(nonce, header, NonceSize);
    const int version = quint8(header[8]);
    if (version != 1) {
        LOG_ERROR << "unknown version field during readFileHeader" << version;
        return 3;
    }
    const int cipher = quint8(header[9]);
    if (cipher != expectedCipherId) {
        LOG_ERROR << "invalid cipher during readFileHeader" << cipher;
        return 2;
    }
    if (cryptData(header + 10, 4, 10, nonce, cipher, key) != 0) {
        LOG_ERROR << "invalid cipher during readFileHeader" << cipher;
        return 2;
    }
    time = QDateTime::fromSecsSinceEpoch(qFromLittleEndian<quint32>(header + 10), Qt::UTC);
    // A stored length beyond the header's room is clamped to it.
    const int n = qMin<int>(qFromLittleEndian<quint16>(header + 14), NameRoom);
    // The result needs no check, since the same id and key were accepted for the time field above.
    cryptData(header + 16, n, 16, nonce, cipher, key);
    name = QString::fromLatin1(header + 16, n);
    // Leaves the device on the first byte after the header, where openRead goes on reading.
    if (!device->seek(HeaderSize))
        return 1;
    return 0;
}

} // namespace Coffrex
