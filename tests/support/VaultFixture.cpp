/*
 * Builds encrypted vault files in memory, writes them to disk and decrypts them again for checks.
 * Everything rests on aesBlock: counterBlock makes its input, fileKeystream and streamKeystream
 * turn its output into bytes for a given file offset, and xorBytes applies them, so the same step
 * encrypts and decrypts. writeVault drives most of the rest: it wraps the master key under the
 * password, writes the data files, sums their sizes into the folders and then writes the folder
 * indexes and the root index.
 */
#include "support/VaultFixture.h"

#include "../../src/core/DataStream.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>

namespace {
const char VaultSalt[] = "e83a5c17b9042d6f3c8e1a7b5d9f2064";

QByteArray md5(const QByteArray &in)
{
    unsigned char out[16];
    unsigned int n = 0;
    EVP_Digest(in.constData(), size_t(in.size()), out, &n, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), 16);
}

// The result has the length of a, so b must be at least as long; further bytes of b are ignored.
QByteArray xorBytes(QByteArray a, const QByteArray &b)
{
    for (int i = 0; i < a.size(); ++i)
        a[i] = char(a[i] ^ b[i]);
    return a;
}

// The AES input: eight prefix bytes, then the block number in big-endian order. The prefix must
// hold at least eight bytes, or the block comes out shorter than the 16 that aesBlock reads.
QByteArray counterBlock(const QByteArray &prefix8, quint64 number)
{
    QByteArray c = prefix8.left(8);
    char be[8];
    qToBigEndian<quint64>(number, be);
    c.append(be, 8);
    return c;
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n);
    return b;
}

// The number of 16-byte key slices a cipher id spans: eight layers take the whole 128-byte key.
// For an unknown id the result is 0, which makes streamKeystream return zeros while fileKeystream
// still does its first pass.
int layersOf(int cipherId)
{
    return cipherId == 1 ? 1 : cipherId == 2 ? 2 : cipherId == 3 ? 4 : cipherId == 4 ? 8 : 0;
}

QByteArray streamBytes(const QByteArray &key, int cipherId, quint32 version, const QByteArray &nonce,
                       const QByteArray &body, bool withHeader, const QString &headerName)
{
    QByteArray file;
    if (withHeader)
        file = VaultFixture::fileHeader(key, cipherId, nonce, 0xFFFFFFFFu, headerName.toLatin1());
    // Keystream offsets count from the start of the whole file, header included: the encrypted
    // part begins at 532 with a header and at 20 without. The same body therefore encrypts
    // differently in the two forms.
    const int h = file.size();
    char clear[20];
    qToLittleEndian<quint32>(VaultFixture::StreamSignature, clear);
    qToLittleEndian<quint32>(version, clear + 4);
    qToLittleEndian<quint32>(quint32(cipherId), clear + 8);
    memcpy(clear + 12, nonce.constData(), 8);
    file.append(clear, 20);
    // The signature is repeated inside the encrypted part; streamBody compares this copy to tell
    // whether the key fits.
    QByteArray rest(4, '\0');
    qToLittleEndian<quint32>(VaultFixture::StreamSignature, rest.data());
    rest.append(body);
    file.append(xorBytes(rest, VaultFixture::streamKeystream(key, cipherId, nonce, h + 20, rest.size())));
    return file;
}

struct Node
{
    VaultFixture::Entry entry;
    QString name;
    QString parent; // vault path of the parent folder, "" for the root
    qint64 size = 0;
    qint64 physical = 0;
};

// One index row for a file (1) or folder (2). The parent goes in as display text, vault name
// included, not as the plain vault path.
QByteArray record(const Node &n, const QString &parentDisplay)
{
    QByteArray out;
    DataStream s(&out, QIODevice::WriteOnly);
    s << qint32(n.entry.folder ? 2 : 1) << parentDisplay << n.name << n.entry.id << n.size << n.physical
      << n.entry.created << n.entry.modified << quint32(0);
    return out;
}

QByteArray compressedBody(const QByteArray &block)
{
    QByteArray body;
    DataStream s(&body, QIODevice::WriteOnly);
    s << qCompress(block, 6);
    return body;
}
} // namespace

QByteArray VaultFixture::aesBlock(const QByteArray &key16, const QByteArray &block16)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char *>(key16.constData()), nullptr);
    // A full block leaves EVP_EncryptUpdate at once, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char *>(block16.constData()), 16);
    EVP_CIPHER_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char *>(out), 16);
}

QByteArray VaultFixture::md5PasswordKey(const QString &password)
{
    QByteArray u = md5(password.toLatin1());
    QByteArray x(16, '\0');
    // 999 rounds: x gathers the digests after the first, which only seeds the chain.
    for (int round = 1; round < 1000; ++round) {
        u = md5(u);
        x = xorBytes(x, u);
    }
    QByteArray key;
    // Eight digests of 16 bytes give the 128-byte key. Each hashes the salt's 32 characters as
    // they stand plus a big-endian index from 1, and all are mixed with the same x.
    for (quint32 i = 1; i <= 8; ++i) {
        QByteArray c(VaultSalt, 32);
        char be[4];
        qToBigEndian<quint32>(i, be);
        c.append(be, 4);
        key += xorBytes(md5(c), x);
    }
    return key;
}

QByteArray VaultFixture::wrapKey(const QByteArray &key128, const QByteArray &passwordKey)
{
    QByteArray k = key128;
    const QByteArray aes = passwordKey.left(16);
    const int offsets[8] = {112, 96, 80, 64, 48, 32, 16, -1};
    // Each pass XORs all 128 bytes with blocks 0 to 7 under its own prefix. No pass depends on the
    // data, which is why a second call restores the key.
    for (int offset : offsets) {
        const QByteArray prefix = offset < 0 ? QByteArray(8, '\0') : passwordKey.mid(offset, 8);
        for (int b = 0; b < 8; ++b) {
            const QByteArray ks = aesBlock(aes, counterBlock(prefix, quint64(b)));
            for (int i = 0; i < 16; ++i)
                k[16 * b + i] = char(k[16 * b + i] ^ ks[i]);
        }
    }
    return k;
}

void VaultFixture::writeKeychain(const QString &path, const QList<QPair<QString, QByteArray>> &entries,
                                 bool withVersion)
{
    QByteArray out;
    DataStream s(&out, QIODevice::WriteOnly);
    if (withVersion)
        s << qint32(1);
    s << quint32(entries.size());
    for (const auto &e : entries)
        s << e.first << e.second;
    writeFile(path, out);
}

// Byte p comes from block p / 16 at place p % 16, so offset 512 starts at block 32. With several
// layers just one more block is mixed in, its counter XORed with the last key slice in use: id 3
// has four layers and takes key bytes 48 to 63. The slices between do not matter here.
QByteArray VaultFixture::fileKeystream(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                       qint64 offset, int length)
{
    const int layers = layersOf(cipherId);
    const QByteArray aes = key.left(16);
    QByteArray out;
    for (qint64 p = offset; p < offset + length; ++p) {
        const QByteArray c = counterBlock(nonce, quint64(p / 16));
        QByteArray ks = aesBlock(aes, c);
        if (layers > 1)
            ks = xorBytes(ks, aesBlock(aes, xorBytes(c, key.mid(16 * (layers - 1), 16))));
        out.append(ks[int(p % 16)]);
    }
    return out;
}

QByteArray VaultFixture::streamKeystream(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                         qint64 offset, int length)
{
    const int layers = layersOf(cipherId);
    const QByteArray aes = key.left(16);
    QByteArray out(length, '\0');
    for (int layer = 0; layer < layers; ++layer) {
        // A layer changes the prefix alone, never the block number or the AES key: layer 2 XORs
        // the nonce with key bytes 32 to 39. The nonce must be exactly eight bytes, since the key
        // part is no longer.
        const QByteArray prefix = layer == 0 ? nonce : xorBytes(nonce, key.mid(16 * layer, 8));
        for (int i = 0; i < length; ++i) {
            const qint64 p = offset + i;
            out[i] = char(out[i] ^ aesBlock(aes, counterBlock(prefix, quint64(p / 16)))[int(p % 16)]);
        }
    }
    return out;
}

QByteArray VaultFixture::fileHeader(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                    quint32 seconds, const QByteArray &latinName)
{
    QByteArray h(512, '\0');
    h.replace(0, 8, nonce.left(8));
    h[8] = 1;
    h[9] = char(cipherId);
    QByteArray t(4, '\0');
    qToLittleEndian<quint32>(seconds, t.data());
    // Time and name are encrypted at their own file offsets, 10 and 16; the nonce, cipher id and
    // name length stay readable.
    h.replace(10, 4, xorBytes(t, fileKeystream(key, cipherId, nonce, 10, 4)));
    char n[2];
    qToLittleEndian<quint16>(quint16(latinName.size()), n);
    h.replace(14, 2, QByteArray(n, 2));
    h.replace(16, latinName.size(),
              xorBytes(latinName, fileKeystream(key, cipherId, nonce, 16, latinName.size())));
    // A name over 496 bytes makes the array grow, so it is cut back to 512; the length field still
    // counts the whole name.
    return h.left(512);
}

QByteArray VaultFixture::streamFile(const QByteArray &key, int cipherId, quint32 version,
                                    const QByteArray &nonce, const QByteArray &body,
                                    const QString &headerName)
{
    return streamBytes(key, cipherId, version, nonce, body, !headerName.isEmpty(), headerName);
}

QByteArray VaultFixture::streamBody(const QByteArray &file, const QByteArray &key, bool withHeader)
{
    const int h = withHeader ? 512 : 0;
    // 24 is the 20 clear bytes plus the encrypted signature, so the later read of four plain bytes
    // stays in range.
    if (file.size() < h + 24 || qFromLittleEndian<quint32>(file.constData() + h) != StreamSignature)
        return QByteArray();
    const int cipherId = int(qFromLittleEndian<quint32>(file.constData() + h + 8));
    const QByteArray nonce = file.mid(h + 12, 8);
    const QByteArray rest = file.mid(h + 20);
    const QByteArray plain = xorBytes(rest, streamKeystream(key, cipherId, nonce, h + 20, rest.size()));
    if (qFromLittleEndian<quint32>(plain.constData()) != StreamSignature)
        return QByteArray();
    // An empty body must not come back null, as null means failure.
    return plain.mid(4).isNull() ? QByteArray("") : plain.mid(4);
}

QByteArray VaultFixture::dataFile(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                  const QString &vaultPath, const QByteArray &plain)
{
    // The header carries the current time, so two calls with equal arguments can give different
    // bytes.
    return fileHeader(key, cipherId, nonce, quint32(QDateTime::currentSecsSinceEpoch()),
                      vaultPath.toLatin1()) +
           xorBytes(plain, fileKeystream(key, cipherId, nonce, 512, plain.size()));
}

// The nonce is read from the file's first eight bytes, but the cipher id must come from the
// caller; the header's copy is not consulted.
QByteArray VaultFixture::dataPlain(const QByteArray &file, const QByteArray &key, int cipherId)
{
    const QByteArray data = file.mid(512);
    return xorBytes(data, fileKeystream(key, cipherId, file.left(8), 512, data.size()));
}

void VaultFixture::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QByteArray VaultFixture::readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<VaultFixture::Entry> VaultFixture::writeVault(const QString &folder, const QString &password,
                                                    const QByteArray &masterKey, int cipherId,
                                                    QList<Entry> entries, const QString &vaultName)
{
    QDir().mkpath(folder);
    writeKeychain(folder + QStringLiteral("/keychain.dat"),
                  {qMakePair(QString(), wrapKey(masterKey, md5PasswordKey(password)))});

    QList<Node> nodes;
    // By reference, so the returned list carries the ids and times filled in here and a test can
    // find the files by them.
    for (Entry &e : entries) {
        if (e.id.isNull())
            e.id = QUuid::createUuid();
        if (!e.created.isValid())
            e.created = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        if (!e.modified.isValid())
            e.modified = e.created;
        Node n;
        n.entry = e;
        // "/docs/a.txt" splits into parent "/docs" and name "a.txt"; "/docs" has its slash at 0
        // and gets the empty parent, the root.
        const int slash = e.path.lastIndexOf(QLatin1Char('/'));
        n.name = e.path.mid(slash + 1);
        n.parent = e.path.left(slash);
        nodes.append(n);
    }
    const auto hex = [](const QUuid &id) {
        return id.toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
    };
    // Files first: their sizes feed the folders above them.
    for (Node &n : nodes) {
        if (n.entry.folder)
            continue;
        const QByteArray bytes =
            dataFile(masterKey, cipherId, randomBytes(8), n.entry.path, n.entry.contents);
        const QString id = hex(n.entry.id);
        writeFile(folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id, bytes);
        n.size = n.entry.contents.size();
        n.physical = bytes.size();
    }
    // Backwards, so that a subfolder's total is complete before its parent adds it. This needs
    // parents listed before their subfolders: with "/a" then "/a/b", b is summed first and a
    // includes it.
    for (int i = nodes.size() - 1; i >= 0; --i) {
        if (!nodes[i].entry.folder)
            continue;
        for (const Node &c : nodes) {
            if (c.parent == nodes[i].entry.path) {
                nodes[i].size += c.size;
                nodes[i].physical += c.physical;
            }
        }
    }
    const auto display = [&vaultName](const QString &vaultPath) { return vaultName + vaultPath; };
    // Direct children only; deeper entries appear in the index of their own folder.
    const auto childRecords = [&](const QString &parent) {
        QByteArray block;
        for (const Node &c : nodes)
            if (c.parent == parent)
                block += record(c, display(parent));
        return block;
    };
    for (const Node &n : nodes) {
        if (!n.entry.folder)
            continue;
        writeFile(folder + QStringLiteral("/idx/") + hex(n.entry.id),
                  streamFile(masterKey, cipherId, 3, randomBytes(8),
                             compressedBody(childRecords(n.entry.path)), n.entry.path + QLatin1Char('/')));
    }
    QByteArray block;
    {
        DataStream s(&block, QIODevice::WriteOnly);
        // The vault's own row has kind 0 and a shorter form: just a name and two times.
        s << qint32(0) << vaultName << QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC)
          << QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
    }
    // A null QString equals the empty parent, so this picks the top-level entries.
    block += childRecords(QString());
    // No header name is passed, so the root index has no 512-byte header, unlike the folder
    // indexes.
    writeFile(folder + QStringLiteral("/index.dat"),
              streamFile(masterKey, cipherId, 3, randomBytes(8), compressedBody(block)));
    return entries;
}
