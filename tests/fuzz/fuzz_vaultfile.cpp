// The vault's small readers of whole files. The first byte picks one: the
// keychain ("keychain.dat", XELKeyChain), an encrypted stream file with or
// without the 512-byte header (XELCryptoFile::open, then its body), or a
// data file's header (XELCrypto::readFileHeader). The byte also picks the
// key's cipher for the stream file and the header. Checks: a header name is
// what the test fixture decrypts, never more than the header's room, a
// header date is UTC, and a keychain read either succeeds or fails whole (a
// damaged keychain gives no master key).

#include "FuzzTarget.h"
#include "FuzzVault.h"

#include "core/DataStream.h"
#include "vault/XELCrypto.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELKey.h"
#include "vault/XELKeyChain.h"

#include <QBuffer>
#include <QtEndian>

namespace {

// The key of the seed vault, made the way the keychain reader makes one.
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

// The header's name as the test fixture decrypts it: as many bytes as the
// stored length gives, at most the header's room, a NUL byte among them
// kept as the reader keeps it.
QString fixtureName(const QByteArray &header, int cipher)
{
    const int n =
        qMin<int>(qFromLittleEndian<quint16>(header.constData() + 14), Coffrex::XELCrypto::NameRoom);
    QByteArray name = header.mid(16, n);
    const QByteArray keystream = VaultFixture::fileKeystream(Fuzz::vaultKey(), cipher, header.left(8), 16, n);
    for (int i = 0; i < n; ++i)
        name[i] = char(name.at(i) ^ keystream.at(i));
    return QString::fromLatin1(name.constData(), name.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    static const Coffrex::XELKey key = fuzzKey();
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    const int mode = data[0] % 4;
    if (mode == 0) {
        // The master key is the entry of the empty name.
        Coffrex::XELKeyChain chain(Fuzz::writeScratchFile(QStringLiteral("keychain.dat"), input));
        Coffrex::XELKey found;
        if (chain.read() != 0)
            FUZZ_CHECK(chain.getKey(QString(), found) == 1);
    } else if (mode == 1 || mode == 2) {
        Coffrex::XELCryptoFile file(Fuzz::writeScratchFile(QStringLiteral("stream.dat"), input));
        int cipher = 1 + (data[0] / 4) % 4;
        int version = 0;
        const QString headerName = mode == 2 ? QStringLiteral("/docs/") : QString();
        if (file.open(QIODevice::ReadOnly, &cipher, &key, &version, headerName) == 0) {
            while (!file.atEnd() && file.read(4096).size() > 0) {
            }
            file.close();
        }
    } else {
        QByteArray copy = input;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        unsigned char nonce[Coffrex::XELCrypto::NonceSize];
        QDateTime time;
        QString name;
        const int cipher = 1 + (data[0] / 4) % 4;
        if (Coffrex::XELCrypto::readFileHeader(&buffer, nonce, time, name, cipher, &key) == 0) {
            FUZZ_CHECK(name.size() <= Coffrex::XELCrypto::NameRoom);
            FUZZ_CHECK(name == fixtureName(input, cipher));
            FUZZ_CHECK(time.timeSpec() == Qt::UTC);
        }
    }
    return 0;
}
