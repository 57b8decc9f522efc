#pragma once
// Writes the vault's file formats from their byte layouts with OpenSSL and Qt
// only, never through the vault library, so tests pin the formats from the
// outside: keychains, 512-byte file headers, encrypted stream files, data
// files and whole small vaults. The keystreams are built from single AES-128
// block encryptions, one block at a time, to stay apart from the library's
// batched code. Test-thread only.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUuid>

class VaultFixture
{
public:
    // The signature of the encrypted stream files ("XELC" in the file).
    static constexpr quint32 StreamSignature = 0x434C4558u;

    static QByteArray aesBlock(const QByteArray &key16, const QByteArray &block16);
    // The password key of the vault open: the MD5 chain over the fixed salt.
    static QByteArray md5PasswordKey(const QString &password);
    // Eight counter-mode passes (the same operation wraps and unwraps).
    static QByteArray wrapKey(const QByteArray &key128, const QByteArray &passwordKey);

    static void writeKeychain(const QString &path, const QList<QPair<QString, QByteArray>> &entries,
                              bool withVersion = true);

    // Keystream of a data file (layered file blocks) and of a stream file
    // (every layer with its own counter prefix), byte by byte.
    static QByteArray fileKeystream(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                    qint64 offset, int length);
    static QByteArray streamKeystream(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                      qint64 offset, int length);

    static QByteArray fileHeader(const QByteArray &key, int cipherId, const QByteArray &nonce,
                                 quint32 seconds, const QByteArray &latinName);
    // A whole stream file; with a header name it starts with the 512-byte header.
    static QByteArray streamFile(const QByteArray &key, int cipherId, quint32 version,
                                 const QByteArray &nonce, const QByteArray &body,
                                 const QString &headerName = QString());
    // The body of a stream file, or a null array when its key check fails.
    static QByteArray streamBody(const QByteArray &file, const QByteArray &key, bool withHeader);
    // A data file: header (vault path as name) and the plain bytes encrypted by offset.
    static QByteArray dataFile(const QByteArray &key, int cipherId, const QByteArray &nonce,
                               const QString &vaultPath, const QByteArray &plain);
    static QByteArray dataPlain(const QByteArray &file, const QByteArray &key, int cipherId);

    static void writeFile(const QString &path, const QByteArray &bytes);
    static QByteArray readFile(const QString &path);

    // A small vault: keychain for the password, index.dat, one index file per
    // folder and one data file per file. Entries are created below the root.
    struct Entry
    {
        QString path; // "/docs" or "/docs/a.txt"
        bool folder = false;
        QByteArray contents;
        QDateTime created;
        QDateTime modified;
        QUuid id;
    };
    static QList<Entry> writeVault(const QString &folder, const QString &password,
                                   const QByteArray &masterKey, int cipherId, QList<Entry> entries,
                                   const QString &vaultName);
};
