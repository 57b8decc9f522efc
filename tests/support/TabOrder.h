#pragma once
// The keyboard's path through a form: the widgets the Tab key reaches, in
// turn, and whether that path follows the screen (reading order, a new
// column to the right allowed to start higher up).

#include <QList>
#include <QString>

class QWidget;

namespace TabOrder {

// Presses Tab from start (given the focus first) until the focus comes back
// to it or nothing takes it; the widgets that had the focus, start first.
QList<QWidget *> chain(QWidget *start, int limit = 200);

// The object names of the chain, in turn.
QStringList names(const QList<QWidget *> &chain);

// The first step of the chain that goes back against the screen: to a
// widget wholly above the one before and not in a column to its right, or
// to one on the same line further left. Empty when every step goes forward.
QString firstStepBack(const QList<QWidget *> &chain);

} // namespace TabOrder
