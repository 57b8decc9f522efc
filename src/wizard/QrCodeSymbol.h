#pragma once
// A QR symbol: the data to encode, the encoding settings and the modules that
// libqrencode made of them. An implicitly shared value; encoding happens when
// the data change, never when the symbol is drawn. GUI thread (any thread may
// use its own copies).

#include <QByteArray>
#include <QSharedDataPointer>

class QrCodeSymbolData;

class QrCodeSymbol
{
public:
    enum Mode
    {
        RawData = 0,
        Text = 1,
        Kanji = 2
    };
    enum Level
    {
        LevelL = 0,
        LevelM = 1,
        LevelQ = 2,
        LevelH = 3
    };

    // version 0 asks for the smallest version that fits; micro 1 makes a
    // Micro QR symbol; level numbers follow libqrencode.
    explicit QrCodeSymbol(const QByteArray &data = QByteArray(), int version = 0, int mode = Text,
                          int micro = 0, int caseSensitive = 1, int level = LevelL);
    QrCodeSymbol(const QrCodeSymbol &other);
    QrCodeSymbol &operator=(const QrCodeSymbol &other);
    ~QrCodeSymbol();

    // Equal data change nothing; other data are stored and encoded.
    void setData(const QByteArray &data);

    // The data as given, also after encoding.
    QByteArray data() const;
    // Row by row, one byte per module, bit 0 set for a dark module;
    // width() x width() bytes, empty while no encoding succeeded.
    QByteArray modules() const;
    // Modules per side; 0 for empty data or when the data do not fit.
    int width() const;
    bool isDark(int row, int column) const;

private:
    void encode();

    QSharedDataPointer<QrCodeSymbolData> d;
};
