/*
 * Turns what the user picks in the dialog into signals, and puts stored choices and status texts
 * into its widgets. The widget slots are connected by name in setupUi. languageIndex, the last
 * language row known, lets setLanguage and the combo box's slot tell a restored choice from the
 * user's.
 */
#include "app/OptionsDialog.h"
#include "ui_OptionsDialog.h"

#include <QEvent>
#include <QLocale>

namespace {
const char UpnpPort[] = "5536";
}

OptionsDialog::OptionsDialog(QWidget *parent) : QDialog(parent), ui(new Ui::OptionsDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // The item data is what setLanguage searches for and languageChanged sends; the text is only
    // shown.
    ui->cbLanguage->addItem(QStringLiteral("System Language"), QString());
    ui->cbLanguage->addItem(QLocale(QStringLiteral("en_US")).nativeLanguageName(), QStringLiteral("en_US"));
    languageIndex = 0;
    ui->gbUPnP->hide();
}

OptionsDialog::~OptionsDialog()
{
    delete ui;
}

void OptionsDialog::setLanguage(const QString &language)
{
    const int index =
        ui->cbLanguage->findData(language, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // -1 means the language is not listed; row 0 is the one the constructor starts on.
    if (index <= 0)
        return;
    // Set first, so the index change below is not reported as the user's choice.
    languageIndex = index;
    ui->cbLanguage->setCurrentIndex(index);
}

void OptionsDialog::setUpnpEnabled(bool enabled)
{
    // A changed state runs on_cbUPnPSupport_stateChanged, so its signals go out here too.
    ui->cbUPnPSupport->setChecked(enabled);
}

void OptionsDialog::on_portMapped(bool value) {}

void OptionsDialog::on_portMapperProgress(int stage, QString text)
{
    ui->lblUPnPStatus->setText(tr("Status: %1").arg(text));
}

void OptionsDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // retranslateUi would also reset the combo box's entries, which keep their texts.
        setWindowTitle(tr("Tandrel - Options"));
        ui->gbSystem->setTitle(tr("System Settings"));
        ui->label_2->setText(tr("Preferred language:"));
        ui->gbUPnP->setTitle(tr("UPnP support"));
        ui->cbUPnPSupport->setText(tr("Enable UPnP support"));
        ui->lblUPnPStatus->setText(tr("Status: disabled"));
        ui->btnClose->setText(tr("Close"));
    }
    QDialog::changeEvent(event);
}

void OptionsDialog::on_btnClose_clicked()
{
    close();
}

void OptionsDialog::on_btnHelp_clicked()
{
    emit displayHelp(QStringLiteral("options"));
}

void OptionsDialog::on_cbUPnPSupport_stateChanged(int state)
{
    // Only a full check counts as on; the mapping request precedes upnpChanged.
    if (state == Qt::Checked) {
        emit setPortMap(QString::fromLatin1(UpnpPort));
    } else {
        emit delPortMap();
        ui->lblUPnPStatus->setText(tr("Status: disabled"));
    }
    emit upnpChanged(state == Qt::Checked);
}

void OptionsDialog::on_cbLanguage_currentIndexChanged(int index)
{
    // After setLanguage("en_US") both are 1, so nothing is emitted; picking row 0 then differs and
    // is reported.
    if (index == languageIndex)
        return;
    languageIndex = index;
    emit languageChanged(ui->cbLanguage->itemData(index).toString());
}
