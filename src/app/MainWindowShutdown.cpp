// The end of the program: Exit, closing the window and the end requests by
// process signal all come here. The windows go at once; every engine is asked
// to stop and its thread to quit, and the event loop keeps running (so the
// tray icon answers) until the last job thread has ended. A job that is still
// busy after a second is named in the tray. A job thread that does not end
// within the bound (a back-end stuck in a network call) does not hold the
// program: it ends the process where it stands.
//
// What the bound may cut off: every file the program replaces (the settings
// file, the state files, the vault indexes, copied files) is written to a
// temporary file and renamed over the old one only when complete, so the
// process ending at any instant leaves each such file as it was or complete,
// never half-written. The GUI thread, the only writer of the settings file,
// is in its event loop when the bound comes. What the cut-off job loses is
// the state of its unfinished pass: the next start takes the last completed
// one, and a temporary copy file may be left behind.

#include "app/MainWindow.h"

#include "app/AppTestKnobs.h"
#include "app/SingleInstance.h"
#include "core/LogDevice.h"
#include "engine/SyncEngine.h"

#include <QApplication>
#include <QMenu>
#include <QProgressDialog>
#include <QThread>

#include <cstdlib>

namespace {

int shutdownBound()
{
    const int given = appTestKnobs().shutdownBoundMs;
    return given > 0 ? given : MainWindow::ShutdownBoundMs;
}

} // namespace

QStringList MainWindow::runningJobs() const
{
    QStringList names;
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        // A thread the system refused never ran: nothing to wait for.
        if (it.value()->isFinished() || jobsWithoutThread.contains(it.key()))
            continue;
        // The job's name now, not the one its thread got when it was made:
        // the user may have renamed it since.
        const SyncEngine *engine = engines.value(it.key());
        names << (engine ? engine->entry().name : it.value()->objectName());
    }
    return names;
}

void MainWindow::beginShutdown()
{
    if (shuttingDown) {
        // Asked again (a second Ctrl+C): no more waiting.
        if (!runningJobs().isEmpty())
            onShutdownBound();
        return;
    }
    // Ended by a logout or a signal, there is no one to ask: the settings
    // that could not be written get one more try.
    if (settingsUnsaved)
        saveSettings(true);
    settingsRetry.stop();
    shuttingDown = true;
    // A start from now on waits for the lock instead of asking this window.
    if (instance)
        instance->setClosing();
    LOG_INFO << "ending: stopping" << threads.size() << "job threads";
    updateTimer.stop();
    qApp->installEventFilter(this);
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            window->hide();
    }
    for (SyncEngine *engine : qAsConst(engines))
        engine->requestStop();
    for (QThread *thread : qAsConst(threads))
        thread->quit();

    connect(&shutdownPoll, &QTimer::timeout, this, &MainWindow::checkShutdown);
    shutdownPoll.start(50);
    shutdownNotice.setSingleShot(true);
    connect(&shutdownNotice, &QTimer::timeout, this, &MainWindow::showShutdownNotice);
    shutdownNotice.start(ShutdownNoticeMs);
    shutdownTimer.setSingleShot(true);
    connect(&shutdownTimer, &QTimer::timeout, this, &MainWindow::onShutdownBound);
    shutdownTimer.start(shutdownBound());
    checkShutdown();
}

void MainWindow::checkShutdown()
{
    if (!runningJobs().isEmpty())
        return;
    shutdownPoll.stop();
    shutdownNotice.stop();
    shutdownTimer.stop();
    LOG_INFO << "every job thread has ended";
    shutdownDone = true;
    QCoreApplication::exit(0);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        // The tray's menu (Exit again ends without waiting) and its balloon
        // say what the end waits for.
        if (widget->isWindow() && widget != shutdownProgress && !qobject_cast<QMenu *>(widget) &&
            !widget->inherits("QBalloonTip")) {
            LOG_DEBUG << "the program ends: window not shown" << widget->windowTitle();
            widget->hide();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The tray says what the program waits for; without a notification area a
// small window of its own does.
void MainWindow::showShutdownNotice()
{
    const QStringList waiting = runningJobs();
    if (waiting.isEmpty())
        return;
    const QString text =
        tr("Tandrel is closing. Waiting for these jobs to stop: %1").arg(waiting.join(QStringLiteral(", ")));
    trayIcon->setToolTip(text);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon->showMessage(QStringLiteral("Tandrel"), text, QSystemTrayIcon::Information, shutdownBound());
        return;
    }
    if (!shutdownProgress) {
        shutdownProgress = new QProgressDialog(nullptr);
        shutdownProgress->setWindowTitle(QStringLiteral("Tandrel"));
        shutdownProgress->setCancelButton(nullptr);
        shutdownProgress->setRange(0, 0);
        shutdownProgress->setMinimumDuration(0);
        shutdownProgress->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    shutdownProgress->setLabelText(text);
    shutdownProgress->show();
}

void MainWindow::onShutdownBound()
{
    const QStringList waiting = runningJobs();
    if (waiting.isEmpty())
        return;
    LOG_ERROR << "ending without waiting any longer for the job threads of" << waiting;
    if (const std::function<void(const QStringList &)> &atBound = appTestKnobs().atShutdownBound) {
        atBound(waiting);
        return;
    }
    // Destroying a running thread is not allowed, and the threads still use
    // the program's shared objects: the process ends here, without unwinding.
    std::_Exit(EXIT_FAILURE);
}
