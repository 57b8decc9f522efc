/*
 * Turns a job's invitation into text fit for a mail and back. encodeInvitation serialises,
 * compresses and Base64-encodes; decodeInvitation undoes these steps in reverse, with checks
 * between them, and hands over the texts only after the last one. The mail functions wrap the
 * encoded text for a message body, and the line breaks this adds are dropped again on decoding.
 */
#include "wizard/InvitationCode.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"

#include <QCoreApplication>
#include <QUrlQuery>

namespace {

constexpr qint8 InvitationKind = 2;

// Plain ASCII ranges rather than QChar's letter test, which also accepts other scripts; so the
// cast to char in decodeInvitation loses nothing.
bool isCodeChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
}

// The reason goes to the log, never the text: it may hold a group key.
bool refuse(const char *reason, QString &broker, QString &name, QString &groupId, QString &groupKey)
{
    LOG_DEBUG << "Invitation code refused:" << reason;
    broker.clear();
    name.clear();
    groupId.clear();
    groupKey.clear();
    return false;
}

} // namespace

QByteArray encodeInvitation(const QString &broker, const QString &name, const QString &groupId,
                            const QString &groupKey)
{
    QByteArray payload;
    {
        DataStream out(&payload, QIODevice::WriteOnly);
        // The order and types must match the read in decodeInvitation, where the kind is a qint8
        // too.
        out << InvitationKind << broker << name << groupId << groupKey;
    }
    return qCompress(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool decodeInvitation(const QString &code, QString &broker, QString &name, QString &groupId,
                      QString &groupKey)
{
    using namespace InvitationLimits;
    // With the limits as set this allows 22028 characters, of which at most 11014 may be code.
    if (code.size() > MaxInputChars)
        return refuse("text too long", broker, name, groupId, groupKey);

    QByteArray base64;
    base64.reserve(code.size());
    for (const QChar c : code) {
        if (isCodeChar(c))
            base64.append(char(c.unicode()));
    }
    if (base64.size() > MaxCodeChars)
        return refuse("code too long", broker, name, groupId, groupKey);

    const QByteArray compressed = QByteArray::fromBase64(base64, QByteArray::Base64UrlEncoding);
    // Four length bytes and at least one byte of stream; the reads of compressed[0] to [3] below
    // rely on this.
    if (compressed.size() < 5)
        return refuse("no code", broker, name, groupId, groupKey);

    // qUncompress allocates the declared length up front, so it is checked
    // first; a stream that inflates beyond it is refused below, and the capped
    // input bounds what zlib can produce before that.
    const quint32 declared = (quint32(uchar(compressed[0])) << 24) | (quint32(uchar(compressed[1])) << 16) |
                             (quint32(uchar(compressed[2])) << 8) | quint32(uchar(compressed[3]));
    if (declared == 0 || declared > quint32(MaxPayloadBytes))
        return refuse("declared length out of range", broker, name, groupId, groupKey);

    const QByteArray payload = qUncompress(compressed);
    // qUncompress gives an empty array on failure, which cannot match because declared is at least
    // 1 here; the cast fits since it is at most 8192.
    if (payload.size() != int(declared))
        return refuse("damaged stream", broker, name, groupId, groupKey);

    DataStream in(payload);
    qint8 kind = 0;
    QString b, n, id, key;
    in >> kind >> b >> n >> id >> key;
    // atEnd() refuses extra bytes after the fourth text, even when all four were read well.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return refuse("damaged payload", broker, name, groupId, groupKey);
    if (kind != InvitationKind)
        return refuse("unknown kind", broker, name, groupId, groupKey);

    broker = b;
    name = n;
    groupId = id;
    groupKey = key;
    return true;
}

QString invitationMailBlock(const QByteArray &code)
{
    const QString text = QString::fromLatin1(code);
    QStringList lines;
    // A code of 130 characters gives lines of 60, 60 and 10; an empty one gives an empty string.
    for (int i = 0; i < text.size(); i += InvitationLimits::MailLineLength)
        lines << text.mid(i, InvitationLimits::MailLineLength);
    return lines.join(QLatin1Char('\n'));
}

QUrl invitationMailUrl(const QString &jobName, const QString &userName, const QByteArray &code)
{
    const QString subject =
        QCoreApplication::translate("InvitationMail", "synchronization invitation from %1").arg(userName);
    // The two-argument arg() replaces both places in one pass, so a "%2" inside a job name stays
    // as typed.
    const QString body =
        QCoreApplication::translate(
            "InvitationMail", "This is an invitation to synchronize %1 from %2 with a folder on your system")
            .arg(jobName, userName) +
        QStringLiteral("\n\n") + invitationMailBlock(code) + QStringLiteral("\n\n") +
        QCoreApplication::translate(
            "InvitationMail",
            "Drag this text block to the new synchronization wizard of Tandrel to complete the setup.");

    // QUrlQuery leaves "+" as it stands, which mail programs may read as a
    // space; every value is percent-encoded first, so each character arrives
    // as typed.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QString::fromLatin1(QUrl::toPercentEncoding(subject)));
    query.addQueryItem(QStringLiteral("body"), QString::fromLatin1(QUrl::toPercentEncoding(body)));

    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setQuery(query);
    return url;
}
