/*
 * Pads the shown number with zeros to two digits; 123 stays whole.
 */
#include "wizard/TwoDigitSpinBox.h"

TwoDigitSpinBox::TwoDigitSpinBox(QWidget *parent) : QSpinBox(parent) {}

QString TwoDigitSpinBox::textFromValue(int value) const
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}
