/*
 * Lets the agreement be accepted in two steps: the tick box enables Next, and Next accepts the
 * dialog. The caller reads the outcome from exec().
 */
#include "app/EulaDialog.h"
#include "ui_EulaDialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

EulaDialog::EulaDialog(QWidget *parent) : QDialog(parent), ui(new Ui::EulaDialog)
{
    ui->setupUi(this);
    ui->btnNext->setEnabled(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QCoreApplication::applicationName() + QStringLiteral(" - ") +
                   tr("End User License Agreement"));

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        const QRect own = frameGeometry();
        // Moves the window by the distance between the two centres: a screen from 0 to 1919 has
        // its centre at 959, a window from 100 to 499 at 299, so x grows by 660.
        move(pos() + QPoint((area.left() + area.right()) / 2 - (own.left() + own.right()) / 2,
                            (area.top() + area.bottom()) / 2 - (own.top() + own.bottom()) / 2));
    }
}

EulaDialog::~EulaDialog()
{
    delete ui;
}

void EulaDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
    reject();
}

void EulaDialog::on_checkBox_stateChanged(int state)
{
    ui->btnNext->setEnabled(state == Qt::Checked);
}

void EulaDialog::on_btnNext_clicked()
{
    if (ui->checkBox->isChecked())
        accept();
}
