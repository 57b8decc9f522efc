#pragma once
// The about box: product title, the maker's notice, the version and a details
// tab with the build date and the versions of the libraries inside the
// application. GUI thread; one instance owned by the main window, shown
// non-modally from the Help menu.

#include <QDialog>

namespace Ui {
class AboutDialog;
}

class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget *parent = nullptr);
    ~AboutDialog() override;

    // The build's time stamp in the C library's fixed 24-character form
    // ("Thu Apr  4 09:07:11 2019"), shared with the start-up log.
    static QString buildDate();

signals:
    void displayHelp(QString section);

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_btnClose_clicked();
    void on_btnHelp_clicked();

private:
    void setTitle();

    Ui::AboutDialog *ui;
};
