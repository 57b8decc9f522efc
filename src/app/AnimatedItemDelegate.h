#pragma once
// Draws one row of the job list: the location icon at the left, the job name
// above a progress bar of the running pass and, for the selected row, a thin
// black frame in place of the style's highlight. Rows at least twice as wide
// as high plus one pixel put name and bar beside the icon, narrower rows put
// them below it. GUI thread; owned by the job list.

#include <QItemDelegate>

class AnimatedItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit AnimatedItemDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
