// The job page's construction, destruction and language changes.

#include "app/TabContentWidget.h"

#include "app/IconProvider.h"
#include "core/JobRecord.h"
#include "ui_TabContentWidget.h"
#include "wizard/ScheduleEditor.h"

#include <QEvent>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextDocument>

TabContentWidget::TabContentWidget(QWidget *parent)
    : QWidget(parent), ui(new Ui::TabContentWidget), dragStartPosition(-1, -1)
{
    // The form's pixmaps name the icon resources.
    IconProvider::instance();
    ui->setupUi(this);
    schedule = new ScheduleEditor(
        ScheduleEditor::of(ui), &entry, [] {}, this);
    for (QSpinBox *versions : {ui->sbSourceVersions, ui->sbDestinationVersions})
        versions->setRange(JobRecord::MinVersions, JobRecord::MaxVersions);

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

    // The schedule rows take the room of the page they show, not that of the
    // tallest (weekly) page, so the When tab's descriptions keep theirs.
    for (QStackedWidget *stack : {ui->scheduleWidget, ui->intervalWidget}) {
        fitToCurrentPage(stack);
        connect(stack, &QStackedWidget::currentChanged, this, [stack] { fitToCurrentPage(stack); });
    }

    hide();
    updateInvitationCode();
}

void TabContentWidget::fitToCurrentPage(QStackedWidget *stack)
{
    for (int i = 0; i < stack->count(); ++i) {
        const QSizePolicy::Policy policy =
            i == stack->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        stack->widget(i)->setSizePolicy(policy, policy);
    }
    stack->updateGeometry();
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
