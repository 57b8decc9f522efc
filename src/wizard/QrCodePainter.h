#pragma once
// Draws a QR symbol into a square: the background brush over the whole square,
// the foreground brush over every dark module, with a margin inside the
// square. A small value held by QtQrCodeWidget; GUI thread.

#include <QBrush>
#include <QPointF>

class QPainter;
class QrCodeSymbol;

class QrCodePainter
{
public:
    QrCodePainter() = default;

    float margin() const { return m_margin; }
    void setMargin(float margin) { m_margin = margin; }
    QBrush background() const { return m_background; }
    void setBackground(const QBrush &brush) { m_background = brush; }
    QBrush foreground() const { return m_foreground; }
    void setForeground(const QBrush &brush) { m_foreground = brush; }

    // The square starts at origin; its place is passed on every call, so no
    // earlier widget geometry can shift a later picture.
    void paint(QPainter &painter, const QrCodeSymbol &symbol, const QPointF &origin, qreal side) const;

private:
    float m_margin = 0;
    QBrush m_background{Qt::white};
    QBrush m_foreground{Qt::black};
};
