#pragma once
// A vault key value: 128 bytes, random or derived from a password, with the
// unwrap of the stored master key. Copies share the bytes; the last holder
// cleanses them (OPENSSL_cleanse) before they are released. The AES schedule
// of bytes 0..15 is built on first use and cached per object (a copy builds
// its own), so one key object is used by one thread at a time.

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <memory>

namespace Coffrex {

class XELAesSchedule;

class XELKey
{
public:
    static constexpr int KeyLength = 128;

    // An empty key, to be filled by the keychain or by assignment.
    XELKey();
    // A key derived from the password: the MD5 chain, or PBKDF2 with usePbkdf2.
    // Throws code 1 when OpenSSL fails.
    XELKey(const QString &password, bool usePbkdf2);
    XELKey(const XELKey &other);
    XELKey &operator=(const XELKey &other);
    ~XELKey();

    // A fresh random key whose eight 16-byte blocks all differ; throws code 1
    // when the random generator fails.
    static XELKey createRandom();
    static QByteArray pbkdf_md5(const QString &password, int length);
    static QByteArray pbkdf2_sha256(const QString &password, int length);

    // Decrypts the stored 128 bytes in place under the password key. Returns 0,
    // or 1 (nothing changed) when either key is not 128 bytes long.
    int unwrap(const XELKey &passwordKey);

    const unsigned char *data() const;
    int size() const;
    bool isEmpty() const { return size() == 0; }
    // Schedule of bytes 0..15; the key must hold at least 16 bytes.
    XELAesSchedule &schedule() const;
    bool isScheduled() const { return bool(cachedSchedule); }
    // Whether two keys hold the same bytes (for the test of a second open).
    bool sameBytes(const XELKey &other) const;

    friend QDataStream &operator<<(QDataStream &stream, const XELKey &key);
    friend QDataStream &operator>>(QDataStream &stream, XELKey &key);

private:
    struct Bytes;
    explicit XELKey(QByteArray &&bytes);

    std::shared_ptr<Bytes> bytes;
    mutable std::unique_ptr<XELAesSchedule> cachedSchedule;
};

} // namespace Coffrex
