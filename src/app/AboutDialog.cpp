/*
 * Fills the about box once, in the constructor, from build-time constants and from what the linked
 * libraries report about themselves. The window title is composed apart from the rest, because it
 * has to be set again after a language change. buildDate() needs no dialog, so other code can call
 * it without one. The help button does not open anything itself but emits displayHelp with the
 * section name.
 */
#include "app/AboutDialog.h"
#include "ui_AboutDialog.h"

#include "vault/VaultAPI.h"

#include <QCoreApplication>
#include <QDate>
#include <QEvent>
#include <QLocale>
#include <QTime>

#include <miniupnpc/miniupnpc.h>
#include <openssl/crypto.h>
#include <qrencode.h>

namespace {
const char ProductTitle[] = "XEL Tandrel";
}

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent), ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setTitle();
    ui->tabWidget->setCurrentIndex(0);

    const QString version = QCoreApplication::applicationVersion();
    ui->lblApplicationTitle->setText(QString::fromLatin1(ProductTitle));
    ui->lblOrganisation->setText(tr("Copyright (C) %1. All rights reserved.\n"
                                    "This program is provided \"as is\", without warranty of any kind,\n"
                                    "express or implied, including but not limited to the warranties of\n"
                                    "merchantability and fitness for a particular purpose.")
                                     .arg(QCoreApplication::organizationName()));
    ui->lblVersion->setText(tr("Version %1").arg(version));

    // libqrencode keeps this string in static memory, so it must not be freed.
    char *qrVersion = QRcode_APIVersionString();
    const QStringList lines = {
        tr("Application Information:"),
        QString(),
        tr("Application Version %1").arg(version),
        tr("builddate: %1").arg(buildDate()),
        QString(),
        QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)),
        tr("miniupnp library") + QStringLiteral(" v") + QStringLiteral(MINIUPNPC_VERSION),
        tr("qrencoding library") + QStringLiteral(" v") + QString::fromLatin1(qrVersion),
        tr("coffrex library") + QStringLiteral(" v") + QString::number(vaultLibraryVersion()),
    };
    ui->lblDetails->setText(lines.join(QLatin1Char('\n')));
}

AboutDialog::~AboutDialog()
{
    delete ui;
}

QString AboutDialog::buildDate()
{
    // __DATE__ pads a one-digit day with a blank ("Apr  4 2019").
    const QLocale c = QLocale::c();
    // simplified() folds the double blank of a one-digit day into one, which the pattern expects.
    // The C locale reads the English month name whatever language the user has set.
    const QDate date = c.toDate(QString::fromLatin1(__DATE__).simplified(), QStringLiteral("MMM d yyyy"));
    const QTime time = QTime::fromString(QString::fromLatin1(__TIME__), QStringLiteral("hh:mm:ss"));
    // A day of 4 becomes " 4" through the field width of 2, so the result keeps its 24 characters
    // for one-digit days too.
    return c.toString(date, QStringLiteral("ddd MMM ")) + QStringLiteral("%1").arg(date.day(), 2) +
           QLatin1Char(' ') + time.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char(' ') +
           QString::number(date.year());
}

void AboutDialog::setTitle()
{
    setWindowTitle(tr("About") + QLatin1Char(' ') + QString::fromLatin1(ProductTitle));
}

void AboutDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi() writes the form's own strings, so the composed title has to come after
        // it.
        setTitle();
    }
    QDialog::changeEvent(event);
}

void AboutDialog::on_btnClose_clicked()
{
    close();
}

void AboutDialog::on_btnHelp_clicked()
{
    emit displayHelp(QStringLiteral("about"));
}
