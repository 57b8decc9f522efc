#pragma once
// The minute fields of the schedules: a spin box that shows its value with at
// least two digits, so a time reads "9 : 05", never "9 : 5". Typed text is
// read as the plain number. GUI thread; owned by the form that holds it (the
// wizard's trigger page and the job page's When tab).

#include <QSpinBox>

class TwoDigitSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit TwoDigitSpinBox(QWidget *parent = nullptr);

protected:
    QString textFromValue(int value) const override;
};
