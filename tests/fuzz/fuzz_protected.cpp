// The protected option blocks. The first byte picks the input's role: even,
// the input is a block as the settings file holds it (ProtectedStorage::
// unprotect); odd, it is the plain content, protected for this user first,
// so the reader behind the authentication sees it. A refused block leaves
// the options as they were; an accepted one protects and unprotects to the
// same map.

#include "FuzzTarget.h"

#include "core/ProtectedStorage.h"
#include "platform/DataProtection.h"

namespace {

QMap<int, QVariant> marker()
{
    return {{8, QStringLiteral("kept")}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    QByteArray block = Fuzz::bytes(data + 1, size - 1);
    if (data[0] % 2 == 1) {
        const QByteArray plain = block;
        FUZZ_CHECK(DataProtection::protect(plain, block));
        QMap<int, QVariant> direct = marker();
        const bool read = ProtectedStorage::readOptions(plain, direct);
        QMap<int, QVariant> options = marker();
        FUZZ_CHECK(ProtectedStorage::unprotect(block, options, QUuid()) == read);
        FUZZ_CHECK(options == direct);
    }

    QMap<int, QVariant> options = marker();
    if (!ProtectedStorage::unprotect(block, options, QUuid())) {
        FUZZ_CHECK(options == marker());
        return 0;
    }
    QByteArray again;
    FUZZ_CHECK(ProtectedStorage::protect(options, again, QUuid()));
    QMap<int, QVariant> back;
    FUZZ_CHECK(ProtectedStorage::unprotect(again, back, QUuid()));
    FUZZ_CHECK(back == options);
    return 0;
}
