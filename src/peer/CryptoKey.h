#pragma once
// The peer link's content key: 32 bytes derived from a group's key text, and
// the random-access keystream cipher of the file contents sent between
// members. The keystream blocks are those of the vault library (two parts:
// AES(K, ctr) XOR AES(K, ctr XOR key[16..31])). Copies share the bytes; the
// last holder cleanses them. A key never changes after construction, so one
// key may be used from several threads.

#include <QByteArray>
#include <QString>

#include <memory>

class CryptoKey
{
public:
    static constexpr int KeyLength = 32;

    CryptoKey();
    explicit CryptoKey(const QString &password);
    CryptoKey(const CryptoKey &other) = default;
    CryptoKey &operator=(const CryptoKey &other) = default;
    virtual ~CryptoKey();

    const unsigned char *data() const;
    int size() const;
    bool isEmpty() const { return size() == 0; }

private:
    struct Bytes;
    std::shared_ptr<const Bytes> bytes;
};

namespace Crypto {

// XORs length bytes in place with the keystream that starts at counter (16
// bytes) and position (0..15), and leaves both past the bytes used.
int cryptStream(char *buffer, int length, unsigned char *counter, int &position, const CryptoKey &key);
// Encrypts in place the length bytes that stand at offset of a stream whose
// nonce is the 8 given bytes. An empty key leaves the buffer unchanged.
void encryptBlock(char *buffer, int length, qint64 offset, const unsigned char *nonce, CryptoKey key);
void decryptBlock(char *buffer, int length, qint64 offset, const unsigned char *nonce, CryptoKey key);

} // namespace Crypto
