/*
 * Joins a symbol and a painter into a widget. Each setter returns early for an unchanged value;
 * otherwise it stores the value, schedules a repaint and then emits its signal. paintEvent() and
 * toImage() both draw through QrCodePainter::paint() and differ in the square they hand it.
 */
#include "wizard/QtQrCodeWidget.h"

#include <QPaintEvent>
#include <QPainter>

QtQrCodeWidget::QtQrCodeWidget(QWidget *parent) : QWidget(parent) {}

QByteArray QtQrCodeWidget::data() const
{
    return m_symbol.data();
}

float QtQrCodeWidget::margin() const
{
    return m_painter.margin();
}

QColor QtQrCodeWidget::background() const
{
    return m_painter.background().color();
}

QColor QtQrCodeWidget::foreground() const
{
    return m_painter.foreground().color();
}

void QtQrCodeWidget::setData(const QByteArray &data)
{
    // The symbol makes the same test, but here it also holds back the repaint and the signal.
    if (data == m_symbol.data())
        return;
    m_symbol.setData(data);
    update();
    emit dataChanged(data);
}

void QtQrCodeWidget::setMargin(float margin)
{
    if (margin == m_painter.margin())
        return;
    m_painter.setMargin(margin);
    update();
    emit marginChanged(margin);
}

void QtQrCodeWidget::setBackground(const QColor &color)
{
    const QBrush brush(color);
    if (brush == m_painter.background())
        return;
    m_painter.setBackground(brush);
    update();
    emit backgroundChanged(brush);
}

void QtQrCodeWidget::setForeground(const QColor &color)
{
    const QBrush brush(color);
    if (brush == m_painter.foreground())
        return;
    m_painter.setForeground(brush);
    update();
    emit foregroundChanged(brush);
}

QImage QtQrCodeWidget::toImage(int size) const
{
    if (size < 0 || m_symbol.data().isEmpty())
        return QImage();
    // Margin 4 and 21 modules give 29 pixels, so a cell is (29 - 8) / 21 = 1 pixel. Data that did
    // not fit add no width, and without a margin the image is null.
    const int n = int(2 * m_painter.margin() + float(m_symbol.width()));
    if (n <= 0)
        return QImage();
    QImage image(n, n, QImage::Format_ARGB32);
    // A transparent background must not show the image's uninitialised memory.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is returned or scaled.
        QPainter painter(&image);
        m_painter.paint(painter, m_symbol, QPointF(0, 0), n);
    }
    if (size == 0)
        return image;
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

void QtQrCodeWidget::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    const qreal w = width();
    const qreal h = height();
    QPointF origin(0, 0);
    qreal side = w;
    // A 300 x 200 widget gets side 200 at x = 150 - 100 = 50, a 200 x 300 one side 200 at y = 50.
    // The test of h avoids a division by zero.
    if (h > 0 && w / h > 1) {
        origin.setX(w / 2 - h / 2);
        side = h;
    } else {
        origin.setY(h / 2 - w / 2);
    }
    QPainter painter(this);
    m_painter.paint(painter, m_symbol, origin, side);
}
