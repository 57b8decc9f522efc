/*
 * Paints the box by hand in three layers, frame, text and icon, around the widget's middle;
 * event() keeps the flag that decides whether the frame shows the widget's state.
 */
#include "wizard/CustomComboBox.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionComboBox>

CustomComboBox::CustomComboBox(QWidget *parent) : QComboBox(parent) {}

bool CustomComboBox::event(QEvent *e)
{
    if (e->type() == QEvent::WindowActivate)
        active = true;
    else if (e->type() == QEvent::WindowDeactivate)
        active = false;
    return QComboBox::event(e);
}

void CustomComboBox::paintEvent(QPaintEvent *)
{
    const int w = width();
    const int h = height();
    const int h2 = h / 2;
    QPainter painter(this);

    // An inactive window gets a frame without the widget's enabled, focus or
    // hover state.
    QStyleOptionComboBox option;
    if (active)
        option.initFrom(this);
    // Set after initFrom, which would put the whole widget here. At a height of 64 the frame
    // covers y 17 to 46, the icon y 0 to 63.
    option.rect = QRect(0, h2 - 15, w, 30);
    style()->drawComplexControl(QStyle::CC_ComboBox, &option, &painter, this);

    // The icon area ends at x 63, which leaves five pixels before the text.
    style()->drawItemText(&painter, QRect(QPoint(69, 0), QPoint(w - 1, h - 1)),
                          Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), currentText());

    const QIcon icon = itemIcon(currentIndex());
    if (!icon.isNull()) {
        const QPixmap pixmap = icon.pixmap(64, 64, QIcon::Normal, QIcon::Off);
        style()->drawItemPixmap(&painter, QRect(QPoint(0, h2 - 32), QPoint(63, h2 + 31)),
                                Qt::AlignLeft | Qt::AlignVCenter, pixmap);
    }
}
