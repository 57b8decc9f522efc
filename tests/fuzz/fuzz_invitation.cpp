// The invitation code (decodeInvitation), as dropped on the wizard: a
// refused code leaves all four texts empty; an accepted one holds, after
// the kind, the four texts in their order (relay, job name, group id, group
// key: the payload the code carries is what the stream writes for the four
// texts read), and encodes and decodes again to the same texts.

#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "wizard/InvitationCode.h"

namespace {

// The payload a code carries, taken out as the format describes it: the
// characters of the URL-safe alphabet, Base64, then the compressed block.
QByteArray payloadOf(const QString &code)
{
    QByteArray base64;
    for (const QChar c : code) {
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
            u == '_')
            base64.append(char(u));
    }
    return qUncompress(QByteArray::fromBase64(base64, QByteArray::Base64UrlEncoding));
}

QByteArray payloadFor(const QString &broker, const QString &name, const QString &id, const QString &key)
{
    QByteArray payload;
    DataStream out(&payload, QIODevice::WriteOnly);
    out << qint8(2) << broker << name << id << key;
    return payload;
}

} // namespace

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
    FUZZ_CHECK(payloadOf(code) == payloadFor(broker, name, id, key));
    QString broker2, name2, id2, key2;
    FUZZ_CHECK(decodeInvitation(QString::fromLatin1(encodeInvitation(broker, name, id, key)), broker2, name2,
                                id2, key2));
    FUZZ_CHECK(broker2 == broker && name2 == name && id2 == id && key2 == key);
    return 0;
}
