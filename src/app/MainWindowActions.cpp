// What the window does in answer to the user and the desktop: the actions of
// its menus and tool bar, the tray icon's clicks and balloons, minimising to
// the tray, the language and locale changes, closing, and the boxes that the
// job threads ask for.

#include "app/MainWindow.h"
#include "ui_MainWindow.h"

#include "app/AboutDialog.h"
#include "app/Docking.h"
#include "app/HelpDialog.h"
#include "app/OptionsDialog.h"
#include "core/LogDevice.h"
#include "core/Settings.h"
#include "wizard/NewEngineWizard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QStatusBar>

void MainWindow::on_actionAbout_triggered()
{
    aboutDialog->show();
}

void MainWindow::on_actionHelp_triggered()
{
    helpDialog->show();
}

void MainWindow::on_actionOptions_triggered()
{
    optionsDialog->show();
}

void MainWindow::on_actionSync_triggered()
{
    LOG_DEBUG << "Sync All triggered";
    emit syncAll();
    // The stored jobs still to be made get the order as they are made.
    if (!storedJobs.isEmpty())
        syncAllPending = true;
}

void MainWindow::on_actionAdd_triggered()
{
    // Modal for this window only: the help the wizard opens (a window of its
    // own) takes input while the wizard runs.
    NewEngineWizard wizard(this);
    wizard.setWindowModality(Qt::WindowModal);
    connect(&wizard, &NewEngineWizard::newEntry, this, &MainWindow::onNewEntry);
    connect(&wizard, &NewEngineWizard::displayHelp, helpDialog, &HelpDialog::onDisplayHelp);
    wizard.exec();
}

void MainWindow::on_actionDelete_triggered()
{
    const int row = ui->listWidget->currentRow();
    if (engines.isEmpty() || row < 0)
        return;
    delEntry(row);
    // Whatever the answer: the file then holds exactly the jobs on screen.
    saveSettings();
    ui->actionDelete->setEnabled(!engines.isEmpty());
}

void MainWindow::on_actionExit_triggered()
{
    if (!shuttingDown && !settingsKeptForTheEnd())
        return;
    beginShutdown();
}

void MainWindow::onSystrayActivated(QSystemTrayIcon::ActivationReason actReason)
{
    if (actReason != QSystemTrayIcon::Trigger)
        return;
    // While the program ends the click shows what it waits for instead.
    if (shuttingDown)
        showShutdownNotice();
    else
        docking->restore();
}

void MainWindow::onSystrayMessage(QString title, QString message, QSystemTrayIcon::MessageIcon icon)
{
    // Without a notification area a balloon would be lost: the status bar
    // shows it instead.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        trayIcon->showMessage(title, message, icon, 10000);
    else
        statusBar()->showMessage(title + QStringLiteral(": ") + message, 10000);
}

void MainWindow::onIllegalDeleteNotice(QString title, QString text)
{
    // Not modal and not waited for: the engine has moved on already.
    auto *box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Yes, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setModal(false);
    box->show();
}

void MainWindow::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::LocaleChange:
        if (settings)
            installTranslator(settings->value(QStringLiteral("language"), QString()).toString());
        break;
    case QEvent::LanguageChange:
        ui->retranslateUi(this);
        break;
    case QEvent::WindowStateChange:
        // Hidden, the window comes back only through the tray icon; without a
        // notification area it stays minimised where the desktop shows it.
        if (isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
            docking->hide();
        break;
    default:
        break;
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!shuttingDown && !settingsKeptForTheEnd()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        beginShutdown();
}
