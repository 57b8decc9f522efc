/*
 * Checks that an invitation's four texts survive being packed into a code that can be mailed, and
 * that damaged or oversized codes are refused. A code has three layers: a QDataStream payload,
 * qCompress around it, and URL-safe Base64 outside. The helpers build or open one layer at a time,
 * so a test can spoil a single layer and leave the others valid. Further tests cover the line
 * breaks for mail, the mailto link and the log. The tests share no state except the Logger's
 * settings, which the last one changes.
 */
#include "core/Logger.h"
#include "wizard/InvitationCode.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {

const QString Broker = QStringLiteral("relay.example.net:8443");
const QString Id = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
// Must be a text that would not turn up by chance, since groupKeyNeverLogged() searches the log
// file for it.
const QString Key = QStringLiteral("c0ffee00deadbeef0123456789abcdef");

// Adds the outermost layer. This alphabet has "-" and "_" in place of "+" and "/", and the padding
// is left off, so the code can stand in a link.
QByteArray toCode(const QByteArray &compressed)
{
    return compressed.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray compressedOf(const QByteArray &code)
{
    return QByteArray::fromBase64(code, QByteArray::Base64UrlEncoding);
}

// A payload written by hand, so the refusals below do not depend on the
// encoder.
QByteArray payload(qint8 kind, const QStringList &texts, const QByteArray &tail = QByteArray())
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Fixes how the texts are written, whatever Qt version runs the test.
    out.setVersion(QDataStream::Qt_5_9);
    out << kind;
    for (const QString &t : texts)
        out << t;
    // The tail is added raw, without a length in front, so a reader finds bytes left over after
    // the last text.
    return bytes + tail;
}

// qCompress() puts the unpacked size in front as four bytes, highest first. Only those are
// overwritten and the stream behind them stays as it was: 1u << 30 becomes 40 00 00 00, and 100
// becomes 00 00 00 64.
QByteArray withDeclaredLength(QByteArray compressed, quint32 length)
{
    compressed[0] = char(length >> 24);
    compressed[1] = char(length >> 16);
    compressed[2] = char(length >> 8);
    compressed[3] = char(length);
    return compressed;
}

} // namespace

class TestInvitationCode : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("broker");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("generated job") << Broker << "Photos" << Id << Key;
        QTest::newRow("non-latin name survives as UTF-16")
            << Broker << QString::fromUtf8("Fotos äöü 日本 😀") << Id << Key;
        QTest::newRow("empty and null texts read back empty") << QString() << "" << Id << Key;
    }
    void roundTrip()
    {
        QFETCH(QString, broker);
        QFETCH(QString, name);
        QFETCH(QString, id);
        QFETCH(QString, key);
        const QByteArray code = encodeInvitation(broker, name, id, key);
        // Anchored at both ends, so a line break, a blank or a padding sign anywhere in the code
        // fails the test.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$"))
                    .match(QString::fromLatin1(code))
                    .hasMatch());

        QString b, n, i, k;
        QVERIFY(decodeInvitation(QString::fromLatin1(code), b, n, i, k));
        QCOMPARE(b, broker.isNull() ? QString("") : broker);
        QCOMPARE(n, name);
        QCOMPARE(i, id);
        QCOMPARE(k, key);
    }

    // The bytes other computers read: kind as qint8, texts as big-endian
    // UTF-16 with a 32-bit byte count, null as 0xFFFFFFFF, qCompress framing.
    void payloadBytes()
    {
        // The four arguments cover the cases of the format: a null text has the count ffffffff and
        // no bytes, an empty one has the count 0, "A" takes 2 bytes and "ab" takes 4.
        const QByteArray compressed = compressedOf(encodeInvitation(QString(), QString(""), "A", "ab"));
        const QByteArray expected = QByteArray::fromHex("02"
                                                        "ffffffff"
                                                        "00000000"
                                                        "00000002"
                                                        "0041"
                                                        "00000004"
                                                        "00610062");
        // The declared size is that of the payload: 1 for the kind, 4 for the null text, 4 for the
        // empty one, 4 + 2 for "A" and 4 + 4 for "ab" make 23, or 0x17.
        QCOMPARE(compressed.left(4), QByteArray::fromHex("00000017"));
        QCOMPARE(qUncompress(compressed), expected);
    }

    void toleratedDecorations_data()
    {
        QTest::addColumn<QString>("decorate");
        QTest::newRow("mail lines of 60") << "mail";
        QTest::newRow("CRLF lines and indentation") << "crlf";
        QTest::newRow("padding appended") << "pad";
        QTest::newRow("surrounding white space") << "space";
    }
    void toleratedDecorations()
    {
        QFETCH(QString, decorate);
        // A long name gives a code of several mail lines.
        const QString name = QStringLiteral("Holiday photos of the whole family, 2019 to 2024");
        const QByteArray code = encodeInvitation(Broker, name, Id, Key);
        QString text = QString::fromLatin1(code);
        if (decorate == "mail") {
            text = invitationMailBlock(code);
            // Makes sure that the code really spans several lines; with a short one the row would
            // prove nothing.
            QVERIFY(text.count('\n') >= 2);
        } else if (decorate == "crlf") {
            text = "  " + invitationMailBlock(code).replace("\n", "\r\n    ");
        } else if (decorate == "pad") {
            // Two signs are added whether or not the length calls for them, so the decoder may not
            // insist on exact padding.
            text += "==";
        } else {
            text = "\n\t " + text + " \n\n";
        }
        QString b, n, i, k;
        QVERIFY(decodeInvitation(text, b, n, i, k));
        QCOMPARE(QStringList({b, n, i, k}), QStringList({Broker, name, Id, Key}));
    }

    void refused_data()
    {
        QTest::addColumn<QString>("text");
        // A valid invitation, from which several rows make a bad one by a single change.
        const QByteArray good = compressedOf(encodeInvitation(Broker, "Photos", Id, Key));
        const QStringList texts{Broker, "Photos", Id, Key};
        // Zeros shrink to a few kilobytes, which gives a short code that unpacks to 4 MiB.
        QByteArray zeros(4 * 1024 * 1024, '\0');

        QTest::newRow("empty") << QString();
        QTest::newRow("prose") << "Hello, this is not an invitation at all.";
        QTest::newRow("truncated code") << QString::fromLatin1(toCode(good).left(toCode(good).size() / 2));
        // The texts are all in order; only the kind is 3 where the encoder writes 2.
        QTest::newRow("other kind") << QString::fromLatin1(toCode(qCompress(payload(3, texts))));
        QTest::newRow("missing the key")
            << QString::fromLatin1(toCode(qCompress(payload(2, texts.mid(0, 3)))));
        QTest::newRow("trailing bytes") << QString::fromLatin1(toCode(qCompress(payload(2, texts, "xyz"))));
        // Three bytes cannot be a whole number of UTF-16 units, which take two each.
        QTest::newRow("odd text byte count")
            << QString::fromLatin1(toCode(qCompress(QByteArray::fromHex("02"
                                                                        "00000003"
                                                                        "004100"))));
        QTest::newRow("declares 1 GiB") << QString::fromLatin1(toCode(withDeclaredLength(good, 1u << 30)));
        QTest::newRow("declares 4 GiB - 1")
            << QString::fromLatin1(toCode(withDeclaredLength(good, 0xffffffffu)));
        // The opposite lie to the rows above: 100 bytes are declared, but the stream unpacks to 4
        // MiB.
        QTest::newRow("declares less than the stream holds")
            << QString::fromLatin1(toCode(withDeclaredLength(qCompress(zeros), 100)));
        QTest::newRow("small text inflating to 4 MiB") << QString::fromLatin1(toCode(qCompress(zeros)));
        // 5000 letters take 10000 bytes as UTF-16.
        QTest::newRow("payload above the cap")
            << QString::fromLatin1(encodeInvitation(Broker, QString(5000, 'n'), Id, Key));
        // The code at the end is valid and white space around a code is accepted, so the length
        // alone must cause the refusal.
        QTest::newRow("text above the cap")
            << QString(InvitationLimits::MaxInputChars, ' ') + QString::fromLatin1(toCode(good));
    }
    void refused()
    {
        QFETCH(QString, text);
        // Filled beforehand to show that a refusal empties all four, so a caller cannot go on with
        // texts from an earlier code.
        QString b = "stale", n = "stale", i = "stale", k = "stale";
        QVERIFY(!decodeInvitation(text, b, n, i, k));
        QCOMPARE(QStringList({b, n, i, k}), QStringList({"", "", "", ""}));
    }

    void mailBlock_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("lines");
        QTest::newRow("empty") << 0 << QList<int>();
        QTest::newRow("one full line, no break at the end") << 60 << QList<int>{60};
        QTest::newRow("two full lines") << 120 << QList<int>{60, 60};
        QTest::newRow("short last line") << 130 << QList<int>{60, 60, 10};
    }
    void mailBlock()
    {
        QFETCH(int, length);
        QFETCH(QList<int>, lines);
        QByteArray code;
        // Running through the alphabet makes a lost or swapped character show in the last
        // comparison, which a row of equal letters would hide.
        for (int i = 0; i < length; ++i)
            code.append(char('a' + i % 26));
        const QString block = invitationMailBlock(code);
        QList<int> got;
        // Splitting an empty text gives one empty line, so without this check the row for length 0
        // would get {0} instead of no lines.
        if (!block.isEmpty()) {
            for (const QString &line : block.split('\n'))
                got << line.size();
        }
        QCOMPARE(got, lines);
        QCOMPARE(QString(block).remove('\n'), QString::fromLatin1(code));
    }

    // A job name is typed by the user: it must neither add mail fields nor cut
    // the body, and the code in the body must still decode.
    void mailLinkKeepsFieldsApart()
    {
        // Holds the characters that have a meaning in a link: "&" and "=" divide fields, "#"
        // starts a fragment, "%" an escape, and "+" can stand for a blank.
        const QString name = QStringLiteral("Q&A #1 100% &cc=x@evil.example&attach=/etc/passwd %41+%2 ?to=y");
        const QByteArray code = encodeInvitation(Broker, name, Id, Key);
        const QUrl built = invitationMailUrl(name, "anna", code);

        // Mail programs may read a bare "+" as a space.
        QVERIFY(!built.toEncoded().contains('+'));
        // The mail program gets the link as text.
        const QUrl url = QUrl::fromEncoded(built.toEncoded(), QUrl::StrictMode);
        QVERIFY(url.isValid());
        QCOMPARE(url.scheme(), QString("mailto"));
        QCOMPARE(url.path(), QString());
        QVERIFY(!url.hasFragment());

        const QUrlQuery query(url);
        QStringList keys;
        for (const auto &item : query.queryItems())
            keys << item.first;
        // Exactly two fields, so the "&cc=" and "&attach=" in the name have remained plain text.
        QCOMPARE(keys, QStringList({"subject", "body"}));
        QCOMPARE(query.queryItemValue("subject", QUrl::FullyDecoded),
                 QString("synchronization invitation from anna"));

        const QString body = query.queryItemValue("body", QUrl::FullyDecoded);
        const QString intro =
            "This is an invitation to synchronize " + name + " from anna with a folder on your system\n\n";
        QVERIFY2(body.startsWith(intro), qPrintable(body));
        QVERIFY(body.endsWith("\n\nDrag this text block to the new synchronization wizard of Tandrel to "
                              "complete the setup."));
        // The block ends at the first blank line. This works because its own lines are parted by
        // single breaks.
        const QString block = body.mid(intro.size()).section("\n\n", 0, 0);
        QCOMPARE(block, invitationMailBlock(code));

        QString b, n, i, k;
        QVERIFY(decodeInvitation(block, b, n, i, k));
        QCOMPARE(n, name);
    }

    void groupKeyNeverLogged()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("debug.log");
        // The level and the file are set before the log is opened, and the calls under test come
        // after that, so whatever they log lands in this file.
        Logger::setConsoleEnabled(false);
        Logger::setLevel(0);
        Logger::setLogFile(path);
        Logger::openLogFile();

        const QByteArray code = encodeInvitation(Broker, "Photos", Id, Key);
        QString b, n, i, k;
        QVERIFY(decodeInvitation(QString::fromLatin1(code), b, n, i, k));
        // Refusals are tried as well as the good code, since an error message is a likely place to
        // quote the input.
        QVERIFY(!decodeInvitation(QString::fromLatin1(code.left(code.size() - 3)), b, n, i, k));
        QVERIFY(!decodeInvitation(QString::fromLatin1(toCode(qCompress(payload(3, {Broker, "P", Id, Key})))),
                                  b, n, i, k));
        invitationMailUrl("Photos", "anna", code);

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray log = f.readAll();
        QVERIFY(!log.contains(Key.toLatin1()));
        // Looks for the beginning of the code only, so a message that quotes it cut short is found
        // too.
        QVERIFY(!log.contains(code.left(20)));
    }
};

// No widgets are used, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestInvitationCode)
#include "tst_invitationcode.moc"
