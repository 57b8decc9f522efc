/*
 * Paints a job row by hand from the item's data: the geometry is worked out first, then bar,
 * frame, icon and name are drawn into it. The base class paint is not called, so the style's
 * highlight and focus marks do not appear.
 */
#include "app/AnimatedItemDelegate.h"

#include "app/AnimatedListItem.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyleOptionProgressBar>

AnimatedItemDelegate::AnimatedItemDelegate(QObject *parent) : QItemDelegate(parent) {}

void AnimatedItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const
{
    const QRect row = option.rect;
    const int L = row.left(), T = row.top(), R = row.right(), B = row.bottom();

    // QRect's right() and bottom() are inclusive, so R - L is the width less one. A row of 300 by
    // 70 at the origin has R = 299 and B = 69; 299 >= 140 makes it wide, the bar covers x 70 to
    // 294 and y 42 to 59, and the name y 19 to 36.
    const bool wide = (R - L) >= 2 * (B - T) + 2;
    const int indent = wide ? 70 : 0;
    const int barTop = wide ? T + 42 : T + 66;
    const QRect barRect(QPoint(L + indent, barTop), QPoint(R - 5, barTop + 17));

    painter->save();

    QStyleOptionProgressBar bar;
    bar.state = QStyle::State_Enabled;
    bar.direction = QApplication::layoutDirection();
    bar.rect = barRect;
    bar.fontMetrics = QApplication::fontMetrics();
    bar.minimum = 0;
    bar.maximum = 100;
    // An item without progress data gives 0 here.
    bar.progress = qBound(0, index.data(JobListRole::ProgressRole).toInt(), 100);
    bar.textAlignment = Qt::AlignCenter;
    bar.textVisible = false;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter, nullptr);

    painter->setPen(QPen(Qt::black, 1, Qt::SolidLine));
    if (option.state & QStyle::State_Selected) {
        painter->drawLine(L + 1, T + 1, R - 1, T + 1);
        painter->drawLine(R - 1, T + 1, R - 1, B - 1);
        painter->drawLine(L + 1, B - 1, R - 1, B - 1);
        painter->drawLine(L + 1, T + 1, L + 1, B - 1);
    }

    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    icon.paint(painter, QRect(QPoint(L + 3, T + 3), QPoint(R - 3, B - 3)), Qt::AlignLeft | Qt::AlignVCenter,
               QIcon::Normal, QIcon::Off);

    painter->setPen(QPen(Qt::black, 1, Qt::SolidLine));
    // Set before the name is shortened, because the elision measures with the painter's current
    // font.
    painter->setFont(QFont());
    const QRect textRect(QPoint(barRect.left(), barTop - 23), QPoint(barRect.right(), barTop - 6));
    // A name wider than the row ends in "…" rather than being cut mid-letter;
    // the row's tooltip holds the whole name.
    const QString name = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(),
                                                           Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignBottom, name);

    painter->restore();
}
