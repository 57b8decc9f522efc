#pragma once
// The combo box of the wizard's location choices: it paints the current
// entry's icon at 64 x 64 pixels with the text beside it over a combo frame
// 30 pixels high, and draws the frame with the widget's state only while its
// window is active. GUI thread; owned by the wizard's form.

#include <QComboBox>

class CustomComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit CustomComboBox(QWidget *parent = nullptr);

    bool isActive() const { return active; }

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool active = true;
};
