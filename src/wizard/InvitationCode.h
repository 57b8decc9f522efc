#pragma once
// The invitation code: one line of text that carries a peer-link job's relay
// server, job name, group id and group key, so that another computer can join
// the group. The wizard and the job page show it as a QR code, drag it as plain
// text and put it into a prepared mail; the wizard reads it back from a drop.
// Free functions, used on the GUI thread; they keep no state.
//
// The code holds the group key: it is never logged, and a decoded key belongs
// only in the job's protected options.
//
// Format: kind byte 2 (qint8) and the four texts in the order above, written
// with DataStream, compressed with qCompress (4-byte big-endian length, then a
// zlib stream) and written in URL-safe Base64 without padding.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace InvitationLimits {
// A dropped text is outside input: the declared payload length, the compressed
// size and the text length are all capped before anything is uncompressed.
constexpr int MaxPayloadBytes = 8 * 1024;
constexpr int MaxCompressedBytes = 4 + MaxPayloadBytes + 64;
constexpr int MaxCodeChars = (MaxCompressedBytes * 4 + 2) / 3;
// Room for the line breaks and spaces a mail program adds.
constexpr int MaxInputChars = 2 * MaxCodeChars;
// Characters per line of the code in a mail body.
constexpr int MailLineLength = 60;
} // namespace InvitationLimits

// Never fails; a payload above MaxPayloadBytes (texts of some 4000 characters)
// gives a code that decodeInvitation refuses.
QByteArray encodeInvitation(const QString &broker, const QString &name, const QString &groupId,
                            const QString &groupKey);

// True when the code holds a complete invitation of kind 2 and nothing else;
// characters outside the URL-safe Base64 alphabet (line breaks, spaces, "=")
// are skipped. On false all four texts are empty, so a caller that only checks
// the texts fills nothing from a refused code.
bool decodeInvitation(const QString &code, QString &broker, QString &name, QString &groupId,
                      QString &groupKey);

// The code broken into lines of MailLineLength characters, with no line break
// at the end.
QString invitationMailBlock(const QByteArray &code);

// The prepared invitation mail: subject and body as query items of a mailto
// link without recipient (the user fills it in), every value percent-encoded,
// so no text of a job or user name can add fields or cut the body.
QUrl invitationMailUrl(const QString &jobName, const QString &userName, const QByteArray &code);
