#pragma once
// The end-user agreement gate. The main window runs it modally at start-up
// until the agreement has been accepted once; only Next with the box ticked
// accepts, and closing the window in any way is a refusal. GUI thread; owned
// by the main window.

#include <QDialog>

namespace Ui {
class EulaDialog;
}

class EulaDialog : public QDialog
{
    Q_OBJECT

public:
    explicit EulaDialog(QWidget *parent = nullptr);
    ~EulaDialog() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_checkBox_stateChanged(int state);
    void on_btnNext_clicked();

private:
    Ui::EulaDialog *ui;
};
