/*
 * Seals and opens small byte blocks with a key that is fetched from its file on every call.
 * protect and unprotect both go through loadKey, which reads the file and, for protect alone,
 * creates it when it is missing. The key then drives one AES-256-GCM pass over a block whose parts
 * are found by fixed offsets. Failures travel back as false with a text set by fail, and the
 * caller's output is assigned only after the whole operation has succeeded.
 */
#include "platform/DataProtection.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace DataProtection {

namespace {

// 32 bytes is the key length AES-256 requires, and 12 is the nonce length GCM assumes by default,
// which is why no call sets it.
constexpr int KeySize = 32;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
constexpr char Magic[4] = {'T', 'N', 'D', 'P'};
constexpr char Version = 1;
// 4 + 1 = 5 bytes. The smallest block, for empty content, is therefore 5 + 12 + 16 = 33 bytes.
constexpr int HeaderSize = int(sizeof(Magic)) + 1;

// The key in memory; wiped whenever it goes out of scope.
struct Key
{
    unsigned char bytes[KeySize];
    // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Returns false so that callers can report and leave in one statement; a null error is accepted.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// read may deliver fewer bytes than asked, say 20 and then 12 of 32, so the loop goes on until
// size reaches 0. An interrupted call is repeated; an early end of file is a failure.
bool readAll(int fd, unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

enum class KeyRead
{
    Loaded,
    Missing,
    Failed
};

// Missing is reported for ENOENT alone. Any other trouble is Failed, which keeps loadKey from
// making a new key while an old one may exist that earlier blocks depend on.
KeyRead readKeyFile(const QByteArray &path, Key &key, QString *error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return KeyRead::Missing;
        fail(error, QStringLiteral("cannot open the key file: %1").arg(errnoText(errno)));
        return KeyRead::Failed;
    }
    struct stat st;
    // The order matters: nothing is read until the entry is known to be a regular file of exactly
    // 32 bytes.
    const bool wellFormed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == KeySize &&
                            readAll(fd, key.bytes, KeySize);
    ::close(fd);
    if (!wellFormed) {
        fail(error, QStringLiteral("the key file is malformed"));
        return KeyRead::Failed;
    }
    return KeyRead::Loaded;
}

// Writes a fresh key to a private temporary file and links it to the key
// file's name: the name appears only with the whole key behind it, and when
// another process made its key first, that key wins and is read back.
bool createKeyFile(const QString &path, Key &key, QString *error)
{
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    // mkpath makes the parent levels only. The last folder is left to mkdir, which sets mode 0700
    // from the start; a folder that already exists keeps its mode.
    QDir().mkpath(folder.left(folder.lastIndexOf(QLatin1Char('/'))));
    const QByteArray folderName = QFile::encodeName(folder);
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST)
        return fail(error, QStringLiteral("cannot create the key folder: %1").arg(errnoText(errno)));

    if (RAND_bytes(key.bytes, KeySize) != 1)
        return fail(error, QStringLiteral("no random bytes for a key"));
    // 8 random bytes become 16 hex digits in the temporary name, so processes creating a key at
    // the same time do not collide; O_EXCL refuses a name already taken.
    unsigned char token[8];
    if (RAND_bytes(token, sizeof(token)) != 1)
        return fail(error, QStringLiteral("no random bytes for a key"));
    const QByteArray temporary =
        folderName + "/.key-" + QByteArray(reinterpret_cast<const char *>(token), sizeof(token)).toHex();
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot create the key file: %1").arg(errnoText(errno)));
    // A short write counts as a failure. The fsync comes before the link, so the final name never
    // refers to key bytes that were not flushed.
    const bool written = ::write(fd, key.bytes, KeySize) == KeySize && ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        return fail(error, QStringLiteral("cannot write the key file: %1").arg(errnoText(writeError)));
    }
    const QByteArray finalName = QFile::encodeName(path);
    // link fails with EEXIST when the name is taken, where rename would replace the other
    // process's key and make its blocks unreadable.
    const bool linked = ::link(temporary.constData(), finalName.constData()) == 0;
    const int linkError = errno;
    ::unlink(temporary.constData());
    if (linked) {
        // Flushing the folder lets the new name survive a crash. It is a best effort: the key is
        // usable already, so a failure here is not reported.
        const int dirFd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        return true;
    }
    // Reading back replaces the key generated above, so both processes go on with the same one.
    if (linkError == EEXIST)
        return readKeyFile(finalName, key, error) == KeyRead::Loaded;
    return fail(error, QStringLiteral("cannot create the key file: %1").arg(errnoText(linkError)));
}

bool loadKey(Key &key, bool createWhenMissing, QString *error)
{
    const QString path = keyFilePath();
    if (path.isEmpty())
        return fail(error, QStringLiteral("no configuration folder for the key file"));
    switch (readKeyFile(QFile::encodeName(path), key, error)) {
    case KeyRead::Loaded:
        return true;
    case KeyRead::Failed:
        return false;
    case KeyRead::Missing:
        break;
    }
    // unprotect stops here: a key made now could not open a block sealed earlier.
    if (!createWhenMissing)
        return fail(error, QStringLiteral("no key file"));
    return createKeyFile(path, key, error);
}

} // namespace

QString keyFilePath()
{
    // The generic location carries no application name, so the folder is added by hand. An empty
    // result is turned into an error by loadKey.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        return QString();
    return config + QStringLiteral("/Tandrel/protection.key");
}

bool protect(const QByteArray &plain, QByteArray &block, QString *error)
{
    // Keeps the int sum of the block's parts from overflowing and the length within what the EVP
    // calls take.
    if (plain.size() > INT_MAX / 2)
        return fail(error, QStringLiteral("content too large"));
    Key key;
    if (!loadKey(key, true, error))
        return false;

    // Ten bytes of content give 5 + 12 + 10 + 16 = 43.
    QByteArray out(HeaderSize + NonceSize + plain.size() + TagSize, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    std::memcpy(bytes, Magic, sizeof(Magic));
    bytes[sizeof(Magic)] = Version;
    unsigned char *nonce = bytes + HeaderSize;
    unsigned char *cipherText = nonce + NonceSize;
    // Each block needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and
    // its integrity check.
    if (RAND_bytes(nonce, NonceSize) != 1)
        return fail(error, QStringLiteral("no random bytes for a nonce"));

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The update with a null output feeds the header in as authenticated data, before any content.
    // GCM adds no padding, so the tag goes right after plain.size() bytes, and it can be fetched
    // only once the final call is done.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes, HeaderSize) == 1 &&
        EVP_EncryptUpdate(context.get(), cipherText, &length,
                          reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, cipherText + plain.size()) == 1;
    if (!ok)
        return fail(error, QStringLiteral("encryption failed"));
    block = out;
    return true;
}

bool unprotect(const QByteArray &block, QByteArray &plain, QString *error)
{
    // Also guarantees that cipherLength below is not negative.
    if (block.size() < HeaderSize + NonceSize + TagSize)
        return fail(error, QStringLiteral("block too short"));
    const auto *bytes = reinterpret_cast<const unsigned char *>(block.constData());
    // Checked before the key is loaded, so foreign data is refused without touching the key file.
    if (std::memcmp(bytes, Magic, sizeof(Magic)) != 0 || bytes[sizeof(Magic)] != Version)
        return fail(error, QStringLiteral("not a protected block of this version"));
    Key key;
    if (!loadKey(key, false, error))
        return false;

    const unsigned char *nonce = bytes + HeaderSize;
    const unsigned char *cipherText = nonce + NonceSize;
    // A block of 43 bytes leaves 43 - 5 - 12 - 16 = 10.
    const int cipherLength = block.size() - HeaderSize - NonceSize - TagSize;
    QByteArray out(cipherLength, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The steps mirror protect. The expected tag must be set before the final call, since that
    // call compares it and fails on a mismatch.
    const bool ok = context &&
                    EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
                    EVP_DecryptUpdate(context.get(), nullptr, &length, bytes, HeaderSize) == 1 &&
                    EVP_DecryptUpdate(context.get(), outBytes, &length, cipherText, cipherLength) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize,
                                        const_cast<unsigned char *>(cipherText + cipherLength)) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), outBytes + length, &finalLength) == 1;
    if (!ok) {
        // The update has already written decrypted bytes that were never authenticated, so they
        // are wiped and plain stays untouched.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return fail(error, QStringLiteral("the block does not open with this user's key"));
    }
    // QByteArray shares its data, so no second copy of the secret is left behind when out goes
    // away.
    plain = out;
    return true;
}

} // namespace DataProtection
