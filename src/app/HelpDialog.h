#pragma once
// Shows the application's help page from the resources and jumps to a named
// section on request of any dialog or page (their displayHelp signals).
// GUI thread; one instance owned by the main window.

#include <QDialog>

namespace Ui {
class HelpDialog;
}

class HelpDialog : public QDialog
{
    Q_OBJECT

public:
    explicit HelpDialog(QWidget *parent = nullptr);
    ~HelpDialog() override;

public slots:
    void onDisplayHelp(QString section);

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::HelpDialog *ui;
};
