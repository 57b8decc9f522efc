// The invitation code (decodeInvitation), as dropped on the wizard: a
// refused code leaves all four texts empty; an accepted one encodes and
// decodes again to the same texts.

#include "FuzzTarget.h"

#include "wizard/InvitationCode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QString code = QString::fromUtf8(Fuzz::bytes(data, size));
    QString broker = QStringLiteral("b"), name = QStringLiteral("n"), id = QStringLiteral("i"),
            key = QStringLiteral("k");
    if (!decodeInvitation(code, broker, name, id, key)) {
        FUZZ_CHECK(broker.isEmpty() && name.isEmpty() && id.isEmpty() && key.isEmpty());
        return 0;
    }
    QString broker2, name2, id2, key2;
    FUZZ_CHECK(decodeInvitation(QString::fromLatin1(encodeInvitation(broker, name, id, key)), broker2, name2,
                                id2, key2));
    FUZZ_CHECK(broker2 == broker && name2 == name && id2 == id && key2 == key);
    return 0;
}
