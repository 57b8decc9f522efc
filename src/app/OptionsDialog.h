#pragma once
// The options dialog: the language of the user interface and the (hidden)
// UPnP switch. It stores nothing itself; it reports the user's choices through
// its signals and the main window keeps them in the settings. GUI thread; one
// instance owned by the main window, shown non-modally.

#include <QDialog>

namespace Ui {
class OptionsDialog;
}

class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OptionsDialog(QWidget *parent = nullptr);
    ~OptionsDialog() override;

    // Restores a stored choice without reporting it back.
    void setLanguage(const QString &language);
    void setUpnpEnabled(bool enabled);

signals:
    void displayHelp(QString section);
    void languageChanged(QString language);
    void upnpChanged(bool value);
    void setPortMap(QString port);
    void delPortMap();

public slots:
    void on_portMapped(bool value);
    void on_portMapperProgress(int stage, QString text);

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_btnClose_clicked();
    void on_btnHelp_clicked();
    void on_cbUPnPSupport_stateChanged(int state);
    void on_cbLanguage_currentIndexChanged(int index);

private:
    Ui::OptionsDialog *ui;
    int languageIndex = 0;
};
