/*
 * Walks a form by sending Tab key presses to the focused widget, then judges the visited order by
 * geometry. The list from chain() feeds both names() and firstStepBack(), which compares
 * neighbouring pairs in window coordinates.
 */
#include "support/TabOrder.h"

#include <QApplication>
#include <QRect>
#include <QTest>
#include <QWidget>

namespace TabOrder {

// Any widget seen before ends the walk, not just the first, so a loop that bypasses start still
// stops before limit. With no focus widget at the outset the list is empty.
QList<QWidget *> chain(QWidget *start, int limit)
{
    QList<QWidget *> visited;
    start->setFocus(Qt::TabFocusReason);
    QWidget *current = QApplication::focusWidget();
    while (current && visited.size() < limit) {
        visited << current;
        QTest::keyClick(current, Qt::Key_Tab);
        current = QApplication::focusWidget();
        if (current == visited.first() || visited.contains(current))
            break;
    }
    return visited;
}

QStringList names(const QList<QWidget *> &chain)
{
    QStringList out;
    for (const QWidget *w : chain)
        out << w->objectName();
    return out;
}

namespace {

QRect onWindow(const QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

} // namespace

QString firstStepBack(const QList<QWidget *> &chain)
{
    for (int i = 1; i < chain.size(); ++i) {
        const QRect before = onWindow(chain[i - 1]);
        const QRect next = onWindow(chain[i]);
        const bool whollyAbove = next.bottom() < before.top();
        const bool newColumn = next.left() > before.right();
        // Rows touching by one pixel count as the same line, since QRect's bottom is inclusive:
        // top 0 and height 20 give bottom 19.
        const bool sameLine = next.top() <= before.bottom() && next.bottom() >= before.top();
        if ((whollyAbove && !newColumn) || (sameLine && next.right() < before.left()))
            return chain[i - 1]->objectName() + QStringLiteral(" -> ") + chain[i]->objectName();
    }
    return QString();
}

} // namespace TabOrder
