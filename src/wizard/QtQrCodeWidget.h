#pragma once
// Shows a byte string as a QR code (eight-bit text, level L, smallest version)
// fitted as the largest centred square, and renders it into an image for drag
// pictures. Used by the wizard's peer page and the job page for the invitation
// code; owned by its parent widget; GUI thread. It takes no mouse events, so
// presses on it reach the page, which runs the drag and mail gestures.

#include "wizard/QrCodePainter.h"
#include "wizard/QrCodeSymbol.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QWidget>

class QtQrCodeWidget : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QByteArray data READ data WRITE setData NOTIFY dataChanged)
    Q_PROPERTY(float margin READ margin WRITE setMargin NOTIFY marginChanged)
    Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY backgroundChanged)
    Q_PROPERTY(QColor foreground READ foreground WRITE setForeground NOTIFY foregroundChanged)

public:
    explicit QtQrCodeWidget(QWidget *parent = nullptr);

    // The data as set, not the modules they became.
    QByteArray data() const;
    float margin() const;
    QColor background() const;
    QColor foreground() const;
    const QrCodeSymbol &symbol() const { return m_symbol; }

    // One pixel per module plus the margin for size 0, otherwise scaled to
    // size x size without smoothing; a null image for a negative size or empty
    // data.
    QImage toImage(int size) const;

public slots:
    void setData(const QByteArray &data);
    virtual void setMargin(float margin);
    virtual void setBackground(const QColor &color);
    virtual void setForeground(const QColor &color);

signals:
    void dataChanged(QByteArray data);
    void marginChanged(float margin);
    void backgroundChanged(QBrush background);
    void foregroundChanged(QBrush foreground);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QrCodeSymbol m_symbol;
    QrCodePainter m_painter;
};
