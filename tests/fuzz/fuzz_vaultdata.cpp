// A vault's data files: the 512-byte header, then the contents encrypted by
// file offset. The first byte picks the reader: the item's reads through
// the outward interface (the data file of "/b.txt" in a small vault is the
// rest of the input; XELFile open and read, in pieces of a size the byte
// also picks), or the whole-file decryption (FileCipher::decryptFile, with
// the cipher the byte picks). Checks against the test fixture's own
// decryption of the same bytes: the reads of an item that opens hand out
// exactly its contents, as many bytes as the index gives it or as the file
// holds, whichever is fewer; a decryption that succeeds writes exactly the
// plain contents, one that fails leaves none of them behind.

#include "FuzzTarget.h"
#include "FuzzVault.h"

#include "core/DataStream.h"
#include "vault/FileCipher.h"
#include "vault/VaultAPI.h"
#include "vault/XELKey.h"

#include <QFile>
#include <QFileInfo>

namespace {

Coffrex::XELKey fuzzKey()
{
    QByteArray streamed;
    {
        DataStream out(&streamed, QIODevice::WriteOnly);
        out << Fuzz::vaultKey();
    }
    Coffrex::XELKey key;
    DataStream in(streamed);
    in >> key;
    return key;
}

// The data file of "/b.txt" below the vault folder.
QString dataFileOfB(const QString &folder)
{
    return folder + QStringLiteral("/d0/d0c5d0c5000040008000000000000003");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        const QString folder = Fuzz::scratch() + QStringLiteral("/vault");
        Fuzz::makeVault(folder);
        FUZZ_CHECK(QFile::exists(dataFileOfB(folder)));
        VaultFixture::writeFile(dataFileOfB(folder), input);
        const QByteArray plain = VaultFixture::dataPlain(input, Fuzz::vaultKey(), 1);
        VaultHandle vault = nullptr;
        FUZZ_CHECK(vapiOpenVault(&vault, folder.toUtf8().constData(),
                                 Fuzz::vaultPassword().toUtf8().constData()) == 0);
        VaultFileHandle file = nullptr;
        if (vapiOpenFile(vault, "/b.txt", int(QIODevice::ReadOnly), &file) == 0) {
            const int piece = 1 + data[0] / 2 * 64;
            QByteArray got;
            QByteArray buffer(piece, '\0');
            for (qint64 n; (n = vapiReadFile(file, buffer.data(), piece)) > 0;)
                got.append(buffer.constData(), int(n));
            vapiCloseFile(file);
            FUZZ_CHECK(got == plain.left(Fuzz::bContents().size()));
        }
        FUZZ_CHECK(vapiCloseVault(vault) == 0);
    } else {
        static const Coffrex::XELKey key = fuzzKey();
        const int cipher = 1 + (data[0] / 2) % 4;
        const QString source = Fuzz::writeScratchFile(QStringLiteral("data.xel"), input);
        const QString target = Fuzz::scratch() + QStringLiteral("/plain.out");
        QFile::remove(target);
        int result = -1;
        try {
            result = Coffrex::FileCipher::decryptFile(source, target, cipher, key);
        } catch (...) {
            result = -1;
        }
        if (result == Coffrex::FileCipher::Done) {
            QFile out(target);
            FUZZ_CHECK(out.open(QIODevice::ReadOnly));
            FUZZ_CHECK(out.readAll() == VaultFixture::dataPlain(input, Fuzz::vaultKey(), cipher));
        } else {
            // A refused header leaves the opened target empty (the caller
            // removes it); a failed copy removes it.
            FUZZ_CHECK(!QFile::exists(target) || QFileInfo(target).size() == 0);
        }
    }
    return 0;
}
