// The job page's construction, destruction and language changes.

#include "app/TabContentWidget.h"

#include "app/IconProvider.h"
#include "ui_TabContentWidget.h"

#include <QEvent>
#include <QTextDocument>

TabContentWidget::TabContentWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::TabContentWidget), dragStartPosition(-1, -1)
{
    // The form's pixmaps name the icon resources.
    IconProvider::instance();
    ui->setupUi(this);

    ui->mainTab->setCurrentIndex(0);
    ui->settingsTab->setCurrentIndex(0);

    ui->lblText->setToolTip(QString());
    ui->lblText->clear();
    ui->lblLastSync->clear();
    ui->lblProcessStep->clear();

    ui->lblIcon->hide();
    ui->btnAll->hide();
    ui->btnAllow->hide();
    ui->btnDeny->hide();

    // A long-running job writes detail lines without end; the oldest go.
    ui->textEdit->document()->setMaximumBlockCount(MaxDetailLines);

    hide();
    updateInvitationCode();
}

TabContentWidget::~TabContentWidget()
{
    delete ui;
}

void TabContentWidget::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
