// The vault open's master key: the keychain ("keychain.dat", XELKeyChain)
// read from the input, its entry of the empty name taken and unwrapped
// under the password key (XELKey::unwrap), as the open does. Checks: a key
// of any length other than 128 bytes is refused and left as it was; a key
// of 128 bytes unwraps to the bytes that the test fixture's own wrap turns
// back into the stored ones; a copy taken before keeps the wrapped bytes.

#include "FuzzTarget.h"
#include "FuzzVault.h"

#include "vault/XELKey.h"
#include "vault/XELKeyChain.h"

namespace {

QByteArray bytesOf(const Coffrex::XELKey &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.data()), key.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    static const QByteArray passwordBytes = VaultFixture::md5PasswordKey(Fuzz::vaultPassword());
    static const Coffrex::XELKey passwordKey(Fuzz::vaultPassword(), false);
    FUZZ_CHECK(bytesOf(passwordKey) == passwordBytes);

    Coffrex::XELKeyChain chain(
        Fuzz::writeScratchFile(QStringLiteral("keychain.dat"), Fuzz::bytes(data, size)));
    Coffrex::XELKey stored;
    if (chain.getKey(QString(), stored) != 0)
        return 0;
    const QByteArray wrapped = bytesOf(stored);
    const Coffrex::XELKey copy = stored;
    if (stored.unwrap(passwordKey) != 0) {
        FUZZ_CHECK(wrapped.size() != Coffrex::XELKey::KeyLength);
        FUZZ_CHECK(bytesOf(stored) == wrapped);
        return 0;
    }
    FUZZ_CHECK(wrapped.size() == Coffrex::XELKey::KeyLength);
    FUZZ_CHECK(VaultFixture::wrapKey(bytesOf(stored), passwordBytes) == wrapped);
    FUZZ_CHECK(bytesOf(copy) == wrapped);
    return 0;
}
