/*
 * Turns the modules of a symbol into filled rectangles on the painter and square the caller
 * passes. A symbol with empty data draws nothing, not even the background.
 */
#include "wizard/QrCodePainter.h"

#include "wizard/QrCodeSymbol.h"

#include <QPainter>

void QrCodePainter::paint(QPainter &painter, const QrCodeSymbol &symbol, const QPointF &origin,
                          qreal side) const
{
    if (symbol.data().isEmpty())
        return;

    const QRectF square(origin, QSizeF(side, side));
    // The pen and clip set below are undone by restore(), so the caller's painter comes back as it
    // was.
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setClipRect(square);
    painter.fillRect(square, m_background);

    // Data that did not fit leave width 0: the background alone shows that.
    const int w = symbol.width();
    // With side 62, margin 10 and 21 modules, a cell is (62 - 20) / 21 = 2 units. A margin that
    // uses up the square gives zero or less, and only the background is drawn.
    const qreal cell = w > 0 ? (side - 2 * qreal(m_margin)) / w : 0;
    if (cell > 0) {
        // This local copy keeps the bytes alive that row points into.
        const QByteArray modules = symbol.modules();
        const qreal left = origin.x() + m_margin;
        const qreal top = origin.y() + m_margin;
        for (int r = 0; r < w; ++r) {
            const char *row = modules.constData() + r * w;
            // One rectangle per run of dark modules keeps seams out of a row.
            for (int c = 0; c < w;) {
                if (!(row[c] & 1)) {
                    ++c;
                    continue;
                }
                const int start = c;
                while (c < w && (row[c] & 1))
                    ++c;
                // c already stands one past the run: dark columns 0 to 6 give start 0 and a width
                // of 7 cells.
                painter.fillRect(QRectF(left + start * cell, top + r * cell, (c - start) * cell, cell),
                                 m_foreground);
            }
        }
    }
    painter.restore();
}
