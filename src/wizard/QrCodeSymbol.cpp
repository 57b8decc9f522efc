/*
 * Runs libqrencode over the stored bytes and keeps the result beside them in one shared block. The
 * constructor and setData() store their input first and then call encode(), which reads everything
 * from that block. Copies share a block until one of them is changed, which detaches it first.
 */
#include "wizard/QrCodeSymbol.h"

#include <QSharedData>

#include <qrencode.h>

class QrCodeSymbolData : public QSharedData
{
public:
    QByteArray data;
    QByteArray modules;
    int width = 0;
    int version = 0;
    int mode = QrCodeSymbol::Text;
    int micro = 0;
    int caseSensitive = 1;
    int level = QrCodeSymbol::LevelL;
};

QrCodeSymbol::QrCodeSymbol(const QByteArray &data, int version, int mode, int micro, int caseSensitive,
                           int level)
    : d(new QrCodeSymbolData)
{
    d->data = data;
    d->version = version;
    d->mode = mode;
    d->micro = micro;
    d->caseSensitive = caseSensitive;
    d->level = level;
    encode();
}

// Defaulted here and not in the header because the shared pointer needs the complete
// QrCodeSymbolData to copy or delete it.
QrCodeSymbol::QrCodeSymbol(const QrCodeSymbol &other) = default;
QrCodeSymbol &QrCodeSymbol::operator=(const QrCodeSymbol &other) = default;
QrCodeSymbol::~QrCodeSymbol() = default;

void QrCodeSymbol::setData(const QByteArray &data)
{
    if (data == d->data)
        return;
    d->data = data;
    encode();
}

QByteArray QrCodeSymbol::data() const
{
    return d->data;
}

QByteArray QrCodeSymbol::modules() const
{
    return d->modules;
}

int QrCodeSymbol::width() const
{
    return d->width;
}

bool QrCodeSymbol::isDark(int row, int column) const
{
    // Without an encoded symbol width is 0, so every position is refused before at() could run out
    // of range. With width 21, row 2 and column 3 read byte 2 * 21 + 3 = 45.
    if (row < 0 || column < 0 || row >= d->width || column >= d->width)
        return false;
    return d->modules.at(row * d->width + column) & 1;
}

void QrCodeSymbol::encode()
{
    // The old result goes first, so each early return below leaves an empty symbol and not the
    // modules of earlier data.
    d->width = 0;
    d->modules.clear();
    if (d->data.isEmpty())
        return;

    const QRecLevel level = QRecLevel(d->level);
    const bool micro = d->micro == 1;
    QRcode *code = nullptr;
    switch (d->mode) {
    case RawData: {
        // The length is passed along, so zero bytes inside the data are encoded too.
        const auto *bytes = reinterpret_cast<const unsigned char *>(d->data.constData());
        code = micro ? QRcode_encodeDataMQR(d->data.size(), bytes, d->version, level)
                     : QRcode_encodeData(d->data.size(), bytes, d->version, level);
        break;
    }
    case Text:
    case Kanji: {
        // The text encoders stop at the first zero byte; constData() ends
        // with one.
        const QRencodeMode hint = d->mode == Text ? QR_MODE_8 : QR_MODE_KANJI;
        code = micro ? QRcode_encodeStringMQR(d->data.constData(), d->version, level, hint, d->caseSensitive)
                     : QRcode_encodeString(d->data.constData(), d->version, level, hint, d->caseSensitive);
        break;
    }
    default:
        return;
    }
    if (!code)
        return;
    d->width = code->width;
    // The modules are copied out because QRcode_free() releases the library's buffer.
    d->modules = QByteArray(reinterpret_cast<const char *>(code->data), code->width * code->width);
    QRcode_free(code);
}
