/*
 * Keeps one help page loaded in a text browser and moves it to the section that a displayHelp
 * signal names.
 */
#include "app/HelpDialog.h"
#include "ui_HelpDialog.h"

#include <QEvent>
#include <QUrl>

HelpDialog::HelpDialog(QWidget *parent) : QDialog(parent), ui(new Ui::HelpDialog)
{
    // The pages live in a static library; naming them here keeps the linker
    // from dropping them.
    Q_INIT_RESOURCE(help);
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    ui->textHelp->setSearchPaths({QStringLiteral(":/help")});
    ui->textHelp->setSource(QUrl(QStringLiteral("help.html")));
}

HelpDialog::~HelpDialog()
{
    delete ui;
}

void HelpDialog::onDisplayHelp(QString section)
{
    // The section becomes the URL's fragment: "about" gives help.html#about, a place in the page
    // already loaded.
    ui->textHelp->setSource(QUrl(QStringLiteral("help.html#") + section, QUrl::TolerantMode));
    if (isHidden())
        show();
    // A dialog already open may lie behind others.
    raise();
}

void HelpDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}
