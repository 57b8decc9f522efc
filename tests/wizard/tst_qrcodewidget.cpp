/*
 * Checks a QR code widget through the pixels it paints, the picture it exports and the symbol it
 * holds. Painting is captured in an off-screen image filled beforehand with a marker colour, so
 * untouched pixels can be told from painted ones. Most expected positions follow from one shared
 * payload whose symbol is 25 modules wide. The test class has no fields, so no test depends on
 * what another left behind.
 */
#include "wizard/QrCodeSymbol.h"
#include "wizard/QtQrCodeWidget.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QtTest>

namespace {

// 20 lower-case letters need 8-bit mode and exceed version 1 at level L, so
// the symbol is version 2: 25 modules per side.
const QByteArray Data25 = "abcdefghijklmnopqrst";
// Has to differ from both Back and Fore, or an unpainted pixel would pass for a painted one.
const QRgb Sentinel = qRgb(0, 255, 0);
const QColor Back = Qt::red;
const QColor Fore = Qt::blue;

// What the widget paints, over a colour it never uses.
QImage painted(QtQrCodeWidget &w)
{
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(Sentinel);
    // DrawChildren alone leaves out DrawWindowBackground, which is on by default and would let the
    // palette's background cover the sentinel.
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool isSymbolColour(QRgb p)
{
    // The match is exact, so a pixel blended from the two colours counts as neither and fails
    // inside the square.
    return p == Back.rgb() || p == Fore.rgb();
}

// Stands in for the page around the widget. Qt hands a mouse press on to the parent when the child
// ignores it, so the count rises only for presses the child let through.
class PressRecorder : public QWidget
{
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

} // namespace

class TestQrCodeWidget : public QObject
{
    Q_OBJECT

private slots:
    void fitsLargestCentredSquare_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("square");
        // The shorter side sets the square and the rest is split evenly: (300 - 100) / 2 = 100
        // pixels on the left.
        QTest::newRow("wide") << QSize(300, 100) << QRect(100, 0, 100, 100);
        QTest::newRow("tall") << QSize(100, 300) << QRect(0, 100, 100, 100);
        // The sides are multiples of 25, so modules are whole pixels: 5 here and 4 in the rows
        // above.
        QTest::newRow("square") << QSize(125, 125) << QRect(0, 0, 125, 125);
    }
    void fitsLargestCentredSquare()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, square);
        QtQrCodeWidget w;
        w.setBackground(Back);
        w.setForeground(Fore);
        w.setData(Data25);
        w.resize(size);
        const QImage image = painted(w);
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const bool inside = square.contains(x, y);
                // One comparison covers both faults: a gap inside the square and paint outside it.
                if (isSymbolColour(image.pixel(x, y)) != inside)
                    QFAIL(qPrintable(
                        QString("pixel %1,%2 %3").arg(x).arg(y).arg(inside ? "unpainted" : "painted")));
            }
        }
        // The top-left finder pattern fills the square's corner: dark, with a
        // light ring one module in.
        const int cell = square.width() / 25;
        // With a side of 100, cell is 4: offset 0 is the dark outer ring, offset 4 the light ring,
        // and offset 12 falls in module 3, the middle of the dark core.
        QCOMPARE(image.pixel(square.topLeft()), Fore.rgb());
        QCOMPARE(image.pixel(square.topLeft() + QPoint(cell, cell)), Back.rgb());
        QCOMPARE(image.pixel(square.topLeft() + QPoint(3 * cell, 3 * cell)), Fore.rgb());
    }

    void imageHasOnePixelPerModule()
    {
        QtQrCodeWidget w;
        w.setData(Data25);
        QCOMPARE(w.symbol().width(), 25);
        // Size 0 asks for the natural size, one pixel per module, which makes this image the
        // reference for the scaled one.
        const QImage small = w.toImage(0);
        QCOMPARE(small.size(), QSize(25, 25));
        for (int r = 0; r < 25; ++r) {
            for (int c = 0; c < 25; ++c)
                QCOMPARE(small.pixel(c, r), w.symbol().isDark(r, c) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }

        // Scaling keeps every module a sharp 4 x 4 block.
        const QImage big = w.toImage(100);
        QCOMPARE(big.size(), QSize(100, 100));
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 100; ++x) {
                // Integer division maps pixels 0 to 3 to module 0 and pixels 96 to 99 to module
                // 24.
                if (big.pixel(x, y) != small.pixel(x / 4, y / 4))
                    QFAIL(qPrintable(QString("pixel %1,%2 blurred").arg(x).arg(y)));
            }
        }

        w.setMargin(2);
        const QImage framed = w.toImage(0);
        // The margin counts modules on both sides: 25 + 2 * 2 = 29. The symbol therefore starts at
        // (2, 2), and (1, 1) is still margin.
        QCOMPARE(framed.size(), QSize(29, 29));
        QCOMPARE(framed.pixel(1, 1), qRgb(255, 255, 255));
        QCOMPARE(framed.pixel(2, 2), qRgb(0, 0, 0));
    }

    // The drag picture is made after the page has painted the widget at its
    // own size; that must not shift or crop it.
    void imageIndependentOfWidgetGeometry()
    {
        QtQrCodeWidget w;
        w.setData(Data25);
        const QImage before = w.toImage(50);
        w.resize(300, 100);
        // grab() renders the widget at once, even though it was never shown, so painting really
        // happens at this size.
        w.grab();
        w.resize(80, 240);
        w.grab();
        QCOMPARE(w.toImage(50), before);
    }

    void transparentBackgroundStaysTransparent()
    {
        QtQrCodeWidget w;
        w.setBackground(Qt::transparent);
        w.setData(Data25);
        const QImage image = w.toImage(0);
        // Module (1, 1) is in the finder's light ring and (0, 0) in its dark one. qRgb gives full
        // alpha, so the dark modules must stay opaque.
        QCOMPARE(qAlpha(image.pixel(1, 1)), 0);
        QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
    }

    // The data stay what was set; equal data change nothing.
    void keepsDataApartFromModules()
    {
        QtQrCodeWidget w;
        QSignalSpy changed(&w, &QtQrCodeWidget::dataChanged);
        w.setData(Data25);
        QCOMPARE(w.data(), Data25);
        QCOMPARE(w.property("data").toByteArray(), Data25);
        QCOMPARE(w.symbol().modules().size(), 25 * 25);
        w.setData(Data25);
        QCOMPARE(changed.count(), 1);
        w.setData("other");
        QCOMPARE(changed.count(), 2);
        // Five letters fit version 1, which has 21 modules per side.
        QCOMPARE(w.symbol().width(), 21);

        QrCodeSymbol copy = w.symbol();
        // Changing the copy must not reach the symbol inside the widget.
        copy.setData(Data25);
        QCOMPARE(w.symbol().width(), 21);
        QCOMPARE(copy.width(), 25);
    }

    void settersSignalOnlyChanges()
    {
        QtQrCodeWidget w;
        QSignalSpy back(&w, &QtQrCodeWidget::backgroundChanged);
        QSignalSpy fore(&w, &QtQrCodeWidget::foregroundChanged);
        QSignalSpy margin(&w, &QtQrCodeWidget::marginChanged);
        w.setBackground(Qt::transparent);
        w.setBackground(Qt::transparent);
        w.setForeground(Qt::black);
        w.setForeground(Qt::darkBlue);
        w.setMargin(3);
        w.setMargin(3);
        QCOMPARE(back.count(), 1);
        // The signal carries a QBrush while the getter returns a QColor, so the two are compared
        // with different types.
        QCOMPARE(back.at(0).at(0).value<QBrush>(), QBrush(Qt::transparent));
        QCOMPARE(w.background(), QColor(Qt::transparent));
        // Of the two calls only dark blue counts, because black is already the initial foreground.
        QCOMPARE(fore.count(), 1);
        QCOMPARE(w.foreground(), QColor(Qt::darkBlue));
        QCOMPARE(margin.count(), 1);
        QCOMPARE(w.margin(), 3.0f);
    }

    void emptyDataPaintsNothing()
    {
        QtQrCodeWidget w;
        w.resize(60, 60);
        QVERIFY(w.toImage(0).isNull());
        QVERIFY(w.toImage(40).isNull());
        const QImage image = painted(w);
        // Without data even the background square is left out, so the marker survives in the
        // centre as well as in the corner.
        QCOMPARE(image.pixel(30, 30), Sentinel);
        QCOMPARE(image.pixel(0, 0), Sentinel);
    }

    // More than version 40 holds at level L: the square shows, no module.
    void dataTooLongShowsBackgroundOnly()
    {
        QtQrCodeWidget w;
        w.setBackground(Back);
        w.setForeground(Fore);
        w.setData(QByteArray(3000, 'x'));
        // A width of 0 marks data that could not be encoded, while data() still returns all 3000
        // bytes.
        QCOMPARE(w.symbol().width(), 0);
        QCOMPARE(w.data().size(), 3000);
        w.resize(80, 80);
        const QImage image = painted(w);
        for (int y = 0; y < 80; ++y) {
            for (int x = 0; x < 80; ++x)
                QCOMPARE(image.pixel(x, y), Back.rgb());
        }
    }

    void symbolModes_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("micro");
        QTest::addColumn<int>("width");
        // The explicit length keeps the zero byte, where a plain C string would end. The 32 bytes
        // need version 2, but the single "a" before the zero fits version 1.
        const QByteArray zeroInside = QByteArray("a\0", 2) + QByteArray(30, 'b');
        QTest::newRow("text stops at a zero byte") << zeroInside << int(QrCodeSymbol::Text) << 0 << 21;
        QTest::newRow("raw data keep every byte") << zeroInside << int(QrCodeSymbol::RawData) << 0 << 25;
        // Lower-case letters need 8-bit mode, which micro symbols offer from M3 on, so three
        // letters already take 15 modules.
        QTest::newRow("micro symbol (M3)") << QByteArray("abc") << int(QrCodeSymbol::Text) << 1 << 15;
        QTest::newRow("unknown mode encodes nothing") << QByteArray("abc") << 7 << 0 << 0;
    }
    void symbolModes()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, mode);
        QFETCH(int, micro);
        QFETCH(int, width);
        const QrCodeSymbol symbol(data, 0, mode, micro);
        QCOMPARE(symbol.width(), width);
        // Holds for the failed case too: width 0 goes with an empty module array.
        QCOMPARE(symbol.modules().size(), width * width);
        QCOMPARE(symbol.data(), data);
    }

    // The page runs the drag and mail gestures; presses on the code must
    // reach it.
    void pressesReachTheParent()
    {
        PressRecorder page;
        page.resize(200, 200);
        auto *w = new QtQrCodeWidget(&page);
        w->setGeometry(50, 50, 100, 100);
        w->setData(Data25);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The press is sent to the code itself, at a point in its own coordinates, so the page can
        // count it only if the widget passes it on.
        QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        QCOMPARE(page.presses, 1);
    }
};

// Creates the QApplication that widgets need. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(TestQrCodeWidget)
#include "tst_qrcodewidget.moc"
